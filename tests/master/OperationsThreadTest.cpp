// The robot operations on other threads while the cycle timer runs: holds
// seen from the protocol's side, the brake sent before the modules lose
// power, loading and starting beside the cycle, the reference-all sequence
// beside the ticking cycle, and operations in a loop against it.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "OperationsTestSupport.h"
#include "support/BoundedThread.h"

namespace {

using namespace VelkorTest;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Velkor::StateSingleton;
using Velkor::Programs::IPO;

class OperationsThreadTest : public OperationsTest {
protected:
    // Starts the timer and waits until the cycle exchanges with the protocol.
    void Run()
    {
        StartTimer();
        const int before = calls->Count("SetJoints");
        ASSERT_TRUE(WaitUntil([&] { return calls->Count("SetJoints") >= before + 3; }));
    }

    // The cycle's set-point exchanges from..to.
    int SetPointsBetween(Clock::time_point from, Clock::time_point to)
    {
        int count = 0;
        for (const auto& call : calls->Calls("SetJoints"))
            count += call.at >= from && call.at <= to ? 1 : 0;
        return count;
    }
};

TEST_F(OperationsThreadTest, OverlappingHoldsKeepTheCycleHeldUntilTheLastEnds)
{
    MakeRobot();
    Run();
    // Enabling (21 ms) starts as the alignment (100 ms) does.
    std::promise<void> aligning;
    auto enabling = std::async(std::launch::async, [&, started = aligning.get_future()] {
        started.wait();
        master->EnableMotors(true);
    });
    aligning.set_value();
    master->AlignMotors();
    const Clock::time_point end = Clock::now();
    VelkorTest::GetWithin(enabling);

    // The alignment's hold began at least its 50 ms settle before it called
    // the protocol (a clock read before the call could be taken ticks before
    // the hold on a loaded machine). A cycle already under way may still send
    // once at the start; a cycle let go when the enabling ended would send
    // again and again.
    const auto aligned = calls->Calls("AlignMotors");
    ASSERT_EQ(aligned.size(), 1u);
    EXPECT_LE(SetPointsBetween(aligned[0].at - 45ms, end), 1);
    EXPECT_FALSE(master->IsCycleHeld());
    EXPECT_TRUE(WaitUntil([&] { return SetPointsBetween(end, Clock::now()) > 0; }));
}

TEST_F(OperationsThreadTest, ResetHoldsTheCycleAroundTheErrorResetAndTheJoints)
{
    MakeRobot();
    Run();
    master->Reset();
    const auto reset = calls->Calls("ResetError");
    ASSERT_EQ(reset.size(), 1u);
    EXPECT_EQ(SetPointsBetween(reset[0].at - 15ms, reset[0].at + 1ms), 0);
    EXPECT_FALSE(master->IsCycleHeld());
}

TEST_F(OperationsThreadTest, DisablingSendsTheAppliedBrakeBeforeTheModulesLosePower)
{
    MakeRobot(Options().Brake().CycleTime(20));
    Run();
    master->SetBrake(true, true);
    const std::uint64_t brake = std::uint64_t{1} << BRAKE;
    Clock::time_point released{};
    ASSERT_TRUE(WaitUntil([&] {
        const auto sent = calls->Calls("SetDigitalOutputs");
        if (sent.empty() || (sent.back().outputs & brake) == 0)
            return false;
        released = sent.back().at;
        return true;
    }));

    const Clock::time_point asked = Clock::now();
    master->EnableMotors(false);
    const auto disabled = calls->Calls("EnableMotors(false)");
    ASSERT_EQ(disabled.size(), 1u);
    // The outputs with the brake applied went out, and set-points after them
    // (which carry the output bytes of some protocols), before the modules were disabled.
    Clock::time_point brakeSent{};
    for (const auto& call : calls->Calls("SetDigitalOutputs"))
        if ((call.outputs & brake) == 0 && call.at > released && call.at < disabled[0].at &&
            brakeSent == Clock::time_point{})
            brakeSent = call.at;
    if (brakeSent != Clock::time_point{} && SetPointsBetween(brakeSent, disabled[0].at) > 0)
        return;
    // Only a cycle later than the wait's bound (two periods and 10 ms, then
    // the 20 ms hold) lets the disable go first: the wait must have run to it.
    EXPECT_GE(disabled[0].at - asked, 2 * 20ms + 10ms + 20ms)
        << "the modules were disabled before the cycle carried the applied brake";
}

TEST_F(OperationsThreadTest, ALoadedProgramRunsToItsEndBesideTheCycle)
{
    MakeRobot();
    WriteProgram("two.xml", TWO_WAITS);
    master->m_ipo.m_ReplayMode = IPO::SINGLE;
    master->m_ipo.m_ResultCallback = &ResultEvents::Record;
    Run();
    master->LoadProgramAndStartAsync("two.xml", IPO::USER);
    EXPECT_TRUE(WaitUntil([&] { return !ResultEvents::Texts(Velkor::EXECEND).empty(); }));
    EXPECT_EQ(ResultEvents::Texts(Velkor::EXECEND), std::vector<std::string>{"PLAN"});
    EXPECT_EQ(master->m_ipo.GetRunState(), IPO::STOPPED);
}

TEST_F(OperationsThreadTest, AStopWhileTheTimerRunsIsNoPause)
{
    MakeRobot();
    WriteProgram("one.xml", LONG_WAIT);
    master->m_ipo.m_ResultCallback = &ResultEvents::Record;
    ASSERT_EQ(master->m_ipo.LoadProgramSynchronous("one.xml", true), 0);
    Run();
    master->StartProgram();
    ASSERT_TRUE(WaitUntil([&] { return master->m_lastRunState.load() == IPO::RUNNING; }));
    master->StopProgram(IPO::USER);
    const int after = calls->Count("SetJoints");
    ASSERT_TRUE(WaitUntil([&] { return calls->Count("SetJoints") >= after + 5; }));
    EXPECT_TRUE(ResultEvents::Texts(Velkor::EXECPAUSE).empty());
    EXPECT_EQ(master->m_ipo.m_LastStopReason.load(), IPO::USER);
    EXPECT_EQ(master->m_lastRunState.load(), IPO::STOPPED);
}

// Each joint of the reference-all sequence is referenced beside the cycle:
// while a joint's referencing holds the exchange, the cycle goes on
// publishing and clocking the bus; joints, texts and calls keep the order
// of the sequence (the reset of the references and the enable first).
TEST_F(OperationsThreadTest, TheCycleTicksOnWhileTheSequenceReferencesEachJoint)
{
    // Each referencing of the sequence (after the enable) waits where it is
    // called for five further publications and bus clocks.
    struct Watch {
        std::atomic<Velkor::RobotMaster*> master{nullptr};
        std::atomic<bool> enabled{false};
        std::atomic<int> tickedAlong{0};
        std::atomic<int> onCycle{0};
    };
    auto watch = std::make_shared<Watch>();
    OperationsRecord* record = calls.get();
    calls->onCall = [watch, record](const std::string& name) {
        Velkor::RobotMaster* robot = watch->master.load();
        if (robot == nullptr)
            return;
        if (name == "EnableMotors(true)")
            watch->enabled = true;
        if (name != "ReferenceSingleJoint" || !watch->enabled.load())
            return;
        if (Velkor::Programs::CycleThread::IsCurrent())
            ++watch->onCycle;
        DataTypes::RobotState state;
        const std::uint64_t published = robot->UpdateRobotState(state);
        const int syncs = record->syncs.load();
        if (WaitUntil([&] { return robot->UpdateRobotState(state) >= published + 5 && record->syncs.load() >= syncs + 5; },
                      3s))
            ++watch->tickedAlong;
    };
    MakeRobot();
    StateSingleton& shared = StateSingleton::m_Instance;
    const std::vector<int> sequence{2, 0, 1};
    for (std::size_t i = 0; i < StateSingleton::JOINT_COUNT; ++i) {
        shared.m_PLCJointToRef[i] = i < sequence.size() ? sequence[i] : -1;
        shared.m_PLCRefDelay[i] = 0;
    }
    Run();
    ShownMessages shown;
    LogCapture log;
    calls->Clear();
    watch->master = master.get();

    master->ReferenceAllJoints(false);
    ASSERT_TRUE(WaitUntil([&] { return calls->Count("ReferenceSingleJoint") == 6 && !master->IsReferencingAll(); }));
    watch->master = nullptr;
    EXPECT_EQ(watch->tickedAlong.load(), 3) << "the cycle stood while a joint was referenced";
    EXPECT_EQ(watch->onCycle.load(), 0);

    // The reset hands the sequence's joints to the modules again, then the
    // enable, then the sequence itself.
    std::vector<std::string> order;
    for (const auto& call : calls->Calls()) {
        if (call.name == "ReferenceSingleJoint") {
            for (int joint : sequence)
                if (call.axis == master->m_protocol->GetAxis(static_cast<unsigned>(joint)).get())
                    order.push_back("A" + std::to_string(joint + 1));
        } else if (call.name == "ReferenceReset" || call.name == "EnableMotors(true)") {
            order.push_back(call.name);
        }
    }
    EXPECT_EQ(order, (std::vector<std::string>{"ReferenceReset", "A3", "A1", "A2", "EnableMotors(true)", "A3", "A1",
                                               "A2"}));
    EXPECT_EQ(shown.Take(),
              (std::vector<std::string>{"Ref All Joints", "Ref Joint A3", "Ref Joint A1", "Ref Joint A2"}));
    Velkor::CycleNotices::Deliver(); // the cycle's lines are handed over, written off it
    std::vector<std::string> logged;
    for (const std::string& text : log.Texts(Velkor::Logging::INFO))
        if (text.rfind("Referencing joint", 0) == 0)
            logged.push_back(text);
    EXPECT_EQ(logged, (std::vector<std::string>{"Referencing joint 2", "Referencing joint 0", "Referencing joint 1"}));
    EXPECT_FALSE(master->IsCycleHeld());
}

TEST_F(OperationsThreadTest, OperationsInALoopAgainstTheRunningSequence)
{
    MakeRobot(Options().Brake());
    StateSingleton& shared = StateSingleton::m_Instance;
    for (std::size_t i = 0; i < StateSingleton::JOINT_COUNT; ++i) {
        shared.m_PLCJointToRef[i] = i < 6 ? static_cast<int>(i) : -1;
        shared.m_PLCRefDelay[i] = 0;
    }
    master->m_enableBeforeRefAll = false;
    Run();

    std::atomic<bool> stop{false};
    auto pauser = std::async(std::launch::async, [&] {
        while (!stop) {
            master->PauseProgram(IPO::USER);
            master->StopProgram(IPO::USER);
            std::this_thread::sleep_for(3ms);
        }
    });
    // At least 1.5 s of rounds, and on until the sequence has referenced a
    // joint (a loaded machine runs few cycles in that time).
    const Clock::time_point least = Clock::now() + 1500ms;
    const Clock::time_point bound = least + 60s;
    int rounds = 0;
    while ((Clock::now() < least || calls->Count("ReferenceSingleJoint") == 0) && Clock::now() < bound) {
        master->ReferenceAllJoints(rounds % 2 == 0);
        master->SetBrake(true, true);
        std::this_thread::sleep_for(5ms);
        master->SetBrake(true, false);
        master->SetBrake(false, false);
        master->SetBrake(true, true);
        if (rounds % 3 == 2)
            master->Reset();
        ++rounds;
    }
    stop = true;
    VelkorTest::GetWithin(pauser);

    EXPECT_GT(calls->Count("ReferenceSingleJoint"), 0);
    master->Reset();
    EXPECT_FALSE(master->IsReferencingAll());
    // A joint the sequence handed over before the reset ends its hold.
    EXPECT_TRUE(WaitUntil([&] { return master->CycleOperationsPending() == 0; }));
    EXPECT_FALSE(master->IsCycleHeld());
    const int after = calls->Count("SetJoints");
    EXPECT_TRUE(WaitUntil([&] { return calls->Count("SetJoints") > after; })) << "the cycle runs on";
}

} // namespace
