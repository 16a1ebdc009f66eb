#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace Velkor::Hardware {

// One thread that runs the protocol's long requests (drive walks with their
// sleeps) for callers that must not wait, one at a time in call order. A
// request that throws is logged ("CANopen: worker request failed: ...") and
// the next one runs. Enable requests not yet started can be cancelled. The
// thread starts with the first request; Stop (and the destructor) drops what
// is still queued and joins it (waiting for a running request to end).
class CanOpenWorker {
public:
    using Request = std::function<void()>;

    CanOpenWorker() = default;
    CanOpenWorker(const CanOpenWorker&) = delete;
    CanOpenWorker& operator=(const CanOpenWorker&) = delete;
    ~CanOpenWorker();

    // Queues a request; `isEnable` marks it cancellable by CancelPendingEnables.
    void Post(Request request, bool isEnable);
    // Queues a request before every queued one: it runs once the running
    // request ends (closing a silent link does not wait behind walks).
    void PostFirst(Request request);
    // Drops the queued enable requests that have not started.
    void CancelPendingEnables();
    // Waits until the queue is empty and no request runs (tests).
    void WaitIdle();
    // Drops the queued requests, refuses further ones and waits for the
    // running one to end. The owner calls it before anything a request uses
    // goes; the worker stays usable for calls that queue nothing. On the
    // worker's own thread it does not wait.
    void Stop();

private:
    struct Entry {
        Request request;
        bool isEnable;
    };
    void Queue(Entry entry, bool first);
    void Run();

    std::mutex m_Mutex;
    std::condition_variable m_Changed;
    std::deque<Entry> m_Queue;
    bool m_Stopping = false;
    bool m_Busy = false;
    std::thread m_Thread;
};

} // namespace Velkor::Hardware
