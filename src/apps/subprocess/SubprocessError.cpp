/*
 * Builds the exceptions that carry a command with its captured output, and turns system error
 * numbers into OSError messages.
 */
#include "apps/subprocess/SubprocessError.h"

#include <system_error>
#include <utility>

namespace subprocess {

CalledProcessError::CalledProcessError(const std::string& message, int returncode, std::vector<std::string> cmd,
                                       std::string cout, std::string cerr)
    : SubprocessError(message), returncode(returncode), cmd(std::move(cmd)), cout(std::move(cout)),
      cerr(std::move(cerr))
{
}

TimeoutExpired::TimeoutExpired(const std::string& message, std::vector<std::string> cmd, double timeout,
                               std::string cout, std::string cerr)
    : SubprocessError(message), cmd(std::move(cmd)), timeout(timeout), cout(std::move(cout)), cerr(std::move(cerr))
{
}

namespace details {

std::string error_text(int code) { return std::generic_category().message(code); }

void throw_os_error(const char* name, int code)
{
    // The posix_spawn family returns its error number, with 0 for success, so callers can pass
    // such a result straight in.
    if (code == 0)
        return;
    // On Linux, code 24 from "pipe" gives "pipe failed: 24: Too many open files".
    throw OSError(std::string(name) + " failed: " + std::to_string(code) + ": " + error_text(code));
}

} // namespace details

} // namespace subprocess
