#pragma once

#include <string>
#include <vector>

#include "apps/subprocess/CompletedProcess.h"
#include "apps/subprocess/Popen.h"
#include "apps/subprocess/RunOptions.h"

namespace subprocess {

// How long a child that a time limit stopped with SIGTERM may take to end
// before it is killed.
constexpr double RUN_TERMINATE_GRACE_SECONDS = 5.0;

// Starts command with the options (errors of the start pass unchanged),
// captures piped standard output and error, and waits for the child's end.
// options.timeout (s, negative: none) counts once both captured pipes reached
// their end (with nothing captured: from the start); when it passes the child
// gets SIGTERM, SIGKILL after RUN_TERMINATE_GRACE_SECONDS, is reaped, and
// TimeoutExpired "subprocess::run timeout reached" carries the command, the
// limit and the output so far. With options.check a return code other than 0
// raises CalledProcessError "failed to execute <first element>". Blocks the
// calling thread for the whole run, until the copiers of string, stream and
// FILE targets have ended too (what they wrote is then complete); any thread.
CompletedProcess run(const std::vector<std::string>& command, RunOptions options = {});

// Finishes a child started elsewhere: captures its piped outputs (its cout and
// cerr end up -1) and waits without a limit. The result's args are the
// handle's args without the program; CalledProcessError (with check) carries
// the full args. The handle keeps its pid and returncode; its copiers have
// ended when this returns.
CompletedProcess run(Popen& popen, bool check = false);

} // namespace subprocess
