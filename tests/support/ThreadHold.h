#pragma once

// Something held on a thread of its own (a lock, a list) while the test checks
// what other threads do meanwhile. Header-only.

#include <functional>
#include <future>
#include <thread>

#include "support/BoundedThread.h"

namespace VelkorTest {

class ThreadHold {
public:
    // Runs hold on a new thread and returns once hold has called keep. hold
    // takes what it holds, then calls keep, which returns on Release (or at
    // destruction); hold then lets go.
    using Keep = std::function<void()>;
    explicit ThreadHold(std::function<void(const Keep& keep)> hold)
    {
        std::future<void> held = m_Held.get_future();
        m_Thread = BoundedThread([this, hold = std::move(hold), release = m_Release.get_future()]() mutable {
            hold([this, &release] {
                m_Held.set_value();
                release.wait();
            });
        });
        GetWithin(held);
    }

    ~ThreadHold() { Release(); }

    ThreadHold(const ThreadHold&) = delete;
    ThreadHold& operator=(const ThreadHold&) = delete;

    // Lets hold go on and waits for its thread; later calls do nothing.
    void Release()
    {
        if (!m_Thread.joinable())
            return;
        m_Release.set_value();
        m_Thread.join();
    }

private:
    std::promise<void> m_Held;
    std::promise<void> m_Release;
    BoundedThread m_Thread;
};

} // namespace VelkorTest
