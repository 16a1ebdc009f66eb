/*
 * Holds the link-independent half of a CAN connection. A received frame enters through
 * ConsumeReceivedMessage, which latches it by identifier, records it in the dump if that is on,
 * and then runs the callbacks under a mutex. GetLastMessage polls the latched frames without that
 * mutex and uses the connect time to reject those from before the last Connect. The dump ring has
 * a mutex of its own, with an atomic copy of its size so that callers can skip it cheaply while it
 * is off.
 */
#include "hardware/CANInterface.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <utility>

#include "foundation/Log.h"
#include "foundation/StateSingleton.h"

namespace Velkor::Hardware {

namespace {

// A reader gives up after this many reads of one entry that writes overtook
// (two writes ending while each ran) and answers as if no frame had arrived.
// A writer preempted on the cycle's core overtakes none: the frame before it
// is read meanwhile.
constexpr int READ_ATTEMPTS = 4;

static_assert(std::atomic<std::uint32_t>::is_always_lock_free);
static_assert(std::atomic<std::int64_t>::is_always_lock_free || sizeof(void*) < 8,
              "the connect time must be lock-free on 64-bit hosts");

// Times are kept as plain integer ticks so that the connect time fits into an atomic.
std::int64_t ToTicks(CANInterface::time_point time)
{
    return time.time_since_epoch().count();
}

CANInterface::time_point FromTicks(std::int64_t ticks)
{
    return CANInterface::time_point(CANInterface::Clock::duration(ticks));
}

} // namespace

// The creation time is read back from m_ConnectTime, so both start out equal. This relies on
// m_ConnectTime being declared before m_CreationTime in the class, because members are initialised
// in declaration order.
CANInterface::CANInterface(unsigned messageBufferSize)
    : m_ConnectTime(ToTicks(Clock::now())), m_CreationTime(FromTicks(m_ConnectTime.load()))
{
    SetMessageBufferSize(messageBufferSize);
}

CANInterface::~CANInterface() = default;

std::string CANInterface::TranslateErrorCode(int) const
{
    return {};
}

bool CANInterface::Connect()
{
    // Stamped before the link opens: a frame that arrives while ConnectInternal is still running
    // is then not older than the connect time and counts.
    m_ConnectTime.store(ToTicks(Clock::now()));
    return ConnectInternal();
}

CANInterface::time_point CANInterface::GetConnectTime() const
{
    return FromTicks(m_ConnectTime.load());
}

bool CANInterface::WriteMessageChecked(CanId id, int length, const std::uint8_t* data)
{
    // WriteMessage gives no result, so the connection state after the write stands in for one.
    WriteMessage(id, length, data);
    return IsConnected();
}

bool CANInterface::WriteCycleMessage(CanId id, int length, const std::uint8_t* data)
{
    return WriteMessageChecked(id, length, data);
}

void CANInterface::SetHoldWhileQueueFull(bool) {}

void CANInterface::SendHeldMessages() {}

void CANInterface::WriteMessage(const CanMessage& message)
{
    WriteMessage(message.GetId(), static_cast<int>(message.GetLength()), message.GetData().data());
}

void CANInterface::WriteMessage(CanId id, int length, std::uint8_t b0, std::uint8_t b1, std::uint8_t b2,
                                std::uint8_t b3, std::uint8_t b4, std::uint8_t b5, std::uint8_t b6,
                                std::uint8_t b7)
{
    // All eight bytes are filled whatever the length is; length must not exceed 8, the size of
    // this array.
    const std::uint8_t bytes[8] = {b0, b1, b2, b3, b4, b5, b6, b7};
    WriteMessage(id, length, bytes);
}

void CANInterface::SetMessageBufferSize(unsigned size)
{
    // Before every later Connect, so an entry counts only once a real frame replaced it.
    const time_point before = Clock::now() - std::chrono::seconds(10);
    // The new array is filled completely before it replaces the old one, and its size is set last.
    auto slots = std::make_unique<LatchedFrame[]>(size);
    CanMessage initial;
    initial.SetData(8, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80);
    initial.SetTime(before);
    for (unsigned i = 0; i < size; ++i) {
        initial.SetId(CanId(static_cast<int>(i)));
        slots[i].Store(initial);
    }
    m_LastMessages = std::move(slots);
    m_MessageBufferSize = size;
}

bool CANInterface::GetLastMessage(CanId id, CanMessage& message) const
{
    const int index = id.GetId();
    // Checked before the connection state, so an identifier outside the buffer throws even while
    // the link is disconnected.
    if (index < 0 || static_cast<unsigned>(index) >= m_MessageBufferSize)
        throw std::invalid_argument("invalid message id!");
    if (!IsConnected())
        return false;

    // Read into a local copy first, because the caller's message must stay untouched when the
    // entry turns out to be unreadable or too old.
    CanMessage copy;
    if (!PeekLastMessage(id, copy))
        return false;
    // Nothing on this identifier since the last Connect; a frame stamped
    // exactly at the connect time counts.
    if (ToTicks(copy.GetTime()) < m_ConnectTime.load())
        return false;
    message = copy;
    return true;
}

bool CANInterface::PeekLastMessage(CanId id, CanMessage& message) const
{
    // Unlike GetLastMessage, an identifier outside the buffer gives false here and does not throw.
    const int index = id.GetId();
    if (index < 0 || static_cast<unsigned>(index) >= m_MessageBufferSize)
        return false;
    const LatchedFrame& slot = m_LastMessages[static_cast<unsigned>(index)];
    for (int attempt = 0; attempt < READ_ATTEMPTS; ++attempt)
        if (slot.Load(message))
            return true;
    return false;
}

bool CANInterface::ConsumeReceivedMessage(const CanMessage& message)
{
    const int id = message.GetId().GetId();
    // Two limits apply: the buffer size and the 2048 standard 11-bit identifiers. With a buffer of
    // 2048 entries, identifier 2047 is latched, while 2048 goes only to the dump and the
    // callbacks. The frame is latched before the callbacks run, so a callback that polls the same
    // identifier can already find it.
    if (id >= 0 && id < 2048 && static_cast<unsigned>(id) < m_MessageBufferSize)
        m_LastMessages[static_cast<unsigned>(id)].Store(message);

    if (m_DumpSize.load(std::memory_order_relaxed) != 0)
        AddCanDumpEntry(message, true, 0);

    // Local references keep each function alive while it runs, even when it
    // clears or replaces itself; they are released after the lock.
    std::shared_ptr<const ReceiveCallback> bridge;
    std::shared_ptr<const ReceiveCallback> receive;

    // A callback may itself consume a frame on this thread: it already holds the lock.
    const std::thread::id self = std::this_thread::get_id();
    // Relaxed order is enough: only this thread stores its own id here, so the comparison can be
    // true only if this thread set it further up the call stack. Locking again in that case would
    // deadlock, since std::mutex is not recursive.
    const bool nested = m_CallingThread.load(std::memory_order_relaxed) == self;
    std::unique_lock lock(m_CallbackMutex, std::defer_lock);
    if (!nested) {
        lock.lock();
        m_CallingThread.store(self, std::memory_order_relaxed);
    }
    bridge = m_BridgeCallback.function;
    receive = m_ReceiveCallback.function;

    bool result = false;
    try {
        bool handled = false;
        if (bridge && StateSingleton::m_Instance.m_OperationMode.load() == operationMode::CANBridge) {
            // In bridge mode the receive callback runs only if the bridge returns false. If the
            // bridge returns false and no receive callback is installed, the frame still counts as
            // handled and the result is true.
            if ((*bridge)(message) || !receive) {
                result = true;
                handled = true;
            }
        }
        if (!handled && receive)
            result = (*receive)(message);
    } catch (const std::exception& e) {
        // Exceptions end here, so the code below still clears the thread mark and releases the
        // lock, and the receive thread goes on.
        Log::instance()->addInternal(Logging::ERROR, "Exception during CAN receive: %s", e.what());
        result = false;
    } catch (...) {
        Log::instance()->addInternal(Logging::ERROR, "Exception during CAN receive: unknown exception");
        result = false;
    }

    if (!nested) {
        // Cleared while the lock is still held. After the unlock another thread could already have
        // stored its own id, and this store would wipe it out. A nested call leaves both mark and
        // lock to the outermost one.
        m_CallingThread.store(std::thread::id(), std::memory_order_relaxed);
        lock.unlock();
    }
    return result;
}

void CANInterface::SetReceiveCallback(ReceiveCallback callback, const void* owner)
{
    SetCallback(m_ReceiveCallback, std::move(callback), owner);
}

void CANInterface::SetBridgeCallback(ReceiveCallback callback, const void* owner)
{
    SetCallback(m_BridgeCallback, std::move(callback), owner);
}

// Installs or clears one callback slot. Waiting for m_CallbackMutex is what makes a clear return
// only after a running callback has finished, since ConsumeReceivedMessage holds that mutex
// throughout the call.
void CANInterface::SetCallback(Callback& target, ReceiveCallback callback, const void* owner)
{
    std::shared_ptr<const ReceiveCallback> function;
    if (callback)
        function = std::make_shared<const ReceiveCallback>(std::move(callback));

    // Inside a callback on the receive thread the lock is already held by this
    // thread: change the slot without waiting for ourselves.
    const bool inside = m_CallingThread.load(std::memory_order_relaxed) == std::this_thread::get_id();
    std::unique_lock lock(m_CallbackMutex, std::defer_lock);
    if (!inside)
        lock.lock();

    // An install replaces the callback of any owner, but a clear needs the matching owner. If A
    // installs, B then installs and A clears late, B's callback stays in place.
    if (function) {
        function.swap(target.function);
        target.owner = owner;
    } else if (target.owner == owner) {
        function.swap(target.function);
        target.owner = nullptr;
    }
    if (lock.owns_lock())
        lock.unlock();
    // `function` now holds the replaced callback and is released outside the lock.
}

void CANInterface::AddCanDumpEntry(const CanMessage& message, bool incoming, int error)
{
    AddCanDumpEntry(CanDumpEntry(message, incoming, error));
}

void CANInterface::AddCanDumpEntry(const CanDumpEntry& entry)
{
    if (m_DumpSize.load(std::memory_order_relaxed) == 0)
        return;
    // The size is checked again under the mutex, because the ring may have been emptied by
    // SetCanDumpSize since the lock-free check above.
    std::lock_guard lock(m_DumpMutex);
    const int size = static_cast<int>(m_CanDump.size());
    if (size == 0)
        return;
    m_CanDump[static_cast<std::size_t>(m_DumpWriteIndex)] = entry;
    // The index wraps and the oldest entry is overwritten once the ring is full. With 4 entries, a
    // write at index 3 moves the index to 0, and the fill count stays at 4.
    m_DumpWriteIndex = (m_DumpWriteIndex + 1) % size;
    if (m_DumpFill < size)
        ++m_DumpFill;
}

void CANInterface::SetCanDumpSize(unsigned size)
{
    if (size > MAX_CAN_DUMP_SIZE) {
        Log::instance()->addInternal(Logging::ERROR, "CAN Dump size %u is too large, using %u messages", size,
                                     MAX_CAN_DUMP_SIZE);
        size = MAX_CAN_DUMP_SIZE;
    }
    // Compared after the cap is applied, so asking again for too large a size keeps the recorded
    // frames if the ring already has the maximum.
    if (size == m_DumpSize.load())
        return;
    Log::instance()->addInternal(Logging::INFO, "Setting CAN Dump size to %d messages", static_cast<int>(size));

    // Allocated and released outside the mutex that every send takes.
    std::vector<CanDumpEntry> ring(size);
    {
        std::lock_guard lock(m_DumpMutex);
        m_CanDump.swap(ring);
        m_DumpWriteIndex = 0;
        m_DumpFill = 0;
        // Stored under the mutex together with the swap, so whoever holds the mutex sees a size
        // that matches the ring.
        m_DumpSize.store(size);
    }
}

unsigned CANInterface::GetCanDumpSize() const
{
    return m_DumpSize.load();
}

void CANInterface::WriteCanDump()
{
    if (m_DumpSize.load() == 0)
        return;
    {
        // Checked up front so that an empty dump costs no allocation of a whole ring.
        std::lock_guard lock(m_DumpMutex);
        if (m_DumpFill == 0)
            return;
    }

    std::vector<CanDumpEntry> entries;
    for (;;) {
        const unsigned size = m_DumpSize.load();
        if (size == 0)
            return;
        // Room for the whole ring, allocated before the mutex is taken.
        entries.resize(size);
        // The guard lives for one pass of the loop, so a retry releases the mutex before entries
        // is resized again.
        std::lock_guard lock(m_DumpMutex);
        const int ringSize = static_cast<int>(m_CanDump.size());
        if (ringSize != static_cast<int>(size))
            continue; // resized meanwhile: try again with the new size
        const int fill = m_DumpFill;
        const int write = m_DumpWriteIndex;
        // Oldest first: ring position (W - F + j) mod n, kept non-negative.
        for (int j = 0; j < fill; ++j) {
            // With 4 entries, a fill of 4 and a write index of 1, j = 0 gives -3 % 4 = -3, then +4
            // = 1, which is the slot to be overwritten next and so the oldest. The second modulo
            // brings a sum of 4 or more back into range.
            const int position = ((write - fill + j) % ringSize + ringSize) % ringSize;
            entries[static_cast<std::size_t>(j)] = m_CanDump[static_cast<std::size_t>(position)];
        }
        // Only the fill count is reset. The write index may stay where it is, because the oldest
        // position is worked out from both.
        m_DumpFill = 0;
        entries.resize(static_cast<std::size_t>(fill)); // shrinking does not allocate
        break;
    }

    // Logged from the copy after the mutex is released, so senders that record frames do not wait
    // for the log. Frames recorded meanwhile belong to the next dump.
    for (std::size_t j = 0; j < entries.size(); ++j)
        Log::instance()->addInternal(Logging::INFO, FormatDumpEntry(static_cast<int>(j), entries[j]));
}

void CANInterface::RequestCanDump()
{
    m_DumpRequested.store(true);
}

bool CANInterface::WriteRequestedCanDump()
{
    // Reading and clearing in one step merges several requests into one dump, and a request made
    // while the dump is being written is kept for the next call.
    if (!m_DumpRequested.exchange(false))
        return false;
    WriteCanDump();
    return true;
}

std::string CANInterface::FormatDumpEntry(int index, const CanDumpEntry& entry) const
{
    const CanMessage& message = entry.m_Message;
    const auto sinceCreation =
        std::chrono::duration_cast<std::chrono::milliseconds>(message.GetTime() - m_CreationTime).count();
    const long long seconds = sinceCreation / 1000;
    const long long milliseconds = sinceCreation % 1000;

    char head[64];
    std::snprintf(head, sizeof head, "%s%3d %2lld.%06lld ID: ", entry.m_Incoming ? "I --> " : "O <-- ", index,
                  seconds, milliseconds);
    std::string line = head;
    line += message.GetId().to_string();
    line += " DLC: " + std::to_string(message.GetLength()) + " MSG:";
    // The DLC text shows the length as reported, while the bytes printed stop at MAX_LENGTH to
    // stay inside the data array.
    const unsigned length = std::min(message.GetLength(), CanMessage::MAX_LENGTH);
    for (unsigned i = 0; i < length; ++i) {
        // Room for a space, two hex digits and the terminating zero.
        char byte[4];
        std::snprintf(byte, sizeof byte, " %02x", static_cast<unsigned>(message.GetData()[i]));
        line += byte;
    }
    // The text after ERROR comes from the link's override; the base TranslateErrorCode returns an
    // empty one.
    if (entry.m_Error != 0)
        line += " ERROR: " + TranslateErrorCode(entry.m_Error);
    return line;
}

// Now here and zero in ReaderLateness both state that no frame is waiting, so a link that queues
// received frames has to override the two together.
CANInterface::time_point CANInterface::HeardUntil() const
{
    return Clock::now();
}

CANInterface::Clock::duration CANInterface::ReaderLateness() const
{
    return Clock::duration::zero();
}

} // namespace Velkor::Hardware
