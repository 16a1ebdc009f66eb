#pragma once

// Waiting in tests for something another thread or process does. Header-only.

#include <chrono>
#include <functional>
#include <thread>

namespace VelkorTest {

// Polls the condition every millisecond until it holds (true) or the time is up (false).
inline bool WaitUntil(const std::function<bool()>& condition,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10))
{
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// A bound that only ends a hang, for waits on an operation that takes
// milliseconds when run plainly but many times that slowed down (under
// strace, on a loaded machine): a wait that holds never lasts longer than its event.
constexpr std::chrono::seconds HANG_BOUND{60};

} // namespace VelkorTest
