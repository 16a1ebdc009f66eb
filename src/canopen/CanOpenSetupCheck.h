#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace Velkor::Hardware {

// The answers a node owes to the requests of its set-up (heartbeat time, PDO
// communication and mapping objects, operation mode, the maker's objects).
// The set-up thread names each request it makes (Expect, or ExpectOptional
// for an object a standard drive may lack), may wait for its answer
// (WaitAnswer) and, once its sequence is sent, sets the time by which every
// answer must have come (Arm); the CAN receive thread enters the node's
// answers and aborts; the control cycle asks for the verdict.
//
// Threads: any; each call holds the check's own mutex for a few
// instructions, never while it allocates or logs; only WaitAnswer blocks
// (bounded, never on the cycle). Times of Arm and Judge are steady-clock
// ticks of the caller's choosing (the state singleton's process clock).
class CanOpenSetupCheck {
public:
    // Objects one set-up may name; further ones are not checked.
    static constexpr std::size_t CAPACITY = 48;

    enum class Verdict {
        Pending,    // answers outstanding, the bound not yet passed (or not armed)
        Confirmed,  // armed, and every required request answered
        Refused,    // a required request was answered with an abort
        Unanswered, // a required request still unanswered after the bound (or after its retry)
        WrongMode,  // the drive reports another operation mode than the one set up
    };
    // The object a verdict names (the refused or the first unanswered
    // request; for WrongMode 0x6061 with the mode reported in `value`).
    struct Object {
        int index = 0;
        int subIndex = 0;
        std::uint32_t abortCode = 0; // for Refused
        int value = 0;               // for WrongMode
    };
    // How one request of the set-up was answered.
    enum class Answer {
        Outstanding,
        Confirmed,
        Refused,
    };

    // A new set-up: forgets every request and verdict, disarmed.
    void Begin();
    // A request of the set-up that must be answered; the same object
    // requested again owes one more answer.
    void Expect(int index, int subIndex);
    // A request whose refusal or silence does not fail the set-up.
    void ExpectOptional(int index, int subIndex);
    // The set-up is sent: its answers are due by `deadline` (an earlier
    // arming of this set-up stays).
    void Arm(std::int64_t deadline);
    // A confirmation (or upload answer) or an abort from the node; an object
    // the set-up did not request, or owes no answer for, is ignored. Refuse tells whether the object
    // was an optional one of the set-up (its refusal is the set-up's to report).
    void Confirm(int index, int subIndex);
    bool Refuse(int index, int subIndex, std::uint32_t code);
    // Waits (at most `bound`) until the object owes no answer; how it was
    // answered, with the abort code of a refusal. Blocks its caller.
    Answer WaitAnswer(int index, int subIndex, std::chrono::milliseconds bound, std::uint32_t& abortCode);
    // A request left unanswered after its retry: the node is taken as
    // silent (nothing more is waited for); a required one fails the set-up.
    void GiveUp(int index, int subIndex);
    // A request of this set-up went unanswered after its retry.
    bool Silent() const;
    // The drive reports mode `reported` instead of the one set up: the set-up failed.
    void FailMode(int reported);
    // A required request was refused or given up, or the mode was wrong.
    bool Failed() const;
    // The verdict at `now`; `object` names the object of a failure.
    Verdict Judge(std::int64_t now, Object& object) const;

private:
    struct Entry {
        int index;
        int subIndex;
        int outstanding;
        bool optional;
        bool refused;
        std::uint32_t abortCode;
    };
    Entry* Find(int index, int subIndex);
    void Add(int index, int subIndex, bool optional);

    mutable std::mutex m_Mutex;
    std::condition_variable m_Answered;
    std::array<Entry, CAPACITY> m_Entries{};
    std::size_t m_Count = 0;
    std::int64_t m_Deadline = 0; // 0: not armed
    Verdict m_Failure = Verdict::Pending; // Refused, Unanswered or WrongMode once failed
    bool m_Silent = false;
    Object m_FailedObject;
};

} // namespace Velkor::Hardware
