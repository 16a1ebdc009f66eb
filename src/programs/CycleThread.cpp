#include "programs/CycleThread.h"

namespace Velkor::Programs {

namespace {
thread_local bool t_IsCycleThread = false;
} // namespace

void CycleThread::SetCurrent(bool isCycleThread) { t_IsCycleThread = isCycleThread; }

bool CycleThread::IsCurrent() { return t_IsCycleThread; }

} // namespace Velkor::Programs
