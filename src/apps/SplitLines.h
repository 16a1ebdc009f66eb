#pragma once

#include <string>
#include <string_view>
#include <vector>

// Cutting the output of app executables into log lines. Pure functions: any
// thread; they allocate.
namespace Velkor::Apps {

// The complete lines of a text and what follows the last line feed.
struct SplitText {
    std::vector<std::string> lines; // each right-trimmed (trimRight); "" for an empty piece
    std::string rest;               // after the last line feed (the whole text without one), untrimmed
};

// Cuts text at every line feed.
SplitText splitLines(std::string_view text);

// text without trailing blanks, tabs, line feeds, vertical tabs, form feeds and
// carriage returns.
std::string trimRight(std::string_view text);

} // namespace Velkor::Apps
