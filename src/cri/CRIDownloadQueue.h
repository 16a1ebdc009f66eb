#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace Velkor {

// The file downloads of one CRI connection: at most PER_CONNECTION in flight
// (accepted and not yet finished, the running one included) and at most
// OVERALL in the whole process. They run one after another, in the order
// they were accepted, on one worker thread, started with the first download
// and ended by Close. The worker owns the queue together with the connection
// and reaches the connection only through the runner, so closing or
// destroying the connection never waits for a transfer: the worker notices
// the end at its next step and goes away on its own.
class CRIDownloadQueue : public std::enable_shared_from_this<CRIDownloadQueue> {
public:
    static constexpr std::size_t PER_CONNECTION = 8;
    static constexpr std::size_t OVERALL = 16;
    // A running download whose client takes no data for this long ends its
    // connection (CRIServer::SetDownloadStallLimit), so that stalled readers
    // cannot keep the places.
    static constexpr std::chrono::milliseconds STALL_LIMIT { 10000 };

    // One accepted download: the opened file (owned by the job until the
    // runner takes it), the mode as requested and the full path.
    struct Job {
        int descriptor = -1;
        int mode = 0;
        std::string path;
    };
    // Runs one job on the worker thread; it takes the descriptor (and sets
    // it to -1) or leaves it to the queue to close. May block (a client that
    // reads slowly); must return soon once its connection ends.
    using Runner = std::function<void(Job& job)>;

    enum class Admission {
        ACCEPTED,
        CONNECTION_FULL, // PER_CONNECTION in flight on this connection
        PROCESS_FULL,    // OVERALL in flight in the process
        CLOSED,          // the connection has ended
        NO_THREAD,       // the worker could not be started
    };

    // Use through std::make_shared (the worker keeps the queue).
    explicit CRIDownloadQueue(Runner runner);
    // Closes the descriptors of jobs that never ran.
    ~CRIDownloadQueue();
    CRIDownloadQueue(const CRIDownloadQueue&) = delete;
    CRIDownloadQueue& operator=(const CRIDownloadQueue&) = delete;

    // Admits the job when the bounds allow; ACCEPTED hands the job to the
    // worker, any other answer leaves its descriptor to the caller. accepted
    // runs under the queue's lock before the worker can see the job (the
    // acknowledgement goes out ahead of the transfer's first message); its
    // argument is true when another download is ahead of this one. It must
    // only queue or note. Reader thread; starts the worker on first use.
    Admission Submit(Job& job, const std::function<void(bool waiting)>& accepted);
    // No further job: those waiting are dropped (descriptors closed), the
    // worker ends after the running one. Never waits. Any thread.
    void Close();
    // Downloads in flight on this connection.
    std::size_t InFlight() const;
    // Downloads in flight in the process.
    static std::size_t InFlightOverall();
    // Waits until no download is in flight in the process (a transfer's
    // reference to its connection is gone by then) or the deadline has
    // passed; true in the first case. Blocks: the shutdown, once the
    // connections have been stopped.
    static bool WaitAllFinished(std::chrono::steady_clock::time_point deadline);

private:
    void Work();
    // Closes the waiting jobs' descriptors; lock held.
    void DropWaiting();
    // Takes count downloads off the process's count.
    static void Finished(std::size_t count);

    Runner m_Runner;
    mutable std::mutex m_Mutex;
    std::condition_variable m_Changed;
    std::deque<Job> m_Waiting;
    bool m_Running = false; // a job is with the runner
    bool m_Closed = false;
    bool m_WorkerStarted = false;

    static std::atomic<std::size_t> s_InFlight;
};

} // namespace Velkor
