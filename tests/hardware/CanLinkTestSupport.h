#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace VelkorTest {

// Polls the condition every millisecond until it holds or the time is up.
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

// The texts that begin with the prefix.
inline std::vector<std::string> StartingWith(const std::vector<std::string>& texts, const std::string& prefix)
{
    std::vector<std::string> found;
    for (const std::string& text : texts)
        if (text.rfind(prefix, 0) == 0)
            found.push_back(text);
    return found;
}

} // namespace VelkorTest
