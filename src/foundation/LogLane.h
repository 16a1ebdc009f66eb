#pragma once

#include <memory>

#include "foundation/LogQueue.h"

namespace Velkor {

class Log;

namespace Logging {

// While it lives, the calling thread logs through a lane of its own of the
// logger's queue (LogQueue): its entries wait in memory only that thread
// writes, and the queue hands them on to the console, the file and the CRI
// buffer. For a thread whose line is on a client's path: a CRI connection's
// reader logs a command and answers it without sharing a lock with the other
// threads that log. Made and destroyed on the same thread; nothing for a
// logger without a queue, for a queue that writes directly, or on a thread
// that has a lane already. The destructor hands on what the lane holds, so
// the thread's later lines follow its earlier ones.
class LogLane {
public:
    explicit LogLane(Log& log);
    ~LogLane();
    LogLane(const LogLane&) = delete;
    LogLane& operator=(const LogLane&) = delete;

    // Whether the thread's entries go through the lane.
    bool IsOpen() const { return m_Lane != nullptr; }

private:
    std::shared_ptr<LogQueue> m_Queue;
    std::shared_ptr<LogQueue::Lane> m_Lane;
};

} // namespace Logging
} // namespace Velkor
