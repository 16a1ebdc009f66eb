/*
 * Raises the calling thread to SCHED_FIFO in the constructor and restores the saved policy in the
 * destructor, with m_Raised deciding whether there is anything to restore.
 */
#include "foundation/RealTimeSection.h"

#include <atomic>

#include <pthread.h>

#include "foundation/Log.h"

namespace Velkor {

namespace {

std::atomic<bool> g_RefusalSaid{false};

bool RaiseCallingThread()
{
    sched_param parameter{};
    parameter.sched_priority = 1;
    return pthread_setschedparam(pthread_self(), SCHED_FIFO, &parameter) == 0;
}

} // namespace

void RealTimeSection::SayRefused()
{
    if (!g_RefusalSaid.exchange(true))
        Log::addError("Operations run at ordinary priority: could not set real time priority");
}

RealTimeSection::RealTimeSection()
{
    // The read must come first, since the destructor restores exactly these values; any early
    // return leaves m_Raised false.
    if (pthread_getschedparam(pthread_self(), &m_Policy, &m_Parameter) != 0 || m_Policy == SCHED_FIFO ||
        m_Policy == SCHED_RR)
        return;
    m_Raised = RaiseCallingThread();
    if (!m_Raised)
        SayRefused();
}

RealTimeSection::~RealTimeSection()
{
    if (m_Raised)
        pthread_setschedparam(pthread_self(), m_Policy, &m_Parameter);
}

} // namespace Velkor
