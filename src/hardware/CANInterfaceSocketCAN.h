#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <linux/can.h>

#include "foundation/LogRateLimiter.h"
#include "foundation/PriorityInheritanceMutex.h"
#include "hardware/CANInterface.h"
#include "hardware/CanSocketBackend.h"

namespace Velkor::Hardware {

// The CAN link of the board: a raw SocketCAN socket bound to "can0" with one
// receive thread that hands every received frame to ConsumeReceivedMessage.
// The receive thread runs at real-time priority (SCHED_FIFO 1, as the control
// cycle's timer) where the system grants it. The network interface and its
// bit rate are set up outside the controller.
//
// States: closed (socket -1, no thread) -> connected (socket bound, receive
// thread running) -> stopping (Disconnect asked the thread to stop; it closes
// the socket within about 250 ms; IsConnected is false from the ask) -> closed.
//
// Threads: WriteMessage is called from the control cycle, the protocols'
// operations and the CRI readers; it never blocks on the bus (non-blocking
// sends; a full transmit queue is tried again at once, WRITE_ATTEMPTS sends
// at most per frame, without a pause), never throws and waits only on the CAN dump's
// short mutex.
//
// Holding (SetHoldWhileQueueFull on, as the CANopen master has it): a frame
// the full transmit queue refuses is not tried again at once but held, in
// order with every later frame of WriteMessage and WriteMessageChecked, in
// a ring of HOLD_CAPACITY frames allocated with the link; the cycle's own
// frames (WriteCycleMessage) are written at once, one send each, and never
// wait behind them. The held frames go out, oldest first, from
// SendHeldMessages (the cycle, after its own frames), and from the next
// sender once a cycle frame found room or HOLD_PROBE has passed since the
// last refusal. A frame held longer than HOLD_LIMIT, or one that finds the
// ring full, is dropped and logged like a failed write. A sender may wait on
// the ring's mutex for another sender's single non-blocking send (or its
// sending of the held frames); the mutex lifts that sender to the waiter's
// priority, so the cycle's frames wait only for that send, never for the
// load that keeps an ordinary thread off the processor. SendHeldMessages
// only tries the mutex. Connect, Disconnect and the destructor are serialised by a
// mutex of their own that neither WriteMessage nor the receive thread takes;
// Disconnect and the destructor wait until the receive thread has ended.
class CANInterfaceSocketCAN : public CANInterface {
public:
    // The network interface the link binds to.
    static constexpr const char* INTERFACE_NAME = "can0";
    // Longest wait for a readable socket before the receive thread checks for a stop.
    static constexpr int READ_WAIT_MS = 250;
    // Pause of the receive thread after a failed read.
    static constexpr int READ_FAILURE_PAUSE_MS = 100;
    // Sends of one frame at most while the transmit queue is full (EAGAIN, ENOBUFS).
    static constexpr int WRITE_ATTEMPTS = 4;
    // Frames the link holds at most while its transmit queue is full.
    static constexpr int HOLD_CAPACITY = 64;
    // Longest time a frame is held before it is dropped as unsent.
    static constexpr std::chrono::milliseconds HOLD_LIMIT{100};
    // Without a cycle frame finding room, a sender tries the held frames
    // again this long after the last refusal.
    static constexpr std::chrono::milliseconds HOLD_PROBE{2};

    // Opens nothing. A null backend means the board's raw CAN socket.
    explicit CANInterfaceSocketCAN(unsigned messageBufferSize = 2048,
                                   std::shared_ptr<CanSocketBackend> backend = nullptr);
    // Stops the receive thread first when it runs.
    ~CANInterfaceSocketCAN() override;

    using CANInterface::WriteMessage;

    // Asks the receive thread to stop and waits until it has closed the socket.
    void Disconnect() override;
    bool IsConnected() const override;
    // Sends one frame while connected (else drops it silently). A frame with
    // an identifier outside 0..2047 or a length outside 0..8 is refused with
    // an ERROR line and neither written nor recorded. A failed write is
    // logged at INFO, rate-limited per error number, and recorded in the dump
    // with its error number.
    void WriteMessage(CanId id, int length, const std::uint8_t* data) override;
    // The same; true when the frame was written (or, holding, is held).
    bool WriteMessageChecked(CanId id, int length, const std::uint8_t* data) override;
    // Holding: one send at once, whatever the link holds; a refusal marks
    // the queue full. Otherwise as WriteMessageChecked.
    bool WriteCycleMessage(CanId id, int length, const std::uint8_t* data) override;
    // Turning holding off sends nothing held any more: the held frames are dropped.
    void SetHoldWhileQueueFull(bool hold) override;
    void SendHeldMessages() override;
    // Frames held now (for diagnosis and tests).
    int HeldMessageCount();
    // The operating system's text for the error number.
    std::string TranslateErrorCode(int error) const override;
    // Now while the receive thread waits with nothing left unread on the
    // socket (or the link is closed); otherwise the time the newest frame it
    // has handed on came on the bus. Looks at the socket once, never waits.
    time_point HeardUntil() const override;
    // Peeks at the socket once (the backend's OldestUnread; one that cannot
    // tell when its oldest frame came counts it from the newest frame handed
    // on), never waits.
    Clock::duration ReaderLateness() const override;

    // The frame as a CanMessage with the given time. std::out_of_range "CAN ID
    // out of range" for a negative identifier word (extended-frame flag set),
    // "invalid CAN message length" for a length above 8.
    static CanMessage ToCanMessage(const can_frame& frame, time_point time);

    // Descriptor of the socket, -1 while closed (for diagnosis and tests).
    int GetSocket() const { return m_Socket.load(); }
    // Tests only: the receive thread's pause after a failed read
    // (READ_FAILURE_PAUSE_MS until changed). Any thread; the pause under way
    // keeps its length.
    void SetReadFailurePauseForTest(std::chrono::milliseconds pause) { m_ReadFailurePause.store(pause); }

protected:
    // Opens and binds the socket, starts the receive thread and sends the
    // connect frame; false, with everything closed again, on a failure.
    bool ConnectInternal() override;

private:
    // Whether the occurrence of `error` just counted is to be logged: -1 not,
    // 0 with the plain text, n > 0 with the count n appended. Logs the 1st,
    // 11th, 26th, 51st, 101st, 151st ... occurrence of one error number.
    static std::int64_t CountFailure(std::atomic<int>& lastError, std::atomic<std::int64_t>& count, int error);

    void ReadLoop();
    // A frame whose length byte is above 8: dropped, counted and logged
    // rate-limited per identifier; the loop reads on at once.
    void DropOverlongFrame(const can_frame& frame, time_point now);
    // One wait and, when readable, one read; false after a failed read.
    bool ReadOnce(int socket);
    // A frame read, stamped with when it came on the bus: handed to the
    // callbacks, or dropped when it is none of ours.
    void HandFrameOn(const can_frame& frame, time_point arrived);
    void LogReadFailure(int error);
    // Asks the receive thread to stop and joins it (caller holds m_LinkMutex).
    void StopReadThread();
    // Clears the connection, waits out writes in flight and closes the socket.
    void CloseSocket();

    // The frame to send, or false (with the refusal logged) for an
    // identifier or length out of range.
    bool BuildFrame(CanId id, int length, const std::uint8_t* data, can_frame& frame);
    // One send of the frame: false when the link is closed (nothing sent),
    // else the backend's result in `written`.
    bool WriteOnce(const can_frame& frame, long& written);
    // Records the outcome of a send (dump, log, whether the queue is full);
    // true when the frame was written.
    bool Report(const can_frame& frame, long written);
    // Sends the held frames as far as the queue takes them, dropping those
    // held too long (caller holds m_HoldMutex).
    void SendHeldLocked(time_point now);
    void DropHeldLocked();

    struct HeldFrame {
        can_frame frame{};
        time_point since{};
    };
    std::atomic<bool> m_Hold{false};
    std::atomic<bool> m_QueueFull{false};                 // the last send was refused for room
    std::atomic<std::int64_t> m_LastRoomRefusal{0};       // steady-clock ticks of that refusal
    // The ring and the order of held sends. Taken by the cycle (its set-points,
    // its polls) as well as by ordinary threads (an operation's SDO requests):
    // a holder that the machine's load keeps off the processor is lifted to the
    // priority of the cycle waiting for it.
    PriorityInheritanceMutex m_HoldMutex{"the CAN link's held sends' lock"};
    std::array<HeldFrame, HOLD_CAPACITY> m_Held{};
    int m_HeldFirst = 0;
    int m_HeldCount = 0;

    std::shared_ptr<CanSocketBackend> m_Backend;

    std::atomic<bool> m_StopReading{true};
    std::atomic<std::chrono::milliseconds> m_ReadFailurePause{std::chrono::milliseconds(READ_FAILURE_PAUSE_MS)};
    std::atomic<bool> m_Connected{false};
    std::atomic<int> m_Socket{-1};
    // Calls that use the descriptor now (sends, the look at unread frames):
    // the socket is not closed under them.
    mutable std::atomic<int> m_WritesInFlight{0};
    // The receive thread waits for a frame, all before handed on; the bus
    // time (steady-clock ticks) of the newest frame it handed on.
    std::atomic<bool> m_ReaderIdle{false};
    std::atomic<std::int64_t> m_HeardUntil{0};
    // When the frame the receive thread reads and hands on now came, as far
    // as known (steady-clock ticks; NONE_IN_HAND between frames): from
    // before it leaves the socket until it is handed on, it is unread.
    static constexpr std::int64_t NONE_IN_HAND = INT64_MAX;
    std::atomic<std::int64_t> m_InHandSince{NONE_IN_HAND};

    // Steer the logging only.
    std::atomic<int> m_LastWriteError{0};
    std::atomic<std::int64_t> m_WriteErrorCount{0};
    std::atomic<int> m_LastReadError{0};
    std::atomic<std::int64_t> m_ReadErrorCount{0};
    std::atomic<int> m_LastRefusal{0};
    std::atomic<std::int64_t> m_RefusalCount{0};
    LogRateLimiter m_DropLog; // received frames longer than 8: identifier

    std::mutex m_LinkMutex; // serialises Connect, Disconnect and the destructor
    std::thread m_ReadThread;
    std::atomic<std::thread::id> m_ReadThreadId{}; // set by the receive thread while it runs
};

} // namespace Velkor::Hardware
