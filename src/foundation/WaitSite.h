#pragma once

namespace Velkor {

// Where a thread last had to wait for a lock another thread held, for the
// measurement of the control cycle: a lock that names itself (a
// PriorityInheritanceMutex given a site) notes its name on the waiting
// thread before it waits, and a bench that watches the cycle takes the note
// on the cycle's thread after each tick. A tick that gave up the processor
// with no site noted waited elsewhere (a lock without a name, a system
// call). Thread-local: any thread, never blocks, allocates nothing.
class WaitSite {
public:
    // The calling thread is about to wait at site (a text with static storage).
    static void Note(const char* site) noexcept;
    // The site noted last on the calling thread since its previous Take
    // (nullptr: none), and the number of waits noted since; both start again.
    static const char* Take(unsigned* waits = nullptr) noexcept;
};

} // namespace Velkor
