#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace Velkor::Camera {

// The worker thread of a network camera with its running flag, and the
// waits of that thread, which Stop cuts short. Start and Stop come from the
// manager's updater thread; Running and Sleep from anywhere, Sleep mostly
// from the worker.
class CameraWorker {
public:
    CameraWorker() = default;
    // Stop must have been called by the owner, whose members the body uses.
    ~CameraWorker() { Stop(); }
    CameraWorker(const CameraWorker&) = delete;
    CameraWorker& operator=(const CameraWorker&) = delete;

    // Runs body on a new thread unless one runs; a thread that ended by
    // itself is waited for first. The running flag is raised before the
    // thread begins, so that a Stop right after Start always ends it.
    void Start(const std::function<void()>& body);
    // Clears the running flag, wakes a Sleep and waits for the thread
    // (unless called on the thread itself).
    void Stop();
    bool Running() const { return m_Running.load(); }
    // The worker's own end: clears the running flag.
    void Ended() { m_Running = false; }
    // Waits up to duration, or until Stop; false when stopped.
    bool Sleep(std::chrono::steady_clock::duration duration);
    // Whether the worker waits in Sleep now. Tests wait for it before a Stop
    // that must cut the wait short: once it shows, Stop finds the worker
    // inside the wait. Atomics only: never blocks.
    bool Sleeping() const { return m_Sleeping.load(); }

private:
    std::atomic<bool> m_Running{false};
    std::atomic<bool> m_Sleeping{false};  // set and cleared under m_WakeLock
    std::thread m_Thread;
    std::mutex m_WakeLock;
    std::condition_variable m_Wake;
};

} // namespace Velkor::Camera
