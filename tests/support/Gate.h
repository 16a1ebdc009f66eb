#pragma once

// A gate that holds every thread passing it until the test opens it, and
// tells the test when threads have arrived: for checking what other threads
// do while one is held inside a call. Header-only.

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace VelkorTest {

class Gate {
public:
    // Counts the arrival, then blocks until Open (returns at once once open).
    void Pass()
    {
        std::unique_lock lock(m_Mutex);
        ++m_Arrived;
        m_Changed.notify_all();
        m_Changed.wait(lock, [this] { return m_Open; });
    }
    // Until `count` threads have arrived in all (true) or the time is up (false).
    bool WaitArrived(int count = 1, std::chrono::milliseconds timeout = std::chrono::seconds(10))
    {
        std::unique_lock lock(m_Mutex);
        return m_Changed.wait_for(lock, timeout, [&] { return m_Arrived >= count; });
    }
    int Arrived()
    {
        const std::lock_guard lock(m_Mutex);
        return m_Arrived;
    }
    // Lets every held and later thread through.
    void Open()
    {
        const std::lock_guard lock(m_Mutex);
        m_Open = true;
        m_Changed.notify_all();
    }

private:
    std::mutex m_Mutex;
    std::condition_variable m_Changed;
    int m_Arrived = 0;
    bool m_Open = false;
};

} // namespace VelkorTest
