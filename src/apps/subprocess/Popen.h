#pragma once

#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

#include "apps/subprocess/RunOptions.h"

namespace subprocess {

// One child process with the parent's ends of its pipes and the copier threads
// of its string, stream and FILE targets. Owns all three: movable, not
// copyable; closing, destroying or assigning over a handle waits for its
// child's end and then for its copiers without a limit. Not synchronised: one thread uses a handle at a
// time. Starting and waiting allocate and make system calls: never on the
// control cycle.
class Popen {
public:
    // An empty handle: no pipes, pid 0, returncode -1000.
    Popen() = default;

    // Starts command (first element: a program name searched on PATH, or a
    // path) with the options; string, stream and FILE targets get copier
    // threads (pipe_thread.h) that own their pipe end (its field stays -1). Raises std::invalid_argument ("command should
    // not be empty", the bad pipe values, a null stream or FILE),
    // CommandNotFoundError, OSError or SpawnError with nothing left behind; a
    // stream target refused after the start (std::domain_error) has the child
    // killed and reaped first.
    Popen(const std::vector<std::string>& command, RunOptions&& options);
    Popen(const std::vector<std::string>& command, const RunOptions& options);

    ~Popen();
    Popen(const Popen&) = delete;
    Popen& operator=(const Popen&) = delete;
    // The source is left empty.
    Popen(Popen&& other) noexcept;
    // Closes this handle first (waits for its child), then takes the other's fields.
    Popen& operator=(Popen&& other) noexcept;

    // Whether the child's end is known; records it when the child has ended.
    // Does not block. False without a child.
    bool poll();

    // The return code once the child has ended. timeout in seconds: negative
    // waits without a limit; otherwise raises TimeoutExpired "no time" once
    // that much time passed first (0: at once unless the end is already
    // recorded). Without a child: returncode (-1000) at once.
    int wait(double timeout = -1.0);

    // Closes the pipe ends, waits for the child and then for the copiers
    // without a limit and leaves the handle empty.
    void close() noexcept;

    // Waits until every copier thread has ended: what they wrote into the
    // targets is then complete. An output copier ends at its pipe's end (the
    // child and every process it handed the pipe to closed it), an input
    // copier when its source is exhausted or the child stopped reading.
    void join_copiers() noexcept;

    // Sends a signal while the child's end is not known; true when it was sent.
    bool send_signal(int signal);
    // SIGTERM and SIGKILL.
    bool terminate();
    bool kill();

    int cin = -1;  // write end of the child's standard input pipe
    int cout = -1; // read end of the child's standard output pipe
    int cerr = -1; // read end of the child's standard error pipe
    pid_t pid = 0; // 0: no child
    // -1000 until the end is recorded; then the exit status (0 to 255), minus
    // the number of the signal that ended the child, or 1 for anything else.
    int returncode = -1000;
    std::vector<std::string> args; // the command as the caller passed it

private:
    std::vector<std::thread> m_copiers;

    // The start shared by both constructors; options is the handle's own record.
    void m_initFlag(const std::vector<std::string>& command, RunOptions& options);

    // One waitpid; records the end when the child was reaped (or was reaped
    // elsewhere). Returns true when the end is known.
    bool reap(int options);
};

} // namespace subprocess
