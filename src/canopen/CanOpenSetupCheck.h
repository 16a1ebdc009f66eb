#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace Velkor::Hardware {

// The answers a node owes to the writes of its set-up (heartbeat time, PDO
// communication and mapping objects). The set-up thread names each write it
// makes (Expect) and, once its sequence is sent, the time by which every
// answer must have come (Arm); the CAN receive thread enters the node's
// confirmations and aborts; the control cycle asks for the verdict.
//
// Threads: any; each call holds the check's own mutex for a few
// instructions, never while it waits, allocates or logs. Times are
// steady-clock ticks of the caller's choosing (the state singleton's process
// clock).
class CanOpenSetupCheck {
public:
    // Objects one set-up may name; further ones are not checked.
    static constexpr std::size_t CAPACITY = 40;

    enum class Verdict {
        Pending,    // answers outstanding, the bound not yet passed (or not armed)
        Confirmed,  // armed, and every write confirmed
        Refused,    // a write was answered with an abort
        Unanswered, // armed, and a write still unanswered after the bound
    };
    // The object a verdict names (the refused or the first unanswered write).
    struct Object {
        int index = 0;
        int subIndex = 0;
        std::uint32_t abortCode = 0; // for Refused
    };

    // A new set-up: forgets every write and verdict, disarmed.
    void Begin();
    // A write of the set-up that must be confirmed; the same object written
    // again owes one more answer.
    void Expect(int index, int subIndex);
    // The set-up is sent: its answers are due by `deadline` (an earlier
    // arming of this set-up stays).
    void Arm(std::int64_t deadline);
    // A download confirmation or an abort from the node; an object the
    // set-up did not write is ignored.
    void Confirm(int index, int subIndex);
    void Refuse(int index, int subIndex, std::uint32_t code);
    // The verdict at `now`; `object` names the object of a refusal or of the
    // first write left unanswered.
    Verdict Judge(std::int64_t now, Object& object) const;

private:
    struct Entry {
        int index;
        int subIndex;
        int outstanding;
    };
    Entry* Find(int index, int subIndex);

    mutable std::mutex m_Mutex;
    std::array<Entry, CAPACITY> m_Entries{};
    std::size_t m_Count = 0;
    std::int64_t m_Deadline = 0; // 0: not armed
    bool m_Refused = false;
    Object m_RefusedObject;
};

} // namespace Velkor::Hardware
