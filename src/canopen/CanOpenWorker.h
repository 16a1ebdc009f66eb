#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "foundation/HandOverRing.h"

namespace Velkor::Hardware {

// One thread that runs the protocol's long requests (drive walks with their
// sleeps) for callers that must not wait, one at a time in call order. A
// request that throws is logged ("CANopen: worker request failed: ...") and
// the next one runs. Enable requests not yet started can be cancelled. The
// control cycle hands its requests over without a lock or an allocation
// (PostFromCycle); they run before the queued ones. The thread starts with
// the object, at the operations' real-time priority (SetOperationPriority);
// Stop (and the destructor) drops what is still queued and joins it (waiting
// for a running request to end).
class CanOpenWorker {
public:
    using Request = std::function<void()>;
    // A request of the control cycle: run(context, subject) on the worker.
    struct CycleRequest {
        void (*run)(void* context, const void* subject) = nullptr;
        void* context = nullptr;
        const void* subject = nullptr;
    };
    // Cycle requests that may wait at a time.
    static constexpr std::size_t CYCLE_CAPACITY = 64;

    CanOpenWorker();
    CanOpenWorker(const CanOpenWorker&) = delete;
    CanOpenWorker& operator=(const CanOpenWorker&) = delete;
    ~CanOpenWorker();

    // Queues a request; `isEnable` marks it cancellable by CancelPendingEnables.
    void Post(Request request, bool isEnable);
    // Queues a request before every queued one: it runs once the running
    // request ends (closing a silent link does not wait behind walks).
    void PostFirst(Request request);
    // The control cycle's hand-over: lock-free, allocation-free, never
    // waits. False (nothing posted) when CYCLE_CAPACITY wait already: the
    // cycle asks again in a later tick. Once the destructor has begun,
    // nothing posted runs.
    bool PostFromCycle(const CycleRequest& request);
    // Drops the queued enable requests that have not started.
    void CancelPendingEnables();
    // Waits until the queue is empty and no request runs (tests).
    void WaitIdle();
    // Drops the queued requests, refuses further ones and waits for the
    // running one to end. The owner calls it before anything a request uses
    // goes; the worker stays usable for calls that queue nothing. On the
    // worker's own thread it does not wait (the destructor there lets the
    // thread end by itself).
    void Stop();

private:
    struct Entry {
        Request request;
        bool isEnable;
    };
    void Queue(Entry entry, bool first);
    void Run();
    void Wake();

    std::mutex m_Mutex;
    std::condition_variable m_Changed;
    std::deque<Entry> m_Queue;
    bool m_Stopping = false;
    bool m_Busy = false;
    HandOverRing<CycleRequest, CYCLE_CAPACITY> m_FromCycle;
    // Cycle requests posted and not run yet.
    std::atomic<std::size_t> m_CyclePending{0};
    // Counts the wake-ups; the thread waits on it while nothing is to run.
    std::atomic<std::uint32_t> m_Wake{0};
    // The running thread's "worker gone" flag, on its stack; only that
    // thread touches it.
    bool* m_RunEnded = nullptr;
    std::thread m_Thread; // last: starts once the members above are made
};

} // namespace Velkor::Hardware
