/*
 * Decides whether motion may start, and carries an error stop's texts from the cycle thread to the
 * others. Latch stores the cycle's own copies and tries to publish the refusal; if a reader holds
 * the lock, ShowStop tries again while the stop is latched. Check reads the private copy on the
 * cycle thread and the published one elsewhere.
 */
#include "master/MotionGate.h"

#include "foundation/OperationMode.h"
#include "foundation/StateSingleton.h"
#include "programs/CycleThread.h"

namespace Velkor {

namespace {

// The refusal of a stop the cycle has latched but not yet handed to the other threads.
constexpr const char* UNPUBLISHED_STOP = "Hardware error stopped the motion, reset first";

} // namespace

MotionGate::Refusal MotionGate::Check() const
{
    if (StateSingleton::m_Instance.m_OperationMode.load() == operationMode::SeriousFail)
        return {Reason::SeriousFailure, SERIOUS_FAILURE + StateSingleton::m_Instance.GetSeriousFailReason()};
    if (m_latched.load()) {
        // m_refusal has no lock, so only the thread that writes it may read it.
        if (Programs::CycleThread::IsCurrent())
            return {Reason::ErrorStop, m_refusal};
        const std::lock_guard lock(m_publishedMutex);
        if (m_publishPending.load() || m_published.empty())
            return {Reason::ErrorStop, UNPUBLISHED_STOP};
        return {Reason::ErrorStop, m_published};
    }
    if (!m_leftToCycle.load() && (m_switchedOff.load() || !m_drivesEnabled.load()))
        return {Reason::MotorsOff, MOTORS_NOT_ENABLED};
    return {};
}

void MotionGate::Latch(const std::string& error, const ErrorCodes& codes, const std::string& refusal)
{
    m_error = error;
    m_codes = codes;
    m_refusal = refusal;
    m_jogRefusal = "Cannot jog, " + refusal;
    m_publishPending.store(true);
    TryPublish();
    // Set last: a thread that sees the latch then finds either the pending mark or this stop's
    // text, not that of an earlier stop.
    m_latched.store(true);
}

bool MotionGate::ShowStop(std::string& errorText, ErrorCodes& codes) const
{
    if (!m_latched.load())
        return false;
    if (m_publishPending.load())
        TryPublish();
    errorText = m_error;
    codes = m_codes;
    return true;
}

void MotionGate::TryPublish() const
{
    const std::unique_lock lock(m_publishedMutex, std::try_to_lock);
    if (!lock.owns_lock())
        return; // a reader copies it: the next tick publishes
    m_published = m_refusal;
    m_publishPending.store(false);
}

} // namespace Velkor
