#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace Velkor::Modbus {

// One thread that runs the robot operations of the coil commands that take
// long (reset, enabling and disabling the motors, setting the joints to
// zero) for the Modbus listener, which answers the coil at once and serves
// the PLC's other requests meanwhile. The operations run one at a time, in
// the order their coils came. At most CAPACITY wait: Post refuses a further
// one (false). An operation catches its own failures (the server logs them);
// one that throws all the same is logged ("Modbus: coil operation failed: ...")
// and the next one runs.
//
// The thread starts with the first operation. Close drops what still waits
// and refuses further operations until Open: the process's end closes it
// and waits for the running one (WaitIdle), so that no operation runs on
// while the process ends. The destructor drops what still waits and joins
// the thread (waiting for a running operation to end).
class ModbusCoilWorker {
public:
    using Operation = std::function<void()>;
    static constexpr std::size_t CAPACITY = 16;

    ModbusCoilWorker() = default;
    ModbusCoilWorker(const ModbusCoilWorker&) = delete;
    ModbusCoilWorker& operator=(const ModbusCoilWorker&) = delete;
    ~ModbusCoilWorker();

    // Queues the operation behind the others; false (nothing queued) when
    // CAPACITY wait already. Any thread; never waits for an operation.
    bool Post(Operation operation);
    // Waits until no operation waits or runs; false when one still does
    // after `timeout`.
    bool WaitIdle(std::chrono::milliseconds timeout);
    // Drops the operations that wait (returns how many) and refuses further
    // ones; one under way goes on. Any thread.
    std::size_t Close();
    // Takes operations again after Close. Any thread.
    void Open();
    bool IsClosed();

private:
    void Run();

    std::mutex m_Mutex;
    std::condition_variable m_Changed;
    std::deque<Operation> m_Queue; // under m_Mutex
    bool m_Busy = false;           // under m_Mutex
    bool m_Stopping = false;       // under m_Mutex
    bool m_Closed = false;         // under m_Mutex
    std::thread m_Thread;
};

} // namespace Velkor::Modbus
