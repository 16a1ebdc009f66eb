#pragma once

#include "foundation/CycleNotices.h"
#include "foundation/Log.h"
#include "programs/CycleThread.h"

namespace Velkor::Programs {

// A line of code that runs on the control cycle as well as off it. On the
// cycle it is handed over (CycleNotices: no allocation, lock or I/O there)
// and written by the main loop's next delivery; on any other thread it is
// logged at once. A fixed format with numbers and C texts only (printf
// rules; never a text from outside as the format).
template <typename... Args>
void LogFromCycle(Logging::LogLevel level, const char* format, const Args&... args)
{
    if (CycleThread::IsCurrent())
        CycleNotices::PostLog(level, format, args...);
    else
        Log::instance()->addInternal(level, format, args...);
}

} // namespace Velkor::Programs
