#include "programs/CycleThread.h"

#include "foundation/LogQueue.h"

namespace Velkor::Programs {

namespace {
thread_local bool t_IsCycleThread = false;
} // namespace

void CycleThread::SetCurrent(bool isCycleThread)
{
    t_IsCycleThread = isCycleThread;
    // Its log entries are handed over, never waited for.
    Logging::LogQueue::SetWaitFreeThread(isCycleThread);
}

bool CycleThread::IsCurrent() { return t_IsCycleThread; }

} // namespace Velkor::Programs
