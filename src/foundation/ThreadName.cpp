#include "foundation/ThreadName.h"

#include <algorithm>
#include <cstring>

#include <pthread.h>

namespace Velkor {

void SetThreadName(std::string_view name)
{
    // The kernel keeps 15 characters and the end of the text.
    char text[16] = {};
    std::memcpy(text, name.data(), std::min<std::size_t>(name.size(), sizeof text - 1));
    (void)::pthread_setname_np(::pthread_self(), text);
}

} // namespace Velkor
