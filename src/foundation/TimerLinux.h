#pragma once

#include <atomic>
#include <mutex>
#include <thread>

#include "foundation/Timer.h"

namespace Velkor {

// The timer on a Linux thread that waits on the steady clock, sleeping (Simulation) or
// spinning with sched_yield (the other modes). Start asks for SCHED_FIFO priority 1 for
// the timer thread.
//
// Start on a running timer logs an error and does nothing. Stop from inside the callback
// only requests the stop (the loop ends after that pass); destroying the timer from
// inside its callback detaches the thread, which then ends without touching the timer.
class TimerLinux : public Timer {
public:
    explicit TimerLinux(Callback callback);
    ~TimerLinux() override;

    void Start() override;
    void Stop() override;

private:
    void Loop();
    // True when called from this timer's own thread.
    bool OnTimerThread() const;

    std::atomic<bool> m_StopRequest{false};
    std::thread m_Thread;
    std::mutex m_ControlMutex; // serialises Start and Stop of other threads
};

// Spin, without yielding, until the given time has passed.
void waitMillisBusy(unsigned int milliseconds);
void waitMicrosBusy(unsigned int microseconds);

} // namespace Velkor
