#pragma once

namespace Velkor {

// Locks the process's memory, all it has and all it maps from now on
// (mlockall with MCL_CURRENT, then MCL_FUTURE with MCL_ONFAULT: a later
// mapping's pages are locked as they are first touched, so that a thread's
// stack is not made resident whole), so that no page the control cycle
// touches is paged out or first faulted in during a tick. Where the
// system does not allow it (no CAP_IPC_LOCK and a finite RLIMIT_MEMLOCK,
// under which later allocations would fail, or the call refused) nothing is
// locked and one WARN says so: "Memory not locked: <why>". A sanitizer
// build (whose shadow memory is a reservation of terabytes) locks nothing
// and says so at INFO. Call once at start-up, before the real-time threads
// start; may block while the pages are brought in; false when nothing was
// locked.
bool LockProcessMemory();

// Touches the calling thread's stack some way below the caller, so that a
// real-time thread's loop finds its stack pages there (and locked). Call on
// the thread itself before its loop begins. Never blocks or allocates.
void PrefaultStack();

} // namespace Velkor
