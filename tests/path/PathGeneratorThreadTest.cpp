// The path generator's planning thread under real concurrency: one plan at a
// time, the lock polled by the planning thread only, failures turned into
// flags, text, log line and callback, and generators destroyed mid-plan.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "PathGeneratorTestSupport.h"
#include "foundation/LogLevel.h"
#include "foundation/StateSingleton.h"
#include "support/BlockedCall.h"
#include "support/LogCapture.h"
#include "support/ThrownText.h"

namespace {

using namespace std::chrono_literals;
using PathGenTest::FakeLine;
using PathGenTest::PlanAndWait;
using PathGenTest::WaitUntil;
using Velkor::Logging::ERROR;
using Velkor::Programs::PathCommand;
using Velkor::Programs::PathGenerator;
using VelkorTest::LogCapture;

// Runs plans on a real background thread and checks what the thread calling the generator may see
// and do meanwhile. A scripted subclass takes its plan as a function, so a test can make it block,
// count or throw. A typical test sets that function, calls ComputePathStartThread, waits until
// computing reads false and then checks flags, error text and captured log lines. Where a test
// must act in the middle of a plan, a Gate reports that the plan has begun and holds it, and with
// it the generator's mutex, until the promise is fulfilled.
constexpr const char* ALREADY_RUNNING =
    "PathGen: Could not start compute thread, already running. This should never happen.";
// Message of the std::logic_error that the window setters throw during a plan; the tests compare
// the whole text.
constexpr const char* STILL_RUNNING = "tried to define new path but the pathgen is still running";

// The kernel id of a generator's latest planning thread: a base of the
// generator, so that it is there before PathGenerator starts that thread.
struct PlannerThreadId {
    // Stays 0 until the new thread has stored its id. Atomic because the planning thread writes it
    // while the test thread polls it.
    std::atomic<int> plannerThread{0};
};

// The base alone: ComputePath runs plan and then marks the path available;
// thread starts can be made to fail.
class ScriptedGenerator : public PlannerThreadId, public PathGenerator {
public:
    // While *failStart is set, every start of the planning thread fails.
    explicit ScriptedGenerator(int lookAhead = 3, const std::atomic<bool>* failStart = nullptr)
        : PathGenerator(lookAhead, [this, failStart](std::function<void()> body) {
            // Read at each start rather than once at construction, so a test can let the first
            // starts fail and a later one succeed. The flag is held by pointer and must outlive
            // the generator.
            if (failStart != nullptr && failStart->load())
                throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                        "no thread today");
            // The id is stored before body runs, so it is already known while the planning thread
            // is still waiting for its first lock.
            return std::thread([this, body = std::move(body)] {
                plannerThread = VelkorTest::ThisThreadId();
                body();
            });
        })
    {
    }
    // Ends the thread while plan, plans and the ComputePath override still exist. Left to the base
    // destructor, a running plan could use members that are already destroyed.
    ~ScriptedGenerator() override { EndPlanningThread(); }

    // Sampling plays no part in these tests; -1 is the result of a sample that has not reached the
    // end of the path.
    int GetJointPosition(std::int64_t, std::int64_t, std::int64_t, const DataTypes::RobotState&, double, float*,
                         int&, std::int64_t&) override
    {
        return -1;
    }
    void InitVelAcc(const float*, const float*, const float*, double, double, double, double, double,
                    double) override
    {
    }
    void Init(bool, int, bool) override {}
    void SetFirstCmd(std::shared_ptr<PathCommand> command, DataTypes::RobotState*, int index, int successor) override
    {
        // Taken before the count is reset: while a plan holds the lock this throws, and the old
        // window stays as it was. The start state is ignored here.
        const auto lock = LockWindow();
        commandCount = 0;
        AppendCommand(std::move(command), index, successor);
    }
    void ComputePath() override
    {
        // Counted before plan runs, so a plan that throws counts too. The flag at the end is
        // reached only when plan returns normally.
        ++plans;
        if (plan)
            plan();
        pathAvailable = true;
    }

    std::function<void()> plan;
    std::atomic<int> plans{0};

    using PathGenerator::EndPlanningThread;
};

// A plan that waits on the planning thread until the test lets it go.
struct Gate {
    // Can be fulfilled once only; a second set_value would throw std::future_error.
    std::promise<void> opened;
    // Must be declared after opened, because its initialiser takes the future from that promise.
    // Once the promise is fulfilled, later waits return at once.
    std::shared_future<void> wait = opened.get_future().share();
    std::atomic<bool> entered{false};

    // The returned function captures this, so the Gate must stay in place for as long as the
    // generator may run the plan. It sets entered before it blocks: a test that has seen entered
    // knows that the plan is under way and cannot finish yet.
    std::function<void()> Plan()
    {
        return [this] {
            entered = true;
            wait.wait();
        };
    }
};

class PathGeneratorThreadTest : public ::testing::Test {
protected:
    // The singleton is shared by the whole process and one test here changes its m_PathOptimize,
    // so it is reset before and after each test.
    void SetUp() override { Velkor::StateSingleton::m_Instance.ResetForTest(); }
    void TearDown() override { Velkor::StateSingleton::m_Instance.ResetForTest(); }
};

TEST_F(PathGeneratorThreadTest, SecondStartWhilePlanningIsRefusedAndStartsNothing)
{
    ScriptedGenerator generator;
    Gate gate;
    generator.plan = gate.Plan();
    LogCapture log;

    generator.ComputePathStartThread();
    ASSERT_TRUE(WaitUntil([&] { return gate.entered.load(); }));
    generator.ComputePathStartThread(); // the plan holds the lock
    gate.opened.set_value();
    ASSERT_TRUE(WaitUntil([&] { return !generator.computing.load(); }));
    // Set by hand to imitate the short stretch before the thread takes the lock. The first plan
    // has ended and the lock is free, so the flag alone must cause this second refusal.
    generator.computing = true; // a thread started but not yet at the lock
    generator.ComputePathStartThread();
    // No plan is running that would clear the flag, so the test does it.
    generator.computing = false;

    EXPECT_EQ(generator.plans, 1);
    EXPECT_EQ(LogCapture::Count(log.Take(), ERROR, ALREADY_RUNNING), 2);
    EXPECT_TRUE(generator.pathAvailable);
}

TEST_F(PathGeneratorThreadTest, PlanWaitsForTheLockAndOnlyThenClearsTheFlags)
{
    ScriptedGenerator generator;
    generator.pathError = true; // the failure of an earlier plan, not yet cleared
    // Held by the test thread, so the planning thread cannot get past its polling until the unlock
    // below.
    std::unique_lock<std::recursive_mutex> held(generator.mutex);
    generator.ComputePathStartThread(); // the lock is recursive: this thread may start while holding it

    // The planning thread polls the lock, asleep between its tries; several polls.
    ASSERT_TRUE(WaitUntil([&] { return VelkorTest::ThreadAsleep(generator.plannerThread.load()); }));
    // The sleep gives the planning thread time for further tries, so the checks below do not
    // merely catch it before its first one.
    std::this_thread::sleep_for(40ms);
    EXPECT_TRUE(generator.computing);
    // Still the old failure: had the flags been cleared before the lock was taken, this would read
    // false.
    EXPECT_TRUE(generator.pathError);
    EXPECT_EQ(generator.plans, 0);

    held.unlock();
    ASSERT_TRUE(WaitUntil([&] { return !generator.computing.load(); }));
    EXPECT_EQ(generator.plans, 1);
    EXPECT_FALSE(generator.pathError);
    EXPECT_TRUE(generator.pathAvailable);
}

TEST_F(PathGeneratorThreadTest, WindowCannotChangeWhileAPlanHoldsTheLock)
{
    ScriptedGenerator generator;
    Gate gate;
    generator.plan = gate.Plan();
    DataTypes::RobotState start;
    generator.SetFirstCmd(FakeLine({10, 0, 0}), &start, 0, 1);
    generator.ComputePathStartThread();
    ASSERT_TRUE(WaitUntil([&] { return gate.entered.load(); }));

    // The three setters run on the test thread while the planning thread owns the mutex. They must
    // throw at once instead of waiting, since the gate is opened only after them.
    EXPECT_EQ(VelkorTest::ThrownText<std::logic_error>([&] { generator.SetFirstCmd(FakeLine({1, 0, 0}), &start, 5, 6); }),
              STILL_RUNNING);
    EXPECT_EQ(VelkorTest::ThrownText<std::logic_error>([&] { generator.SetNextCmd(FakeLine({1, 0, 0}), 5, 6); }),
              STILL_RUNNING);
    EXPECT_EQ(VelkorTest::ThrownText<std::logic_error>([&] { generator.SetLookAhead(7); }), STILL_RUNNING);
    gate.opened.set_value();
    ASSERT_TRUE(WaitUntil([&] { return !generator.computing.load(); }));
    // The refused calls left no trace: still one command, with index 0 and not 5.
    EXPECT_EQ(generator.commandCount, 1);
    EXPECT_EQ(generator.commandIndices[0], 0);
}

// Once `computing` reads clear, the planning thread has let go of the lock:
// the cycle's next window never meets it. (A stress test: the moment between
// the two is short; clearing the flag before the unlock fails it about nine
// runs in ten.)
TEST_F(PathGeneratorThreadTest, WindowCanBeOpenedAsSoonAsComputingIsClear)
{
    constexpr int ROUNDS = 800;
    ScriptedGenerator generator;
    DataTypes::RobotState start;
    const auto line = FakeLine({10, 0, 0});
    int refused = 0;
    for (int round = 0; round < ROUNDS; ++round) {
        generator.SetFirstCmd(line, &start, 0, 1);
        generator.ComputePathStartThread();
        // Spins with yield instead of using WaitUntil, whose 200 microsecond sleeps would usually
        // step over the moment under test.
        while (generator.computing)
            std::this_thread::yield();
        try {
            // The call under test. If the planning thread still held the lock here, it would throw
            // std::logic_error, which is counted so that the remaining rounds still run.
            generator.SetFirstCmd(line, &start, 0, 1);
        } catch (const std::logic_error&) {
            ++refused;
        }
    }
    EXPECT_EQ(refused, 0);
    EXPECT_EQ(generator.plans, ROUNDS);
}

TEST_F(PathGeneratorThreadTest, SetPathUnavailableDuringAPlanDoesNotStopIt)
{
    ScriptedGenerator generator;
    Gate gate;
    generator.plan = gate.Plan();
    generator.ComputePathStartThread();
    ASSERT_TRUE(WaitUntil([&] { return gate.entered.load(); }));
    // Returns although the plan holds the mutex; if it waited for the lock, the gate below would
    // never open. What it clears is set again when the plan completes.
    generator.SetPathUnavailable();
    gate.opened.set_value();
    ASSERT_TRUE(WaitUntil([&] { return !generator.computing.load(); }));
    EXPECT_TRUE(generator.pathAvailable);
}

TEST_F(PathGeneratorThreadTest, FailedPlanBecomesFlagsTextLogLineAndCallback)
{
    // The log line carries a prefix that depends on the kind of exception, while GetErrorText
    // gives the bare message, hence two expected strings.
    struct Case {
        const char* name;
        std::function<void()> plan;
        std::string logLine;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"invalid argument", [] { throw std::invalid_argument("PathBasicCurveAcc: accInc must not be 0!"); },
         "Invalid argument during path generation: PathBasicCurveAcc: accInc must not be 0!",
         "PathBasicCurveAcc: accInc must not be 0!"},
        {"runtime error", [] { throw std::runtime_error("PGLinear: no kinematic assigned"); },
         "Exception during path generation: PGLinear: no kinematic assigned", "PGLinear: no kinematic assigned"},
        {"not a standard exception", [] { throw 42; }, "Exception during path generation: unknown exception",
         "unknown exception"},
    };
    for (const Case& c : cases) {
        // The second pass leaves errorCallback empty. Calling an empty std::function throws
        // std::bad_function_call, so the generator has to cope with a missing callback.
        for (const bool withCallback : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (withCallback ? ", with callback" : ", without callback"));
            ScriptedGenerator generator;
            std::vector<std::string> reported;
            if (withCallback)
                generator.errorCallback = [&](const std::string& text) { reported.push_back(text); };
            generator.plan = c.plan;
            // Pretends that an earlier plan succeeded, so the check below proves that a failure
            // withdraws the old path and not just that none was set.
            generator.pathAvailable = true;
            LogCapture log;

            ASSERT_TRUE(PlanAndWait(generator));

            EXPECT_FALSE(generator.pathAvailable);
            EXPECT_TRUE(generator.pathError);
            EXPECT_EQ(generator.GetErrorText(), c.text);
            EXPECT_EQ(LogCapture::Texts(log.Take(), ERROR), std::vector<std::string>{c.logLine});
            if (withCallback) {
                EXPECT_EQ(reported, std::vector<std::string>{"PathGen ERROR: " + c.text});
            }
            // Clears the flag and the text together, so an old message cannot outlast its error.
            generator.SetPathUnavailable();
            EXPECT_FALSE(generator.pathError);
            EXPECT_EQ(generator.GetErrorText(), "");
        }
    }
}

TEST_F(PathGeneratorThreadTest, CallbackThatThrowsIsLoggedAndThePlanStillEnds)
{
    ScriptedGenerator generator;
    generator.errorCallback = [](const std::string&) { throw std::runtime_error("client gone"); };
    // Two exceptions follow one another, the plan's and then the callback's. One that left the
    // thread's function would call std::terminate, so both must be caught, and computing must
    // still be cleared or PlanAndWait would time out.
    generator.plan = [] { throw std::runtime_error("broken"); };
    LogCapture log;
    ASSERT_TRUE(PlanAndWait(generator));
    EXPECT_TRUE(generator.pathError);
    EXPECT_TRUE(LogCapture::Contains(log.Take(), ERROR, "PathGen: error callback failed: client gone"));
}

TEST_F(PathGeneratorThreadTest, ThreadThatCannotStartIsReportedLikeAFailedPlan)
{
    std::atomic<bool> failStart{true};
    // A std::system_error built from a code and a text reports the text, a colon and the code's
    // message, which is why the message is taken from the same error code.
    const std::string text = "PathGen: Could not start compute thread: no thread today: " +
                             std::make_error_code(std::errc::resource_unavailable_try_again).message();
    LogCapture log;
    ScriptedGenerator generator(3, &failStart);
    // The constructor already tries to start the thread and logs the failure without throwing.
    // Take also empties the capture, so the later check sees the second failure alone.
    EXPECT_EQ(LogCapture::Texts(log.Take(), ERROR), std::vector<std::string>{text}); // at construction
    std::vector<std::string> reported;
    generator.errorCallback = [&](const std::string& text) { reported.push_back(text); };

    generator.ComputePathStartThread(); // tries again, and fails again

    EXPECT_FALSE(generator.computing);
    EXPECT_TRUE(generator.pathError);
    EXPECT_EQ(generator.GetErrorText(), text);
    EXPECT_EQ(reported, std::vector<std::string>{"PathGen ERROR: " + text});
    EXPECT_EQ(LogCapture::Texts(log.Take(), ERROR), std::vector<std::string>{text});
    bool lockFree = false;
    // Tried from another thread because the mutex is recursive: this thread would succeed even if
    // the failed start had left it locked.
    std::thread([&] {
        lockFree = generator.mutex.try_lock();
        if (lockFree)
            generator.mutex.unlock();
    }).join();
    EXPECT_TRUE(lockFree);

    failStart = false; // the next plan starts the thread and runs on it
    ASSERT_TRUE(PlanAndWait(generator));
    EXPECT_EQ(generator.plans, 1);
    EXPECT_TRUE(generator.pathAvailable);
}

TEST_F(PathGeneratorThreadTest, EveryPlanOfAGeneratorRunsOnItsOneThread)
{
    ScriptedGenerator first;
    ScriptedGenerator second;
    std::vector<std::thread::id> firstThreads;
    std::vector<std::thread::id> secondThreads;
    // The vectors need no lock: the planning thread appends before computing is cleared, and the
    // test reads them after PlanAndWait has seen that.
    first.plan = [&] { firstThreads.push_back(std::this_thread::get_id()); };
    second.plan = [&] { secondThreads.push_back(std::this_thread::get_id()); };
    for (int round = 0; round < 20; ++round) {
        ASSERT_TRUE(PlanAndWait(first));
        ASSERT_TRUE(PlanAndWait(second));
    }
    ASSERT_EQ(firstThreads.size(), 20u);
    ASSERT_EQ(secondThreads.size(), 20u);
    EXPECT_EQ(std::count(firstThreads.begin(), firstThreads.end(), firstThreads[0]), 20);
    EXPECT_EQ(std::count(secondThreads.begin(), secondThreads.end(), secondThreads[0]), 20);
    // Comparing the ids is meaningful because both generators, and so both threads, are still
    // alive; an ended thread's id may be reused.
    EXPECT_NE(firstThreads[0], secondThreads[0]);
    EXPECT_NE(firstThreads[0], std::this_thread::get_id());
}

// The end of the process: every generator's thread ends after its running
// plan, and nothing plans afterwards.
TEST_F(PathGeneratorThreadTest, EndingAllPlanningThreadsFinishesTheRunningPlanAndRefusesFurtherPlans)
{
    ScriptedGenerator busy;
    ScriptedGenerator idle;
    Gate gate;
    busy.plan = gate.Plan();
    busy.ComputePathStartThread();
    ASSERT_TRUE(WaitUntil([&] { return gate.entered.load(); }));

    // Called on a thread of its own because it blocks until the running plan ends, and the test
    // thread is the one that has to open the gate.
    VelkorTest::BlockedCall ender([] { PathGenerator::EndAllPlanningThreads(); });
    EXPECT_TRUE(ender.Waits()); // the plan is still running
    gate.opened.set_value();
    ender.Get();
    EXPECT_EQ(busy.plans, 1);
    EXPECT_TRUE(busy.pathAvailable);
    EXPECT_FALSE(busy.computing);

    std::vector<std::string> reported;
    idle.errorCallback = [&](const std::string& text) { reported.push_back(text); };
    LogCapture log;
    idle.ComputePathStartThread();
    // Refused in the same way as a thread that cannot start: flag, text, log line and callback,
    // but no exception to the caller.
    const std::string text = "PathGen: Could not start compute thread: planning has ended";
    EXPECT_FALSE(idle.computing);
    EXPECT_TRUE(idle.pathError);
    EXPECT_EQ(reported, std::vector<std::string>{"PathGen ERROR: " + text});
    EXPECT_EQ(LogCapture::Texts(log.Take(), ERROR), std::vector<std::string>{text});
    EXPECT_EQ(idle.plans, 0);

    // Ending the threads affects the generators that exist at that moment and is not a lasting
    // state of the process.
    ScriptedGenerator later; // a generator made afterwards plans as usual
    EXPECT_TRUE(PlanAndWait(later));
    EXPECT_EQ(later.plans, 1);
}

TEST_F(PathGeneratorThreadTest, OptimizeSettingIsCopiedAtEachStart)
{
    ScriptedGenerator generator;
    // Two plans with opposite settings: a value copied once, at construction, would fail one of
    // the two checks.
    Velkor::StateSingleton::m_Instance.m_PathOptimize = true;
    ASSERT_TRUE(PlanAndWait(generator));
    EXPECT_TRUE(generator.optimize);
    Velkor::StateSingleton::m_Instance.m_PathOptimize = false;
    ASSERT_TRUE(PlanAndWait(generator));
    EXPECT_FALSE(generator.optimize);
}

// Re-initialising the robot replaces a generator whatever its plan is doing:
// waiting for the lock, asking its command, planning, or done.
TEST_F(PathGeneratorThreadTest, GeneratorsDestroyedMidPlanWaitForTheirPlan)
{
    std::atomic<int> asked{0};
    for (int round = 0; round < 200; ++round) {
        auto generator = PathGenTest::MakeGenerator();
        auto line = FakeLine({100, 20, 0});
        // Runs on the planning thread when the plan asks for its target. The short sleep widens
        // the stretch in which the destruction can meet a plan in progress.
        line->onTarget = [&asked] {
            std::this_thread::sleep_for(std::chrono::microseconds(100));
            ++asked;
        };
        DataTypes::RobotState start;
        generator->SetFirstCmd(line, &start, 0, 1);
        generator->ComputePathStartThread();
        // Shifts the destruction through the plan in steps of 50 microseconds, from 0 to 350;
        // round 11, for example, waits 150.
        std::this_thread::sleep_for(std::chrono::microseconds(50 * (round % 8)));
        generator.reset();
        // The count is complete as soon as reset returns, so a plan that was started is finished
        // and not dropped, even when its generator is destroyed at once.
        EXPECT_EQ(asked, round + 1);
    }
}

TEST_F(PathGeneratorThreadTest, ErrorTextSurvivesBeingClearedWhilePlansFail)
{
    ScriptedGenerator generator;
    generator.plan = [] { throw std::runtime_error("broken plan"); };
    std::atomic<bool> stop{false};
    // Clears and reads the text while the planning thread writes it. Empty or complete are the two
    // allowed readings; a mixture would mean an unguarded string.
    std::thread clearer([&] {
        while (!stop) {
            generator.SetPathUnavailable();
            const std::string text = generator.GetErrorText();
            EXPECT_TRUE(text.empty() || text == "broken plan");
        }
    });
    for (int round = 0; round < 100; ++round)
        ASSERT_TRUE(PlanAndWait(generator));
    // Must come before the join, as the clearing loop ends on nothing else.
    stop = true;
    clearer.join();
}

TEST_F(PathGeneratorThreadTest, LookAheadOutsideItsRangeIsClampedAndTheWindowKeepsOneEntry)
{
    struct Case {
        int configured;
        int used;
        bool logged;
    };
    // The limits are 0 and 1000: -1 becomes 0 and 5000 becomes 1000, both logged, while 0 is valid
    // and stays silent.
    for (const Case c : {Case{-1, 0, true}, Case{0, 0, false}, Case{5000, 1000, true}}) {
        SCOPED_TRACE(c.configured);
        LogCapture log;
        ScriptedGenerator generator(c.configured);
        EXPECT_EQ(generator.lookAhead, c.used);
        // One entry more than the look-ahead: 1 for 0 and 1001 for 1000. The three window vectors
        // are indexed together and must keep equal lengths.
        EXPECT_EQ(generator.commands.size(), static_cast<std::size_t>(c.used) + 1);
        EXPECT_EQ(generator.commandIndices.size(), generator.commands.size());
        EXPECT_EQ(generator.successorIndices.size(), generator.commands.size());
        const std::vector<std::string> errors = log.Texts(ERROR);
        if (c.logged)
            EXPECT_EQ(errors, std::vector<std::string>{"PathGen: look-ahead " + std::to_string(c.configured) +
                                                       " out of range 0 to 1000, using " + std::to_string(c.used)});
        else
            EXPECT_TRUE(errors.empty());
    }
}

TEST_F(PathGeneratorThreadTest, DefaultSetNextCmdFillsTheWindowUpToTheLookAhead)
{
    ScriptedGenerator generator(2);
    DataTypes::RobotState start;
    const auto first = FakeLine({1, 0, 0});
    generator.SetFirstCmd(first, &start, 10, 11);
    generator.SetNextCmd(FakeLine({2, 0, 0}), 11, 12);
    LogCapture log;
    // With a look-ahead of 2 the third command is refused by a log line, not an exception,
    // although the vectors have three entries.
    generator.SetNextCmd(FakeLine({3, 0, 0}), 12, 13);
    EXPECT_EQ(log.Texts(ERROR), std::vector<std::string>{"PathGen: Could not set Position, look-ahead is limited to 2"});
    EXPECT_EQ(generator.commandCount, 2);
    EXPECT_EQ(generator.commands[0], first);
    EXPECT_EQ(generator.successorIndices[1], 12);
    // The window is already full here, so a null command must be checked for before the limit to
    // give this exception.
    EXPECT_EQ(VelkorTest::ThrownText<std::invalid_argument>([&] { generator.SetNextCmd(nullptr, 1, 2); }),
              "PathGen: no command given");
}

TEST_F(PathGeneratorThreadTest, SetLookAheadResizesTheWindowButNeverBelowItsCommands)
{
    ScriptedGenerator generator(1);
    DataTypes::RobotState start;
    generator.SetFirstCmd(FakeLine({1, 0, 0}), &start, 0, 1);
    // Grows the window from 2 entries to 5 and keeps the command already in it.
    generator.SetLookAhead(4);
    for (int i = 1; i < 4; ++i)
        generator.SetNextCmd(FakeLine({1.0f + i, 0, 0}), i, i + 1);
    EXPECT_EQ(generator.commandCount, 4);
    EXPECT_EQ(generator.commands.size(), 5u);

    // A look-ahead of 1 asks for 2 entries, but four commands are stored, so the vectors shrink
    // from 5 to 4 while lookAhead itself becomes 1.
    generator.SetLookAhead(1);
    EXPECT_EQ(generator.lookAhead, 1);
    EXPECT_EQ(generator.commands.size(), 4u); // the four commands stay
    EXPECT_EQ(generator.commandIndices[3], 3);
}

} // namespace
