// The robot master as the JointToCart commands' kinematic source: solves on a
// private copy of its kinematic, never on the kinematic the cycle uses, and
// refreshed whenever the kinematic's configuration changes.

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <tinyxml2.h>

#include "CycleTestSupport.h"
#include "MasterTestSupport.h"
#include "programs/CommandJointToCart.h"
#include "programs/CycleThread.h"
#include "support/BlockedCall.h"
#include "support/BoundedThread.h"
#include "support/ThreadHold.h"

namespace {

using DataTypes::Matrix44;
using DataTypes::RobotState;
using Velkor::RobotMaster;
using Velkor::Hardware::ExternalAxis;
using Velkor::Programs::CommandJointToCart;
using Velkor::Programs::CycleThread;
using Velkor::Programs::IPO;
using VelkorTest::ThreadHold;

using Joints = std::array<float, 9>;

// Joints near the cycle tests' start posture, in the same configuration and
// within one cycle's step of it (the logic interpreter steps a copy of the
// cycle's state that starts from the set-point every cycle).
constexpr Joints GOAL{0.5f, -29.7f, 119.6f, 0.3f, 30.4f, 0.2f, 0, 0, 0};

class KinematicSourceTest : public VelkorTest::CycleTest {
protected:
    // The tool pose of the master's configuration at these joints (a clone;
    // the cycle's own kinematic is not read while the timer may run).
    Matrix44 PoseOf(const Joints& joints)
    {
        const std::lock_guard lock(master->m_kinematicMutex);
        std::unique_ptr<Velkor::Kinematic::RobotKinematic> copy(master->ConfigurationKinematic()->clone());
        copy->SetJoints(joints, true);
        return copy->pose;
    }

    Joints RobotKinematicJoints()
    {
        const std::lock_guard lock(master->m_kinematicMutex);
        Joints joints{};
        master->m_kinematic->GetJoints(joints);
        return joints;
    }

    // A JointToCart to the pose of GOAL.
    std::string Element()
    {
        const Matrix44 pose = PoseOf(GOAL);
        float a = 0, b = 0, c = 0;
        pose.GetABCDeg(&a, &b, &c);
        const auto number = [](float v) { return std::to_string(static_cast<double>(v)); };
        return "<JointToCart Nr=\"1\" x=\"" + number(pose(0, 3)) + "\" y=\"" + number(pose(1, 3)) + "\" z=\"" +
               number(pose(2, 3)) + "\" a=\"" + number(a) + "\" b=\"" + number(b) + "\" c=\"" + number(c) +
               "\" velPercent=\"100\" acc=\"50\" AbortCondition=\"false\"/>";
    }

    std::shared_ptr<CommandJointToCart> Command()
    {
        auto command = std::make_shared<CommandJointToCart>(nullptr, "#base");
        tinyxml2::XMLDocument document;
        document.Parse(Element().c_str());
        command->ReadXML(document.RootElement(), true);
        command->m_Successor[0] = 5;
        return command;
    }

    static ExternalAxis Axis(int number)
    {
        ExternalAxis axis;
        axis.Number = number;
        axis.ID = 0x70 + number; // past the robot axes' 0x10 to 0x60
        axis.VelMax = 50.0;
        return axis;
    }
};

TEST_F(KinematicSourceTest, ALogicProgramsJointToCartLeavesTheRobotAndItsSetPointAlone)
{
    MakeRobot();
    tmp.Write("Data/Programs/logic.xml",
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Program>\n" + Element() + "\n</Program>\n");
    ASSERT_EQ(master->m_logicIpo.LoadProgramSynchronous("logic.xml", true), 0);
    master->m_logicIpo.m_ReplayMode = IPO::SINGLE;
    master->m_logicIpo.Start();
    const Joints kinematicBefore = RobotKinematicJoints();
    for (int i = 0; i < 5000 && master->m_logicIpo.GetRunState() == IPO::RUNNING; ++i) {
        Tick();
        ASSERT_EQ(master->m_state.jointsSetPoint, START);
    }
    EXPECT_EQ(master->m_logicIpo.GetRunState(), IPO::STOPPED);
    EXPECT_EQ(RobotKinematicJoints(), kinematicBefore);
    EXPECT_TRUE(PoseOf(master->m_logicState.jointsSetPoint).Equals(PoseOf(GOAL), 1e-3f));
    RobotState published;
    master->UpdateRobotState(published);
    EXPECT_EQ(published.jointsSetPoint, START);
}

TEST_F(KinematicSourceTest, ACopyInUseDelaysTheCycleAndMakesOtherThreadsWait)
{
    MakeRobot();
    auto command = Command();
    RobotState state = master->m_state;
    {
        ThreadHold held([&](const ThreadHold::Keep& keep) {
            const std::lock_guard lock(master->m_solveKinematicMutex);
            keep();
        });
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(command->Interpolate(10, 100, &state), -1);
        EXPECT_TRUE(command->m_FirstCall);
        EXPECT_EQ(state.jointsSetPoint, START);

        // Off the cycle a plan waits for the copy.
        Joints planned{};
        VelkorTest::BlockedCall planner([&] {
            RobotState target;
            float v = 0, j = 0, a = 0, s = 0;
            command->GetTargetPosition(&target, &target, v, j, a, s);
            planned = target.jointsSetPoint;
        });
        EXPECT_TRUE(planner.Waits());
        held.Release();
        planner.Get();
        EXPECT_TRUE(PoseOf(planned).Equals(PoseOf(GOAL), 1e-3f));
    }
    EXPECT_EQ(command->Interpolate(10, 100, &state), -1);
    EXPECT_FALSE(command->m_FirstCall);
}

TEST_F(KinematicSourceTest, PlansRunBesideTheTimerAndExternalAxisChanges)
{
    CycleThread::SetCurrent(false);
    MakeRobot();
    master->StartMainLoop();
    auto command = Command();
    const Matrix44 goal = PoseOf(GOAL);

    std::atomic<bool> stop{false};
    VelkorTest::BoundedThread axes([&] {
        while (!stop.load()) {
            master->SetExternalAxis(Axis(0));
            master->RemoveExternalAxis(0);
            master->SetExternalAxis(Axis(0));
            master->ClearExternalAxes();
            master->InitExternalJoints();
        }
    });
    int failures = 0;
    for (int i = 0; i < 300; ++i) {
        RobotState target;
        float v = 0, j = 0, a = 0, s = 0;
        try {
            command->GetTargetPosition(&target, &target, v, j, a, s);
            Joints robot = target.jointsSetPoint;
            robot[6] = robot[7] = robot[8] = 0;
            failures += PoseOf(robot).Equals(goal, 1e-3f) ? 0 : 1;
        } catch (const std::exception& error) {
            ADD_FAILURE() << error.what();
            ++failures;
        }
    }
    stop = true;
    axes.join();
    EXPECT_EQ(failures, 0);
    master.reset();
}

} // namespace
