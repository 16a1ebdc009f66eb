// The robot master's tool: loading and distributing it, a bus tool's axis
// module, a digital tool's outputs in the cycle, and the target from clients,
// outputs and programs. The test thread is the cycle thread.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "OperationsTestSupport.h"
#include "support/BoundedThread.h"
#include "support/WaitUntil.h"
#include "path/PathGenerator.h"

namespace {

using namespace VelkorTest;
using Velkor::StateSingleton;
using Velkor::Logging::INFO;
using Velkor::Programs::IPO;

bool Contains(const std::vector<std::string>& texts, const std::string& text)
{
    return std::find(texts.begin(), texts.end(), text) != texts.end();
}

class GripperTest : public OperationsTest {
protected:
    static constexpr int ENABLE = 4;     // ChannelEnable 5 in the file
    static constexpr int OPEN_CLOSE = 5; // ChannelOpenClose 6 in the file

    void SetUp() override
    {
        OperationsTest::SetUp();
        tmp.Write("Data/Tools/digital", "<Tool><OFFSET/><KINEMATIC Motion=\"digital\" MotionVel=\"100\"/>"
                                        "<INTERFACE Protocol=\"digital\" ChannelEnable=\"5\" ChannelOpenClose=\"6\"/>"
                                        "</Tool>");
        tmp.Write("Data/Tools/bus", "<Tool><OFFSET OffsetZ=\"100\"/><KINEMATIC Motion=\"linear\" MotionMax=\"50\"/>"
                                    "<INTERFACE Protocol=\"bus\" BusID=\"33\" GearScale=\"-4.5\" GearZero=\"12\"/>"
                                    "</Tool>");
    }

    Velkor::Tool& ToolOf(Velkor::Kinematic::RobotKinematic& kinematic) { return kinematic.tool; }
    float Value() { return master->m_kinematic->tool.GetJoint(); }
    // Bit i of the outputs the cycle last sent.
    bool Sent(int channel)
    {
        const auto sent = calls->Calls("SetDigitalOutputs");
        return !sent.empty() && ((sent.back().outputs >> channel) & 1u) != 0;
    }
    DataTypes::Vector3 Position()
    {
        return master->m_programMemory.GetVariable("#position").position.pose.GetTranslation();
    }
    void StartProgram(const std::string& elements)
    {
        WriteProgram("p.xml", elements);
        ASSERT_EQ(master->m_ipo.LoadProgramSynchronous("p.xml", true), 0);
        master->StartProgram();
        ASSERT_TRUE(master->m_ipo.m_Running.load());
    }
};

TEST_F(GripperTest, AToolChangeRemovesTheProgramAndReachesEveryKinematicCopy)
{
    MakeRobot();
    WriteProgram("main.xml", LONG_WAIT);
    ASSERT_EQ(master->m_ipo.LoadProgramSynchronous("main.xml", true), 0);
    Tick(2);
    const DataTypes::Vector3 before = Position();

    LogCapture log;
    master->InitGripper("bus");
    const std::vector<std::string> info = log.Texts(INFO);
    EXPECT_TRUE(Contains(info, "Removing program due to tool change"));
    EXPECT_TRUE(Contains(info, "Gripper initialization:"));
    EXPECT_FALSE(master->m_ipo.IsProgramLoaded());
    EXPECT_EQ(StateSingleton::m_Instance.GetRobotGripperCopy(), "bus");
    EXPECT_EQ(calls->Count("AddTool 33 -4.5 12 0"), 1);
    EXPECT_EQ(master->m_protocol->GetToolAxisCount(), 1u);

    std::vector<Velkor::Kinematic::RobotKinematic*> copies = {master->m_kinematic.get(),
                                                               master->m_memoryKinematic.get(),
                                                               master->m_solveKinematic.get()};
    for (IPO* ipo : {&master->m_ipo, &master->m_logicIpo, &master->m_moveToIpo})
        copies.push_back(ipo->m_PathGenerator->kinematic.get());
    for (Velkor::Kinematic::RobotKinematic* copy : copies) {
        EXPECT_EQ(ToolOf(*copy).name, "bus");
        EXPECT_FLOAT_EQ(ToolOf(*copy).toolFrame.GetTranslation().z, 100.0f);
    }
    // The cycle's pose, and so "#position", now end at the tool's tip.
    Tick(2);
    const DataTypes::Vector3 after = Position();
    const float dx = after.x - before.x, dy = after.y - before.y, dz = after.z - before.z;
    EXPECT_NEAR(std::sqrt(dx * dx + dy * dy + dz * dz), 100.0f, 0.01f);
    // The new tool starts over.
    EXPECT_FLOAT_EQ(master->m_kinematic->tool.targetValue, 30.0f);
}

TEST_F(GripperTest, TheSameNameChangesNothingAndNoToolRemovesTheToolAxisOnce)
{
    MakeRobot();
    {
        LogCapture log;
        master->InitGripper(""); // the current (empty) name
        EXPECT_FALSE(Contains(log.Texts(INFO), "Gripper initialization:"));
    }
    master->InitGripper("bus");
    master->InitGripper("bus");
    EXPECT_EQ(calls->Count("AddTool 33 -4.5 12 0"), 1);

    LogCapture log;
    master->InitGripper("");
    EXPECT_TRUE(Contains(log.Texts(INFO), "No gripper attached to the robot"));
    EXPECT_EQ(calls->Count("RemoveTool -1"), 1);
    EXPECT_EQ(master->m_protocol->GetToolAxisCount(), 0u);
    EXPECT_TRUE(master->m_kinematic->tool.toolFrame.Equals(DataTypes::Matrix44(), 0.0f));
    master->InitGripper("");
    EXPECT_EQ(calls->Count("RemoveTool -1"), 1);
    EXPECT_EQ(StateSingleton::m_Instance.GetRobotGripperCopy(), "");
}

TEST_F(GripperTest, ADigitalToolDrivesItsOutputsFromItsValue)
{
    MakeRobot();
    master->InitGripper("digital");
    Tick();
    EXPECT_TRUE(Sent(ENABLE));
    EXPECT_FALSE(Sent(OPEN_CLOSE)); // value 30
    EXPECT_FLOAT_EQ(Value(), 30.0f);

    // By hand, with every interpreter stopped, the output moves the tool.
    master->SetManualDOut(OPEN_CLOSE, true);
    Tick();
    EXPECT_FLOAT_EQ(Value(), 100.0f);
    EXPECT_TRUE(Sent(OPEN_CLOSE));
    Tick(3);
    EXPECT_TRUE(Sent(OPEN_CLOSE));
    EXPECT_TRUE(Sent(ENABLE));

    // While a program runs the output alone is overwritten from the tool before it is sent.
    master->SetGripperPosition(0.0f);
    Tick();
    ASSERT_FLOAT_EQ(Value(), 0.0f);
    StartProgram(LONG_WAIT);
    master->SetManualDOut(OPEN_CLOSE, true);
    Tick();
    EXPECT_FALSE(Sent(OPEN_CLOSE));
    EXPECT_FLOAT_EQ(Value(), 0.0f);
}

TEST_F(GripperTest, TargetsFromClientsOnlyWhileStoppedAndFromProgramsWhileRunning)
{
    MakeRobot();
    master->InitGripper("digital");
    master->SetGripperPosition(40.0f);
    Tick();
    EXPECT_FLOAT_EQ(Value(), 40.0f);
    master->SetGripperPosition(NAN);
    Tick();
    EXPECT_FLOAT_EQ(Value(), 40.0f);

    StartProgram("  <Gripper Nr=\"1\" Position=\"80\"/>\n  <Wait Nr=\"2\" Type=\"Time\" Seconds=\"100\"/>\n");
    Tick(3);
    EXPECT_FLOAT_EQ(Value(), 80.0f);
    master->SetGripperPosition(10.0f); // ignored while the program runs
    Tick(2);
    EXPECT_FLOAT_EQ(Value(), 80.0f);
    // The hardware position goes out as the tool's set-point (scale 0.7).
    EXPECT_FLOAT_EQ(master->m_state.toolSetPoint[0], 56.0f);
}

TEST_F(GripperTest, AResetContinuesTheToolFromItsPosition)
{
    MakeRobot();
    master->InitGripper("digital");
    Tick();
    master->m_state.toolSetPoint[0] = 35.0f; // where the tool stands (scale 0.7)
    master->Reset();
    EXPECT_FLOAT_EQ(Value(), 50.0f);
    EXPECT_FLOAT_EQ(master->m_kinematic->tool.targetValue, 50.0f);
}

TEST_F(GripperTest, ToolChangesBesideTheRunningCycleMoveRequestsAndPLCResets)
{
    constexpr int PLC_ENABLE = 10;
    MakeRobot();
    WriteProgram("move.xml", "  <Joint Nr=\"1\" AbortCondition=\"false\" velPercent=\"50\" a1=\"20\" a2=\"-30\" "
                             "a3=\"120\" a5=\"30\"/>\n"
                             "  <Joint Nr=\"2\" AbortCondition=\"false\" velPercent=\"50\" a1=\"0\" a2=\"-30\" "
                             "a3=\"120\" a5=\"30\"/>\n");
    StateSingleton::m_Instance.m_PLCInEnableNumber = PLC_ENABLE;
    StateSingleton::m_Instance.m_PLCInterfaceActive = true;
    calls->reportInputs = true;
    StartTimer();

    std::atomic<bool> stop{false};
    VelkorTest::BoundedThread changer([&] {
        const std::vector<std::string> names = {"bus", "digital", ""};
        for (std::size_t i = 0; !stop.load(); ++i) {
            master->InitGripper(names[i % names.size()]);
            master->SetGripperPosition(static_cast<float>(i % 100));
            master->SetManualDOut(5, i % 2 == 0);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    // At least 1.5 s of rounds, and on until a rising edge has reset the
    // robot (a loaded machine runs few cycles in that time).
    const auto least = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
    const auto bound = least + std::chrono::seconds(60);
    int rounds = 0;
    while ((std::chrono::steady_clock::now() < least || calls->Count("ResetError") == 0) &&
           std::chrono::steady_clock::now() < bound) {
        if (master->m_moveToIpo.LoadProgramSynchronous("move.xml", true) == 0)
            master->m_moveToIpo.Start();
        calls->SetInput(PLC_ENABLE, rounds % 2 == 0); // a rising edge resets the enabled robot
        std::this_thread::sleep_for(std::chrono::milliseconds(15));
        ++rounds;
    }
    stop = true;
    changer.join();

    // Every copy ends with the last tool. The cycle takes the copies at a
    // tick boundary; they are the cycle's own, so they are read once the
    // timer has stopped.
    master->InitGripper("digital");
    ASSERT_TRUE(VelkorTest::WaitUntil([&] { return !master->m_kinematicHandOver.Pending(); }));
    master->m_timer->Stop();
    EXPECT_EQ(master->m_kinematic->tool.name, "digital");
    EXPECT_EQ(master->m_moveToIpo.m_PathGenerator->kinematic->tool.name, "digital");
    EXPECT_EQ(master->m_memoryKinematic->tool.name, "digital");
    EXPECT_GT(calls->Count("ResetError"), 0);
}

} // namespace
