#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace Velkor {

// One VARIABLES round: every program variable's entry, as one VARIABLES
// message or, when one frame cannot hold them, as PART messages ending with
// the plain one (CRIMessageParts), each with whole entries. Made empty by the
// publisher on the main loop, filled once on the publisher's thread, then
// read, never changed, by the writers of every connection that queued it; it
// lives while one of them still holds it.
class CRIVariableRound {
public:
    explicit CRIVariableRound(std::uint64_t number) : m_Number(number) {}
    CRIVariableRound(const CRIVariableRound&) = delete;
    CRIVariableRound& operator=(const CRIVariableRound&) = delete;

    // Publisher's thread, once: the messages, or the failure that ends the
    // connections that queued the round (nothing of it is sent then).
    // Wakes the writers waiting for it.
    void Complete(std::vector<std::string> messages, std::string failure)
    {
        {
            const std::lock_guard lock(m_Mutex);
            m_Messages = std::move(messages);
            m_Failure = std::move(failure);
            m_Complete = true;
        }
        m_Completed.notify_all();
    }

    // Waits at most wait for the round to be complete; true once it is.
    // A writer waits in short steps and looks at its flags in between.
    bool WaitComplete(std::chrono::milliseconds wait) const
    {
        std::unique_lock lock(m_Mutex);
        return m_Completed.wait_for(lock, wait, [this] { return m_Complete; });
    }

    // Once complete (WaitComplete returned true): the messages and the
    // failure, empty unless formatting failed.
    const std::vector<std::string>& Messages() const { return m_Messages; }
    const std::string& Failure() const { return m_Failure; }
    // Rounds are numbered from 1 in the order they are made.
    std::uint64_t Number() const { return m_Number; }

private:
    const std::uint64_t m_Number;
    mutable std::mutex m_Mutex;
    mutable std::condition_variable m_Completed;
    bool m_Complete = false;
    std::vector<std::string> m_Messages;
    std::string m_Failure;
};

} // namespace Velkor
