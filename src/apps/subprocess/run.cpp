/*
 * Runs a child to its end and gathers its return code and piped output. Both run functions first
 * drain the pipes, then wait for the child, then join the copier threads, and only then read the
 * return code; with check, a code other than 0 becomes CalledProcessError. One starts the child
 * itself and applies a timeout, the other takes an existing Popen and passes no limit.
 */
#include "apps/subprocess/run.h"

#include <csignal>
#include <thread>
#include <utility>

#include "apps/subprocess/SubprocessError.h"
#include "apps/subprocess/pipe.h"
#include "foundation/ThreadName.h"

namespace subprocess {

namespace {

// Reads a captured pipe to its end into text, then closes it. What was read
// stays when reading fails.
void capture(int& descriptor, std::string& text) noexcept
{
    try {
        text = pipe_read_all(descriptor);
    } catch (...) {
    }
    pipe_close(descriptor);
    // Marks the end as gone, so that no later close hits a number the system may have given out
    // again.
    descriptor = -1;
}

// Captures both piped outputs of the handle at once (a second thread only
// when both are piped), so that neither pipe can fill up and stall the child.
void capture_outputs(Popen& popen, CompletedProcess& completed)
{
    if (popen.cout != -1 && popen.cerr != -1) {
        // The jthread joins at the end of this block, so both texts are complete, and the captured
        // references still valid, when the function returns.
        std::jthread output([&] {
            Velkor::SetThreadName(Velkor::ThreadNames::APP_PIPE);
            capture(popen.cout, completed.cout);
        });
        capture(popen.cerr, completed.cerr);
    } else if (popen.cout != -1) {
        capture(popen.cout, completed.cout);
    } else if (popen.cerr != -1) {
        capture(popen.cerr, completed.cerr);
    }
}

std::string first_or_empty(const std::vector<std::string>& command)
{
    // front() on an empty vector is undefined, hence the test.
    return command.empty() ? std::string() : command.front();
}

} // namespace

CompletedProcess run(const std::vector<std::string>& command, RunOptions options)
{
    // Both are copied out before options is moved into the Popen.
    const double timeout = options.timeout;
    const bool check = options.check;
    Popen popen(command, std::move(options));
    CompletedProcess completed;
    capture_outputs(popen, completed);
    try {
        popen.wait(timeout);
    } catch (const TimeoutExpired&) {
        // The child is terminated first and killed only when the grace period passes too. The last
        // wait comes before the throw, so the error leaves after the child has been waited for.
        if (!popen.poll()) {
            popen.terminate();
            try {
                popen.wait(RUN_TERMINATE_GRACE_SECONDS);
            } catch (const TimeoutExpired&) {
                popen.kill();
                popen.wait();
            }
        }
        throw TimeoutExpired("subprocess::run timeout reached", command, timeout, completed.cout, completed.cerr);
    }
    // Streams and FILEs given as targets are completely written only after this join.
    popen.join_copiers();
    completed.returncode = popen.returncode;
    completed.args = command;
    if (check && completed.returncode != 0)
        throw CalledProcessError("failed to execute " + first_or_empty(command), completed.returncode, command,
                                 completed.cout, completed.cerr);
    popen.close();
    return completed;
}

CompletedProcess run(Popen& popen, bool check)
{
    CompletedProcess completed;
    capture_outputs(popen, completed);
    popen.wait();
    popen.join_copiers();
    completed.returncode = popen.returncode;
    // For empty args, begin() + 1 would lie past the end.
    if (!popen.args.empty())
        completed.args.assign(popen.args.begin() + 1, popen.args.end());
    if (check && completed.returncode != 0)
        throw CalledProcessError("failed to execute " + first_or_empty(popen.args), completed.returncode, popen.args,
                                 completed.cout, completed.cerr);
    return completed;
}

} // namespace subprocess
