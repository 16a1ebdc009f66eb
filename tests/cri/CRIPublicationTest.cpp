// What a connection pushes on its own: the configuration, STATUS and the
// scheduled messages of each pass, log lines, error dialogs, changed
// variables and the saved project.

#include <algorithm>
#include <array>
#include <atomic>
#include <bitset>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <list>
#include <map>
#include <mutex>
#include <numeric>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <sys/socket.h>

#include "CRIConnectionFixture.h"
#include "cri/CRIServerManager.h"
#include "cri/CRIVariableText.h"
#include "foundation/Log.h"
#include "foundation/RealTimePriority.h"
#include "foundation/UserFramesSingleton.h"
#include "hardware/HardwareProtocolSimulation.h"
#include "master/CameraManagerStandIn.h"
#include "master/ICameraManager.h"
#include "master/ProjectManager.h"
#include "master/RobotMaster.h"
#include "master/Shutdown.h"
#include "programs/MemoryPosition.h"
#include "support/RobotIniFixtures.h"
#include "support/TempDir.h"
#include "support/TestSeed.h"

namespace VelkorTest {
namespace {

using Velkor::Log;
using Velkor::operationMode;
using Velkor::StateSingleton;
using Velkor::Programs::MemoryPosition;

// Expected behind an entry whose text held CRISTART or CRIEND. Entries without these words must
// arrive without it.
constexpr std::string_view SUFFIX = " (CRI logger: reserved token were changed)";

// The payload of a frame line: "CRISTART <n> <payload> CRIEND\n".
std::string Payload(const std::string& line)
{
    // The search starts at index 9, behind "CRISTART ", so the space found is the one after the
    // frame number. In "CRISTART 12 STATUS x CRIEND\n" start is 11 and end is 20, and the 8
    // characters from index 12 give "STATUS x".
    const std::size_t start = line.find(' ', std::string("CRISTART ").size());
    const std::size_t end = line.rfind(" CRIEND\n");
    // Anything else comes back as a marker text, not as a failure here. A timed-out read
    // ("<nothing>") thus fails in the caller's comparison, which then shows what was received.
    if (line.rfind("CRISTART ", 0) != 0 || start == std::string::npos || end == std::string::npos || end < start)
        return "<not a frame: " + line + ">";
    return line.substr(start + 1, end - start - 1);
}

// "LOGMSG <level> <ms> <text>" without the milliseconds.
std::string WithoutTime(const std::string& payload)
{
    // 7 is the length of "LOGMSG ", so the search begins at the level. For "LOGMSG INFO 1234 text"
    // levelEnd is 11 and timeEnd is 16, which leaves "LOGMSG INFO" and " text".
    const std::size_t levelEnd = payload.find(' ', 7);
    const std::size_t timeEnd = payload.find(' ', levelEnd + 1);
    // A payload with too few words is returned unchanged, so the caller's comparison shows it
    // whole.
    if (levelEnd == std::string::npos || timeEnd == std::string::npos)
        return payload;
    const std::string time = payload.substr(levelEnd + 1, timeEnd - levelEnd - 1);
    EXPECT_EQ(std::string::npos, time.find_first_not_of("0123456789")) << payload;
    // The second piece starts with its own space, so exactly one space stays between level and
    // text.
    return payload.substr(0, levelEnd) + payload.substr(timeEnd);
}

TEST_F(CRIConnectionTest, LogEntriesGoOutOnceWithReservedTokensLowered)
{
    Connect();
    LogCapture drain; // the connection's own start lines
    // Taken before the first entry is logged and on the log's own time base, so it is a lower
    // bound for the milliseconds in that entry's message.
    const auto before = std::chrono::steady_clock::now() - Log::instance()->GetStartTime();
    Log::addInfo("CRI-Server: starting");
    Log::addWarn("got CRISTART 5 CMD and CRIEND");
    Log::addError("plain");
    // Longer than one message may be. The payload checked below is cut to 1023 characters, with
    // "LOGMSG INFO <ms> " counted in.
    Log::addInfo(std::string(2000, 'x'));
    // The explicit length of 20 (6 + 1 + 13) keeps the zero byte inside the string. Without it the
    // constructor would stop there, and the cut would be made by the test instead of the
    // connection.
    Log::addInfo(std::string("cut at\0the zero byte", 20));
    connection->PublishLogMessage();
    connection->PublishLogMessage(); // nothing left

    const std::string first = Payload(Line());
    EXPECT_EQ("LOGMSG INFO CRI-Server: starting", WithoutTime(first));
    // stoll stops at the space behind the digits, so the entry's text does not disturb the number.
    const long long ms = std::stoll(first.substr(std::string("LOGMSG INFO ").size()));
    EXPECT_GE(ms, std::chrono::duration_cast<std::chrono::milliseconds>(before).count());
    EXPECT_EQ("LOGMSG WARN got cristart 5 CMD and criend" + std::string(SUFFIX), WithoutTime(Payload(Line())));
    EXPECT_EQ("LOGMSG ERROR plain", WithoutTime(Payload(Line())));
    const std::string longLine = Payload(Line());
    EXPECT_EQ(1023u, longLine.size());
    EXPECT_EQ(0u, longLine.find("LOGMSG INFO "));
    EXPECT_EQ("LOGMSG INFO cut at", WithoutTime(Payload(Line())));
    // The second PublishLogMessage must have sent nothing. The wait is kept short because in the
    // good case it always runs to its end.
    EXPECT_EQ("<nothing>", client->ReadLine(std::chrono::milliseconds(300)).value_or("<nothing>"));
}

TEST_F(CRIConnectionTest, FirstClientGetsTheNewestBufferedEntries)
{
    // The entries are logged before any client of this test is connected, and there are more of
    // them than the buffer holds, so the oldest must be dropped.
    LogCapture drain;
    for (int i = 0; i < 1500; ++i)
        Log::addInfo("entry " + std::to_string(i));
    Connect();
    connection->PublishLogMessage();
    connection->SendToClient("END"); // queued after the entries
    std::vector<std::string> entries;
    // Ends at the end mark or when a read times out, so a lost mark cannot keep the loop running.
    for (std::string line = Line(); line != "<nothing>" && Payload(line) != "END"; line = Line()) {
        const std::string text = WithoutTime(Payload(line));
        // Other log lines may lie between the entries. They are left out here, but they take
        // places in the buffer, which is why the count below has a range.
        if (text.rfind("LOGMSG INFO entry ", 0) == 0)
            entries.push_back(text.substr(std::string("LOGMSG INFO ").size()));
    }
    // Must be an ASSERT: back() and front() on an empty vector are undefined.
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ("entry 1499", entries.back());
    // The connection's own start line took one place in the buffer.
    EXPECT_LE(entries.size(), 1024u);
    // Up to two of the 1024 places may have gone to other lines.
    EXPECT_GE(entries.size(), 1022u);
    // The kept entries must run up to 1499 without a gap. With 1023 of them the oldest is "entry
    // 477", since 1500 - 1023 = 477.
    EXPECT_EQ("entry " + std::to_string(1500 - entries.size()), entries.front());
}

TEST_F(CRIConnectionTest, EachLogEntryGoesToTheFirstClientThatTakesIt)
{
    Connect();
    // Connect() works on the fixture's members. Moving the first pair out keeps that connection
    // open while the second one is made.
    std::shared_ptr<Velkor::CRIServer> first = std::move(connection);
    std::unique_ptr<LoopbackClient> firstClient = std::move(client);
    Connect();
    LogCapture drain; // the connections' own start lines
    Log::addInfo("one");
    // The first connection takes "one", so the other's pass right after it finds nothing. For
    // "two" the order is turned round, which shows that the choice depends on who comes first and
    // not on which connection it is.
    first->PublishLogMessage();
    connection->PublishLogMessage();
    Log::addInfo("two");
    connection->PublishLogMessage();
    first->PublishLogMessage();

    // What a connection sent before an end mark queued after the passes.
    auto read = [](Velkor::CRIServer& server, LoopbackClient& reader) {
        // The mark is queued behind whatever the passes sent, so reading up to it gives all of
        // that without waiting for a timeout.
        server.SendToClient("END");
        std::vector<std::string> texts;
        for (std::string line = reader.ReadLine().value_or("<nothing>"); line != "<nothing>" && Payload(line) != "END";
             line = reader.ReadLine().value_or("<nothing>"))
            texts.push_back(WithoutTime(Payload(line)));
        return texts;
    };
    EXPECT_EQ(std::vector<std::string> { "LOGMSG INFO one" }, read(*first, *firstClient));
    EXPECT_EQ(std::vector<std::string> { "LOGMSG INFO two" }, read(*connection, *client));
    // This pair is no longer held by the fixture's members, so the test itself closes the client
    // and then stops the server.
    firstClient.reset();
    first->StopServer();
}

TEST_F(CRIConnectionTest, ErrorDialogsBecomeServerMessages)
{
    Connect();
    // The flag chooses the wording: true gives "Serious Failure", false gives "ErrorMsg". Both
    // messages are expected in call order, numbered 0 and 1.
    connection->ShowErrorDialog("Joint 2 overheated", true);
    connection->ShowErrorDialog("Joint 2 overheated", false);
    connection->SendServerMessage();
    EXPECT_EQ(ServerFrame(0, "MESSAGE Serious Failure Joint 2 overheated"), Line());
    EXPECT_EQ(ServerFrame(1, "MESSAGE ErrorMsg Joint 2 overheated"), Line());
}

TEST_F(CRIConnectionTest, ChangedVariablesAreSentExceptThePosition)
{
    Connect();
    DataTypes::RobotState state;
    state.pose.SetTranslation(100.0f, 0.0f, 250.0f);
    state.angleA = 180.0f;
    state.angleC = 90.0f;
    state.jointsSetPoint = { 0, 45, 90, 0, 45, 0, 0, 0, 0 };
    // The position variable must give no frame and use up no frame number: the next variable,
    // "Count", is expected as frame 0.
    connection->SendVariable(std::make_shared<MemoryPosition>("#position", 1.0, false));
    // The name is expected in lower case, and the whole number 3.0 without decimals.
    connection->SendVariable(std::make_shared<MemoryPosition>("Count", 3.0, false));
    connection->SendVariable(std::make_shared<MemoryPosition>("p1", state, false));
    // A tiny value must keep its magnitude. Written with a fixed number of decimals it would
    // arrive as 0.
    connection->SendVariable(std::make_shared<MemoryPosition>("small", 1e-7, false));
    EXPECT_EQ(ServerFrame(0, "VARINFO ValueNrVariable count 3"), Line());
    // A position is fifteen numbers: x, y, z, the angles A, B and C, then the nine joint set
    // points.
    EXPECT_EQ(ServerFrame(1, "VARINFO ValuePosVariable p1 100 0 250 180 0 90 0 45 90 0 45 0 0 0 0"), Line());
    EXPECT_EQ(ServerFrame(2, "VARINFO ValueNrVariable small 1e-07"), Line());
}


// Runs one publication pass and returns its messages' payloads.
class PublicationTest : public CRIConnectionTest {
protected:
    std::vector<std::string> Pass() { return Pass(*connection, *client); }
    std::vector<std::string> Pass(Velkor::CRIServer& server, LoopbackClient& reader)
    {
        return PublishPass(server, reader, state);
    }

    // For a payload of a single word find gives npos, and substr then returns the whole payload.
    static std::string Word(const std::string& payload) { return payload.substr(0, payload.find(' ')); }

    // Handed to each pass as the current robot state. It keeps its values between passes, so a
    // test sets only what it wants to see changed.
    DataTypes::RobotState state;
};

TEST_F(PublicationTest, FirstPassPublishesTheConfigurationOnce)
{
    // The quotes in the name must arrive escaped with a backslash, because the message itself puts
    // the name in quotes.
    StateSingleton::m_Instance.m_RobotName = "Cell \"1\"";
    // Of this path only the last part, "Arm6", is expected in the message.
    StateSingleton::m_Instance.m_RobotType = "MyRobots/Arms/Arm6";
    Connect();
    const std::vector<std::string> first = Pass();
    // Guards the indexing below. The exact count is checked after the contents, so that a surplus
    // message does not hide which of the first seven is wrong.
    ASSERT_GE(first.size(), 7u);
    EXPECT_EQ("MESSAGE Velkor Version V980-14-002-5", first[0]);
    EXPECT_EQ(R"(MESSAGE Configuration: "Cell \"1\"" Type: "Arm6" Gripper: "")", first[1]);
    EXPECT_EQ("MESSAGE VelocitySetting: \"0\"", first[2]);
    EXPECT_EQ("CMD Active true", first[3]);
    EXPECT_EQ("STATUS", Word(first[4]));
    EXPECT_EQ("OPINFO", Word(first[5]));
    EXPECT_EQ("VARIABLES", Word(first[6]));
    EXPECT_EQ(7u, first.size());
    // The configuration, OPINFO and VARIABLES are not repeated on the next pass; only STATUS is
    // due in each.
    const std::vector<std::string> second = Pass();
    ASSERT_EQ(1u, second.size());
    EXPECT_EQ("STATUS", Word(second[0]));

    // A serious failure at connect time comes before the active state.
    StateSingleton::m_Instance.m_OperationMode = operationMode::SeriousFail;
    StateSingleton::SetSeriousFailReason("31 robot configuration missing");
    client.reset();
    connection->StopServer();
    // A new connection starts again with its configuration, now with the failure at index 3, which
    // moves "CMD Active true" from 3 to 4.
    Connect();
    const std::vector<std::string> failed = Pass();
    ASSERT_GE(failed.size(), 5u);
    EXPECT_EQ("MESSAGE Serious Failure 31 robot configuration missing", failed[3]);
    EXPECT_EQ("CMD Active true", failed[4]);
}

TEST_F(PublicationTest, StatusCarriesTheStateInItsFixedFormat)
{
    Connect();
    // Bit 63 is the highest of the 64 outputs and must show as the leading 8 of sixteen
    // hexadecimal digits.
    state.digitalOutputs[63] = true;
    // The value 5 sets bits 0 and 2, and STATUS writes it as a number.
    state.emergencyStop = std::bitset<3>(5);
    master->m_motionMode = static_cast<Velkor::MotionType>(7);
    {
        // m_publishedState is changed under m_stateLock. The block ends before the pass, so the
        // lock is not held while STATUS is put together.
        const std::unique_lock lock(master->m_stateLock);
        master->m_publishedState.globalSignals[0] = true;
        // Signals 0 and 99 are the two ends of the checked range. Bit 99 is the top bit of the
        // 25th hexadecimal digit (99 = 24 * 4 + 3), hence an 8, 23 zeros and a 1.
        master->m_publishedState.globalSignals[99] = true;
    }
    // In a connection's first pass three messages and the active state come before STATUS, so it
    // has index 4. at() throws if the pass is shorter.
    std::string status = Pass().at(4);
    EXPECT_EQ(0u, status.find("STATUS MODE joint POSJOINTSETPOINT ")) << status;
    EXPECT_NE(std::string::npos, status.find(" DIN 0 DOUT 8000000000000000 ESTOP 5 ")) << status;
    // Operation modes are not active yet, which STATUS shows as -1. Once they are switched on
    // below, the mode set there is expected.
    EXPECT_NE(std::string::npos, status.find(" OPMODE -1 ")) << status;
    EXPECT_NE(std::string::npos, status.find(" GSIG 8000000000000000000000001 FRAMEROBOT ")) << status;

    master->m_opModesActive = true;
    master->m_opMode = 2;
    {
        const std::unique_lock lock(master->m_stateLock);
        master->m_publishedState.globalSignals = {};
        // Bit 64 is the first one beyond a 64-bit word: a 1 with sixteen zeros, and no leading
        // zeros before it.
        master->m_publishedState.globalSignals[64] = true;
    }
    // The configuration has gone out, so STATUS is now the first message of the pass.
    status = Pass().at(0);
    EXPECT_NE(std::string::npos, status.find(" OPMODE 2 ")) << status;
    EXPECT_NE(std::string::npos, status.find(" GSIG 10000000000000000 ")) << status;
}

// Cameras that always have one result and one picture line (and an empty one).
class LineCameras : public Velkor::Camera::CameraManagerStandIn {
public:
    // The empty string must not become a message. It would show up below as one more key in the
    // map of words.
    std::list<std::string> GetCRIResultStrings() override { return { "CAMINFO CameraResult cam1 1", "" }; }
    std::list<std::string> GetCRIImageStrings() override { return { "CAMINFO CameraImage cam1 x" }; }
};

TEST_F(PublicationTest, ScheduledMessagesFollowTheConnectionsOwnPasses)
{
    const auto cameras = std::make_shared<LineCameras>();
    // The server manager is a singleton that outlives the test, so the cameras are taken out again
    // at the end.
    Velkor::CRIServerManager::Instance().SetCameraManager(cameras);
    Connect();
    master->m_programMemory.SetVariableSingle("count", 3.0, true);
    DataTypes::RobotState position;
    position.pose.SetTranslation(100.0f, 0.0f, 250.0f);
    position.angleA = 180.0f;
    position.angleC = 90.0f;
    position.jointsSetPoint = { 0, 45, 90, 0, 45, 0, 0, 0, 0 };
    master->m_programMemory.SetVariable(MemoryPosition("p1", position, false),
                                        Velkor::Programs::StoreContentType::BOTH);

    master->m_cycleLoad = 0.4f; // as the statistics leave it
    std::map<std::string, std::vector<int>> passes;
    // Passes 0 to 101, just enough to see the second OPINFO at pass 101.
    for (int pass = 0; pass < 102; ++pass) {
        for (const std::string& payload : Pass()) {
            const std::string word = Word(payload);
            if (word == "MESSAGE" || word == "CMD")
                continue;
            passes[word].push_back(pass);
            // Two RUNSTATE messages are due in this pass, one for the main program and one for the
            // logic program. Either form is accepted, and the count of two is checked in the table
            // below.
            if (pass == 4 && word == "RUNSTATE") {
                EXPECT_TRUE(payload == "RUNSTATE MAIN none none 0 -1 0 1" || payload.rfind("RUNSTATE LOGIC ", 0) == 0)
                    << payload;
            }
            if (word == "CYCLESTAT") {
                EXPECT_TRUE(payload.ends_with(" 0.4")) << payload;
            }
            // Only the end is compared, because the store's own variables are listed before the
            // two set here.
            if (pass == 0 && word == "VARIABLES") {
                EXPECT_TRUE(payload.ends_with(
                    " ValueNrVariable count 3 ValuePosVariable p1 100 0 250 180 0 90 0 45 90 0 45 0 0 0 0"))
                    << payload;
            }
        }
    }
    std::vector<int> every(102);
    std::iota(every.begin(), every.end(), 0);
    EXPECT_EQ(every, passes["STATUS"]);
    // Four kinds of message share a cycle of 21 passes, each with its own offset: RUNSTATE at 4,
    // GRIPPERSTATE at 8, CYCLESTAT at 12 and CAMINFO at 16. So RUNSTATE comes at 4, 25, 46, 67 and
    // 88, twice each time.
    EXPECT_EQ((std::vector<int> { 4, 4, 25, 25, 46, 46, 67, 67, 88, 88 }), passes["RUNSTATE"]);
    EXPECT_EQ((std::vector<int> { 8, 29, 50, 71, 92 }), passes["GRIPPERSTATE"]);
    EXPECT_EQ((std::vector<int> { 12, 33, 54, 75, 96 }), passes["CYCLESTAT"]);
    EXPECT_EQ((std::vector<int> { 0, 101 }), passes["OPINFO"]);
    // Every 20th pass, apart from the cycle of 21. At pass 100 it meets CAMINFO (16 + 4 * 21), and
    // both must be sent.
    EXPECT_EQ((std::vector<int> { 0, 20, 40, 60, 80, 100 }), passes["VARIABLES"]);
    EXPECT_EQ((std::vector<int> { 16, 16, 37, 37, 58, 58, 79, 79, 100, 100 }), passes["CAMINFO"]);
    // Exactly the seven words checked above. An unknown or empty message would add an eighth.
    EXPECT_EQ(7u, passes.size());
    Velkor::CRIServerManager::Instance().SetCameraManager({});
}

// A picture whose Base64 text happens to hold the frame's end word.
class ReservedWordCameras : public Velkor::Camera::CameraManagerStandIn {
public:
    std::list<std::string> GetCRIResultStrings() override { return { "CAMINFO CameraResult cam1 1" }; }
    std::list<std::string> GetCRIImageStrings() override
    {
        return { "CAMINFO CameraImage cam2 " + PICTURE, "CAMINFO CameraImage cam3 QUJD" };
    }
    // Every character here is a valid Base64 one, so a real picture can hold this word. Sent as it
    // is, it could be taken for the end of the frame.
    static inline const std::string PICTURE = "AAAAbCRIENDzzzz";
};

TEST_F(PublicationTest, APictureHoldingTheEndWordIsSkippedWithAShortLine)
{
    const auto cameras = std::make_shared<ReservedWordCameras>();
    Velkor::CRIServerManager::Instance().SetCameraManager(cameras);
    LogCapture log;
    Connect();
    std::vector<std::string> cameraPayloads;
    for (int pass = 0; pass <= 16; ++pass)
        for (const std::string& payload : Pass())
            if (Word(payload) == "CAMINFO")
                cameraPayloads.push_back(payload);
    // Only the picture with the word is left out. The one behind it in the same list still goes,
    // so one bad picture does not end the round.
    EXPECT_EQ(cameraPayloads,
              (std::vector<std::string> { "CAMINFO CameraResult cam1 1", "CAMINFO CameraImage cam3 QUJD" }));
    const auto entries = log.Take();
    // The warning names the camera, while the loop below makes sure that the picture's text itself
    // gets into no log entry.
    EXPECT_TRUE(LogCapture::Contains(
        entries, Velkor::Logging::WARN,
        "CRI-Server: Picture of camera \"cam2\" not sent, its text holds a word reserved by the protocol"));
    for (const auto& entry : entries)
        EXPECT_EQ(entry.text.find(ReservedWordCameras::PICTURE), std::string::npos) << entry.text;
    EXPECT_TRUE(connection->IsRunning());
    Velkor::CRIServerManager::Instance().SetCameraManager({});
}

// The payload that begins with "STATUS ", from a pass's payloads.
std::string StatusOf(const std::vector<std::string>& payloads)
{
    // STATUS has index 4 in the first pass and index 0 in later ones, so it is looked up by its
    // word.
    for (const std::string& payload : payloads)
        if (payload.rfind("STATUS ", 0) == 0)
            return payload;
    // ASSERT_ macros need a function that returns void, so the failure is recorded here and the
    // caller goes on with an empty text.
    ADD_FAILURE() << "no STATUS in the pass";
    return {};
}

// A simulated protocol with robot axes read from a configuration and
// external axes appended.
std::unique_ptr<Velkor::Hardware::HardwareProtocol> SimulatedAxes(int robot, int external)
{
    tinyxml2::XMLDocument document;
    EXPECT_EQ(tinyxml2::XML_SUCCESS,
              document.Parse(RobotIniText(RobotIniBusAttributes("ArticulatedArm6Axis", robot)).c_str()));
    auto protocol = std::make_unique<Velkor::Hardware::HardwareProtocolSimulation>();
    protocol->ReadConfig(document);
    for (int i = 0; i < external; ++i) {
        Velkor::Hardware::ExternalAxis axis;
        axis.Number = i;
        // With nine robot axes their highest ID is 16 * 9 = 144, well below 0x170 = 368, so no two
        // axes share an ID.
        axis.ID = 0x170 + i; // apart from the robot axes' 16 (j + 1)
        protocol->AddExternalJoint(axis, -1);
    }
    // The expected slots depend on these two counts. If the configuration were read differently,
    // this fails first and tells the reason.
    EXPECT_EQ(static_cast<unsigned>(robot), protocol->GetRobotAxisCount());
    EXPECT_EQ(static_cast<unsigned>(external), protocol->GetExternalAxisCount());
    return protocol;
}

// "<keyword> <9 joints> <3 tool values> 0.0 0.0 0.0 0.0" as STATUS writes it.
std::string JointListText(const std::string& keyword, const std::array<float, 9>& joints,
                          const std::array<float, 3>& tool)
{
    std::string text = keyword;
    char number[32];
    for (float value : joints) {
        // Two decimals and at least four characters, so 0 becomes "0.00" and 120 becomes "120.00".
        std::snprintf(number, sizeof number, " %4.2f", static_cast<double>(value));
        text += number;
    }
    for (float value : tool) {
        std::snprintf(number, sizeof number, " %4.2f", static_cast<double>(value));
        text += number;
    }
    return text + " 0.0 0.0 0.0 0.0";
}

TEST_F(PublicationTest, ExternalAxesFollowTheRobotAxesWithinTheNineSlots)
{
    struct Case {
        const char* label;
        // False stands for a master without any protocol, where the slots must go out as they are.
        bool protocol;
        int robot;
        int external;
        std::array<float, 9> setPoint; // after the packing
        std::array<float, 9> current;
    };
    // The robot state holds external axes from slot 6 on (120, 121, 122). STATUS moves them up
    // behind the last robot axis: with 4 robot axes and 1 external, slot 6 goes to slot 4 and is
    // left 0, while 16, 121 and 122 stay. With 3 external, slots 6 to 8 go to 4 to 6 and leave 7
    // and 8 at 0. With 6 robot axes source and target are the same.
    constexpr std::array<float, 9> SET_POINT { 11, 12, 13, 14, 15, 16, 120, 121, 122 };
    constexpr std::array<float, 9> CURRENT { 31, 32, 33, 34, 35, 36, 130, 131, 132 };
    const std::vector<Case> cases {
        { "4 axes, 1 external", true, 4, 1, { 11, 12, 13, 14, 120, 16, 0, 121, 122 },
          { 31, 32, 33, 34, 130, 36, 0, 131, 132 } },
        { "4 axes, 3 external", true, 4, 3, { 11, 12, 13, 14, 120, 121, 122, 0, 0 },
          { 31, 32, 33, 34, 130, 131, 132, 0, 0 } },
        { "6 axes, 3 external", true, 6, 3, SET_POINT, CURRENT },
        { "6 axes, none external", true, 6, 0, SET_POINT, CURRENT },
        // Above nine slots: nothing is written past slot 8 (ASan tells).
        { "9 axes, 3 external", true, 9, 3, SET_POINT, CURRENT },
        { "no protocol", false, 0, 0, SET_POINT, CURRENT },
    };
    state.jointsSetPoint = SET_POINT;
    state.jointsCurrent = CURRENT;
    state.toolSetPoint = { 21, 22, 23 };
    state.toolCurrent = { 41, 42, 43 };
    Connect();
    Pass(); // the configuration

    // Kept aside, since each case puts its own protocol into the master. Assigning the next one
    // destroys the one before.
    std::unique_ptr<Velkor::Hardware::HardwareProtocol> own = std::move(master->m_protocol);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        master->m_protocol = c.protocol ? SimulatedAxes(c.robot, c.external) : nullptr;
        const std::string status = StatusOf(Pass());
        // Joined up to the next keyword, so an additional number behind either list makes the
        // comparison fail as well.
        const std::string expected = JointListText("POSJOINTSETPOINT", c.setPoint, state.toolSetPoint) + " "
            + JointListText("POSJOINTCURRENT", c.current, state.toolCurrent) + " POSCARTROBOT ";
        EXPECT_NE(std::string::npos, status.find(" " + expected)) << status << "\nexpected: " << expected;
    }
    master->m_protocol = std::move(own); // the master disconnects it at its end
    EXPECT_TRUE(connection->IsRunning());
}

TEST_F(PublicationTest, VariablesDeletedWhileTheListIsWrittenAreLeftOut)
{
    // Enough for the list to be read in many steps, between which the clear
    // may fall.
    constexpr int COUNT = 4000;
    constexpr int WANTED_HITS = 3;
    Velkor::Programs::ProgramMemory& memory = master->m_programMemory;
    // Counted before the test adds its own, for the check at the end that the variables are back.
    const std::size_t systemVariables = memory.GetVariableNames().size();
    auto create = [&memory] {
        for (int i = 0; i < COUNT; ++i)
            memory.SetVariableSingle("v" + std::to_string(i), i, true);
    };
    create();
    Connect();
    LogCapture log;

    // Before each VARIABLES pass the deleter is armed; it clears the store a
    // moment later, so the clear falls now and then between two steps of the
    // list's reading. The test then puts the variables back. The moment seeks
    // the reading (a loaded machine moves it): drawn between the longest
    // delay whose clear came before the list and the shortest whose clear
    // came after it, the two drawn apart again when they meet.
    const std::uint32_t seed = TestSeed();
    // Prints the seed with a failure, so that the same sequence of delays can be drawn again.
    SCOPED_TRACE(SeedText(seed));
    std::mt19937 random(seed);
    // The deleter waits for its arming and runs at real-time priority where
    // the system grants it, so that its moment does not drift with the load.
    std::mutex armMutex;
    std::condition_variable armWake;
    std::atomic<int> armed { -1 }; // delay in microseconds; -1 idle, -2 end
    const auto arm = [&](int value) {
        {
            // The value changes under the mutex. Otherwise it could change between the deleter's
            // test of the condition and its falling asleep, and the wake-up would be lost.
            const std::lock_guard lock(armMutex);
            armed = value;
        }
        armWake.notify_all();
    };
    std::thread deleter([&] {
        for (;;) {
            int delay = -1;
            {
                // The block releases the mutex before the sleep and the clear. arm(-1) below locks
                // the same mutex, so holding it any longer would block the thread on itself.
                std::unique_lock lock(armMutex);
                armWake.wait(lock, [&] { return armed.load() != -1; });
                delay = armed.load();
            }
            if (delay == -2)
                return;
            std::this_thread::sleep_for(std::chrono::microseconds(delay));
            memory.Clear();
            // Only after Clear() has returned: the test takes -1 as the sign that the store may be
            // filled again.
            arm(-1);
        }
    });
    Velkor::SetRealTimePriority(deleter);

    int hits = 0;
    int rounds = 0;
    int before = 0;     // µs: a clear this soon came before the list
    int after = 3000;   // µs: a clear this late came after it
    int delay = 0;
    // Stops early once enough lists were hit. The limit of 300 rounds ends the search on a machine
    // where the clear never falls inside a list.
    for (int pass = 0; hits < WANTED_HITS && rounds < 300 && connection->IsRunning(); ++pass) {
        // VARIABLES is due on every 20th pass, counted from the connection's first. The loop must
        // therefore make all of the connection's passes, or the two counts part.
        const bool variablesPass = pass % 20 == 0;
        if (variablesPass) {
            ++rounds;
            // The reading has moved out of a range this narrow. With before = 1400 and after =
            // 1480 the middle is 1440, and the search goes on between 440 and 2440.
            if (after - before < 100) {
                const int middle = (before + after) / 2;
                before = std::max(0, middle - 1000);
                after = middle + 1000;
            }
            delay = std::uniform_int_distribution<int>(before, after)(random);
            // Armed before the pass begins, so that the delay runs while the list is read.
            arm(delay);
        }
        for (const std::string& payload : Pass()) {
            if (payload.rfind("VARIABLES", 0) != 0)
                continue;
            // Every entry whole: a number, or a position of fifteen numbers.
            std::istringstream words(payload.substr(std::string("VARIABLES").size()));
            std::size_t listed = 0;
            // Takes the entries one by one: keyword and name, then as many numbers as the keyword
            // calls for. An entry cut short makes the next keyword be read as a number, which
            // fails below.
            for (std::string keyword, name; words >> keyword >> name;) {
                const int numbers = keyword == "ValuePosVariable" ? 15 : 1;
                EXPECT_TRUE(keyword == "ValueNrVariable" || numbers == 15) << keyword;
                double value = 0.0;
                for (int n = 0; n < numbers; ++n)
                    EXPECT_TRUE(words >> value) << name;
                // Only the test's own names begin with "v" here. The store's system variables must
                // not count, or a cleared store would look partly filled.
                listed += name.rfind('v', 0) == 0 ? 1 : 0;
            }
            // Some but not all: the clear came between two reading steps.
            hits += listed > 0 && listed < COUNT ? 1 : 0;
            // No variable listed means the clear was too early, so the lower bound rises to this
            // delay. All of them listed means it was too late, so the upper bound drops to it.
            if (listed == 0)
                before = std::max(before, delay);
            else if (listed == COUNT)
                after = std::min(after, delay);
        }
        if (variablesPass) {
            // A clear that is still pending would wipe out the variables just put back, so the
            // refill waits for it.
            EXPECT_TRUE(WaitUntil([&] { return armed.load() == -1; }));
            create();
        }
    }
    {
        // The last clear done first: the end is not taken for an arming.
        std::unique_lock lock(armMutex);
        // If -2 were stored while a clear is still running, the deleter's own arm(-1) would
        // overwrite it, and join() would wait for ever.
        armWake.wait(lock, [&] { return armed.load() == -1; });
        armed = -2;
    }
    armWake.notify_all();
    deleter.join();

    EXPECT_TRUE(connection->IsRunning());
    EXPECT_EQ(std::vector<std::string> {}, LogCapture::Texts(log.Take(), Velkor::Logging::ERROR));
    RecordProperty("rounds", rounds);
    // One hit is enough to pass. The loop asks for three only to try the case more often.
    EXPECT_GE(hits, 1) << "no clear fell inside a list in " << rounds << " rounds";
    EXPECT_LT(systemVariables, memory.GetVariableNames().size());
}

TEST_F(PublicationTest, TwentyThousandVariablesArriveWholeInPartsEndedByThePlainMessage)
{
    constexpr int EACH = 10000; // numbers and positions
    Velkor::Programs::ProgramMemory& memory = master->m_programMemory;
    std::map<std::string, std::string> expected; // name: the entry's values
    // The store's system variables are sent too, so they belong to the expected list. Their values
    // are cut from the formatted entry behind its second space: "ValueNrVariable count 3" leaves
    // "3".
    for (const auto& name : memory.GetVariableNames()) {
        std::string entry;
        Velkor::CRIVariableText::Append(entry, memory.GetVariable(name));
        expected[name] = entry.substr(entry.find(' ', entry.find(' ') + 1) + 1);
    }
    DataTypes::RobotState position;
    for (int i = 0; i < EACH; ++i) {
        const std::string suffix = std::to_string(i);
        // The half makes each value a real fraction, written for example as "12.5" for i = 12.
        memory.SetVariableSingle("number_variable_" + suffix, i + 0.5, true);
        expected["number_variable_" + suffix] = std::to_string(i) + ".5";
        // The first joint carries the index, so a position that arrives under another's name is
        // noticed.
        position.jointsSetPoint = { static_cast<float>(i), 45, 90, 0, 45, 0, 0, 0, 0 };
        memory.SetVariable(MemoryPosition("position_variable_" + suffix, position, false),
                           Velkor::Programs::StoreContentType::BOTH);
        expected["position_variable_" + suffix] = "0 0 0 0 0 0 " + suffix + " 45 90 0 45 0 0 0 0";
    }
    Connect();
    // The pass is started directly and not through Pass(), because the reader below has to see the
    // parts of the list one by one.
    connection->SetCurrentPos(state);
    connection->PublishData();
    // The round leaves after the pass's messages; the end mark waits for it
    // while the reader below takes the frames.
    std::future<void> end = std::async(std::launch::async, [this] {
        EXPECT_TRUE(WaitUntil([this] { return !connection->VariablesPending(); }));
        connection->SendToClient("END");
    });

    // "PART VARIABLES" messages, then the plain VARIABLES that ends the list.
    std::map<std::string, std::string> received;
    int parts = 0;
    int plain = 0;
    for (;;) {
        const std::string line = client->ReadLine().value_or("<nothing>");
        // Also ends the test when a read times out, since "<nothing>" has no frame end. Only the
        // first 80 characters are shown, as a frame may be very long.
        ASSERT_TRUE(line.ends_with(" CRIEND\n")) << line.substr(0, 80);
        // The frame from "CRISTART" through "CRIEND", without the line feed.
        EXPECT_LE(line.size() - 1, Velkor::CRIFrameReader::MAX_FRAME_LENGTH);
        std::string payload = FramePayload(line);
        if (payload == "END")
            break;
        if (payload.starts_with("PART VARIABLES ")) {
            // The plain message closes the list, so no part may follow it.
            EXPECT_EQ(0, plain) << "a part after the list's end";
            ++parts;
            // Removes "PART " (5 characters), after which both kinds of message are read in the
            // same way.
            payload.erase(0, 5);
        } else if (Word(payload) == "VARIABLES") {
            ++plain;
        } else {
            continue;
        }
        std::istringstream words(payload.substr(std::string("VARIABLES").size()));
        for (std::string keyword, name; words >> keyword >> name;) {
            std::string values;
            for (int n = keyword == "ValuePosVariable" ? 15 : 1; n > 0; --n) {
                std::string value;
                // If the message ends inside an entry, the value stays empty and the comparison
                // with the expected text fails.
                words >> value;
                values += (values.empty() ? "" : " ") + value;
            }
            // emplace refuses a name that is already there, so a variable sent in two parts is
            // found here.
            EXPECT_TRUE(received.emplace(name, values).second) << name << " twice";
        }
    }
    // Waits for the task and passes on an exception thrown in it.
    end.get();
    EXPECT_GT(parts, 0);
    EXPECT_EQ(1, plain);
    // Compared on its own first, because the EXPECT_TRUE below tells only that the maps differ and
    // not how.
    EXPECT_EQ(received.size(), expected.size());
    EXPECT_TRUE(received == expected);
    EXPECT_TRUE(connection->IsRunning());
}

// A client that takes a long VARIABLES round slowly still gets the next
// pass's STATUS before the round's end: the round's parts leave one at a
// time, each after what was queued meanwhile.
TEST_F(PublicationTest, StatusDoesNotWaitBehindALongRoundForASlowClient)
{
    Velkor::Programs::ProgramMemory& memory = master->m_programMemory;
    for (int i = 0; i < 20000; ++i)
        memory.SetVariableSingle("a_number_variable_" + std::to_string(i), i, true); // some 800 kB
    // Small buffers on both sides: a part (some 200 kB) waits for the client.
    Connect(16 * 1024);
    const int sendBuffer = 32 * 1024;
    // Set before the first pass, so that the round already meets the small buffer.
    ASSERT_EQ(0, ::setsockopt(serverSocket, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer));
    connection->SetCurrentPos(state);
    connection->PublishData();

    // The second pass comes once the client has read the round's first part.
    std::vector<std::string> order; // "PART", "VARIABLES", "STATUS 2"
    for (;;) {
        const std::optional<std::string> line = client->ReadLine();
        ASSERT_TRUE(line.has_value());
        const std::string payload = FramePayload(*line);
        if (payload.starts_with("PART VARIABLES ")) {
            order.push_back("PART");
            // True only at the first part, so the second pass is published exactly once, in the
            // middle of the round.
            if (order.size() == 1) {
                state.cartSpeed = 12.5f; // marks the second pass's STATUS
                connection->SetCurrentPos(state);
                connection->PublishData();
            }
        } else if (Word(payload) == "VARIABLES") {
            // Reading stops at the round's end. A second STATUS that came after it would not be
            // counted, and the check below would fail.
            order.push_back("VARIABLES");
            break;
        } else if (Word(payload) == "STATUS" && payload.find(" CARTSPEED 12.5 ") != std::string::npos) {
            order.push_back("STATUS 2");
        }
    }
    // The second pass's STATUS came before the round's end.
    EXPECT_EQ(1, std::count(order.begin(), order.end(), "STATUS 2"));
    // Without several parts there would be no gap for the STATUS to slip into. Some 800 kB in
    // parts of some 200 kB gives at least three before the closing message.
    EXPECT_GE(std::count(order.begin(), order.end(), "PART"), 3);
    EXPECT_TRUE(connection->IsRunning());
}

TEST_F(PublicationTest, PassesLeaveTheVariablesToThePublisherAndNeitherWaitForTheRoundWhichASlowClientSkips)
{
    using namespace std::chrono_literals;
    Velkor::Programs::ProgramMemory& memory = master->m_programMemory;
    memory.SetVariableSingle("count", 3.0, true);
    Connect();
    LogCapture log;

    // The store's lock is held elsewhere: a pass that read the variables
    // would wait for it. Three VARIABLES passes (0, 20 and 40) go by.
    std::promise<void> held;
    // Two signals frame the time of the lock: "held" comes from the thread once it has the lock,
    // "release" from the test when the lock may go.
    std::promise<void> release;
    std::thread holder([&] {
        const std::unique_lock<std::mutex> lock = memory.TryLockKinematic();
        // Without the lock the passes would have nothing to wait for, and the test would prove
        // nothing.
        EXPECT_TRUE(lock.owns_lock());
        held.set_value();
        release.get_future().wait();
    });
    held.get_future().wait();
    // On a thread of its own, so that a pass which does block shows as a timeout and does not hang
    // the test.
    std::future<void> passes = std::async(std::launch::async, [&] {
        connection->SetCurrentPos(state);
        for (int pass = 0; pass <= 40; ++pass)
            connection->PublishData();
        connection->SendToClient("END");
    });
    const bool returned = passes.wait_for(10s) == std::future_status::ready;
    // Not an ASSERT: returning here would destroy the joinable holder thread, which ends the
    // program, and the lock would still be held.
    EXPECT_TRUE(returned) << "the passes waited for the variables";

    // Every pass's messages arrive while the round still waits for the
    // store; the two later rounds were skipped meanwhile.
    std::vector<std::string> words;
    for (std::string line = client->ReadLine().value_or("<nothing>"); FramePayload(line) != "END";
         line = client->ReadLine().value_or("<nothing>")) {
        if (line == "<nothing>") {
            // Here too the loop is only left, so that release, join and get below are reached.
            ADD_FAILURE() << "no END";
            break;
        }
        const std::string payload = FramePayload(line);
        // Repeated words are joined into one, so the STATUS of several passes in a row and the two
        // RUNSTATE messages of one pass each give a single entry.
        if (Word(payload) != "MESSAGE" && Word(payload) != "CMD" && (words.empty() || words.back() != Word(payload)))
            words.push_back(Word(payload));
    }
    release.set_value();
    holder.join();
    passes.get();
    // Passes 0 to 40: OPINFO at 0, RUNSTATE at 4 and 25, GRIPPERSTATE at 8 and 29, CYCLESTAT at 12
    // and 33, with STATUS between them. There are no camera lines, and VARIABLES is missing
    // because its round still waits for the store.
    EXPECT_EQ(words, (std::vector<std::string> { "STATUS", "OPINFO", "STATUS", "RUNSTATE", "STATUS",
                                                 "GRIPPERSTATE", "STATUS", "CYCLESTAT", "STATUS", "RUNSTATE",
                                                 "STATUS", "GRIPPERSTATE", "STATUS", "CYCLESTAT", "STATUS" }));
    EXPECT_TRUE(LogCapture::Contains(
        log.Take(), Velkor::Logging::WARN,
        "CRI-Server: client reads VARIABLES more slowly than they are published, rounds skipped"));
    // Then the round, once formatted.
    std::string variables;
    while (Word(variables) != "VARIABLES") {
        const std::optional<std::string> line = client->ReadLine();
        ASSERT_TRUE(line.has_value()) << "no VARIABLES";
        variables = FramePayload(*line);
    }
    // The round that waited since pass 0 is sent in the end; it was delayed, not dropped.
    EXPECT_TRUE(variables.ends_with(" ValueNrVariable count 3")) << variables;

    // Once sent, the next VARIABLES pass has a new round with the change.
    memory.SetVariableSingle("count", 4.0, true);
    std::string next;
    // The passes made so far end at 40, so these go on to 60, where the next VARIABLES is due.
    for (int pass = 41; pass <= 60; ++pass)
        for (const std::string& payload : Pass())
            if (Word(payload) == "VARIABLES")
                next = payload;
    EXPECT_TRUE(next.ends_with(" ValueNrVariable count 4")) << next;
    EXPECT_TRUE(connection->IsRunning());
}

TEST_F(PublicationTest, AnErrorInAPassIsLoggedAndEndsTheConnection)
{
    Connect();
    // Takes the configuration out of the way, so that whatever is read later could only come from
    // the failed pass.
    Pass();
    // The active "#tool" frame vanishes with its source.
    Velkor::UserFramesSingleton& frames = Velkor::UserFramesSingleton::Instance();
    frames.SetActiveFrame("#tool");
    frames.UnlinkRobotMaster(*master);
    LogCapture log;
    connection->SetCurrentPos(state);
    connection->PublishData();
    // Link and active frame are put back before the checks, because the frames are a singleton
    // which later tests use as well.
    frames.SetRobotMaster(*master);
    frames.SetActiveFrame("#base");

    EXPECT_EQ(std::vector<std::string> { "CRI-Server write error: User-defined reference frame \"#tool\" was not found." },
              LogCapture::Texts(log.Take(), Velkor::Logging::ERROR));
    // An ended connection reports -1 as its watchdog value.
    EXPECT_EQ(-1, connection->GetWatchdog());
    EXPECT_FALSE(connection->IsRunning());
    // Nothing of the failed pass reaches the client before the close (the
    // read ends at the close; the bound only lets a missing close fail).
    EXPECT_EQ("<nothing>", client->ReadLine(std::chrono::seconds(30)).value_or("<nothing>"));
    EXPECT_TRUE(client->ClosedByServer());
    EXPECT_TRUE(WaitClosed());
    // Drops what was logged while the connection closed, so the last check sees only the effect of
    // the further PublishData.
    log.Take();
    // An ended connection's passes send and log nothing.
    connection->PublishData();
    EXPECT_EQ(std::vector<LogCapture::Entry> {}, log.Take());
}

TEST_F(PublicationTest, StatusAtTheBufferLimitIsLoggedAndSentCut)
{
    Connect();
    Pass();
    // A text of one character gives a reference message, from which the length of all the rest is
    // known.
    state.errorText = "e";
    const std::string reference = StatusOf(Pass());
    const std::size_t errorAt = reference.find(" ERROR e ") + std::string(" ERROR ").size();
    // If the text were missing, the position computed above would be meaningless. This check stops
    // the test before it is used.
    ASSERT_NE(std::string::npos, reference.find(" ERROR e "));
    // One below the limit, exactly at it, and far beyond it.
    for (const std::size_t length : { 2046u, 2047u, 2600u }) {
        SCOPED_TRACE(length);
        // The reference without its one "e" has size - 1 characters, and the rest is filled up.
        // With a reference of 600 and a length of 2046 that is 1447 characters, since 599 + 1447 =
        // 2046.
        state.errorText = std::string(length - reference.size() + 1, 'e');
        std::string full = reference;
        full.replace(errorAt, 1, state.errorText);
        ASSERT_EQ(length, full.size());
        LogCapture log;
        // At most 2047 characters are sent. The message of exactly 2047 therefore arrives whole,
        // yet it is already logged as having reached the limit.
        EXPECT_EQ(full.substr(0, 2047), StatusOf(Pass()));
        const std::vector<std::string> errors = LogCapture::Texts(log.Take(), Velkor::Logging::ERROR);
        if (length < 2047)
            EXPECT_EQ(std::vector<std::string> {}, errors);
        else
            EXPECT_EQ(std::vector<std::string> { "CRI-Server: STATUS message length reached buffer limit! Required "
                                                 "length: "
                                                 + std::to_string(length) + ". Please contact the developer!" },
                      errors);
    }
    EXPECT_TRUE(connection->IsRunning());
}

// A read project "Data/Projects/cell.prj" in a root folder, known to the
// shutdown as the project manager, whose save rules run on a clock the test
// moves.
class ProjectPublicationTest : public PublicationTest {
protected:
    void SetUp() override
    {
        PublicationTest::SetUp();
        // The clock value is static and would otherwise keep the time of the test before.
        s_now = 0;
        // Has to be set before the project is read, since its path "Data/Projects/cell.prj" is
        // relative to this folder.
        StateSingleton::m_Instance.m_RootPath = root.Path();
        root.Write("Data/Robots/Robot/Robot.xml", RobotIniText(RobotIniBusAttributes("ArticulatedArm6Axis", 6)));
        root.Write("Data/Projects/cell.prj", "<?xml version=\"1.0\"?>\n<ProjectFile>\n<Robot Name=\"Cell 1\" "
                                             "Type=\"Robot\" Tool=\"Gripper\"/>\n</ProjectFile>\n");
        project = std::make_shared<Velkor::ProjectManager>("Data/Projects/cell.prj");
        // Without a settle time, when a save happens depends only on the moved clock.
        project->m_saveSettleTime = std::chrono::milliseconds(0);
        project->SetClock(&Now);
        // Everything after it needs a project that was read, so the setup ends here otherwise.
        ASSERT_EQ(0, project->ReadProjectFile(master));
        projectManager = project;
        Velkor::Shutdown::Init(project, master);
    }
    void TearDown() override
    {
        // The shutdown lets go of project and master before the base class takes its part down.
        Velkor::Shutdown::Init({}, {});
        PublicationTest::TearDown();
    }

    // The save's own log line.
    std::string WrittenLine() const
    {
        return "ProjectManager: Project file " + (root.Path() / "Data/Projects/cell.prj").string() + " updated";
    }
    // The periodic deferred-save check at that time; whether it wrote.
    bool CheckAt(std::chrono::milliseconds now)
    {
        s_now = now.count();
        LogCapture log;
        project->UpdateConfiguration(master, false);
        // True only for exactly one such line, so a check that wrote the file twice would not
        // count as a save.
        return LogCapture::Count(log.Take(), Velkor::Logging::INFO, WrittenLine()) == 1;
    }

    static Velkor::ProjectManager::Clock::time_point Now()
    {
        return Velkor::ProjectManager::Clock::time_point(std::chrono::milliseconds(s_now.load()));
    }
    // Atomic, so that Now() can be called on another thread while the test moves the time.
    static inline std::atomic<std::int64_t> s_now { 0 }; // ms

    TempDir root;
    std::shared_ptr<Velkor::ProjectManager> project;
};

TEST_F(ProjectPublicationTest, RequestsInARowGiveOneSaveAfterTheQuietTime)
{
    Connect();
    using namespace std::chrono_literals;
    for (const auto at : { 0ms, 400ms, 900ms }) {
        s_now = at.count();
        connection->SaveProjectConfig();
    }
    std::vector<long long> writtenAt;
    // The quiet time counts from the last request, at 900 ms, and must be exceeded: 3900 is
    // exactly 3000 ms later and does not save, 3901 does. The later times show that three requests
    // give no second save.
    for (const auto at : { 1000ms, 3000ms, 3900ms, 3901ms, 5000ms, 20000ms }) {
        if (CheckAt(at))
            writtenAt.push_back(at.count());
    }
    EXPECT_EQ(std::vector<long long> { 3901 }, writtenAt);

    // The project manager gone: nothing happens, nothing is logged.
    project.reset();
    LogCapture log;
    connection->SaveProjectConfig();
    EXPECT_EQ(std::vector<LogCapture::Entry> {}, log.Take());
    EXPECT_TRUE(connection->IsRunning());
}

TEST_F(ProjectPublicationTest, OneOfTwoClientsLearnsOfTheSavedProject)
{
    Connect();
    std::shared_ptr<Velkor::CRIServer> first = std::move(connection);
    std::unique_ptr<LoopbackClient> firstClient = std::move(client);
    Connect();
    // Both connections send their configuration first, so the passes below hold only what is new.
    Pass(*first, *firstClient);
    Pass();

    project->QueueUpdateProjectFile();
    // With true the save is made at once, without the quiet time that the periodic check keeps.
    project->UpdateConfiguration(master, true);
    const std::string notice = "CONFIG ProjectFile " + (root.Path() / "Data/Projects/cell.prj").string();
    std::vector<std::string> received;
    // The first connection makes its pass first and takes the notice. The further rounds show that
    // neither the other client nor the same one gets it again.
    for (int pass = 0; pass < 3; ++pass) {
        for (const std::string& payload : Pass(*first, *firstClient))
            if (Word(payload) == "CONFIG")
                received.push_back("first " + payload);
        for (const std::string& payload : Pass())
            if (Word(payload) == "CONFIG")
                received.push_back("second " + payload);
    }
    EXPECT_EQ(std::vector<std::string> { "first " + notice }, received);
    firstClient.reset();
    first->StopServer();
}

} // namespace
} // namespace VelkorTest
