/*
 * Drives the program interpreter through its stopped, running and paused states and checks how
 * each change shows to the outside: position and run state, result events, operator messages, log
 * lines and run-state variables. A test builds an interpreter with MakeIpo, gives it fake programs
 * with AddFakeProgram, then calls methods such as Start, Pause, Stop or StartAt itself.
 * TakeEvents, TakeMessages and log.Take hand over what has gathered and leave it empty, so tests
 * call them right before the step of interest to drop what the setup produced. Position and flags
 * are often written directly into the interpreter, because no cycle runs here to move it forward.
 */
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "IpoTestSupport.h"
#include "foundation/StateSingleton.h"
#include "path/PathGenerator_02Linear.h"
#include "programs/CycleThread.h"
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
using Velkor::Programs::CycleThread;
using Velkor::Programs::PathGenerator_02Linear;
using Entry = VelkorTest::LogCapture::Entry;
using VelkorTest::LogCapture;
using VelkorTest::ThrownText;

// Reads a counter held in a process-wide singleton, so it can carry over between interpreters.
// Tests that start programs compare it with a value taken beforehand; the refusal test expects a
// plain 0 and so needs the counter to be 0 when it begins.
int ProgramStarts() { return StateSingleton::m_Instance.GetSystemVar(SystemVar::ProgramStarts); }

TEST_F(IpoTest, FreshInterpreterIsStoppedAndEmpty)
{
    // Type 7 covers the fallback: a number without a name of its own reads as "IPO", just like
    // type 0.
    const std::vector<std::pair<int, std::string>> names = {{0, "IPO"}, {1, "LogicIPO"}, {2, "MoveToIPO"}, {7, "IPO"}};
    for (const auto& [type, name] : names) {
        IPO ipo(static_cast<IPO::IpoType>(type));
        SCOPED_TRACE(name);
        EXPECT_EQ(ipo.GetName(), name);
        EXPECT_EQ(ipo.GetRunState(), IPO::STOPPED);
        EXPECT_FALSE(ipo.IsProgramLoaded());
        EXPECT_EQ(ipo.getMainProgramFile(), "");
        EXPECT_EQ(ipo.getActiveProgramFile(), "");
        EXPECT_EQ(ipo.getActiveProgramCommandCount(), 0);
        // -1 means no command is current, since 0 is already the first command of a program.
        EXPECT_EQ(ipo.getCurrentCommand(), -1);
        EXPECT_EQ(ipo.m_ReplayMode, IPO::REPEAT);
        // SHUTDOWN is the value before any stop. The pause test relies on it to show that pausing
        // a logic interpreter stores no reason.
        EXPECT_EQ(ipo.m_LastStopReason, IPO::SHUTDOWN);
        EXPECT_EQ(ipo.m_MaxPrograms, 200);
        EXPECT_EQ(ipo.m_MainIpo, &ipo);
        EXPECT_TRUE(ipo.m_StopOnError);
        EXPECT_EQ(ipo.m_ProgramsDirectory, "Data/Programs/");
        EXPECT_EQ(ipo.GetLastProgramDuration().count(), 0);
    }

    // The word cannot be turned back into a reason: 9 and 10 both give PATHGEN_ERROR, and 11 and
    // -1 give the same PROGRAM as 4. The numbers are cast so that values the switch-over to text
    // has no own word for can be tried as well.
    const std::vector<std::pair<int, std::string>> words = {
        {0, "PLAN"},     {1, "USER"},        {2, "PLC"},   {3, "MODBUS"},         {4, "PROGRAM"},
        {5, "REPLAY_STEP"}, {6, "SHUTDOWN"}, {7, "REFERENCING"}, {8, "ERROR"}, {9, "PATHGEN_ERROR"},
        {10, "PATHGEN_ERROR"}, {11, "PROGRAM"}, {-1, "PROGRAM"}};
    for (const auto& [reason, word] : words)
        EXPECT_EQ(IPO::StopReasonToString(static_cast<IPO::StopReason>(reason)), word) << reason;
}

// A refused start is told by log and message alone. It sends no event, counts no program start and
// leaves the run flag false.
TEST_F(IpoTest, StartWithoutProgramIsRefused)
{
    for (const IPO::IpoType type : {IPO::MOTION, IPO::LOGIC}) {
        auto ipo = MakeIpo(type);
        ipo->Start();
        // A main program without commands counts as none.
        AddFakeProgram(*ipo, "empty.xml", 0);
        ipo->Start();
        const std::string line = ipo->GetName() + ":    Cannot start, no Program loaded";
        // Two refusals per type, one with an empty program list and one with a program of zero
        // commands, must give the same pair of lines. Only the log line carries the interpreter's
        // name.
        EXPECT_EQ(log.Take(), (std::vector<Entry>{{ERROR, line}, {ERROR, line}}));
        EXPECT_EQ(TakeMessages(), (std::vector<std::string>{"No Program loaded", "No Program loaded"}));
        EXPECT_EQ(ipo->GetRunState(), IPO::STOPPED);
        EXPECT_FALSE(ipo->m_Running);
    }
    EXPECT_TRUE(TakeEvents().empty());
    EXPECT_EQ(ProgramStarts(), 0);
}

TEST_F(IpoTest, FreshStartInitialisesEveryCommandAndReportsByType)
{
    struct Case {
        IPO::IpoType type;
        bool reports;
        bool message;
    };
    // The types differ in how loudly they start. MOTION sends the event, raises the start counter
    // and shows the message; MOVE_TO does the first two without the message; LOGIC does none of
    // them.
    for (const Case& c : {Case{IPO::MOTION, true, true}, Case{IPO::LOGIC, false, false},
                          Case{IPO::MOVE_TO, true, false}}) {
        auto ipo = MakeIpo(c.type);
        SCOPED_TRACE(ipo->GetName());
        // The fake commands share this list and enter their own address when initialised, which
        // makes the order across both programs comparable.
        std::vector<const FakeCommand*> order;
        auto main = AddFakeProgram(*ipo, "cell/main.xml", 2);
        auto sub = AddFakeProgram(*ipo, "cell/sub.xml", 1);
        for (auto* commands : {&main, &sub})
            for (auto& command : *commands)
                command->initOrder = &order;
        // Taken anew in each pass because the counter keeps growing through the loop.
        const int startsBefore = ProgramStarts();
        TakeEvents();
        TakeMessages();
        log.Take();

        ipo->Start();

        // A fresh start initialises the sub-program's command too, after those of the main
        // program, and does not wait until the sub-program is called.
        EXPECT_EQ(order, (std::vector<const FakeCommand*>{main[0].get(), main[1].get(), sub[0].get()}));
        // The points are those of the main program only. With 2 commands in main.xml and 1 in
        // sub.xml the line says 2 points and 1 subprogram, not 3 points.
        EXPECT_EQ(log.Take(), (std::vector<Entry>{{INFO, ipo->GetName() + ": Starting program with 2 points and 1 "
                                                                          "subprograms, first: CommandFake0"}}));
        const std::vector<IpoEvent> acknowledged = {{EXECACK, 0, 0, "cell/main.xml", ""}};
        EXPECT_EQ(TakeEvents(), c.reports ? acknowledged : std::vector<IpoEvent>{});
        EXPECT_EQ(TakeMessages(), c.message ? std::vector<std::string>{"Starting/Resuming robot program"}
                                            : std::vector<std::string>{});
        EXPECT_EQ(ProgramStarts(), startsBefore + (c.reports ? 1 : 0));
        EXPECT_EQ(ipo->GetRunState(), IPO::RUNNING);
        EXPECT_EQ(ipo->getCurrentCommand(), 0);
        EXPECT_EQ(ipo->m_ReportedCommand, 0);
        EXPECT_EQ(ipo->m_ReportedProgram, 0);
        EXPECT_EQ(ipo->m_PathStartCommand, -1);
        // The run-state variable shows the run from its start.
        EXPECT_EQ(Variable("#programrunning"), c.type == IPO::MOTION ? 1.0 : 0.0);
        EXPECT_EQ(Variable("#logicprogramrunning"), c.type == IPO::LOGIC ? 1.0 : 0.0);

        // A Start after a pause resumes: no Init, no count.
        ipo->Pause(IPO::USER);
        TakeEvents();
        TakeMessages();
        log.Take();
        ipo->Start();
        EXPECT_EQ(main[0]->initCount, 1);
        EXPECT_EQ(ProgramStarts(), startsBefore + (c.reports ? 1 : 0));
        EXPECT_EQ(ipo->GetRunState(), IPO::RUNNING);
        if (c.type == IPO::MOTION) {
            // The log counts points from one while the event carries the index from zero, so
            // command 0 is "point 1 of 2" here.
            EXPECT_EQ(log.Take(), (std::vector<Entry>{{INFO, "IPO: Resuming program at point 1 of 2"}}));
            EXPECT_EQ(TakeEvents(), (std::vector<IpoEvent>{{EXECACK, 0, 0, "cell/main.xml", ""}}));
            EXPECT_EQ(TakeMessages(), std::vector<std::string>{"Starting/Resuming robot program"});
        } else {
            // MOVE_TO lands here as well: it reports a fresh start but resumes silently.
            EXPECT_TRUE(log.Take().empty());
            EXPECT_TRUE(TakeEvents().empty());
            EXPECT_TRUE(TakeMessages().empty());
        }
        // Ends the run so that the run-state variables are back at 0 before the next type is
        // checked.
        ipo->Stop(IPO::USER, "");
    }
}

TEST_F(IpoTest, PauseReportsByReasonOnTheMotionInterpreterOnly)
{
    struct Case {
        IPO::StopReason reason;
        std::string text;
        bool message;
    };
    // The event text is not simply StopReasonToString. REPLAY_STEP and SHUTDOWN send an empty
    // text, and REFERENCING sends "ERROR" although its word is REFERENCING. The three reasons that
    // send "ERROR" are also the ones without an operator message.
    const std::vector<Case> cases = {{IPO::USER, "USER", true},         {IPO::PLC, "PLC", true},
                                     {IPO::MODBUS, "MODBUS", true},     {IPO::PROGRAM, "PROGRAM", true},
                                     {IPO::REPLAY_STEP, "", true},      {IPO::SHUTDOWN, "", true},
                                     {IPO::ERROR, "ERROR", false},      {IPO::PATHGEN_ERROR, "ERROR", false},
                                     {IPO::REFERENCING, "ERROR", false}};
    auto ipo = MakeIpo(IPO::MOTION);
    AddFakeProgram(*ipo, "main.xml", 3);
    for (const Case& c : cases) {
        SCOPED_TRACE(IPO::StopReasonToString(c.reason));
        ipo->Start();
        // Matters in the first pass, where the fresh start puts the position at 0. Later passes
        // resume from the pause before them and are already at 2.
        ipo->m_CurrentCommand = 2;
        TakeEvents();
        TakeMessages();
        log.Take();
        EXPECT_EQ(Variable("#programrunning"), 1.0);

        ipo->Pause(c.reason);

        // Pausing keeps the position, so the event and getCurrentCommand both still say 2. Stop,
        // in contrast, resets it to -1.
        EXPECT_EQ(TakeEvents(), (std::vector<IpoEvent>{{EXECPAUSE, 2, 0, "main.xml", c.text}}));
        EXPECT_EQ(TakeMessages(), c.message ? std::vector<std::string>{"Pausing Program"} : std::vector<std::string>{});
        EXPECT_EQ(log.Take(), (std::vector<Entry>{{INFO, "IPO:    Pausing Program"}}));
        EXPECT_EQ(ipo->m_LastStopReason, c.reason);
        EXPECT_EQ(ipo->GetRunState(), IPO::PAUSED);
        EXPECT_EQ(ipo->getCurrentCommand(), 2);
        EXPECT_EQ(Variable("#programrunning"), 0.0);
    }

    // A stopped interpreter is not paused.
    ipo->Stop(IPO::USER, "");
    TakeEvents();
    log.Take();
    ipo->Pause(IPO::USER);
    EXPECT_TRUE(TakeEvents().empty());
    EXPECT_TRUE(log.Take().empty());
    EXPECT_EQ(ipo->GetRunState(), IPO::STOPPED);

    // The logic interpreter only clears its run flag.
    auto logic = MakeIpo(IPO::LOGIC);
    AddFakeProgram(*logic, "logic.xml", 1);
    logic->Start();
    logic->SetReplayRunning(true);
    EXPECT_EQ(Variable("#logicprogramrunning"), 1.0);
    TakeMessages();
    log.Take();
    logic->Pause(IPO::USER);
    EXPECT_TRUE(TakeEvents().empty());
    EXPECT_TRUE(TakeMessages().empty());
    EXPECT_TRUE(log.Take().empty());
    // Still the initial value: USER was passed to Pause but not stored.
    EXPECT_EQ(logic->m_LastStopReason, IPO::SHUTDOWN);
    EXPECT_EQ(logic->GetRunState(), IPO::PAUSED);
    EXPECT_EQ(Variable("#logicprogramrunning"), 0.0);
}

TEST_F(IpoTest, StopReportsByReasonForEveryType)
{
    struct Case {
        IPO::StopReason reason;
        std::string text;
        CRIEventType event;
        std::string eventText;
        bool message;
        std::string line;
        IPO::StopReason stored;
    };
    // A given text replaces the reason word in the event and is appended to the log line after the
    // word. STEP_ERROR reads as PATHGEN_ERROR in the texts yet is stored as itself, whereas the
    // unknown reason 42 is stored as PROGRAM. The log prefix is "IPO:" for all three types, also
    // for LogicIPO and MoveToIPO.
    const std::vector<Case> cases = {
        {IPO::USER, "", EXECEND, "USER", true, "IPO:    Stopping Program by USER", IPO::USER},
        {IPO::USER, "door open", EXECEND, "door open", true, "IPO:    Stopping Program by USER, reason: door open",
         IPO::USER},
        {IPO::SHUTDOWN, "", EXECEND, "SHUTDOWN", true, "IPO:    Stopping Program by SHUTDOWN", IPO::SHUTDOWN},
        {IPO::REPLAY_STEP, "", EXECEND, "REPLAY_STEP", false, "IPO:    Stopping Program by REPLAY_STEP",
         IPO::REPLAY_STEP},
        {IPO::ERROR, "", EXECERROR, "ERROR", false, "IPO:    Stopping Program by ERROR", IPO::ERROR},
        {IPO::PATHGEN_ERROR, "unreachable", EXECERROR, "unreachable", false,
         "IPO:    Stopping Program by PATHGEN_ERROR, reason: unreachable", IPO::PATHGEN_ERROR},
        {IPO::STEP_ERROR, "", EXECERROR, "PATHGEN_ERROR", false, "IPO:    Stopping Program by PATHGEN_ERROR",
         IPO::STEP_ERROR},
        {static_cast<IPO::StopReason>(42), "", EXECEND, "PROGRAM", true, "IPO:    Stopping Program by PROGRAM",
         IPO::PROGRAM},
    };
    for (const IPO::IpoType type : {IPO::MOTION, IPO::LOGIC, IPO::MOVE_TO}) {
        auto ipo = MakeIpo(type);
        AddFakeProgram(*ipo, "main.xml", 1);
        AddFakeProgram(*ipo, "sub.xml", 4);
        for (const Case& c : cases) {
            SCOPED_TRACE(ipo->GetName() + " " + c.line);
            ipo->Start();
            // Places the run at the last of the four commands of sub.xml. The event must carry
            // command 3 and program 1, so Stop has to read the position before it resets it to -1
            // and 0.
            ipo->m_ActiveProgram = 1;
            ipo->m_CurrentCommand = 3;
            ipo->SetReplayRunning(true);
            TakeEvents();
            TakeMessages();
            log.Take();

            ipo->Stop(c.reason, c.text);

            EXPECT_EQ(TakeEvents(), (std::vector<IpoEvent>{{c.event, 3, 1, "sub.xml", c.eventText}}));
            EXPECT_EQ(TakeMessages(),
                      c.message ? std::vector<std::string>{"Stopping Program"} : std::vector<std::string>{});
            EXPECT_EQ(log.Take(), (std::vector<Entry>{{INFO, c.line}}));
            EXPECT_EQ(ipo->m_LastStopReason, c.stored);
            EXPECT_EQ(ipo->GetRunState(), IPO::STOPPED);
            EXPECT_EQ(ipo->getCurrentCommand(), -1);
            EXPECT_EQ(ipo->m_ActiveProgram, 0);
            EXPECT_EQ(Variable("#programrunning"), 0.0);
            EXPECT_EQ(Variable("#logicprogramrunning"), 0.0);

            // A second stop reports and logs nothing.
            ipo->Stop(IPO::USER, "again");
            EXPECT_TRUE(TakeEvents().empty());
            EXPECT_TRUE(log.Take().empty());
            // The second call passed USER, but the reason of the stop that really ended the run is
            // kept.
            EXPECT_EQ(ipo->m_LastStopReason, c.stored);
        }
        // Programs and path stay.
        EXPECT_TRUE(ipo->IsProgramLoaded());
    }
}

// Stop normally sleeps for a while so the run can settle. On the cycle thread that sleep would
// hold up the cycle itself, so there it must be skipped with the same end state.
TEST_F(IpoTest, StopSleepsItsSettleTimeOnlyOffTheCycleThread)
{
    auto ipo = MakeIpo(IPO::MOTION);
    AddFakeProgram(*ipo, "main.xml", 1);
    ipo->Start();
    ipo->Stop(IPO::USER, "");
    EXPECT_EQ(ipo->GetStopSleepCount(), 1);

    // Marks the thread running this test as the cycle thread. The mark is not tied to the
    // interpreter, so it is taken back after the stop; otherwise later stops on this thread would
    // skip their sleep too.
    CycleThread::SetCurrent(true);
    EXPECT_TRUE(CycleThread::IsCurrent());
    ipo->Start();
    ipo->Stop(IPO::ERROR, "Kinematic error");
    CycleThread::SetCurrent(false);
    // Still 1 from the first stop, so the second one did not sleep.
    EXPECT_EQ(ipo->GetStopSleepCount(), 1);
    EXPECT_EQ(ipo->GetRunState(), IPO::STOPPED);
    EXPECT_EQ(ipo->getCurrentCommand(), -1);
}

// m_StopOnError alone chooses between stop and pause; the bool argument does not change the
// reaction, as the second call with false still stops. The owner is told in either case.
TEST_F(IpoTest, ErrorStateStopsOrPausesAndAlwaysTellsTheOwner)
{
    auto ipo = MakeIpo(IPO::MOTION);
    AddFakeProgram(*ipo, "main.xml", 2);

    ipo->Start();
    ipo->ErrorState(IPO::ERROR, true, "Hardware error x");
    EXPECT_EQ(ipo->GetRunState(), IPO::STOPPED);
    // Only the last event counts here, because the start before it has sent its own EXECACK.
    EXPECT_EQ(TakeEvents().back(), (IpoEvent{EXECERROR, 0, 0, "main.xml", "Hardware error x"}));

    ipo->Start();
    ipo->ErrorState(IPO::ERROR, false, "Hardware error y");
    EXPECT_EQ(ipo->GetRunState(), IPO::STOPPED);

    ipo->m_StopOnError = false;
    ipo->Start();
    ipo->m_CurrentCommand = 1;
    TakeEvents();
    ipo->ErrorState(IPO::ERROR, true, "Brake active");
    EXPECT_EQ(ipo->GetRunState(), IPO::PAUSED);
    EXPECT_EQ(ipo->getCurrentCommand(), 1);
    // When the error only pauses, the caller's text is lost to the event: it says "ERROR", not
    // "Brake active".
    EXPECT_EQ(TakeEvents(), (std::vector<IpoEvent>{{EXECPAUSE, 1, 0, "main.xml", "ERROR"}}));

    // The flag handed to the owner is true only if the argument and m_StopOnError are both true.
    // The three calls give true with true, false with true, and true with false, hence true,
    // false, false.
    EXPECT_EQ(errorCalls,
              (std::vector<IpoErrorCall>{{ipo.get(), true}, {ipo.get(), false}, {ipo.get(), false}}));

    // Without an error callback only the reaction happens.
    ipo->m_ErrorCallback = nullptr;
    ipo->Start();
    ipo->ErrorState(IPO::ERROR, true, "again");
    EXPECT_EQ(ipo->GetRunState(), IPO::PAUSED);
    EXPECT_EQ(errorCalls.size(), 3u);
}

// StartAt performs a full start, pauses with USER and only then moves to the requested command.
// The program therefore waits at that command until the next Start resumes it.
TEST_F(IpoTest, StartAtPausesALoadedProgramAtTheRequestedCommand)
{
    auto ipo = MakeIpo(IPO::MOTION);
    auto main = AddFakeProgram(*ipo, "main.xml", 3);
    AddFakeProgram(*ipo, "pick.xml", 2);
    const int startsBefore = ProgramStarts();

    ipo->StartAt("main.xml", 1);

    EXPECT_EQ(ipo->GetRunState(), IPO::PAUSED);
    EXPECT_EQ(ipo->getCurrentCommand(), 1);
    EXPECT_EQ(main[2]->initCount, 1);
    EXPECT_EQ(ProgramStarts(), startsBefore + 1);
    // Both events still say command 0, although the position is 1 afterwards, because the move
    // comes after the pause.
    EXPECT_EQ(TakeEvents(),
              (std::vector<IpoEvent>{{EXECACK, 0, 0, "main.xml", ""}, {EXECPAUSE, 0, 0, "main.xml", "USER"}}));
    const auto lines = log.Take();
    EXPECT_EQ(lines.front(), (Entry{INFO, "Start at command requested: program 'main.xml', command 1"}));

    ipo->Start();
    EXPECT_EQ(ipo->GetRunState(), IPO::RUNNING);
    EXPECT_EQ(ipo->getCurrentCommand(), 1);
    EXPECT_EQ(TakeEvents(), (std::vector<IpoEvent>{{EXECACK, 1, 0, "main.xml", ""}}));
    EXPECT_TRUE(LogCapture::Contains(log.Take(), INFO, "IPO: Resuming program at point 2 of 3"));

    // While running: refused.
    EXPECT_EQ(ThrownText<std::runtime_error>([&] { ipo->StartAt("main.xml", 0); }), "program is running");
    // The refusal is both logged and thrown, with different texts. The interpreter has to be
    // stopped before StartAt can be used again.
    EXPECT_TRUE(LogCapture::Contains(log.Take(), ERROR, "Can not set start command while program is running"));
    ipo->Stop(IPO::USER, "");

    // A sub-program becomes the active program and ends the run at its end.
    {
        // The program list is guarded by this mutex, so it is held while entries are edited. The
        // inner block releases it before StartAt is called.
        const std::unique_lock list(ipo->m_ProgramMutex);
        // Makes pick.xml look as if main.xml had called it and expected it back at command 2.
        // StartAt must overwrite that 2 with -2, or the run would continue in main.xml.
        ipo->m_Programs[1].parentProgram = 0;
        ipo->m_Programs[1].returnCommand = 2;
    }
    ipo->StartAt("pick.xml", 1);
    EXPECT_EQ(ipo->m_ActiveProgram, 1);
    EXPECT_EQ(ipo->getCurrentCommand(), 1);
    EXPECT_EQ(ipo->m_Programs[1].returnCommand, -2);
    EXPECT_EQ(ipo->getActiveProgramFile(), "pick.xml");
    EXPECT_EQ(ipo->getActiveProgramCommandCount(), 2);
    EXPECT_EQ(ipo->GetRunState(), IPO::PAUSED);
    ipo->Stop(IPO::USER, "");
    TakeEvents();

    // A command index outside the program stops with ERROR.
    ipo->StartAt("main.xml", 3);
    // main.xml has commands 0 to 2, so 3 is the first index outside. This failure arrives as an
    // event and a log line instead of an exception, and the event names command 0, where the start
    // had put the position.
    const std::string text = "Could not set start command, command index is not in program";
    EXPECT_EQ(TakeEvents().back(), (IpoEvent{EXECERROR, 0, 0, "main.xml", text}));
    EXPECT_TRUE(LogCapture::Contains(log.Take(), ERROR, text));
    EXPECT_EQ(ipo->GetRunState(), IPO::STOPPED);
    EXPECT_EQ(ipo->m_LastStopReason, IPO::ERROR);

    // An index outside the list: nothing happens.
    ipo->StartAtInternal(2, 0);
    // Two programs are loaded, so index 2 is just past the list. The single log line shows that no
    // start was attempted.
    EXPECT_EQ(log.Take(), (std::vector<Entry>{{ERROR, "could not set start command, program not loaded"}}));
    EXPECT_EQ(ipo->GetRunState(), IPO::STOPPED);
}

TEST_F(IpoTest, DeleteAllRemovesProgramsAndClearsVariablesByType)
{
    struct Case {
        IPO::IpoType type;
        bool logsAndClears;
    };
    // MOVE_TO removes its own programs but leaves the variables alone and logs nothing, whereas
    // MOTION and LOGIC also clear the variable memory.
    for (const Case& c : {Case{IPO::MOTION, true}, Case{IPO::LOGIC, true}, Case{IPO::MOVE_TO, false}}) {
        auto ipo = MakeIpo(c.type);
        SCOPED_TRACE(ipo->GetName());
        // Set again in each pass, since the passes before may have cleared it.
        memory.SetVariableSingle("counter", 3, true);
        AddFakeProgram(*ipo, "main.xml", 2);
        {
            const std::unique_lock list(ipo->m_ProgramMutex);
            // Filled by hand so that the check for an empty name after DeleteAll has something to
            // prove.
            ipo->m_MainProgramFile = "main.xml";
        }
        ipo->Start();
        ipo->SetReplayRunning(true);
        ipo->m_ActiveProgram = 0;
        TakeEvents();
        log.Take();

        ipo->DeleteAll();

        // The memory's Clear logs its own lines after it.
        const auto lines = log.Take();
        if (c.logsAndClears)
            EXPECT_EQ(lines.at(0), (Entry{INFO, "IPO:    Deleting All Programs"}));
        else
            EXPECT_TRUE(lines.empty());
        EXPECT_EQ(memory.HasVariable("counter"), !c.logsAndClears);
        // Deleting a running program ends the run without an EXECEND, so a listener to events does
        // not learn of it this way.
        EXPECT_TRUE(TakeEvents().empty());
        EXPECT_FALSE(ipo->IsProgramLoaded());
        EXPECT_TRUE(ipo->m_MainProgramFile.empty());
        EXPECT_EQ(ipo->GetRunState(), IPO::STOPPED);
        EXPECT_EQ(ipo->getCurrentCommand(), -1);
        EXPECT_EQ(Variable("#programrunning"), 0.0);
        EXPECT_EQ(Variable("#logicprogramrunning"), 0.0);
    }
}

TEST_F(IpoTest, RunStateVariablesFollowTheRunFlag)
{
    auto motion = MakeIpo(IPO::MOTION);
    auto logic = MakeIpo(IPO::LOGIC);
    auto moveTo = MakeIpo(IPO::MOVE_TO);

    // MOVE_TO goes first, while both variables are 0, so that a write to either one would show.
    moveTo->SetReplayRunning(true);
    EXPECT_EQ(Variable("#programrunning"), 0.0);
    EXPECT_EQ(Variable("#logicprogramrunning"), 0.0);

    motion->SetReplayRunning(true);
    EXPECT_EQ(Variable("#programrunning"), 1.0);
    logic->SetReplayRunning(true);
    EXPECT_EQ(Variable("#logicprogramrunning"), 1.0);

    // UpdateRunstate passes the flag as it stands.
    motion->m_Running = false;
    // Writing the flag directly leaves the variable at its old value. Code that does so must call
    // UpdateRunstate afterwards, as SetReplayRunning needs no such extra step.
    EXPECT_EQ(Variable("#programrunning"), 1.0);
    motion->UpdateRunstate();
    EXPECT_EQ(Variable("#programrunning"), 0.0);

    // Without a memory nothing is bound.
    IPO unbound(IPO::MOTION);
    unbound.SetMemory(nullptr);
    unbound.SetReplayRunning(true);
    EXPECT_TRUE(unbound.m_Running);
    // The run state follows from the flag alone; no program is loaded here.
    EXPECT_EQ(unbound.GetRunState(), IPO::RUNNING);
}

// Discarding the computed path is the effect watched here, through pathAvailable. It must happen
// only when paused: the calls made while stopped and while running leave the path in place.
TEST_F(IpoTest, RestartCommandActsOnlyOnAPausedInterpreter)
{
    auto ipo = MakeIpo(IPO::MOTION);
    AddFakeProgram(*ipo, "main.xml", 2);
    // Without a path generator it does nothing at all.
    ipo->RestartCommand();

    ipo->m_PathGenerator = std::make_unique<PathGenerator_02Linear>(5.0f, 5.0f, 5);
    auto& generator = *ipo->m_PathGenerator;
    generator.pathAvailable = true;

    ipo->RestartCommand(); // stopped
    EXPECT_TRUE(generator.pathAvailable);
    ipo->Start(); // a fresh start discards the path
    EXPECT_FALSE(generator.pathAvailable);
    // Set again because the fresh start has just cleared it, and the next check needs a path that
    // could be lost.
    generator.pathAvailable = true;
    ipo->RestartCommand(); // running
    EXPECT_TRUE(generator.pathAvailable);
    ipo->Pause(IPO::USER);
    ipo->RestartCommand();
    EXPECT_FALSE(generator.pathAvailable);
}

TEST_F(IpoTest, ReportsAreDroppedWithoutAResultCallback)
{
    auto ipo = MakeIpo(IPO::MOTION);
    ipo->m_ResultCallback = nullptr;
    AddFakeProgram(*ipo, "main.xml", 1);
    ipo->Start();
    ipo->Pause(IPO::USER);
    ipo->Stop(IPO::ERROR, "x");
    ipo->SendCRIServerCallback(EXECERROR, 0, 0, "x");
    // Without the callback the events are dropped, but operator messages still go out. There are
    // two and not three because a stop with ERROR shows no message.
    EXPECT_TRUE(TakeEvents().empty());
    EXPECT_EQ(TakeMessages(), (std::vector<std::string>{"Starting/Resuming robot program", "Pausing Program"}));

    // With one, a program index outside the list gives an empty name.
    ipo->m_ResultCallback = &IpoEventLog::Record;
    // One program is loaded, so only index 0 is valid. Index 1 lies just past the end and -1
    // before the start; both are passed on unchanged with an empty file name.
    ipo->SendCRIServerCallback(EXECERROR, 4, 1, "t");
    ipo->SendCRIServerCallback(EXECERROR, 4, -1, "t");
    EXPECT_EQ(TakeEvents(), (std::vector<IpoEvent>{{EXECERROR, 4, 1, "", "t"}, {EXECERROR, 4, -1, "", "t"}}));
}

} // namespace
