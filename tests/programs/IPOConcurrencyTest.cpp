/*
 * Exercises an interpreter whose program list or run state is used by several threads at once.
 * Some tests park a helper thread at a chosen point, inside the list's lock or halfway through a
 * stop, and check what other calls answer meanwhile; others let threads race repeatedly and count
 * wrong outcomes. CycleThread::SetCurrent makes the calling thread count as the cycle, which
 * changes whether deletion waits and whether a stop sleeps, so it is reset after use on the test's
 * thread. Logs and events of the preparation are drained before exact comparisons.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "IpoTestSupport.h"
#include "programs/CycleThread.h"
#include "support/BlockedCall.h"
#include "support/ThreadHold.h"

namespace {

using namespace ProgramsTest;
using Velkor::EXECEND;
using Velkor::Logging::ERROR;
using Velkor::Programs::CycleThread;
using Entry = VelkorTest::LogCapture::Entry;
using VelkorTest::LogCapture;

// Holds the interpreter's program list on a thread of its own until released.
class ListHolder : public VelkorTest::ThreadHold {
public:
    // An exclusive holder plays a thread that changes the list, a shared one plays a reader. The
    // lock lives in the lambda's scope and is therefore held for as long as keep() blocks.
    ListHolder(IPO& ipo, bool exclusive)
        : ThreadHold([&ipo, exclusive](const Keep& keep) {
              if (exclusive) {
                  const std::unique_lock list(ipo.m_ProgramMutex);
                  keep();
              } else {
                  // Nobody else should hold the list at this point, so the lock must succeed at
                  // once; a failure is reported instead of blocking the test.
                  const std::shared_lock list(ipo.m_ProgramMutex, std::try_to_lock);
                  EXPECT_TRUE(list.owns_lock());
                  keep();
              }
          })
    {
    }
};

// Queries must answer at once as if nothing were loaded, although two commands are, and start and
// deletion must be refused with an error.
TEST_F(IpoTest, AChangerHoldingTheListGetsTheBusyAnswers)
{
    auto ipo = MakeIpo(IPO::MOTION);
    AddFakeProgram(*ipo, "main.xml", 2);
    ipo->Start();
    TakeEvents();
    log.Take();
    {
        ListHolder holder(*ipo, true);

        EXPECT_FALSE(ipo->IsProgramLoaded());
        EXPECT_EQ(ipo->getMainProgramFile(), "");
        EXPECT_EQ(ipo->getActiveProgramFile(), "");
        EXPECT_EQ(ipo->getActiveProgramCommandCount(), 0);
        EXPECT_EQ(ipo->getCurrentCommand(), 0);

        // The stop goes on; its report carries no file name.
        ipo->Stop(IPO::USER, "");
        EXPECT_EQ(TakeEvents(), (std::vector<IpoEvent>{{EXECEND, 0, 0, "", "USER"}}));
        log.Take();

        // Deletion is tried both as an ordinary thread and as the cycle; each attempt is refused
        // with the same message, hence two equal entries.
        ipo->Start();
        ipo->DeleteAll();
        CycleThread::SetCurrent(true);
        ipo->DeleteAll();
        CycleThread::SetCurrent(false);
        EXPECT_EQ(log.Take(), (std::vector<Entry>{
                                  {ERROR, "IPO: Cannot start while loading!"},
                                  {ERROR, "IPO: Could not delete programs, another program is being loaded"},
                                  {ERROR, "IPO: Could not delete programs, another program is being loaded"}}));
        EXPECT_EQ(ipo->GetRunState(), IPO::STOPPED);
        EXPECT_TRUE(TakeEvents().empty());
    }
    // With the holder gone, the same queries show that the refused calls left the program intact.
    EXPECT_TRUE(ipo->IsProgramLoaded());
    EXPECT_EQ(ipo->getMainProgramFile(), "main.xml");
    EXPECT_EQ(ipo->getActiveProgramCommandCount(), 2);
}

// The cycle must not wait for a reader: its deletion returns with the programs kept and nothing
// logged.
TEST_F(IpoTest, DeleteAllOnTheCycleKeepsTheProgramsWhileAReaderIsInside)
{
    auto ipo = MakeIpo(IPO::MOTION);
    AddFakeProgram(*ipo, "main.xml", 1);
    ListHolder reader(*ipo, false);

    CycleThread::SetCurrent(true);
    ipo->DeleteAll();
    CycleThread::SetCurrent(false);
    EXPECT_TRUE(ipo->IsProgramLoaded());
    EXPECT_TRUE(log.Take().empty());

    // Off the cycle the deletion waits for the reader to leave.
    VelkorTest::BlockedCall deleter([&] { ipo->DeleteAll(); });
    EXPECT_TRUE(deleter.Waits());
    reader.Release();
    deleter.Get();
    EXPECT_FALSE(ipo->IsProgramLoaded());
    EXPECT_EQ(LogCapture::Count(log.Take(), ERROR, "IPO: Could not delete programs, another program is being loaded"),
              0);
}

// Holding the list for reading must not be mistaken for a load, however often the reader gets in
// between.
TEST_F(IpoTest, ReadersOnOtherThreadsNeverRefuseStartOrDeletion)
{
    auto ipo = MakeIpo(IPO::MOTION);
    std::atomic<bool> done{false};
    std::atomic<long> reads{0};
    std::thread reader([&] {
        while (!done) {
            ipo->IsProgramLoaded();
            ipo->getMainProgramFile();
            ipo->getActiveProgramFile();
            ipo->getActiveProgramCommandCount();
            ipo->GetRunState();
            ++reads;
        }
    });
    while (reads == 0) // the reader is at work before the changes begin
        std::this_thread::yield();

    for (int pass = 0; pass < 200; ++pass) {
        AddFakeProgram(*ipo, "main.xml", 3); // waits for the reader, as a builder does
        ipo->Start();
        ASSERT_EQ(ipo->GetRunState(), IPO::RUNNING) << pass;
        CycleThread::SetCurrent(true); // no settle sleep: keeps the loop short
        ipo->Stop(IPO::USER, "");
        CycleThread::SetCurrent(false);
        ipo->DeleteAll();
        ASSERT_FALSE(ipo->IsProgramLoaded()) << pass;
    }
    done = true;
    reader.join();

    const auto entries = log.Take();
    EXPECT_EQ(LogCapture::Count(entries, ERROR, "IPO: Cannot start while loading!"), 0);
    EXPECT_EQ(LogCapture::Count(entries, ERROR, "IPO: Could not delete programs, another program is being loaded"), 0);
}

// The stop runs off the cycle and so includes its settle sleep, which gives the sampling loop time
// to catch a state between running and stopped.
TEST_F(IpoTest, AStopInProgressNeverShowsAsAPause)
{
    auto ipo = MakeIpo(IPO::MOTION);
    AddFakeProgram(*ipo, "main.xml", 2);
    int pausedSeen = 0;
    long samples = 0;
    for (int pass = 0; pass < 8; ++pass) {
        ipo->Start();
        std::atomic<bool> stopped{false};
        std::thread stopper([&] {
            ipo->Stop(IPO::USER, "");
            stopped = true;
        });
        // Samples from before the stop begins until after it has ended.
        while (!stopped) {
            pausedSeen += ipo->GetRunState() == IPO::PAUSED ? 1 : 0;
            ++samples;
        }
        stopper.join();
    }
    EXPECT_EQ(pausedSeen, 0);
    EXPECT_GT(samples, 0);
}

TEST_F(IpoTest, AStartDuringAStopLeavesTheInterpreterStopped)
{
    auto ipo = MakeIpo(IPO::MOTION);
    AddFakeProgram(*ipo, "main.xml", 2);
    ipo->Start();
    // A position other than 0 makes the end report, which must name 1, and the later reset to -1
    // distinguishable from a fresh start.
    ipo->m_CurrentCommand = 1;
    log.Take();
    TakeEvents();

    // The stop is held where it has cleared the run flag (it reports the run
    // state then) and not yet reset the position, which it does after its
    // settle sleep.
    std::atomic<bool> held{false};
    VelkorTest::ThreadHold stopper([&](const VelkorTest::ThreadHold::Keep& keep) {
        ipo->m_RunStateCallback = [&held, &keep](bool running) {
            // Only the first report of a cleared run flag blocks; any later one passes straight
            // through.
            if (!running && !held.exchange(true))
                keep();
        };
        ipo->Stop(IPO::USER, "");
    });
    EXPECT_FALSE(ipo->m_Running);
    EXPECT_GE(ipo->getCurrentCommand(), 0);
    EXPECT_EQ(ipo->GetRunState(), IPO::STOPPED);
    // Both calls fall into the gap in the middle of the stop. Neither may set the interpreter
    // running or paused again.
    ipo->Start();
    ipo->Pause(IPO::USER);
    stopper.Release();
    // The callback refers to held and keep, which do not outlive this test, so it is removed.
    ipo->m_RunStateCallback = nullptr;

    EXPECT_FALSE(ipo->m_Running);
    EXPECT_EQ(ipo->getCurrentCommand(), -1);
    EXPECT_EQ(ipo->GetRunState(), IPO::STOPPED);
    EXPECT_EQ(LogCapture::Count(log.Take(), ERROR, "IPO: Cannot start while the program is being stopped"), 1);
    EXPECT_EQ(TakeEvents(), (std::vector<IpoEvent>{{EXECEND, 1, 0, "main.xml", "USER"}}));
}

TEST_F(IpoTest, OfTwoConcurrentStopsExactlyOneReports)
{
    auto ipo = MakeIpo(IPO::MOTION);
    AddFakeProgram(*ipo, "main.xml", 1);
    for (int pass = 0; pass < 50; ++pass) {
        ipo->Start();
        TakeEvents();
        std::atomic<int> ready{0};
        auto stop = [&] {
            // Even passes run both stops as the cycle, odd passes run both as ordinary threads.
            CycleThread::SetCurrent(pass % 2 == 0);
            ++ready;
            // Each thread waits until both are ready, so that the two stops really overlap.
            while (ready < 2)
                std::this_thread::yield();
            ipo->Stop(IPO::USER, "");
        };
        std::thread a(stop), b(stop);
        a.join();
        b.join();
        const auto events = TakeEvents();
        ASSERT_EQ(events.size(), 1u) << pass;
        EXPECT_EQ(events[0].event, EXECEND);
        ASSERT_EQ(ipo->GetRunState(), IPO::STOPPED);
    }
}

} // namespace
