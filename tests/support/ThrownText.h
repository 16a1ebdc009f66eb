#pragma once

#include <exception>
#include <string>

namespace VelkorTest {

// The what() text of the E that call throws, "<nothing thrown>" when it
// returns. Other exceptions pass on and fail the test.
template <typename E = std::exception, typename F>
std::string ThrownText(F&& call)
{
    try {
        call();
    } catch (const E& e) {
        return e.what();
    }
    return "<nothing thrown>";
}

} // namespace VelkorTest
