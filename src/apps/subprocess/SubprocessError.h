#pragma once

#include <stdexcept>
#include <string>
#include <vector>

// Errors of the process library. Every one carries its message as what().
namespace subprocess {

// Root of the family; never raised itself.
class SubprocessError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A system call of the library failed (see details::throw_os_error).
class OSError : public SubprocessError {
public:
    using SubprocessError::SubprocessError;
};

// posix_spawn refused to start the child (also: its working directory could
// not be entered, a descriptor to connect was not open).
class SpawnError : public OSError {
public:
    using OSError::OSError;
};

// The program search found nothing for the command's first element.
class CommandNotFoundError : public SubprocessError {
public:
    using SubprocessError::SubprocessError;
};

// subprocess::run with check: the child ended with a code other than 0.
class CalledProcessError : public SubprocessError {
public:
    CalledProcessError(const std::string& message, int returncode, std::vector<std::string> cmd, std::string cout,
                       std::string cerr);

    int returncode;
    std::vector<std::string> cmd;
    std::string cout;
    std::string cerr;
};

// A time limit passed: Popen::wait ("no time", timeout = the limit, no
// command and outputs) or subprocess::run ("subprocess::run timeout reached"
// with the command and what was captured).
class TimeoutExpired : public SubprocessError {
public:
    TimeoutExpired(const std::string& message, std::vector<std::string> cmd, double timeout, std::string cout,
                   std::string cerr);

    std::vector<std::string> cmd;
    double timeout; // seconds
    std::string cout;
    std::string cerr;
};

namespace details {

// The system's text for an error number, as strerror gives it (thread-safe).
std::string error_text(int code);

// Nothing when code is 0; otherwise raises OSError
// "<name> failed: <code>: <system text>".
void throw_os_error(const char* name, int code);

} // namespace details

} // namespace subprocess
