#pragma once

#include <atomic>
#include <cerrno>
#include <chrono>
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <initializer_list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <linux/can.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include "foundation/PriorityInheritanceMutex.h"
#include "hardware/CanSocketBackend.h"

namespace VelkorTest {

// The socket calls of the SocketCAN link over a local socket pair
// (AF_UNIX, SOCK_SEQPACKET) that carries the kernel's 16-byte can_frame: the
// link gets one end, the test plays the bus on the other (the peer). Errors
// can be injected per call as error numbers. Header-only: the test support
// library links no subsystem.
//
// Like a SocketCAN socket, the link's side takes no lock the bus side can
// hold: a write (the control cycle's among them) is one send, whose time on
// the bus travels with the frame, and the link's reads and its look at what
// waits unread take the stamps of the frames from the bus side lock-free.
// A frame of the link reaches the peer as its bytes followed by a stamp
// (SentStamp); a bus end in another process (the link's end handed to a
// child) writes bare frames, which the peer takes as sent when it reads them.
class FakeCanSocketBackend : public Velkor::Hardware::CanSocketBackend {
public:
    ~FakeCanSocketBackend() override { ClosePeer(); }

    // ---- injected error numbers (0: the call works) ----
    std::atomic<int> openError{0};
    std::atomic<int> bindError{0};
    // A read error also makes the socket report readable at once, like a dead interface.
    std::atomic<int> readError{0};
    std::atomic<int> writeError{0};
    // A pause inside every write, to widen the window in which a closing link could close the socket.
    std::atomic<int> writeDelayUs{0};
    // While paused, every write waits inside the backend, as a send held up in
    // the kernel would, until resumed; writersPaused counts the writers waiting so.
    void PauseWrites() { m_WritesPaused.store(true); }
    void ResumeWrites() { m_WritesPaused.store(false); }
    std::atomic<int> writersPaused{0};

    // Refuses the next `count` writes of frames with identifier `id` with
    // `error` (EAGAIN: a full transmit queue), the other frames pass.
    void RefuseWrites(canid_t id, int count, int error = EAGAIN)
    {
        m_RefusedError.store(error);
        m_RefusedId.store(id);
        m_RefusedWrites.store(count);
    }
    int RefusedWritesLeft() const { return m_RefusedWrites.load(); }

    // ---- what the link did ----
    std::atomic<int> readAttempts{0};
    std::atomic<int> writeAttempts{0};
    std::atomic<int> writesOnClosedSocket{0}; // writes to a descriptor the link had closed
    std::atomic<long> syncWrites{0}; // SYNC frames the link tried to send, refused ones included
    std::atomic<int> opened{0};
    std::atomic<int> closed{0};
    std::string boundInterface; // written by Bind on the connecting thread

    int Open() override
    {
        if (const int error = openError.load())
            return -error;
        int ends[2];
        if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0)
            return -errno;
        ClosePeer();
        {
            // No PeerSend runs on the old pair any more (ClosePeer waited for it).
            std::lock_guard lock(m_PeerSendMutex);
            m_ToLinkSent.store(0);
            m_ToLinkRead.store(0);
        }
        {
            std::lock_guard lock(m_RecordMutex);
            m_SyncsSentAt.clear();
            m_ReportsTaken.clear();
        }
        m_LinkEnd.store(ends[0]);
        m_Peer.store(ends[1]);
        ++opened;
        return ends[0];
    }

    int Bind(int, const char* interfaceName) override
    {
        boundInterface = interfaceName;
        const int error = bindError.load();
        return error != 0 ? -error : 0;
    }

    int WaitReadable(int socket, int timeoutMs) override
    {
        if (readError.load() != 0)
            return 1;
        pollfd entry{socket, POLLIN, 0};
        m_LinkWaiting.store(true);
        const int ready = ::poll(&entry, 1, timeoutMs);
        m_LinkWaiting.store(false);
        if (ready < 0)
            return -errno;
        if (ready == 0)
            return 0;
        // A reader that stalls gets to the frame only at the end of the
        // stall it came in.
        const std::chrono::microseconds stall = m_ReadStall.load();
        if (stall.count() > 0) {
            std::chrono::steady_clock::time_point came{};
            const std::uint64_t next = m_ToLinkRead.load();
            if (m_ToLinkSent.load() > next)
                came = Stamp(m_CameAt[next % TO_LINK_STAMPS]);
            const auto period = std::chrono::duration_cast<std::chrono::steady_clock::duration>(stall);
            const std::chrono::steady_clock::time_point from(
                std::chrono::steady_clock::duration(m_ReadStallFrom.load()));
            const auto stalls = came >= from ? (came - from) / period + 1 : 1;
            const std::chrono::steady_clock::time_point read = from + stalls * period;
            std::this_thread::sleep_until(
                std::min(read, std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs)));
            return std::chrono::steady_clock::now() >= read ? 1 : 0;
        }
        // A reader behind the bus gets to each frame that long after it came.
        const std::chrono::microseconds lag = m_ReadLag.load();
        if (lag.count() > 0) {
            std::chrono::steady_clock::time_point came = std::chrono::steady_clock::now();
            const std::uint64_t next = m_ToLinkRead.load();
            if (m_ToLinkSent.load() > next)
                came = Stamp(m_EnteredAt[next % TO_LINK_STAMPS]);
            const std::chrono::steady_clock::time_point read = came + lag;
            std::this_thread::sleep_until(
                std::min(read, std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs)));
            return std::chrono::steady_clock::now() >= read ? 1 : 0;
        }
        return 1;
    }

    long Read(int socket, void* buffer, std::size_t size) override
    {
        std::chrono::steady_clock::time_point arrived;
        return ReadStamped(socket, buffer, size, arrived);
    }

    // The frame with the time the peer sent it (when it came on the bus).
    long ReadStamped(int socket, void* buffer, std::size_t size,
                     std::chrono::steady_clock::time_point& arrived) override
    {
        ++readAttempts;
        arrived = std::chrono::steady_clock::now();
        if (const int error = readError.load())
            return -error;
        // One reader at a time, as the link's receive thread is: the stamp
        // of the frame it reads was written before the frame was sent.
        const std::uint64_t next = m_ToLinkRead.load();
        const ssize_t bytes = ::read(socket, buffer, size);
        if (bytes < 0)
            return -errno;
        if (bytes == 0) // the peer closed: no frame
            return 0;
        arrived = Stamp(m_CameAt[next % TO_LINK_STAMPS]);
        m_ToLinkRead.store(next + 1);
        if (bytes == static_cast<ssize_t>(sizeof(can_frame))) {
            can_frame frame{};
            std::memcpy(&frame, buffer, sizeof frame);
            if ((frame.can_id & ~0x7Fu) == 0x180) {
                std::lock_guard lock(m_RecordMutex);
                m_ReportsTaken.push_back(
                    {static_cast<int>(frame.can_id & 0x7F), arrived, std::chrono::steady_clock::now()});
            }
        }
        return static_cast<long>(bytes);
    }

    // SYNCs the link sent after `since`, up to `until`, by when they went onto the bus.
    int SyncsSentBetween(std::chrono::steady_clock::time_point since, std::chrono::steady_clock::time_point until)
    {
        std::lock_guard lock(m_RecordMutex);
        return static_cast<int>(std::count_if(m_SyncsSentAt.begin(), m_SyncsSentAt.end(),
                                              [&](auto at) { return at > since && at <= until; }));
    }

    // The most SYNCs the link sent between a transmit PDO 1 of `node` coming
    // on the bus (from `since` to `until`) and the link's receive thread
    // taking it in: SYNCs that went before the master could have read that
    // report, whether the bus side's threads were late to put it through (a
    // loaded machine) or the reader was behind.
    int SyncsBeforeReportTaken(int node, std::chrono::steady_clock::time_point since,
                               std::chrono::steady_clock::time_point until)
    {
        std::vector<ReportTaken> reports;
        std::vector<std::chrono::steady_clock::time_point> syncs;
        {
            std::lock_guard lock(m_RecordMutex);
            reports.assign(m_ReportsTaken.begin(), m_ReportsTaken.end());
            syncs.assign(m_SyncsSentAt.begin(), m_SyncsSentAt.end());
        }
        std::sort(syncs.begin(), syncs.end());
        int most = 0;
        for (const ReportTaken& report : reports) {
            if (report.node != node || report.cameAt < since || report.cameAt > until)
                continue;
            const auto from = std::upper_bound(syncs.begin(), syncs.end(), report.cameAt);
            most = std::max(most, static_cast<int>(std::lower_bound(from, syncs.end(), report.takenAt) - from));
        }
        return most;
    }

    // When the oldest frame unread on the link's end went into the socket
    // pair: the time PeerSend sent it, not the bus time it carries (a bus
    // side late to send a frame of an earlier time makes no reader late).
    int OldestUnread(int socket, std::chrono::steady_clock::time_point& came) override
    {
        if (socket != m_LinkEnd.load())
            return 0;
        const std::uint64_t next = m_ToLinkRead.load();
        if (m_ToLinkSent.load() <= next)
            return 0;
        came = Stamp(m_EnteredAt[next % TO_LINK_STAMPS]);
        return 1;
    }

    // A frame waits unread on the link's end; with a bus side that tells of
    // its work (BusWorking, BusOwes), also while that side still owes the
    // link frames of the bus's time now: what is yet to come on the bus for
    // it (a drive's answer to a SYNC) counts as come, whatever thread of the
    // test is late to send it.
    bool Pending(int socket) override
    {
        if (Readable(socket, 0))
            return true;
        if (!m_BusTold.load())
            return false;
        return m_BusWorking.load() > 0 || PeerPending() ||
               m_BusOwesAt.load() <= std::chrono::steady_clock::now().time_since_epoch().count();
    }

    // ---- the bus side's own work (see Pending) ----
    // It works on a frame: one of the link's it has read, or one of its own
    // on its way to the link (+1 as it begins, -1 once done).
    void BusWorking(int change)
    {
        m_BusTold.store(true);
        m_BusWorking += change;
    }
    // The earliest bus time of a frame it holds for the link (max: none).
    void BusOwes(std::chrono::steady_clock::time_point due)
    {
        m_BusTold.store(true);
        m_BusOwesAt.store(due.time_since_epoch().count());
    }

    // From now on the link's receive thread stalls for `stall` again and
    // again, the first stall beginning now, then reads what came meanwhile
    // at once (a thread of a loaded machine): each frame waits for the end
    // of the stall it came in, up to that long (what came before now waits
    // for the end of the first); 0: read as soon as it can. A stall under
    // way when it is ended lasts out its wait for a frame.
    void StallReading(std::chrono::milliseconds stall)
    {
        m_ReadStallFrom.store(std::chrono::steady_clock::now().time_since_epoch().count());
        m_ReadStall.store(stall);
    }
    // StallReading, ended at the latest when the object returned goes (a
    // test that fails midway leaves no stalled reader to its tear-down).
    struct StallEnd {
        explicit StallEnd(FakeCanSocketBackend& stalled) : backend(stalled) {}
        FakeCanSocketBackend& backend;
        StallEnd(const StallEnd&) = delete;
        StallEnd& operator=(const StallEnd&) = delete;
        ~StallEnd() { backend.StallReading(std::chrono::milliseconds(0)); }
    };
    [[nodiscard]] StallEnd StallReadingInScope(std::chrono::milliseconds stall)
    {
        StallReading(stall);
        return StallEnd(*this);
    }
    // From now on the link's receive thread reads each frame `lag` after it
    // came into the link, in order (a thread that stays that far behind the
    // bus), until the object returned goes; a wait under way when it ends
    // lasts out its frame's lag.
    struct LagEnd {
        explicit LagEnd(FakeCanSocketBackend& lagging) : backend(lagging) {}
        FakeCanSocketBackend& backend;
        LagEnd(const LagEnd&) = delete;
        LagEnd& operator=(const LagEnd&) = delete;
        ~LagEnd() { backend.m_ReadLag.store(std::chrono::microseconds(0)); }
    };
    [[nodiscard]] LagEnd LagReadingInScope(std::chrono::milliseconds lag)
    {
        m_ReadLag.store(lag);
        return LagEnd(*this);
    }

    long Write(int socket, const void* buffer, std::size_t size) override
    {
        ++writeAttempts;
        if (size == sizeof(can_frame)) {
            can_frame sent{};
            std::memcpy(&sent, buffer, sizeof sent);
            if (sent.can_id == 0x080)
                ++syncWrites;
        }
        if (const int delay = writeDelayUs.load())
            std::this_thread::sleep_for(std::chrono::microseconds(delay));
        if (m_WritesPaused.load()) {
            ++writersPaused;
            while (m_WritesPaused.load())
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            --writersPaused;
        }
        // The link must not close the socket while a write on it runs.
        if (socket != m_LinkEnd.load())
            ++writesOnClosedSocket;
        if (const int error = writeError.load())
            return -error;
        if (size == sizeof(can_frame) && m_RefusedWrites.load() > 0) {
            can_frame frame{};
            std::memcpy(&frame, buffer, sizeof frame);
            int left = m_RefusedWrites.load();
            while (frame.can_id == m_RefusedId.load() && left > 0)
                if (m_RefusedWrites.compare_exchange_weak(left, left - 1))
                    return -m_RefusedError.load();
        }
        if (m_QueueLength.load() > 0 && size == sizeof(can_frame))
            return QueueWrite(socket, buffer);
        return SendStamped(socket, buffer, size);
    }

    // Closing the link's end closes the peer with it.
    void Close(int socket) override
    {
        {
            // The bus drops what it still held for the closed end.
            std::lock_guard lock(m_QueueMutex);
            ::close(socket);
            ++closed;
            int expected = socket;
            if (!m_LinkEnd.compare_exchange_strong(expected, -1))
                return;
            m_Queued.clear();
        }
        ClosePeer();
    }

    // ---- the bus side ----

    // Sends a whole 16-byte frame (or `size` bytes of it) to the link.
    // The link reads `cameAt` (by default the time it was sent, never
    // later) as the time it came on the bus; the frames keep their order
    // in time.
    bool PeerSend(const can_frame& frame, std::size_t size = sizeof(can_frame),
                  std::chrono::steady_clock::time_point cameAt = {})
    {
        const PeerUse use(m_PeerUsers);
        const int peer = m_Peer.load();
        if (peer < 0)
            return false;
        for (;;) {
            {
                // Stamped and sent in one step among the bus side's senders:
                // the stamps keep the frames' order. The link's side takes
                // no part in this lock.
                std::lock_guard lock(m_PeerSendMutex);
                const std::uint64_t count = m_ToLinkSent.load();
                const auto now = std::chrono::steady_clock::now();
                auto stamp = cameAt == std::chrono::steady_clock::time_point{} ? now : std::min(cameAt, now);
                stamp = std::max(stamp, m_LastArrival);
                // Written before the send: the link reads it with the frame.
                m_CameAt[count % TO_LINK_STAMPS].store(stamp.time_since_epoch().count());
                const ssize_t sent = ::send(peer, &frame, size, MSG_NOSIGNAL | MSG_DONTWAIT);
                if (sent == static_cast<ssize_t>(size)) {
                    // In the pair from now on (a sender held up before the send is no reader late).
                    m_EnteredAt[count % TO_LINK_STAMPS].store(
                        std::chrono::steady_clock::now().time_since_epoch().count());
                    m_ToLinkSent.store(count + 1);
                    m_LastArrival = stamp;
                    return true;
                }
                if (sent >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
                    return false;
            }
            // The link's queue is full (a stalled reader): wait for room
            // without the lock.
            pollfd entry{peer, POLLOUT, 0};
            ::poll(&entry, 1, 5);
        }
    }

    // The next frame the link sent, waiting at most timeoutMs (by default
    // only so that a frame that never comes fails); the number of bytes of
    // that packet (0 when none came). `sentAt`, when given, gets the time the
    // frame went onto the bus (its write, or its turn in the transmit queue),
    // whenever the peer reads it.
    std::size_t PeerReceive(can_frame& frame, int timeoutMs = 10000,
                            std::chrono::steady_clock::time_point* sentAt = nullptr)
    {
        const PeerUse use(m_PeerUsers);
        const int peer = m_Peer.load();
        if (peer < 0)
            return 0;
        pollfd entry{peer, POLLIN, 0};
        if (::poll(&entry, 1, timeoutMs) <= 0)
            return 0;
        SentPacket packet;
        const ssize_t bytes = ::recv(peer, packet.bytes, sizeof packet.bytes, MSG_DONTWAIT);
        if (bytes <= 0)
            return 0;
        std::size_t length = static_cast<std::size_t>(bytes);
        std::chrono::steady_clock::time_point at{};
        const bool stamped = packet.Open(length, at);
        length = std::min(length, sizeof frame);
        std::memcpy(&frame, packet.bytes, length);
        if (stamped)
            at = LatestSent(at, true);
        if (stamped && length == sizeof frame && frame.can_id == 0x080) {
            std::lock_guard lock(m_RecordMutex);
            m_SyncsSentAt.push_back(at);
        }
        if (sentAt != nullptr)
            *sentAt = stamped ? at : std::chrono::steady_clock::now();
        return length;
    }

    // When the oldest frame of the link the peer has not read yet went onto
    // the bus (max: none waits, or a bare frame of a bus end in another process).
    std::chrono::steady_clock::time_point PeerOldestUnread()
    {
        const PeerUse use(m_PeerUsers);
        const int peer = m_Peer.load();
        if (peer < 0)
            return std::chrono::steady_clock::time_point::max();
        SentPacket packet;
        const ssize_t bytes = ::recv(peer, packet.bytes, sizeof packet.bytes, MSG_PEEK | MSG_DONTWAIT);
        std::size_t length = bytes > 0 ? static_cast<std::size_t>(bytes) : 0;
        std::chrono::steady_clock::time_point at{};
        if (length == 0 || !packet.Open(length, at))
            return std::chrono::steady_clock::time_point::max();
        return LatestSent(at, false);
    }

    // From now on PeerWaitReadable looks for the link's frames every
    // `interval` rather than waiting in the socket for them: a write of the
    // link then wakes no thread of the bus side (on a virtual machine, a
    // wake-up of a thread on another processor can hold the writer for
    // milliseconds), as a CAN controller's write wakes none of the devices
    // on the wire. 0 (the default): it waits in the socket. Without a
    // transmit queue only.
    void PeerLookEvery(std::chrono::microseconds interval) { m_PeerLookEvery.store(interval); }

    // Whether a frame from the bus waits for the peer (PeerReceive would take it at once).
    bool PeerPending() const
    {
        const PeerUse use(m_PeerUsers);
        return Readable(m_Peer.load(), 0);
    }
    // Waits at most timeoutMs for a frame from the link; true when one waits.
    bool PeerWaitReadable(int timeoutMs)
    {
        const PeerUse use(m_PeerUsers);
        const std::chrono::microseconds every = m_PeerLookEvery.load();
        if (m_QueueLength.load() == 0 && every.count() > 0) {
            const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
            for (;;) {
                if (Readable(m_Peer.load(), 0))
                    return true;
                const auto now = std::chrono::steady_clock::now();
                if (now >= end || m_Peer.load() < 0)
                    return false;
                std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(every, end - now));
            }
        }
        if (m_QueueLength.load() == 0)
            return Readable(m_Peer.load(), timeoutMs);
        // Frames the stalled bus holds go on as it frees up: woken for each.
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            const auto next = DrainTransmitQueue();
            const auto now = std::chrono::steady_clock::now();
            const auto until = std::min(end, next);
            const int wait = until <= now ? 0
                                          : static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(until - now).count());
            if (Readable(m_Peer.load(), wait))
                return true;
            if (std::chrono::steady_clock::now() >= end)
                return false;
        }
    }

    // The link has taken in every frame the peer sent: nothing is left unread
    // on its end and its receive thread waits for the next frame (so it has
    // handed the last one on); or the link is closed.
    bool LinkIdle() const
    {
        const int link = m_LinkEnd.load();
        return link < 0 || (m_LinkWaiting.load() && !Readable(link, 0));
    }

    // A frame of the bus with the given identifier word and data.
    static can_frame Frame(canid_t id, std::initializer_list<std::uint8_t> bytes)
    {
        can_frame frame{};
        frame.can_id = id;
        frame.can_dlc = static_cast<std::uint8_t>(bytes.size());
        std::size_t i = 0;
        for (const std::uint8_t byte : bytes)
            if (i < sizeof frame.data)
                frame.data[i++] = byte;
        return frame;
    }

    // ---- a transmit queue that the bus drains, as a Linux CAN interface has ----
    // From now on a frame the bus can not take at once (while it is stalled,
    // or behind frames waiting) waits in a queue of `length` frames (Linux's
    // default for CAN interfaces: 10), which the bus empties one frame per
    // `frameTime` once it runs; a write finding the queue full is refused with
    // ENOBUFS, as the kernel does. Without a stall frames pass at once, as before.
    void UseTransmitQueue(int length, std::chrono::microseconds frameTime = std::chrono::microseconds(130))
    {
        std::lock_guard lock(m_QueueMutex);
        m_FrameTime = frameTime;
        m_QueueLength.store(length);
    }
    // The bus takes no frame for `duration` from now: the queue fills and
    // then refuses the link's writes until the bus has sent enough of it.
    void StallTransmit(std::chrono::milliseconds duration)
    {
        std::lock_guard lock(m_QueueMutex);
        m_StallUntil = std::chrono::steady_clock::now() + duration;
    }
    // The bus has sent every queued frame and is not stalled.
    bool TransmitQueueEmpty()
    {
        DrainTransmitQueue();
        std::lock_guard lock(m_QueueMutex);
        return m_Queued.empty() && std::chrono::steady_clock::now() >= m_StallUntil;
    }
    // Writes the queue refused for lack of room.
    std::atomic<int> transmitRefusals{0};

private:
    // A write through the queue (the link's end `socket`).
    long QueueWrite(int socket, const void* buffer)
    {
        std::lock_guard lock(m_QueueMutex);
        const auto now = std::chrono::steady_clock::now();
        DrainLocked(now);
        if (m_Queued.empty() && now >= m_StallUntil)
            return SendStamped(socket, buffer, sizeof(can_frame));
        if (static_cast<int>(m_Queued.size()) >= m_QueueLength.load()) {
            ++transmitRefusals;
            return -ENOBUFS;
        }
        can_frame frame{};
        std::memcpy(&frame, buffer, sizeof frame);
        if (m_Queued.empty())
            m_BusFreeAt = now;
        m_Queued.push_back(frame);
        return static_cast<long>(sizeof frame);
    }
    // Sends what the bus has sent by now; the time the next frame goes (max when none waits).
    std::chrono::steady_clock::time_point DrainTransmitQueue()
    {
        std::lock_guard lock(m_QueueMutex);
        return DrainLocked(std::chrono::steady_clock::now());
    }
    std::chrono::steady_clock::time_point DrainLocked(std::chrono::steady_clock::time_point now)
    {
        while (!m_Queued.empty()) {
            const auto start = std::max(m_BusFreeAt, m_StallUntil);
            if (start + m_FrameTime > now)
                return start + m_FrameTime;
            const int link = m_LinkEnd.load();
            if (link >= 0)
                SendStamped(link, &m_Queued.front(), sizeof(can_frame), start + m_FrameTime);
            m_Queued.pop_front();
            m_BusFreeAt = start + m_FrameTime;
        }
        return std::chrono::steady_clock::time_point::max();
    }

    // Sends a packet on the link's end with the time it went onto the bus
    // (now unless given), for the peer that reads it: one send, no lock.
    long SendStamped(int socket, const void* buffer, std::size_t size,
                     std::chrono::steady_clock::time_point at = std::chrono::steady_clock::time_point{})
    {
        SentStamp stamp{(at != std::chrono::steady_clock::time_point{} ? at : std::chrono::steady_clock::now())
                            .time_since_epoch()
                            .count(),
                        SentStamp::MARK};
        iovec parts[2] = {{const_cast<void*>(buffer), size}, {&stamp, sizeof stamp}};
        msghdr message{};
        message.msg_iov = parts;
        message.msg_iovlen = 2;
        const ssize_t bytes = ::sendmsg(socket, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (bytes < 0)
            return -errno;
        return static_cast<long>(std::min(size, static_cast<std::size_t>(bytes)));
    }

    // What follows the bytes of a frame of the link on its way to the peer:
    // when it went onto the bus (steady-clock ticks), and a mark that tells
    // it from the bytes of a bare frame.
    struct SentStamp {
        static constexpr std::uint64_t MARK = 0x5354414d50454443ull;
        std::int64_t at;
        std::uint64_t mark;
    };
    // A packet as the peer reads it: a frame and its stamp, or a bare frame.
    struct SentPacket {
        alignas(SentStamp) unsigned char bytes[sizeof(can_frame) + sizeof(SentStamp)];
        // Whether the `length` bytes read end in a stamp: then `at` gets it
        // and `length` becomes the frame's; a bare frame keeps both.
        bool Open(std::size_t& length, std::chrono::steady_clock::time_point& at) const
        {
            if (length < sizeof(SentStamp))
                return false;
            SentStamp stamp{};
            std::memcpy(&stamp, bytes + length - sizeof stamp, sizeof stamp);
            if (stamp.mark != SentStamp::MARK)
                return false;
            at = std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(stamp.at));
            length -= sizeof stamp;
            return true;
        }
    };
    // Writers of the link stamp before their send and may pass one another:
    // a frame that went into the pair after another went onto the bus no
    // earlier than that one. `at` raised to the latest stamp the peer has
    // read (`taken`: this frame's, which becomes the latest).
    std::chrono::steady_clock::time_point LatestSent(std::chrono::steady_clock::time_point at, bool taken)
    {
        std::int64_t latest = m_LatestSent.load();
        const std::int64_t ticks = at.time_since_epoch().count();
        while (taken && ticks > latest && !m_LatestSent.compare_exchange_weak(latest, ticks)) {
        }
        return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(std::max(ticks, latest)));
    }
    std::atomic<std::int64_t> m_LatestSent{0};

    // The frames on their way to the link: when each came on the bus (written
    // before its send) and went into the socket pair (after it), by its
    // number; the frames sent and read so far (a link's end read in another
    // process reads none here). Room for many more frames than the pair
    // holds unread (278).
    static constexpr std::size_t TO_LINK_STAMPS = 4096;
    std::array<std::atomic<std::int64_t>, TO_LINK_STAMPS> m_CameAt{};
    std::array<std::atomic<std::int64_t>, TO_LINK_STAMPS> m_EnteredAt{};
    std::atomic<std::uint64_t> m_ToLinkSent{0};
    std::atomic<std::uint64_t> m_ToLinkRead{0};
    static std::chrono::steady_clock::time_point Stamp(const std::atomic<std::int64_t>& ticks)
    {
        return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(ticks.load()));
    }
    // The bus side's senders, one at a time (never taken on the link's side).
    Velkor::PriorityInheritanceMutex m_PeerSendMutex;
    // Every SYNC of the link, by when it went onto the bus (recorded as the
    // bus side reads it), and each transmit PDO 1 the link's receive thread
    // took in: its node, when it came on the bus, when it was taken. For
    // SyncsBeforeReportTaken; taken by the bus side's reader, the link's
    // receive thread and the test, never by the link's writers.
    struct ReportTaken {
        int node;
        std::chrono::steady_clock::time_point cameAt;
        std::chrono::steady_clock::time_point takenAt;
    };
    Velkor::PriorityInheritanceMutex m_RecordMutex;
    std::deque<std::chrono::steady_clock::time_point> m_SyncsSentAt;
    std::deque<ReportTaken> m_ReportsTaken;
    std::chrono::steady_clock::time_point m_LastArrival{};
    std::atomic<bool> m_BusTold{false};
    std::atomic<int> m_BusWorking{0};
    std::atomic<std::int64_t> m_BusOwesAt{INT64_MAX};
    std::atomic<std::chrono::microseconds> m_ReadStall{std::chrono::microseconds(0)};
    std::atomic<std::int64_t> m_ReadStallFrom{0}; // steady-clock ticks of the first stall's start
    std::atomic<std::chrono::microseconds> m_ReadLag{std::chrono::microseconds(0)};

    Velkor::PriorityInheritanceMutex m_QueueMutex;
    std::atomic<bool> m_WritesPaused{false};
    std::atomic<int> m_QueueLength{0}; // 0: no queue model
    std::chrono::microseconds m_FrameTime{130};
    std::chrono::steady_clock::time_point m_StallUntil{};
    std::chrono::steady_clock::time_point m_BusFreeAt{};
    std::deque<can_frame> m_Queued;

    static bool Readable(int socket, int timeoutMs)
    {
        if (socket < 0)
            return false;
        pollfd entry{socket, POLLIN, 0};
        return ::poll(&entry, 1, timeoutMs) > 0 && (entry.revents & POLLIN) != 0;
    }

    // Counts a user of the peer for its scope. A user counts itself before it
    // reads m_Peer, the closer looks at the count after taking m_Peer away:
    // one of the two always sees the other.
    struct PeerUse {
        explicit PeerUse(std::atomic<int>& users) : count(users) { ++count; }
        ~PeerUse() { --count; }
        PeerUse(const PeerUse&) = delete;
        PeerUse& operator=(const PeerUse&) = delete;
        std::atomic<int>& count;
    };

    // The bus side may be polling or reading the peer on its own thread: the
    // peer is shut down first, which ends that wait at once, and closed once
    // nobody uses it, so that its number is never reused under that thread.
    void ClosePeer()
    {
        const int peer = m_Peer.exchange(-1);
        if (peer < 0)
            return;
        ::shutdown(peer, SHUT_RDWR);
        while (m_PeerUsers.load() > 0)
            std::this_thread::yield();
        ::close(peer);
    }

    std::atomic<canid_t> m_RefusedId{0};
    std::atomic<int> m_RefusedWrites{0};
    std::atomic<int> m_RefusedError{EAGAIN};
    std::atomic<int> m_LinkEnd{-1};
    std::atomic<int> m_Peer{-1};
    std::atomic<bool> m_LinkWaiting{false}; // the link's receive thread is inside WaitReadable
    std::atomic<std::chrono::microseconds> m_PeerLookEvery{std::chrono::microseconds(0)};
    mutable std::atomic<int> m_PeerUsers{0}; // bus-side calls using the peer now
};

} // namespace VelkorTest
