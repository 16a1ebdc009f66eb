// The worker thread of the operations the control cycle asks for: each
// request runs once, in posting order, off the posting thread; a throw is
// logged and the next runs; a full queue refuses; a stop with requests
// waiting finishes them without running them.
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "master/CycleOperationWorker.h"
#include "support/BoundedThread.h"
#include "support/Gate.h"
#include "support/LogCapture.h"
#include "support/WaitUntil.h"

namespace {

using Velkor::CycleOperationWorker;
using Operation = CycleOperationWorker::Operation;
using VelkorTest::Gate;
using VelkorTest::LogCapture;
using VelkorTest::WaitUntil;

// What the worker did, in order: "run <n>" and "finish <n>", n the request's
// operation (0 Reset, 1 Enable) plus 10 when it took a motion stop.
class Journal {
public:
    void Add(const char* what, const CycleOperationWorker::Request& request)
    {
        const std::lock_guard lock(m_Mutex);
        m_Entries.push_back(std::string(what) + " " +
                            std::to_string(static_cast<int>(request.operation) + (request.motionStopTaken ? 10 : 0)));
        m_Threads.push_back(std::this_thread::get_id());
    }
    std::vector<std::string> Entries()
    {
        const std::lock_guard lock(m_Mutex);
        return m_Entries;
    }
    std::vector<std::thread::id> Threads()
    {
        const std::lock_guard lock(m_Mutex);
        return m_Threads;
    }

private:
    std::mutex m_Mutex;
    std::vector<std::string> m_Entries;
    std::vector<std::thread::id> m_Threads;
};

class CycleOperationWorkerTest : public ::testing::Test {
protected:
    // A worker that journals each request's run and finish; `run` does the rest of a run.
    CycleOperationWorker& Start(std::function<void(const CycleOperationWorker::Request&)> run)
    {
        worker = std::make_unique<CycleOperationWorker>(
            [this, run = std::move(run)](const CycleOperationWorker::Request& request) {
                journal.Add("run", request);
                run(request);
            },
            [this](const CycleOperationWorker::Request& request) { journal.Add("finish", request); });
        return *worker;
    }

    Journal journal;
    Gate gate;
    LogCapture log;
    std::unique_ptr<CycleOperationWorker> worker; // last: stops first
};

TEST_F(CycleOperationWorkerTest, RunsEachRequestOnceInOrderOffThePosterAndGoesOnAfterAThrow)
{
    CycleOperationWorker& worker = Start([&](const CycleOperationWorker::Request& request) {
        if (request.operation == Operation::Reset && !request.motionStopTaken)
            gate.Pass();
        if (request.motionStopTaken)
            throw std::runtime_error("modules do not answer");
    });

    // The first one is held: three more wait, a fifth finds the queue full.
    ASSERT_TRUE(worker.Post({Operation::Reset, false}));
    ASSERT_TRUE(gate.WaitArrived());
    ASSERT_TRUE(worker.Post({Operation::Enable, false}));
    ASSERT_TRUE(worker.Post({Operation::Reset, true}));
    ASSERT_TRUE(worker.Post({Operation::Enable, false}));
    ASSERT_TRUE(worker.Post({Operation::Reset, true}));
    EXPECT_FALSE(worker.Post({Operation::Enable, true}));
    EXPECT_EQ(5u, worker.Pending());
    gate.Open();
    ASSERT_TRUE(WaitUntil([&] { return worker.Pending() == 0; }));

    EXPECT_EQ(journal.Entries(),
              (std::vector<std::string>{"run 0", "finish 0", "run 1", "finish 1", "run 10", "finish 10", "run 1",
                                        "finish 1", "run 10", "finish 10"}));
    for (const std::thread::id thread : journal.Threads())
        EXPECT_NE(std::this_thread::get_id(), thread);
    EXPECT_EQ(2, LogCapture::Count(log.Take(), Velkor::Logging::ERROR,
                                   "ROBOTMASTER LOOP EXCEPTION: modules do not answer"));
}

TEST_F(CycleOperationWorkerTest, AStopFinishesTheRunningRequestAndFinishesTheWaitingOnesUnrun)
{
    CycleOperationWorker& worker = Start([&](const CycleOperationWorker::Request&) { gate.Pass(); });
    ASSERT_TRUE(worker.Post({Operation::Reset, true}));
    ASSERT_TRUE(gate.WaitArrived());
    ASSERT_TRUE(worker.Post({Operation::Enable, true}));
    ASSERT_TRUE(worker.Post({Operation::Reset, false}));

    VelkorTest::BoundedThread stopper([&] { worker.Stop(); });
    ASSERT_TRUE(WaitUntil([&] { return worker.Stopping(); }));
    gate.Open();
    stopper.join();

    EXPECT_EQ(journal.Entries(), (std::vector<std::string>{"run 10", "finish 10", "finish 11", "finish 0"}));
    EXPECT_EQ(0u, worker.Pending());
    EXPECT_FALSE(worker.Post({Operation::Reset, false})) << "a stopped worker takes nothing";
    EXPECT_TRUE(LogCapture::Contains(
        log.Take(), Velkor::Logging::WARN,
        "RobotMaster: 2 operations asked for by the control cycle not run, the master stops"));
    worker.Stop(); // again: nothing
}

} // namespace
