// Referencing with a program and the gripper from the clients: the server
// manager on a loopback port with two real clients and a six-axis robot
// master in simulation whose control cycle the test runs itself.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "CRIConnectionFixture.h"
#include "cri/CRIServer.h"
#include "cri/CRIServerManager.h"
#include "foundation/StateSingleton.h"
#include "master/ProjectManager.h"
#include "master/RobotMaster.h"
#include "programs/CycleThread.h"
#include "support/CriFrames.h"
#include "support/LogCapture.h"
#include "support/LoopbackTcp.h"
#include "support/RobotIniFixtures.h"
#include "support/TempDir.h"
#include "support/WaitUntil.h"

namespace VelkorTest {
namespace {

using namespace std::chrono_literals;
using Velkor::CRIServerManager;
using Velkor::StateSingleton;
using Velkor::Logging::INFO;

// Each test sends command frames from the first client and checks the effect in three places: the
// answers and broadcasts that reach both clients, the log, and the robot master's own state. SetUp
// builds the robot from files in a scratch directory, starts the manager, connects the clients one
// after the other and only then starts a thread that sends out queued server messages. Control
// cycles and cyclic publications do not run by themselves, so a test has to call Tick and the
// publishing calls where it needs them. TearDown must join that thread and stop the manager,
// because the manager is a single instance that outlives each test.
class CRIReferencingAndGripperTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        StateSingleton::m_Instance.ResetForTest();
        // The project path below is relative, so the root has to point at the scratch directory
        // before the project is read.
        StateSingleton::m_Instance.m_RootPath = root.Path();
        root.Write("Data/Robots/Six/Six.xml", RobotIniText(RobotIniBusAttributes("ArticulatedArm6Axis", 6)));
        root.Write("Data/Tools/digital", "<Tool><OFFSET/><KINEMATIC Motion=\"digital\" MotionVel=\"100\"/>"
                                         "<INTERFACE Protocol=\"digital\" ChannelEnable=\"1\" ChannelOpenClose=\"2\"/>"
                                         "</Tool>");
        root.Write("Data/Projects/robot.prj", "<?xml version=\"1.0\"?>\n<ProjectFile>\n<Robot Name=\"Six\" "
                                               "Type=\"Six\" Tool=\"digital\"/>\n</ProjectFile>\n");
        // The 100 second wait keeps the program running far longer than a test needs, so checks
        // made during a run do not race with its end.
        root.Write("Data/Programs/ref.xml",
                   "<Program>\n  <Wait Nr=\"1\" Type=\"Time\" Seconds=\"100\"/>\n</Program>\n");
        master = std::make_shared<Velkor::RobotMaster>(0, true);
        project = std::make_shared<Velkor::ProjectManager>("Data/Projects/robot.prj");
        ASSERT_EQ(0, project->ReadProjectFile(master));
        // Without the timer no cycle runs in the background, and the tool position changes only at
        // a moment the test chooses.
        master->FinishInitWithoutTimer();
        master->m_protocol->Connect();
        master->m_protocol->EnableMotors(true);
        manager.SetStopWhenUnused(false);
        manager.Init(master, project, {}, 0, false);
        manager.Start();
        ASSERT_TRUE(WaitUntil([this] { return manager.IsListening(); }));
        for (int i = 0; i < 2; ++i) {
            // Waiting for the count to rise from 0 to 1 and then from 1 to 2 fixes the order of
            // the connections: clients[0] is the first and clients[1] the second.
            const std::size_t before = manager.GetInstances().size();
            clients.push_back(std::make_unique<LoopbackClient>(manager.GetPort()));
            ASSERT_TRUE(WaitUntil([&] {
                const auto connections = manager.GetInstances();
                return connections.size() == before + 1 && connections.back()->IsRunning();
            }));
        }
        // The second client is told it is not the active one, which is why Send uses clients[0].
        // This is read before the main loop thread starts, as Next takes whatever line comes
        // first.
        EXPECT_EQ(ServerFrame(0, "CMD Active false"), Next(*clients[1]));
        // The main loop's share: the queued server messages go out.
        mainLoop = std::thread([this] {
            while (running.load()) {
                manager.CallSendServerMessage();
                std::this_thread::sleep_for(5ms);
            }
        });
    }

    void TearDown() override
    {
        running = false;
        // The thread does not exist if an assertion ended SetUp early, since TearDown runs even
        // then.
        if (mainLoop.joinable())
            mainLoop.join();
        EXPECT_TRUE(manager.Stop(30s));
        clients.clear();
        StateSingleton::m_Instance.ResetForTest();
    }

    static std::string Next(LoopbackClient& client, std::chrono::milliseconds wait = 10s)
    {
        return client.ReadLine(wait).value_or("<nothing>");
    }
    // The payload of the first frame a client gets that begins with start,
    // passing by the others (events and messages of the loader, publications);
    // "<nothing>" when none comes.
    static std::string Await(LoopbackClient& client, const std::string& start)
    {
        const std::optional<CriFrame> frame
            = AwaitCriFrame(client, [&](const CriFrame& f) { return f.payload.starts_with(start); });
        return frame ? frame->payload : "<nothing>";
    }
    // The payloads a client gets before a server message sent to every client
    // now: what was queued for it before comes first.
    std::vector<std::string> UpToMark(LoopbackClient& client)
    {
        // The number makes each mark unique. Marks go to every client, so after a call for
        // clients[0] the other client still has "mark 1" to read; its own call must pass that one
        // and stop at "mark 2".
        const std::string mark = "mark " + std::to_string(++marks);
        StateSingleton::ServerSetMessage(mark);
        std::vector<CriFrame> passed;
        EXPECT_TRUE(AwaitCriFrame(
            client, [&](const CriFrame& frame) { return frame.payload == "MESSAGE " + mark; }, 10s, &passed))
            << mark;
        std::vector<std::string> payloads;
        for (const CriFrame& frame : passed)
            payloads.push_back(frame.payload);
        return payloads;
    }
    // The counter is fixed at 1, so every answer reads "CMDACK 1" or "CMDERROR 1". A failed
    // assertion here leaves only this helper, not the test that called it.
    void Send(const std::string& command) { ASSERT_TRUE(clients[0]->Send("CRISTART 1 CMD " + command + " CRIEND")); }
    void Tick()
    {
        // The mark is set only around the tick, since the same thread acts as an ordinary caller
        // for the rest of the test.
        Velkor::Programs::CycleThread::SetCurrent(true);
        master->tick();
        Velkor::Programs::CycleThread::SetCurrent(false);
    }
    void SetReferenced(bool referenced)
    {
        for (unsigned i = 0; i < master->m_protocol->GetRobotAxisCount(); ++i)
            master->m_protocol->GetRobotAxis(i)->m_IsReferenced = referenced;
    }

    TempDir root;
    CRIServerManager& manager = CRIServerManager::Instance();
    std::shared_ptr<Velkor::RobotMaster> master;
    std::shared_ptr<Velkor::ProjectManager> project;
    std::vector<std::unique_ptr<LoopbackClient>> clients;
    // Atomic because the test thread clears it while the main loop thread polls it.
    std::atomic<bool> running{true};
    std::thread mainLoop;
    int marks = 0;
};

TEST_F(CRIReferencingAndGripperTest, ReferenceWithProgRefusalsReachEveryClientOnceAndARunIsReported)
{
    SetReferenced(false);
    LogCapture log;
    Send("ReferenceWithProg");
    const std::string refusal = "MESSAGE ErrorMsg Could not start referencing program: not referenced yet";
    for (const auto& client : clients) {
        std::vector<CriFrame> before;
        EXPECT_TRUE(AwaitCriFrame(
            *client, [&](const CriFrame& frame) { return frame.payload == refusal; }, 10s, &before));
        // The refusal that ended the wait is in neither list, so a count of 0 here means it came
        // exactly once. The earlier frames are added afterwards because the direct answer may
        // arrive on either side of the broadcast.
        std::vector<std::string> seen = UpToMark(*client);
        EXPECT_EQ(std::count(seen.begin(), seen.end(), refusal), 0) << "told twice";
        for (const CriFrame& frame : before)
            seen.push_back(frame.payload);
        // The requester gets the refusal as its answer, too.
        const std::string answer = "CMDERROR 1 Could not start referencing program: not referenced yet";
        EXPECT_EQ(std::count(seen.begin(), seen.end(), answer), client == clients[0] ? 1 : 0);
    }
    EXPECT_TRUE(LogCapture::Contains(log.Take(), INFO, "CRI-Server: Reference all joints with program"));
    EXPECT_FALSE(master->m_referencingWithProgram.IsRunning());

    SetReferenced(true);
    master->SetReferencingProgram("ref.xml", false);
    Send("ReferenceWithProg");
    ASSERT_EQ(Await(*clients[0], "CMDACK 1"), "CMDACK 1");
    EXPECT_TRUE(master->m_referencingWithProgram.IsRunning());
    Send("GetReferencingInfo");
    const std::string info = Await(*clients[0], "INFO ReferencingInfo");
    // Referenced, yet the overall value leaves out the referenced +1 while the program sequence runs.
    EXPECT_TRUE(info.starts_with("INFO ReferencingInfo 0 Joints")) << info;
    // The 0 is the false given to SetReferencingProgram, the 1 says that the program is running.
    EXPECT_TRUE(info.ends_with(" RefWithProg 0 1")) << info;
}

TEST_F(CRIReferencingAndGripperTest, GripperMovesTheToolOnlyWhileEverythingIsStopped)
{
    Send("Gripper 40");
    ASSERT_EQ(Await(*clients[0], "CMDACK 1"), "CMDACK 1");
    // The acknowledgement alone does not show a movement; the value is checked after a cycle has
    // run.
    Tick();
    EXPECT_FLOAT_EQ(master->m_kinematic->tool.GetJoint(), 40.0f);
    // The clients see it in the cyclic publication of the published state, as the main loop hands it on.
    DataTypes::RobotState published;
    master->UpdateRobotState(published);
    manager.CallSetCurrentPos(published);
    // The main loop thread sends only server messages, so the publication passes are made here.
    // The mark is queued after them, and the search accepts the gripper frame at any place before
    // it.
    for (int pass = 0; pass < 25; ++pass)
        manager.CallPublishData();
    const std::vector<std::string> passes = UpToMark(*clients[1]);
    EXPECT_NE(std::find(passes.begin(), passes.end(), "GRIPPERSTATE 40.0"), passes.end());

    ASSERT_EQ(master->m_ipo.LoadProgramSynchronous("ref.xml", true), 0);
    master->m_ipo.Start();
    Send("Gripper 10");
    // The first acknowledgement was already read above, so this one belongs to the second command.
    // It comes even though the running program keeps the tool at 40 instead of 10.
    ASSERT_EQ(Await(*clients[0], "CMDACK 1"), "CMDACK 1");
    Tick();
    EXPECT_FLOAT_EQ(master->m_kinematic->tool.GetJoint(), 40.0f);
}

} // namespace
} // namespace VelkorTest
