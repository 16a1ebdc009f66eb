#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace Velkor {

// The rule for the name of a program variable that a client, an app or a
// program creates or writes: one word of at least one and at most MAX_LENGTH
// characters (bytes), without a blank and without a control character (bytes
// 0 to 31 and 127, NUL included). Every client message that carries variable
// names (VARIABLES, VARINFO, VARLIST and the cycle's hand-over of changed
// variables) holds a name of MAX_LENGTH characters, and a client that splits
// a message on blanks reads such a name as one word. Names that the
// controller itself keeps (the system variables) follow the rule as well.
//
// Any thread; Problem and IsAllowed never allocate or throw.
class VariableName {
public:
    static constexpr std::size_t MAX_LENGTH = 255;

    // Null when name is allowed, else what is wrong with it ("is empty",
    // "holds a blank", "holds a control character", "is longer than 255
    // characters").
    static const char* Problem(std::string_view name) noexcept;
    static bool IsAllowed(std::string_view name) noexcept { return Problem(name) == nullptr; }

    // The name as a message or log line can show it: a control character as
    // \xNN, a backslash as \\, cut after MAX_LENGTH characters with "..."
    // appended. Allocates.
    static std::string Printable(std::string_view name);

    // The refusal text: "program variable name \"<printable>\" " + Problem.
    // Only for a name that is not allowed. Allocates.
    static std::string Refusal(std::string_view name);
};

} // namespace Velkor
