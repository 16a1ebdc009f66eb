#pragma once

#include "programs/MatrixDefinition.h"

namespace Velkor::Programs {

// A matrix definition as the program memory stores it.
struct MemoryMatrix {
    bool isStatic = false; // survives ProgramMemory::Clear
    MatrixDefinition definition;
};

} // namespace Velkor::Programs
