#include "support/PahoOwnLeaks.h"

#if defined(__SANITIZE_ADDRESS__)

#include <link.h>

#include <atomic>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <sanitizer/asan_interface.h>
#include <sanitizer/lsan_interface.h>

extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, std::size_t),
                                                         void (*free_hook)(const volatile void*));

namespace VelkorTest {

namespace {

// The file the soname "libpaho-mqtt3as.so.1" resolves to on Debian 12.
constexpr const char* LIBRARY_FILE = "libpaho-mqtt3as.so.1.3.11";
// The library allocates every block through its heap tracker ("mymalloc",
// unnamed in the stripped file): the record and the file name (malloc), the
// block itself (calloc) and the tracker's tree node (malloc in the tree's
// insertion). Offsets into the file of those four calls, as leak reports and
// __asan_get_alloc_stack give them (the byte before the return address);
// checked against "objdump -d", where a call to malloc or calloc ends one
// byte after each.
constexpr std::uintptr_t LEAKING_SITES[] = { 0x18a2d, 0x253b4, 0x253d6, 0x25407 };

std::atomic<std::uintptr_t> libraryBase { 0 };

int FindLibrary(dl_phdr_info* info, std::size_t, void*)
{
    if (info->dlpi_name == nullptr || std::strstr(info->dlpi_name, "libpaho-mqtt3as.so") == nullptr)
        return 0;
    char resolved[PATH_MAX];
    if (::realpath(info->dlpi_name, resolved) == nullptr)
        return 0;
    const char* file = std::strrchr(resolved, '/');
    if (std::strcmp(file != nullptr ? file + 1 : resolved, LIBRARY_FILE) == 0)
        libraryBase.store(info->dlpi_addr);
    return 1;
}

// Allocation hook: the block's first two stack entries are the allocator's
// interceptor and its caller (the call site).
void OnAllocation(const volatile void* block, std::size_t)
{
    const std::uintptr_t base = libraryBase.load(std::memory_order_relaxed);
    if (base == 0 || block == nullptr)
        return;
    void* trace[2] = {};
    int thread = 0;
    const std::size_t frames = __asan_get_alloc_stack(const_cast<void*>(block), trace, 2, &thread);
    for (std::size_t i = 0; i < frames; ++i) {
        const std::uintptr_t address = reinterpret_cast<std::uintptr_t>(trace[i]);
        if (address < base)
            continue;
        for (const std::uintptr_t site : LEAKING_SITES) {
            if (address - base == site) {
                __lsan_ignore_object(const_cast<const void*>(block));
                return;
            }
        }
    }
}

// The runtime installs a pair only, never a lone allocation hook.
void OnRelease(const volatile void*) {}

} // namespace

bool IgnorePahoOwnLeaks()
{
    static std::once_flag once;
    std::call_once(once, [] {
        dl_iterate_phdr(FindLibrary, nullptr);
        if (libraryBase.load() != 0 && __sanitizer_install_malloc_and_free_hooks(OnAllocation, OnRelease) == 0)
            libraryBase.store(0);
    });
    return libraryBase.load() != 0;
}

} // namespace VelkorTest

#else

namespace VelkorTest {

bool IgnorePahoOwnLeaks() { return false; }

} // namespace VelkorTest

#endif
