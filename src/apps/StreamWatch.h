#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include <grpcpp/server_context.h>

#include "apps/RefusalLog.h"

namespace Velkor::Apps {

// The app service's long calls (robot-state streams, variable streams,
// action streams): at most MAX_STREAMS open at once, so that they never take
// all of the server's threads from the short calls, and at most
// MAX_STREAMS_PER_APP of them for one app name, so that one app cannot
// refuse the streams of every other. Two kinds of stream count in small
// pools of their own beside those, so that they never take an installed
// app's room: variable streams under names of no installed app (they take
// any name), POOL_STREAMS of them, and action streams that have not named
// their app yet (they name it by their first action), UNNAMED_STREAMS of
// them. An action stream that names no app within the naming bound is
// closed; while the pool is full, a new one takes the room of its own
// client's oldest, or of the oldest of the client that holds the most: the
// pool is shared per client, a client that opens action streams and sends
// nothing holds no more than the pool, and only for the bound, and an app's
// new stream gets in beside any crowd of them and names its app. The watch also cancels a
// stream whose client has not taken a message for the unread bound (its
// write would otherwise hold a server thread, and the memory of what waits
// for the client, for good).
//
// Refusals and closings are logged naming the client (gRPC's address of it),
// through a rate limit per client host (RefusalLog), so that a client's loop
// adds a few lines with their counts. The watch closes a stream by
// cancelling its call with the status CANCELLED and the reason as its
// message.
//
// Threads: Open and the slots on the server's threads (a slot's writes also
// on an action stream's writer thread, one write at a time); the watch on a
// thread of its own from Start to Stop or destruction. Open and a slot's end
// take the watch lock briefly; a write takes no lock and never allocates.
class StreamWatch {
public:
    static constexpr std::size_t MAX_STREAMS = 32;
    static constexpr std::size_t MAX_STREAMS_PER_APP = 8;
    // The shared pool of the streams under names of no installed app.
    static constexpr std::size_t POOL_STREAMS = 4;
    // The pool of the action streams waiting for their first action, shared
    // per client (gRPC's address of it, one connection): room for many more
    // clients than one app's share, so that a client that holds none (an
    // app opening its stream) always finds one that holds two or more to
    // give way while fewer than UNNAMED_STREAMS clients crowd it.
    static constexpr std::size_t UNNAMED_STREAMS = 2 * MAX_STREAMS_PER_APP;
    // Streams of that pool closed by the watch whose handler has not ended
    // yet (a handler ends as soon as its read fails): beyond this, new
    // unnamed streams are refused rather than others closed. The last
    // UNNAMED_RESERVE of it are kept for clients that hold no waiting stream.
    static constexpr std::size_t UNNAMED_CLOSING = UNNAMED_STREAMS;
    static constexpr std::size_t UNNAMED_RESERVE = UNNAMED_CLOSING / 4;
    static constexpr std::chrono::milliseconds DEFAULT_UNREAD_BOUND{5000};
    static constexpr std::chrono::milliseconds DEFAULT_NAMING_BOUND{5000};

    // One open stream. Its end leaves the watch; the call's context must
    // live until then.
    class Slot {
    public:
        Slot(Slot&& other) noexcept : m_Watch(other.m_Watch), m_Index(other.m_Index) { other.m_Watch = nullptr; }
        Slot(const Slot&) = delete;
        Slot& operator=(const Slot&) = delete;
        Slot& operator=(Slot&&) = delete;
        ~Slot();

        // writer.Write(message), watched: when it has not returned within
        // the unread bound, the call is cancelled and the write returns false.
        template <typename Writer, typename Message>
        bool Write(Writer& writer, const Message& message)
        {
            WriteStarted();
            const bool written = writer.Write(message);
            WriteEnded();
            return written;
        }

        // Whether the watch closed the stream (and logged why). Takes the watch lock.
        bool ClosedByWatch() const;

    private:
        friend class StreamWatch;
        Slot(StreamWatch& watch, std::size_t index) : m_Watch(&watch), m_Index(index) {}
        void WriteStarted();
        void WriteEnded();

        StreamWatch* m_Watch;
        std::size_t m_Index;
    };

    StreamWatch() = default;
    ~StreamWatch() { Stop(); }
    StreamWatch(const StreamWatch&) = delete;
    StreamWatch& operator=(const StreamWatch&) = delete;

    // A slot for a stream of the method (a static text) of the app on the
    // call's context, or none while MAX_STREAMS are open, or while
    // MAX_STREAMS_PER_APP are open for the app (logged naming the client).
    std::optional<Slot> Open(grpc::ServerContextBase& context, const char* method, const std::string& app);
    // A slot of the pool of streams under names of no installed app, or none
    // while POOL_STREAMS of them are open (logged naming the pool and the
    // client). Counts for no app and not against MAX_STREAMS.
    std::optional<Slot> OpenPooled(grpc::ServerContextBase& context, const char* method);
    // A slot of the pool of action streams that name their app later. While
    // UNNAMED_STREAMS wait, room is made: a client (gRPC's address of it)
    // with streams waiting has its own oldest closed for its new one; a
    // client without has the oldest of the client that holds the most
    // closed. None while too many closed ones have not ended (logged).
    // Counts for no app and not against MAX_STREAMS until Assign names it.
    std::optional<Slot> OpenUnnamed(grpc::ServerContextBase& context, const char* method);
    enum class Naming {
        NAMED,   // the slot counts for the app now
        NO_ROOM, // MAX_STREAMS are open or the app has its share (logged); the slot stays unnamed
        CLOSED,  // the watch closed the stream already (logged)
    };
    // Names the app of a slot of OpenUnnamed.
    Naming Assign(Slot& slot, const std::string& app);

    // Starts the watch thread; later calls do nothing until Stop. The watch
    // calls onLook (when given) on every look, without its lock.
    void Start(std::function<void()> onLook = {});
    // Ends the watch thread and says the refusal counts it holds. Open
    // streams stay open.
    void Stop();

    // How long a write may wait for the client before its call is cancelled.
    // Any thread; applies from the watch's next look.
    void SetUnreadBound(std::chrono::milliseconds bound) { m_UnreadBound = bound; }
    std::chrono::milliseconds GetUnreadBound() const { return m_UnreadBound.load(); }
    // How long an unnamed stream may wait for its first action. Any thread;
    // applies from the watch's next look.
    void SetNamingBound(std::chrono::milliseconds bound) { m_NamingBound = bound; }
    std::chrono::milliseconds GetNamingBound() const { return m_NamingBound.load(); }
    // Streams open now, of every pool, until their handlers end. Any thread.
    std::size_t OpenStreams() const { return m_Open.load(); }
    // The apps of the streams of a peer (gRPC's address of the client,
    // "ipv4:127.0.0.1:40000"): those open now and those of the last
    // RECENT_ENDS streams that ended. Any thread; takes the watch lock.
    std::set<std::string> AppsOfPeer(std::string_view peer);
    static constexpr std::size_t RECENT_ENDS = 16;

    // The rate limit on the watch's lines (tests flush it).
    RefusalLog& Refusals() { return m_Log; }

private:
    enum class Pool : std::uint8_t { APPS, NAMELESS, UNNAMED };

    struct Entry {
        grpc::ServerContextBase* context = nullptr; // null: free
        const char* method = "";
        std::optional<std::string> app; // none: not known yet
        Pool pool = Pool::APPS;
        std::string peer;                        // the client's address
        std::int64_t openedAt = 0;               // steady-clock ns of the open
        std::atomic<std::int64_t> writeSince{0}; // steady-clock ns of the write under way; 0: none
        bool cancelled = false;
    };

    static std::int64_t Now();
    void Run();
    // Closes the calls whose write has waited beyond the unread bound and
    // the unnamed ones beyond the naming bound; watch lock held.
    void CloseOverdue();
    // Cancels the entry's call with CANCELLED and the reason; watch lock held.
    static void Close(Entry& entry, const std::string& reason);
    // Whether the app has room for one more stream, logging a refusal (rate
    // limited); watch lock held.
    bool AppHasRoomLocked(const std::string& app, const char* method, const std::string& peer);
    // A refusal line naming the client, through the rate limit; watch lock held.
    template <typename... Args>
    void Refuse(std::string_view kind, const std::string& peer, const char* format, const Args&... args);
    // Takes a free entry for the call, or none (watch lock held).
    std::optional<Slot> TakeLocked(Pool pool, grpc::ServerContextBase& context, const char* method, std::string peer);
    // Entries of the pool in use; live only: those the watch has not closed.
    std::size_t CountLocked(Pool pool, bool liveOnly = false) const;

    std::array<Entry, MAX_STREAMS + POOL_STREAMS + UNNAMED_STREAMS + UNNAMED_CLOSING> m_Entries{};
    std::atomic<std::size_t> m_Open{0};
    std::atomic<std::chrono::milliseconds> m_UnreadBound{DEFAULT_UNREAD_BOUND};
    std::atomic<std::chrono::milliseconds> m_NamingBound{DEFAULT_NAMING_BOUND};
    // Peer and app of the streams that ended last, the oldest overwritten.
    std::array<std::pair<std::string, std::string>, RECENT_ENDS> m_RecentEnds;
    std::size_t m_NextEnd = 0;
    RefusalLog m_Log{Logging::WARN};

    std::mutex m_Mutex; // the watch lock: the entries' contexts and flags
    std::condition_variable m_Wake;
    bool m_Stop = false;
    std::thread m_Thread;
    std::function<void()> m_OnLook; // set by Start before the thread runs
};

} // namespace Velkor::Apps
