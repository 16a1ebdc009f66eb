/*
 * Keeps a mutex-guarded list of the objects a set-up has requested, with the number of answers
 * each still owes, and derives one verdict from it. Begin empties the list, the Expect calls fill
 * it, Confirm and Refuse count answers down and wake WaitAnswer, and Judge reads the result. The
 * first failure recorded is kept until the next Begin, so later ones do not replace its object.
 */
#include "canopen/CanOpenSetupCheck.h"

namespace Velkor::Hardware {

void CanOpenSetupCheck::Begin()
{
    std::lock_guard lock(m_Mutex);
    m_Count = 0;
    m_Deadline = 0;
    m_Failure = Verdict::Pending;
    m_Silent = false;
    m_FailedObject = {};
}

CanOpenSetupCheck::Entry* CanOpenSetupCheck::Find(int index, int subIndex)
{
    for (std::size_t i = 0; i < m_Count; ++i)
        if (m_Entries[i].index == index && m_Entries[i].subIndex == subIndex)
            return &m_Entries[i];
    return nullptr;
}

void CanOpenSetupCheck::Add(int index, int subIndex, bool optional)
{
    std::lock_guard lock(m_Mutex);
    // A repeated request clears the earlier refusal, so WaitAnswer reports the answer to the
    // retry; the optional flag of the first request stays.
    if (Entry* entry = Find(index, subIndex)) {
        ++entry->outstanding;
        entry->refused = false;
        return;
    }
    if (m_Count < CAPACITY)
        m_Entries[m_Count++] = Entry{index, subIndex, 1, optional, false, 0};
}

void CanOpenSetupCheck::Expect(int index, int subIndex)
{
    Add(index, subIndex, false);
}

void CanOpenSetupCheck::ExpectOptional(int index, int subIndex)
{
    Add(index, subIndex, true);
}

void CanOpenSetupCheck::Arm(std::int64_t deadline)
{
    std::lock_guard lock(m_Mutex);
    if (m_Deadline == 0)
        m_Deadline = deadline;
}

void CanOpenSetupCheck::Confirm(int index, int subIndex)
{
    {
        std::lock_guard lock(m_Mutex);
        Entry* entry = Find(index, subIndex);
        if (entry == nullptr)
            return;
        if (entry->outstanding > 0)
            --entry->outstanding;
    }
    m_Answered.notify_all();
}

// Returns false both for a required object and for an abort that no entry owed, so false alone
// does not mean the set-up failed.
bool CanOpenSetupCheck::Refuse(int index, int subIndex, std::uint32_t code)
{
    bool optional = false;
    {
        std::lock_guard lock(m_Mutex);
        Entry* entry = Find(index, subIndex);
        // An abort of a later write of the object (homing's, say) is none of the set-up's.
        if (entry == nullptr || entry->outstanding <= 0)
            return false;
        --entry->outstanding;
        entry->refused = true;
        entry->abortCode = code;
        optional = entry->optional;
        // Only the first required refusal sets the failure; an optional one is merely kept in its
        // entry for WaitAnswer.
        if (!optional && m_Failure == Verdict::Pending) {
            m_Failure = Verdict::Refused;
            m_FailedObject = Object{index, subIndex, code, 0};
        }
    }
    m_Answered.notify_all();
    return optional;
}

CanOpenSetupCheck::Answer CanOpenSetupCheck::WaitAnswer(int index, int subIndex, std::chrono::milliseconds bound,
                                                        std::uint32_t& abortCode)
{
    std::unique_lock lock(m_Mutex);
    const Entry* entry = Find(index, subIndex);
    if (entry == nullptr)
        return Answer::Outstanding;
    const std::size_t at = static_cast<std::size_t>(entry - m_Entries.data());
    // Begin may empty the list meanwhile: the entry is looked at by position.
    const auto owes = [&] { return at < m_Count && m_Entries[at].outstanding > 0; };
    m_Answered.wait_for(lock, bound, [&] { return !owes(); });
    if (owes() || at >= m_Count)
        return Answer::Outstanding;
    if (m_Entries[at].refused) {
        abortCode = m_Entries[at].abortCode;
        return Answer::Refused;
    }
    return Answer::Confirmed;
}

void CanOpenSetupCheck::GiveUp(int index, int subIndex)
{
    std::lock_guard lock(m_Mutex);
    const Entry* entry = Find(index, subIndex);
    if (entry == nullptr)
        return;
    // Silence is noted even for an optional object or after an earlier failure, since it concerns
    // the whole node.
    m_Silent = true;
    if (entry->optional || m_Failure != Verdict::Pending)
        return;
    m_Failure = Verdict::Unanswered;
    m_FailedObject = Object{index, subIndex, 0, 0};
}

void CanOpenSetupCheck::FailMode(int reported)
{
    std::lock_guard lock(m_Mutex);
    if (m_Failure != Verdict::Pending)
        return;
    m_Failure = Verdict::WrongMode;
    m_FailedObject = Object{0x6061, 0, 0, reported};
}

bool CanOpenSetupCheck::Silent() const
{
    std::lock_guard lock(m_Mutex);
    return m_Silent;
}

bool CanOpenSetupCheck::Failed() const
{
    std::lock_guard lock(m_Mutex);
    return m_Failure != Verdict::Pending;
}

CanOpenSetupCheck::Verdict CanOpenSetupCheck::Judge(std::int64_t now, Object& object) const
{
    std::lock_guard lock(m_Mutex);
    // A recorded failure is reported even before Arm, and answers that come later do not lift it.
    if (m_Failure != Verdict::Pending) {
        object = m_FailedObject;
        return m_Failure;
    }
    const Entry* open = nullptr;
    for (std::size_t i = 0; i < m_Count && open == nullptr; ++i)
        if (!m_Entries[i].optional && m_Entries[i].outstanding > 0)
            open = &m_Entries[i];
    // Until Arm, even a fully answered list stays Pending, because more requests may still follow.
    if (m_Deadline == 0)
        return Verdict::Pending;
    // Checked before the deadline, so complete answers confirm even when Judge runs late. With a
    // deadline of 500 and one required answer open, Judge gives Pending at 500 and Unanswered at
    // 501.
    if (open == nullptr)
        return Verdict::Confirmed;
    if (now <= m_Deadline)
        return Verdict::Pending;
    object = Object{open->index, open->subIndex, 0, 0};
    return Verdict::Unanswered;
}

} // namespace Velkor::Hardware
