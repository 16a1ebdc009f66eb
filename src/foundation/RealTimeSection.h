#pragma once

#include <sched.h>

namespace Velkor {

// Runs the calling thread at the operations' real-time priority
// (SetOperationPriority: SCHED_FIFO 1) while it lives, then gives it back
// the policy and priority it had: an operation begun on a client's or the
// main loop's thread (a reset, an enable, a referencing) keeps pace with the
// bus, which waits for its requests, however the machine is loaded. A thread
// that runs at a real-time policy already is left as it is. A refusal is
// said once in the process, as SetOperationPriority says it, and the thread
// runs on at its own priority. Made and destroyed on the same thread; never
// blocks.
class RealTimeSection {
public:
    RealTimeSection();
    ~RealTimeSection();
    RealTimeSection(const RealTimeSection&) = delete;
    RealTimeSection& operator=(const RealTimeSection&) = delete;

    // Whether this section raised the thread.
    bool Raised() const { return m_Raised; }

    // The once-only line of a refusal (SetOperationPriority).
    static void SayRefused();

private:
    bool m_Raised = false;
    int m_Policy = SCHED_OTHER;
    sched_param m_Parameter{};
};

} // namespace Velkor
