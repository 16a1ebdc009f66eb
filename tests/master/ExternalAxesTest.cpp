// The robot master's external axes: records, defined flags, what reaches
// the protocol and the kinematic, and the limits every change brings along.
#include <chrono>
#include <cmath>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "hardware/CanModule.h"
#include "master/RobotMaster.h"
#include "support/BoundedThread.h"
#include "support/LogCapture.h"
#include "support/SetPointChecker.h"
#include "support/ThrownText.h"
#include "CycleTestSupport.h"
#include "MasterTestSupport.h"

namespace {

using namespace VelkorTest;
using Velkor::RobotMaster;
using Velkor::Hardware::ExternalAxis;
using Velkor::Logging::ERROR;
using Velkor::Logging::INFO;

class ExternalAxesTest : public MasterTest {
protected:
    void SetUp() override
    {
        MasterTest::SetUp();
        master = std::make_unique<RobotMaster>(0, true);
        auto protocol = std::make_unique<RecordingProtocol>();
        record = protocol->Record();
        master->m_protocol = std::move(protocol);
    }
    static ExternalAxis Axis(int number, double velMax = 50.0)
    {
        ExternalAxis axis;
        axis.Number = number;
        axis.ID = 0x60 + number;
        axis.VelMax = velMax;
        return axis;
    }

    static int IdOf(const std::shared_ptr<Velkor::Hardware::AxisModule>& axis)
    {
        return std::dynamic_pointer_cast<Velkor::Hardware::CanModule>(axis)->m_CanId.GetId();
    }

    std::unique_ptr<RobotMaster> master;
    std::shared_ptr<ProtocolRecord> record;
};

// Every axis stands under its own number: E2 needs no E1, and removing E1
// leaves E2 where it is.
TEST_F(ExternalAxesTest, AxesAreDefinedAndCountedByTheirNumber)
{
    master->SetExternalAxis(Axis(1));
    EXPECT_EQ(master->GetExternalAxis(1).ID, 0x61);
    EXPECT_TRUE(master->IsExternalAxisDefined(1));
    EXPECT_EQ(master->GetExternalAxisCount(), 1);
    ASSERT_EQ(master->m_protocol->GetExternalAxisCount(), 1u);
    EXPECT_EQ(master->m_protocol->GetExternalAxis(0)->m_ExternalNumber, 1);
    EXPECT_TRUE(master->m_kinematic->externalAxisDefined[1]);
    EXPECT_FALSE(master->m_kinematic->externalAxisDefined[0]);

    master->SetExternalAxis(Axis(0));
    EXPECT_EQ(master->GetExternalAxisCount(), 2);
    master->SetExternalAxis(Axis(2));
    EXPECT_EQ(master->GetExternalAxisCount(), 3);
    master->RemoveExternalAxis(0);
    EXPECT_EQ(master->GetExternalAxisCount(), 2);
    EXPECT_EQ(master->m_protocol->FindExternalAxis(0), nullptr);
    EXPECT_EQ(master->m_protocol->FindExternalAxis(1)->m_MaxVelocity.load(), 50.0);
    EXPECT_TRUE(master->m_kinematic->externalAxisDefined[1]);
    EXPECT_TRUE(master->m_kinematic->externalAxisDefined[2]);
    EXPECT_EQ(master->m_kinematic->maxJointVelocities[7], 50.0f);
}

// An axis the protocol refuses is refused as a whole: the caller gets the
// protocol's text, the master and the kinematic keep what they had.
TEST_F(ExternalAxesTest, AnAxisTheProtocolRefusesIsNotKept)
{
    master->SetExternalAxis(Axis(0));
    ExternalAxis taken = Axis(2);
    taken.ID = 0x60;
    EXPECT_EQ(ThrownText<std::invalid_argument>([&] { master->SetExternalAxis(taken); }),
              "Simulation: CAN ID 0x60 of External Joint 2 is already used by external axis E1");
    EXPECT_FALSE(master->IsExternalAxisDefined(2));
    EXPECT_FALSE(master->m_kinematic->externalAxisDefined[2]);
    EXPECT_EQ(master->GetExternalAxisCount(), 1);

    ExternalAxis changed = Axis(0, 99.0);
    changed.Number = 5; // the master's own range check: only logged
    master->SetExternalAxis(changed);
    master->SetExternalAxis(Axis(1));
    changed = Axis(1, 99.0);
    changed.ID = 0x60;
    EXPECT_THROW(master->SetExternalAxis(changed), std::invalid_argument);
    EXPECT_EQ(master->GetExternalAxis(1).ID, 0x61);
    EXPECT_EQ(master->GetExternalAxis(1).VelMax, 50.0);
    EXPECT_EQ(IdOf(master->m_protocol->FindExternalAxis(1)), 0x61);
}

TEST_F(ExternalAxesTest, SettingAnAxisAgainActsOnlyOnAChange)
{
    LogCapture log;
    const ExternalAxis axis = Axis(0);
    master->SetExternalAxis(axis);
    master->SetExternalAxis(axis);
    auto infos = log.Texts(INFO);
    EXPECT_EQ(Count(infos, "Adding external axis: " + axis.ToString()), 1);
    EXPECT_EQ(record->addExternalJoint.load(), 1);
    EXPECT_EQ(record->addedExternalIndices, std::vector<int>{0});

    ExternalAxis changed = axis;
    changed.MotionMode = ExternalAxis::Velocity;
    master->SetExternalAxis(changed);
    infos = log.Texts(INFO);
    EXPECT_EQ(Count(infos, "Changing external axis: " + changed.ToString()), 1);
    EXPECT_EQ(record->addExternalJoint.load(), 2);
    EXPECT_EQ(master->GetExternalAxisMotionMode(0), ExternalAxis::Velocity);
    EXPECT_EQ(master->GetExternalAxis(0).MotionMode, ExternalAxis::Velocity);
}

TEST_F(ExternalAxesTest, InvalidAndUndefinedNumbers)
{
    LogCapture log;
    master->SetExternalAxis(Axis(3));
    EXPECT_TRUE(Contains(log.Texts(ERROR), "RobotMaster: External axis number out of range"));
    EXPECT_EQ(record->addExternalJoint.load(), 0);

    EXPECT_EQ(ThrownText<std::out_of_range>([&] { master->GetExternalAxis(-1); }),
              "external axis number out of range");
    EXPECT_EQ(ThrownText<std::out_of_range>([&] { master->RemoveExternalAxis(3); }),
              "external axis number out of range");
    EXPECT_EQ(ThrownText<std::invalid_argument>([&] { master->GetExternalAxis(1); }), "external axis 1 is not defined");

    // Removing an undefined axis neither logs nor calls the protocol.
    master->RemoveExternalAxis(2);
    EXPECT_TRUE(log.Take().empty());
    EXPECT_EQ(record->removeExternalJoint.load(), 0);
}

TEST_F(ExternalAxesTest, RemovingAndClearing)
{
    master->SetExternalAxis(Axis(0));
    master->SetExternalAxis(Axis(1));
    LogCapture log;
    master->RemoveExternalAxis(0);
    EXPECT_TRUE(Contains(log.Texts(INFO), "Removing external axis 0"));
    EXPECT_EQ(record->removeExternalJoint.load(), 1);
    EXPECT_FALSE(master->IsExternalAxisDefined(0));
    EXPECT_TRUE(master->IsExternalAxisDefined(1));

    master->ClearExternalAxes();
    EXPECT_FALSE(master->IsExternalAxisDefined(1));
    EXPECT_EQ(record->removeExternalJoint.load(), 2); // the one module left
    EXPECT_EQ(master->m_protocol->GetExternalAxisCount(), 0u);
    EXPECT_EQ(master->m_kinematic->nrOfExternalAxes, 0);

    // On a protocol without external modules only the line and the flags.
    master->SetExternalAxis(Axis(0));
    master->m_protocol->RemoveExternalJoint(0);
    const int removals = record->removeExternalJoint.load();
    master->ClearExternalAxes();
    EXPECT_TRUE(Contains(log.Texts(INFO), "Clearing external axes"));
    EXPECT_EQ(record->removeExternalJoint.load(), removals);
    EXPECT_EQ(master->GetExternalAxisCount(), 0);
}

TEST_F(ExternalAxesTest, InitExternalJointsHandsTheDefinedAxesOnAgain)
{
    master->SetExternalAxis(Axis(0));
    master->SetExternalAxis(Axis(2));
    record->addedExternalIndices.clear();
    master->InitExternalJoints();
    EXPECT_EQ(record->addedExternalIndices, (std::vector<int>{-1, -1}));
    EXPECT_EQ(IdOf(master->m_protocol->FindExternalAxis(2)), 0x62);
}

// Limits are magnitudes: a negative one from a client is kept as 0, never
// as a reversed motion. An axis the protocol refuses when the axes are handed
// on again leaves no limit behind in the kinematic.
TEST_F(ExternalAxesTest, NoAxisLeavesALimitThatWouldMoveItWrongly)
{
    ExternalAxis reversed = Axis(0, -20.0);
    reversed.Acc = -100.0;
    reversed.AccInc = -1000.0;
    master->SetExternalAxis(reversed);
    const ExternalAxis kept = master->GetExternalAxis(0);
    EXPECT_EQ(kept.VelMax, 0.0);
    EXPECT_EQ(kept.Acc, 0.0);
    EXPECT_EQ(kept.AccInc, 0.0);
    EXPECT_EQ(master->m_kinematic->maxJointVelocities[6], 0.0f);
    EXPECT_EQ(master->m_maxJointVelocity[6], 0.0);

    master->SetExternalAxis(Axis(1, 30.0));
    EXPECT_EQ(master->m_maxJointVelocity[7], 30.0);
    // E2's identifier is taken on the new protocol: refused there, gone here.
    auto protocol = std::make_unique<RecordingProtocol>();
    ExternalAxis other = Axis(2);
    other.ID = 0x61;
    protocol->AddExternalJoint(other, -1);
    master->m_protocol = std::move(protocol);
    master->InitExternalJoints();
    EXPECT_FALSE(master->IsExternalAxisDefined(1));
    EXPECT_FALSE(master->m_kinematic->externalAxisDefined[1]);
    EXPECT_EQ(master->m_kinematic->maxJointVelocities[7], 0.0f);
    EXPECT_EQ(master->m_maxJointVelocity[7], 0.0);
    EXPECT_EQ(master->m_protocol->GetJointVelocityLimit(7), 0.0);
}

TEST_F(ExternalAxesTest, RecordsChangeWhileOtherThreadsReadThem)
{
    // A CRI thread replaces whole records while the cycle's lock-free readers
    // and a copying reader run; every copy is one of the written records.
    std::atomic<bool> stop{false};
    VelkorTest::BoundedThread reader([&] {
        while (!stop) {
            if (master->IsExternalAxisDefined(0)) {
                const ExternalAxis copy = master->GetExternalAxis(0);
                EXPECT_TRUE(copy.VelMax == 10.0 || copy.VelMax == 20.0) << copy.VelMax;
                EXPECT_EQ(copy.ID, copy.VelMax == 10.0 ? 0x60 : 0x61);
            }
            master->GetExternalAxisMotionMode(0);
            master->GetExternalAxisCount();
        }
    });
    for (int i = 0; i < 200; ++i) {
        ExternalAxis axis = Axis(0, i % 2 == 0 ? 10.0 : 20.0);
        axis.ID = i % 2 == 0 ? 0x60 : 0x61;
        master->SetExternalAxis(axis);
    }
    stop = true;
    reader.join();
}


// A running six-axis robot on the simulated hardware with E1 configured
// while it runs; the test's thread is the cycle.
class ExternalAxisLimitsTest : public CycleTest {
protected:
    static constexpr std::size_t E1 = 6;

    static ExternalAxis Linear(double velMax)
    {
        ExternalAxis axis;
        axis.Number = 0;
        axis.ID = 0x70;
        axis.MotionMode = ExternalAxis::Position;
        axis.Min = -10000.0;
        axis.Max = 10000.0;
        axis.VelMax = velMax;
        axis.Acc = 100.0;
        axis.AccInc = 1000.0;
        return axis;
    }

    // E1 jogged at 100 % for `ticks` cycles; its fastest speed per second,
    // measured from the simulated joints the protocol reports.
    double JogE1(int ticks)
    {
        std::array<float, 9> values{};
        values[E1] = 100.0f;
        double fastest = 0.0;
        float before = master->m_state.jointsCurrent[E1];
        for (int i = 0; i < ticks; ++i) {
            master->SetJogValues(values);
            Tick();
            const float now = master->m_state.jointsCurrent[E1];
            fastest = std::max(fastest, std::fabs(now - before) * 1000.0 / master->m_cycleTimeMS);
            before = now;
        }
        master->SetJogValues({});
        Tick(2);
        return fastest;
    }

    // Loads "<name>" with one joint motion of E1 to `e1` at full speed, the
    // arm standing where it is.
    void LoadE1Program(const std::string& name, float e1)
    {
        tmp.Write("Data/Programs/" + name,
                  "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Program>\n"
                  "  <Joint Nr=\"1\" AbortCondition=\"false\" velPercent=\"100\" a1=\"0\" a2=\"-30\" a3=\"120\" "
                  "a4=\"0\" a5=\"30\" a6=\"0\" e1=\"" + std::to_string(e1) + "\"/>\n</Program>\n");
        ASSERT_EQ(master->m_ipo.LoadProgramSynchronous(name, true), 0);
    }

    // Runs the loaded program to its end; every measured sample goes to a
    // checker of E1 against `velMax` and `acc`, the arm against its own limits.
    SetPointChecker RunChecked(double velMax, double acc)
    {
        SetPointLimits limits;
        limits.cycleMs = master->m_cycleTimeMS;
        limits.joints = 7;
        for (std::size_t j = 0; j < 6; ++j) {
            limits.jointVel[j] = static_cast<float>(master->m_maxJointVelocity[j]);
            limits.jointAcc[j] = static_cast<float>(master->m_maxJointAcceleration[j]);
        }
        limits.jointVel[E1] = static_cast<float>(velMax);
        limits.jointAcc[E1] = static_cast<float>(acc);
        SetPointChecker checker(limits);
        master->m_ipo.m_ReplayMode = Velkor::Programs::IPO::SINGLE;
        master->m_ipo.Start();
        EXPECT_EQ(master->m_ipo.GetRunState(), Velkor::Programs::IPO::RUNNING);
        // The plan runs on a thread of its own: the bound is on wall time,
        // only so that a motion that never ends fails.
        const auto end = std::chrono::steady_clock::now() + HANG_BOUND;
        while (master->m_ipo.GetRunState() == Velkor::Programs::IPO::RUNNING &&
               std::chrono::steady_clock::now() < end) {
            Tick();
            SetPointSample sample;
            sample.joints = master->m_state.jointsCurrent;
            sample.jointLimited = true;
            checker.Add(sample);
            std::this_thread::yield();
        }
        Tick(2);
        EXPECT_EQ(master->m_ipo.GetRunState(), Velkor::Programs::IPO::STOPPED);
        return checker;
    }
};

// Set while the robot runs, changed and changed back: the jog of E1 goes at
// its own limit each time, and the protocol and the interpreters hold it too.
TEST_F(ExternalAxisLimitsTest, AJoggedAxisFollowsItsOwnVelocityLimit)
{
    MakeRobot();
    for (const double velMax : {5.0, 50.0, 5.0}) {
        master->SetExternalAxis(Linear(velMax));
        const double speed = JogE1(100);
        EXPECT_LE(speed, velMax * 1.001) << "VelMax " << velMax;
        EXPECT_GE(speed, velMax * 0.999) << "VelMax " << velMax;
        EXPECT_EQ(master->m_protocol->GetJointVelocityLimit(E1), velMax);
        for (Velkor::Programs::IPO* ipo : {&master->m_ipo, &master->m_logicIpo, &master->m_moveToIpo})
            EXPECT_EQ(ipo->JointMaxVelocities()[E1], velMax);
    }

    // A removed axis's slot keeps no limit that would move it.
    master->RemoveExternalAxis(0);
    EXPECT_EQ(JogE1(20), 0.0);
    EXPECT_EQ(master->m_maxJointVelocity[E1], 0.0);
    EXPECT_EQ(master->m_protocol->GetJointVelocityLimit(E1), 0.0);
    EXPECT_EQ(master->m_ipo.JointMaxVelocities()[E1], 0.0);

    master->SetExternalAxis(Linear(50.0));
    EXPECT_GE(JogE1(20), 49.0);
    master->ClearExternalAxes();
    EXPECT_EQ(JogE1(20), 0.0);
    EXPECT_EQ(master->m_moveToIpo.JointMaxVelocities()[E1], 0.0);
}

// A program moving E1 after the axis changed keeps the new limit, also one
// loaded before the change; each runs at its limit, not below.
TEST_F(ExternalAxisLimitsTest, AProgramMovingTheAxisKeepsItsNewLimit)
{
    MakeRobot();
    master->SetExternalAxis(Linear(50.0));
    LoadE1Program("fast.xml", 60.0f);
    SetPointChecker fast = RunChecked(50.0, 100.0);
    EXPECT_EQ(fast.FailureCount(), 0u) << fast.Report();
    EXPECT_GT(fast.WorstVelocityRatio(), 0.9);
    EXPECT_NEAR(master->m_state.jointsCurrent[E1], 60.0f, 1e-3f);

    LoadE1Program("back.xml", 40.0f);
    master->SetExternalAxis(Linear(5.0));
    SetPointChecker slow = RunChecked(5.0, 100.0);
    EXPECT_EQ(slow.FailureCount(), 0u) << slow.Report();
    EXPECT_GT(slow.WorstVelocityRatio(), 0.9);
    EXPECT_NEAR(master->m_state.jointsCurrent[E1], 40.0f, 1e-3f);
}

} // namespace
