#pragma once

#include <string>

namespace Velkor::Hardware {

// One entry of the SDO object table.
struct SDOparameter {
    int index = 0;
    int subIndex = 0;
    std::string name;
    int flag = 1;     // 0 for the entry-count sub-indices
    int sizeCode = 0; // width: 0..3 for 1..4 bytes
    int access = 0;   // 0 read-only, 2 read-write
};

} // namespace Velkor::Hardware
