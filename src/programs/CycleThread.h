#pragma once

namespace Velkor::Programs {

// Marks the control cycle's thread. The cycle marks its timer thread once;
// code that may run on it and on other threads asks IsCurrent to choose the
// non-waiting path (a stop skips its settle sleep there, the tool pose is read
// without the state lock). Tests that drive the cycle's calls mark their own
// thread. Lock-free, allocation-free, any thread.
class CycleThread {
public:
    // Marks (or unmarks) the calling thread.
    static void SetCurrent(bool isCycleThread);
    // True on a thread that marked itself.
    static bool IsCurrent();
};

} // namespace Velkor::Programs
