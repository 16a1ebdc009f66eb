#include "foundation/RealTimeMemory.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include <sys/mman.h>
#include <sys/resource.h>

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

} // namespace

bool LockProcessMemory()
{
#ifdef VELKOR_SANITIZED
    Log::addInfo("Memory not locked: a sanitizer build");
    return false;
#else
    // Under a finite limit every allocation beyond it would fail once the
    // future mappings are locked: nothing is locked then.
    rlimit limit{};
    const bool unlimited = ::getrlimit(RLIMIT_MEMLOCK, &limit) == 0 && limit.rlim_cur == RLIM_INFINITY;
    if (!unlimited && !MayLockBeyondLimit()) {
        Log::addWarn("Memory not locked: the locked-memory limit (ulimit -l) is not unlimited and the process "
                     "lacks CAP_IPC_LOCK");
        return false;
    }
    // What the process has now is brought in and locked; what it maps later
    // is locked page by page as it is first touched, so that a thread's
    // stack costs what it uses, not its whole reservation (the real-time
    // threads touch theirs before their loops). Where the kernel lacks the
    // page-by-page lock, later mappings are locked whole.
    if (::mlockall(MCL_CURRENT) != 0) {
        Log::addWarn(std::string("Memory not locked: mlockall failed: ") + std::strerror(errno));
        return false;
    }
#ifdef MCL_ONFAULT
    if (::mlockall(MCL_FUTURE | MCL_ONFAULT) == 0) {
        Log::addInfo("Memory locked");
        return true;
    }
#endif
    if (::mlockall(MCL_FUTURE) != 0) {
        Log::addWarn(std::string("Memory not locked beyond what it has now: mlockall failed: ") + std::strerror(errno));
        return true;
    }
    Log::addInfo("Memory locked");
    return true;
#endif
}

__attribute__((noinline)) void PrefaultStack()
{
    volatile unsigned char room[STACK_PREFAULT_BYTES];
    for (std::size_t i = 0; i < STACK_PREFAULT_BYTES; i += PAGE)
        room[i] = 0;
    room[STACK_PREFAULT_BYTES - 1] = 0;
}

} // namespace Velkor
