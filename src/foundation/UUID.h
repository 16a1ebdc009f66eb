#pragma once

#include <string>

namespace uuid {

// A random version-4 UUID text, xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx in lower
// case with y one of 8, 9, a, b. Uses one shared engine without a lock: call
// from one thread at a time.
std::string generate_uuid_v4();

} // namespace uuid
