#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>

namespace Velkor {

// Reads the fields of a CRI request from the whole frame text with a scan
// format, as the command handlers' formats are written ("CRISTART %d CMD DOUT
// %i %s CRIEND"), and returns the number of items read, so that a handler
// checks its "needs" as with sscanf. Unlike sscanf it is safe on any input:
//   - a blank in the format matches any run of white space, none included;
//     any other format character must match the text exactly;
//   - "%d" reads a decimal integer, "%i" also "0x" hexadecimal and octal with
//     a leading 0; a number outside the int range reads as INT_MIN or INT_MAX
//     (never wraps into a valid number), which every range check refuses;
//   - "%f" reads a decimal float; "nan", "inf" and numbers beyond the float
//     range fail the item, as does a word that is no number; "%lf" reads a
//     double by the same rules (beyond the double range fails);
//   - "%s" reads one word; a word longer than MAX_WORD_LENGTH fails the item;
//     "%<width>s" (the only conversion that takes a width) reads a word of
//     at most width characters (capped at MAX_FIELD_WIDTH), and a longer word
//     fails the item: nothing is cut off or written past a field;
//   - "%c" reads one character, white space included (as with sscanf);
//   - a NUL byte ends the text.
// The first item that fails ends the scan: it and every later target keep
// their values. Returns 0 (never EOF) when nothing was read. Any thread; may
// allocate (the "%s" targets). std::invalid_argument when the format names a
// conversion other than these or the targets do not match it (a fault of the
// caller, not of the input).
class CRIFieldScan {
public:
    static constexpr std::size_t MAX_WORD_LENGTH = 1023;
    // The widest "%<width>s" field of the protocol: a user-frame name.
    static constexpr std::size_t MAX_FIELD_WIDTH = 1024;

    using Target = std::variant<int*, float*, double*, char*, std::string*>;

    // Targets in the order of the format's conversions.
    template <typename... Fields>
    static int Scan(std::string_view text, std::string_view format, Fields*... targets)
    {
        return ScanTargets(text, format, { Target(targets)... });
    }

    static int ScanTargets(std::string_view text, std::string_view format, std::initializer_list<Target> targets);
};

} // namespace Velkor
