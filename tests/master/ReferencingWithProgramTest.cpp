// Referencing with a program: its starts and their refusals, the run of the
// referencing program, the final reference-all pass, and the failures on the
// way. The test thread is the cycle thread, the clock moves by hand; the
// program loads on the master's real loader thread.
#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "OperationsTestSupport.h"
#include "support/ThreadHold.h"

namespace {

using namespace VelkorTest;
using namespace std::chrono_literals;
using Velkor::ReferencingWithProgram;
using Velkor::Logging::ERROR;
using Velkor::Logging::INFO;
using Velkor::Programs::IPO;
using State = Velkor::ReferencingWithProgram::State;

// The text must equal a whole entry; a part of one does not count.
bool Contains(const std::vector<std::string>& texts, const std::string& text)
{
    return std::find(texts.begin(), texts.end(), text) != texts.end();
}

// Steps the referencing sequence through the master's cycle and checks its states, log and client
// messages. A direct start goes from Start over RunProgram and ReferenceAll to NotStarted; one at
// the end of referencing first passes WaitReferenced and, with the motors off, ResetLag. A failure
// goes through Error to NotStarted. Two kinds of time meet here: the sequence's delays move with
// ManualClock, while the loader and the worker run in real time and have to be waited for.
class ReferencingWithProgramTest : public OperationsTest {
protected:
    void SetUp() override
    {
        OperationsTest::SetUp();
        ManualClock::Install();
    }

    // A referenced, enabled robot with "ref.xml" as its referencing program;
    // with previous, "main.xml" is loaded in REPEAT.
    void Arrange(bool previous = true, const Options& options = {})
    {
        MakeRobot(options);
        WriteProgram("main.xml", LONG_WAIT);
        WriteProgram("ref.xml", WAIT);
        WriteProgram("x.xml", LONG_WAIT);
        if (previous) {
            // A failed ASSERT leaves Arrange but not the test that called it.
            ASSERT_EQ(master->m_ipo.LoadProgramSynchronous("main.xml", true), 0);
        }
        // REPEAT differs from the SINGLE of the referencing run, so a test can tell whether the
        // old mode was put back.
        master->m_ipo.m_ReplayMode = IPO::REPEAT;
        // With false the tests start the program themselves. Those that want it to follow the
        // reference-all sequence set it again with true.
        master->SetReferencingProgram("ref.xml", false);
    }

    // A reader of the motion program list on a thread of its own: it holds off the loader.
    std::function<void(const ThreadHold::Keep&)> ShareProgramList()
    {
        return [this](const ThreadHold::Keep& keep) {
            // A shared hold is enough to keep out a loader that needs the list exclusively. The
            // try fails the expectation if the mutex is taken, where a plain lock could hang the
            // test.
            const bool shared = master->m_ipo.m_ProgramMutex.try_lock_shared();
            EXPECT_TRUE(shared);
            keep();
            // The unlock happens on the thread that locked, and just if the lock was obtained;
            // releasing one that is not held is undefined.
            if (shared)
                master->m_ipo.m_ProgramMutex.unlock_shared();
        };
    }

    ReferencingWithProgram& Sequence() { return master->m_referencingWithProgram; }
    State Now() { return Sequence().GetState(); }

    // Ticks (letting the loader thread work in between) until the condition holds.
    bool TickUntil(const std::function<bool()>& condition)
    {
        // The condition is read after a tick, so even one that already holds costs a cycle. The
        // manual clock stands still meanwhile, and no delay of the sequence can run out here.
        return WaitUntil([&] {
            Tick();
            return condition();
        });
    }
    bool Loaded(const std::string& file)
    {
        // The file name counts just together with a loaded program.
        return master->m_ipo.IsProgramLoaded() && master->m_ipo.getMainProgramFile() == file;
    }
    // The referencing program runs.
    void RunReferencingProgram()
    {
        master->ReferenceAllWithProgram();
        // The loader thread sets the program running before it reports the start
        // done; the sequence judges the run only after that report.
        ASSERT_TRUE(TickUntil([&] {
            // Running and the right file are not enough. While the start is still pending the
            // sequence does not judge the run, and a failure provoked then would not be noticed in
            // the next tick.
            return master->m_ipo.m_Running.load() && Loaded("ref.xml") && !master->m_loadAndStartPending.load();
        }));
        ASSERT_EQ(Now(), State::RunProgram);
    }

    // The state changes logged at ERROR since the capture.
    static std::vector<std::string> StateChanges(const std::vector<LogCapture::Entry>& entries)
    {
        // State changes are logged at ERROR even in a good run. The part behind the prefix is
        // kept, so "Referencing with program: changed state to Error" gives "Error".
        const std::string prefix = "Referencing with program: changed state to ";
        std::vector<std::string> states;
        for (const auto& entry : entries)
            if (entry.level == ERROR && entry.text.starts_with(prefix))
                states.push_back(entry.text.substr(prefix.size()));
        return states;
    }
};

// The position in the list is the state's number. The values next to both ends, 8 and -1, must
// give a text too instead of reading past a table.
TEST_F(ReferencingWithProgramTest, StateTexts)
{
    const std::vector<std::string> texts = {"NotStarted", "WaitReferencingDone", "WaitReferenced", "ResetLag",
                                            "Start",      "RunProgram",          "ReferenceAll",   "Error"};
    for (int state = 0; state < 8; ++state)
        EXPECT_EQ(ReferencingWithProgram::StateToString(state), texts[static_cast<std::size_t>(state)]);
    EXPECT_STREQ(ReferencingWithProgram::StateToString(8), "unknown");
    EXPECT_STREQ(ReferencingWithProgram::StateToString(-1), "unknown");
}

// From the second case on, the reasons further down the list hold as well. An axis that is
// referencing is also not referenced, has no program set and has its motors off, yet the first of
// these is reported. That pins the order of the checks.
TEST_F(ReferencingWithProgramTest, StartRefusalsInTheirOrderReachLogAndClients)
{
    struct Case {
        const char* reason;
        std::function<void()> arrange;
    };
    const std::vector<Case> cases = {
        {"the process is already running", [&] { master->ReferenceAllWithProgram(); }},
        {"referencing is in progress",
         [&] {
             SetAxes(0x0004, false, true);
             master->SetReferencingProgram("", false);
         }},
        {"not referenced yet",
         [&] {
             SetAxes(0x0004, false);
             master->SetReferencingProgram("", false);
         }},
        {"no referencing program set",
         [&] {
             SetAxes(0x0004, true);
             master->SetReferencingProgram("", false);
         }},
        {"motors not enabled", [&] { SetAxes(0x0004, true); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
        // Builds a new robot, so that the run started in the first case does not refuse the later
        // ones.
        Arrange();
        c.arrange();
        // In the first case a run is already under way, so a refusal must keep the state it found
        // and not fall back to NotStarted.
        const State before = Now();
        ShownMessages shown;
        LogCapture log;
        master->ReferenceAllWithProgram();
        const std::string text = std::string("Could not start referencing program: ") + c.reason;
        EXPECT_TRUE(Contains(log.Texts(ERROR), text));
        EXPECT_EQ(shown.Take(), std::vector<std::string>{"ErrorMsg " + text});
        EXPECT_EQ(Now(), before);
    }
    EXPECT_EQ(Now(), State::NotStarted);
}

TEST_F(ReferencingWithProgramTest, ProgramRunThenReferenceAllThenThePreviousProgramComesBack)
{
    Arrange();
    LogCapture log;
    ShownMessages shown;
    master->ReferenceAllWithProgram();
    EXPECT_TRUE(Contains(log.Texts(log.Take(), INFO), "Starting referencing with program \"ref.xml\"..."));
    // The axes are referenced and enabled already, so the start skips the waiting states.
    EXPECT_EQ(Now(), State::Start);

    ASSERT_TRUE(TickUntil([&] { return master->m_ipo.m_Running.load() && Loaded("ref.xml"); }));
    // The run takes over the replay mode, as a program in REPEAT would not come to an end.
    EXPECT_EQ(master->m_ipo.m_ReplayMode.load(), IPO::SINGLE);
    ASSERT_TRUE(TickUntil([&] { return Now() == State::ReferenceAll; }));
    ASSERT_TRUE(TickUntilCycleOperationsRun());
    EXPECT_EQ(calls->Count("ReferenceReset"), 1); // the reference-all pass began

    // These ticks pass no time on the manual clock, so the number of cycles alone must not finish
    // the pass.
    Tick(5); // it settles for half a second before it judges
    EXPECT_EQ(Now(), State::ReferenceAll);
    ManualClock::Advance(501ms);
    Tick();
    EXPECT_EQ(Now(), State::NotStarted);
    EXPECT_EQ(master->m_ipo.m_ReplayMode.load(), IPO::REPEAT);
    // The loader thread brings the earlier program back, which needs no further tick. It is loaded
    // but not started.
    ASSERT_TRUE(WaitUntil([&] { return Loaded("main.xml"); }));
    EXPECT_FALSE(master->m_ipo.m_Running.load());

    const std::vector<LogCapture::Entry> entries = log.Take();
    EXPECT_TRUE(Contains(LogCapture::Texts(entries, INFO), "Referencing with program finished"));
    // The Take after the start removed what the start itself had logged, so the list begins with
    // RunProgram.
    EXPECT_EQ(StateChanges(entries), (std::vector<std::string>{"RunProgram", "ReferenceAll", "NotStarted"}));
    const std::vector<std::string> texts = shown.Take();
    EXPECT_TRUE(std::none_of(texts.begin(), texts.end(),
                             [](const std::string& text) { return text.starts_with("ErrorMsg"); }));
}

TEST_F(ReferencingWithProgramTest, WithoutAPreviousProgramNothingIsLoadedAtTheEnd)
{
    Arrange(false);
    RunReferencingProgram();
    ASSERT_TRUE(TickUntil([&] { return Now() == State::ReferenceAll; }));
    ASSERT_TRUE(TickUntilCycleOperationsRun());
    ManualClock::Advance(501ms);
    Tick();
    EXPECT_EQ(Now(), State::NotStarted);
    // A few more cycles give a mistaken late load the chance to show.
    Tick(3);
    // The referencing program is gone as well, so the master ends as empty as it began.
    EXPECT_FALSE(master->m_ipo.IsProgramLoaded());
    EXPECT_FALSE(Sequence().IsCleanupPending());
}

TEST_F(ReferencingWithProgramTest, AtTheEndOfReferencingMotorsOffAreResetAndEnabledBeforeTheProgramRuns)
{
    Arrange();
    master->SetReferencingProgram("ref.xml", true);
    master->ReferenceAllJoints(true);
    SetAxes(0x0014, true); // referenced with the motors switched off
    LogCapture log;
    // Starting reference-all may reset and enable too. Clearing here leaves the calls made in
    // ResetLag to be counted.
    calls->Clear();
    Tick(); // the (empty) sequence ends: the start at its end is accepted
    EXPECT_TRUE(Contains(log.Texts(log.Take(), INFO), "Starting referencing with program \"ref.xml\"..."));
    EXPECT_EQ(Now(), State::WaitReferenced);
    // The axes count as referenced, so one cycle leads on. With the motors off it goes to ResetLag
    // and not straight to the program.
    Tick();
    EXPECT_EQ(Now(), State::ResetLag);
    ASSERT_TRUE(TickUntilCycleOperationsRun());
    EXPECT_EQ(calls->Count("ResetError"), 1);
    EXPECT_EQ(calls->Count("EnableMotors(true)"), 1);

    // Enabled motors must stay on for a while before the program may run: after 2.4 s the sequence
    // still waits, after 2.6 s it goes on.
    ManualClock::Advance(2400ms);
    Tick();
    EXPECT_EQ(Now(), State::ResetLag); // enabled, but not long enough
    ManualClock::Advance(200ms);
    Tick();
    EXPECT_EQ(Now(), State::RunProgram);
    ASSERT_TRUE(TickUntil([&] { return Now() == State::ReferenceAll; }));
}

// Fills every slot of the table, so no -1 marks the end and the sequence has to stop at the
// table's end. The axes repeat: the slots 0 to 8 reference 0 to 5 and then 0, 1 and 2.
TEST_F(ReferencingWithProgramTest, ASequenceOfNineAxesIsFollowedByTheProgramToo)
{
    Arrange();
    for (std::size_t i = 0; i < Velkor::StateSingleton::JOINT_COUNT; ++i) {
        Velkor::StateSingleton::m_Instance.m_PLCJointToRef[i] = static_cast<int>(i % 6);
        Velkor::StateSingleton::m_Instance.m_PLCRefDelay[i] = 0;
    }
    master->SetReferencingProgram("ref.xml", true);
    master->ReferenceAllJoints(true);
    calls->Clear();
    // The program's start waits for the end of the ninth axis's referencing.
    ASSERT_TRUE(TickUntil([&] { return Now() != State::NotStarted; }));
    EXPECT_EQ(calls->Count("ReferenceSingleJoint"), 9);
}

TEST_F(ReferencingWithProgramTest, AStartAtTheEndOfReferencingWaitsWhileTheModuleListsAreBusy)
{
    Arrange();
    // The lock sits on another thread and is released by this one further down. A cycle that
    // waited for it would therefore hang the test; it has to put the start off and try again.
    ThreadHold modules([&](const ThreadHold::Keep& keep) {
        const auto lock = master->m_protocol->LockModules();
        keep();
    });
    // This call just notes the request; a later tick carries it out.
    Sequence().StartWhileReferencing();
    EXPECT_TRUE(Sequence().IsStartRequested());
    Tick(3);
    EXPECT_TRUE(Sequence().IsStartRequested());
    EXPECT_EQ(Now(), State::NotStarted);
    modules.Release();
    Tick();
    EXPECT_FALSE(Sequence().IsStartRequested());
    EXPECT_EQ(Now(), State::WaitReferenced); // started, and stepped in the same tick
}

TEST_F(ReferencingWithProgramTest, MotorsThatDoNotComeUpEndTheRunWithTheProgramKept)
{
    Arrange();
    master->SetReferencingProgram("ref.xml", true);
    master->ReferenceAllJoints(true);
    SetAxes(0x0014, true);
    Tick(2);
    ASSERT_EQ(Now(), State::ResetLag);
    // The request to enable must have been carried out before the motors are reported off, so that
    // the test meets motors that fail to come up and not a request still queued.
    ASSERT_TRUE(TickUntilCycleOperationsRun());
    calls->motorsEnabled = 0;
    ShownMessages shown;
    LogCapture log;
    calls->Clear();
    // Just past five seconds the wait is given up.
    ManualClock::Advance(5001ms);
    Tick();
    EXPECT_EQ(Now(), State::Error);
    EXPECT_TRUE(Contains(log.Texts(ERROR),
                         "Error while referencing with program (state ResetLag): could not enable motors"));
    EXPECT_TRUE(Contains(shown.Take(), "ErrorMsg Error while referencing with program: could not enable motors"));
    // The error's disable runs on the worker, so its call can be counted just after the queue is
    // empty.
    EXPECT_TRUE(WaitUntil([&] { return master->CycleOperationsPending() == 0; }));
    EXPECT_EQ(calls->Count("EnableMotors(false)"), 1);
    Tick();
    EXPECT_EQ(Now(), State::NotStarted);
    // The program run never began: the motion program and its mode stay.
    EXPECT_TRUE(Loaded("main.xml"));
    EXPECT_EQ(master->m_ipo.m_ReplayMode.load(), IPO::REPEAT);
}

// Five ways to break a running program, with the same outcome. The sequence reports its reason,
// disables the motors once, returns to NotStarted, and puts back the earlier program and replay
// mode.
TEST_F(ReferencingWithProgramTest, FailuresWhileTheProgramRunsEndWithThePreviousProgramBack)
{
    struct Case {
        const char* reason;
        std::function<void()> act;
    };
    const std::vector<Case> cases = {
        {"replay mode was changed", [&] { master->m_ipo.m_ReplayMode = IPO::REPEAT; }},
        {"program was stopped by user", [&] { master->StopProgram(IPO::USER); }},
        {"error during program execution", [&] { master->m_ipo.Stop(IPO::ERROR, "Kinematic error"); }},
        {"failed to load referencing program, wrong program \"x.xml\" in IPO",
         [&] {
             // The stop alone would give "program was stopped by user". The wrong file in the
             // interpreter is reported instead, so that check takes precedence.
             master->StopProgram(IPO::USER);
             ASSERT_EQ(master->m_ipo.LoadProgramSynchronous("x.xml", true), 0);
         }},
        {"aborted", [&] { Sequence().Abort(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
        Arrange();
        RunReferencingProgram();
        ShownMessages shown;
        LogCapture log;
        // Drops the calls of the start, so that the counts below belong to the failure.
        calls->Clear();
        c.act();
        Tick();
        const std::vector<LogCapture::Entry> entries = log.Take();
        EXPECT_TRUE(Contains(LogCapture::Texts(entries, ERROR),
                             std::string("Error while referencing with program (state RunProgram): ") + c.reason));
        EXPECT_TRUE(Contains(shown.Take(), std::string("ErrorMsg Error while referencing with program: ") + c.reason));
        EXPECT_TRUE(WaitUntil([&] { return master->CycleOperationsPending() == 0; }));
        EXPECT_EQ(calls->Count("EnableMotors(false)"), 1);
        // An abort passes Error and NotStarted within a single tick, so Error cannot be seen from
        // outside and is read from the log. The other failures stay in Error until the next tick.
        if (std::string(c.reason) == "aborted") {
            EXPECT_TRUE(Contains(LogCapture::Texts(entries, INFO), "Aborting referencing with program..."));
            EXPECT_EQ(StateChanges(entries), (std::vector<std::string>{"Error", "NotStarted"})); // in one Run
        } else {
            EXPECT_EQ(Now(), State::Error);
            Tick();
        }
        EXPECT_EQ(Now(), State::NotStarted);
        EXPECT_EQ(master->m_ipo.m_ReplayMode.load(), IPO::REPEAT);
        EXPECT_TRUE(WaitUntil([&] { return Loaded("main.xml"); }));
        // After a failure the final reference-all pass must not begin.
        EXPECT_EQ(calls->Count("ReferenceReset"), 0);
    }
}

TEST_F(ReferencingWithProgramTest, ASlowLoadIsWaitedForAndRuns)
{
    Arrange();
    // The reader is in place before the start, so the loader cannot get at the list.
    ThreadHold reader(ShareProgramList());
    master->ReferenceAllWithProgram();
    Tick();
    LogCapture log;
    // The pauses give the loader real time, but the manual clock stands still. The load's time
    // limit cannot run out, and waiting alone must not count as an error.
    for (int i = 0; i < 50; ++i) {
        Tick();
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(Now(), State::RunProgram);
    EXPECT_TRUE(master->m_loadAndStartPending.load());
    EXPECT_EQ(log.Texts(ERROR), std::vector<std::string>{});
    // The loader can now finish, and the run goes on as if the load had been quick.
    reader.Release();
    ASSERT_TRUE(TickUntil([&] { return Now() == State::ReferenceAll; }));
}

// Giving up on a load does not stop it. The sequence ends, remembers that a cleanup is due, and
// removes the late program once the loader is through.
TEST_F(ReferencingWithProgramTest, ALoadThatNeverEndsFailsAfterTenSecondsAndIsRemovedLater)
{
    Arrange();
    ThreadHold reader(ShareProgramList());
    master->ReferenceAllWithProgram();
    Tick(2);
    ASSERT_EQ(Now(), State::RunProgram);
    LogCapture log;
    // One millisecond past the limit of ten seconds.
    ManualClock::Advance(10001ms);
    Tick();
    EXPECT_TRUE(Contains(log.Texts(ERROR),
                         "Error while referencing with program (state RunProgram): failed to load referencing program"));
    // The error's disable holds the cycle: the sequence steps on once it is done.
    EXPECT_TRUE(WaitUntil([&] { return master->CycleOperationsPending() == 0; }));
    Tick();
    EXPECT_EQ(Now(), State::NotStarted);
    EXPECT_TRUE(Sequence().IsCleanupPending()); // the load still runs
    reader.Release();
    // The cleanup is done in the cycle, so ticks are needed until it has noticed the end of the
    // load.
    ASSERT_TRUE(TickUntil([&] { return !Sequence().IsCleanupPending(); }));
    ASSERT_TRUE(WaitUntil([&] { return Loaded("main.xml"); }));
    // The late program must not be left running, though its load had been asked to start it.
    EXPECT_FALSE(master->m_ipo.m_Running.load());
    EXPECT_EQ(master->m_ipo.m_ReplayMode.load(), IPO::REPEAT);
}

// The sequence itself accepts the start and the program gets loaded, but the applied brake refuses
// its run. The refusal therefore shows up in RunProgram as an execution error and not as a start
// refusal.
TEST_F(ReferencingWithProgramTest, AStartTheChecksRefuseIsAnErrorWithoutReferencing)
{
    Arrange(true, Options().Brake()); // the brake stays applied
    LogCapture log;
    master->ReferenceAllWithProgram();
    ASSERT_TRUE(TickUntil([&] { return Now() == State::Error; }));
    EXPECT_TRUE(Contains(log.Texts(ERROR),
                         "Error while referencing with program (state RunProgram): error during program execution"));
    // The program did not run, so there is nothing for a reference-all pass to complete.
    EXPECT_EQ(calls->Count("ReferenceReset"), 0);
    Tick();
    EXPECT_EQ(Now(), State::NotStarted);
    EXPECT_TRUE(WaitUntil([&] { return Loaded("main.xml"); }));
}

TEST_F(ReferencingWithProgramTest, AHardwareErrorAfterReferencingFails)
{
    Arrange();
    RunReferencingProgram();
    ASSERT_TRUE(TickUntil([&] { return Now() == State::ReferenceAll; }));
    ASSERT_TRUE(TickUntilCycleOperationsRun());
    // The codes are combined bit by bit: 0x0014 with 0x0020 gives 0x0034.
    SetAxes(0x0014 | 0x0020, true); // an encoder error besides the motors being off
    // This tick still lies in the settling time, so the error is present but not judged yet. The
    // failure comes with the tick after 501 ms.
    Tick();
    LogCapture log;
    ManualClock::Advance(501ms);
    Tick();
    const std::vector<std::string> errors = log.Texts(ERROR);
    // The text ends with details of the hardware error, so just its beginning is compared.
    EXPECT_TRUE(std::any_of(errors.begin(), errors.end(), [](const std::string& text) {
        return text.starts_with(
            "Error while referencing with program (state ReferenceAll): referencing failed with hardware error ");
    }));
    EXPECT_EQ(Now(), State::Error);
}

} // namespace
