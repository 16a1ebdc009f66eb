#pragma once

// Figures of a running process read from /proc: its threads and its
// resident memory. Header-only; 0 when the figure cannot be read.

#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <fstream>
#include <string>

namespace VelkorTest {

// The "Threads:" line of /proc/<pid>/status.
inline std::size_t ThreadsOf(pid_t pid = ::getpid())
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("Threads:", 0) == 0)
            return static_cast<std::size_t>(std::atol(line.c_str() + 8));
    return 0;
}

// VmRSS of /proc/<pid>/status, kB.
inline long ResidentKilobytesOf(pid_t pid = ::getpid())
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0)
            return std::atol(line.c_str() + 6);
    return 0;
}

} // namespace VelkorTest
