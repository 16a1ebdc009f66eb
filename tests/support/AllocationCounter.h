#pragma once

// Counts the heap allocations and frees of the calling thread, for helper
// programs that check that a control-cycle path allocates nothing. It replaces the global
// operator new and delete: include it in exactly one source file of a helper
// program (tests/<subsystem>/programs/), never in a test executable. Under
// AddressSanitizer the memory still comes from its intercepted malloc, so its
// checks stay in force.

#include <cstdlib>
#include <new>
#include <utility>

namespace VelkorTest::Detail {

inline thread_local bool t_CountAllocations = false;
inline thread_local long t_Allocations = 0;
inline thread_local long t_Frees = 0;

inline void* CountedAllocate(std::size_t size)
{
    if (t_CountAllocations)
        ++t_Allocations;
    if (void* p = std::malloc(size == 0 ? 1 : size))
        return p;
    throw std::bad_alloc();
}

inline void CountedFree(void* p) noexcept
{
    if (p != nullptr && t_CountAllocations)
        ++t_Frees;
    std::free(p);
}

} // namespace VelkorTest::Detail

namespace VelkorTest {

// Runs call and returns the number of allocations it made on this thread.
template <typename F> long CountAllocations(F&& call)
{
    const long before = Detail::t_Allocations;
    Detail::t_CountAllocations = true;
    std::forward<F>(call)();
    Detail::t_CountAllocations = false;
    return Detail::t_Allocations - before;
}

// Allocations and frees of one call on this thread.
struct HeapUse {
    long allocations = 0;
    long frees = 0;
};

// Runs call and returns the blocks it allocated and freed on this thread.
template <typename F> HeapUse CountHeapUse(F&& call)
{
    const HeapUse before{Detail::t_Allocations, Detail::t_Frees};
    Detail::t_CountAllocations = true;
    std::forward<F>(call)();
    Detail::t_CountAllocations = false;
    return {Detail::t_Allocations - before.allocations, Detail::t_Frees - before.frees};
}

} // namespace VelkorTest

void* operator new(std::size_t size) { return VelkorTest::Detail::CountedAllocate(size); }
void* operator new[](std::size_t size) { return VelkorTest::Detail::CountedAllocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
    try {
        return VelkorTest::Detail::CountedAllocate(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void operator delete(void* p) noexcept { VelkorTest::Detail::CountedFree(p); }
void operator delete[](void* p) noexcept { VelkorTest::Detail::CountedFree(p); }
void operator delete(void* p, std::size_t) noexcept { VelkorTest::Detail::CountedFree(p); }
void operator delete[](void* p, std::size_t) noexcept { VelkorTest::Detail::CountedFree(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { VelkorTest::Detail::CountedFree(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { VelkorTest::Detail::CountedFree(p); }
