#pragma once

#include <cstdio>
#include <iosfwd>
#include <string>
#include <variant>

namespace subprocess {

// What becomes of one standard stream of a child. The numbers are stored values.
enum class PipeOption : int {
    inherit = 0,    // the child keeps the parent's stream
    cout = 1,       // standard error only: a copy of the child's standard output
    cerr = 2,       // standard output only: a copy of the child's standard error
    descriptor = 3, // connected to a descriptor the caller gives (the int of the target)
    pipe = 4,       // a new pipe; the parent's end stays in the Popen
    close = 5,      // closed in the child
};
// cout and cerr on any other stream than the one named act like inherit.

// Where a standard stream of a child goes, or comes from. A PipeOption is
// itself, an int means PipeOption::descriptor, every other alternative means
// PipeOption::pipe with a copier thread between the pipe and the string,
// stream or FILE (standard input: string, istream or FILE; output and error:
// ostream or FILE). Streams and FILEs are not owned and must outlive the child's
// output.
using StreamTarget = std::variant<PipeOption, std::string, int, std::istream*, std::ostream*, std::FILE*>;

// The option a target stands for (see StreamTarget).
inline PipeOption pipe_option_of(const StreamTarget& target)
{
    if (const PipeOption* option = std::get_if<PipeOption>(&target))
        return *option;
    if (std::holds_alternative<int>(target))
        return PipeOption::descriptor;
    return PipeOption::pipe;
}

} // namespace subprocess
