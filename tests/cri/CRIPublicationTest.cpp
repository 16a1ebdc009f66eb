// What a connection pushes on its own besides the state: log lines, error
// dialogs and changed variables.

#include <bitset>
#include <list>
#include <map>
#include <mutex>
#include <numeric>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "CRIConnectionFixture.h"
#include "cri/CRIServerManager.h"
#include "cri/CRIVariableText.h"
#include "foundation/Log.h"
#include "master/ICameraManager.h"
#include "master/RobotMaster.h"
#include "programs/MemoryPosition.h"

namespace VelkorTest {
namespace {

using Velkor::Log;
using Velkor::operationMode;
using Velkor::StateSingleton;
using Velkor::Programs::MemoryPosition;

constexpr std::string_view SUFFIX = " (CRI logger: reserved token were changed)";

// The payload of a frame line: "CRISTART <n> <payload> CRIEND\n".
std::string Payload(const std::string& line)
{
    const std::size_t start = line.find(' ', std::string("CRISTART ").size());
    const std::size_t end = line.rfind(" CRIEND\n");
    if (line.rfind("CRISTART ", 0) != 0 || start == std::string::npos || end == std::string::npos || end < start)
        return "<not a frame: " + line + ">";
    return line.substr(start + 1, end - start - 1);
}

// "LOGMSG <level> <ms> <text>" without the milliseconds.
std::string WithoutTime(const std::string& payload)
{
    const std::size_t levelEnd = payload.find(' ', 7);
    const std::size_t timeEnd = payload.find(' ', levelEnd + 1);
    if (levelEnd == std::string::npos || timeEnd == std::string::npos)
        return payload;
    const std::string time = payload.substr(levelEnd + 1, timeEnd - levelEnd - 1);
    EXPECT_EQ(std::string::npos, time.find_first_not_of("0123456789")) << payload;
    return payload.substr(0, levelEnd) + payload.substr(timeEnd);
}

TEST_F(CRIConnectionTest, LogEntriesGoOutOnceWithReservedTokensLowered)
{
    Connect();
    LogCapture drain; // the connection's own start lines
    const auto before = std::chrono::steady_clock::now() - Log::instance()->GetStartTime();
    Log::addInfo("CRI-Server: starting");
    Log::addWarn("got CRISTART 5 CMD and CRIEND");
    Log::addError("plain");
    Log::addInfo(std::string(2000, 'x'));
    connection->PublishLogMessage();
    connection->PublishLogMessage(); // nothing left

    const std::string first = Payload(Line());
    EXPECT_EQ("LOGMSG INFO CRI-Server: starting", WithoutTime(first));
    const long long ms = std::stoll(first.substr(std::string("LOGMSG INFO ").size()));
    EXPECT_GE(ms, std::chrono::duration_cast<std::chrono::milliseconds>(before).count());
    EXPECT_EQ("LOGMSG WARN got cristart 5 CMD and criend" + std::string(SUFFIX), WithoutTime(Payload(Line())));
    EXPECT_EQ("LOGMSG ERROR plain", WithoutTime(Payload(Line())));
    const std::string longLine = Payload(Line());
    EXPECT_EQ(1023u, longLine.size());
    EXPECT_EQ(0u, longLine.find("LOGMSG INFO "));
    EXPECT_EQ("<nothing>", client->ReadLine(std::chrono::milliseconds(300)).value_or("<nothing>"));
}

TEST_F(CRIConnectionTest, FirstClientGetsTheNewestBufferedEntries)
{
    LogCapture drain;
    for (int i = 0; i < 1500; ++i)
        Log::addInfo("entry " + std::to_string(i));
    Connect();
    connection->PublishLogMessage();
    std::vector<std::string> entries;
    for (std::string line = Line(); line != "<nothing>"; line = client->ReadLine(std::chrono::milliseconds(300)).value_or("<nothing>")) {
        const std::string text = WithoutTime(Payload(line));
        if (text.rfind("LOGMSG INFO entry ", 0) == 0)
            entries.push_back(text.substr(std::string("LOGMSG INFO ").size()));
    }
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ("entry 1499", entries.back());
    // The connection's own start line took one place in the buffer.
    EXPECT_LE(entries.size(), 1024u);
    EXPECT_GE(entries.size(), 1022u);
    EXPECT_EQ("entry " + std::to_string(1500 - entries.size()), entries.front());
}

TEST_F(CRIConnectionTest, ErrorDialogsBecomeServerMessages)
{
    Connect();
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
    connection->SendVariable(std::make_shared<MemoryPosition>("#position", 1.0, false));
    connection->SendVariable(std::make_shared<MemoryPosition>("Count", 3.0, false));
    connection->SendVariable(std::make_shared<MemoryPosition>("p1", state, false));
    connection->SendVariable(std::make_shared<MemoryPosition>("small", 1e-7, false));
    EXPECT_EQ(ServerFrame(0, "VARINFO ValueNrVariable count 3"), Line());
    EXPECT_EQ(ServerFrame(1, "VARINFO ValuePosVariable p1 100 0 250 180 0 90 0 45 90 0 45 0 0 0 0"), Line());
    EXPECT_EQ(ServerFrame(2, "VARINFO ValueNrVariable small 1e-07"), Line());
}


// Runs one publication pass and returns its messages' payloads.
class PublicationTest : public CRIConnectionTest {
protected:
    std::vector<std::string> Pass()
    {
        connection->SetCurrentPos(state);
        connection->PublishData();
        connection->SendToClient("END");
        std::vector<std::string> payloads;
        for (std::string payload = Payload(Line()); payload != "END"; payload = Payload(Line())) {
            if (payload.rfind("<not a frame", 0) == 0) {
                ADD_FAILURE() << payload;
                break;
            }
            payloads.push_back(payload);
        }
        return payloads;
    }

    static std::string Word(const std::string& payload) { return payload.substr(0, payload.find(' ')); }

    DataTypes::RobotState state;
};

TEST_F(PublicationTest, FirstPassPublishesTheConfigurationOnce)
{
    StateSingleton::m_Instance.m_RobotName = "Cell \"1\"";
    StateSingleton::m_Instance.m_RobotType = "MyRobots/Arms/Arm6";
    Connect();
    const std::vector<std::string> first = Pass();
    ASSERT_GE(first.size(), 7u);
    EXPECT_EQ("MESSAGE Velkor Version V980-14-002-5", first[0]);
    EXPECT_EQ(R"(MESSAGE Configuration: "Cell \"1\"" Type: "Arm6" Gripper: "")", first[1]);
    EXPECT_EQ("MESSAGE VelocitySetting: \"0\"", first[2]);
    EXPECT_EQ("CMD Active true", first[3]);
    EXPECT_EQ("STATUS", Word(first[4]));
    EXPECT_EQ("OPINFO", Word(first[5]));
    EXPECT_EQ("VARIABLES", Word(first[6]));
    EXPECT_EQ(7u, first.size());
    const std::vector<std::string> second = Pass();
    ASSERT_EQ(1u, second.size());
    EXPECT_EQ("STATUS", Word(second[0]));

    // A serious failure at connect time comes before the active state.
    StateSingleton::m_Instance.m_OperationMode = operationMode::SeriousFail;
    StateSingleton::SetSeriousFailReason("31 robot configuration missing");
    client.reset();
    connection->StopServer();
    Connect();
    const std::vector<std::string> failed = Pass();
    ASSERT_GE(failed.size(), 5u);
    EXPECT_EQ("MESSAGE Serious Failure 31 robot configuration missing", failed[3]);
    EXPECT_EQ("CMD Active true", failed[4]);
}

TEST_F(PublicationTest, StatusCarriesTheStateInItsFixedFormat)
{
    Connect();
    state.digitalOutputs[63] = true;
    state.emergencyStop = std::bitset<3>(5);
    master->m_motionMode = static_cast<Velkor::MotionType>(7);
    {
        const std::unique_lock lock(master->m_stateLock);
        master->m_publishedState.globalSignals[0] = true;
        master->m_publishedState.globalSignals[99] = true;
    }
    std::string status = Pass().at(4);
    EXPECT_EQ(0u, status.find("STATUS MODE joint POSJOINTSETPOINT ")) << status;
    EXPECT_NE(std::string::npos, status.find(" DIN 0 DOUT 8000000000000000 ESTOP 5 ")) << status;
    EXPECT_NE(std::string::npos, status.find(" OPMODE -1 ")) << status;
    EXPECT_NE(std::string::npos, status.find(" GSIG 8000000000000000000000001 FRAMEROBOT ")) << status;

    master->m_opModesActive = true;
    master->m_opMode = 2;
    {
        const std::unique_lock lock(master->m_stateLock);
        master->m_publishedState.globalSignals = {};
        master->m_publishedState.globalSignals[64] = true;
    }
    status = Pass().at(0);
    EXPECT_NE(std::string::npos, status.find(" OPMODE 2 ")) << status;
    EXPECT_NE(std::string::npos, status.find(" GSIG 10000000000000000 ")) << status;
}

// Cameras that always have one result and one picture line (and an empty one).
class LineCameras : public Velkor::Camera::ICameraManager {
public:
    void Read(tinyxml2::XMLElement*) override {}
    tinyxml2::XMLElement* Write(tinyxml2::XMLDocument&) override { return nullptr; }
    std::list<std::string> GetCRIResultStrings() override { return { "CAMINFO CameraResult cam1 1", "" }; }
    std::list<std::string> GetCRIImageStrings() override { return { "CAMINFO CameraImage cam1 x" }; }
};

TEST_F(PublicationTest, ScheduledMessagesFollowTheConnectionsOwnPasses)
{
    const auto cameras = std::make_shared<LineCameras>();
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

    std::map<std::string, std::vector<int>> passes;
    for (int pass = 0; pass < 102; ++pass) {
        for (const std::string& payload : Pass()) {
            const std::string word = Word(payload);
            if (word == "MESSAGE" || word == "CMD")
                continue;
            passes[word].push_back(pass);
            if (pass == 4 && word == "RUNSTATE") {
                EXPECT_TRUE(payload == "RUNSTATE MAIN none none 0 -1 0 1" || payload.rfind("RUNSTATE LOGIC ", 0) == 0)
                    << payload;
            }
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
    EXPECT_EQ((std::vector<int> { 4, 4, 25, 25, 46, 46, 67, 67, 88, 88 }), passes["RUNSTATE"]);
    EXPECT_EQ((std::vector<int> { 8, 29, 50, 71, 92 }), passes["GRIPPERSTATE"]);
    EXPECT_EQ((std::vector<int> { 12, 33, 54, 75, 96 }), passes["CYCLESTAT"]);
    EXPECT_EQ((std::vector<int> { 0, 101 }), passes["OPINFO"]);
    EXPECT_EQ((std::vector<int> { 0, 20, 40, 60, 80, 100 }), passes["VARIABLES"]);
    EXPECT_EQ((std::vector<int> { 16, 16, 37, 37, 58, 58, 79, 79, 100, 100 }), passes["CAMINFO"]);
    EXPECT_EQ(7u, passes.size());
    Velkor::CRIServerManager::Instance().SetCameraManager({});
}

} // namespace
} // namespace VelkorTest
