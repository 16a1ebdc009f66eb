#include "foundation/TimerLinux.h"

#include <cerrno>
#include <cstring>
#include <exception>
#include <future>
#include <pthread.h>
#include <sched.h>
#include <time.h>

#include "foundation/CycleObserver.h"
#include "foundation/Log.h"
#include "foundation/RealTimeMemory.h"
#include "foundation/RealTimePriority.h"
#include "foundation/ThreadName.h"

namespace Velkor {

namespace {

// The timer whose loop runs on this thread; cleared when that timer is destroyed from
// inside its own callback.
thread_local const TimerLinux* t_RunningTimer = nullptr;

constexpr std::int64_t MIN_PERIOD_NS = 1000;

std::int64_t Nanoseconds(Timer::Clock::duration duration)
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(duration).count();
}

// Sleeps until target; an interrupted sleep is resumed for the remaining time, any
// other failure ends the sleep early.
void SleepUntil(Timer::Clock::time_point target)
{
    const Timer::Clock::time_point now = Timer::Clock::now();
    if (now >= target)
        return;
    const std::int64_t remaining = Nanoseconds(target - now);
    timespec request{};
    request.tv_sec = static_cast<time_t>(remaining / 1000000000);
    request.tv_nsec = static_cast<long>(remaining % 1000000000);
    timespec rest{};
    while (nanosleep(&request, &rest) == -1 && errno == EINTR)
        request = rest;
}

Timer::Clock::time_point SteadyNow() { return Timer::Clock::now(); }

// std::chrono::steady_clock is CLOCK_MONOTONIC; an interrupted sleep goes on to the same
// absolute time.
void SleepUntilAbsolute(Timer::Clock::time_point target)
{
    const std::int64_t ns = Nanoseconds(target.time_since_epoch());
    timespec until{};
    until.tv_sec = static_cast<time_t>(ns / 1000000000);
    until.tv_nsec = static_cast<long>(ns % 1000000000);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
    }
}

void Yield() { sched_yield(); }

} // namespace

const WaitPrimitives& RealWaitPrimitives()
{
    static const WaitPrimitives real{&SteadyNow, &SleepUntilAbsolute, &Yield};
    return real;
}

Timer::Clock::time_point SleepThenSpin(Timer::Clock::time_point now, Timer::Clock::time_point target,
                                       const WaitPrimitives& primitives)
{
    if (now >= target)
        return now;
    if (target - now > SPIN_MARGIN) {
        primitives.sleepUntil(target - SPIN_MARGIN);
        now = primitives.now();
    }
    while (now < target) {
        primitives.yield();
        now = primitives.now();
    }
    return now;
}

TimerLinux::TimerLinux(Callback callback) : Timer(std::move(callback)) {}

TimerLinux::~TimerLinux()
{
    if (OnTimerThread()) {
        // Destroyed by its own callback: the loop must not touch this object again.
        m_StopRequest.store(true);
        t_RunningTimer = nullptr;
        if (m_Thread.joinable())
            m_Thread.detach();
        return;
    }
    Stop();
}

bool TimerLinux::OnTimerThread() const { return t_RunningTimer == this; }

void TimerLinux::SetWaitPrimitives(const WaitPrimitives& primitives)
{
    std::lock_guard lock(m_ControlMutex);
    m_Wait = &primitives;
}

void TimerLinux::Start()
{
    Log* log = Log::instance();
    if (OnTimerThread()) {
        log->addError("Timer: Start called on the running timer - ignored");
        return;
    }
    // The new thread waits for this promise, which is kept outside the timer: the callback
    // may destroy the timer as soon as the thread runs, so Start touches nothing after it.
    std::promise<void> started;
    {
        std::lock_guard lock(m_ControlMutex);
        if (m_Thread.joinable()) {
            if (!m_StopRequest.load()) {
                log->addError("Timer: Start called on the running timer - ignored");
                return;
            }
            // Stopped from inside its callback: that thread is ending.
            m_Thread.join();
        }
        log->addInternal(Logging::INFO, "Starting timer with precision mode \"%s\"",
                         TimerPrecisionToString(m_Precision.load(std::memory_order_relaxed)));
        m_StopRequest.store(false);
        m_Thread = std::thread([this, go = started.get_future()] {
            SetThreadName(ThreadNames::CYCLE);
            go.wait();
            PrefaultStack();
            Loop();
        });

        if (SetRealTimePriority(m_Thread))
            log->addInfo("Set real time priority");
        else
            log->addError("Could not set real time priority");
    }
    started.set_value();
}

void TimerLinux::RequestStop()
{
    {
        std::lock_guard lock(m_WakeMutex);
        m_StopRequest.store(true);
    }
    m_WakeUp.notify_all();
}

bool TimerLinux::SleepUnlessStopped(Clock::time_point wakeAt)
{
    std::unique_lock lock(m_WakeMutex);
    return !m_WakeUp.wait_until(lock, wakeAt, [this] { return m_StopRequest.load(); });
}

void TimerLinux::Stop()
{
    if (OnTimerThread()) {
        // Joining itself is impossible; the loop ends after this pass.
        m_StopRequest.store(true);
        return;
    }
    std::lock_guard lock(m_ControlMutex);
    RequestStop();
    if (m_Thread.joinable())
        m_Thread.join();
}

void TimerLinux::Loop()
{
    t_RunningTimer = this;
    const WaitPrimitives& wait = *m_Wait;

    Clock::time_point previousStart = wait.now();
    while (!m_StopRequest.load()) {
        Clock::time_point now = wait.now();
        std::int64_t period = m_Period.load(std::memory_order_relaxed);
        if (period < MIN_PERIOD_NS)
            period = MIN_PERIOD_NS;
        const TimerPrecision precision = m_Precision.load(std::memory_order_relaxed);

        Clock::time_point target;
        if (precision == BusyWaitTimeSlot) {
            const std::int64_t nowMicros = Nanoseconds(now.time_since_epoch()) / 1000;
            const std::int64_t periodMicros = period / 1000;
            target = now + std::chrono::nanoseconds(period - (nowMicros % periodMicros) * 1000);
        } else {
            target = previousStart + std::chrono::nanoseconds(period);
        }

        // The long part of the wait can be cut short by Stop; the rest (the spin of
        // the precise modes, a sleep the wait left early) cannot.
        // A replaced clock (tests) does its own waiting, in SleepThenSpin.
        if (m_Wait == &RealWaitPrimitives()) {
            if (!SleepUnlessStopped(precision == Simulation ? target : target - SPIN_MARGIN))
                break;
            now = wait.now();
        } else if (m_StopRequest.load()) {
            break;
        }
        if (precision == Simulation) {
            SleepUntil(target);
            previousStart = Clock::now();
        } else {
            previousStart = SleepThenSpin(now, target, wait);
        }
        if (CycleObserver* observer = m_Observer.load(std::memory_order_acquire))
            observer->OnTimerWake(target, previousStart);

        try {
            if (m_Callback)
                m_Callback();
        } catch (const std::exception& e) {
            Log::instance()->addInternal(Logging::ERROR, "Timer: exception in the cycle: %s", e.what());
        } catch (...) {
            Log::instance()->addError("Timer: unknown exception in the cycle");
        }
        if (t_RunningTimer != this)
            return; // the callback destroyed the timer
        CalculateCycleStatistics(precision == Simulation ? Clock::now() : wait.now());
    }
    t_RunningTimer = nullptr;
    Log::instance()->addDebug("Stopping the timing loop...");
}

void waitMillisBusy(unsigned int milliseconds)
{
    const auto start = Timer::Clock::now();
    const std::int64_t wait = static_cast<std::int64_t>(milliseconds) * 1000000;
    while (Nanoseconds(Timer::Clock::now() - start) < wait) {
    }
}

void waitMicrosBusy(unsigned int microseconds)
{
    const auto start = Timer::Clock::now();
    const std::int64_t wait = static_cast<std::int64_t>(microseconds) * 1000;
    while (Nanoseconds(Timer::Clock::now() - start) < wait) {
    }
}

} // namespace Velkor
