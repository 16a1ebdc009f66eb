// Function calls of an app: ids, completion, abort, forgotten calls and their queued events.

#include "apps/App.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

using Velkor::Apps::App;

namespace {

// Drives the bookkeeping of function calls of one App built in memory, with no executables.
// Starting a call yields an id and puts an event in the queue, and a done report, an abort or the
// loss of the caller's instance ends it. The app must not keep the instance alive, so a test has
// to hold the shared pointer for as long as its call should count. Results are read back through
// the callbacks, the queued ids and the events that open streams take. The later tests add threads
// and check streams and the app's lock.
class AppCallsTest : public ::testing::Test {
protected:
    AppCallsTest()
    {
        // The parameter gets a name but no value. The name "f" is also the key under which
        // Instance() looks the definition up.
        velkorapp::AppFunction definition;
        definition.set_name("f");
        definition.add_parameters()->set_name("x");
        app = std::make_shared<App>("demo", std::vector<std::string>{}, std::vector<velkorapp::AppFunction>{definition},
                                    "/tmp", App::UiXmlState{});
    }

    std::shared_ptr<velkorapp::AppFunction> Instance() const
    {
        // Copies the definition, so each call has its own instance and the caller holds the only
        // owner the test knows of.
        return std::make_shared<velkorapp::AppFunction>(app->GetFunctions().at("f"));
    }

    // Starts a call whose callback appends 1 (done) or -1 (aborted) to results.
    int Start(const std::shared_ptr<velkorapp::AppFunction>& instance)
    {
        // The vector is appended to without a lock, so tests with several threads pass their own
        // callbacks instead.
        return app->StartAppFunction(instance, [this](bool done) { results.push_back(done ? 1 : -1); });
    }

    // Call ids of the queued call events, in queue order.
    std::vector<std::int64_t> QueuedCallIds()
    {
        std::vector<std::int64_t> ids;
        app->VisitEventQueue([&](std::deque<std::unique_ptr<App::EventCounter>>& queue) {
            for (const auto& record : queue)
                ids.push_back(record->event.function().call_id());
        });
        return ids;
    }

    std::shared_ptr<App> app;
    std::vector<int> results;
};

} // namespace

TEST_F(AppCallsTest, IdsAreTheSmallestFree)
{
    const auto a = Instance();
    const auto b = Instance();
    // Asking for an id does not reserve it: the first start still gets 0.
    EXPECT_EQ(app->CreateUniqueCallId(), 0);
    EXPECT_EQ(Start(a), 0);
    EXPECT_EQ(Start(b), 1);
    EXPECT_TRUE(app->IsAppFunctionRunning(0));
    EXPECT_TRUE(app->IsAppFunctionRunning(1));
    EXPECT_FALSE(app->IsAppFunctionRunning(2));
    // Frees 0 while 1 is still running, so the next id is 0 and not 2.
    app->FunctionIsDone(0);
    EXPECT_EQ(app->CreateUniqueCallId(), 0);
    // The temporary instance dies at the end of this statement, so nothing after it may rely on
    // the call.
    EXPECT_EQ(Start(Instance()), 0);
}

TEST_F(AppCallsTest, QueuedEventCarriesTheIdWhileTheInstanceKeepsZero)
{
    const auto a = Instance();
    const auto b = Instance();
    Start(a);
    EXPECT_EQ(Start(b), 1);
    // The assigned id 1 is written to the queued copy only; the caller's object stays as it was.
    EXPECT_EQ(b->call_id(), 0);
    EXPECT_EQ(QueuedCallIds(), (std::vector<std::int64_t>{0, 1}));
    app->VisitEventQueue([](std::deque<std::unique_ptr<App::EventCounter>>& queue) {
        // The last entry belongs to b, since events are queued in start order.
        const velkorapp::Event& event = queue.back()->event;
        EXPECT_EQ(event.function().name(), "f");
        EXPECT_EQ(event.function().parameters_size(), 1);
        EXPECT_EQ(event.ui_updates_size(), 0);
        EXPECT_FALSE(event.has_disconnect_request());
        EXPECT_TRUE(queue.back()->sentTo.empty());
    });
}

TEST_F(AppCallsTest, DoneRunsTheCallbackOnce)
{
    const auto a = Instance();
    const int id = Start(a);
    app->FunctionIsDone(id);
    EXPECT_EQ(results, (std::vector<int>{1}));
    app->FunctionIsDone(id); // repeated
    app->FunctionIsDone(7);  // never started
    app->AbortRunningFunctions();
    EXPECT_EQ(results, (std::vector<int>{1}));
    EXPECT_FALSE(app->IsAppFunctionRunning(id));

    // Only the low 32 bits of a report count.
    const auto b = Instance();
    // The first call has ended, so this id is 0 again. The report below is then 4294967296, whose
    // low 32 bits are 0.
    const int second = Start(b);
    app->FunctionIsDone((std::int64_t{1} << 32) + second);
    EXPECT_EQ(results, (std::vector<int>{1, 1}));
}

TEST_F(AppCallsTest, ACallWhoseCallerLeftIsForgottenWithItsEvent)
{
    auto dropped = Instance();
    const auto kept = Instance();
    const int droppedId = Start(dropped);
    const int keptId = Start(kept);
    // Gives up the last owner, which is how a caller leaves without reporting anything.
    dropped.reset();
    EXPECT_FALSE(app->IsAppFunctionRunning(droppedId));
    EXPECT_EQ(QueuedCallIds(), (std::vector<std::int64_t>{keptId}));
    // The id is free again; a late report of the old call completes nothing.
    app->FunctionIsDone(droppedId);
    EXPECT_TRUE(results.empty());
    const auto next = Instance();
    EXPECT_EQ(Start(next), droppedId);
    // The order is 1, then 0: the queue follows the starts, not the ids.
    EXPECT_EQ(QueuedCallIds(), (std::vector<std::int64_t>{keptId, droppedId}));

    // A done report for a dropped instance runs no callback either.
    auto late = Instance();
    const int lateId = Start(late);
    late.reset();
    app->FunctionIsDone(lateId);
    EXPECT_TRUE(results.empty());
}

TEST_F(AppCallsTest, AbortEndsEveryWantedCallInIdOrderAndDropsTheirEvents)
{
    const auto a = Instance();
    const auto b = Instance();
    auto c = Instance();
    std::vector<int> order;
    auto record = [&order](int index) {
        return [&order, index](bool done) {
            EXPECT_FALSE(done);
            order.push_back(index);
        };
    };
    app->StartAppFunction(a, record(0));
    app->StartAppFunction(b, record(1));
    app->StartAppFunction(c, record(2));
    // Dropped before the abort, so index 2 must be missing from the order below.
    c.reset();
    app->AbortRunningFunctions();
    EXPECT_EQ(order, (std::vector<int>{0, 1}));
    EXPECT_FALSE(app->IsAppFunctionRunning(0));
    EXPECT_FALSE(app->IsAppFunctionRunning(1));
    EXPECT_TRUE(QueuedCallIds().empty());
    EXPECT_EQ(app->CreateUniqueCallId(), 0);
}

TEST_F(AppCallsTest, ConcurrentStartsGetDistinctIds)
{
    // Holding all instances to the end keeps ids from being freed and reused, which the exact
    // range 0 to 999 depends on.
    std::vector<std::shared_ptr<velkorapp::AppFunction>> instances(1000);
    for (auto& instance : instances)
        instance = Instance();
    std::vector<int> ids(1000, -1);
    // Each thread fills its own half of ids, so the vector needs no lock.
    auto starter = [&](int first) {
        for (int i = first; i < first + 500; ++i)
            ids[static_cast<std::size_t>(i)] =
                app->StartAppFunction(instances[static_cast<std::size_t>(i)], [](bool) {});
    };
    std::thread one(starter, 0);
    std::thread two(starter, 500);
    one.join();
    two.join();
    // 1000 different values with smallest 0 and largest 999 leave no gap.
    const std::set<int> distinct(ids.begin(), ids.end());
    EXPECT_EQ(distinct.size(), 1000u);
    EXPECT_EQ(*distinct.begin(), 0);
    EXPECT_EQ(*distinct.rbegin(), 999);
    EXPECT_EQ(QueuedCallIds().size(), 1000u);
}

TEST_F(AppCallsTest, DoneRacingAbortRunsEachCallbackOnce)
{
    for (int round = 0; round < 20; ++round) {
        std::vector<std::shared_ptr<velkorapp::AppFunction>> instances(200);
        // Atomic because a callback may run on either thread. The counters outlive both threads,
        // which are joined before the round ends.
        std::vector<std::atomic<int>> calls(200);
        std::vector<int> ids(200);
        for (std::size_t i = 0; i < instances.size(); ++i) {
            instances[i] = Instance();
            ids[i] = app->StartAppFunction(instances[i], [&calls, i](bool) { ++calls[i]; });
        }
        std::thread done([&] {
            for (const int id : ids)
                app->FunctionIsDone(id);
        });
        std::thread abort([&] {
            for (int i = 0; i < 5; ++i)
                app->AbortRunningFunctions();
        });
        done.join();
        abort.join();
        // A count of 0 would mean a lost callback, 2 that both threads completed the same call.
        for (std::size_t i = 0; i < calls.size(); ++i)
            ASSERT_EQ(calls[i].load(), 1) << "call " << i << " round " << round;
        ASSERT_TRUE(QueuedCallIds().empty());
    }
}

// ---- the queue and the open action streams ----

TEST_F(AppCallsTest, StreamsGetEveryQueuedCallOnceAndTheQueueEmptiesWhenAllHave)
{
    const App::StreamId a = app->OpenStream();
    const App::StreamId b = app->OpenStream();
    EXPECT_NE(a, b);
    EXPECT_EQ(app->OpenStreamCount(), 2);
    const auto first = Instance();
    const auto second = Instance();
    Start(first);
    Start(second);
    const auto ids = [](const std::vector<velkorapp::Event>& events) {
        std::vector<std::int64_t> result;
        for (const auto& event : events)
            result.push_back(event.function().call_id());
        return result;
    };
    EXPECT_EQ(ids(app->TakeUnsentEvents(a)), (std::vector<std::int64_t>{0, 1}));
    EXPECT_TRUE(app->TakeUnsentEvents(a).empty());
    // Stream b has not taken the events yet, so they stay queued although a is served.
    EXPECT_EQ(QueuedCallIds(), (std::vector<std::int64_t>{0, 1}));
    // b closes without having written them: they leave, later calls go on to a.
    app->CloseStream(b);
    EXPECT_TRUE(QueuedCallIds().empty());
    const auto third = Instance();
    Start(third);
    // The id is 2 because the first two calls are still running; leaving the queue does not end a
    // call.
    EXPECT_EQ(ids(app->TakeUnsentEvents(a)), std::vector<std::int64_t>{2});

    // With no stream open a call waits; a new stream (a new id) gets it.
    app->CloseStream(a);
    const auto fourth = Instance();
    Start(fourth);
    const App::StreamId c = app->OpenStream();
    EXPECT_NE(c, a);
    EXPECT_NE(c, b);
    EXPECT_EQ(ids(app->TakeUnsentEvents(c)), std::vector<std::int64_t>{3});
    EXPECT_TRUE(QueuedCallIds().empty());
}

TEST_F(AppCallsTest, TryStartGivesNothingWhileTheAppLockIsHeld)
{
    const auto instance = Instance();
    std::optional<int> started;
    app->VisitEventQueue([&](auto&) {
        // The attempt needs a thread of its own, as this one holds the lock. Joining inside the
        // visitor would hang if the attempt waited for the lock.
        std::thread cycle([&] { started = app->TryStartAppFunction(instance, [](bool) {}); });
        cycle.join();
    });
    EXPECT_FALSE(started);
    EXPECT_TRUE(QueuedCallIds().empty());
    // The refused attempt used up no id and queued nothing, so the same instance now starts as 0.
    EXPECT_EQ(app->TryStartAppFunction(instance, [](bool) {}), 0);
}
