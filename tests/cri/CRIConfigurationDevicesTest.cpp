// The PLC interface, camera, Modbus and cloud configuration messages over a
// real connection, with recording doubles of the devices that live in
// higher libraries.
#include <atomic>
#include <list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "CRIConfigurationFixture.h"
#include "cri/CRIServerManager.h"
#include "foundation/StateSingleton.h"
#include "master/CameraSettings.h"
#include "master/PLCInterfaceTrigger.h"

namespace VelkorTest {
namespace {

using Velkor::StateSingleton;
using Velkor::Logging::ERROR;
using Velkor::Logging::INFO;

using CRIConfigurationDevicesTest = CRIConfigurationTest;

// The set messages here send nothing back, which Answers shows by meeting only its probe's reply.
// What they did is read from three other places: the get message, the atomics in StateSingleton
// and the project file as saved.
TEST_F(CRIConfigurationDevicesTest, PLCInterfaceNumbersAndFlags)
{
    EXPECT_TRUE(Answers("SetPLCInterface 1 2 3 4 5").empty());
    EXPECT_EQ(LogCapture::Count(log.Take(), INFO, "CRI-Server: Setting PLC interface numbers"), 1);
    EXPECT_EQ(Answers("GetPLCInterface"),
              (std::vector<std::string> { "CONFIG PLCInterface 1 2 3 4 5 -1 -1 -1 -1 -1 -1 -1 -1 -1 -1 -1" }));
    EXPECT_EQ(StateSingleton::m_Instance.m_PLCOutProgramRunningNumber.load(), 5);
    EXPECT_NE(SavedProject().find("ProgramRunningNumber=\"5\""), std::string::npos);
    // All sixteen places are filled this time. The last value, 99999999999, doesn't fit an int and
    // is stored as the largest one, 2147483647, instead of wrapping to 1215752191. The 0 in front
    // is kept as a number of its own, distinct from the -1 of an unset place.
    EXPECT_TRUE(Answers("SetPLCInterface 0 1 2 3 4 5 6 7 8 9 10 11 12 13 14 99999999999").empty());
    EXPECT_EQ(StateSingleton::m_Instance.m_PLCOutMissionRunningNumber.load(), 2147483647);
    EXPECT_EQ(StateSingleton::m_Instance.m_PLCInEnableNumber.load(), 0);
    EXPECT_TRUE(Answers("SetPLCInterface").empty());
    EXPECT_EQ(StateSingleton::m_Instance.m_PLCInEnableNumber.load(), -1);

    // The flag words need their exact spelling here: lower-case true counts as disabled, while
    // True turns on auto connect. A missing second word, as in the next set request, means False.
    EXPECT_TRUE(Answers("SetPLCInterfaceEnabled true True").empty());
    const std::vector<LogCapture::Entry> entries = log.Take();
    EXPECT_EQ(LogCapture::Count(entries, INFO, "CRI-Server: Setting PLC interface disabled"), 1);
    EXPECT_EQ(LogCapture::Count(entries, INFO, "CRI-Server: Setting PLC interface auto connect"), 1);
    EXPECT_EQ(Answers("GetPLCInterfaceEnabled"), (std::vector<std::string> { "CONFIG PLCInterfaceEnabled False True" }));
    EXPECT_TRUE(Answers("SetPLCInterfaceEnabled True").empty());
    EXPECT_EQ(Answers("GetPLCInterfaceEnabled"), (std::vector<std::string> { "CONFIG PLCInterfaceEnabled True False" }));

    // On a passive connection the set is dropped, so the enable number stays -1 instead of
    // becoming 7, while the get request is still answered.
    connection->SetPassive(true);
    EXPECT_TRUE(Answers("SetPLCInterface 7").empty());
    EXPECT_EQ(StateSingleton::m_Instance.m_PLCInEnableNumber.load(), -1);
    EXPECT_EQ(Answers("GetPLCInterfaceEnabled"), (std::vector<std::string> { "CONFIG PLCInterfaceEnabled True False" }));
}

TEST_F(CRIConfigurationDevicesTest, PLCTriggersAreAddedListedAndClearedForGood)
{
    EXPECT_EQ(Answers("GetPLCTriggers"), (std::vector<std::string> { "CONFIG PLCTrigger 0 0" }));
    EXPECT_TRUE(Answers("AddPLCTrigger TRUE DIN 3 PROGRAM sub/a.xml").empty());
    EXPECT_EQ(LogCapture::Count(log.Take(), INFO,
                                "CRI-Server: PLC-Trigger added: Active=True, SignalType=DIn, Channel=3, "
                                "TargetType=Program, FileName=sub/a.xml"),
              1);
    // din and DIN become DIn, signal and gsig both become GSig, and the target word other ends up
    // as Mission. Refused are a missing file name, a channel that isn't wholly a number or doesn't
    // fit an int, and a file name that climbs out with .. or starts at the root.
    const struct {
        std::string request;
        bool added;
    } rows[] = {
        { "AddPLCTrigger true signal 5 other b.xml", true },
        { "AddPLCTrigger true din 70 program c.xml", true },
        { "AddPLCTrigger false gsig 1 program none", true },
        { "AddPLCTrigger true din 3 program", false },
        { "AddPLCTrigger true din abc program x.xml", false },
        { "AddPLCTrigger true din 3x program x.xml", false },
        { "AddPLCTrigger true din 99999999999 program x.xml", false },
        { "AddPLCTrigger true din 4 program ../x.xml", false },
        { "AddPLCTrigger true din 4 program /etc/x.xml", false },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.request);
        const std::size_t before = master->GetPLCTriggers().size();
        EXPECT_TRUE(Answers(row.request).empty());
        EXPECT_EQ(master->GetPLCTriggers().size(), before + (row.added ? 1 : 0));
        // Accepted rows leave the log alone, so an ERROR line caused by one of them would be
        // counted with the next refused row and break its expected count of one.
        if (!row.added) {
            EXPECT_EQ(LogCapture::Texts(log.Take(), ERROR).size(), 1u);
        }
    }
    EXPECT_EQ(Answers("GetPLCTriggers"), (std::vector<std::string> {
                                              "CONFIG PLCTrigger 0 4 True DIn 3 Program sub/a.xml",
                                              "CONFIG PLCTrigger 1 4 True GSig 5 Mission b.xml",
                                              "CONFIG PLCTrigger 2 4 False DIn 70 Program c.xml",
                                              "CONFIG PLCTrigger 3 4 False GSig 1 Program none",
                                          }));
    // Four triggers are stored, so of these seven requests six fit and the seventh meets the limit
    // of ten.
    for (int i = 0; i < 7; ++i)
        Send("AddPLCTrigger true din 1 program p.xml");
    // The adds above went out without waiting. This request's single answer shows that the server
    // has worked through them, and only then are the list and the log read.
    EXPECT_EQ(Answers("GetPLCInterface").size(), 1u);
    EXPECT_EQ(master->GetPLCTriggers().size(), 10u);
    const std::vector<LogCapture::Entry> entries = log.Take();
    EXPECT_EQ(LogCapture::Count(entries, INFO, "Can not add more than 10 PLC triggers"), 1);
    EXPECT_EQ(LogCapture::Count(entries, INFO,
                                "CRI-Server: PLC-Trigger added: Active=True, SignalType=DIn, Channel=1, "
                                "TargetType=Program, FileName=p.xml"),
              7);
    EXPECT_NE(SavedProject().find("sub/a.xml"), std::string::npos);

    EXPECT_TRUE(Answers("ClearPLCTriggers").empty());
    EXPECT_EQ(LogCapture::Count(log.Take(), INFO, "CIR-Server: PLC triggers cleared"), 1);
    EXPECT_TRUE(master->GetPLCTriggers().empty());
    // SavedProject saves again before it reads, so the name found in the project above must now be
    // gone and can't come back with the next load.
    EXPECT_EQ(SavedProject().find("sub/a.xml"), std::string::npos);
}

TEST_F(CRIConfigurationDevicesTest, CamerasAreConfiguredWholeOrNotAtAll)
{
    EXPECT_EQ(Answers("GetCameras"), (std::vector<std::string> { "CONFIG Camera 0" }));
    // The string stops before the optional last word. With 1 added, robotCoordinates is true; sent
    // again without it, the camera of the same name is replaced, not added, and the flag falls
    // back to false.
    const std::string sensor = "SetCamera IFMO2D cam1 x 10.0.0.5 50010 0.5 0.5 1 2 3 4 5 6 7 8 9 300 TRUE";
    EXPECT_TRUE(Answers(sensor + " 1").empty());
    Velkor::Camera::CameraSettings expected;
    expected.type = "IFMO2D";
    expected.name = "cam1";
    expected.ip = "10.0.0.5";
    expected.port = 50010;
    expected.scaleX = expected.scaleY = 0.5;
    expected.originX = 1, expected.originY = 2, expected.originZ = 3;
    expected.lookX = 4, expected.lookY = 5, expected.lookZ = 6;
    expected.upX = 7, expected.upY = 8, expected.upZ = 9;
    expected.zDistance = 300;
    expected.imageEnabled = true;
    expected.robotCoordinates = true;
    ASSERT_EQ(cameras->GetSettings(), (std::vector<Velkor::Camera::CameraSettings> { expected }));
    EXPECT_TRUE(Answers(sensor).empty());
    EXPECT_FALSE(cameras->GetSettings().at(0).robotCoordinates);

    EXPECT_TRUE(Answers("SetCamera USB cam2 x 0 false").empty());
    EXPECT_TRUE(Answers("SetCamera SolutionBinPicking bin x 10.0.0.6 7 1 2 3 4 5 6 7 8 9 100 false").empty());
    ASSERT_EQ(cameras->GetSettings().size(), 3u);
    EXPECT_EQ(cameras->GetSettings()[1].deviceNumber, 0);
    EXPECT_EQ(cameras->GetSettings()[2].zDistance, 100.0);
    log.Take();

    // Refused as a whole, each with one ERROR line; the save still follows.
    for (const std::string refused : {
             "SetCamera Sim cam1",
             "SetCamera USB cam3 x 0",
             "SetCamera IFMO2D cam4 x 10.0.0.5 50010 0.5 0.5 1 2 3 4 5 6 7 8 9 300",
             "SetCamera SolutionBinPicking bin2 x 10.0.0.6 7 1 2 3 4 5 nan 7 8 9 100 false",
             "SetCamera IFMO2D cam5 x 10.0.0.5 50010 0.5 inf 1 2 3 4 5 6 7 8 9 300 true",
         }) {
        // The rows fail for different reasons: a type that isn't implemented, a missing image
        // flag, and nan or inf where a finite number is needed. A refused message must not remove
        // an entry either, so the count stays at three.
        SCOPED_TRACE(refused);
        EXPECT_TRUE(Answers(refused).empty());
        EXPECT_EQ(LogCapture::Texts(log.Take(), ERROR).size(), 1u);
        EXPECT_EQ(cameras->GetSettings().size(), 3u);
    }
    EXPECT_EQ(LogCapture::Texts(log.Take(), ERROR).size(), 0u);
    Send("SetCamera Sim cam1");
    Send("GetCameras");
    Reply();
    EXPECT_EQ(LogCapture::Texts(log.Take(), ERROR),
              (std::vector<std::string> {
                  "CRI-Server: Could not change camera configuration of camera 'cam1', type 'Sim' is not implemented" }));

    // Type None removes the camera with that name. CAM2 finds cam2, so names are compared without
    // regard to case, and three entries become two.
    EXPECT_TRUE(Answers("SetCamera None CAM2").empty());
    EXPECT_EQ(cameras->GetSettings().size(), 2u);
    EXPECT_TRUE(Answers("ClearCameras").empty());
    EXPECT_TRUE(cameras->GetSettings().empty());

    cameras->SetLines({ "CONFIG Camera 0 Sim a", "CONFIG Camera 1 Sim b" });
    EXPECT_EQ(Answers("GetCameras"), (std::vector<std::string> { "CONFIG Camera 0 Sim a", "CONFIG Camera 1 Sim b" }));
    // A push reaches the connection line by line; an empty one sends nothing.
    connection->PublishCameraConfig({});
    // The empty push went out first: had it sent anything, the next Reply would return that
    // instead of this push's first line.
    connection->PublishCameraConfig({ "CONFIG Camera 0 Sim c", "CONFIG Camera 1 Sim d" });
    EXPECT_EQ(Reply(), "CONFIG Camera 0 Sim c");
    EXPECT_EQ(Reply(), "CONFIG Camera 1 Sim d");
}

TEST_F(CRIConfigurationDevicesTest, SetCameraIntegersAreWholeNumbersWithinTheProjectFileRanges)
{
    // These tails complete the messages with valid values, so the integer in front of them is the
    // only thing a row can be refused for.
    const std::string sensor = " 0.5 0.5 1 2 3 4 5 6 7 8 9 300 true";
    const std::string bin = " 1 2 3 4 5 6 7 8 9 100 false";
    // Accepted values reach from -1 to 2147483647 for DeviceNum and from 1 to 65535 for Port. The
    // whole word has to be a decimal integer: 12abc, 0x10 and 1e3 are refused, not cut down to 12,
    // 0 and 1. 99999999999 would wrap to 1215752191 in 32 bits, and 12345678901234567890 is beyond
    // even a signed 64-bit integer, so a plain narrowing would let wrong numbers through.
    const struct {
        std::string request; // the camera's name is "c"
        std::string refusal; // the field named by the error line; empty: stored with value
        int value;
    } rows[] = {
        { "USB c x 3 true", "", 3 },
        { "USB c x +4 true", "", 4 },
        { "USB c x -1 true", "", -1 }, // names no device, as in the project file
        { "USB c x 2147483647 true", "", 2147483647 },
        { "USB c x 99999999999 true", "DeviceNum", 0 },
        { "USB c x 12345678901234567890 true", "DeviceNum", 0 },
        { "USB c x 2147483648 true", "DeviceNum", 0 },
        { "USB c x 12abc true", "DeviceNum", 0 },
        { "USB c x abc true", "DeviceNum", 0 },
        { "USB c x 0x10 true", "DeviceNum", 0 },
        { "USB c x 1.5 true", "DeviceNum", 0 },
        { "IFMO2D c x 10.0.0.5 1" + sensor, "", 1 },
        { "IFMO2D c x 10.0.0.5 65535" + sensor, "", 65535 },
        { "IFMO2D c x 10.0.0.5 0" + sensor, "Port", 0 },
        { "IFMO2D c x 10.0.0.5 65536" + sensor, "Port", 0 },
        { "IFMO2D c x 10.0.0.5 -80" + sensor, "Port", 0 },
        { "IFMO2D c x 10.0.0.5 99999999999" + sensor, "Port", 0 },
        { "IFMO2D c x 10.0.0.5 12abc" + sensor, "Port", 0 },
        { "IFMO2D c x 10.0.0.5 1e3" + sensor, "Port", 0 },
        { "SolutionBinPicking c x 10.0.0.6 7" + bin, "", 7 },
        { "SolutionBinPicking c x 10.0.0.6 12abc" + bin, "Port", 0 },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.request);
        // The camera is called c in each row, so an entry left by an earlier row could pass for
        // one that a refused row had stored.
        cameras->Clear();
        const std::vector<std::string> answers = Answers("SetCamera " + row.request);
        const std::vector<Velkor::Camera::CameraSettings> stored = cameras->GetSettings();
        // Each SetCamera also stops the program, whose requests pile up
        // without a control cycle: only the server's own lines count.
        std::vector<std::string> errors = LogCapture::Texts(log.Take(), ERROR);
        std::erase_if(errors, [](const std::string& text) { return !text.starts_with("CRI-Server: "); });
        // SetCamera has no answer, accepted or refused.
        EXPECT_TRUE(answers.empty());
        if (row.refusal.empty()) {
            EXPECT_TRUE(errors.empty());
            ASSERT_EQ(stored.size(), 1u);
            EXPECT_EQ(stored[0].type == "USB" ? stored[0].deviceNumber : stored[0].port, row.value);
        } else {
            EXPECT_TRUE(stored.empty());
            ASSERT_EQ(errors.size(), 1u);
            EXPECT_TRUE(errors[0].starts_with("CRI-Server: Camera 'c' not changed, its " + row.refusal + " \""))
                << errors[0];
        }
    }
}

// The server double keeps its calls in one growing list, so each check names the full sequence so
// far. A change with true calls Restart, a change to false calls Stop, and a message that changes
// nothing or is refused adds no call.
TEST_F(CRIConfigurationDevicesTest, ModbusSettingsRestartOrStopTheServerOnChange)
{
    EXPECT_EQ(Answers("GetModbus"), (std::vector<std::string> { "CONFIG Modbus False 502 5" }));
    EXPECT_TRUE(Answers("SetModbus true 1502 3").empty());
    EXPECT_EQ(LogCapture::Count(log.Take(), INFO,
                                "CRI-Server: Changing Modbus server configuration: enabled=true, port=1502, max "
                                "connections=3"),
              1);
    EXPECT_EQ(modbus->Calls(), (std::vector<std::string> { "Restart" }));
    EXPECT_EQ(Answers("GetModbus"), (std::vector<std::string> { "CONFIG Modbus True 1502 3" }));
    EXPECT_NE(SavedProject().find("1502"), std::string::npos);
    log.Take();

    // TRUE equals the stored true and both numbers are the same, so nothing is logged and the
    // server isn't restarted. The log was emptied just before, because saving the project may
    // write lines of its own.
    EXPECT_TRUE(Answers("SetModbus TRUE 1502 3").empty());
    EXPECT_TRUE(log.Take().empty());
    EXPECT_TRUE(Answers("SetModbus false 1502 3").empty());
    EXPECT_EQ(modbus->Calls(), (std::vector<std::string> { "Restart", "Stop" }));

    const std::string longWord(1100, 'w');
    for (const std::string& refused :
         std::vector<std::string> { "SetModbus true", "SetModbus true 1502 x", "SetModbus " + longWord + " 1 2" }) {
        EXPECT_TRUE(Answers(refused).empty());
        EXPECT_EQ(LogCapture::Texts(log.Take(), ERROR),
                  (std::vector<std::string> { "CRI-Server: Incomplete or invalid SetModbus message" }));
    }
    EXPECT_EQ(modbus->Calls().size(), 2u);

    // Dropping this pointer is enough for the server to report that it has no project manager, so
    // the connection doesn't keep the manager alive. GetModbus then sends nothing, not even
    // default values.
    project.reset();
    EXPECT_TRUE(Answers("GetModbus").empty());
    EXPECT_EQ(LogCapture::Texts(log.Take(), ERROR),
              (std::vector<std::string> { "CRI-Server: Could not get Modbus configuration, no project manager!" }));
}

TEST_F(CRIConfigurationDevicesTest, CloudConnectionAndInfo)
{
    EXPECT_TRUE(Answers("SetCloudConnection true").empty());
    EXPECT_EQ(LogCapture::Count(log.Take(), INFO, "CRI-Server: Received SetCloudConnection: enabled=true"), 1);
    EXPECT_EQ(cloudClient->Calls(), (std::vector<std::string> { "SetEnabled true" }));

    // The full form first switches the link off, then sets the client ID and the credentials. Here
    // these are cleared, the log ends with has password=no, and the link stays off although the
    // message said true.
    EXPECT_TRUE(Answers(R"(SetCloudConnection true "id1" "user" "")").empty());
    EXPECT_EQ(cloudClient->Calls(), (std::vector<std::string> { "SetEnabled true", "SetEnabled false",
                                                                "SetClientId id1", "ClearCredentials" }));
    std::vector<std::string> lines = log.Lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(lines.back().ends_with("has password=no")) << lines.back();
    EXPECT_FALSE(cloudClient->IsEnabled());

    EXPECT_TRUE(Answers(R"(SetCloudConnection true "id1" "user" "s3cret")").empty());
    EXPECT_EQ(cloudClient->Password(), "s3cret");
    EXPECT_TRUE(cloudClient->IsEnabled());
    lines = log.Lines();
    // The password reaches the cloud client but must not appear in a log line; the log only tells
    // whether there is one.
    for (const std::string& line : lines)
        EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
    EXPECT_TRUE(lines.back().ends_with("has password=yes")) << lines.back();

    // An ID without the two further parameters is refused before the client is touched, so the
    // number of recorded calls stays the same.
    const std::size_t calls = cloudClient->Calls().size();
    EXPECT_TRUE(Answers(R"(SetCloudConnection true "id1")").empty());
    EXPECT_EQ(LogCapture::Texts(log.Take(), ERROR),
              (std::vector<std::string> { "CRI-Server: Could not parse CONFIG SetCloudConnection: Incomplete parameters" }));
    EXPECT_EQ(cloudClient->Calls().size(), calls);

    // SetCloudInfo is one of the messages that still work on a passive connection.
    // SetCloudConnection isn't: the false sent below leaves the link enabled.
    connection->SetPassive(true);
    EXPECT_TRUE(Answers(R"(SetCloudInfo "R1" "Ann" "cam1" "area")").empty());
    EXPECT_EQ(LogCapture::Count(log.Take(), INFO,
                                "CRI-Server: Received SetCloudInfo: robot name='R1', robot owner='Ann', camera "
                                "environment='cam1', camera workarea='area'"),
              1);
    EXPECT_EQ(Answers("GetCloud"),
              (std::vector<std::string> { R"(CONFIG Cloud True True False "id1" "R1" "Ann" "cam1" "area")" }));
    EXPECT_TRUE(Answers(R"(SetCloudConnection false "x" "y" "z")").empty());
    EXPECT_TRUE(cloudClient->IsEnabled());
    connection->SetPassive(false);

    // One parameter is too few, while name and owner alone are enough further down. After the
    // error the earlier robot name R1 and the camera area are gone, whereas a refused
    // SetCloudConnection leaves the client as it was.
    EXPECT_TRUE(Answers(R"(SetCloudInfo "R2")").empty());
    EXPECT_EQ(LogCapture::Texts(log.Take(), ERROR),
              (std::vector<std::string> { "CRI-Server: Could not parse CONFIG SetCloudInfo: Incomplete parameters" }));
    EXPECT_EQ(cloudClient->GetRobotName(), "");
    EXPECT_EQ(cloudClient->GetCameraWorkarea(), "");

    // The cloud's change callback reaches every connection through the manager.
    cloudClient->SetConnected(true);
    connection->PublishCloudInfo();
    EXPECT_EQ(Reply(), R"(CONFIG Cloud True True True "id1" "" "" "" "")");

    // ThrowOn makes the double throw from the named call. The server has to catch the exception
    // and put its text into the error line; the connection must outlive it, which IsRunning checks
    // below.
    cloudClient->ThrowOn("SetClientId");
    EXPECT_TRUE(Answers(R"(SetCloudConnection true "id2" "u" "p")").empty());
    EXPECT_EQ(LogCapture::Texts(log.Take(), ERROR),
              (std::vector<std::string> { "CRI-Server: Could not parse CONFIG SetCloudConnection: SetClientId id2 failed" }));
    cloudClient->ThrowOn("SetRobotName");
    EXPECT_TRUE(Answers(R"(SetCloudInfo "R3" "o")").empty());
    EXPECT_EQ(LogCapture::Texts(log.Take(), ERROR),
              (std::vector<std::string> { "CRI-Server: Could not parse CONFIG SetCloudInfo: SetRobotName R3 failed" }));
    EXPECT_TRUE(connection->IsRunning());

    // Both holders must let go: the fixture's pointer and the one handed to the project manager.
    // Then GetCloud sends nothing and logs no ERROR, since the single line found belongs to
    // SetCloudConnection.
    cloudClient.reset();
    project->SetCloud(nullptr);
    EXPECT_TRUE(Answers("GetCloud").empty());
    EXPECT_TRUE(Answers("SetCloudConnection true").empty());
    EXPECT_EQ(LogCapture::Texts(log.Take(), ERROR),
              (std::vector<std::string> { "CRI-Server: Could not change cloud connection, cloud not available" }));
}

} // namespace
} // namespace VelkorTest

namespace VelkorTest {
namespace {

// Camera pushes and cloud notices arrive on other threads while the client
// configures the cloud: every message arrives whole, none is lost.
TEST_F(CRIConfigurationDevicesTest, PushesFromOtherThreadsInterleaveWithRequests)
{
    constexpr int PUSHES = 200;
    std::thread pusher([this] {
        for (int i = 0; i < PUSHES; ++i) {
            connection->PublishCameraConfig({ "CONFIG Camera 0 Sim pushed" });
            connection->PublishCloudInfo();
        }
    });
    // These requests get no answer, so they are sent without waiting, and the server works on them
    // while the pushes go out on the same connection.
    for (int i = 0; i < PUSHES; ++i)
        Send("SetCloudInfo \"R" + std::to_string(i) + "\" \"o\"");
    Send("GetFoo");
    Send("GetCameras");
    // The second GetCameras is sent only after the last push has returned, so its answer marks the
    // end of the pushed lines. Joining before the loop also matters for its ASSERTs: leaving the
    // test with a joinable std::thread would terminate the process.
    pusher.join();
    Send("GetCameras");
    int cameraLines = 0;
    int cloudLines = 0;
    for (int answers = 0; answers < 2;) {
        const std::string reply = Reply();
        ASSERT_NE(reply, "<nothing>");
        // Whole lines are compared, so one that is torn or mixed with another falls into the last
        // branch and fails there. Cloud lines are checked only up to the robot name, which changes
        // while the requests run.
        if (reply == "CONFIG Camera 0") {
            ++answers;
        } else if (reply == "CONFIG Camera 0 Sim pushed") {
            ++cameraLines;
        } else {
            ASSERT_TRUE(reply.starts_with("CONFIG Cloud False False False \"\" \"")) << reply;
            ++cloudLines;
        }
    }
    EXPECT_EQ(cameraLines, PUSHES);
    EXPECT_EQ(cloudLines, PUSHES);
    EXPECT_EQ(cloudClient->GetRobotName(), "R" + std::to_string(PUSHES - 1));
}

} // namespace
} // namespace VelkorTest
