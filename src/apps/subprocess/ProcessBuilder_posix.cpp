#include <array>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <mutex>
#include <spawn.h>
#include <stdexcept>
#include <unistd.h>
#include <utility>

#include "apps/subprocess/ProcessBuilder.h"
#include "apps/subprocess/SubprocessError.h"
#include "apps/subprocess/cstring_vector.h"
#include "apps/subprocess/pipe.h"
#include "apps/subprocess/shell_utils.h"

namespace subprocess {

namespace {

constexpr int FIRST_FREE_DESCRIPTOR = 3; // above standard input, output and error

// Descriptors that only the child needs: the child's pipe ends and copies of
// the caller's descriptors. The parent closes them once the child has its own.
struct ChildEnds {
    std::array<int, 3> ends{-1, -1, -1};

    ChildEnds() = default;
    ChildEnds(const ChildEnds&) = delete;
    ChildEnds& operator=(const ChildEnds&) = delete;
    ~ChildEnds()
    {
        for (int end : ends)
            pipe_close(end);
    }
};

// A close-on-exec copy of descriptor numbered 3 or higher, so that connecting
// the child's 0, 1 and 2 in turn never overwrites a source still to come.
int copy_above_standard(int descriptor)
{
    const int copy = ::fcntl(descriptor, F_DUPFD_CLOEXEC, FIRST_FREE_DESCRIPTOR);
    if (copy < 0)
        details::throw_os_error("fcntl", errno);
    return copy;
}

// Prepares one standard stream of the child. Returns the descriptor to connect
// to it (-1: none). A pipe's parent end goes to parentEnd; descriptors made
// only for the child go to childEnd.
int child_source(PipeOption option, int descriptor, bool childReads, int& parentEnd, int& childEnd)
{
    if (option == PipeOption::pipe) {
        PipePair pipe = pipe_create(false);
        parentEnd = std::exchange(childReads ? pipe.output : pipe.input, -1);
        childEnd = std::exchange(childReads ? pipe.input : pipe.output, -1);
        if (childEnd < FIRST_FREE_DESCRIPTOR) { // only when the parent runs without 0, 1 or 2
            const int low = std::exchange(childEnd, copy_above_standard(childEnd));
            pipe_close(low);
        }
        return childEnd;
    }
    if (option == PipeOption::descriptor) {
        if (descriptor >= 0 && descriptor < FIRST_FREE_DESCRIPTOR) {
            childEnd = copy_above_standard(descriptor);
            return childEnd;
        }
        return descriptor;
    }
    return -1;
}

void refuse_bad_descriptor(PipeOption option, int descriptor, const char* text)
{
    if (option == PipeOption::descriptor && descriptor == -1)
        throw std::invalid_argument(text);
}

} // namespace

Popen ProcessBuilder::run_command(const std::vector<std::string>& command) const
{
    if (command.empty())
        throw std::invalid_argument("command should not be empty");
    refuse_bad_descriptor(cin_option, cin_pipe, "ProcessBuilder: bad pipe value for cin");
    refuse_bad_descriptor(cout_option, cout_pipe, "ProcessBuilder: bad pipe value for cout");
    refuse_bad_descriptor(cerr_option, cerr_pipe, "ProcessBuilder: bad pipe value for cerr");

    std::string program = find_program(command[0]);
    if (program.empty())
        throw CommandNotFoundError("command not found " + command[0]);
    // A program found through a relative PATH entry is named relative to our
    // directory, not to the child's.
    if (!cwd.empty() && program.front() != '/')
        program = abspath(program, "");

    Popen child; // takes the parent's pipe ends; closes them when the start fails
    child.args = command;
    ChildEnds childEnds;
    const std::array<int, 3> sources{
        child_source(cin_option, cin_pipe, true, child.cin, childEnds.ends[0]),
        child_source(cout_option, cout_pipe, false, child.cout, childEnds.ends[1]),
        child_source(cerr_option, cerr_pipe, false, child.cerr, childEnds.ends[2]),
    };
    const std::array<PipeOption, 3> options{cin_option, cout_option, cerr_option};

    details::cstring_vector arguments;
    arguments.push_back(program);
    for (std::size_t i = 1; i < command.size(); ++i)
        arguments.push_back(command[i]);
    details::cstring_vector environment;
    for (const auto& [name, value] : env)
        environment.push_back(name + "=" + value);

    posix_spawn_file_actions_t actions;
    details::throw_os_error("posix_spawn_file_actions_init", posix_spawn_file_actions_init(&actions));
    posix_spawnattr_t attributes;
    if (const int result = posix_spawnattr_init(&attributes); result != 0) {
        posix_spawn_file_actions_destroy(&actions);
        details::throw_os_error("posix_spawnattr_init", result);
    }
    pid_t pid = 0;
    int spawned = 0;
    try {
        for (int stream = 0; stream < 3; ++stream) {
            if (options[stream] == PipeOption::close)
                details::throw_os_error("posix_spawn_file_actions_addclose",
                                        posix_spawn_file_actions_addclose(&actions, stream));
            else if (sources[stream] != -1)
                details::throw_os_error("posix_spawn_file_actions_adddup2",
                                        posix_spawn_file_actions_adddup2(&actions, sources[stream], stream));
        }
        if (cerr_option == PipeOption::cout)
            details::throw_os_error("posix_spawn_file_actions_adddup2",
                                    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO));
        if (cout_option == PipeOption::cerr)
            details::throw_os_error("posix_spawn_file_actions_adddup2",
                                    posix_spawn_file_actions_adddup2(&actions, STDERR_FILENO, STDOUT_FILENO));
        // The child enters its directory itself: ours never changes.
        if (!cwd.empty())
            details::throw_os_error("posix_spawn_file_actions_addchdir_np",
                                    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str()));
        // Nothing but 0, 1 and 2 reaches the child: no socket, log or other child's pipe.
        details::throw_os_error("posix_spawn_file_actions_addclosefrom_np",
                                posix_spawn_file_actions_addclosefrom_np(&actions, FIRST_FREE_DESCRIPTOR));

        // The controller ignores SIGPIPE; a child gets the default again, as
        // a program started from a shell has it.
        sigset_t defaults;
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGPIPE);
        details::throw_os_error("posix_spawnattr_setsigdefault", posix_spawnattr_setsigdefault(&attributes, &defaults));
        short flags = POSIX_SPAWN_USEVFORK | POSIX_SPAWN_SETSIGDEF;
        if (reset_signal_mask) {
            sigset_t none;
            sigemptyset(&none);
            details::throw_os_error("posix_spawnattr_setsigmask", posix_spawnattr_setsigmask(&attributes, &none));
            flags |= POSIX_SPAWN_SETSIGMASK;
        }
        details::throw_os_error("posix_spawnattr_setflags", posix_spawnattr_setflags(&attributes, flags));

        static std::mutex mutex; // the spawn lock
        {
            std::lock_guard lock(mutex);
            spawned = posix_spawn(&pid, program.c_str(), &actions, &attributes, arguments.data(),
                                  env.empty() ? environ : environment.data());
        }
    } catch (...) {
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
        throw;
    }
    // Destroying initialised objects cannot fail in a way the child's start could undo.
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        throw SpawnError("posix_spawn failed with error: " + details::error_text(spawned));
    child.pid = pid;
    return child;
}

} // namespace subprocess
