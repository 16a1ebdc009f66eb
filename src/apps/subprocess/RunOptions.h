#pragma once

#include <map>
#include <string>

#include "apps/subprocess/PipeOption.h"

namespace subprocess {

// How a child is started (Popen) and, for subprocess::run, awaited.
struct RunOptions {
    StreamTarget cin = PipeOption::inherit;
    StreamTarget cout = PipeOption::inherit;
    StreamTarget cerr = PipeOption::inherit;
    // true: the child starts with no blocked signal; false: with the starting
    // thread's signal mask.
    bool reset_signal_mask = false;
    // The child's working directory; empty: the parent's. The parent's own
    // directory never changes.
    std::string cwd;
    // Seconds; negative: no limit. Read only by subprocess::run.
    double timeout = -1.0;
    // Raise CalledProcessError on a return code other than 0. Read only by subprocess::run.
    bool check = false;
    // When not empty, the child's whole environment; empty: the parent's.
    std::map<std::string, std::string> env;
};

} // namespace subprocess
