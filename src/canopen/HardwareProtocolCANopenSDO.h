#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "canopen/AxisModuleCanOpen.h"
#include "canopen/CanOpenModule.h"
#include "canopen/DigitalIOModuleCanOpen.h"
#include "canopen/SDOparameter.h"
#include "foundation/LogRateLimiter.h"
#include "hardware/CANInterface.h"

namespace Velkor::Hardware {

// The SDO side of the CANopen master: the object table, upload requests and
// expedited downloads (one 8-byte frame each, to 0x600 + node ID, sent again
// when its answer does not come, see below; no range check of the node ID:
// the link refuses identifiers it can not send), and the decoding of what the
// nodes send back:
// SDO answers, status words and emergencies.
//
// Threads: requests and downloads from any thread (the table is fixed after
// construction). The decoders run on the CAN receive thread and write module
// fields (atomics) and the module text (SetErrorText); lastErrorClass is that
// thread's alone. Only an awaited request waits (see below); decoding
// allocates only to log.
class HardwareProtocolCANopenSDO {
public:
    HardwareProtocolCANopenSDO(std::shared_ptr<CANInterface> link, bool verbose);

    // ---- requests ----
    // A node's SDO server takes one request at a time: once a node has
    // answered since the link opened, no request goes to it while it still
    // owes an answer.
    // A request lost on the way, or dropped by the node, is sent again: one
    // unanswered after the node's retry time (RETRY_FACTOR times its usual
    // answer, at least MIN_RETRY_TIME and at most MAX_RETRY_TIME; before
    // its first answer measured, UNMEASURED_RETRY_TIME) goes again, up to
    // RETRIES times, each wait twice the one before. After the last of them
    // has had its wait, or ANSWER_TIME after the first, whichever comes
    // first, the request is given up: the node owes nothing for it any more.
    // The usual answer rises at once with a slower answer and falls slowly
    // with faster ones, so a node that is only slow now and then is not
    // asked twice; one that became slow is timed from a request's first
    // sending when its answer comes long after the last.
    // Some drives drop a request that comes less than 2 ms after the one
    // before. A request that went out less than REQUEST_SPACING after the
    // node's previous one and had to be sent again counts as dropped for
    // that: from then on (until the link opens again) no request goes to
    // that node sooner than REQUEST_SPACING after the previous one the link
    // took for it (answered or not; a frame the link refused does not
    // count). Nodes that drop nothing get their requests as fast as they
    // answer. Requests to a node that never answered go as they are made:
    // nothing would free it.
    // Requests nobody waits for (`awaited` false: status, error history,
    // control words, the cycle's) wait in the node's queue meanwhile, an
    // identical one already waiting is not queued twice, and every awaited
    // request goes out before them. A waiting request goes out when the
    // answer before it arrives and its spacing has passed, else at the next
    // ServeQueues (the control cycle's tick), which also sends the repeats:
    // neither the receive thread nor the cycle ever waits. An awaited
    // request (`awaited` true) blocks its caller until the node owes nothing
    // (at most ANSWER_TIME) and its spacing has passed; never on the control
    // cycle.
    // Any thread.
    static constexpr std::chrono::milliseconds ANSWER_TIME{1000};
    // Drives are seen to drop (never answer) a request that comes less than
    // 2 ms after the one before; requests to a node that dropped one go at
    // least this far apart, with margin (as the identity is polled).
    static constexpr std::chrono::microseconds REQUEST_SPACING{3000};
    // The retry time of a node (see above): far below an operation's step
    // time (ANSWER_TIME), far above a prompt node's answer (about 1 ms).
    static constexpr int RETRY_FACTOR = 4;
    static constexpr std::chrono::milliseconds MIN_RETRY_TIME{20};
    static constexpr std::chrono::milliseconds MAX_RETRY_TIME{ANSWER_TIME / 2};
    static constexpr std::chrono::milliseconds UNMEASURED_RETRY_TIME{100};
    static constexpr int RETRIES = 3;
    // Requests of one node that may wait; further ones are dropped. Room for
    // the burst of an operation (a mode's set-up with its PDO mapping, some
    // 30 writes) while its requests go out one spacing (or one tick) apart.
    static constexpr std::size_t QUEUE_SIZE = 64;

    // Upload request for a table object; an object outside the table is logged, nothing sent.
    void RequestSDO(CanId node, int index, int subIndex, bool awaited = false);
    // Expedited download of `size` bytes (1 to 4; other sizes send nothing).
    void SendSDO(CanId node, int index, int subIndex, int size, std::uint32_t value, bool awaited = false);
    // Expedited download of a table object in its table width.
    void SendSDO(CanId node, int index, int subIndex, std::uint32_t value, bool awaited = false);
    // While one lives, the requests its thread makes are awaited ones (the
    // answer of each is waited for by the caller).
    class AwaitedRequests {
    public:
        explicit AwaitedRequests(bool awaited = true) : m_Previous(t_Awaited) { t_Awaited = awaited || m_Previous; }
        ~AwaitedRequests() { t_Awaited = m_Previous; }
        AwaitedRequests(const AwaitedRequests&) = delete;
        AwaitedRequests& operator=(const AwaitedRequests&) = delete;

    private:
        bool m_Previous;
    };
    // While one lives, the waiting requests its thread makes go ahead of
    // the other waiting requests of their node (in the order made): a
    // drive's walk is not kept behind the polls, uploads and set-up writes
    // queued before it. Control words waiting before go ahead with them, in
    // their order: what the walk reads and writes follows them. Never waits.
    class FirstRequests {
    public:
        FirstRequests() : m_Previous(t_First) { t_First = true; }
        ~FirstRequests() { t_First = m_Previous; }
        FirstRequests(const FirstRequests&) = delete;
        FirstRequests& operator=(const FirstRequests&) = delete;

    private:
        bool m_Previous;
    };
    // An answer (or abort) of the node's SDO server for that object
    // (receive thread): it owes nothing for the request in flight when that
    // was the object's; the next request goes out if its spacing has passed
    // (never waits).
    void TakeAnswer(int node, int index, int subIndex);
    // Requests in flight past their bound are given up, and the next waiting
    // request of each node free and past its spacing goes out (control
    // cycle, each tick, and an operation waiting for its drives' answers;
    // no allocation, never waits: a node whose book another thread holds
    // just then is served at the next call).
    void ServeQueues();
    // No request in flight, being written or waiting, on any node (any thread; never blocks for long).
    bool Idle() const;
    // The node dropped a request since the link opened: its requests are spaced.
    bool Spaced(int node) const;
    // A request for that object of the node is waiting, being written or
    // owes its answer (any thread; never blocks for long).
    bool Owes(int node, int index, int subIndex) const;
    // The node has answered since the link opened and owes nothing now: no
    // request of it waiting, being written or in flight (any thread; never
    // blocks for long). Everything asked of it before has been answered.
    bool Settled(int node) const;
    // A request of the node is waiting, being written or in flight (any
    // thread; never blocks for long).
    bool Busy(int node) const;
    // How long the node took to answer its last request answered, from when
    // the link took it (rounded up: a measured answer is never zero); none
    // before its first (any thread; never blocks for long).
    std::optional<std::chrono::microseconds> AnswerTime(int node) const;
    // After how long a request of the node unanswered is sent again (see
    // above; any thread; never blocks for long).
    std::chrono::microseconds RetryTime(int node) const;
    // Forgets every request in flight and waiting (the link opened again).
    void ResetQueues();
    // Forgets the node's waiting requests (a new set-up of the node: they
    // were meant for it as it was before).
    void ForgetQueued(int node);

    // ---- SDO answers ----
    // Decodes a frame of the node's SDO server into the module. An abort is
    // logged and then decodes nothing, except that it shows an I/O node
    // alive and ends the device name or software version at its position.
    // False when the frame was dropped: a position that is no number.
    bool ParseSDOAnswer(const std::shared_ptr<CanOpenModule>& module, const CanMessage& frame);
    void ParseSDOAnswerGeneral(const std::shared_ptr<CanOpenModule>& module, const CanMessage& frame);
    bool ParseSDOAnswerProfileMotors(const std::shared_ptr<AxisModuleCanOpen>& drive, const CanMessage& frame);
    void ParseSDOAnswerProfileIO(const std::shared_ptr<DigitalIOModuleCanOpen>& node, const CanMessage& frame);
    // The abort text with object and node; empty for the device name and software version.
    std::string ParseSDOError(const std::shared_ptr<CanOpenModule>& module, const CanMessage& frame);
    // Stores the status word and its state (the drive counts as alive),
    // supervises homing in profiles 6 and 7; returns the state name. Homing
    // bits count only while the drive reports homing mode (its mode display
    // is 6), and homing attained only in operation enabled after a status
    // word of this run without it: a late frame of the interpolation mode or
    // of an earlier run never references a joint.
    const char* ParseStatusWord(const std::shared_ptr<AxisModuleCanOpen>& drive, long statusWord);

    // ---- errors ----
    // Logs an emergency frame (a repeated one through the rate limit).
    void ParseEmergency(const std::shared_ptr<CanOpenModule>& module, const CanMessage& frame);
    static std::string ParseErrorCode(std::uint16_t code);
    static std::string ParseErrorRegister(std::uint8_t reg);
    // Logs one pre-defined error field entry unless its class text repeats the last one logged.
    void ParsePredefinedErrorField(const std::shared_ptr<CanOpenModule>& module, std::uint8_t number,
                                   std::uint8_t errorNumber, std::uint8_t errorClass, std::uint16_t code);

    // Operating mode value of 0x6060/0x6061 to its profile (0 for any other).
    static AxisModuleCanOpen::CANopenProfile ProfileOfMode(std::uint8_t mode);
    // The operating mode value a profile is set up with (0 for None).
    static int ModeOfProfile(AxisModuleCanOpen::CANopenProfile profile);

    // ---- the maker's objects ----
    // Objects only the maker's drives have (0x2039, 0x3202, 0x3243, 0x3701,
    // 0x4014, 0x6082); a standard CiA 402 drive refuses them, and the master
    // goes on without them.
    static bool IsMakerObject(int index);
    // Says once per node and set-up round (CanOpenModule::missingWarned) that
    // the node goes on without an object, at WARN: `what` names the object
    // and how it failed, `effect` what the master does without it. `bit` is
    // the object's mark (MakerObjectBit, or a transmit PDO's). Any thread.
    static void WarnMissingObject(CanOpenModule& module, unsigned bit, const char* what, const char* effect);
    // The mark of a maker's object for WarnMissingObject (0..5).
    static unsigned MakerObjectBit(int index);

    std::shared_ptr<CANInterface> canInterface;
    std::vector<SDOparameter> parameters; // the object table, fixed after construction
    std::string lastErrorClass;           // CAN receive thread
    bool verbose;

private:
    friend class CanOpenProtocolTestSeam;

    // One node's SDO requests.
    struct Queued {
        std::array<std::uint8_t, 8> data;
    };
    using Clock = std::chrono::steady_clock;
    struct Channel {
        bool heard = false;    // the node answered an SDO since the queues were reset
        bool drops = false;    // it dropped a request since then: its requests are spaced
        bool inFlight = false; // a request owes its answer
        bool sending = false;  // a request is being written (its spacing starts once written)
        bool close = false;    // the one in flight went out within the spacing after the one before
        int sends = 0;         // times the one in flight went out (the first and its repeats)
        std::array<std::uint8_t, 8> data{}; // the request last sent
        int index = 0;         // of the request last sent
        int subIndex = 0;
        Clock::time_point firstSent{}; // when the one in flight was first sent (about)
        Clock::time_point due{};      // its answer's bound (ANSWER_TIME after its first sending)
        Clock::time_point lastSent{}; // when the link took the node's last request
        bool answered = false;        // answerTime and usualAnswer hold a measured answer
        Clock::duration answerTime{}; // the node's last answer, from when the link took its request
        Clock::duration usualAnswer{}; // its usual answer (see RetryTime)
        int waiters = 0; // awaited requests waiting for the node
        std::array<Queued, QUEUE_SIZE> queue{};
        std::size_t queued = 0;
        std::size_t first = 0; // the queue's leading requests made under FirstRequests
    };
    static constexpr std::size_t CHANNELS = 128;
    static thread_local bool t_Awaited;
    static thread_local bool t_First;
    // Sends one 8-byte request frame to the node through its channel.
    void Submit(CanId node, const std::uint8_t* data, bool awaited);
    // A request may go to the channel now: none in flight or being written,
    // and for a node that dropped one its spacing passed (under m_ChannelMutex).
    static bool ClearLocked(const Channel& channel, Clock::time_point now);
    // Marks the request being written, and in flight when the node has
    // answered before (under m_ChannelMutex).
    static void StartLocked(Channel& channel, const std::uint8_t* data, Clock::time_point now);
    // Takes the answer to the request last sent, now, into the node's
    // answer times (under m_ChannelMutex).
    static void TimeAnswerLocked(Channel& channel, Clock::time_point now);
    // The node's retry time (under m_ChannelMutex).
    static Clock::duration RetryTimeLocked(const Channel& channel);
    // How long after its last sending the request in flight goes again: the
    // retry time, doubled with each repeat (under m_ChannelMutex).
    static Clock::duration RepeatWaitLocked(const Channel& channel);
    // The request in flight is given up now: past ANSWER_TIME, or past the
    // wait after its last repeat (under m_ChannelMutex).
    static bool GivenUpLocked(const Channel& channel, Clock::time_point now);
    // The request in flight goes again now (see RETRIES): it is marked being
    // written again, its bytes in `data`; one that came close after the one
    // before counts as dropped for that and the node is spaced from now on
    // (under m_ChannelMutex).
    static bool RepeatLocked(Channel& channel, Clock::time_point now, std::array<std::uint8_t, 8>& data);
    // When a waiter on the channel looks again: when the request in flight
    // goes again or is given up, or when its spacing ends.
    static Clock::time_point NextLookLocked(const Channel& channel, Clock::time_point now);
    // The next waiting request of a clear channel, taken off its queue (under
    // m_ChannelMutex); false when none is to go now.
    static bool NextLocked(Channel& channel, Clock::time_point now, std::array<std::uint8_t, 8>& data);
    // Ends the channel's request in flight (`lock` holds m_ChannelMutex): an
    // awaited request waiting is told, with `lock` released, and false; else
    // as NextLocked. Never blocks.
    bool FreeLocked(std::unique_lock<std::mutex>& lock, Channel& channel, std::array<std::uint8_t, 8>& next);
    // Writes a request marked by StartLocked, then starts its spacing; a
    // frame the link refused frees the node for the next. Never waits.
    void Write(int node, const std::uint8_t* data);

    const SDOparameter* Find(int index, int subIndex) const;
    void HandleAbort(const std::shared_ptr<CanOpenModule>& module, const CanMessage& frame);
    void SuperviseHoming(AxisModuleCanOpen& drive, std::uint16_t statusWord);

    LogRateLimiter m_EmergencyLog; // per node and emergency
    mutable std::mutex m_ChannelMutex; // held for a few instructions, never while writing or logging
    std::condition_variable m_ChannelFree;
    std::unique_ptr<std::array<Channel, CHANNELS>> m_Channels = std::make_unique<std::array<Channel, CHANNELS>>();
};

} // namespace Velkor::Hardware
