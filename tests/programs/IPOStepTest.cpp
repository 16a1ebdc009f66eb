/*
 * Drives the interpreter's cycle step with scripted commands, most of them without a real path,
 * and checks what a step leaves behind: command position, run state, events, messages and log
 * lines. A command's result code steers the flow, with -2 for the end of a program and -(10 + n)
 * for a call of program n. The Take calls hand over what was recorded and empty it, so a
 * comparison after one sees only what happened since. StateSingleton is shared by the tests, so
 * they compare its counters relatively or reset it before use. Several tests set m_CurrentCommand
 * directly to begin at the command of interest.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "IpoStepTestSupport.h"
#include "foundation/StateSingleton.h"
#include "path/PathGenerator_02Linear.h"
#include "programs/CommandStop.h"
#include "programs/CommandSub.h"
#include "support/LogCapture.h"
#include "support/ThrownText.h"

namespace {

using namespace ProgramsTest;
using Velkor::EXECACK;
using Velkor::EXECEND;
using Velkor::EXECERROR;
using Velkor::EXECPAUSE;
using Velkor::StateSingleton;
using Velkor::SystemVar;
using Velkor::Logging::ERROR;
using Velkor::Logging::INFO;
using Velkor::Logging::WARN;
using Velkor::Programs::CommandStop;
using Velkor::Programs::CommandSub;
using Velkor::Programs::PathGenerator_02Linear;
using Entry = VelkorTest::LogCapture::Entry;
using VelkorTest::LogCapture;

// How often each command ran.
std::vector<int> Calls(const std::vector<std::shared_ptr<ScriptedCommand>>& commands)
{
    std::vector<int> calls;
    for (const auto& command : commands)
        calls.push_back(command->calls);
    return calls;
}

// After a combinable command the step goes straight on to the next one; a command that is not
// combinable still runs, but ends the cycle. The cap of ten keeps a long run of combinable
// commands from filling a single cycle.
TEST_F(IpoStepTest, LogicLoopRunsCombinableCommandsInOneCycleAndAtMostTen)
{
    for (const IPO::IpoType type : {IPO::MOTION, IPO::LOGIC, IPO::MOVE_TO}) {
        SCOPED_TRACE(type);
        // Two combinable commands and a third that is not: one cycle.
        auto three = Scripted(4);
        // Command 2 runs in the same cycle as commands 0 and 1 and then ends it, so the position
        // moves to 3 while command 3 stays uncalled.
        three[2]->m_Combinable = false;
        auto ipo = Running(type, IPO::SINGLE, {{"main.xml", AsCommands(three)}});
        EXPECT_EQ(Step(*ipo), 0);
        EXPECT_EQ(Calls(three), (std::vector<int>{1, 1, 1, 0}));
        EXPECT_EQ(ipo->getCurrentCommand(), 3);

        // Eleven combinable commands: ten, then the eleventh, which ends the run.
        auto eleven = Scripted(11);
        auto otherIpo = Running(type, IPO::SINGLE, {{"main.xml", AsCommands(eleven)}});
        // The first step stops at the cap with command 10 still to come, so the program must still
        // be running. The second step runs that one command, reaches the end of the list and
        // stops.
        Step(*otherIpo);
        EXPECT_EQ(Calls(eleven), (std::vector<int>{1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0}));
        EXPECT_EQ(otherIpo->GetRunState(), IPO::RUNNING);
        Step(*otherIpo);
        EXPECT_EQ(Calls(eleven), std::vector<int>(11, 1));
        EXPECT_EQ(otherIpo->GetRunState(), IPO::STOPPED);
    }
}

// The scripted commands are combinable, yet step mode must not chain them. The loop covers only
// the first two of three commands, so the program end never mixes its own events into the
// comparison.
TEST_F(IpoStepTest, StepModeRunsOneCommandPerCycleAndPausesAfterEach)
{
    auto commands = Scripted(3);
    auto ipo = Running(IPO::MOTION, IPO::STEP, {{"main.xml", AsCommands(commands)}});
    for (int command = 1; command < 3; ++command) {
        SCOPED_TRACE(command);
        Step(*ipo);
        EXPECT_EQ(ipo->GetRunState(), IPO::PAUSED);
        EXPECT_EQ(ipo->m_LastStopReason, IPO::REPLAY_STEP);
        // The pause is reported before the acknowledgement, and both already carry the position of
        // the next command, not of the one that just ran.
        EXPECT_EQ(TakeEvents(), (std::vector<IpoEvent>{{EXECPAUSE, command, 0, "main.xml", ""},
                                                      {EXECACK, command, 0, "main.xml", ""}}));
        Step(*ipo); // paused: nothing runs
        // A start from the pause goes on at the kept position: the next round expects command 2,
        // not 1 again. Its events are dropped so that round sees only those of its own step.
        ipo->Start();
        TakeEvents();
    }
    EXPECT_EQ(Calls(commands), (std::vector<int>{1, 1, 0}));
}

// The sub-program's commands are not combinable, so one step runs the call and a single command of
// program 1, and the return can be checked in a step of its own.
TEST_F(IpoStepTest, SubProgramIsEnteredAndReturnsAfterTheCallingCommand)
{
    auto call = std::make_shared<CommandSub>();
    call->m_FileName = "sub.xml";
    call->m_TargetProgram = 1;
    std::vector<std::shared_ptr<Command>> main = AsCommands(Scripted(6, false));
    main[4] = call;
    auto sub = Scripted(2, false);
    auto ipo = Running(IPO::MOTION, IPO::SINGLE, {{"main.xml", main}, {"sub.xml", AsCommands(sub)}});
    // An untouched program has parent 0, which is also the right parent here. Starting from 42
    // makes the check below prove that the entry really wrote the field.
    ipo->m_Programs[1].parentProgram = 42; // written on entry
    ipo->m_CurrentCommand = 4;

    Step(*ipo); // the Sub, then program 1's first command (combinable call)
    EXPECT_EQ(ipo->m_Programs[1].parentProgram, 0);
    // The call sits at position 4, so the return position is the command after it, 5. It is stored
    // with the called program.
    EXPECT_EQ(ipo->m_Programs[1].returnCommand, 5);
    EXPECT_EQ(ipo->m_ActiveProgram, 1);
    EXPECT_EQ(ipo->getCurrentCommand(), 1);
    EXPECT_TRUE(LogCapture::Contains(
        log.Take(), INFO, "IPO - changing from program 0 (main.xml) command 5 to program 1 (sub.xml)"));
    EXPECT_EQ(TakeMessages(), std::vector<std::string>{"Subprog nr 1: sub.xml"});
    // The first acknowledgement is for entering program 1 at command 0, the second for moving on
    // to command 1 after that command ran in the same step.
    EXPECT_EQ(TakeEvents(), (std::vector<IpoEvent>{{EXECACK, 0, 1, "sub.xml", ""}, {EXECACK, 1, 1, "sub.xml", ""}}));

    Step(*ipo); // the sub-program's last command
    EXPECT_EQ(ipo->m_ActiveProgram, 0);
    EXPECT_EQ(ipo->getCurrentCommand(), 5);
    // Leaving the sub-program is acknowledged once, with the position in the calling program; the
    // end of a sub-program sends no EXECEND.
    EXPECT_EQ(TakeEvents(), (std::vector<IpoEvent>{{EXECACK, 5, 0, "main.xml", ""}}));
    EXPECT_EQ(Calls(sub), (std::vector<int>{1, 1}));
}

// HandleResult is fed the result codes directly, so the nesting 0 to 1 to 2 is built without
// running a command. Position 1 is set before each call because it is where the calling command
// stands in both programs.
TEST_F(IpoStepTest, SubAsLastCommandReturnsThroughTwoLevelsAtOnce)
{
    for (const IPO::ReplayMode mode : {IPO::SINGLE, IPO::STEP}) {
        SCOPED_TRACE(mode);
        auto callOne = std::make_shared<CommandSub>();
        callOne->m_TargetProgram = 1;
        auto callTwo = std::make_shared<CommandSub>();
        callTwo->m_TargetProgram = 2;
        const std::vector<std::shared_ptr<Command>> main = {std::make_shared<ScriptedCommand>(), callOne,
                                                            std::make_shared<ScriptedCommand>()};
        // Program 1 ends with its call of program 2.
        const std::vector<std::shared_ptr<Command>> one = {std::make_shared<ScriptedCommand>(), callTwo};
        auto ipo =
            Running(IPO::MOTION, mode, {{"main.xml", main}, {"one.xml", one}, {"two.xml", AsCommands(Scripted(1))}});
        ipo->m_CurrentCommand = 1;
        // -11 is the call of program 1 and -12 below that of program 2, following -(10 + n).
        ipo->HandleResult(-11);
        ipo->m_CurrentCommand = 1;
        ipo->HandleResult(-12);
        EXPECT_EQ(ipo->m_ActiveProgram, 2);
        // Program 1 has two commands and calls from its last, so there is no command to return to.
        // The end code -2 is stored as the return position instead.
        EXPECT_EQ(ipo->m_Programs[2].returnCommand, -2);
        TakeEvents();

        // The end of program 2 finds -2 as its return position, which ends program 1 as well. That
        // one was called from command 1 of the main program, so execution lands at command 2
        // within this single call.
        ipo->HandleResult(-2);
        EXPECT_EQ(ipo->m_ActiveProgram, 0);
        EXPECT_EQ(ipo->getCurrentCommand(), 2);
        // Step mode pauses once, at the command the main program goes on with.
        std::vector<IpoEvent> expected = {{EXECACK, 2, 0, "main.xml", ""}};
        // The pause goes to the front because it is reported before the acknowledgement. Leaving
        // two levels must not give two pauses.
        if (mode == IPO::STEP)
            expected.insert(expected.begin(), {EXECPAUSE, 2, 0, "main.xml", ""});
        EXPECT_EQ(TakeEvents(), expected);
    }
}

TEST_F(IpoStepTest, ProgramEndReportsByType)
{
    // Expected output of a one-command program for one interpreter type. The lists are compared
    // whole, so an extra event or log line fails as much as a missing one.
    struct Case {
        IPO::IpoType type;
        std::vector<IpoEvent> events;
        std::vector<std::string> messages;
        std::vector<std::string> info;
    };
    // Motion and move-to both report EXECEND with position -1, but only motion sends a message to
    // the user. The logic interpreter ends silently.
    const std::vector<Case> cases = {
        {IPO::MOTION, {{EXECEND, -1, 0, "main.xml", "PLAN"}}, {"Program done"}, {"IPO: Program done", " "}},
        {IPO::MOVE_TO, {{EXECEND, -1, 0, "main.xml", "PLAN"}}, {}, {"IPO: MoveTo done"}},
        {IPO::LOGIC, {}, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        auto ipo = Running(c.type, IPO::SINGLE, {{"main.xml", AsCommands(Scripted(1))}});
        Step(*ipo);
        EXPECT_EQ(TakeEvents(), c.events);
        EXPECT_EQ(TakeMessages(), c.messages);
        EXPECT_EQ(log.Texts(INFO), c.info);
        EXPECT_EQ(ipo->GetRunState(), IPO::STOPPED);
        EXPECT_EQ(ipo->m_LastStopReason, IPO::PLAN);
        EXPECT_FALSE(ipo->m_Running);
    }
}

namespace {

// The interpreters' clock in the repeat test: it moves only when the test moves it.
IPO::Clock::time_point fakeNow{};
// The interpreter is handed the address of a plain function, which cannot capture a local, so the
// time lives in a variable beside it.
IPO::Clock::time_point FakeClock() { return fakeNow; }

} // namespace

// With a single command, one step completes a whole pass. The delay counts down by the cycle time
// passed to Step, while the pass duration comes from the clock, so the test moves the two
// separately.
TEST_F(IpoStepTest, RepeatRestartsAfterAtLeastHalfASecondPerPass)
{
    using std::chrono::milliseconds;
    auto commands = Scripted(1);
    auto ipo = MakeIpo(IPO::MOTION);
    ipo->m_ReplayMode = IPO::REPEAT;
    // Set before Start, so that the start time of the first pass is already taken from the fake
    // clock.
    ipo->SetClock(&FakeClock);
    AddProgram(*ipo, "main.xml", AsCommands(commands));
    ipo->Start();
    TakeEvents();
    TakeMessages();
    log.Take();
    StateSingleton& shared = StateSingleton::m_Instance;
    // The counter belongs to the shared singleton and may hold starts from before; only the
    // difference is compared.
    const int starts = shared.GetSystemVar(SystemVar::ProgramStarts);

    fakeNow += milliseconds(120);
    commands[0]->m_FirstCall = false; // a repeat does not initialise the commands again
    Step(*ipo, 10);
    EXPECT_FALSE(commands[0]->m_FirstCall);
    EXPECT_EQ(TakeMessages(), std::vector<std::string>{"Program done, restarting"});
    EXPECT_EQ(log.Texts(INFO), std::vector<std::string>{"IPO: Program done, restarting"});
    EXPECT_EQ(shared.GetSystemVar(SystemVar::ProgramStarts), starts + 1);
    EXPECT_EQ(ipo->GetRunState(), IPO::RUNNING);
    EXPECT_EQ(ipo->getCurrentCommand(), 0);
    // The rest of 500 ms after a pass of 120 ms.
    EXPECT_EQ(ipo->GetLastProgramDuration(), milliseconds(120));
    EXPECT_EQ(ipo->m_RestartDelayMs, 380);

    // The delay counts down by the cycle time; the next pass starts after it,
    // and its time counts from there.
    int waited = 0;
    // The start time is carried along with the clock in each waiting step. Without that, the wait
    // would count as part of the next pass and shorten the delay after it.
    while (ipo->m_RestartDelayMs > 0) {
        fakeNow += milliseconds(10);
        Step(*ipo, 10);
        EXPECT_EQ(ipo->m_ProgramStartTime.load(), fakeNow);
        ++waited;
    }
    // 380 ms at 10 ms per step make 38 steps, in which the command is not called.
    EXPECT_EQ(waited, 38);
    EXPECT_EQ(commands[0]->calls, 1);
    fakeNow += milliseconds(30);
    Step(*ipo, 10);
    EXPECT_EQ(commands[0]->calls, 2);
    // The duration is 30 ms and not 410 ms, so the wait was left out. It leaves a new delay of 470
    // ms, which the loop below uses up before the next case.
    EXPECT_EQ(ipo->GetLastProgramDuration(), milliseconds(30));

    // A pass of 500 ms or more goes on without waiting.
    while (ipo->m_RestartDelayMs > 0)
        Step(*ipo, 10);
    fakeNow += milliseconds(600);
    Step(*ipo, 10);
    EXPECT_EQ(commands[0]->calls, 3);
    // Checked as not positive instead of zero, as 500 - 600 may be kept as a negative rest. The
    // step after it must run the command at once.
    EXPECT_LE(ipo->m_RestartDelayMs, 0);
    Step(*ipo, 10);
    EXPECT_EQ(commands[0]->calls, 4);
}

// The variable has to be set by the start itself and cleared by the stop itself. Here no logic
// command completes that could update it on the way.
TEST_F(IpoStepTest, RunStateVariableShowsAProgramThatBeginsWithMotion)
{
    // The motion command waits for its path: no logic command steps for a while.
    auto ipo = Running(IPO::MOTION, IPO::SINGLE,
                       {{"main.xml",
                         {std::make_shared<ScriptedCommand>("CommandJoint", Command::JointSpace),
                          std::make_shared<ScriptedCommand>()}}});
    EXPECT_EQ(Variable("#programrunning"), 1.0);
    for (int i = 0; i < 5; ++i)
        Step(*ipo);
    EXPECT_EQ(ipo->getCurrentCommand(), 0);
    EXPECT_EQ(Variable("#programrunning"), 1.0);
    ipo->Stop(IPO::USER, "");
    EXPECT_EQ(Variable("#programrunning"), 0.0);
}

// The command ends the interpreter it is linked to, which need not be the one running it. Both
// arrangements are tested, as they report differently.
TEST_F(IpoStepTest, StopCommandEndsTheRunAndTheLogicProgramRepeats)
{
    // In the motion program: event 12 "PROGRAM", then the program end's "PLAN".
    auto motion = Running(IPO::MOTION, IPO::SINGLE,
                          {{"main.xml",
                            {std::make_shared<ScriptedCommand>("s0", Command::Logic, false),
                             std::make_shared<CommandStop>(), std::make_shared<ScriptedCommand>()}}});
    // Command s0 is not combinable, so this step ends before the stop command, and the next step
    // contains the stop alone.
    Step(*motion);
    TakeEvents();
    Step(*motion);
    EXPECT_EQ(TakeEvents(), (std::vector<IpoEvent>{{EXECEND, 1, 0, "main.xml", "PROGRAM"},
                                                  {EXECEND, -1, 0, "main.xml", "PLAN"}}));
    EXPECT_EQ(motion->GetRunState(), IPO::STOPPED);
    // The stop is followed by the regular program end in the same step, so the reason that remains
    // is PLAN and not PROGRAM.
    EXPECT_EQ(motion->m_LastStopReason, IPO::PLAN);
    EXPECT_EQ(motion->GetStopSleepCount(), 0);

    // In the logic program: it stops the running motion program and, in
    // REPEAT mode, starts again itself.
    motion->Start();
    auto stop = std::make_shared<CommandStop>();
    auto logic = Running(IPO::LOGIC, IPO::REPEAT, {{"logic.xml", {stop}}});
    stop->m_Ipo = motion.get(); // the loader links it to the motion interpreter
    EXPECT_EQ(Step(*logic), 0);
    EXPECT_EQ(motion->GetRunState(), IPO::STOPPED);
    // The restarted motion program has not stepped yet, hence position 0. There is no PLAN event
    // here, because the motion program was stopped from outside and did not reach its own end.
    EXPECT_EQ(TakeEvents(), (std::vector<IpoEvent>{{EXECEND, 0, 0, "main.xml", "PROGRAM"}}));
    EXPECT_EQ(logic->GetRunState(), IPO::RUNNING);
    EXPECT_EQ(logic->getCurrentCommand(), 0);
}

// The class name decides how a motion command is handled. An unknown one neither advances nor
// stops the program: it is logged again in each step.
TEST_F(IpoStepTest, UnknownClassAtTheMotionPositionStaysThere)
{
    auto odd = std::make_shared<ScriptedCommand>("CommandOdd", Command::JointSpace);
    // A result of 5 would show up as a changed position if the command were asked after all.
    odd->logicResult = 5; // never asked
    auto ipo = Running(IPO::MOTION, IPO::SINGLE, {{"main.xml", {odd, std::make_shared<ScriptedCommand>()}}});
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(Step(*ipo), 0);
    EXPECT_EQ(log.Texts(ERROR), std::vector<std::string>(3, "IPO: Unknown command 'CommandOdd' in InterpolateLogic!"));
    EXPECT_EQ(odd->logicCalls, 0);
    EXPECT_EQ(ipo->getCurrentCommand(), 0);
    EXPECT_EQ(ipo->GetRunState(), IPO::RUNNING);
}

// The error path depends on the interpreter type and the kind of command. Texts count commands
// from 1, so index 1 of three reads "2 / 3", while the event keeps index 1.
TEST_F(IpoStepTest, ACommandThatThrowsIsReportedByItsHandlerAndStopsTheProgram)
{
    struct Case {
        std::string label;
        IPO::IpoType type;
        Command::CommandType kind; // of the failing command
        int result;                // of a failing logic command that does not throw
        std::string message;
        std::string eventText;          // of the handler's event 13
        std::vector<std::string> errors; // log, in order
        bool display;
    };
    const std::string failedIn = "\tFailed in: Command Scripted CommandJoint";
    std::vector<std::string> messages; // display queue and messages start empty per case
    // For a motion command the message leaves out the thrown text and the event carries only that
    // text. The logic interpreter also sends the bare text as event, but shows nothing on the
    // display and logs no empty lines around the error. Result -17 asks for program 7 of a list of
    // two, which fails without an exception from the command.
    const std::vector<Case> cases = {
        {"logic command", IPO::MOTION, Command::Logic, 0, "IPO Error in program 'main.xml', command 2 / 3: boom",
         "IPO Error in program 'main.xml', command 2 / 3: boom",
         {"", "IPO Error in program 'main.xml', command 2 / 3: boom", failedIn, ""}, true},
        {"motion command", IPO::MOTION, Command::JointSpace, 0, "PathGen Error in program 'main.xml', command 2 / 3",
         "boom", {"", "PathGen Error in program 'main.xml', command 2 / 3", failedIn, ""}, true},
        {"move-to logic command", IPO::MOVE_TO, Command::Logic, 0,
         "IPO Error in program 'main.xml', command 2 / 3: boom", "IPO Error in program 'main.xml', command 2 / 3: boom",
         {"", "IPO Error in program 'main.xml', command 2 / 3: boom", failedIn, ""}, true},
        {"logic interpreter", IPO::LOGIC, Command::Logic, 0, "IPO Error in program 'main.xml', command 2 / 3: boom",
         "boom", {"IPO Error in program 'main.xml', command 2 / 3: boom", failedIn}, false},
        {"sub-program outside the list", IPO::MOTION, Command::Logic, -17,
         "IPO Error in program 'main.xml', command 2 / 3: invalid sub-program index",
         "IPO Error in program 'main.xml', command 2 / 3: invalid sub-program index",
         {"", "IPO Error in program 'main.xml', command 2 / 3: invalid sub-program index", failedIn, ""}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        auto failing = std::make_shared<ScriptedCommand>("CommandJoint", c.kind);
        if (c.result < 0)
            failing->result = c.result;
        else
            failing->throwText = "boom";
        const std::vector<std::shared_ptr<Command>> main = {std::make_shared<ScriptedCommand>(), failing,
                                                            std::make_shared<ScriptedCommand>()};
        auto ipo = Running(c.type, IPO::SINGLE, {{"main.xml", main}, {"sub.xml", AsCommands(Scripted(1))}});
        ipo->m_CurrentCommand = 1;
        errorCalls.clear();
        StateSingleton::m_Instance.ResetForTest();
        // Installed after the reset and before the list is cleared, so the list holds only what
        // this case's step sends.
        StateSingleton::m_Instance.SetServerMessageCallback(
            [&messages](const std::string& text) { messages.push_back(text); });
        messages.clear();

        // The exception must not leave the step: it returns 0 as usual, and the failure shows only
        // in the reports and the run state.
        EXPECT_EQ(Step(*ipo), 0);
        // One failure, one EXECERROR: the stop after it sends none.
        EXPECT_EQ(TakeEvents(), (std::vector<IpoEvent>{{EXECERROR, 1, 0, "main.xml", c.eventText}}));
        EXPECT_EQ(log.Texts(ERROR), c.errors);
        EXPECT_EQ(messages, std::vector<std::string>{c.message});
        std::string shown;
        EXPECT_EQ(StateSingleton::m_Instance.DisplayGetMessage(&shown), c.display);
        EXPECT_EQ(errorCalls, (std::vector<IpoErrorCall>{{ipo.get(), true}}));
        EXPECT_EQ(ipo->GetRunState(), IPO::STOPPED);
        EXPECT_EQ(ipo->m_LastStopReason, IPO::STEP_ERROR);
        // Nothing of the refused call was written.
        EXPECT_EQ(ipo->m_Programs[1].parentProgram, 0);
        // 0 and -2 are the values of a program that was never entered. For result -17 they show
        // that the index is checked before anything is written.
        EXPECT_EQ(ipo->m_Programs[1].returnCommand, -2);
    }
}

// A position outside the list is not handled like a failing command: the exception reaches the
// caller.
TEST_F(IpoStepTest, StoppedOrEmptyPositionsAreLeftAloneOrPassedToTheCaller)
{
    auto ipo = MakeIpo(IPO::MOTION);
    AddProgram(*ipo, "main.xml", AsCommands(Scripted(2)));
    EXPECT_EQ(Step(*ipo), 0); // stopped: nothing runs
    ipo->Start();
    ipo->m_CurrentCommand = 7;
    EXPECT_THROW(Step(*ipo), std::out_of_range);
    // Only the beginning is compared, because the text after the last colon comes from the
    // underlying exception and may differ between standard libraries.
    EXPECT_NE(VelkorTest::ThrownText([&] { ipo->Interpolate(4, 100.0f, &state); })
                  .find("IPO-Error: Invalid command index in Interpolate: activeProgram=0, currentPoint=7: "),
              std::string::npos);
    EXPECT_NE(VelkorTest::ThrownText([&] { ipo->InterpolateLogic(4, 100.0f, &state); })
                  .find("IPO-Error: Invalid command index in InterpolateLogic: activeProgram=0, currentPoint=7: "),
              std::string::npos);
}

// Both types must give the linear generator; the joint type differs only in its warning.
TEST_F(IpoStepTest, InitPathGenBuildsTheLinearGeneratorAndReportsItsErrorsAtOnce)
{
    for (const IPO::PathGenType type : {IPO::PATHGEN_01_JOINT, IPO::PATHGEN_02_LINEAR}) {
        auto ipo = Running(IPO::MOTION, IPO::SINGLE, {{"main.xml", AsCommands(Scripted(3))}});
        ipo->m_CurrentCommand = 2;
        ipo->InitPathGen(type, 5.0f, 2.0f, 7);
        const std::vector<std::string> warnings = log.Texts(WARN);
        if (type == IPO::PATHGEN_01_JOINT)
            EXPECT_EQ(warnings, std::vector<std::string>{"Deprecated path generator 01Joint requested. This is no "
                                                         "longer supported, using 02Linear instead"});
        else
            EXPECT_TRUE(warnings.empty());
        ASSERT_NE(dynamic_cast<PathGenerator_02Linear*>(ipo->m_PathGenerator.get()), nullptr);
        EXPECT_EQ(ipo->m_PathGenerator->lookAhead, 7);
        // Calling the callback by hand takes the place of a failed plan. The event is there
        // without a step in between and carries the position at the time of the call, 2.
        ipo->m_PathGenerator->errorCallback("PathGen ERROR: no way");
        EXPECT_EQ(TakeEvents(), (std::vector<IpoEvent>{{EXECERROR, 2, 0, "main.xml", "PathGen ERROR: no way"}}));
    }
}

TEST_F(IpoStepTest, InitJointMaxValuesKeepsTheLimitsAndPassesThemOn)
{
    const float velocities[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    const float accelerations[9] = {11, 12, 13, 14, 15, 16, 17, 18, 19};
    const float jerks[9] = {21, 22, 23, 24, 25, 26, 27, 28, 29};
    for (const IPO::IpoType type : {IPO::MOTION, IPO::LOGIC, IPO::MOVE_TO}) {
        SCOPED_TRACE(type);
        auto ipo = MakeIpo(type);
        // Called first without a generator, when the limits can only be kept, and again below once
        // one exists and they are passed on.
        ipo->InitJointMaxValues(velocities, accelerations, jerks, 250.0f, 1000.0f, 5000.0f, 90.0, 180.0, 360.0);
        EXPECT_EQ(ipo->m_JointMaxVelocities, (std::array<double, 9>{1, 2, 3, 4, 5, 6, 7, 8, 9}));
        EXPECT_EQ(ipo->m_JointMaxAccelerations, (std::array<double, 9>{11, 12, 13, 14, 15, 16, 17, 18, 19}));
        EXPECT_EQ(ipo->m_MaxCartVelocity, 250.0);

        ipo->InitPathGen(IPO::PATHGEN_02_LINEAR, 5.0f, 2.0f, 4);
        log.Take();
        ipo->InitJointMaxValues(velocities, accelerations, jerks, 250.0f, 1000.0f, 5000.0f, 90.0, 180.0, 360.0);
        // Only the motion interpreter's generator is not quiet.
        const std::vector<std::string> info = log.Texts(INFO);
        // The comparison works both ways: the line must appear for motion and must be absent for
        // the other two types.
        EXPECT_EQ(VelkorTest::Contains(info, "PGLinear: Optimize: 0 LookAhead: 4"), type == IPO::MOTION);
        ipo->SetVelocityLimit(80.0);
        EXPECT_EQ(ipo->m_VelocityLimit, 80.0);
        ipo->VelocityLimitDisable();
        // -1 stands for no limit.
        EXPECT_EQ(ipo->m_VelocityLimit, -1.0);
    }
}

TEST_F(IpoStepTest, PrintCommandsLogsEachCommand)
{
    auto ipo = MakeIpo(IPO::MOTION);
    AddProgram(*ipo, "main.xml", AsCommands(Scripted(2)));
    log.Take();
    ipo->PrintCommands(0);
    EXPECT_EQ(log.Texts(INFO), (std::vector<std::string>{"PrintCommands: ", "IPO: cmd Command Scripted s0",
                                                         "IPO: cmd Command Scripted s1"}));
    // The list holds program 0 only, so index 1 is refused with an exception and not ignored.
    EXPECT_THROW(ipo->PrintCommands(1), std::out_of_range);
}

} // namespace
