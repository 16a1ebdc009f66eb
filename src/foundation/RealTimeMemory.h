#pragma once

namespace Velkor {

// Locks the process's memory so that no page the control cycle touches is
// paged out or first faulted in during a tick, at the cost of what the
// process uses, not of what it reserves:
// - every page is locked once it is resident: those resident now, the others
//   as they are first touched (mlockall with MCL_CURRENT, MCL_FUTURE and
//   MCL_ONFAULT), so that a thread's 8 MiB stack, a shared library or the
//   heap's reservation costs the pages used, as it does unlocked;
// - the machine code of the program itself and of the C and C++ runtime it
//   calls is brought in whole and locked, so that a path a tick takes for the
//   first time (an error stop) finds its code resident; the other libraries
//   (gRPC, TLS, ...) are locked as far as they are used;
// - memory the process frees goes back as it does unlocked: a locked page
//   refuses madvise(MADV_DONTNEED), with which the allocator gives back the
//   free pages inside its heap and the free end of a thread's arena, so the
//   allocator keeps one heap (SetUpAllocator), whose end it gives back with
//   brk and whose free pages inside TrimFreedMemory gives back.
// Where the system does not allow it (no CAP_IPC_LOCK and a finite
// RLIMIT_MEMLOCK, under which later allocations would fail, or the call
// refused) nothing is locked and one WARN says so: "Memory not locked: <why>".
// The environment variable VELKOR_MEMORY_LOCK=off leaves it unlocked on
// purpose (to compare resident memory with and without the lock), said at
// INFO; a sanitizer build (whose shadow memory is a reservation of
// terabytes) locks nothing and says so at INFO. Call once at start-up,
// before the real-time threads start (other threads may run: their stacks
// are locked as far as they are used); may block while the code is brought
// in; false when nothing was locked.
bool LockProcessMemory();

// Sets the allocator up so that memory freed by any thread can go back to
// the system, locked or not: every thread allocates from one arena, the
// heap of the program break, whose free end the allocator gives back with
// brk and whose free pages inside TrimFreedMemory gives back (a thread's
// own arena gives its free end back with madvise, which a lock refuses for
// good). A crowd of clients, each with threads of its own in the servers,
// leaves no arena per thread either. The control cycle allocates nothing,
// so it never waits for the arena. Call first thing in main, before other
// threads allocate; the same whether or not the memory is locked, so that
// the two compare like for like.
void SetUpAllocator();

// Gives the memory the allocator holds free back to the system
// (malloc_trim), the free pages inside its heap included, also where the
// memory is locked: the heap's lock is lifted for the trim and laid again
// on the pages that stay (which stay resident meanwhile). Call where a
// large amount was freed (a large request ended). Any thread but the
// control cycle's; takes the allocator's lock for a few milliseconds.
void TrimFreedMemory();

// Touches the calling thread's stack some way below the caller, so that a
// real-time thread's loop finds its stack pages there (and locked). Call on
// the thread itself before its loop begins. Never blocks or allocates.
void PrefaultStack();

} // namespace Velkor
