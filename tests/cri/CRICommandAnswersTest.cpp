// Every CMD an active connection may run gets one answer: the walk goes
// through the command table, each command in the states that refuse it and
// in one that takes it, and counts the answers that quote its counter (or
// its family's own message) up to the acknowledgement of a request sent
// behind it.

#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "CRIConnectionFixture.h"
#include "cri/CRICommandTable.h"
#include "foundation/StateSingleton.h"
#include "support/TempDir.h"

namespace VelkorTest {
namespace {

// The own answer of the requests that stream without one.
const std::string STREAMED = "<streamed>";

struct Case {
    std::string command; // the command word and its arguments
    // The message that answers it instead of CMDACK or CMDERROR; empty: none.
    std::string ownAnswer = {};
};

// In order: some cases set up the state of the ones after them.
const std::vector<Case> CASES {
    { "SaveConfig" },
    { "ListFiles" },
    { "ListFiles nosuch" },
    { "ListFiles Programs", "INFO FileList" },
    { "GetVersion", "INFO Version" },
    { "GSIG" },
    { "GSIG 100 true" },
    { "GSIG 1 true" },
    { "ProgramReplayMode 3" },
    { "ProgramReplayMode 0" },
    { "GetReferencingInfo", "INFO ReferencingInfo" },
    { "ZeroTorque", "CMD ZeroTorque" },
    { "ZeroTorque true", "CMD ZeroTorque" },
    { "GetProgramInfo", "INFO ProgramInfo" },
    { "GetLogicProgramInfo", "INFO LogicProgramInfo" },
    { "GetActive", "CMD Active" },
    { "SetActive true", "CMD Active" },
    { "DownloadFile" },
    { "DownloadFile 0" },
    { "DownloadFile 0 nosuch.xml" },
    { "DownloadFile 0 Programs/main.xml" },
    { "RequestUserFrames", "USERFRAMES" },
    { "Connect" },
    { "Disconnect" },
    { "DOUT" },
    { "DOUT 64 true" },
    { "DIN" },
    { "DIN 64 true" },
    { "DIN 3 true" },
    { "Reset" },
    { "Enable" },
    { "Disable" },
    { "SetJointsToZero" },
    { "ReferenceAllJoints" },
    { "ReferenceSingleJoint" },
    { "ReferenceSingleJoint X1" },
    { "ReferenceSingleJoint A0" },
    { "ReferenceWithProg" },
    { "Override" },
    { "Override 50" },
    { "MotionTypeJoint" },
    { "MotionTypeCartBase" },
    { "MotionTypeCartTool" },
    { "MotionTypePlatform" },
    { "Gripper" },
    { "Gripper 5" },
    // Programs: nothing loaded, loads that fail, then one that loads.
    { "StartProgram" },
    { "StartProgramWithOffset 1 2 3" },
    { "PauseProgram" },
    { "StopProgram" },
    { "DeleteProgramFromFileSystem" },
    { "DeleteProgramFromFileSystem nosuch.xml" },
    { "LoadProgram" },
    { "LoadProgram nosuch.xml" },
    { "LoadProgram broken.xml" },
    { "LoadProgram a b.xml" },
    { "LoadLogicProgram" },
    { "LoadLogicProgram nosuch.xml" },
    { "StartAt" },
    { "StartAt nosuch.xml 1" },
    { "LoadProgram sub/" },
    { "LoadProgram main.xml" },
    { "StartProgram" },
    { "DOUT 3 true" },
    { "StartAt main.xml 1" },
    { "StartProgramWithOffset 1 2 3" },
    { "PauseProgram" },
    { "StopProgram" },
    { "DeleteProgram" },
    { "DeleteLogicProgram" },
    // An upload is answered by its finish's message; its lines and chunks
    // stream without an answer.
    { "UploadFileInit" },
    { "UploadFileInit up.txt 2 0", STREAMED },
    { "UploadFileLine hello", STREAMED },
    { "UploadFileChunk 1 again", STREAMED },
    { "UploadFileFinish", "MESSAGE up.txt uploaded" },
    // Motion requests and user frames.
    { "Move" },
    { "Move Circle" },
    { "Move Joint 0 0 0 0 0 0 0 0 0 50" },
    { "Move Stop" },
    { "TriggerCamera" },
    { "TriggerCamera nocamera" },
    { "DefineUserFrame" },
    { "DefineUserFrame flat" },
    { "DeleteUserFrame" },
    { "DeleteUserFrame nosuch" },
    { "SelectUserFrame" },
    { "SelectUserFrame nosuch" },
};

class CommandAnswersTest : public CRIConnectionTest {
protected:
    void SetUp() override
    {
        CRIConnectionTest::SetUp();
        Velkor::StateSingleton::m_Instance.m_RootPath = tmp.Path();
        tmp.Write("Data/Programs/main.xml",
                  "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Program>\n"
                  "  <Wait Nr=\"1\" Type=\"Time\" Seconds=\"100\"/>\n</Program>\n");
        tmp.Write("Data/Programs/sub/other.xml", "<Program><Wait");
        tmp.Write("Data/Programs/broken.xml", "<Program><Wait");
        Connect();
        // What every client is told reaches this one at once.
        Velkor::StateSingleton::m_Instance.SetServerMessageCallback([this](const std::string& text) {
            connection->OnServerMessage(text);
            connection->SendServerMessage();
        });
    }

    void TearDown() override
    {
        Velkor::StateSingleton::m_Instance.SetServerMessageCallback({});
        CRIConnectionTest::TearDown();
    }

    TempDir tmp;
};

TEST_F(CommandAnswersTest, EveryCommandIsAnsweredOnce)
{
    // Every command of the table is walked.
    std::set<std::string> walked;
    for (const Case& c : CASES)
        walked.insert(c.command.substr(0, c.command.find(' ')));
    for (const Velkor::CRICommand& command : Velkor::CRICommandTable::Commands(Velkor::CRIMessageKind::Cmd))
        EXPECT_TRUE(walked.contains(std::string(command.name))) << "no case for " << command.name;

    int counter = 100;
    for (const Case& c : CASES) {
        SCOPED_TRACE(c.command);
        const int asked = counter++;
        const int behind = counter++;
        // The request behind it is answered after it: its answers have come.
        ASSERT_TRUE(client->Send("CRISTART " + std::to_string(asked) + " CMD " + c.command + " CRIEND CRISTART "
                                 + std::to_string(behind) + " CMD GSIG 99 false CRIEND"));
        const std::string ack = "CMDACK " + std::to_string(asked);
        const std::string error = "CMDERROR " + std::to_string(asked) + " ";
        std::vector<std::string> answers;
        for (;;) {
            const std::string reply = FramePayload(Line());
            ASSERT_NE(reply, "<nothing>") << testing::PrintToString(answers);
            if (reply == "CMDACK " + std::to_string(behind))
                break;
            if (reply == ack || reply.starts_with(error)
                || (!c.ownAnswer.empty() && reply.starts_with(c.ownAnswer)))
                answers.push_back(reply);
        }
        EXPECT_EQ(answers.size(), c.ownAnswer == STREAMED ? 0u : 1u) << testing::PrintToString(answers);
        ASSERT_TRUE(connection->IsRunning());
    }
}

} // namespace
} // namespace VelkorTest
