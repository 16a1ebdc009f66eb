#include "foundation/RealTimeMemory.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <string_view>

#include <link.h>
#include <malloc.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include "foundation/Log.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VELKOR_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VELKOR_SANITIZED 1
#endif
#endif

namespace Velkor {

namespace {

// The stack a real-time loop may use below its start, brought in before it runs.
constexpr std::size_t STACK_PREFAULT_BYTES = 256 * 1024;
constexpr std::size_t PAGE = 4096;
constexpr int CAP_IPC_LOCK_BIT = 14;
// The switch that leaves the memory unlocked: VELKOR_MEMORY_LOCK=off.
constexpr const char* MEMORY_LOCK_VARIABLE = "VELKOR_MEMORY_LOCK";
// The objects whose machine code the control cycle runs: the program itself
// (named "" by the loader) and the C and C++ runtime.
constexpr std::string_view CYCLE_CODE_OBJECTS[] = {"libc.so", "libm.so", "libstdc++.so", "libgcc_s.so", "ld-linux"};

// Whether the process may lock more than RLIMIT_MEMLOCK (CAP_IPC_LOCK in
// its effective set).
bool MayLockBeyondLimit()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("CapEff:", 0) == 0)
            return ((std::strtoull(line.c_str() + 7, nullptr, 16) >> CAP_IPC_LOCK_BIT) & 1u) != 0;
    return false;
}

// Brings in and locks the executable segments of the program and of the
// runtime libraries (a dl_iterate_phdr callback); the others are left to
// the lock on first touch.
[[maybe_unused]] int LockCycleCode(dl_phdr_info* info, std::size_t, void*)
{
    const std::string_view path = info->dlpi_name != nullptr ? info->dlpi_name : "";
    const std::string_view name = path.substr(path.rfind('/') == std::string_view::npos ? 0 : path.rfind('/') + 1);
    const bool cycleCode =
        path.empty() || std::any_of(std::begin(CYCLE_CODE_OBJECTS), std::end(CYCLE_CODE_OBJECTS),
                                    [name](std::string_view prefix) { return name.rfind(prefix, 0) == 0; });
    if (!cycleCode)
        return 0;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& segment = info->dlpi_phdr[i];
        if (segment.p_type != PT_LOAD || (segment.p_flags & PF_X) == 0)
            continue;
        const std::uintptr_t begin = (info->dlpi_addr + segment.p_vaddr) & ~(PAGE - 1);
        const std::uintptr_t end = info->dlpi_addr + segment.p_vaddr + segment.p_memsz;
        (void)::mlock(reinterpret_cast<const void*>(begin), end - begin);
    }
    return 0;
}

// Whether the memory is locked page by page as it is touched.
std::atomic<bool> lockedOnFault{false};

// The start of the allocator's heap (the program break's), 0 when none.
std::uintptr_t HeapStart()
{
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);)
        if (line.size() > 6 && line.compare(line.size() - 6, 6, "[heap]") == 0)
            return static_cast<std::uintptr_t>(std::strtoull(line.c_str(), nullptr, 16));
    return 0;
}

} // namespace

bool LockProcessMemory()
{
#ifdef VELKOR_SANITIZED
    Log::addInfo("Memory not locked: a sanitizer build");
    return false;
#else
    if (const char* setting = std::getenv(MEMORY_LOCK_VARIABLE); setting != nullptr && std::string_view(setting) == "off") {
        Log::addInfo("Memory not locked: switched off (VELKOR_MEMORY_LOCK=off)");
        return false;
    }
    // Under a finite limit every allocation beyond it would fail once the
    // future mappings are locked: nothing is locked then.
    rlimit limit{};
    const bool unlimited = ::getrlimit(RLIMIT_MEMLOCK, &limit) == 0 && limit.rlim_cur == RLIM_INFINITY;
    if (!unlimited && !MayLockBeyondLimit()) {
        Log::addWarn("Memory not locked: the locked-memory limit (ulimit -l) is not unlimited and the process "
                     "lacks CAP_IPC_LOCK");
        return false;
    }
    // Every page, now and later, is locked once it is resident. Where the
    // kernel lacks the lock on first touch, everything is brought in whole.
    bool onFault = false;
#ifdef MCL_ONFAULT
    onFault = ::mlockall(MCL_CURRENT | MCL_FUTURE | MCL_ONFAULT) == 0;
#endif
    if (!onFault && ::mlockall(MCL_CURRENT | MCL_FUTURE) != 0) {
        Log::addWarn(std::string("Memory not locked: mlockall failed: ") + std::strerror(errno));
        return false;
    }
    if (onFault)
        ::dl_iterate_phdr(&LockCycleCode, nullptr);
    lockedOnFault.store(onFault);
    Log::addInfo("Memory locked");
    return true;
#endif
}

void SetUpAllocator()
{
    ::mallopt(M_ARENA_MAX, 1);
}

void TrimFreedMemory()
{
    // One trim at a time: another's relock would refuse this one's madvise.
    static std::mutex trimming;
    const std::lock_guard lock(trimming);
    const std::uintptr_t start = lockedOnFault.load() ? HeapStart() : 0;
    const auto heapEnd = [] { return reinterpret_cast<std::uintptr_t>(::sbrk(0)); };
    if (start != 0)
        (void)::munlock(reinterpret_cast<const void*>(start), heapEnd() - start);
    ::malloc_trim(0);
    // What the heap still has resident is locked again, the rest as it is touched.
    if (start != 0)
        (void)::mlock2(reinterpret_cast<const void*>(start), heapEnd() - start, MLOCK_ONFAULT);
}

__attribute__((noinline)) void PrefaultStack()
{
    volatile unsigned char room[STACK_PREFAULT_BYTES];
    for (std::size_t i = 0; i < STACK_PREFAULT_BYTES; i += PAGE)
        room[i] = 0;
    room[STACK_PREFAULT_BYTES - 1] = 0;
}

} // namespace Velkor
