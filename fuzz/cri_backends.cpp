// CRI commands from untrusted client lines with the controller's back-ends
// behind the connection: a project manager that has read a project of a
// six-axis robot (its saves write the project file), the app registry on
// "Data/Apps" with an installed app "demo" (an executable-free app with a
// UI) and an app archive "Data/panel.zip" to install or update, a camera
// manager holding a simulated camera, and the cloud and Modbus stand-ins.
// So install, update, backup, app, camera, cloud, Modbus and project
// configuration commands run through to their back-ends, not only to their
// refusal.
//
// The input: its first byte's low bit chooses a passive connection beside
// the active one; the rest is lines, each the body of one frame
// ("CRISTART <n> <line> CRIEND"), so the fuzzer spends no time on framing
// (cri_frames covers that).
//
// Cameras the client configures are built as simulated cameras of the
// client's name: a camera of a device kind would open "/dev/video<N>" or
// connect to an address taken from the input. The camera manager's own
// queueing, naming, project saving and texts are the real ones.
//
// Promises checked: interpreting a frame throws only where the connection
// ends by design (see InterpretFrame); every app installation and backup a
// frame starts reports exactly once; the project file, whenever a save
// wrote it, is a readable project; the app registry's extraction folder is
// empty once the operations have ended (backups excepted: their archive
// stays for the client to fetch).

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <tinyxml2.h>

#include "FuzzCri.h"
#include "FuzzSupport.h"
#include "apps/AppManager.h"
#include "apps/CRIAppRegistryAdapter.h"
#include "apps/ProjectAppList.h"
#include "camera/CameraManager.h"
#include "camera/CreateCamera.h"
#include "camera/CameraSimulated.h"
#include "cri/CRIServer.h"
#include "cri/CRIServerManager.h"
#include "foundation/StateSingleton.h"
#include "foundation/UserFramesSingleton.h"
#include "master/CloudClientStandIn.h"
#include "master/ModbusServerStandIn.h"
#include "master/ProjectManager.h"
#include "master/RobotMaster.h"
#include "support/RobotIniFixtures.h"

namespace fs = std::filesystem;

// The registry syncs the file systems after each installation; the target's
// files lie on a memory file system (scripts/fuzz.sh sets TMPDIR), and a
// sync of a busy machine's disks costs a tenth of a second per input and
// checks nothing here.
extern "C" void sync() noexcept {}

namespace {

constexpr const char* TARGET = "cri_backends";
constexpr const char* PROJECT_FILE = "Data/Projects/robot.prj";
constexpr const char* DEMO_CONFIG = R"(<App name="demo"/>)";
constexpr const char* DEMO_UI =
    R"(<ui><numberbox name="speed"/><textbox name="label"/><button name="go"/><toggle name="on"/></ui>)";

// The app registry the connections reach: the real one, with every
// installation and backup counted until its one report has come.
class CountingRegistry : public Velkor::ICRIAppRegistry {
public:
    explicit CountingRegistry(Velkor::Apps::AppManager& apps) : m_Adapter(apps) {}

    std::vector<AppEntry> ListApps() override { return m_Adapter.ListApps(); }
    bool HasApp(const std::string& name) override { return m_Adapter.HasApp(name); }
    bool GetAnnouncement(const std::string& name, std::string& configuration, std::string& ui) override
    {
        return m_Adapter.GetAnnouncement(name, configuration, ui);
    }
    void ForEachEnabledAnnouncement(const AnnouncementVisitor& visit) override
    {
        m_Adapter.ForEachEnabledAnnouncement(visit);
    }
    void ForEachEnabledUIElement(const ElementVisitor& visit) override { m_Adapter.ForEachEnabledUIElement(visit); }
    bool SaveUIEvent(const std::string& app, const std::string& element, const std::string& kind,
                     const std::vector<std::string>& values, const std::string& text) override
    {
        return m_Adapter.SaveUIEvent(app, element, kind, values, text);
    }
    void EnableApp(const std::string& name) override { m_Adapter.EnableApp(name); }
    void DisableApp(const std::string& name) override { m_Adapter.DisableApp(name); }
    void RemoveApp(const std::string& name) override { m_Adapter.RemoveApp(name); }
    void SetSplitScreen(const std::string& name, bool splitScreen) override
    {
        m_Adapter.SetSplitScreen(name, splitScreen);
    }
    void InstallAppAsync(const std::string& archive, bool update, std::function<void()> success,
                         std::function<void(const std::string&)> error) override
    {
        const std::shared_ptr<std::atomic<int>> reports = Begin();
        m_Adapter.InstallAppAsync(
            archive, update,
            [this, reports, success = std::move(success)] {
                success();
                End(*reports);
            },
            [this, reports, error = std::move(error)](const std::string& text) {
                error(text);
                End(*reports);
            });
    }
    void BackupAppAsync(const std::string& name, std::function<void(const std::string&)> success,
                        std::function<void(const std::string&)> error) override
    {
        const std::shared_ptr<std::atomic<int>> reports = Begin();
        m_Adapter.BackupAppAsync(
            name,
            [this, reports, success = std::move(success)](const std::string& archive) {
                success(archive);
                End(*reports);
            },
            [this, reports, error = std::move(error)](const std::string& text) {
                error(text);
                End(*reports);
            });
    }

    // Until every operation started has reported. No bound of its own: an
    // operation that never reports holds the input until libFuzzer's timeout.
    void WaitForReports()
    {
        std::unique_lock lock(m_Mutex);
        m_Done.wait(lock, [this] { return m_Open == 0; });
    }
    std::uint64_t Started() const { return m_Started.load(); }

private:
    std::shared_ptr<std::atomic<int>> Begin()
    {
        ++m_Started;
        const std::lock_guard lock(m_Mutex);
        ++m_Open;
        return std::make_shared<std::atomic<int>>(0);
    }
    void End(std::atomic<int>& reports)
    {
        if (reports.fetch_add(1) != 0)
            VelkorFuzz::Fail(TARGET, "an app operation reported twice");
        const std::lock_guard lock(m_Mutex);
        --m_Open;
        m_Done.notify_all();
    }

    Velkor::Apps::CRIAppRegistryAdapter m_Adapter;
    std::mutex m_Mutex;
    std::condition_variable m_Done;
    int m_Open = 0;
    std::atomic<std::uint64_t> m_Started { 0 };
};

// The camera manager the connections reach: the real one, except that a
// camera the client configures is built as a simulated camera of its name.
class SimulatedCameras : public Velkor::Camera::ICameraManager {
public:
    explicit SimulatedCameras(std::shared_ptr<Velkor::Camera::CameraManager> cameras) : m_Cameras(std::move(cameras)) {}

    void Read(tinyxml2::XMLElement* camerasElement) override { m_Cameras->Read(camerasElement); }
    tinyxml2::XMLElement* Write(tinyxml2::XMLDocument& document) override { return m_Cameras->Write(document); }
    std::list<std::string> GetCRIResultStrings() override { return m_Cameras->GetCRIResultStrings(); }
    std::list<std::string> GetCRIImageStrings() override { return m_Cameras->GetCRIImageStrings(); }
    std::string GetCLIStateString() override { return m_Cameras->GetCLIStateString(); }
    bool TriggerCamera(const std::string& name) override { return m_Cameras->TriggerCamera(name); }
    void Add(const Velkor::Camera::CameraSettings& settings) override
    {
        ++m_Added;
        m_Cameras->Add(Velkor::Camera::CreateCamera(Velkor::Camera::CameraSimulated::TYPE_ID, settings.name,
                                                    Velkor::Camera::CameraSource::ProjectFile));
    }
    void Remove(const std::string& name) override { m_Cameras->Remove(name); }
    void Clear() override { m_Cameras->Clear(); }
    std::list<std::string> GetCRIConfigStrings() override { return m_Cameras->GetCRIConfigStrings(); }

    std::uint64_t Added() const { return m_Added.load(); }

private:
    std::shared_ptr<Velkor::Camera::CameraManager> m_Cameras;
    std::atomic<std::uint64_t> m_Added { 0 };
};

struct World {
    fs::path root;
    std::shared_ptr<Velkor::RobotMaster> master;
    std::shared_ptr<Velkor::ProjectManager> project;
    std::shared_ptr<Velkor::Cloud::CloudClientStandIn> cloud;
    std::shared_ptr<Velkor::Camera::CameraManager> realCameras;
    std::shared_ptr<SimulatedCameras> cameras;
    std::unique_ptr<Velkor::Apps::AppManager> apps;
    std::shared_ptr<CountingRegistry> registry;
    long masterReferences = 1;
    std::uint64_t inputs = 0;
    std::uint64_t saves = 0;
};

World& TheWorld()
{
    static World world;
    return world;
}

void InstallDemo(World& world)
{
    const fs::path demo = world.apps->GetAppsDirectory() / "demo";
    fs::create_directories(demo / "AppData");
    VelkorFuzz::WriteFile(demo / "vkapp.xml", DEMO_CONFIG);
    VelkorFuzz::WriteFile(demo / "ui.xml", DEMO_UI);
    if (!world.apps->LoadApp(demo))
        VelkorFuzz::Fail(TARGET, "the demo app does not load");
}

// The apps folder as each input finds it: "demo" installed and disabled,
// nothing else but the extraction folder.
void ResetApps(World& world)
{
    std::vector<std::string> names;
    world.apps->ForEachApp([&names](const std::shared_ptr<Velkor::Apps::App>& app) { names.push_back(app->GetName()); });
    for (const std::string& name : names) {
        world.apps->DisableApp(name);
        if (name != "demo")
            world.apps->UnloadApp(name);
    }
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(world.apps->GetAppsDirectory(), error)) {
        const std::string name = entry.path().filename().string();
        if (name != "demo" && name != Velkor::Apps::AppManager::TEMP_DIR_NAME)
            fs::remove_all(entry.path(), error);
    }
    // Backups leave their archives for the client; they go here.
    for (const auto& entry : fs::directory_iterator(world.apps->GetTempDirectory(), error))
        fs::remove_all(entry.path(), error);
    if (!world.apps->GetApp("demo")) {
        fs::remove_all(world.apps->GetAppsDirectory() / "demo", error);
        InstallDemo(world);
    }
}

// Writes "Data/panel.zip": an app "panel" for installation, and "demo" of
// the same name for an update.
void WriteArchives(const fs::path& data)
{
    const fs::path stage = VelkorFuzz::Scratch().Path() / "stage";
    fs::create_directories(stage / "panel");
    fs::create_directories(stage / "demo" / "AppData");
    VelkorFuzz::WriteFile(stage / "panel" / "vkapp.xml", R"(<App name="panel"/>)");
    VelkorFuzz::WriteFile(stage / "panel" / "ui.xml", R"(<ui><label name="l" text="panel"/></ui>)");
    VelkorFuzz::WriteFile(stage / "demo" / "vkapp.xml", DEMO_CONFIG);
    VelkorFuzz::WriteFile(stage / "demo" / "ui.xml", DEMO_UI);
    VelkorFuzz::WriteFile(stage / "demo" / "AppData" / "state", "2");
    const std::string zip = "cd '" + stage.string() + "' && zip -qr '" + (data / "panel.zip").string() +
                            "' panel && zip -qr '" + (data / "demo.zip").string() + "' demo";
    if (std::system(zip.c_str()) != 0)
        VelkorFuzz::Fail(TARGET, "cannot write the app archives with zip");
    fs::remove_all(stage);
}

// The project file is a project the reader takes.
void CheckProjectFile(const World& world)
{
    const std::string text = VelkorFuzz::ReadFile(world.root / PROJECT_FILE);
    tinyxml2::XMLDocument document;
    if (document.Parse(text.data(), text.size()) != tinyxml2::XML_SUCCESS)
        VelkorFuzz::Fail(TARGET, std::string("the saved project does not parse: ") + document.ErrorStr());
    if (document.FirstChildElement("ProjectFile") == nullptr)
        VelkorFuzz::Fail(TARGET, "the saved project has no \"ProjectFile\" element");
}

void EndWorld()
{
    World& world = TheWorld();
    std::fprintf(stderr, "cri_backends: %llu inputs, %llu app operations, %llu cameras configured\n",
                 static_cast<unsigned long long>(world.inputs),
                 static_cast<unsigned long long>(world.registry ? world.registry->Started() : 0),
                 static_cast<unsigned long long>(world.cameras ? world.cameras->Added() : 0));
    if (world.registry)
        world.registry->WaitForReports();
    Velkor::CRIServerManager::Instance().SetAppRegistry({});
    Velkor::CRIServerManager::Instance().SetCameraManager({});
    world.apps.reset();
}

std::vector<std::string> Frames(const std::uint8_t* data, std::size_t size)
{
    std::vector<std::string> frames;
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::size_t start = 0;
    int counter = 1;
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        const std::string line = text.substr(start, end - start);
        if (!line.empty())
            frames.push_back("CRISTART " + std::to_string(counter++) + " " + line + " CRIEND");
        start = end + 1;
    }
    return frames;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    VelkorFuzz::QuietConsole();
    World& world = TheWorld();
    world.root = VelkorFuzz::Scratch().Path();
    const fs::path data = world.root / "Data";
    Velkor::StateSingleton::m_Instance.m_RootPath = world.root;
    fs::create_directories(data / "Projects");
    fs::create_directories(data / "Programs");
    fs::create_directories(data / "Robots" / "Six");
    fs::create_directories(data / "Tools");
    Velkor::UserFramesSingleton::SetRootPath(data);
    VelkorFuzz::WriteFile(data / "Robots" / "Six" / "Six.xml",
                          VelkorTest::RobotIniText(VelkorTest::RobotIniBusAttributes("ArticulatedArm6Axis", 6)));
    VelkorFuzz::WriteFile(data / "Tools" / "gripA",
                          "<Tool><OFFSET/><KINEMATIC Motion=\"digital\" MotionVel=\"100\"/>"
                          "<INTERFACE Protocol=\"digital\" ChannelEnable=\"1\" ChannelOpenClose=\"2\"/></Tool>");
    VelkorFuzz::WriteFile(world.root / PROJECT_FILE,
                          "<?xml version=\"1.0\"?>\n<ProjectFile>\n<Robot Name=\"Six\" Type=\"Six\"/>\n"
                          "<Cameras><HwCamera Type=\"Sim\" Name=\"sim\" X=\"100\" Y=\"20\" Z=\"5\"/></Cameras>\n"
                          "</ProjectFile>\n");
    WriteArchives(data);

    world.master = std::make_shared<Velkor::RobotMaster>(0, true);
    world.project = std::make_shared<Velkor::ProjectManager>(PROJECT_FILE);
    world.cloud = std::make_shared<Velkor::Cloud::CloudClientStandIn>();
    world.realCameras = std::make_shared<Velkor::Camera::CameraManager>();
    world.realCameras->SetProjectManager(world.project);
    world.cameras = std::make_shared<SimulatedCameras>(world.realCameras);
    world.project->SetCloud(world.cloud);
    world.project->SetModbusServer(std::make_shared<Velkor::Modbus::ModbusServerStandIn>());
    world.project->SetCameraManager(world.cameras);
    if (world.project->ReadProjectFile(world.master) != 0)
        VelkorFuzz::Fail(TARGET, "the project does not read");
    world.project->m_saveSettleTime = std::chrono::milliseconds(0);
    world.master->FinishInitWithoutTimer();

    world.apps = std::make_unique<Velkor::Apps::AppManager>(world.root);
    world.apps->m_ProjectSaveCallback = [project = world.project] { project->QueueUpdateProjectFile(); };
    world.project->SetAppManager(std::make_shared<Velkor::Apps::ProjectAppList>(*world.apps));
    world.registry = std::make_shared<CountingRegistry>(*world.apps);
    InstallDemo(world);

    Velkor::CRIServerManager& manager = Velkor::CRIServerManager::Instance();
    manager.Init(world.master, world.project, world.cloud, 0, false);
    manager.SetCameraManager(world.cameras);
    manager.SetAppRegistry(world.registry);
    world.masterReferences = world.master.use_count();
    std::atexit(EndWorld);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    World& world = TheWorld();
    ++world.inputs;
    const std::vector<std::string> frames = Frames(data + 1, size - 1);
    const fs::file_time_type saved = fs::last_write_time(world.root / PROJECT_FILE);

    for (const bool passive : { false, true }) {
        if (passive && (data[0] & 1) == 0)
            continue;
        Velkor::CRIServer connection(world.master, world.project, world.cloud, -1);
        connection.SetPassive(passive);
        for (const std::string& frame : frames)
            VelkorFuzz::InterpretFrame(TARGET, connection, frame);
        world.registry->WaitForReports();
    }
    VelkorFuzz::WaitForLoaders(world.master, world.masterReferences);

    std::error_code error;
    for (const auto& entry : fs::directory_iterator(world.apps->GetTempDirectory(), error)) {
        bool backup = false;
        for (const auto& file : fs::directory_iterator(entry.path(), error))
            backup = backup || file.path().extension() == ".zip";
        if (!backup)
            VelkorFuzz::Fail(TARGET, "the extraction folder holds " + entry.path().filename().string());
    }
    if (fs::last_write_time(world.root / PROJECT_FILE) != saved) {
        ++world.saves;
        CheckProjectFile(world);
    }

    world.master->m_ipo.DeleteAll();
    VelkorFuzz::ResetShared(world.master);
    ResetApps(world);
    world.cameras->Clear();
    world.cameras->Add(Velkor::Camera::CameraSettings { .type = "Sim", .name = "sim" });
    VelkorFuzz::DrainCriLog();
    return 0;
}
