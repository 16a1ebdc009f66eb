#pragma once

#include <functional>
#include <memory>
#include <string>

namespace Velkor::Programs {

class Command;
class IPO;

// The elements of a program file and how the loader handles each: the element
// name (exact case), what kind of element it is, the creator of its command
// and what the loader does to the command after reading it. Names are tested
// in the order of the file format's table.
//
// A row whose command kind is not built into the controller has no creator:
// the loader refuses the element as unknown. The subsystems that own such
// commands (apps, cameras, later command kinds) install their creators with
// SetCreator at start-up, before programs are loaded; tests install stand-ins.
// Process-wide; any thread; the table takes a mutex of its own.
class ProgramElementTable {
public:
    enum class Kind {
        Header,     // the program header: checked, no command
        Command,    // an ordinary command, linked to the next one
        BlockOpen,  // If, Loop, Matrix: a command that opens a block
        BlockClose, // Else, EndIf, EndLoop, MatrixEnd: close (or split) the innermost block
        Sub,        // a sub-program call
    };

    // Makes the command of an element; the interpreter gives the offset arrays.
    using Creator = std::function<std::shared_ptr<Command>(IPO& interpreter)>;

    struct Row {
        std::string element;
        Kind kind = Kind::Command;
        Creator creator;                 // empty: the element is refused as unknown
        bool jointMaxVelocities = false; // afterwards: the interpreter's nine joint maximum velocities
        bool velocityLimit = false;      // afterwards: cartesian velocity capped at the interpreter's maximum
        bool loaderLink = false;         // afterwards: interpreter link = the loading interpreter
    };

    // A copy of the row of element; false when the name has no row.
    static bool Find(const std::string& element, Row& row);
    // Installs the creator of a Command or BlockOpen row (an empty one removes
    // it) and returns the previous one. Throws std::invalid_argument for any
    // other name.
    static Creator SetCreator(const std::string& element, Creator creator);
};

} // namespace Velkor::Programs
