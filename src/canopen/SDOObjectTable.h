#pragma once

#include <vector>

#include "canopen/SDOparameter.h"

namespace Velkor::Hardware {

// The objects the CANopen master may request from or write to its nodes,
// with their widths and names, in table order (186 entries, no pair twice).
std::vector<SDOparameter> MakeSDOObjectTable();

} // namespace Velkor::Hardware
