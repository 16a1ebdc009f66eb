/*
 * Turns a command into text, either its first element alone or all arguments escaped one by one
 * and joined by single spaces; an empty command gives an empty string.
 */
#include "apps/subprocess/ProcessBuilder.h"

#include "apps/subprocess/shell_utils.h"

namespace subprocess {

std::string ProcessBuilder::windows_command() const { return command.empty() ? std::string() : command.front(); }

std::string ProcessBuilder::windows_args() const { return windows_args(command); }

std::string ProcessBuilder::windows_args(const std::vector<std::string>& command) const
{
    std::string line;
    for (std::size_t i = 0; i < command.size(); ++i) {
        if (i > 0)
            line += ' ';
        line += escape_shell_arg(command[i]);
    }
    return line;
}

} // namespace subprocess
