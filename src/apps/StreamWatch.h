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

namespace Velkor::Apps {

// The app service's long calls (robot-state streams, variable streams,
// action streams): at most MAX_STREAMS open at once, so that they never take
// all of the server's threads from the short calls, and at most
// MAX_STREAMS_PER_APP of them for one app name, so that one app cannot
// refuse the streams of every other; streams under names of no installed
// app (variable streams take any name) share a pool of POOL_STREAMS of their
// own beside those, so that they never take an installed app's room; and a
// watch that cancels
// a stream whose client has not taken a message for the unread bound (its
// write would otherwise hold a server thread, and the memory of what waits
// for the client, for good).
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
    static constexpr std::chrono::milliseconds DEFAULT_UNREAD_BOUND{5000};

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

    // A slot for a stream of the method (a static text) on the call's context,
    // or none while MAX_STREAMS are open, or while MAX_STREAMS_PER_APP are
    // open for the app (logged once per run of refusals). A null app: not
    // known yet (the action stream learns it from its first message); such a
    // slot counts for no app until Assign names it.
    std::optional<Slot> Open(const grpc::ServerContextBase& context, const char* method, const std::string* app);
    // A slot of the pool of streams under names of no installed app, or none
    // while POOL_STREAMS of them are open (logged once per run of refusals,
    // naming the pool). Counts for no app and not against MAX_STREAMS.
    std::optional<Slot> OpenPooled(const grpc::ServerContextBase& context, const char* method);
    // Names the app of a slot opened without one; false (logged as a refusal
    // of Open, the slot stays unnamed) when the app has its share open.
    bool Assign(Slot& slot, const std::string& app);

    // Starts the watch thread; later calls do nothing until Stop. The watch
    // calls onLook (when given) on every look, without its lock.
    void Start(std::function<void()> onLook = {});
    // Ends the watch thread. Open streams stay open.
    void Stop();

    // How long a write may wait for the client before its call is cancelled.
    // Any thread; applies from the watch's next look.
    void SetUnreadBound(std::chrono::milliseconds bound) { m_UnreadBound = bound; }
    std::chrono::milliseconds GetUnreadBound() const { return m_UnreadBound.load(); }
    // Streams open now. Any thread.
    std::size_t OpenStreams() const { return m_Open.load(); }
    // The apps of the streams of a peer (gRPC's address of the client,
    // "ipv4:127.0.0.1:40000"): those open now and those of the last
    // RECENT_ENDS streams that ended. Any thread; takes the watch lock.
    std::set<std::string> AppsOfPeer(std::string_view peer);
    static constexpr std::size_t RECENT_ENDS = 16;

private:
    struct Entry {
        const grpc::ServerContextBase* context = nullptr; // null: free
        const char* method = "";
        std::optional<std::string> app; // none: not known yet
        bool pooled = false;            // a slot of the pool of names of no installed app
        std::string peer;               // the client's address
        std::atomic<std::int64_t> writeSince{0}; // steady-clock ns of the write under way; 0: none
        bool cancelled = false;
    };

    static std::int64_t Now();
    void Run();
    // Cancels the calls whose write has waited beyond the bound; watch lock held.
    void CancelUnread();
    // Whether the app has room for one more stream, logging a refusal once
    // per run; watch lock held.
    bool AppHasRoomLocked(const std::string& app, const char* method);
    // Takes a free entry for the call (watch lock held).
    Slot TakeLocked(std::size_t index, const grpc::ServerContextBase& context, const char* method);
    std::size_t CountLocked(bool pooled) const;

    std::array<Entry, MAX_STREAMS + POOL_STREAMS> m_Entries{};
    std::atomic<std::size_t> m_Open{0};
    std::atomic<std::chrono::milliseconds> m_UnreadBound{DEFAULT_UNREAD_BOUND};
    bool m_RefusalLogged = false;
    bool m_PoolRefusalLogged = false; // pooled streams refused since a pooled slot last ended
    std::set<std::string> m_AppRefusalLogged; // apps refused since their last slot ended
    // Peer and app of the streams that ended last, the oldest overwritten.
    std::array<std::pair<std::string, std::string>, RECENT_ENDS> m_RecentEnds;
    std::size_t m_NextEnd = 0;

    std::mutex m_Mutex; // the watch lock: the entries' contexts and flags
    std::condition_variable m_Wake;
    bool m_Stop = false;
    std::thread m_Thread;
    std::function<void()> m_OnLook; // set by Start before the thread runs
};

} // namespace Velkor::Apps
