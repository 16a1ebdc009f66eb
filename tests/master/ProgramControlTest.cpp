// Program control by the robot master: the start checks, pause and restart
// with the external axes' velocities, the cycle's run-state watch, and the
// loading and starting on loader threads.
#include <algorithm>
#include <array>
#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include "support/BlockedCall.h"
#include "support/ThreadHold.h"

#include "OperationsTestSupport.h"
#include "path/PathGenerator.h"

namespace {

using namespace VelkorTest;
using Velkor::StateSingleton;
using Velkor::Logging::ERROR;
using Velkor::Logging::INFO;
using Velkor::Programs::IPO;
using Velkor::Programs::ProgramOffsets;

// Gives the tests access to the velocities of the external axes, which a pause saves and sets to
// zero and a restart brings back. The test thread counts as the cycle thread, so the helpers read
// and write the master's working state directly.
class ProgramControlTest : public OperationsTest {
protected:
    // The E1 to E3 velocities of the working state and the saved ones.
    std::array<float, 3> Velocities() const
    {
        const auto& v = master->m_state.jointVelocitiesSetPoint;
        return {v[6], v[7], v[8]};
    }
    std::array<float, 3> Saved() const
    {
        // The saved values use the same indices, 6 to 8, as the velocities they came from.
        const auto& v = master->m_state.reservedAfterJointVelocities;
        return {v[6], v[7], v[8]};
    }
    // Writes the working state without any hand-over to the cycle, so it may only be called from
    // the test thread, which runs the cycle.
    void SetVelocities(float e1, float e2, float e3)
    {
        master->m_state.jointVelocitiesSetPoint[6] = e1;
        master->m_state.jointVelocitiesSetPoint[7] = e2;
        master->m_state.jointVelocitiesSetPoint[8] = e3;
    }
};

// The first case puts several obstacles in place at once and the later ones remove them one by
// one. Each message therefore shows which check comes first among those still failing. The cases
// build on each other and can't be reordered or run alone.
TEST_F(ProgramControlTest, TheFirstFailingStartCheckDecides)
{
    MakeRobot(Options().Brake());
    WriteProgram("one.xml", LONG_WAIT);
    ASSERT_EQ(master->m_ipo.LoadProgramSynchronous("one.xml", true), 0);
    Velkor::Hardware::HardwareProtocol& protocol = *master->m_protocol;

    const struct {
        const char* name;
        std::function<void()> arrange;
        std::string shown;
        std::string logged;
    } cases[] = {
        {"brake before everything",
         [&] {
             // A missing enable, an unreferenced axis and a referencing axis are all present
             // together with the applied brake, yet only the brake may be reported.
             master->m_state.errorText = "MNE";
             protocol.GetRobotAxis(0)->m_IsReferenced = false;
             protocol.GetRobotAxis(1)->m_IsReferencing = true;
         },
         "Cannot start, brake not released!", "Can not start program while brake is enabled"},
        {"an axis referencing", [&] { master->SetBrake(true, true); }, "Cannot start, referencing!",
         "Can not start program while referencing"},
        {"a reference-all sequence",
         [&] {
             // The axis flag is cleared and the sequence state set in its place, so the same
             // message now has to come from the second of the two referencing conditions.
             protocol.GetRobotAxis(1)->m_IsReferencing = false;
             master->m_referencingAll = Velkor::RobotMaster::REFERENCING_ALL_RUNNING;
         },
         "Cannot start, referencing!", "Can not start program while referencing"},
        {"not enabled", [&] { master->m_referencingAll = Velkor::RobotMaster::REFERENCING_ALL_IDLE; },
         "Cannot start, not enabled!",
         "Can not start program, not enabled and not in simulation/debug mode. Error state: MNE"},
        {"a CANopen drive's enabled state", [&] { master->m_state.errorText = "operation_enabled"; },
         "Cannot start, not referenced!", "Can not start program, not referenced"},
        {"debug mode",
         [&] {
             // The error text goes back to "MNE", which was refused as not enabled before. Debug
             // mode lets it pass that check, but not the referencing check after it.
             master->m_state.errorText = "MNE";
             master->m_debugMode = true;
         },
         "Cannot start, not referenced!", "Can not start program, not referenced"},
        {"referencing not mandatory", [&] { protocol.m_ReferencingMandatory = false; }, "Starting Program", ""},
    };
    for (const auto& c : cases) {
        c.arrange();
        // Both recorders are made after arrange(), so the messages and log entries of SetBrake and
        // the like are not taken for those of the start.
        ShownMessages shown;
        LogCapture log;
        master->StartProgram();
        const auto messages = shown.Take();
        ASSERT_FALSE(messages.empty()) << c.name;
        // Only the first message is compared, as a start that succeeds may show more after it. An
        // empty `logged` marks the case in which no refusal is expected.
        EXPECT_EQ(messages.front(), c.shown) << c.name;
        if (!c.logged.empty()) {
            EXPECT_EQ(LogCapture::Texts(log.Take(), ERROR), std::vector<std::string>{c.logged}) << c.name;
        }
    }
    EXPECT_EQ(master->m_ipo.GetRunState(), IPO::RUNNING);
}

// Without a connection neither the error text nor the unreferenced axis may stop a start, though
// either would do so on a connected bus. The brake check still applies, which the first of the two
// starts shows.
TEST_F(ProgramControlTest, ADisconnectedBusPassesTheEnabledAndReferencedChecksOnly)
{
    MakeRobot(Options().Brake());
    WriteProgram("one.xml", LONG_WAIT);
    ASSERT_EQ(master->m_ipo.LoadProgramSynchronous("one.xml", true), 0);
    master->m_protocol->Disconnect();
    master->m_state.errorText = "NotConnected";
    master->m_protocol->GetRobotAxis(0)->m_IsReferenced = false;
    ShownMessages shown;
    master->StartProgram();
    EXPECT_EQ(shown.Take(), std::vector<std::string>{"Cannot start, brake not released!"});

    master->SetBrake(true, true);
    master->StartProgram();
    EXPECT_EQ(shown.Take().front(), "Starting Program");
    EXPECT_EQ(master->m_ipo.GetRunState(), IPO::RUNNING);
}

TEST_F(ProgramControlTest, AStartStopsTheMoveToMotionAndOnlyAPausedProgramGetsItsVelocitiesBack)
{
    MakeRobot();
    WriteProgram("one.xml", LONG_WAIT);
    ASSERT_EQ(master->m_ipo.LoadProgramSynchronous("one.xml", true), 0);
    // The same file is loaded into the interpreter for move-to motions, so that one is running
    // when the main program is started. The start has to stop it, or both would give motion at
    // once.
    ASSERT_EQ(master->m_moveToIpo.LoadProgramSynchronous("one.xml", true), 0);
    master->m_moveToIpo.Start();
    ASSERT_TRUE(master->m_moveToIpo.m_Running.load());

    master->StartProgram();
    EXPECT_FALSE(master->m_moveToIpo.m_Running.load());
    EXPECT_EQ(master->m_moveToIpo.m_LastStopReason.load(), IPO::USER);
    Tick(2);
    // Set directly before the pause with no cycle in between, so the pause finds exactly 5, 6 and
    // 7 to save.
    SetVelocities(5, 6, 7);

    master->PauseProgram(IPO::USER);
    EXPECT_EQ(master->m_ipo.GetRunState(), IPO::PAUSED);
    // Checked without a Tick: on the cycle thread the save and the reset take effect at once. From
    // another thread they wait for the next cycle, as the test after this one shows.
    EXPECT_EQ(Velocities(), (std::array<float, 3>{0, 0, 0}));
    EXPECT_EQ(Saved(), (std::array<float, 3>{5, 6, 7}));
    Tick(2);
    EXPECT_EQ(ResultEvents::Texts(Velkor::EXECPAUSE).size(), 0u) << "no result callback installed";

    master->StartProgram();
    EXPECT_EQ(Velocities(), (std::array<float, 3>{5, 6, 7}));
    // Restoring empties the saved values, so they can't be applied a second time.
    EXPECT_EQ(Saved(), (std::array<float, 3>{0, 0, 0}));

    // The pause saves the velocities again and the stop follows it. The start after that must not
    // bring them back, since the program begins anew instead of continuing.
    master->PauseProgram(IPO::USER);
    master->StopProgram(IPO::USER);
    EXPECT_EQ(master->m_ipo.GetRunState(), IPO::STOPPED);
    master->StartProgram();
    EXPECT_EQ(Velocities(), (std::array<float, 3>{0, 0, 0})) << "a start from stopped restores nothing";
}

// Pauses and starts on another thread while the cycle stands hand it more
// velocity changes than it holds: none is lost, the last reset included.
TEST_F(ProgramControlTest, VelocityChangesOfOtherThreadsAreNeverLostWhileTheCycleStands)
{
    MakeRobot();
    WriteProgram("one.xml", LONG_WAIT);
    ASSERT_EQ(master->m_ipo.LoadProgramSynchronous("one.xml", true), 0);
    master->StartProgram();
    Tick();
    SetVelocities(5, 6, 7);
    LogCapture log;
    // On a thread other than the cycle's, the changes are handed over instead of being applied. No
    // Tick runs until join() returns, so they all pile up.
    std::thread([&] {
        // Each pause hands over a save and a reset, each start a restore.
        for (int i = 0; i < 6; ++i) {
            master->PauseProgram(IPO::USER);
            master->StartProgram();
        }
        master->PauseProgram(IPO::USER);
    }).join();
    // One cycle applies all the changes in order. The last ones are a restore to 5, 6, 7, then a
    // save of these and a reset, so the velocities end at 0 and the saved ones at 5, 6, 7. Losing
    // the final reset would leave the axes moving.
    Tick();
    EXPECT_EQ(Velocities(), (std::array<float, 3>{0, 0, 0}));
    EXPECT_EQ(Saved(), (std::array<float, 3>{5, 6, 7}));
    EXPECT_TRUE(LogCapture::Texts(log.Take(), ERROR).empty());
}

TEST_F(ProgramControlTest, AProgramThatPausesItselfIsPausedByTheNextCycleOnce)
{
    MakeRobot();
    master->m_ipo.m_ResultCallback = &ResultEvents::Record;
    WriteProgram("two.xml", TWO_WAITS);
    ASSERT_EQ(master->m_ipo.LoadProgramSynchronous("two.xml", true), 0);
    // In step mode the interpreter pauses by itself after a command, without any call to
    // PauseProgram. The cycle has to notice this and do the rest of the pause.
    master->m_ipo.m_ReplayMode = IPO::STEP;
    master->StartProgram();
    Tick();
    SetVelocities(4, 0, 0);
    // Bounded to 20 cycles, so that a program that never pauses fails the ASSERT below instead of
    // hanging the test.
    for (int i = 0; i < 20 && master->m_ipo.GetRunState() == IPO::RUNNING; ++i)
        Tick();
    ASSERT_EQ(master->m_ipo.GetRunState(), IPO::PAUSED);
    EXPECT_EQ(ResultEvents::Texts(Velkor::EXECPAUSE), std::vector<std::string>{""}) << "the step's own pause";

    // Three cycles pass but only one further event is expected: the watch acts on the change to
    // paused, not on the paused state itself.
    Tick(3);
    EXPECT_EQ(ResultEvents::Texts(Velkor::EXECPAUSE), (std::vector<std::string>{"", "PROGRAM"}));
    EXPECT_EQ(master->m_ipo.m_LastStopReason.load(), IPO::PROGRAM);
    EXPECT_EQ(Velocities(), (std::array<float, 3>{0, 0, 0}));
    EXPECT_EQ(Saved(), (std::array<float, 3>{4, 0, 0})) << "kept for the restart";
    master->StartProgram();
    EXPECT_EQ(Velocities(), (std::array<float, 3>{4, 0, 0}));
}

TEST_F(ProgramControlTest, EnablingMakesAPausedMotionPlanItsPathAgain)
{
    MakeRobot();
    WriteProgram("joint.xml", "  <Joint Nr=\"1\" AbortCondition=\"false\" velPercent=\"50\" a1=\"20\" a2=\"-30\" "
                              "a3=\"120\" a5=\"30\"/>\n");
    ASSERT_EQ(master->m_ipo.LoadProgramSynchronous("joint.xml", true), 0);
    master->StartProgram();
    Velkor::Programs::PathGenerator& generator = *master->m_ipo.m_PathGenerator;
    Tick();
    // The path is computed beside the cycle. The Tick before this starts the motion and the Tick
    // after it lets the cycle go on with the finished result.
    ASSERT_TRUE(WaitUntil([&] { return !generator.computing.load(); }));
    Tick();
    ASSERT_TRUE(generator.pathAvailable.load());

    master->PauseProgram(IPO::USER);
    master->EnableMotors(true);
    // The path planned before the pause must be dropped on enabling, so that the motion is planned
    // again when the program goes on.
    EXPECT_FALSE(generator.pathAvailable.load());
}

TEST_F(ProgramControlTest, LoadAndStartOfAMissingOrInvalidProgramStartsNothing)
{
    MakeRobot();
    WriteProgram("bad.xml", "  <Bogus Nr=\"1\"/>\n");
    for (const std::string name : {"missing.xml", "bad.xml"}) {
        LogCapture log;
        master->LoadProgramAndStartAsync(name, IPO::USER);
        const std::string expected = "RobotMaster: Could not load program '" + name + "'";
        // Take() removes what it returns, so the errors of each poll are collected here. Looking
        // at the latest batch alone could miss an error that arrived together with others.
        std::vector<std::string> errors;
        EXPECT_TRUE(WaitUntil([&] {
            for (const auto& text : LogCapture::Texts(log.Take(), ERROR))
                errors.push_back(text);
            return std::find(errors.begin(), errors.end(), expected) != errors.end();
        })) << name;
        EXPECT_EQ(master->m_ipo.GetRunState(), IPO::STOPPED);
        EXPECT_FALSE(master->m_ipo.IsProgramLoaded());
    }
}

TEST_F(ProgramControlTest, LoadAndStartWhileAnotherLoadRunsFails)
{
    MakeRobot();
    WriteProgram("one.xml", LONG_WAIT);
    // Stands in for a load under way: another thread holds the program list's mutex until
    // Release(). Once it is free the same call succeeds, which shows that the refused one left
    // nothing behind.
    VelkorTest::ThreadHold loader([this](const VelkorTest::ThreadHold::Keep& keep) {
        const std::lock_guard list(master->m_ipo.m_ProgramMutex);
        keep();
    });
    LogCapture log;
    EXPECT_EQ(master->LoadProgramAndStart("one.xml"), 1);
    EXPECT_EQ(LogCapture::Texts(log.Take(), ERROR).back(), "RobotMaster: Failed to load and start program");
    loader.Release();

    EXPECT_EQ(master->LoadProgramAndStart("one.xml"), 0);
    EXPECT_EQ(master->m_ipo.GetRunState(), IPO::RUNNING);
}

// A start asked for while the program list is being changed (a load under
// way) waits for the change and starts what it leaves; one that outlasts the
// wait is refused with a message. The control cycle is never held up by it.
TEST_F(ProgramControlTest, AStartWaitsForTheChangeOfTheProgramListWithinItsBound)
{
    MakeRobot();
    WriteProgram("one.xml", LONG_WAIT);
    ASSERT_EQ(master->m_ipo.LoadProgramSynchronous("one.xml", true), 0);
    ShownMessages shown;
    {
        ThreadHold loader([this](const ThreadHold::Keep& keep) {
            const std::lock_guard list(master->m_ipo.m_ProgramMutex);
            keep();
        });
        bool started = false;
        // The start runs on a thread of its own because the test thread is the cycle thread, which
        // has to be free to tick. `started` may be read only after Get(), when that thread has
        // finished with it.
        BlockedCall start([&] { started = master->StartProgram(); }); // a thread off the cycle
        ASSERT_TRUE(start.Waits());
        Tick(2); // the cycle goes on beside the waiting start
        loader.Release();
        start.Get();
        EXPECT_TRUE(started);
    }
    EXPECT_EQ(master->m_ipo.GetRunState(), IPO::RUNNING);
    EXPECT_EQ(shown.Take().front(), "Starting Program");

    master->StopProgram(IPO::USER);
    shown.Take();
    // A short bound keeps the test quick: the mutex stays held this time, so the start has to give
    // up after 20 ms.
    master->m_ipo.m_LoadWait = std::chrono::milliseconds(20);
    ThreadHold loader([this](const ThreadHold::Keep& keep) {
        const std::lock_guard list(master->m_ipo.m_ProgramMutex);
        keep();
    });
    LogCapture log;
    // Begins as true, so that the false checked below can only come from the refused call.
    bool started = true;
    BlockedCall([&] { started = master->StartProgram(); }).Get();
    EXPECT_FALSE(started);
    EXPECT_EQ(shown.Take(), std::vector<std::string>{"Cannot start while loading!"});
    EXPECT_EQ(LogCapture::Texts(log.Take(), ERROR), std::vector<std::string>{"IPO: Cannot start while loading!"});
    EXPECT_EQ(master->m_ipo.GetRunState(), IPO::STOPPED);
}

// The console's and the Modbus server's start: while the list is being
// changed the caller goes on at once and the program starts once the change
// is done, once however often it was asked for meanwhile.
TEST_F(ProgramControlTest, AStartWhenLoadedLeavesTheWaitToAStarterThread)
{
    MakeRobot();
    master->m_ipo.m_ResultCallback = &ResultEvents::Record;
    WriteProgram("one.xml", LONG_WAIT);
    ASSERT_EQ(master->m_ipo.LoadProgramSynchronous("one.xml", true), 0);
    ThreadHold loader([this](const ThreadHold::Keep& keep) {
        const std::lock_guard list(master->m_ipo.m_ProgramMutex);
        keep();
    });
    master->StartProgramWhenLoaded();
    // The second request comes while the first still waits for the list and has to join it. Only
    // one start may follow, which the single EXECACK confirms.
    master->StartProgramWhenLoaded();
    EXPECT_EQ(master->m_ipo.GetRunState(), IPO::STOPPED);
    loader.Release();
    ASSERT_TRUE(WaitUntil([&] { return master->m_ipo.GetRunState() == IPO::RUNNING; }));
    // The program can be running before the starter thread has left its work. Waiting for the flag
    // as well ensures that a second start, if there were one, would already be counted.
    ASSERT_TRUE(WaitUntil([&] { return !master->m_deferredStartWaiting.load(); }));
    EXPECT_EQ(ResultEvents::Texts(Velkor::EXECACK).size(), 1u) << "started once";

    // Nothing to wait for: the start runs on the caller's thread.
    master->StopProgram(IPO::USER);
    master->StartProgramWhenLoaded();
    EXPECT_EQ(master->m_ipo.GetRunState(), IPO::RUNNING);
}

TEST_F(ProgramControlTest, ALoadedProgramStartsWithTheChecksAndTheLoaderKeepsTheMasterAlive)
{
    MakeRobot();
    WriteProgram("one.xml", LONG_WAIT);
    master->LoadProgramAndStartAsync("one.xml", IPO::USER);
    ASSERT_TRUE(WaitUntil([&] { return master->m_ipo.GetRunState() == IPO::RUNNING; }));

    // Stopped with the given reason before the new load.
    master->LoadProgramAndStartAsync("one.xml", IPO::PLC);
    // Read directly after the call, without waiting: the running program is stopped on the
    // caller's thread and only the loading is left to the loader thread.
    EXPECT_EQ(master->m_ipo.m_LastStopReason.load(), IPO::PLC);
    std::weak_ptr<Velkor::RobotMaster> gone = master;
    // The test gives up its own reference while the load may still be going on. The weak pointer
    // expires only once the loader has let go of the master, so this also shows that the loader
    // doesn't keep it forever.
    master.reset(); // the loader thread now holds the last reference
    EXPECT_TRUE(WaitUntil([&] { return gone.expired(); }));
}

TEST_F(ProgramControlTest, AnExceptionInTheLoaderThreadIsLoggedAndTheControllerGoesOn)
{
    MakeRobot();
    master->m_ipo.m_ResultCallback = &ResultEvents::Record;
    WriteProgram("one.xml", LONG_WAIT);
    // Makes the result callback throw when the started program reports. An exception that left the
    // loader thread's function would end the whole process, so it has to be caught and logged
    // there.
    ResultEvents::throwOnReport = true;
    LogCapture log;
    master->LoadProgramAndStartAsync("one.xml", IPO::USER);
    std::vector<std::string> errors;
    EXPECT_TRUE(WaitUntil([&] {
        for (const auto& text : LogCapture::Texts(log.Take(), ERROR))
            errors.push_back(text);
        return std::find(errors.begin(), errors.end(),
                         "RobotMaster: Loading and starting 'one.xml' failed: client gone") != errors.end();
    }));
    // The flag is static, so left set it would make the callback throw in later tests as well.
    ResultEvents::throwOnReport = false;
}

TEST_F(ProgramControlTest, TheLogicProgramStartsWithoutTheChecksAfterItsOffsetsAreReset)
{
    MakeRobot(Options().Brake()); // the brake stays applied
    WriteProgram("logic.xml", LONG_WAIT);
    // Offsets on the first joint and on the last Cartesian value, and a replay mode other than
    // REPEAT, so that each of the resets checked below has something to change.
    master->m_logicIpo.m_Offsets.Set({5, 0, 0, 0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 3});
    master->m_logicIpo.m_ReplayMode = IPO::SINGLE;
    master->LoadLogicProgramAndStartAsync("logic.xml", IPO::USER);
    // Checked directly after the call returns, so the offsets are reset before the caller goes on
    // and not at some later point of the load.
    EXPECT_EQ(master->m_logicIpo.m_Offsets.Get(), ProgramOffsets::Values{});
    ASSERT_TRUE(WaitUntil([&] { return master->m_logicIpo.GetRunState() == IPO::RUNNING; }));
    // The logic program is set to repeat whatever mode it had before; here it was SINGLE.
    EXPECT_EQ(master->m_logicIpo.m_ReplayMode.load(), IPO::REPEAT);

    master->StopLogicProgram(IPO::USER);
    EXPECT_EQ(master->m_logicIpo.GetRunState(), IPO::STOPPED);
    // The loader thread can still be inside the start it has reported, and the
    // program list refuses a delete until it has left: a user asks again.
    EXPECT_TRUE(WaitUntil([&] {
        master->DeleteLogicProgram();
        return !master->m_logicIpo.IsProgramLoaded();
    }));
}

TEST_F(ProgramControlTest, OffsetResetOfTheMotionInterpreterIsLogged)
{
    MakeRobot();
    master->m_ipo.m_Offsets.Set({0, 0, 0, 0, 0, 0, 0, 0, 2}, {});
    LogCapture log;
    // The log line gives the offsets after the reset: nine joint values in groups of three, then
    // six Cartesian ones. The 2 set on the last joint must therefore appear as 0.0.
    master->m_ipo.OffsetReset();
    EXPECT_EQ(master->m_ipo.m_Offsets.Get().joint[8], 0.0f);
    EXPECT_EQ(log.Lines(), std::vector<std::string>{"INFO IPO: Offset reset: joint 0.0 0.0 0.0   0.0 0.0 0.0   "
                                                    "0.0 0.0 0.0   cart 0.0 0.0 0.0   0.0 0.0 0.0 "});
}

} // namespace
