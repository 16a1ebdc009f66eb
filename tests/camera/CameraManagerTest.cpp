#include <algorithm>
#include <atomic>
#include <chrono>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <tinyxml2.h>

#include "camera/CameraManager.h"
#include "camera/CreateCamera.h"
#include "foundation/LogLevel.h"
#include "master/ProjectManager.h"
#include "support/LogCapture.h"
#include "support/TestCamera.h"
#include "support/WaitUntil.h"

using Velkor::Camera::CameraManager;
using Velkor::Logging::ERROR;
using Velkor::Logging::INFO;
using VelkorTest::LogCapture;
using VelkorTest::TestCamera;
using VelkorTest::WaitUntil;

namespace {

// Every save request reads the project manager's clock once.
std::atomic<int> saveRequests{0};
Velkor::ProjectManager::Clock::time_point CountingClock()
{
    ++saveRequests;
    return Velkor::ProjectManager::Clock::time_point{};
}

// A test camera that records its starts and stops in one shared list.
class OrderedCamera : public TestCamera {
public:
    OrderedCamera(const std::string& name, std::vector<std::string>& events, std::mutex& lock) :
        TestCamera(name), m_Events(events), m_Lock(lock)
    {
    }
    void Start() override
    {
        Record("start ");
        TestCamera::Start();
    }
    void Stop() override
    {
        Record("stop ");
        TestCamera::Stop();
    }

private:
    void Record(const std::string& what)
    {
        const std::lock_guard lock(m_Lock);
        m_Events.push_back(what + GetName());
    }
    std::vector<std::string>& m_Events;
    std::mutex& m_Lock;
};

class CameraManagerTest : public testing::Test {
protected:
    void SetUp() override
    {
        saveRequests = 0;
        project->SetClock(&CountingClock);
        manager.SetProjectManager(project);
    }

    // Reads a "Cameras" section given as text.
    void ReadSection(const std::string& xml)
    {
        tinyxml2::XMLDocument document;
        ASSERT_EQ(document.Parse(xml.c_str()), tinyxml2::XML_SUCCESS);
        manager.Read(document.RootElement());
    }

    // Waits until the updater has applied everything queued so far and
    // finished its cycle: a marker camera added behind it is registered and
    // its own save was requested.
    void WaitForCycle()
    {
        const int before = saveRequests.load();
        manager.Add(std::make_shared<TestCamera>("marker" + std::to_string(++markers)));
        ASSERT_TRUE(WaitUntil([&] { return saveRequests.load() > before; }));
        manager.Remove("marker" + std::to_string(markers));
        ASSERT_TRUE(WaitUntil([&] { return saveRequests.load() > before + 1; }));
    }

    std::shared_ptr<Velkor::ProjectManager> project = std::make_shared<Velkor::ProjectManager>("Data/Projects/t.prj");
    CameraManager manager;
    int markers = 0;
    std::vector<std::string> events;
    std::mutex eventLock;
};

// Log lines without those of the marker cameras.
std::vector<std::string> WithoutMarkers(std::vector<std::string> lines)
{
    lines.erase(std::remove_if(lines.begin(), lines.end(),
                               [](const std::string& line) { return line.find("marker") != std::string::npos; }),
                lines.end());
    return lines;
}

const std::string THREE_SIMS = R"(<Cameras>
  <HwCamera Type="Sim" Name="zeta" X="1"/>
  <HwCamera Type="Sim" Name="Alpha"/>
  <HwCamera Type="Sim" Name="mid"/>
</Cameras>)";

TEST_F(CameraManagerTest, ReadRegistersTheCamerasInOneCycleWithOneSave)
{
    LogCapture log;
    ReadSection(THREE_SIMS);
    ASSERT_TRUE(WaitUntil([&] { return manager.Get("MID") != nullptr; }));
    ASSERT_TRUE(WaitUntil([&] { return saveRequests.load() == 1; }));
    EXPECT_EQ(manager.GetCRIConfigStrings(),
              (std::list<std::string>{"CONFIG Camera 3 Sim Alpha", "CONFIG Camera 3 Sim mid",
                                      "CONFIG Camera 3 Sim zeta"}));
    const std::vector<LogCapture::Entry> entries = log.Take();
    for (const std::string name : {"zeta", "Alpha", "mid"}) {
        EXPECT_EQ(LogCapture::Count(entries, INFO, "Adding camera " + name), 1) << name;
        EXPECT_EQ(LogCapture::Count(entries, INFO, "Camera " + name + " added"), 1) << name;
    }
    // The queued clear found nothing to clear.
    EXPECT_TRUE(LogCapture::Contains(entries, INFO, "Clearing cameras - list was empty"));
    WaitForCycle();
    EXPECT_EQ(saveRequests.load(), 3); // the read's one, then the marker's two

    // Reading again clears first: the old cameras go, stopped.
    ReadSection(R"(<Cameras><HwCamera Type="Sim" Name="only"/></Cameras>)");
    ASSERT_TRUE(WaitUntil([&] { return manager.Get("only") != nullptr; }));
    EXPECT_EQ(manager.Get("zeta"), nullptr);
    EXPECT_EQ(manager.GetCRIConfigStrings(), (std::list<std::string>{"CONFIG Camera 1 Sim only"}));
}

TEST_F(CameraManagerTest, ReaderSkipsAndReportsUnusableEntries)
{
    struct Case {
        const char* section;
        std::vector<std::string> errors;
        std::list<std::string> cameras;
    };
    const Case cases[] = {
        {R"(<Cameras><Other Type="Sim" Name="o"/><HwCamera Type="Sim" Name="h"/><Extra Type="Sim" Name="e"/></Cameras>)",
         {},
         {"CONFIG Camera 2 Sim e", "CONFIG Camera 2 Sim h"}},
        {R"(<Cameras><HwCamera Name="n"/><HwCamera Type="Sim"/><HwCamera Type="Sim" Name="ok"/></Cameras>)",
         {"Camera manager: Could not read camera, invalid tag", "Camera manager: Could not read camera, invalid tag"},
         {"CONFIG Camera 1 Sim ok"}},
        {R"(<Cameras><HwCamera Type="None" Name="b1"/><HwCamera Type="sim" Name="b2"/></Cameras>)",
         {"Camera manager: Could not read camera 'b1': unknown type 'None'",
          "Camera manager: Could not read camera 'b2': unknown type 'sim'"},
         {}},
    };
    for (const Case& c : cases) {
        LogCapture log;
        ReadSection(c.section);
        WaitForCycle();
        EXPECT_EQ(log.Texts(ERROR), c.errors) << c.section;
        EXPECT_EQ(manager.GetCRIConfigStrings(), c.cameras) << c.section;
    }
}

TEST_F(CameraManagerTest, EveryProjectKindIsReadAndWrittenBackByItsCamera)
{
    ReadSection(R"(<Cameras><HwCamera Type="IFMO2D" Name="v" IP="10.0.0.2"/><HwCamera Type="Sim" Name="s" X="100"/>)"
                R"(<HwCamera Type="USB" Name="u" DeviceNum="3" ImageEnabled="True"/></Cameras>)");
    WaitForCycle();
    EXPECT_EQ(manager.GetCRIConfigStrings(),
              (std::list<std::string>{"CONFIG Camera 3 Sim s", "CONFIG Camera 3 USB u False 3 True",
                                      "CONFIG Camera 3 IFMO2D v False 10.0.0.2 0 0.000 0.000 0.000 0.000 0.000 0.000 "
                                      "0.000 0.000 0.000 0.000 0.000 0.000 False 0"}));
    // The project file gets each camera's own element, in registry order.
    tinyxml2::XMLDocument document;
    document.InsertEndChild(manager.Write(document));
    tinyxml2::XMLPrinter printer(nullptr, true);
    document.Print(&printer);
    EXPECT_EQ(std::string(printer.CStr()),
              R"(<Cameras><HwCamera Type="Sim" Name="s" X="100" Y="0" Z="0" A="0" B="0" C="0" ImageEnabled="False"/>)"
              R"(<HwCamera Type="USB" Name="u" Active="False" ImageEnabled="True" Description="" DeviceNum="3"/>)"
              R"(<HwCamera Type="IFMO2D" Name="v" Active="False" ImageEnabled="False" Description="" IP="10.0.0.2" )"
              R"(Port="0" CoordinateType="ImageCoordinates" ScaleX="0" ScaleY="0" OriginX="0" OriginY="0" OriginZ="0" )"
              R"(LookX="0" LookY="0" LookZ="0" UpX="0" UpY="0" UpZ="0" ZDistance="0"/></Cameras>)");
}

// A bin-picking system a client set up is saved with the project; the saved
// section gives it back with every setting after a restart, and the next save
// writes it again as it was.
TEST_F(CameraManagerTest, ABinPickingCameraSetByAClientSurvivesARestartAndTheNextSave)
{
    using Velkor::Camera::CameraSettings;
    CameraSettings settings;
    settings.type = "SolutionBinPicking";
    settings.name = "barscam";
    settings.active = false;
    settings.ip = "127.0.0.1";
    settings.port = 5999;
    settings.originX = 1.5f;
    settings.lookZ = -1.0f;
    settings.upY = 1.0f;
    settings.zDistance = 500.0;
    manager.Add(settings);
    WaitForCycle();
    const std::list<std::string> config = manager.GetCRIConfigStrings();
    ASSERT_EQ(config.size(), 1u);
    const auto section = [](CameraManager& cameras) {
        tinyxml2::XMLDocument document;
        document.InsertEndChild(cameras.Write(document));
        tinyxml2::XMLPrinter printer(nullptr, true);
        document.Print(&printer);
        return std::string(printer.CStr());
    };
    const std::string saved = section(manager);
    EXPECT_NE(saved.find(R"(Type="SolutionBinPicking" Name="barscam")"), std::string::npos) << saved;

    CameraManager restarted;
    restarted.SetProjectManager(project);
    LogCapture log;
    tinyxml2::XMLDocument document;
    ASSERT_EQ(document.Parse(saved.c_str()), tinyxml2::XML_SUCCESS);
    restarted.Read(document.RootElement());
    ASSERT_TRUE(WaitUntil([&] { return restarted.Get("barscam") != nullptr; }));
    EXPECT_TRUE(log.Texts(ERROR).empty());
    EXPECT_EQ(restarted.GetCRIConfigStrings(), config);
    EXPECT_EQ(section(restarted), saved);
}

TEST_F(CameraManagerTest, ReplacingACameraStopsTheOldOneBeforeTheNewOneStarts)
{
    manager.Add(std::make_shared<OrderedCamera>("cam1", events, eventLock));
    WaitForCycle();
    EXPECT_EQ(manager.Get("CAM1")->GetName(), "cam1");
    manager.Add(std::make_shared<OrderedCamera>("Cam1", events, eventLock));
    WaitForCycle();
    EXPECT_EQ(manager.Get("cam1")->GetName(), "Cam1");
    const std::lock_guard lock(eventLock);
    EXPECT_EQ(events, (std::vector<std::string>{"start cam1", "stop cam1", "start Cam1"}));
}

TEST_F(CameraManagerTest, RemoveAndClearLogTheirStepsAndStopTheCamerasInKeyOrder)
{
    manager.Add(std::make_shared<OrderedCamera>("b", events, eventLock));
    manager.Add(std::make_shared<OrderedCamera>("A", events, eventLock));
    manager.Add(std::make_shared<OrderedCamera>("c", events, eventLock));
    WaitForCycle();
    {
        const std::lock_guard lock(eventLock);
        events.clear();
    }

    LogCapture log;
    const int saves = saveRequests.load();
    manager.Remove("nobody");
    WaitForCycle();
    EXPECT_EQ(saveRequests.load(), saves + 2); // only the marker's two
    manager.Remove("C");
    WaitForCycle();
    std::vector<std::string> lines = WithoutMarkers(log.Lines());
    EXPECT_EQ(lines, (std::vector<std::string>{"INFO Removing camera C", "INFO Camera C removed"}));

    manager.Clear();
    WaitForCycle();
    manager.Clear();
    WaitForCycle();
    lines = WithoutMarkers(log.Lines());
    EXPECT_EQ(lines, (std::vector<std::string>{"INFO Clearing cameras", "INFO Cameras cleared",
                                               "INFO Clearing cameras - list was empty"}));
    const std::lock_guard lock(eventLock);
    EXPECT_EQ(events, (std::vector<std::string>{"stop c", "stop A", "stop b"}));
}

TEST(CameraManagerNoProject, AChangingCycleLogsTheMissingProjectManager)
{
    CameraManager manager;
    LogCapture log;
    manager.Add(std::make_shared<TestCamera>("cam1"));
    ASSERT_TRUE(WaitUntil([&] {
        return VelkorTest::Contains(log.Texts(ERROR), "Camera manager: Could not save configuration, no project manager");
    }));
    EXPECT_NE(manager.Get("cam1"), nullptr);
}

TEST_F(CameraManagerTest, AFailingCameraIsLoggedAndTheUpdaterGoesOn)
{
    class Failing : public TestCamera {
    public:
        using TestCamera::TestCamera;
        void Start() override { throw std::runtime_error("device gone"); }
    };
    LogCapture log;
    manager.Add(std::make_shared<Failing>("bad"));
    WaitForCycle();
    EXPECT_TRUE(VelkorTest::Contains(log.Texts(ERROR), "Camera manager: device gone"));
    EXPECT_NE(manager.Get("bad"), nullptr);
}

// The steady clock standing still an hour after the machine started: the
// pacing of the texts is judged against set times, not against how fast a
// loaded machine runs the test.
Velkor::Camera::CameraInterface::Clock::time_point AnHourAfterBoot()
{
    return Velkor::Camera::CameraInterface::Clock::time_point{} + std::chrono::hours(1);
}

TEST_F(CameraManagerTest, ResultTextsAreDueAtFirstOnNewResultsAndAfterFiveSeconds)
{
    manager.SetClock(&AnHourAfterBoot);
    ReadSection(R"(<Cameras><HwCamera Type="Sim" Name="cam1" X="100" Y="0" Z="50" A="0" B="0" C="90"/></Cameras>)");
    auto big = std::make_shared<TestCamera>("big");
    big->hasTarget = true;
    big->targetPosition = {1234567, -0.5f, 0};
    big->targetModel = 7;
    big->status = 5;
    manager.Add(big);
    WaitForCycle();

    EXPECT_EQ(manager.GetCRIResultStrings(),
              (std::list<std::string>{"CAMINFO CameraResult Test big ERROR 1.23457e+06 -0.5 0 0 0 0 7",
                                      "CAMINFO CameraResult Sim cam1 CONNECTED 100 0 50 0 0 90 1"}));
    EXPECT_TRUE(manager.GetCRIResultStrings().empty());

    big->newResult = true;
    EXPECT_EQ(manager.GetCRIResultStrings().size(), 1u);
    EXPECT_FALSE(big->newResult.load());

    const std::shared_ptr<Velkor::Camera::CameraInterface> cam1 = manager.Get("cam1");
    const auto now = AnHourAfterBoot();
    cam1->lastResultTextTime = now - std::chrono::milliseconds(4900);
    EXPECT_TRUE(manager.GetCRIResultStrings().empty());
    cam1->lastResultTextTime = now - std::chrono::milliseconds(5100);
    EXPECT_EQ(manager.GetCRIResultStrings(),
              (std::list<std::string>{"CAMINFO CameraResult Sim cam1 CONNECTED 100 0 50 0 0 90 1"}));

    // A camera without a target reports the pre-filled pose and model -1.
    big->hasTarget = false;
    big->newResult = true;
    EXPECT_EQ(manager.GetCRIResultStrings(),
              (std::list<std::string>{"CAMINFO CameraResult Test big ERROR 0 0 0 0 0 0 -1"}));
}

TEST_F(CameraManagerTest, ImageTextsFollowEncodingPassesAtMostOncePerSecond)
{
    manager.SetClock(&AnHourAfterBoot);
    auto camera = std::make_shared<TestCamera>("cam1");
    manager.Add(camera);
    WaitForCycle();
    EXPECT_TRUE(manager.GetCRIImageStrings().empty()); // no pass yet

    camera->newEncodedImage = true;
    EXPECT_EQ(manager.GetCRIImageStrings(), (std::list<std::string>{"CAMINFO CameraImage cam1 NOIMAGE"}));
    EXPECT_TRUE(manager.GetCRIImageStrings().empty());

    camera->SetImage(std::make_shared<VelkorTest::TestImage>(4, 4, 0, 7));
    ASSERT_TRUE(WaitUntil([&] { return camera->newEncodedImage.load(); }));
    EXPECT_TRUE(manager.GetCRIImageStrings().empty()); // less than a second since the last
    camera->lastImageTextTime = AnHourAfterBoot() - std::chrono::milliseconds(1100);
    EXPECT_EQ(manager.GetCRIImageStrings(),
              (std::list<std::string>{std::string("CAMINFO CameraImage cam1 IMG7\0", 30)}));
    camera->lastImageTextTime = AnHourAfterBoot() - std::chrono::milliseconds(1100);
    EXPECT_TRUE(manager.GetCRIImageStrings().empty()); // no new pass
}

TEST_F(CameraManagerTest, ConsolePartListsEveryCamera)
{
    EXPECT_EQ(manager.GetCLIStateString(), "");
    ReadSection(R"(<Cameras><HwCamera Type="Sim" Name="cam1" X="100" Y="0" Z="50" A="0" B="0" C="90"/></Cameras>)");
    auto other = std::make_shared<TestCamera>("cam2");
    other->status = 1;
    manager.Add(other);
    WaitForCycle();
    EXPECT_EQ(manager.GetCLIStateString(),
              "   Cam: CONNECTED Pos (100.0, 0.0, 50.0), Ori (0.0, 0.0, 90.0) Mod 1"
              "   Cam: NOTCONNECTED Pos (0.0, 0.0, 0.0), Ori (0.0, 0.0, 0.0) Mod 0");
}

TEST_F(CameraManagerTest, ChangesFromSeveralThreadsWhileTheTextsAreBuilt)
{
    std::atomic<bool> done{false};
    std::thread reader([&] {
        while (!done.load()) {
            manager.GetCRIResultStrings();
            manager.GetCRIImageStrings();
            manager.GetCLIStateString();
            manager.GetCRIConfigStrings();
            if (auto camera = manager.Get("cam3"))
                camera->GetStatus();
        }
    });
    std::vector<std::thread> writers;
    for (int t = 0; t < 3; ++t)
        writers.emplace_back([&, t] {
            for (int i = 0; i < 40; ++i) {
                manager.Add(std::make_shared<TestCamera>("cam" + std::to_string(i % 5)));
                if (i % 7 == t)
                    manager.Remove("CAM" + std::to_string(i % 5));
                if (i % 13 == 0)
                    manager.Clear();
            }
        });
    for (std::thread& writer : writers)
        writer.join();
    manager.Add(std::make_shared<TestCamera>("last"));
    ASSERT_TRUE(WaitUntil([&] { return manager.Get("last") != nullptr; }));
    done = true;
    reader.join();
}

TEST_F(CameraManagerTest, ClientSettingsBuildTheCameraOfTheirKind)
{
    using Velkor::Camera::CameraSettings;
    CameraSettings network;
    network.active = false; // an inactive camera starts no worker
    network.imageEnabled = true;
    network.ip = "10.1.2.3";
    network.port = 50010;
    network.originX = 1.0f;
    network.originY = 2.0f;
    network.originZ = 3.0f;
    network.lookZ = -1.0f;
    network.upY = 1.0f;
    network.zDistance = 400.0;
    network.scaleX = 0.5;
    network.scaleY = 0.25;

    struct Case {
        CameraSettings settings;
        std::list<std::string> config; // empty: refused
    };
    std::vector<Case> cases;
    CameraSettings sensor = network;
    sensor.type = "IFMO2D";
    sensor.name = "Vis";
    sensor.robotCoordinates = true;
    cases.push_back({sensor, {"CONFIG Camera 1 IFMO2D Vis False 10.1.2.3 50010 0.500 0.250 1.000 2.000 3.000 0.000 "
                              "0.000 -1.000 0.000 1.000 0.000 400.000 True 1"}});
    sensor.robotCoordinates = false;
    sensor.imageEnabled = false;
    cases.push_back({sensor, {"CONFIG Camera 1 IFMO2D Vis False 10.1.2.3 50010 0.500 0.250 1.000 2.000 3.000 0.000 "
                              "0.000 -1.000 0.000 1.000 0.000 400.000 False 0"}});
    CameraSettings binPicking = network;
    binPicking.type = "SolutionBinPicking";
    binPicking.name = "bp";
    cases.push_back({binPicking, {"CONFIG Camera 1 SolutionBinPicking bp False 10.1.2.3 50010 1.000 2.000 3.000 "
                                  "0.000 0.000 -1.000 0.000 1.000 0.000 400.000 True"}});
    CameraSettings usb;
    usb.type = "USB";
    usb.name = "usb1";
    usb.active = false;
    usb.imageEnabled = true;
    usb.deviceNumber = 2;
    cases.push_back({usb, {"CONFIG Camera 1 USB usb1 False 2 True"}});
    for (const char* refused : {"Sim", "None", "usb", ""}) {
        CameraSettings other = usb;
        other.type = refused;
        cases.push_back({other, {}});
    }

    for (const Case& c : cases) {
        manager.Clear();
        LogCapture log;
        manager.Add(c.settings);
        WaitForCycle();
        EXPECT_EQ(manager.GetCRIConfigStrings(), c.config) << c.settings.type;
        const std::shared_ptr<Velkor::Camera::CameraInterface> camera = manager.Get(c.settings.name);
        if (c.config.empty()) {
            EXPECT_EQ(camera, nullptr) << c.settings.type;
            EXPECT_EQ(log.Texts(ERROR), (std::vector<std::string>{"Camera manager: Could not add camera 'usb1': "
                                                                  "unknown type '" +
                                                                  c.settings.type + "'"}));
        } else {
            ASSERT_NE(camera, nullptr) << c.settings.type;
            EXPECT_EQ(camera->GetType(), c.settings.type);
            EXPECT_EQ(camera->GetStatus(), 0) << c.settings.type; // inactive
            EXPECT_TRUE(log.Texts(ERROR).empty()) << c.settings.type;
        }
    }
}

// A test camera that counts the recognitions asked of it.
class TriggeredCamera : public TestCamera {
public:
    using TestCamera::TestCamera;
    void TriggerImageRecognition() override { ++triggers; }
    std::atomic<int> triggers{0};
};

TEST_F(CameraManagerTest, TriggerReachesTheNamedCameraWhateverItsLetterCase)
{
    const auto camera = std::make_shared<TriggeredCamera>("Front");
    manager.Add(camera);
    WaitForCycle();
    EXPECT_TRUE(manager.TriggerCamera("front"));
    EXPECT_TRUE(manager.TriggerCamera("FRONT"));
    EXPECT_FALSE(manager.TriggerCamera("back"));
    EXPECT_EQ(camera->triggers.load(), 2);
    // A removed camera is no longer triggered.
    manager.Remove("Front");
    WaitForCycle();
    EXPECT_FALSE(manager.TriggerCamera("Front"));
    EXPECT_EQ(camera->triggers.load(), 2);
}

TEST(CreateCamera, KindsAndTheirSources)
{
    using Velkor::Camera::CameraSource;
    using Velkor::Camera::CreateCamera;
    const std::shared_ptr<Velkor::Camera::CameraInterface> sim = CreateCamera("Sim", "s", CameraSource::ProjectFile);
    ASSERT_NE(sim, nullptr);
    EXPECT_EQ(sim->GetType(), "Sim");
    EXPECT_EQ(sim->GetName(), "s");
    EXPECT_EQ(CreateCamera("Sim", "s", CameraSource::SetCamera), nullptr);
    EXPECT_EQ(CreateCamera("SIM", "s", CameraSource::ProjectFile), nullptr);
    EXPECT_EQ(CreateCamera("None", "s", CameraSource::SetCamera), nullptr);
}

TEST_F(CameraManagerTest, AnythingACameraThrowsIsLoggedAndTheUpdaterGoesOn)
{
    class ThrowsAnything : public TestCamera {
    public:
        using TestCamera::TestCamera;
        void Start() override { throw 42; }
        void Stop() override { throw "device gone"; }
    };
    LogCapture log;
    manager.Add(std::make_shared<ThrowsAnything>("odd"));
    WaitForCycle();
    EXPECT_NE(manager.Get("odd"), nullptr);
    manager.Clear();
    WaitForCycle();
    EXPECT_EQ(manager.Get("odd"), nullptr);
    EXPECT_EQ(VelkorTest::Count(log.Texts(ERROR), "Camera manager: unknown exception"), 2);
}

// The steady clock a second after the machine started.
Velkor::Camera::CameraInterface::Clock::time_point JustAfterBoot()
{
    return Velkor::Camera::CameraInterface::Clock::time_point{} + std::chrono::seconds(1);
}

TEST_F(CameraManagerTest, FirstTextsGoOutAtOnceAlsoJustAfterTheMachineStarted)
{
    manager.SetClock(&JustAfterBoot);
    const auto camera = std::make_shared<TestCamera>("cam1");
    manager.Add(camera);
    WaitForCycle();
    EXPECT_EQ(manager.GetCRIResultStrings(),
              (std::list<std::string>{"CAMINFO CameraResult Test cam1 CONNECTED 0 0 0 0 0 0 -1"}));
    EXPECT_TRUE(manager.GetCRIResultStrings().empty()) << "the next one after 5 s";
    camera->newEncodedImage = true;
    EXPECT_EQ(manager.GetCRIImageStrings(), (std::list<std::string>{"CAMINFO CameraImage cam1 NOIMAGE"}));
    manager.SetClock(nullptr);
}

} // namespace
