#pragma once

// A test's helper thread whose join is bounded: std::thread's join waits for
// as long as the thread runs, so a fault of the code under test that holds
// the thread (a deadlock, a lost wake-up) would hold the suite with it.
// Header-only.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <thread>
#include <utility>

#include "support/WaitUntil.h"

namespace VelkorTest {

// Ends the test program with a message: what the test waits for did not
// come within the bound, so the code under test hangs. A hang fails the
// suite; it is never waited out.
[[noreturn]] inline void EndHungTest(const char* what, std::chrono::milliseconds bound)
{
    std::fprintf(stderr, "%s did not end within %lld s: the code under test hangs\n", what,
                 static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(bound).count()));
    std::fflush(stderr);
    std::_Exit(124);
}

// The result of an operation run on another thread (std::async,
// std::packaged_task), once it is there within the bound (EndHungTest after it).
template <typename T>
T GetWithin(std::future<T>& future, std::chrono::milliseconds bound = HANG_BOUND)
{
    if (future.wait_for(bound) != std::future_status::ready)
        EndHungTest("An operation a test waits for", bound);
    return future.get();
}

class BoundedThread {
public:
    BoundedThread() = default;
    // Runs body(args...) on a new thread, as std::thread does.
    template <typename Body, typename... Args>
    explicit BoundedThread(Body&& body, Args&&... args)
    {
        std::packaged_task<void()> task(
            [body = std::forward<Body>(body), ... args = std::forward<Args>(args)]() mutable {
                std::invoke(body, args...);
            });
        m_ended = task.get_future();
        m_thread = std::thread(std::move(task));
    }
    BoundedThread(BoundedThread&&) = default;
    BoundedThread& operator=(BoundedThread&& other)
    {
        if (this != &other) {
            join();
            m_thread = std::move(other.m_thread);
            m_ended = std::move(other.m_ended);
        }
        return *this;
    }
    ~BoundedThread()
    {
        try {
            join();
        } catch (...) {
            // The body's exception: the test that let it go unjoined has failed already.
        }
    }

    bool joinable() const { return m_thread.joinable(); }

    // Joins once the body has returned (or thrown: the exception is
    // rethrown here). A body still running after the bound ends the test
    // program with a message: a hang fails, it is never waited out.
    void join(std::chrono::milliseconds bound = HANG_BOUND)
    {
        if (!m_thread.joinable())
            return;
        if (m_ended.wait_for(bound) != std::future_status::ready)
            EndHungTest("A test's thread", bound);
        m_thread.join();
        m_ended.get();
    }

private:
    std::thread m_thread;
    std::future<void> m_ended;
};

} // namespace VelkorTest
