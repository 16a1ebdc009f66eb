#include "support/PahoOwnLeaks.h"

#if defined(__SANITIZE_ADDRESS__)

#include <elf.h>
#include <link.h>
#include <sys/mman.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <sanitizer/asan_interface.h>
#include <sanitizer/lsan_interface.h>

extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, std::size_t),
                                                         void (*free_hook)(const volatile void*));
extern "C" std::size_t __sanitizer_get_allocated_size(const volatile void* block);

namespace VelkorTest {

namespace {

// The GNU build ID of the one build whose allocation sites are known below:
// Debian 12's libpaho-mqtt1.3 1.3.12-1, file libpaho-mqtt3as.so.1.3.11
// ("readelf -n" shows it).
constexpr std::uint8_t BUILD_ID[] = { 0xb4, 0xa3, 0xe7, 0xf9, 0x4f, 0xc4, 0xf4, 0x58, 0x34, 0xd2,
                                      0x1f, 0x12, 0x6f, 0x9e, 0xdb, 0x36, 0x69, 0xcc, 0xa8, 0xfc };
// The library allocates every block through its heap tracker ("mymalloc",
// unnamed in the stripped file): the record and the file name (malloc), the
// block itself (calloc) and the tracker's tree node (malloc in the tree's
// insertion). Its trace log allocates its queue apart (malloc of 400 entries
// of 312 bytes, 124,800 bytes, when the queue's size differs from the one
// set), which the library's threads reach without a lock; now and then a
// queue ends with nothing pointing to it (a direct leak of 124,800 bytes,
// once in about ten runs of the plant suite on a loaded machine). Offsets
// into the file of those five calls, as leak reports and
// __asan_get_alloc_stack give them (the byte before the return address);
// checked against "objdump -d", where a call to malloc or calloc ends one
// byte after each.
constexpr std::uintptr_t LEAKING_SITES[] = { 0x18a2d, 0x1b50e, 0x253b4, 0x253d6, 0x25407 };

std::atomic<std::uintptr_t> libraryBase { 0 };

// Whether the loaded object's notes hold exactly BUILD_ID.
bool HasBuildId(const dl_phdr_info* info)
{
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& header = info->dlpi_phdr[i];
        if (header.p_type != PT_NOTE)
            continue;
        const auto* at = reinterpret_cast<const unsigned char*>(info->dlpi_addr + header.p_vaddr);
        const unsigned char* const end = at + header.p_memsz;
        while (at + sizeof(ElfW(Nhdr)) <= end) {
            ElfW(Nhdr) note;
            std::memcpy(&note, at, sizeof note);
            const unsigned char* const name = at + sizeof note;
            const unsigned char* const desc = name + ((note.n_namesz + 3u) & ~3u);
            const unsigned char* const next = desc + ((note.n_descsz + 3u) & ~3u);
            if (next > end || next <= at)
                break;
            if (note.n_type == NT_GNU_BUILD_ID && note.n_namesz == 4 && std::memcmp(name, "GNU", 4) == 0)
                return note.n_descsz == sizeof BUILD_ID && std::memcmp(desc, BUILD_ID, sizeof BUILD_ID) == 0;
            at = next;
        }
    }
    return false;
}

int FindLibrary(dl_phdr_info* info, std::size_t, void*)
{
    if (info->dlpi_name == nullptr || std::strstr(info->dlpi_name, "libpaho-mqtt3as.so") == nullptr)
        return 0;
    if (HasBuildId(info))
        libraryBase.store(info->dlpi_addr);
    return 1;
}

// The live blocks the library allocated at those sites: an open-addressing
// table (linear probing, deletion by backward shift) in static storage, as
// the hooks may not allocate. A block that finds the table full is not
// ignored, so its loss is reported rather than hidden.
constexpr std::size_t TABLE_SIZE = std::size_t { 1 } << 18;
constexpr std::size_t TABLE_LIMIT = TABLE_SIZE / 2;
std::uintptr_t blocks[TABLE_SIZE];
std::atomic<std::size_t> blockCount { 0 };
std::atomic_flag tableLock = ATOMIC_FLAG_INIT;
bool tableFullReported = false;

class TableLock {
public:
    TableLock()
    {
        while (tableLock.test_and_set(std::memory_order_acquire)) {
        }
    }
    ~TableLock() { tableLock.clear(std::memory_order_release); }
    TableLock(const TableLock&) = delete;
    TableLock& operator=(const TableLock&) = delete;
};

std::size_t SlotOf(std::uintptr_t block) { return (block >> 4) * 0x9e3779b97f4a7c15ull >> (64 - 18); }

bool Track(std::uintptr_t block)
{
    const TableLock lock;
    if (blockCount.load(std::memory_order_relaxed) >= TABLE_LIMIT) {
        if (!tableFullReported) {
            tableFullReported = true;
            std::fprintf(stderr, "PahoOwnLeaks: more than %zu live blocks of the library; the rest are checked\n",
                         TABLE_LIMIT);
        }
        return false;
    }
    std::size_t slot = SlotOf(block);
    while (blocks[slot] != 0 && blocks[slot] != block)
        slot = (slot + 1) & (TABLE_SIZE - 1);
    if (blocks[slot] == 0) {
        blocks[slot] = block;
        blockCount.fetch_add(1, std::memory_order_relaxed);
    }
    return true;
}

void Forget(std::uintptr_t block)
{
    const TableLock lock;
    std::size_t slot = SlotOf(block);
    while (blocks[slot] != block) {
        if (blocks[slot] == 0)
            return;
        slot = (slot + 1) & (TABLE_SIZE - 1);
    }
    blocks[slot] = 0;
    blockCount.fetch_sub(1, std::memory_order_relaxed);
    // Moves back the entries of the run behind the freed slot that may not
    // stay behind a hole.
    std::size_t hole = slot;
    for (std::size_t next = (slot + 1) & (TABLE_SIZE - 1); blocks[next] != 0; next = (next + 1) & (TABLE_SIZE - 1)) {
        const std::size_t home = SlotOf(blocks[next]);
        const bool homeInGap = hole <= next ? (home > hole && home <= next) : (home > hole || home <= next);
        if (homeInGap)
            continue;
        blocks[hole] = blocks[next];
        blocks[next] = 0;
        hole = next;
    }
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
                if (Track(reinterpret_cast<std::uintptr_t>(block)))
                    __lsan_ignore_object(const_cast<const void*>(block));
                return;
            }
        }
    }
}

void OnRelease(const volatile void* block)
{
    // Every release of the process comes here: most find no block tracked.
    if (block != nullptr && blockCount.load(std::memory_order_relaxed) != 0)
        Forget(reinterpret_cast<std::uintptr_t>(block));
}

// An ignored block is a root of the leak check: whatever it points to counts
// as reachable. So that a block of ours reachable only through the library's
// blocks is still reported, the exit check runs with the library's live
// blocks emptied: their contents are saved in memory the check does not scan
// (an anonymous mapping), zeroed, and put back once the check found nothing
// (a leak ends the process there). The library's blocks point to one another
// only, and each of them is ignored itself, so nothing of the library's own
// is reported for it. Runs before the sanitizer's own exit check (registered
// later, called earlier), which then does nothing more.
void CheckLeaksWithTheLibraryEmptied()
{
    const TableLock lock;
    std::size_t bytes = 0;
    for (const std::uintptr_t block : blocks)
        if (block != 0)
            bytes += sizeof(std::size_t) + __sanitizer_get_allocated_size(reinterpret_cast<const void*>(block));
    void* saved = MAP_FAILED;
    if (bytes > 0) {
        saved = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (saved == MAP_FAILED) {
            std::fprintf(stderr, "PahoOwnLeaks: cannot save the library's blocks; the exit check may miss a loss\n");
            return;
        }
    }
    auto* out = static_cast<unsigned char*>(saved);
    for (const std::uintptr_t block : blocks) {
        if (block == 0)
            continue;
        const std::size_t size = __sanitizer_get_allocated_size(reinterpret_cast<const void*>(block));
        std::memcpy(out, &size, sizeof size);
        std::memcpy(out + sizeof size, reinterpret_cast<const void*>(block), size);
        std::memset(reinterpret_cast<void*>(block), 0, size);
        out += sizeof size + size;
    }
    __lsan_do_leak_check();
    const unsigned char* in = static_cast<const unsigned char*>(saved);
    for (const std::uintptr_t block : blocks) {
        if (block == 0)
            continue;
        std::size_t size = 0;
        std::memcpy(&size, in, sizeof size);
        std::memcpy(reinterpret_cast<void*>(block), in + sizeof size, size);
        in += sizeof size + size;
    }
    if (saved != MAP_FAILED)
        ::munmap(saved, bytes);
}

} // namespace

bool IgnorePahoOwnLeaks()
{
    static std::once_flag once;
    std::call_once(once, [] {
        dl_iterate_phdr(FindLibrary, nullptr);
        if (libraryBase.load() == 0)
            return;
        if (__sanitizer_install_malloc_and_free_hooks(OnAllocation, OnRelease) == 0 ||
            std::atexit(CheckLeaksWithTheLibraryEmptied) != 0)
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
