#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "foundation/Timer.h"

namespace Velkor {

// What the wait of the spinning modes is made of; replaced by tests.
struct WaitPrimitives {
    Timer::Clock::time_point (*now)();
    // Sleeps until the given time of the steady clock (absolute); may return early.
    void (*sleepUntil)(Timer::Clock::time_point);
    void (*yield)();
};
// The real ones: steady clock, clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME), sched_yield.
const WaitPrimitives& RealWaitPrimitives();

// The timer on a Linux thread that waits on the steady clock: Simulation sleeps until the
// target; the other modes sleep until SPIN_MARGIN before it and spin with sched_yield for
// the rest. The sleep is a wait on a condition variable (absolute, steady clock) that Stop
// can end. A thread that never slept at SCHED_FIFO would be
// stopped about 50 ms every second by the kernel's real-time throttling. Start asks for
// SCHED_FIFO priority 1 for the timer thread.
//
// Start on a running timer logs an error and does nothing. Stop from another thread wakes
// the waiting timer thread at once, whatever the period, and returns when the thread has
// ended; a pass woken that way ends without its callback, a pass already in its callback
// completes. Stop from inside the callback only requests the stop (the loop ends after
// that pass); destroying the timer from inside its callback detaches the thread, which
// then ends without touching the timer.
class TimerLinux : public Timer {
public:
    explicit TimerLinux(Callback callback);
    ~TimerLinux() override;

    void Start() override;
    void Stop() override;
    // Whether a stop was asked for since the last Start: a callback that
    // should end what it does early can ask. Any thread; never blocks.
    bool StopRequested() const { return m_StopRequest.load(); }

    // Replaces the clock (cycle statistics included) and the wait of the
    // spinning modes (Normal, BusyWait, BusyWaitTimeSlot); Simulation sleeps on
    // the real clock, so it is not combined with other primitives. Only while
    // the timer is not running; primitives must outlive the timer. For tests.
    void SetWaitPrimitives(const WaitPrimitives& primitives);

private:
    void Loop();
    // Sleeps until wakeAt unless a stop is requested; false when a stop ended the sleep.
    bool SleepUnlessStopped(Clock::time_point wakeAt);
    void RequestStop();
    // True when called from this timer's own thread.
    bool OnTimerThread() const;

    std::atomic<bool> m_StopRequest{false};
    std::mutex m_WakeMutex; // set the stop request under it, so no wake-up is lost
    std::condition_variable m_WakeUp;
    std::thread m_Thread;
    std::mutex m_ControlMutex; // serialises Start and Stop of other threads
    const WaitPrimitives* m_Wait = &RealWaitPrimitives();
};

// How long before its target the spinning modes stop sleeping and spin.
inline constexpr std::chrono::nanoseconds SPIN_MARGIN{100000};


// The wait of Normal, BusyWait and BusyWaitTimeSlot: from now, sleeps until SPIN_MARGIN
// before target (when that lies ahead), then yields and reads the clock until target.
// Returns the clock value that ended the wait (now itself when the target has passed).
Timer::Clock::time_point SleepThenSpin(Timer::Clock::time_point now, Timer::Clock::time_point target,
                                       const WaitPrimitives& primitives = RealWaitPrimitives());

// Spin, without yielding, until the given time has passed.
void waitMillisBusy(unsigned int milliseconds);
void waitMicrosBusy(unsigned int microseconds);

} // namespace Velkor
