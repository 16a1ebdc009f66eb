#pragma once

#include <string>

#include "programs/MemoryPosition.h"

namespace Velkor::Programs {
class MemoryPosition;
}

namespace Velkor {

// The text of one program variable as VARIABLES and VARINFO carry it: a
// number as "ValueNrVariable <name> <value>", a position as
// "ValuePosVariable <name>" and fifteen numbers (x, y, z of the pose, A, B,
// C, the nine target joints). Numbers are written as a stream writes a double
// by default (six significant digits: 100, 0.5, 1e-07). Any thread; allocates.
class CRIVariableText {
public:
    // Appends the entry to text; false (text unchanged) for any other type.
    static bool Append(std::string& text, const Programs::MemoryPosition& variable);
    // The entry of the variable read as kind, whatever its own type: a
    // position's number slot, or a number's position fields. False (text
    // unchanged) for a kind other than NUMBER and POSITION.
    static bool AppendAs(std::string& text, const Programs::MemoryPosition& variable, Programs::VariableType kind);
};

} // namespace Velkor
