/*
 * Starts a child process, connects its standard streams and records how it ended. Both
 * constructors make their own options record and pass it to one start routine, which spawns the
 * child and then gives stream targets to copier threads. From then on returncode is the shared
 * state: polling, waiting and signalling test it first, and reaping sets it. Closing, which
 * destruction and move assignment also use, shuts the pipe ends, waits for the child and joins the
 * copiers, in that order.
 */
#include "apps/subprocess/Popen.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <stdexcept>
#include <sys/wait.h>
#include <utility>

#include "apps/subprocess/ProcessBuilder.h"
#include "apps/subprocess/SubprocessError.h"
#include "apps/subprocess/pipe.h"
#include "apps/subprocess/pipe_thread.h"
#include "apps/subprocess/time_utils.h"

namespace subprocess {

namespace {

// Marks an end not yet recorded; it cannot collide with exit statuses 0 to 255 or with a negated
// signal number such as -9.
constexpr int NO_RETURNCODE = -1000;

// Pauses between the tries of a wait with a limit: short at first, so a quick
// child is noticed at once, growing to a bound that costs next to no CPU.
constexpr double FIRST_WAIT_PAUSE = 10e-6; // s
constexpr double LAST_WAIT_PAUSE = 1e-3;   // s

int returncode_of_status(int status)
{
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return -WTERMSIG(status);
    return 1;
}

void refuse_null_stream(const StreamTarget& target, const char* text)
{
    const bool null = (std::holds_alternative<std::istream*>(target) && std::get<std::istream*>(target) == nullptr) ||
                      (std::holds_alternative<std::ostream*>(target) && std::get<std::ostream*>(target) == nullptr) ||
                      (std::holds_alternative<std::FILE*>(target) && std::get<std::FILE*>(target) == nullptr);
    if (null)
        throw std::invalid_argument(text);
}

} // namespace

Popen::Popen(const std::vector<std::string>& command, RunOptions&& options)
{
    RunOptions own = std::move(options);
    m_initFlag(command, own);
}

Popen::Popen(const std::vector<std::string>& command, const RunOptions& options)
{
    // A copy, because m_initFlag moves env and cwd out of the record it is given.
    RunOptions own = options;
    m_initFlag(command, own);
}

void Popen::m_initFlag(const std::vector<std::string>& command, RunOptions& options)
{
    ProcessBuilder builder;
    builder.cin_option = pipe_option_of(options.cin);
    builder.cout_option = pipe_option_of(options.cout);
    builder.cerr_option = pipe_option_of(options.cerr);
    if (builder.cin_option == PipeOption::descriptor) {
        builder.cin_pipe = std::get<int>(options.cin);
        if (builder.cin_pipe == -1)
            throw std::invalid_argument("bad pipe value for cin");
    }
    if (builder.cout_option == PipeOption::descriptor) {
        builder.cout_pipe = std::get<int>(options.cout);
        if (builder.cout_pipe == -1)
            throw std::invalid_argument("Popen constructor: bad pipe value for cout");
    }
    if (builder.cerr_option == PipeOption::descriptor)
        builder.cerr_pipe = std::get<int>(options.cerr); // -1 is refused by the spawn
    refuse_null_stream(options.cin, "Popen constructor: no stream for cin");
    refuse_null_stream(options.cout, "Popen constructor: no stream for cout");
    refuse_null_stream(options.cerr, "Popen constructor: no stream for cerr");
    builder.reset_signal_mask = options.reset_signal_mask;
    builder.env = std::move(options.env);
    builder.cwd = std::move(options.cwd);

    *this = builder.run_command(command);

    // Copiers start only after the assignment above, which replaces every field, m_copiers
    // included.
    try {
        // A copier thread owns the descriptor it took.
        if (setup_redirect_stream(options.cin, cin, m_copiers))
            cin = -1;
        if (setup_redirect_stream(cout, options.cout, m_copiers))
            cout = -1;
        if (setup_redirect_stream(cerr, options.cerr, m_copiers))
            cerr = -1;
    } catch (...) {
        // A target refused after the start: no child outlives the error.
        kill();
        // The destructor does not run when a constructor throws, so descriptors, child and copiers
        // are dealt with here. The kill comes first because this call waits for the child without
        // a limit.
        close();
        throw;
    }
}

Popen::~Popen() { close(); }

Popen::Popen(Popen&& other) noexcept
    : cin(other.cin), cout(other.cout), cerr(other.cerr), pid(other.pid), returncode(other.returncode),
      args(std::move(other.args)), m_copiers(std::move(other.m_copiers))
{
    // Emptied so that the source's destructor neither closes the descriptors nor waits for the
    // child that now belong to this handle.
    other.cin = other.cout = other.cerr = -1;
    other.pid = 0;
    other.returncode = NO_RETURNCODE;
    other.args.clear();
    other.m_copiers.clear();
}

Popen& Popen::operator=(Popen&& other) noexcept
{
    if (this == &other)
        return *this;
    // Must come before the fields are taken: replacing a vector that still holds joinable threads
    // would end the program through std::terminate.
    close();
    cin = std::exchange(other.cin, -1);
    cout = std::exchange(other.cout, -1);
    cerr = std::exchange(other.cerr, -1);
    pid = std::exchange(other.pid, 0);
    returncode = std::exchange(other.returncode, NO_RETURNCODE);
    args = std::move(other.args);
    other.args.clear();
    m_copiers = std::move(other.m_copiers);
    other.m_copiers.clear();
    return *this;
}

bool Popen::reap(int options)
{
    int status = 0;
    pid_t result;
    // A signal handled by this process can interrupt waitpid; that says nothing about the child,
    // so the call is repeated.
    do {
        result = ::waitpid(pid, &status, options);
    } while (result < 0 && errno == EINTR);
    if (result == pid) {
        returncode = returncode_of_status(status);
        return true;
    }
    if (result < 0 && errno == ECHILD) {
        // Reaped elsewhere: its end happened, its status is lost.
        returncode = 1;
        return true;
    }
    return false;
}

bool Popen::poll()
{
    if (returncode != NO_RETURNCODE)
        return true;
    if (pid <= 0)
        return false;
    return reap(WNOHANG);
}

int Popen::wait(double timeout)
{
    if (returncode != NO_RETURNCODE || pid <= 0)
        return returncode;
    if (timeout < 0) {
        reap(0);
        return returncode;
    }
    const double start = monotonic_seconds();
    double pause = FIRST_WAIT_PAUSE;
    for (;;) {
        const double passed = monotonic_seconds() - start;
        // The negated test also throws for a NaN timeout. With 0 it throws before the child is
        // looked at.
        if (!(passed < timeout))
            throw TimeoutExpired("no time", {}, timeout, "", "");
        if (returncode != NO_RETURNCODE || reap(WNOHANG))
            return returncode;
        sleep_seconds(std::min(pause, timeout - passed));
        // Doubles from 10 µs to 20, 40 and on to 640; the next value, 1280, is cut to 1000 µs.
        pause = std::min(pause * 2, LAST_WAIT_PAUSE);
    }
}

void Popen::close() noexcept
{
    // The pipes go first: a child that reads its input to the end would not see that end while
    // this write end stays open, and the wait below might never return.
    for (int* end : {&cin, &cout, &cerr}) {
        pipe_close(*end);
        *end = -1;
    }
    if (pid > 0)
        wait();
    join_copiers();
    pid = 0;
    returncode = NO_RETURNCODE;
    args.clear();
}

void Popen::join_copiers() noexcept
{
    for (std::thread& copier : m_copiers)
        if (copier.joinable())
            copier.join();
    m_copiers.clear();
}

bool Popen::send_signal(int signal)
{
    // Once the child is reaped its pid may belong to another process, so nothing is sent.
    if (returncode != NO_RETURNCODE || pid <= 0)
        return false;
    return ::kill(pid, signal) == 0;
}

bool Popen::terminate() { return send_signal(SIGTERM); }

bool Popen::kill() { return send_signal(SIGKILL); }

} // namespace subprocess
