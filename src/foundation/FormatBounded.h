#pragma once

#include <cstddef>
#include <string>

namespace StringUtils {

// printf-style text as a buffer of capacity bytes holds it: at most
// capacity - 1 characters, a longer result is cut there. Texts that come from
// programs, files or clients go in as "%s" arguments, never as the format.
// Allocates the result; any thread.
std::string FormatBounded(std::size_t capacity, const char* format, ...) __attribute__((format(printf, 2, 3)));

} // namespace StringUtils
