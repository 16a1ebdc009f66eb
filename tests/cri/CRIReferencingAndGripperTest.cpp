// Referencing with a program and the gripper from the clients: the server
// manager on a loopback port with two real clients and a six-axis robot
// master in simulation whose control cycle the test runs itself.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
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

class CRIReferencingAndGripperTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        StateSingleton::m_Instance.ResetForTest();
        StateSingleton::m_Instance.m_RootPath = root.Path();
        root.Write("Data/Robots/Six/Six.xml", RobotIniText(RobotIniBusAttributes("ArticulatedArm6Axis", 6)));
        root.Write("Data/Tools/digital", "<Tool><OFFSET/><KINEMATIC Motion=\"digital\" MotionVel=\"100\"/>"
                                         "<INTERFACE Protocol=\"digital\" ChannelEnable=\"1\" ChannelOpenClose=\"2\"/>"
                                         "</Tool>");
        root.Write("Data/Projects/robot.prj", "<?xml version=\"1.0\"?>\n<ProjectFile>\n<Robot Name=\"Six\" "
                                               "Type=\"Six\" Tool=\"digital\"/>\n</ProjectFile>\n");
        root.Write("Data/Programs/ref.xml",
                   "<Program>\n  <Wait Nr=\"1\" Type=\"Time\" Seconds=\"100\"/>\n</Program>\n");
        master = std::make_shared<Velkor::RobotMaster>(0, true);
        project = std::make_shared<Velkor::ProjectManager>("Data/Projects/robot.prj");
        ASSERT_EQ(0, project->ReadProjectFile(master));
        master->FinishInitWithoutTimer();
        master->m_protocol->Connect();
        master->m_protocol->EnableMotors(true);
        manager.SetStopWhenUnused(false);
        manager.Init(master, project, {}, 0, false);
        manager.Start();
        ASSERT_TRUE(WaitUntil([this] { return manager.IsListening(); }));
        for (int i = 0; i < 2; ++i) {
            const std::size_t before = manager.GetInstances().size();
            clients.push_back(std::make_unique<LoopbackClient>(manager.GetPort()));
            ASSERT_TRUE(WaitUntil([&] {
                const auto connections = manager.GetInstances();
                return connections.size() == before + 1 && connections.back()->IsRunning();
            }));
        }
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
    // The lines a client gets until it stays quiet for a while.
    static std::vector<std::string> Drain(LoopbackClient& client)
    {
        std::vector<std::string> lines;
        for (std::string line = Next(client, 300ms); line != "<nothing>"; line = Next(client, 300ms))
            lines.push_back(line);
        return lines;
    }
    static int Count(const std::vector<std::string>& lines, const std::string& payload)
    {
        return static_cast<int>(std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
            return line.ends_with(" " + payload + " CRIEND\n");
        }));
    }
    void Send(const std::string& command) { ASSERT_TRUE(clients[0]->Send("CRISTART 1 CMD " + command + " CRIEND")); }
    void Tick()
    {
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
    std::atomic<bool> running{true};
    std::thread mainLoop;
};

TEST_F(CRIReferencingAndGripperTest, ReferenceWithProgRefusalsReachEveryClientOnceAndARunIsReported)
{
    SetReferenced(false);
    LogCapture log;
    Send("ReferenceWithProg");
    const std::string refusal = "MESSAGE ErrorMsg Could not start referencing program: not referenced yet";
    for (const auto& client : clients)
        EXPECT_EQ(Count(Drain(*client), refusal), 1);
    EXPECT_TRUE(LogCapture::Contains(log.Take(), INFO, "CRI-Server: Reference all joints with program"));
    EXPECT_FALSE(master->m_referencingWithProgram.IsRunning());

    SetReferenced(true);
    master->SetReferencingProgram("ref.xml", false);
    Send("ReferenceWithProg");
    ASSERT_TRUE(WaitUntil([&] { return master->m_referencingWithProgram.IsRunning(); }));
    Send("GetReferencingInfo");
    const std::vector<std::string> lines = Drain(*clients[0]);
    ASSERT_FALSE(lines.empty());
    // Referenced, yet the overall value leaves out the referenced +1 while the program sequence runs.
    EXPECT_TRUE(lines.back().find("INFO ReferencingInfo 0 Joints") != std::string::npos) << lines.back();
    EXPECT_TRUE(lines.back().ends_with(" RefWithProg 0 1 CRIEND\n")) << lines.back();
}

TEST_F(CRIReferencingAndGripperTest, GripperMovesTheToolOnlyWhileEverythingIsStopped)
{
    Send("Gripper 40");
    ASSERT_EQ(Count(Drain(*clients[0]), "CMDACK 1"), 1);
    Tick();
    EXPECT_FLOAT_EQ(master->m_kinematic->tool.GetJoint(), 40.0f);
    // The clients see it in the cyclic publication of the published state, as the main loop hands it on.
    bool seen = false;
    DataTypes::RobotState published;
    master->UpdateRobotState(published);
    manager.CallSetCurrentPos(published);
    for (int pass = 0; pass < 25 && !seen; ++pass) {
        manager.CallPublishData();
        for (const std::string& line : Drain(*clients[1]))
            seen = seen || line.ends_with(" GRIPPERSTATE 40.0 CRIEND\n");
    }
    EXPECT_TRUE(seen);

    ASSERT_EQ(master->m_ipo.LoadProgramSynchronous("ref.xml", true), 0);
    master->m_ipo.Start();
    Send("Gripper 10");
    ASSERT_EQ(Count(Drain(*clients[0]), "CMDACK 1"), 1);
    Tick();
    EXPECT_FLOAT_EQ(master->m_kinematic->tool.GetJoint(), 40.0f);
}

} // namespace
} // namespace VelkorTest
