#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/CanId.h"
#include "foundation/PriorityInheritanceMutex.h"
#include "hardware/CanMessage.h"
#include "hardware/LatchedFrame.h"

namespace Velkor::Hardware {

// The CAN link under every bus protocol. It keeps the last frame received on
// every identifier (the protocols poll it once per cycle), hands every
// received frame to the protocol's receive callback (and, in CAN bridge mode,
// first to the CRI server's bridge callback) and can record the traffic in a
// ring buffer, the CAN dump, for diagnosis.
//
// Threads: ConsumeReceivedMessage runs on the link's receive thread,
// GetLastMessage on the control cycle, sends on any thread. The per-identifier
// buffer is a LatchedFrame per entry: the cycle never waits for the receive
// thread, never sees a half-written frame, and a receive thread preempted
// while it writes one leaves the frame before it readable.
//
// A link implementation overrides the pure operations and brings the
// non-virtual WriteMessage overloads back into scope with
// `using CANInterface::WriteMessage;`.
class CANInterface {
public:
    using Clock = CanMessage::Clock;
    using time_point = CanMessage::time_point;
    using ReceiveCallback = std::function<bool(const CanMessage&)>;

    // Largest CAN dump ring that SetCanDumpSize accepts.
    static constexpr unsigned MAX_CAN_DUMP_SIZE = 100000;

    // One recorded frame of the CAN dump.
    class CanDumpEntry {
    public:
        CanDumpEntry() = default;
        CanDumpEntry(const CanMessage& message, bool incoming, int error)
            : m_Message(message), m_Incoming(incoming), m_Error(error)
        {
        }

        CanMessage m_Message;
        bool m_Incoming = false; // received (true) or sent (false)
        int m_Error = 0;         // operating-system error number of a failed read or write, 0 for none
    };

    // Callbacks empty, connect and creation time now, dump off, and a buffer
    // of `messageBufferSize` identifiers (2048 for every link of the controller).
    explicit CANInterface(unsigned messageBufferSize);
    CANInterface(const CANInterface&) = delete;
    CANInterface& operator=(const CANInterface&) = delete;
    virtual ~CANInterface();

    virtual void Disconnect() = 0;
    virtual bool IsConnected() const = 0;
    // Sends one frame; no result.
    virtual void WriteMessage(CanId id, int length, const std::uint8_t* data) = 0;
    // Sends one frame as WriteMessage does; true when the link took it (by
    // default: when it is connected after the write). For the frames whose
    // loss the sender must notice, such as set-points.
    virtual bool WriteMessageChecked(CanId id, int length, const std::uint8_t* data);

    // ---- the control cycle's frames ahead of the others ----
    // A frame of the control cycle (SYNC, set-points): written at once, never
    // behind frames the link holds, never waiting; true when the link took it.
    // By default WriteMessageChecked.
    virtual bool WriteCycleMessage(CanId id, int length, const std::uint8_t* data);
    // While on, a link whose transmit queue is full holds the other frames
    // (WriteMessage, WriteMessageChecked) in order and sends them once the
    // queue has room again, so that the cycle's frames go first. Off by
    // default (a link without a queue of its own ignores it). Any thread.
    virtual void SetHoldWhileQueueFull(bool hold);
    // Sends what the link holds as far as its transmit queue takes it; the
    // control cycle calls it once per tick after its own frames. Never waits
    // for another sender, allocates nothing. Nothing by default.
    virtual void SendHeldMessages();

protected:
    // Opens the link; returns whether it is connected now.
    virtual bool ConnectInternal() = 0;

public:
    // Text for an operating-system error number of this link (empty here).
    virtual std::string TranslateErrorCode(int error) const;

    // Stamps the connect time (every frame stored before it stops counting for
    // GetLastMessage), then opens the link.
    bool Connect();

    void WriteMessage(const CanMessage& message);
    void WriteMessage(CanId id, int length, std::uint8_t b0, std::uint8_t b1, std::uint8_t b2,
                      std::uint8_t b3, std::uint8_t b4, std::uint8_t b5, std::uint8_t b6,
                      std::uint8_t b7);

    // The last frame received on `id` since the last Connect. std::invalid_argument
    // "invalid message id!" for an identifier outside the buffer. False, with
    // `message` untouched, when the link is disconnected, no frame arrived on
    // `id` since the last Connect, or the receive thread kept rewriting the entry
    // while it was read (then the frame counts from the next cycle). Lock-free,
    // allocates nothing.
    bool GetLastMessage(CanId id, CanMessage& message) const;

    // Called by the link's receive path for every received frame: stores it
    // (identifiers inside the buffer only), records it in the dump, and hands
    // it to the bridge callback (CAN bridge mode only) and the receive callback.
    // Returns the callbacks' verdict; never throws.
    bool ConsumeReceivedMessage(const CanMessage& message);

    // Install (non-empty function) or clear (empty function) a callback. Every
    // install names its owner; a clear naming another owner than the installed
    // one does nothing. A clear returns only when no call of the old callback
    // is running, except from inside a callback on the receive thread, where it
    // returns at once and the running function stays alive until it returns.
    void SetReceiveCallback(ReceiveCallback callback, const void* owner);
    void SetBridgeCallback(ReceiveCallback callback, const void* owner);

    // Record one frame in the CAN dump; nothing when the dump is off.
    void AddCanDumpEntry(const CanMessage& message, bool incoming, int error);
    void AddCanDumpEntry(const CanDumpEntry& entry);
    // Resize the ring (0 turns the dump off) and forget what was recorded; the
    // current size again changes nothing.
    void SetCanDumpSize(unsigned size);
    unsigned GetCanDumpSize() const;
    // Logs, oldest first, every frame recorded since the last dump, one INFO
    // line each, then starts counting anew.
    void WriteCanDump();
    // Asks for a dump from a thread that must not log it itself (the control
    // cycle); never blocks, allocates nothing.
    void RequestCanDump();
    // Writes the dump when one was requested since the last call and says so;
    // the main loop calls it on every pass.
    bool WriteRequestedCanDump();

    // Every frame that came on the bus before this time has been handed to
    // the receive callback: a receive thread that is behind has not got
    // past the frames it has yet to read. By default now (a link that hands
    // on each frame as it comes). Any thread; never blocks, allocates nothing.
    virtual time_point HeardUntil() const;
    // How far the receive thread is behind the link: now minus when the
    // oldest frame it has not yet handed on came into the link (a frame it
    // is handing on counts until it is done), zero while none waits. A
    // frame counts from when it reached the link, however much earlier its
    // bus time: a bus side late to deliver makes no reader late. By default
    // zero (a link that hands on each frame as it comes). Any thread; never
    // blocks, allocates nothing.
    virtual Clock::duration ReaderLateness() const;

    // Number of identifiers of the per-identifier buffer.
    unsigned GetMessageBufferSize() const { return m_MessageBufferSize; }

    // Whether a link that receives from a bus hands on frames without data
    // (a SYNC, say). Off by default: the maker's motor-module protocol reads
    // every frame as a module answer. A protocol that knows such frames turns
    // it on while it is installed. Any thread.
    void SetPassDataLessFrames(bool pass) { m_PassDataLessFrames.store(pass); }
    bool PassesDataLessFrames() const { return m_PassDataLessFrames.load(); }

    time_point GetCreationTime() const { return m_CreationTime; }
    time_point GetConnectTime() const;

protected:
    // Sizes the per-identifier buffer and fills every entry with identifier =
    // index, length 8, data 0x80 and a time before every later Connect. Only
    // for the constructor: the receive thread writes the buffer.
    void SetMessageBufferSize(unsigned size);

    // The stored entry of `id` as it is, whatever its time (for diagnosis and
    // tests); false for an identifier outside the buffer or when the receive
    // thread kept rewriting the entry while it was read.
    bool PeekLastMessage(CanId id, CanMessage& message) const;

private:
    struct Callback {
        std::shared_ptr<const ReceiveCallback> function;
        const void* owner = nullptr;
    };

    void SetCallback(Callback& target, ReceiveCallback callback, const void* owner);
    std::string FormatDumpEntry(int index, const CanDumpEntry& entry) const;

    // Callbacks: changed and called under m_CallbackMutex; m_CallingThread is
    // the thread inside ConsumeReceivedMessage that holds it.
    std::mutex m_CallbackMutex;
    std::atomic<std::thread::id> m_CallingThread{};
    Callback m_ReceiveCallback;
    Callback m_BridgeCallback;

    std::unique_ptr<LatchedFrame[]> m_LastMessages;
    unsigned m_MessageBufferSize = 0;

    std::atomic<std::int64_t> m_ConnectTime; // steady-clock ticks
    std::atomic<bool> m_PassDataLessFrames{false};

    // The CAN dump ring; m_DumpSize mirrors its size for the lock-free check.
    std::vector<CanDumpEntry> m_CanDump;
    int m_DumpWriteIndex = 0;
    int m_DumpFill = 0;
    // Written by every sender, the cycle included, and read by CRI clients.
    PriorityInheritanceMutex m_DumpMutex{"the CAN dump's lock"};
    std::atomic<unsigned> m_DumpSize{0};
    std::atomic<bool> m_DumpRequested{false};

    const time_point m_CreationTime;
};

} // namespace Velkor::Hardware
