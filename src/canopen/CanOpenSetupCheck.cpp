#include "canopen/CanOpenSetupCheck.h"

namespace Velkor::Hardware {

void CanOpenSetupCheck::Begin()
{
    std::lock_guard lock(m_Mutex);
    m_Count = 0;
    m_Deadline = 0;
    m_Refused = false;
    m_RefusedObject = {};
}

CanOpenSetupCheck::Entry* CanOpenSetupCheck::Find(int index, int subIndex)
{
    for (std::size_t i = 0; i < m_Count; ++i)
        if (m_Entries[i].index == index && m_Entries[i].subIndex == subIndex)
            return &m_Entries[i];
    return nullptr;
}

void CanOpenSetupCheck::Expect(int index, int subIndex)
{
    std::lock_guard lock(m_Mutex);
    if (Entry* entry = Find(index, subIndex)) {
        ++entry->outstanding;
        return;
    }
    if (m_Count < CAPACITY)
        m_Entries[m_Count++] = Entry{index, subIndex, 1};
}

void CanOpenSetupCheck::Arm(std::int64_t deadline)
{
    std::lock_guard lock(m_Mutex);
    if (m_Deadline == 0)
        m_Deadline = deadline;
}

void CanOpenSetupCheck::Confirm(int index, int subIndex)
{
    std::lock_guard lock(m_Mutex);
    Entry* entry = Find(index, subIndex);
    if (entry != nullptr && entry->outstanding > 0)
        --entry->outstanding;
}

void CanOpenSetupCheck::Refuse(int index, int subIndex, std::uint32_t code)
{
    std::lock_guard lock(m_Mutex);
    Entry* entry = Find(index, subIndex);
    if (entry == nullptr)
        return;
    if (entry->outstanding > 0)
        --entry->outstanding;
    if (!m_Refused) {
        m_Refused = true;
        m_RefusedObject = Object{index, subIndex, code};
    }
}

CanOpenSetupCheck::Verdict CanOpenSetupCheck::Judge(std::int64_t now, Object& object) const
{
    std::lock_guard lock(m_Mutex);
    if (m_Refused) {
        object = m_RefusedObject;
        return Verdict::Refused;
    }
    const Entry* open = nullptr;
    for (std::size_t i = 0; i < m_Count && open == nullptr; ++i)
        if (m_Entries[i].outstanding > 0)
            open = &m_Entries[i];
    if (m_Deadline == 0)
        return Verdict::Pending;
    if (open == nullptr)
        return Verdict::Confirmed;
    if (now <= m_Deadline)
        return Verdict::Pending;
    object = Object{open->index, open->subIndex, 0};
    return Verdict::Unanswered;
}

} // namespace Velkor::Hardware
