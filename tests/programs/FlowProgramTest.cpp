// If, Loop, Comment, Pause and Output commands read by the loader and stepped
// by the interpreters, the test's thread being the cycle.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ProgramLoaderTestSupport.h"
#include "ProgramRunTestSupport.h"
#include "path/PathGenerator.h"
#include "programs/CommandPause.h"
#include "support/LogCapture.h"
#include "support/TestKinematic.h"
#include "support/WaitUntil.h"

namespace {

using namespace ProgramsTest;
using Velkor::EXECERROR;
using Velkor::EXECPAUSE;
using Velkor::Logging::ERROR;
using Velkor::Programs::CommandPause;
using VelkorTest::LogCapture;
using VelkorTest::WaitUntil;

// Elements of the program texts.
std::string Out(int channel)
{
    // Channel 0 can be written here too; the test of refused elements relies on it.
    return "<Output Nr=\"0\" Channel=\"DOut" + std::to_string(channel) + "\" State=\"true\"/>";
}
// If, Else and EndIf are empty elements in a row, not nested ones, so a block is put together by
// joining strings and the loader has to pair them up.
std::string If(const std::string& condition) { return "<If Nr=\"1\" Condition=\"" + condition + "\"/>"; }
const std::string ELSE = "<Else/>";
const std::string END_IF = "<EndIf/>";
std::string Count(int times) { return "<Loop Nr=\"2\" Mode=\"Count\" Times=\"" + std::to_string(times) + "\"/>"; }
// The body is repeated as long as the condition is false; a condition that is true at the start
// skips it altogether.
std::string Until(const std::string& condition)
{
    return "<Loop Nr=\"2\" Mode=\"DIn\" Condition=\"" + condition + "\"/>";
}
const std::string END_LOOP = "<EndLoop/>";
const std::string COMMENT = "<Comment Nr=\"3\" Descr=\"note\"/>";
const std::string PAUSE = "<Pause Nr=\"4\"/>";
// A counted logic command (a stand-in installed for "Camera").
const std::string COUNTED = "<Camera Nr=\"5\"/>";

// Programs run by the interpreters; "Camera" elements count their steps.
class FlowProgramTest : public ProgramRunTest {
protected:
    int Counted() const
    {
        int calls = 0;
        for (const auto& command : counted)
            calls += command->calls;
        return calls;
    }

    // Shares ownership with the loaded programs, so the counts can be read at any time. Declared
    // before the creator that appends to it, and therefore destroyed after it.
    std::vector<std::shared_ptr<ScriptedCommand>> counted;
    ScopedCreator countedCreator{"Camera", [this](IPO&) -> std::shared_ptr<Command> {
                                     counted.push_back(std::make_shared<ScriptedCommand>("CommandCounted"));
                                     return counted.back();
                                 }};
};

// Each program has to run from its first command to STOPPED in a single step, so the branch, the
// jump over the other block and the way out of EndIf may not cost a cycle.
TEST_F(FlowProgramTest, IfTakesItsBranchAndGoesOnAfterEndIfInOneCycle)
{
    struct Case {
        std::string label;
        std::string elements;
        bool in1, in2;
        // Channels in the order in which the cycle set them.
        std::vector<int> outputs;
    };
    const std::string both = Out(1) + If("DIn1") + Out(2) + ELSE + Out(3) + END_IF + Out(4);
    const std::string noElse = Out(1) + If("DIn1") + Out(2) + END_IF + Out(4);
    // The two EndIf elements stand side by side, so the end of the inner block leads straight to
    // the end of the outer one. With DIn1 true and DIn2 false only output 4 is set.
    const std::string nested = If("DIn1") + If("DIn2") + Out(2) + END_IF + END_IF + Out(4);
    const std::vector<Case> cases = {
        {"true", both, true, false, {1, 2, 4}},
        {"false", both, false, false, {1, 3, 4}},
        {"false without Else", noElse, false, false, {1, 4}},
        {"true, empty first block", If("DIn1") + ELSE + Out(3) + END_IF + Out(4), true, false, {4}},
        {"ends with EndIf", Out(1) + If("DIn1") + Out(2) + END_IF, true, false, {1, 2}},
        {"inner block ends the outer one", nested, true, true, {2, 4}},
        {"inner false", nested, true, false, {4}},
        {"outer false", nested, false, true, {4}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        auto ipo = Started(IPO::LOGIC, c.elements);
        // DIn1 is read from index 0 and DIn2 from index 1. Both are set before the step, because
        // the whole program runs within it.
        state.digitalInputs[0] = c.in1;
        state.digitalInputs[1] = c.in2;
        Step(*ipo);
        EXPECT_EQ(TakeOutputs(), c.outputs);
        EXPECT_EQ(ipo->GetRunState(), IPO::STOPPED); // the program ended in that cycle
    }
}

// The condition is parsed when the If is stepped, not when it is loaded. Output 1 is therefore
// still set, then the program stops before output 2 and reports the parser's message.
TEST_F(FlowProgramTest, MalformedConditionLoadsAndStopsTheProgramWhenStepped)
{
    auto ipo = Started(IPO::LOGIC, Out(1) + If("((DIn1") + Out(2) + END_IF);
    Step(*ipo);
    EXPECT_EQ(TakeOutputs(), std::vector<int>{1});
    EXPECT_EQ(ipo->GetRunState(), IPO::STOPPED);
    bool reported = false;
    // Looks for the text among all events, because the stop may come with others.
    for (const IpoEvent& event : TakeEvents())
        reported = reported || (event.event == EXECERROR && event.text.find("BooleanParser: Missing )!") !=
                                                                std::string::npos);
    EXPECT_TRUE(reported);
}

// A single element that cannot be used refuses the whole program. Two errors are logged: the
// command's own reason and the loader's line naming the element.
TEST_F(FlowProgramTest, UnusableElementsRefuseTheProgram)
{
    struct Case {
        std::string elements;
        std::string error; // logged by the command
        std::string element;
    };
    // A Loop without Times reads as -1 iterations, and the mode "count" is unknown because upper
    // and lower case matter. Channel 0 lies just below the range, and "DOutx" has no number for
    // stoi to convert.
    const std::vector<Case> cases = {
        {"<If Nr=\"1\"/>" + Out(1) + END_IF, "Could not read CommandIf, incomplete arguments", "If"},
        {"<Loop Nr=\"2\" Mode=\"Count\"/>" + Out(1) + END_LOOP, "   Nr. 2: ERROR Loop counting: -1 iterations", "Loop"},
        {"<Loop Nr=\"2\" Mode=\"count\" Times=\"3\"/>" + Out(1) + END_LOOP, "   Nr. 2: ERROR unknown loop mode: count",
         "Loop"},
        {Out(0), "Error: could not read Digital-Out command: digital output channel 0 is outside 1 to 64", "Output"},
        {"<Output Channel=\"DOutx\" State=\"true\"/>", "Error: could not read Digital-Out command: stoi", "Output"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.elements);
        std::unique_ptr<IPO> ipo = MakeIpo(IPO::MOTION);
        Write(c.elements);
        // Drops what was logged so far, so the errors found below belong to this load.
        log.Take();
        // The return value is 0 for a refused program as well; only IsProgramLoaded tells whether
        // it was taken.
        EXPECT_EQ(ipo->LoadProgramSynchronous("main.xml", true), 0);
        EXPECT_FALSE(ipo->IsProgramLoaded());
        const std::vector<std::string> errors = log.Texts(ERROR);
        EXPECT_TRUE(VelkorTest::Contains(errors, c.error));
        EXPECT_TRUE(VelkorTest::Contains(
            errors, "Could not parse program main.xml: Unknown or invalid command '" + c.element + "' in program"));
    }
}

// Every visit to a Loop element and every run of its body is one step, and a cycle ends after ten
// of them.
TEST_F(FlowProgramTest, LoopsRunTheirBodyAndAtMostTenStepsPerCycle)
{
    struct Case {
        std::string label;
        std::string elements;
        int calls;
    };
    // The nested case gives 2 x 3 = 6 calls, which also shows that the inner counter starts afresh
    // in the second outer pass. It needs at least twelve steps, six bodies with a Loop visit
    // before each, and so more than one cycle.
    const std::vector<Case> cases = {
        {"three times", Count(3) + COUNTED + END_LOOP, 3},
        {"never", Count(0) + COUNTED + END_LOOP + Out(1), 0},
        {"inner count in every outer pass", Count(2) + Count(3) + COUNTED + END_LOOP + END_LOOP, 6},
        {"input already set", Until("DIn1") + COUNTED + END_LOOP, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        counted.clear();
        auto ipo = Started(IPO::LOGIC, c.elements);
        // Matters only to the last case, the one whose condition reads DIn1.
        state.digitalInputs[0] = true;
        RunToEnd(*ipo, 10);
        EXPECT_EQ(Counted(), c.calls);
        EXPECT_EQ(ipo->GetRunState(), IPO::STOPPED);
        // Takes away output 1 of the "never" case; left there, it would spoil the check for no
        // outputs further down.
        TakeOutputs();
    }

    // Until input 1 is set: the Loop and its body, five passes per cycle.
    counted.clear();
    auto ipo = Started(IPO::LOGIC, Until("DIn1") + COUNTED + END_LOOP + Out(2));
    state.digitalInputs[0] = false;
    // Ten steps at two per pass, Loop and body, make five calls; the next cycle goes on from there
    // to ten.
    Step(*ipo);
    EXPECT_EQ(Counted(), 5);
    Step(*ipo);
    EXPECT_EQ(Counted(), 10);
    EXPECT_TRUE(TakeOutputs().empty());
    state.digitalInputs[0] = true;
    // The Loop sees the input before its body runs again, so the count stays at 10 and output 2
    // follows in the same cycle.
    Step(*ipo);
    EXPECT_EQ(Counted(), 10);
    EXPECT_EQ(TakeOutputs(), std::vector<int>{2});
    EXPECT_EQ(ipo->GetRunState(), IPO::STOPPED);
}

TEST_F(FlowProgramTest, CommentsPassWithinTheCycle)
{
    // Eight commands, which still fit into the ten steps of one cycle.
    auto ipo = Started(IPO::LOGIC, Out(1) + COMMENT + COMMENT + COMMENT + COMMENT + COMMENT + Out(2) + COMMENT);
    Step(*ipo);
    EXPECT_EQ(TakeOutputs(), (std::vector<int>{1, 2}));
    EXPECT_EQ(ipo->GetRunState(), IPO::STOPPED); // the last Comment ended the program
}

// The logic interpreter is started with the motion interpreter as its partner. The Pause acts on
// that partner, while the logic program itself keeps running and goes on one cycle later.
TEST_F(FlowProgramTest, PauseInTheLogicProgramPausesTheMotionProgram)
{
    // A command that answers -1 is never finished, so the motion program is still running when the
    // Pause reaches it.
    auto waiting = std::make_shared<ScriptedCommand>("s0", Command::Logic, false);
    waiting->result = -1;
    auto motion = Running(IPO::MOTION, IPO::SINGLE, {{"motion.xml", {waiting}}});
    auto logic = Started(IPO::LOGIC, PAUSE + Out(1), IPO::SINGLE, motion.get());

    Step(*logic);
    EXPECT_EQ(motion->GetRunState(), IPO::PAUSED);
    EXPECT_EQ(motion->m_LastStopReason, IPO::PROGRAM);
    EXPECT_EQ(TakeEvents(), (std::vector<IpoEvent>{{EXECPAUSE, 0, 0, "motion.xml", "PROGRAM"}}));
    EXPECT_TRUE(TakeOutputs().empty()); // nothing after a Pause in its cycle
    EXPECT_EQ(logic->GetRunState(), IPO::RUNNING);
    Step(*logic);
    EXPECT_EQ(TakeOutputs(), std::vector<int>{1});

    // With the motion program no longer running, a Pause only passes on.
    auto again = Started(IPO::LOGIC, PAUSE + Out(2), IPO::SINGLE, motion.get());
    Step(*again);
    Step(*again);
    EXPECT_EQ(TakeOutputs(), std::vector<int>{2});
    EXPECT_EQ(motion->GetRunState(), IPO::PAUSED);
    // A motion program that is already paused is not paused again, so no second event is sent.
    EXPECT_TRUE(TakeEvents().empty());
}

// The Pause is the last command, so there is nothing left to resume: the program ends as STOPPED
// instead of PAUSED, and even REPEAT does not begin it again.
TEST_F(FlowProgramTest, PauseEndingTheMainProgramInRepeatEndsItAsDone)
{
    auto ipo = Started(IPO::MOTION, Out(1) + PAUSE, IPO::REPEAT);
    Step(*ipo);
    EXPECT_EQ(TakeOutputs(), std::vector<int>{1});
    EXPECT_EQ(ipo->GetRunState(), IPO::STOPPED);
    // A restart would set output 1 again in one of these cycles.
    for (int cycle = 0; cycle < 5; ++cycle)
        Step(*ipo, 200);
    EXPECT_TRUE(TakeOutputs().empty()); // not started again
}

TEST_F(FlowProgramTest, PauseOfAStoppedInterpreterChangesNothing)
{
    std::unique_ptr<IPO> motion = MakeIpo(IPO::MOTION);
    motion->InitPathGen(IPO::PATHGEN_02_LINEAR, 5.0f, 2.0f, 5);
    // Set by hand as a marker. Pausing a running program discards its path, as the next test
    // shows; here the flag has to survive.
    motion->m_PathGenerator->pathAvailable = true;
    CommandPause pause;
    pause.m_Ipo = motion.get();
    // The Pause simply answers this successor, 3, and leaves run state and events alone.
    pause.m_Successor[0] = 3;
    EXPECT_EQ(pause.Interpolate(4, 100.0f, &state), 3);
    EXPECT_TRUE(motion->m_PathGenerator->pathAvailable.load());
    EXPECT_EQ(motion->GetRunState(), IPO::STOPPED);
    EXPECT_TRUE(TakeEvents().empty());
}

// A motion program on the linear path generator with the six-joint test
// kinematic: Joint, Pause, Joint.
TEST_F(FlowProgramTest, PauseHoldsAPlannedProgramAndTheResumePlansAnew)
{
    std::unique_ptr<IPO> ipo = MakeIpo(IPO::MOTION);
    ipo->InitPathGen(IPO::PATHGEN_02_LINEAR, 5.0f, 2.0f, 5);
    ipo->m_PathGenerator->kinematic = std::make_unique<VelkorTest::TestKinematic>(true);
    const float velocities[9] = {90, 90, 90, 90, 90, 90, 90, 90, 90};
    const float accelerations[9] = {500, 500, 500, 500, 500, 500, 500, 500, 500};
    const float jerks[9] = {900, 900, 900, 900, 900, 900, 900, 900, 900};
    ipo->InitJointMaxValues(velocities, accelerations, jerks, 250.0f, 1500.0f, 4500.0f, 90.0, 800.0, 2400.0);
    // Ends inside the a1 attribute; each use below adds the angle and closes the element.
    const std::string joint = "<Joint Nr=\"1\" AbortCondition=\"false\" velPercent=\"50\" smooth=\"50\" a1=\"";
    // Command 0 moves joint 1 to 10, command 1 pauses, command 2 moves it on to 20.
    Write(joint + "10\"/>" + PAUSE + joint + "20\"/>");
    ASSERT_EQ(ipo->LoadProgramSynchronous("main.xml", true), 0);
    ipo->m_ReplayMode = IPO::SINGLE;
    ipo->Start();
    TakeEvents();

    // Runs until the program pauses or ends (at most a minute of cycles).
    const auto runUntilItHolds = [&] {
        for (int cycle = 0; cycle < 15000 && ipo->GetRunState() == IPO::RUNNING; ++cycle) {
            Step(*ipo);
            // Planning runs beside the cycle, so each step waits for it and the result does not
            // depend on the speed of the machine. A failed ASSERT leaves only this lambda; the run
            // state checks after the call catch that case.
            ASSERT_TRUE(WaitUntil([&] { return !ipo->m_PathGenerator->computing.load(); }));
        }
    };
    runUntilItHolds();
    ASSERT_EQ(ipo->GetRunState(), IPO::PAUSED);
    EXPECT_EQ(ipo->m_LastStopReason, IPO::PROGRAM);
    // The program already points to the second Joint, so resuming does not meet the Pause again.
    EXPECT_EQ(ipo->getCurrentCommand(), 2);
    // The path is given up with the pause, which is why the resume has to plan anew.
    EXPECT_FALSE(ipo->m_PathGenerator->pathAvailable.load());
    EXPECT_NEAR(state.jointsSetPoint[0], 10.0f, 1e-3f); // the first motion ended at its target
    bool paused = false;
    for (const IpoEvent& event : TakeEvents())
        paused = paused || (event.event == EXECPAUSE && event.text == "PROGRAM");
    EXPECT_TRUE(paused);

    // Paused: the cycle holds still.
    Step(*ipo);
    EXPECT_NEAR(state.jointsSetPoint[0], 10.0f, 1e-3f);

    // Start on a paused program resumes it at command 2. The second motion begins at 10, ends at
    // 20, and the program is then done.
    ipo->Start();
    runUntilItHolds();
    EXPECT_EQ(ipo->GetRunState(), IPO::STOPPED);
    EXPECT_NEAR(state.jointsSetPoint[0], 20.0f, 1e-3f);
}

} // namespace
