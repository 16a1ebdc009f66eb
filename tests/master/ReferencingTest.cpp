// Referencing by the robot master and the cycle's steps that join it: the
// reference-all sequence, the delayed brake release and the emergency-stop
// input. The test thread is the cycle thread; the clock moves by hand.
#include <array>
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "OperationsTestSupport.h"

namespace {

using namespace VelkorTest;
using namespace std::chrono_literals;
using Velkor::DOutTargetState;
using Velkor::RobotMaster;
using Velkor::StateSingleton;
using Velkor::Hardware::AxisModule;
using Velkor::Hardware::CanId;
using Velkor::Hardware::ExternalAxis;
using Velkor::Kinematic::AxisType;
using Velkor::Logging::ERROR;
using Velkor::Logging::INFO;

// Drives the robot master by hand and judges it by the axis calls it makes. A test arms a sequence
// in the shared StateSingleton, starts it on the master, then alternates Step or Tick with
// ManualClock::Advance. A tick hands a joint to the master's worker, so Step waits for that worker
// before Referenced reads the record. Without that wait a check could run ahead of the call it
// looks for.
class ReferencingTest : public OperationsTest {
protected:
    void SetUp() override
    {
        OperationsTest::SetUp();
        // From here on the delays pass just where a test calls Advance, so a limit can be checked
        // to the millisecond.
        ManualClock::Install();
    }

    // The reference sequence of the project: axis indices and delays in seconds.
    static void Sequence(const std::vector<int>& joints, const std::vector<int>& delays)
    {
        // The table belongs to a singleton that outlives the test, so the loop writes every slot.
        // Entries past the given lists become -1 with delay 0: Sequence({1, 3}, {5, 2}) leaves
        // slot 2 at -1, which ends the sequence there.
        StateSingleton& shared = StateSingleton::m_Instance;
        for (std::size_t i = 0; i < StateSingleton::JOINT_COUNT; ++i) {
            shared.m_PLCJointToRef[i] = i < joints.size() ? joints[i] : -1;
            shared.m_PLCRefDelay[i] = i < delays.size() ? delays[i] : 0;
        }
    }

    // The axes that ReferenceSingleJoint was given since the last call.
    std::vector<const void*> Referenced()
    {
        // The axes come back in the order of their calls, as addresses to compare with Axis(n).
        std::vector<const void*> axes;
        for (const auto& call : calls->Calls("ReferenceSingleJoint"))
            axes.push_back(call.axis);
        // This empties the whole record, not just the referencing calls, so a Count of another
        // call after Referenced starts again from zero.
        calls->Clear();
        return axes;
    }
    // The address serves as the axis's identity in comparisons.
    const void* Axis(unsigned index) { return master->m_protocol->GetAxis(index).get(); }
    // Ticks, each followed by the end of the joint's referencing it handed
    // to the master's worker.
    void Step(int count = 1)
    {
        for (int i = 0; i < count; ++i) {
            Tick();
            // A failed ASSERT leaves Step but not the calling test, which then goes on to its own
            // checks.
            ASSERT_TRUE(WaitUntil([&] { return master->CycleOperationsPending() == 0; }));
        }
    }

    // E1 and E2 and one tool axis besides the six robot axes.
    void AddExternalAndToolAxes()
    {
        // The external axes get the ids 0x70 and 0x80, and the tool follows at 0x90. In the
        // protocol's list E1 and E2 then stand at 6 and 7 behind the six robot axes, and the tool
        // at 8.
        for (int n = 0; n < 2; ++n) {
            ExternalAxis axis;
            axis.Number = n;
            axis.ID = 0x70 + 0x10 * n;
            master->SetExternalAxis(axis);
        }
        master->m_protocol->AddTool(CanId(0x90), 1.0f, 0.0f, -1);
        // Calls made while the axes were added must not count as referencing.
        calls->Clear();
    }
};

// One axis has a different number depending on who asks. E1 is 7 for the sequence, 6 for the
// console and External 0 for the typed overload, while all three lead to Axis(6) of the protocol.
// Numbers without an axis must do nothing.
TEST_F(ReferencingTest, SingleJointsByTheirThreeNumberings)
{
    MakeRobot();
    AddExternalAndToolAxes();
    ShownMessages shown;
    // The sequence's numbering skips the tool axis: 7 is E1, 8 is E2.
    const std::vector<std::pair<int, std::vector<const void*>>> sequenceCases = {
        {-1, {}}, {0, {Axis(0)}}, {5, {Axis(5)}}, {6, {}}, {7, {Axis(6)}}, {8, {Axis(7)}}, {9, {}}, {100, {}},
    };
    // Referenced clears the record in each round, so an index that maps to nothing is compared
    // with an empty list and not with the axis before it.
    for (const auto& [index, axes] : sequenceCases) {
        master->ReferenceJoint(index);
        EXPECT_EQ(Referenced(), axes) << "sequence index " << index;
    }
    // The console's numbering: 0 to 5 robot axes, 6 to 8 external axes.
    const std::vector<std::pair<int, std::vector<const void*>>> consoleCases = {
        {-1, {}}, {2, {Axis(2)}}, {6, {Axis(6)}}, {7, {Axis(7)}}, {8, {}}, {9, {}},
    };
    for (const auto& [index, axes] : consoleCases) {
        master->ReferenceJointAlt(index);
        EXPECT_EQ(Referenced(), axes) << "console index " << index;
    }
    // Drops the messages of both loops, so that the last check sees those of the typed calls
    // alone.
    shown.Take();
    master->ReferenceJoint(AxisType::External, 1);
    master->ReferenceJoint(AxisType::Tool, 0);
    // There is one tool axis, so index 1 is the first past the end. This call and the two after it
    // may neither reference an axis nor show a message.
    master->ReferenceJoint(AxisType::Tool, 1);
    master->ReferenceJoint(AxisType::Platform, 0);
    master->ReferenceJoint(static_cast<AxisType>(7), 0);
    // Indices count from zero and the shown names from one: External 1 is E2 at Axis(7), Tool 0 is
    // T1 at Axis(8).
    EXPECT_EQ(Referenced(), (std::vector<const void*>{Axis(7), Axis(8)}));
    EXPECT_EQ(shown.Take(), (std::vector<std::string>{"Ref Joint E2", "Ref Joint T1"}));
}

// With one robot axis, index 1 is the first invalid one and 3 lies further out. Both must be
// turned away before the message is shown, and the valid index 0 at the end proves that the robot
// could reference at all.
TEST_F(ReferencingTest, AnIndexPastTheRobotAxesDoesNothing)
{
    MakeRobot(Options().Joints(1));
    ShownMessages shown;
    master->ReferenceJoint(AxisType::Robot, 3);
    master->ReferenceJoint(AxisType::Robot, 1);
    EXPECT_TRUE(Referenced().empty());
    EXPECT_TRUE(shown.Take().empty());
    master->ReferenceJoint(AxisType::Robot, 0);
    EXPECT_EQ(Referenced(), std::vector<const void*>{Axis(0)});
}

TEST_F(ReferencingTest, TheAppliedBrakeRefusesReferencingWithoutAHold)
{
    MakeRobot(Options().Brake());
    ShownMessages shown;
    LogCapture log;
    // Counts the holds of the cycle during the call. A refusal has to be decided without one, so
    // the count must stay at zero.
    HoldWatcher hold(*master);
    master->ReferenceJoint(AxisType::Robot, 0);
    // The watcher is stopped before its count is read.
    hold.Stop();
    // The joint's message comes first and the refusal second, so clients see which joint was
    // meant.
    EXPECT_EQ(shown.Take(), (std::vector<std::string>{"Ref Joint A1", "Can not reference, brake active!"}));
    EXPECT_TRUE(LogCapture::Contains(log.Take(), ERROR, "Can not reference joint A1, brake active"));
    EXPECT_EQ(hold.holds, 0);
    EXPECT_TRUE(Referenced().empty());

    // With the brake released the same call reaches the axis, so the brake alone caused the
    // refusal above.
    master->SetBrake(true, true);
    master->ReferenceJoint(AxisType::Robot, 0);
    EXPECT_EQ(Referenced(), std::vector<const void*>{Axis(0)});
}

// The refusal must leave nothing behind: no message, no active sequence and no reset. The tick
// shows that the next cycle does not take up the request either.
TEST_F(ReferencingTest, ReferenceAllNeedsEnabledMotors)
{
    MakeRobot();
    Sequence({0}, {});
    calls->motorsEnabled = 0;
    ShownMessages shown;
    LogCapture log;
    master->ReferenceAllJoints(true);
    Tick();
    EXPECT_TRUE(shown.Take().empty());
    EXPECT_FALSE(master->IsReferencingAll());
    EXPECT_TRUE(Referenced().empty());
    EXPECT_EQ(calls->Count("ReferenceReset"), 0);
}

// No sequence is set here, so the first cycle finds nothing to reference and ends it. The reset
// and the enabling come once each, before that cycle.
TEST_F(ReferencingTest, TheDefaultSequenceEndsInTheNextCycle)
{
    MakeRobot();
    WriteProgram("one.xml", WAIT);
    ASSERT_EQ(master->m_ipo.LoadProgramSynchronous("one.xml", true), 0);

    ShownMessages shown;
    master->ReferenceAllJoints(true);
    EXPECT_EQ(shown.Take().front(), "Ref All Joints with Program");
    EXPECT_EQ(calls->Count("ReferenceReset"), 1) << "reset and enabled before";
    EXPECT_EQ(calls->Count("EnableMotors(true)"), 1);
    EXPECT_TRUE(master->IsReferencingAll());
    Tick();
    EXPECT_FALSE(master->IsReferencingAll());
    EXPECT_TRUE(Referenced().empty());

    // Once the sequence has ended, a program start must be accepted again.
    master->StartProgram();
    EXPECT_EQ(shown.Take().front(), "Starting Program");
    EXPECT_EQ(master->m_ipo.GetRunState(), Velkor::Programs::IPO::RUNNING);
}

// Traces the sequence 2, 0, end with the delays 0 s and 3 s. Joint 2 goes as soon as the brake is
// released, joint 0 exactly 3000 ms later, and the -1 uses up one more cycle before the sequence
// counts as finished.
TEST_F(ReferencingTest, SequenceWithDelaysReferencesInOrderAndWaitsForTheBrake)
{
    MakeRobot(Options().Brake());
    master->m_enableBeforeRefAll = false;
    Sequence({2, 0, -1}, {0, 3, 0});
    master->ReferenceAllJoints(false);

    LogCapture log;
    // Three cycles with the brake applied must neither skip the first entry nor end the sequence.
    Step(3);
    EXPECT_TRUE(Referenced().empty()) << "the brake is applied";
    master->SetBrake(true, true);
    ShownMessages shown;
    Step();
    EXPECT_EQ(Referenced(), std::vector<const void*>{Axis(2)});
    EXPECT_EQ(shown.Take(), std::vector<std::string>{"Ref Joint A3"}) << "released in the tick that hands it over";
    Velkor::CycleNotices::Deliver(); // the cycle's lines are handed over, written off it
    EXPECT_TRUE(LogCapture::Contains(log.Take(), INFO, "Referencing joint 2"));

    // One millisecond short of the delay nothing may happen; the next millisecond makes it due.
    ManualClock::Advance(2999ms);
    Step();
    EXPECT_TRUE(Referenced().empty());
    ManualClock::Advance(1ms);
    Step();
    EXPECT_EQ(Referenced(), std::vector<const void*>{Axis(0)});
    EXPECT_TRUE(master->IsReferencingAll());
    Step();
    EXPECT_FALSE(master->IsReferencingAll()) << "the third entry ends it";
    // The position is back at the first entry, ready for the next start.
    EXPECT_EQ(master->m_referencingAllJoint, 0);
}

TEST_F(ReferencingTest, TheFirstEntryOfTheFirstSequenceDoesNotWaitItsDelay)
{
    // Just after the clock's epoch: with no earlier step there is nothing to wait for.
    MakeRobot();
    // Joint 1 goes in the first step in spite of its 5 s. Joint 3 then waits its own 2 s, counted
    // from joint 1: not at 1999 ms, but at 2000 ms.
    master->m_enableBeforeRefAll = false;
    Sequence({1, 3}, {5, 2});
    master->ReferenceAllJoints(false);
    Step();
    EXPECT_EQ(Referenced(), std::vector<const void*>{Axis(1)});
    ManualClock::Advance(1999ms);
    Step();
    EXPECT_TRUE(Referenced().empty());
    ManualClock::Advance(1ms);
    Step();
    EXPECT_EQ(Referenced(), std::vector<const void*>{Axis(3)});

    // A new sequence counts its first delay from the last step of the one before.
    Step(2);
    // Joint 3 was the last step, so the 5 s of the restarted first entry run from there: 4 s are
    // too few, and the fifth makes joint 1 due.
    EXPECT_FALSE(master->IsReferencingAll());
    master->ReferenceAllJoints(false);
    ManualClock::Advance(4s);
    Step();
    EXPECT_TRUE(Referenced().empty());
    ManualClock::Advance(1s);
    Step();
    EXPECT_EQ(Referenced(), std::vector<const void*>{Axis(1)});
}

// An error code on the axis holds the joint back but may not block the sequence for good. Ten
// cycles pass without a call, and the eleventh references the joint and logs the code it ignored.
TEST_F(ReferencingTest, AModuleErrorDelaysItsJointTenCyclesAtMost)
{
    MakeRobot();
    master->m_enableBeforeRefAll = false;
    Sequence({1}, {});
    master->ReferenceAllJoints(false);
    master->m_protocol->GetAxis(1)->m_ErrorCode = Velkor::Hardware::MotorNotEnabled;
    // The modules' error text stays one that ends no sequence.
    record->InjectError("Homing");

    LogCapture log;
    Step(10);
    EXPECT_TRUE(Referenced().empty());
    Step();
    EXPECT_EQ(Referenced(), std::vector<const void*>{Axis(1)});
    Velkor::CycleNotices::Deliver(); // the cycle's lines are handed over, written off it
    EXPECT_TRUE(LogCapture::Contains(log.Take(), INFO, "Referencing joint 1 despite error code 0x4"));
}

TEST_F(ReferencingTest, ARestartBeginsAtTheFirstEntryAndAResetStopsTheSequence)
{
    MakeRobot();
    master->m_enableBeforeRefAll = false;
    Sequence({2, 0, -1}, {0, 3, 0});
    master->ReferenceAllJoints(false);
    Step();
    EXPECT_EQ(Referenced(), std::vector<const void*>{Axis(2)});

    // After 3 s the second entry, joint 0, would be due. Joint 2 coming again therefore proves the
    // restart from the first entry.
    ManualClock::Advance(3s);
    master->ReferenceAllJoints(false);
    Step();
    EXPECT_EQ(Referenced(), std::vector<const void*>{Axis(2)}) << "from the first entry again";

    master->Reset();
    EXPECT_FALSE(master->IsReferencingAll());
    // The 3 s pass once more, so the silence that follows comes from the reset and not from a
    // delay still running.
    ManualClock::Advance(3s);
    Step(2);
    EXPECT_TRUE(Referenced().empty());
}

// The pending flag needs a start with the argument true; a start with false leaves it unset. The
// empty sequence ends in the next tick, and the flag must go with it, or it would outlast its run.
TEST_F(ReferencingTest, TheProgramPendingAfterReferenceAllIsClearedAtTheEnd)
{
    MakeRobot();
    master->m_enableBeforeRefAll = false;
    master->SetReferencingProgram("ref.xml", true);
    Sequence({}, {});
    master->ReferenceAllJoints(false);
    EXPECT_FALSE(master->m_referencingProgramPending.load());
    master->ReferenceAllJoints(true);
    EXPECT_TRUE(master->m_referencingProgramPending.load());
    Tick();
    EXPECT_FALSE(master->m_referencingProgramPending.load());
}

// ---------------------------------------------------------------------------
// Delayed brake release and emergency stop in the cycle

TEST_F(ReferencingTest, TheCycleReleasesTheBrakeAfterTheDelayWhenTheErrorTextAllows)
{
    // The delay has to be exceeded and not just reached: at 500 ms the brake output is still off,
    // at 501 ms it goes on if the error text allows it.
    const struct {
        std::string errorText;
        bool releases;
    } cases[] = {
        {"", true}, {"operation_enabled", true}, {"Homing", true}, {"_MNE_LAG", false}, {"switched_on", false},
    };
    for (const auto& c : cases) {
        // A new robot for each case, so that no output or pending release carries over from the
        // one before.
        MakeRobot(Options().Brake());
        record->InjectError(c.errorText); // "" keeps the simulated "NoError"
        Tick();
        master->EnableMotors(true);
        ManualClock::Advance(500ms);
        Tick();
        EXPECT_FALSE(Output(BRAKE)) << c.errorText << ": not before the delay has passed";
        ManualClock::Advance(1ms);
        Tick();
        EXPECT_EQ(Output(BRAKE), c.releases) << c.errorText;
        // A release that the error text holds back is postponed, not dropped, and so the flag
        // stays set.
        EXPECT_EQ(master->m_brakeReleasePending.load(), !c.releases) << c.errorText;
    }
}

TEST_F(ReferencingTest, AfterEnableAndDisableTheReleaseStaysPendingWhileTheMotorsAreOff)
{
    MakeRobot(Options().Brake());
    master->EnableMotors(true);
    master->EnableMotors(false);
    EXPECT_TRUE(master->m_brakeReleasePending.load());
    ManualClock::Advance(2s);
    // Two seconds are well past the delay, so the text MNE alone keeps the brake applied.
    Tick(3);
    EXPECT_EQ(master->m_state.errorText, "MNE");
    EXPECT_FALSE(Output(BRAKE));
    EXPECT_TRUE(master->m_brakeReleasePending.load());

    // This goes to the protocol and past the master, so the release that follows can come just
    // from the request made at the start.
    master->m_protocol->EnableMotors(true); // back without a new request
    Tick(2);
    EXPECT_TRUE(Output(BRAKE));
    EXPECT_FALSE(master->m_brakeReleasePending.load());
}

TEST_F(ReferencingTest, AFallingEmergencyStopInputResetsTheOutputsAndAppliesTheBrake)
{
    MakeRobot(Options().Brake().EStop());
    master->m_simulation = false;
    // The inputs must come from the modules here, as the test drives the emergency stop through
    // them.
    calls->reportInputs = true;
    calls->SetInput(ESTOP, true);
    // Output 20 starts off and has True as its target on an error. Its change to on therefore
    // shows that the outputs were set to their error states.
    master->m_dOutOnError[20] = DOutTargetState::True;
    master->SetBrake(true, true);
    LogCapture log;
    Tick();
    // The flag follows the level of the input: true while it is high, false once it has fallen.
    // While it is high, no error code is added to the text.
    EXPECT_TRUE(master->m_eStopActive.load());
    EXPECT_FALSE(Output(20));
    EXPECT_TRUE(log.Take().empty());
    std::string text = "NoError";
    master->AddRMErrorCodes(text);
    EXPECT_EQ(text, "NoError");

    // The fall from high to low is the trigger. In that same tick the outputs take their error
    // states, the brake output goes off, which applies the brake, and the error text becomes
    // ESTOP.
    calls->SetInput(ESTOP, false);
    Tick();
    EXPECT_EQ(log.Lines(), (std::vector<std::string>{
                               "INFO RobotMaster: ***** ESTOP DETECTED! ***** Resetting outputs and applying brake!",
                               "INFO Enabling brake"}));
    EXPECT_TRUE(Output(20));
    EXPECT_FALSE(Output(BRAKE));
    EXPECT_FALSE(master->m_eStopActive.load());
    EXPECT_EQ(master->m_state.errorText, "ESTOP");
    // The next cycle handles the new error text once, then nothing more.
    Tick();
    EXPECT_TRUE(LogCapture::Contains(log.Take(), INFO,
                                     "RobotMaster: Resetting DOuts on error (main loop), error state: ESTOP"));
    // The input is still low, so a reaction to the level instead of the edge would log again here.
    Tick();
    EXPECT_TRUE(log.Take().empty()) << "only the falling edge";
}

} // namespace
