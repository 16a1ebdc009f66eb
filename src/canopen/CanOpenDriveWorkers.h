#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace Velkor::Hardware {

// The threads on which the drives' SDO work of an operation runs side by
// side (each drive's set-up or reset waits for its own answers). A worker
// per drive, started when an operation first needs it and kept for the
// owner's life (the protocol's: the process's), at the operations'
// real-time priority (SetOperationPriority; refused, at ordinary priority,
// said once): no thread is made per operation, and a loaded machine does
// not park a drive's requests while the bus waits for them.
//
// Run hands work(k) for k in [0, count) to the workers, one each, and
// returns once every one has returned. work must not throw (the caller
// catches per drive). One Run at a time: a Run asked for while another runs
// (from a worker, or from a thread that does not hold the operations' lock)
// runs its work one after the other on the calling thread instead of
// waiting. Threads: any but the control cycle's; blocks its caller for the
// work; allocates when workers are added.
class CanOpenDriveWorkers {
public:
    using Work = std::function<void(std::size_t)>;

    CanOpenDriveWorkers() = default;
    // Ends and joins the workers (none runs work then: Run has returned).
    ~CanOpenDriveWorkers();
    CanOpenDriveWorkers(const CanOpenDriveWorkers&) = delete;
    CanOpenDriveWorkers& operator=(const CanOpenDriveWorkers&) = delete;

    void Run(std::size_t count, const Work& work);
    // Workers started so far.
    std::size_t Workers() const;

private:
    struct Worker {
        std::thread thread;
        // Wakes this worker alone: a hand-out or the end wakes no other.
        std::condition_variable handed;
        const Work* work = nullptr; // set by Run, cleared by the worker when done
        std::size_t index = 0;
    };
    void Loop(Worker& worker);
    // Adds workers up to count; false when no thread could be made (m_Mutex held).
    bool Grow(std::size_t count);

    std::mutex m_RunMutex; // one Run at a time
    mutable std::mutex m_Mutex;
    // The work of the Run under way not yet returned; its last return wakes Run alone.
    std::size_t m_Running = 0;
    std::condition_variable m_Done;
    std::vector<std::unique_ptr<Worker>> m_Workers;
    bool m_Stopping = false;
};

} // namespace Velkor::Hardware
