#pragma once

// Stands for the control cycle's publication of the robot state in tests and
// benchmarks of its readers. Header-only.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "foundation/RobotState.h"

namespace VelkorTest {

// Each Publish stamps the new publication count into joint 1 of the state
// (and the pose's x). The wait is the master's bounded one: at once when a
// newer state is there, else after the next publication or 100 ms.
class StatePublisher {
public:
    ~StatePublisher() { Stop(); }

    void Publish()
    {
        {
            const std::lock_guard lock(m_Mutex);
            ++m_Count;
            m_State.jointsSetPoint[0] = static_cast<float>(m_Count);
            m_State.pose(0, 3) = static_cast<float>(m_Count);
        }
        m_Published.notify_all();
    }

    std::uint64_t Get(DataTypes::RobotState& state)
    {
        const std::lock_guard lock(m_Mutex);
        state = m_State;
        return m_Count;
    }

    std::uint64_t Wait(std::uint64_t lastSeen)
    {
        std::unique_lock lock(m_Mutex);
        m_Published.wait_for(lock, std::chrono::milliseconds(100), [&] { return m_Count > lastSeen; });
        return m_Count;
    }

    std::uint64_t Count()
    {
        const std::lock_guard lock(m_Mutex);
        return m_Count;
    }

    // Publishes every period on a thread of its own until Stop.
    void Run(std::chrono::microseconds period)
    {
        m_Running = true;
        m_Thread = std::thread([this, period] {
            auto next = std::chrono::steady_clock::now();
            while (m_Running) {
                Publish();
                next += period;
                std::this_thread::sleep_until(next);
            }
        });
    }

    void Stop()
    {
        m_Running = false;
        if (m_Thread.joinable())
            m_Thread.join();
    }

private:
    std::mutex m_Mutex;
    std::condition_variable m_Published;
    std::uint64_t m_Count = 0;
    DataTypes::RobotState m_State;
    std::atomic<bool> m_Running{false};
    std::thread m_Thread;
};

} // namespace VelkorTest
