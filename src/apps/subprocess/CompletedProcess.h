#pragma once

#include <string>
#include <vector>

namespace subprocess {

// The result of a command run to completion.
struct CompletedProcess {
    std::vector<std::string> args;
    // -1 until set; then as Popen::returncode (exit status, minus the signal, or 1).
    int returncode = -1;
    std::string cout; // what the child wrote to a piped standard output, else ""
    std::string cerr; // the same for standard error
};

} // namespace subprocess
