/*
 * Checks a variable name byte by byte and builds the text that refuses it. Refusal takes the
 * reason from Problem and the quoted name from Printable, so no raw control byte reaches the
 * message.
 */
#include "foundation/VariableName.h"

#include <cstdio>

namespace Velkor {

namespace {

// An unsigned byte keeps values from 0x80 up, as in UTF-8 text, out of the control range; as a
// signed char they would be negative and pass the first test.
bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

} // namespace

static_assert(VariableName::MAX_LENGTH == 255, "the refusal text names the length");

const char* VariableName::Problem(std::string_view name) noexcept
{
    if (name.empty())
        return "is empty";
    if (name.size() > MAX_LENGTH)
        return "is longer than 255 characters";
    // The first offending byte decides the reason: a tab ahead of a blank reports the control
    // character.
    for (const char c : name) {
        if (c == ' ')
            return "holds a blank";
        if (IsControl(static_cast<unsigned char>(c)))
            return "holds a control character";
    }
    return nullptr;
}

std::string VariableName::Printable(std::string_view name)
{
    const bool cut = name.size() > MAX_LENGTH;
    if (cut)
        name = name.substr(0, MAX_LENGTH);
    std::string text;
    text.reserve(name.size() + 3);
    for (const char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        if (IsControl(byte)) {
            // Room for four characters and the NUL: a tab becomes \x09.
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
            text += escaped;
        } else if (c == '\\') {
            // Doubling keeps a name that really contains the text \x09 distinct from one with an
            // escaped tab.
            text += "\\\\";
        } else {
            text += c;
        }
    }
    if (cut)
        text += "...";
    return text;
}

std::string VariableName::Refusal(std::string_view name)
{
    const char* problem = Problem(name);
    return "program variable name \"" + Printable(name) + "\" " + (problem != nullptr ? problem : "is allowed");
}

} // namespace Velkor
