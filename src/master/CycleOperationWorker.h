#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <thread>

#include "foundation/HandOverRing.h"

namespace Velkor {

// The thread on which the robot master runs the operations that its control
// cycle asks for itself (a PLC input, a change of the operation mode, the
// referencing with a program, each joint of the reference-all sequence).
// Those operations hold the cycle, sleep and wait for the modules' answers,
// which the cycle must never do; here they run as an operation of any other
// caller does.
//
// The cycle posts requests: lock-free, allocation-free, never waits; at most
// CAPACITY wait at a time. The worker runs them one by one in posting order,
// each exactly once: `run` (which may block and throw; a throw is logged as
// "ROBOTMASTER LOOP EXCEPTION: <text>" and the next request runs), then
// `finish` (which releases what the poster took for the request; it must not
// throw). The thread starts with the object; Stop ends it once the request
// running has finished: requests not begun by then are not run, only
// finished, and counted in one WARN line. Stop only after the posters have
// stopped posting (the master stops its timer first).
class CycleOperationWorker {
public:
    // Reset, EnableMotors(true), EnableMotors(false), ReferenceAllJoints(withProgram),
    // ReferenceJoint(joint).
    enum class Operation : std::uint8_t { Reset, Enable, Disable, ReferenceAll, ReferenceJoint };
    struct Request {
        Operation operation = Operation::Reset;
        // The poster took a motion stop for it (the robot moved): `finish`
        // releases it.
        bool motionStopTaken = false;
        // ReferenceAll: with the referencing program.
        bool withProgram = false;
        // ReferenceJoint: the joint in the reference sequence's numbering.
        int joint = -1;
    };
    using Handler = std::function<void(const Request&)>;
    static constexpr std::size_t CAPACITY = 4;

    // Starts the thread. Allocates.
    CycleOperationWorker(Handler run, Handler finish);
    // Stop.
    ~CycleOperationWorker();
    CycleOperationWorker(const CycleOperationWorker&) = delete;
    CycleOperationWorker& operator=(const CycleOperationWorker&) = delete;

    // Hands the request to the worker; false (nothing posted) when CAPACITY
    // requests wait already or the worker stops. Any thread; lock-free.
    bool Post(const Request& request);
    // Requests posted and not finished yet, the one running included. Any thread.
    std::size_t Pending() const { return m_pending.load(); }
    // Ends the thread as described above and waits for it; may block for
    // the request running. Later calls do nothing. Not on the worker thread.
    void Stop();
    // Stop has been asked for. Any thread.
    bool Stopping() const { return m_stopping.load(); }

private:
    void Loop();
    void Finish(const Request& request);

    Handler m_run;
    Handler m_finish;
    HandOverRing<Request, CAPACITY> m_requests;
    std::atomic<std::size_t> m_pending{0};
    std::atomic<bool> m_stopping{false};
    // Counts the wake-ups; the worker waits on it while nothing is posted.
    std::atomic<std::uint32_t> m_wake{0};
    std::thread m_thread; // last: starts once the members above are made
};

} // namespace Velkor
