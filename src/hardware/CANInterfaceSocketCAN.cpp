#include "hardware/CANInterfaceSocketCAN.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <utility>

#include "foundation/Log.h"
#include "foundation/RealTimeMemory.h"
#include "foundation/RealTimePriority.h"
#include "hardware/CrashStop.h"
#include "hardware/InheritedCanSocketBackend.h"
#include "hardware/RawCanSocketBackend.h"
#include "foundation/ThreadName.h"

namespace Velkor::Hardware {

namespace {

constexpr long FRAME_SIZE = static_cast<long>(sizeof(can_frame));
constexpr int MAX_IDENTIFIER = 2047;

// The board's raw CAN socket, or the socket the process was started with.
std::shared_ptr<CanSocketBackend> DefaultBackend()
{
    if (std::shared_ptr<CanSocketBackend> inherited = InheritedCanSocketBackend::FromEnvironment())
        return inherited;
    return std::make_shared<RawCanSocketBackend>();
}

// The text of strerror_r in either of its two forms.
[[maybe_unused]] const char* StrerrorResult(int result, const char* buffer)
{
    return result == 0 ? buffer : "Unknown error";
}

[[maybe_unused]] const char* StrerrorResult(const char* result, const char*)
{
    return result;
}

// A steady-clock time from its ticks.
CANInterface::time_point FromTicks(std::int64_t ticks)
{
    return CANInterface::time_point(CANInterface::Clock::duration(ticks));
}

// A failed read or write: the negated error number of the backend, or EIO
// for a transfer of fewer bytes than one frame.
int FailureError(long result)
{
    return result < 0 ? static_cast<int>(-result) : EIO;
}

// Logs a repeated failure as CountFailure decided: not (-1), the plain text
// (0), or the text with the count appended (n > 0).
void LogFailure(Logging::LogLevel level, std::int64_t count, const std::string& text)
{
    if (count == 0)
        Log::instance()->addInternal(level, text);
    else if (count > 0)
        Log::instance()->addInternal(level, text + " (" + std::to_string(count) + ")");
}

} // namespace

CANInterfaceSocketCAN::CANInterfaceSocketCAN(unsigned messageBufferSize, std::shared_ptr<CanSocketBackend> backend)
    : CANInterface(messageBufferSize),
      m_Backend(backend ? std::move(backend) : DefaultBackend()),
      m_DropLog([](const LogRateLimiter::Key* kind, std::uint64_t repeats) {
          const auto count = static_cast<unsigned long long>(repeats);
          if (kind != nullptr)
              Log::instance()->addInternal(Logging::WARN, "SocketCAN ReadLoop: frame on ID %s dropped: repeated %llu times",
                                           CanId(static_cast<int>(kind->source)).to_string(), count);
          else
              Log::instance()->addInternal(Logging::WARN,
                                           "SocketCAN ReadLoop: %llu further frames longer than 8 bytes dropped", count);
      })
{
}

CANInterfaceSocketCAN::~CANInterfaceSocketCAN()
{
    std::lock_guard lock(m_LinkMutex);
    StopReadThread();
}

bool CANInterfaceSocketCAN::IsConnected() const
{
    // A link asked to stop is closed for its users at once, though its
    // receive thread may still wait out its last read.
    return m_Connected.load() && !m_StopReading.load();
}

std::string CANInterfaceSocketCAN::TranslateErrorCode(int error) const
{
    char buffer[256] = {};
    return StrerrorResult(strerror_r(error, buffer, sizeof buffer), buffer);
}

CanMessage CANInterfaceSocketCAN::ToCanMessage(const can_frame& frame, time_point time)
{
    const auto identifier = static_cast<std::int32_t>(frame.can_id);
    if (identifier < 0)
        throw std::out_of_range("CAN ID out of range");
    return CanMessage(CanId(identifier), frame.can_dlc, frame.data, time);
}

// ---- connecting and stopping ----

bool CANInterfaceSocketCAN::ConnectInternal()
{
    std::lock_guard lock(m_LinkMutex);
    if (m_Connected.load()) {
        Log::addWarn("Tried to connect to CAN bus but already connected");
        return true;
    }
    // A receive thread that stopped on its own has ended; collect it.
    StopReadThread();

    bool threadStarted = false;
    bool failed = false;
    try {
        Log::addInfo("....... SocketCAN connecting ......");
        const int socket = m_Backend->Open();
        if (socket < 0)
            throw std::runtime_error("Could not create socket: " + TranslateErrorCode(-socket));
        m_Socket.store(socket);
        const int bound = m_Backend->Bind(socket, INTERFACE_NAME);
        if (bound < 0)
            throw std::runtime_error("Could not bind CAN socket: " + TranslateErrorCode(-bound));
        // From now on a crash writes the drives' stop frames to this socket.
        CrashStop::LinkOpened(socket);

        m_StopReading.store(false);
        m_Connected.store(true);
        m_ReadThread = std::thread(&CANInterfaceSocketCAN::ReadLoop, this);
        threadStarted = true;
        // The protocols judge their modules by what this thread takes in
        // (a drive that misses its reports for a few SYNCs is driven no
        // further): it keeps pace with the control cycle, whose timer runs at
        // real-time priority, whatever else loads the machine. Where the
        // system does not grant it, it runs as it is (the timer says so).
        SetRealTimePriority(m_ReadThread);
        Log::addInfo("Connected to CAN module via SocketCAN...");
        WriteMessage(CanId(0x10), 8, 0x42, 0x43, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00);
    } catch (const std::exception& e) {
        failed = true;
        Log::instance()->addInternal(Logging::ERROR, "Could not connect to CAN module via SocketCAN! (1): %s",
                                     e.what());
    } catch (...) {
        failed = true;
        Log::addError("Could NOT connect to CAN module via SocketCAN! (3)");
    }
    if (failed) {
        // Nothing stays open after a failure: a running receive thread closes
        // the socket as it stops.
        if (threadStarted)
            StopReadThread();
        else
            CloseSocket();
    }
    return m_Connected.load();
}

void CANInterfaceSocketCAN::Disconnect()
{
    // From inside a receive callback: only ask; the thread ends after the
    // callback returns and the next Connect collects it.
    if (m_ReadThreadId.load() == std::this_thread::get_id()) {
        m_StopReading.store(true);
        return;
    }
    std::lock_guard lock(m_LinkMutex);
    StopReadThread();
}

void CANInterfaceSocketCAN::StopReadThread()
{
    m_StopReading.store(true);
    if (m_ReadThread.joinable())
        m_ReadThread.join();
}

void CANInterfaceSocketCAN::CloseSocket()
{
    m_Connected.store(false);
    {
        // Frames held for a closed link are not sent on the next connection.
        std::lock_guard lock(m_HoldMutex);
        DropHeldLocked();
    }
    const int socket = m_Socket.exchange(-1);
    if (socket < 0)
        return;
    CrashStop::LinkClosed(socket);
    // A writer that read the descriptor before the exchange finishes its one
    // send first, so a reused descriptor number never receives CAN bytes.
    while (m_WritesInFlight.load() > 0)
        std::this_thread::yield();
    m_Backend->Close(socket);
}

// ---- receiving ----

void CANInterfaceSocketCAN::ReadLoop()
{
    SetThreadName(ThreadNames::CAN_READER);
    m_ReadThreadId.store(std::this_thread::get_id());
    PrefaultStack();
    Log::addInfo("Starting SocketCAN ReadLoop..");
    while (!m_StopReading.load()) {
        m_DropLog.Flush(Clock::now());
        bool pause = false;
        try {
            const int socket = m_Socket.load();
            if (!m_Connected.load() || socket < 0)
                pause = true;
            else
                pause = !ReadOnce(socket);
        } catch (const std::exception& e) {
            Log::instance()->addInternal(Logging::ERROR, "SocketCAN ReadLoop: %s", e.what());
            pause = true;
        } catch (...) {
            Log::addError("SocketCAN ReadLoop: unknown exception");
            pause = true;
        }
        if (pause && !m_StopReading.load())
            std::this_thread::sleep_for(m_ReadFailurePause.load());
    }
    CloseSocket();
    Log::addInfo("SocketCAN ReadLoop stopped");
    m_ReadThreadId.store(std::thread::id());
}

bool CANInterfaceSocketCAN::ReadOnce(int socket)
{
    // Whatever came before has been handed on: waiting, the thread is behind
    // by what the socket holds (HeardUntil looks).
    m_ReaderIdle.store(true);
    const int ready = m_Backend->WaitReadable(socket, READ_WAIT_MS);
    m_ReaderIdle.store(false);
    if (ready == 0 || ready == -EINTR)
        return true;
    long bytes = ready < 0 ? ready : 0;
    can_frame frame{};
    time_point arrived = Clock::now();
    if (ready > 0) {
        // Off the socket, the frame stays unread until it is handed on
        // (ReaderLateness): it came before now, and once read, when it says.
        m_InHandSince.store(arrived.time_since_epoch().count());
        bytes = m_Backend->ReadStamped(socket, &frame, sizeof frame, arrived);
        if (bytes >= FRAME_SIZE && arrived.time_since_epoch().count() < m_InHandSince.load())
            m_InHandSince.store(arrived.time_since_epoch().count());
    }
    if (bytes < FRAME_SIZE) {
        m_InHandSince.store(NONE_IN_HAND);
        const int error = FailureError(bytes);
        LogReadFailure(error);
        AddCanDumpEntry(CanMessage(CanId(0), 0, CanMessage::Data{}, arrived), true, error);
        return false;
    }
    m_LastReadError.store(0);
    try {
        HandFrameOn(frame, arrived);
    } catch (...) {
        m_InHandSince.store(NONE_IN_HAND);
        throw;
    }
    // Every frame up to this one is handed on.
    std::int64_t heard = m_HeardUntil.load();
    const std::int64_t stamp = arrived.time_since_epoch().count();
    while (heard < stamp && !m_HeardUntil.compare_exchange_weak(heard, stamp)) {
    }
    m_InHandSince.store(NONE_IN_HAND);
    return true;
}

void CANInterfaceSocketCAN::HandFrameOn(const can_frame& frame, time_point arrived)
{
    // Extended frames are not ours; frames without data only for a protocol that asked for them.
    if ((frame.can_dlc == 0 && !PassesDataLessFrames()) || static_cast<std::int32_t>(frame.can_id) < 0)
        return;
    if (frame.can_dlc > CanMessage::MAX_LENGTH) {
        DropOverlongFrame(frame, arrived);
        return;
    }
    ConsumeReceivedMessage(ToCanMessage(frame, arrived));
}

CANInterface::time_point CANInterfaceSocketCAN::HeardUntil() const
{
    const time_point now = Clock::now();
    if (!m_Connected.load())
        return now;
    // Nothing unread, then the thread waiting: a frame that came before now
    // was either still on the socket, or read by a thread that was not
    // waiting until it had handed it on.
    ++m_WritesInFlight;
    const int socket = m_Socket.load();
    const bool unread = socket >= 0 && m_Backend->Pending(socket);
    --m_WritesInFlight;
    if (!unread && m_ReaderIdle.load())
        return now;
    return time_point(Clock::duration(m_HeardUntil.load()));
}

CANInterface::Clock::duration CANInterfaceSocketCAN::ReaderLateness() const
{
    const time_point now = Clock::now();
    if (!m_Connected.load())
        return Clock::duration::zero();
    // The socket first, then the frame in hand: a frame the thread takes off
    // the socket meanwhile is marked in hand before it leaves it.
    std::int64_t oldest = NONE_IN_HAND;
    ++m_WritesInFlight;
    const int socket = m_Socket.load();
    time_point came{};
    const int told = socket >= 0 ? m_Backend->OldestUnread(socket, came) : 0;
    --m_WritesInFlight;
    if (told > 0)
        oldest = came.time_since_epoch().count();
    else if (told < 0 && m_HeardUntil.load() != 0)
        // It came after the newest frame handed on.
        oldest = m_HeardUntil.load();
    oldest = std::min(oldest, m_InHandSince.load());
    const std::int64_t behind = now.time_since_epoch().count() - oldest;
    return oldest == NONE_IN_HAND || behind <= 0 ? Clock::duration::zero() : Clock::duration(behind);
}

void CANInterfaceSocketCAN::DropOverlongFrame(const can_frame& frame, time_point now)
{
    const CanId id(static_cast<std::int32_t>(frame.can_id));
    if (m_DropLog.Admit({id.GetId(), 0}, now))
        Log::instance()->addInternal(Logging::WARN, "SocketCAN ReadLoop: frame on ID %s dropped: length %u, at most %u",
                                     id.to_string(), static_cast<unsigned>(frame.can_dlc), CanMessage::MAX_LENGTH);
}

void CANInterfaceSocketCAN::LogReadFailure(int error)
{
    const std::int64_t count = CountFailure(m_LastReadError, m_ReadErrorCount, error);
    if (count >= 0)
        LogFailure(Logging::WARN, count, "SocketCAN ReadLoop: failed to read: " + TranslateErrorCode(error));
}

// ---- sending ----

void CANInterfaceSocketCAN::WriteMessage(CanId id, int length, const std::uint8_t* data)
{
    WriteMessageChecked(id, length, data);
}

bool CANInterfaceSocketCAN::BuildFrame(CanId id, int length, const std::uint8_t* data, can_frame& frame)
{
    const int identifier = id.GetId();
    if (identifier < 0 || identifier > MAX_IDENTIFIER || length < 0 ||
        length > static_cast<int>(CanMessage::MAX_LENGTH) || (length > 0 && data == nullptr)) {
        const std::int64_t count = CountFailure(m_LastRefusal, m_RefusalCount, 1);
        if (count >= 0)
            LogFailure(Logging::ERROR, count,
                       "SocketCAN: frame not sent, ID " + std::to_string(identifier) + " or length " +
                           std::to_string(length) + " outside 0..2047 and 0..8");
        return false;
    }
    frame = can_frame{};
    frame.can_id = static_cast<canid_t>(identifier);
    frame.can_dlc = static_cast<std::uint8_t>(length);
    if (length > 0)
        std::memcpy(frame.data, data, static_cast<std::size_t>(length));
    return true;
}

bool CANInterfaceSocketCAN::WriteOnce(const can_frame& frame, long& written)
{
    // Counted in flight before the descriptor is read: CloseSocket waits for us.
    m_WritesInFlight.fetch_add(1);
    const int socket = m_Socket.load();
    const bool open = m_Connected.load() && socket >= 0;
    if (open)
        written = m_Backend->Write(socket, &frame, sizeof frame);
    m_WritesInFlight.fetch_sub(1);
    return open;
}

bool CANInterfaceSocketCAN::Report(const can_frame& frame, long written)
{
    const CanId id(static_cast<std::int32_t>(frame.can_id));
    const CanMessage message(id, frame.can_dlc, frame.data, Clock::now());
    if (written == FRAME_SIZE) {
        m_QueueFull.store(false);
        m_LastWriteError.store(0);
        AddCanDumpEntry(message, false, 0);
        return true;
    }
    const int error = FailureError(written);
    const std::int64_t count = CountFailure(m_LastWriteError, m_WriteErrorCount, error);
    if (count >= 0)
        LogFailure(Logging::INFO, count,
                   "CAN write failed on ID " + id.to_string() + " (first byte " + std::to_string(frame.data[0]) +
                       "): " + TranslateErrorCode(error));
    AddCanDumpEntry(message, false, error);
    return false;
}

bool CANInterfaceSocketCAN::WriteMessageChecked(CanId id, int length, const std::uint8_t* data)
{
    if (!m_Connected.load())
        return false;
    can_frame frame{};
    if (!BuildFrame(id, length, data, frame))
        return false;

    if (m_Hold.load()) {
        std::unique_lock lock(m_HoldMutex);
        const time_point now = Clock::now();
        // Refused a moment ago: the queue is taken to be full still.
        const bool full = m_QueueFull.load() && now - FromTicks(m_LastRoomRefusal.load()) < HOLD_PROBE;
        // Room again: the frames held go first; the new one joins them.
        if (m_HeldCount > 0 && !full)
            SendHeldLocked(now);
        if (m_HeldCount == 0 && !full) {
            long written = 0;
            if (!WriteOnce(frame, written))
                return false;
            const int error = written == FRAME_SIZE ? 0 : FailureError(written);
            if (error != EAGAIN && error != ENOBUFS) {
                lock.unlock();
                return Report(frame, written);
            }
            m_QueueFull.store(true);
            m_LastRoomRefusal.store(now.time_since_epoch().count());
        }
        if (m_HeldCount == HOLD_CAPACITY) {
            lock.unlock();
            return Report(frame, -ENOBUFS);
        }
        m_Held[static_cast<std::size_t>((m_HeldFirst + m_HeldCount) % HOLD_CAPACITY)] = HeldFrame{frame, now};
        ++m_HeldCount;
        return true;
    }

    // A full transmit queue drains while the bus runs: the frame is tried
    // again at once a few times before it counts as lost.
    long written = 0;
    for (int attempt = 0; attempt < WRITE_ATTEMPTS; ++attempt) {
        if (!WriteOnce(frame, written))
            return false;
        const int error = written == FRAME_SIZE ? 0 : FailureError(written);
        if (error != EAGAIN && error != ENOBUFS)
            break;
    }
    return Report(frame, written);
}

bool CANInterfaceSocketCAN::WriteCycleMessage(CanId id, int length, const std::uint8_t* data)
{
    if (!m_Hold.load())
        return WriteMessageChecked(id, length, data);
    if (!m_Connected.load())
        return false;
    can_frame frame{};
    if (!BuildFrame(id, length, data, frame))
        return false;
    long written = 0;
    if (!WriteOnce(frame, written))
        return false;
    const int error = written == FRAME_SIZE ? 0 : FailureError(written);
    if (error == EAGAIN || error == ENOBUFS) {
        m_QueueFull.store(true);
        m_LastRoomRefusal.store(Clock::now().time_since_epoch().count());
    }
    return Report(frame, written);
}

void CANInterfaceSocketCAN::SetHoldWhileQueueFull(bool hold)
{
    m_Hold.store(hold);
    if (!hold) {
        std::lock_guard lock(m_HoldMutex);
        DropHeldLocked();
    }
}

void CANInterfaceSocketCAN::SendHeldMessages()
{
    // Another sender at the ring sends them meanwhile: the cycle does not wait for it.
    std::unique_lock lock(m_HoldMutex, std::try_to_lock);
    if (lock.owns_lock() && m_HeldCount > 0)
        SendHeldLocked(Clock::now());
}

int CANInterfaceSocketCAN::HeldMessageCount()
{
    std::lock_guard lock(m_HoldMutex);
    return m_HeldCount;
}

void CANInterfaceSocketCAN::SendHeldLocked(time_point now)
{
    while (m_HeldCount > 0) {
        const HeldFrame& head = m_Held[static_cast<std::size_t>(m_HeldFirst)];
        long written = -ENOBUFS;
        // Held too long: its sender has given up on it, it is not sent late.
        if (now - head.since <= HOLD_LIMIT) {
            if (!WriteOnce(head.frame, written)) {
                DropHeldLocked();
                return;
            }
            const int error = written == FRAME_SIZE ? 0 : FailureError(written);
            if (error == EAGAIN || error == ENOBUFS) {
                m_QueueFull.store(true);
                m_LastRoomRefusal.store(now.time_since_epoch().count());
                return;
            }
        }
        Report(head.frame, written);
        m_HeldFirst = (m_HeldFirst + 1) % HOLD_CAPACITY;
        --m_HeldCount;
    }
}

void CANInterfaceSocketCAN::DropHeldLocked()
{
    m_HeldFirst = 0;
    m_HeldCount = 0;
    m_QueueFull.store(false);
}

std::int64_t CANInterfaceSocketCAN::CountFailure(std::atomic<int>& lastError, std::atomic<std::int64_t>& count,
                                                 int error)
{
    if (lastError.exchange(error) != error) {
        count.store(1);
        return 0;
    }
    const std::int64_t before = count.load();
    // 64 bits do not run over in the life of a board; stop short of it anyway.
    if (before < INT64_MAX)
        count.store(before + 1);
    if (before == 0)
        return 0;
    if (before == 10 || before == 25 || before % 50 == 0)
        return before;
    return -1;
}

} // namespace Velkor::Hardware
