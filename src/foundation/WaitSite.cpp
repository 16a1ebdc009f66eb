/*
 * Keeps a site pointer and a wait count per thread: Note overwrites the pointer and counts up,
 * Take hands both over and resets them.
 */
#include "foundation/WaitSite.h"

namespace Velkor {

namespace {
thread_local const char* t_Site = nullptr;
thread_local unsigned t_Waits = 0;
} // namespace

void WaitSite::Note(const char* site) noexcept
{
    t_Site = site;
    ++t_Waits;
}

const char* WaitSite::Take(unsigned* waits) noexcept
{
    const char* const site = t_Site;
    if (waits != nullptr)
        *waits = t_Waits;
    t_Site = nullptr;
    t_Waits = 0;
    return site;
}

} // namespace Velkor
