#pragma once

#include <map>
#include <string>
#include <vector>

#include "apps/subprocess/PipeOption.h"
#include "apps/subprocess/Popen.h"

namespace subprocess {

// The settings of one start, filled by the Popen constructors from their
// options and used once.
class ProcessBuilder {
public:
    // Starts the child: resolves command's first element with find_program,
    // connects its standard streams by the options (pipes: the parent's ends
    // go to the returned handle, close-on-exec), and spawns it in cwd with
    // env (empty: the parent's environment). The child holds only the
    // descriptors 0, 1 and 2 (unless closed); the parent's working directory
    // never changes. Raises std::invalid_argument for an empty command and a
    // -1 descriptor, CommandNotFoundError, OSError for a failed system call
    // and SpawnError when posix_spawn fails (including a cwd that cannot be
    // entered); then no child and no descriptor of the start remain. Blocks
    // only for the spawn itself; thread-safe.
    Popen run_command(const std::vector<std::string>& command) const;

    // Windows forms of a command line; nothing on Linux calls them.
    // The first element of command ("" when empty).
    std::string windows_command() const;
    // Every element through escape_shell_arg, joined with single blanks.
    std::string windows_args() const;
    std::string windows_args(const std::vector<std::string>& command) const;

    int cin_pipe = -1; // the descriptors for PipeOption::descriptor
    int cout_pipe = -1;
    int cerr_pipe = -1;
    PipeOption cin_option = PipeOption::inherit;
    PipeOption cout_option = PipeOption::inherit;
    PipeOption cerr_option = PipeOption::inherit;
    bool reset_signal_mask = false;
    std::map<std::string, std::string> env;
    std::string cwd;
    std::vector<std::string> command; // read only by the Windows forms
};

} // namespace subprocess
