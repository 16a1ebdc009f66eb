#pragma once

// A call made on a thread of its own, for tests that check it waits for
// something the test holds (a lock, a load, a plan). Whether it waits is
// judged by the event, not by a time: the thread is seen asleep in the kernel
// while the call has not returned. Header-only, without GoogleTest.

#include <atomic>
#include <chrono>
#include <climits>
#include <exception>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <string>
#include <thread>

#include <sys/syscall.h>
#include <unistd.h>

#include "support/BoundedThread.h"
#include "support/WaitUntil.h"

namespace VelkorTest {

// The kernel's id of the calling thread (as /proc/self/task names it).
inline int ThisThreadId() { return static_cast<int>(::syscall(SYS_gettid)); }

// Whether the thread of this process sleeps in the kernel: its state in /proc
// is S (a futex, a condition, a timed sleep) or D (uninterruptible).
inline bool ThreadAsleep(int threadId)
{
    if (threadId <= 0)
        return false;
    std::ifstream file("/proc/self/task/" + std::to_string(threadId) + "/stat");
    std::stringstream text;
    text << file.rdbuf();
    const std::string stat = text.str();
    const std::size_t name = stat.rfind(')'); // the command name may hold spaces and parentheses
    if (name == std::string::npos || name + 2 >= stat.size())
        return false;
    const char state = stat[name + 2];
    return state == 'S' || state == 'D';
}

// The priority the scheduler runs the thread of this process at now (field
// 18 of its /proc stat): 20 for an ordinary thread at nice 0, -2 for
// SCHED_FIFO priority 1, and the priority it inherits while a thread of a
// higher one waits for a lock it holds. INT_MIN when the thread is gone.
inline int ThreadPriority(int threadId)
{
    std::ifstream file("/proc/self/task/" + std::to_string(threadId) + "/stat");
    std::stringstream text;
    text << file.rdbuf();
    const std::string stat = text.str();
    const std::size_t name = stat.rfind(')');
    if (threadId <= 0 || name == std::string::npos)
        return INT_MIN;
    // After the name: state (field 3) ... priority (field 18).
    std::istringstream fields(stat.substr(name + 2));
    std::string field;
    for (int n = 3; n <= 18 && fields >> field; ++n)
        if (n == 18)
            return std::stoi(field);
    return INT_MIN;
}

class BlockedCall {
public:
    // Starts the call at once.
    explicit BlockedCall(std::function<void()> call)
    {
        std::future<void> result = m_Result.get_future();
        m_Done = result.share();
        m_Thread = std::thread([this, call = std::move(call)] {
            m_ThreadId.store(ThisThreadId());
            try {
                call();
                m_Result.set_value();
            } catch (...) {
                m_Result.set_exception(std::current_exception());
            }
        });
    }
    // Waits for the end of the call (EndHungTest after HANG_BOUND).
    ~BlockedCall()
    {
        if (!m_Thread.joinable())
            return;
        if (m_Done.wait_for(HANG_BOUND) != std::future_status::ready)
            EndHungTest("A blocked call", HANG_BOUND);
        m_Thread.join();
    }
    BlockedCall(const BlockedCall&) = delete;
    BlockedCall& operator=(const BlockedCall&) = delete;

    // Whether the call waits: true once its thread sleeps in the kernel and,
    // `settle` later, the call has still not returned; false as soon as it
    // returns (a call that does not wait returns, however loaded the machine).
    // A spurious sleep on the way (a page, the allocator) is covered by the
    // settle time, as a plain wait of that time would be.
    bool Waits(std::chrono::milliseconds settle = std::chrono::milliseconds(20)) const
    {
        const bool asleep =
            WaitUntil([&] { return Returned() || ThreadAsleep(m_ThreadId.load()); }, std::chrono::seconds(30));
        if (!asleep || Returned())
            return false;
        return m_Done.wait_for(settle) != std::future_status::ready;
    }
    bool Returned() const { return m_Done.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }
    // Waits for the end of the call (EndHungTest after HANG_BOUND); rethrows
    // what it threw.
    void Get()
    {
        if (m_Done.wait_for(HANG_BOUND) != std::future_status::ready)
            EndHungTest("A blocked call", HANG_BOUND);
        m_Thread.join();
        m_Done.get();
    }

private:
    std::promise<void> m_Result;
    std::shared_future<void> m_Done;
    std::atomic<int> m_ThreadId{0};
    std::thread m_Thread;
};

} // namespace VelkorTest
