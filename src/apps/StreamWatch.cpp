/*
 * Limits how many app streams are open at once and cancels those that stay unread or unnamed for
 * too long. A handler opens a stream through one of the Open methods and holds the returned Slot,
 * whose destructor frees the entry; a stream opened unnamed moves to the app pool through Assign.
 * A thread begun by Start looks at the entries periodically. Entries and recent ends are guarded
 * by m_Mutex, while the write times are atomics that handlers set without it.
 */
#include "apps/StreamWatch.h"

#include <grpc/grpc.h>

#include <algorithm>

#include "foundation/Log.h"
#include "foundation/ThreadName.h"

namespace Velkor::Apps {

namespace {

// How often the watch looks at the streams: a quarter of the shorter bound,
// within limits.
std::chrono::milliseconds LookPeriod(std::chrono::milliseconds bound)
{
    // Bounds of 20, 400 and 5000 ms give periods of 10, 100 and 250 ms. A stream can outlast its
    // bound by about one period, since overdue streams are found only at a look.
    return std::clamp(bound / 4, std::chrono::milliseconds(10), std::chrono::milliseconds(250));
}

} // namespace

std::int64_t StreamWatch::Now()
{
    // The steady clock keeps ages right when the system time is changed.
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

StreamWatch::Slot::~Slot()
{
    // A slot without a watch holds no entry, so there is nothing to give back.
    if (m_Watch == nullptr)
        return;
    // Taking the lock makes the handler wait for a Close in progress, so the context cannot go
    // away while the watch is cancelling its call.
    const std::lock_guard lock(m_Watch->m_Mutex);
    Entry& entry = m_Watch->m_Entries[m_Index];
    // Only streams that got an app are remembered. The ring overwrites its oldest end once
    // RECENT_ENDS are stored, and lets AppsOfPeer still find the app of a connection whose stream
    // has just ended.
    if (entry.app) {
        m_Watch->m_RecentEnds[m_Watch->m_NextEnd] = {std::move(entry.peer), *entry.app};
        m_Watch->m_NextEnd = (m_Watch->m_NextEnd + 1) % RECENT_ENDS;
    }
    entry.peer.clear();
    // TakeLocked does not reset the app, so it has to be cleared here; otherwise the next stream
    // in this entry would count for the old app.
    entry.app.reset();
    entry.pool = Pool::APPS;
    // A null context marks the entry as free for TakeLocked and makes the counts and the watch
    // skip it.
    entry.context = nullptr;
    entry.writeSince.store(0);
    entry.cancelled = false;
    --m_Watch->m_Open;
}

// 0 stands for no write in progress, so a start time is raised to at least 1. Each start needs a
// matching WriteEnded, or the stream is later closed as unread.
void StreamWatch::Slot::WriteStarted() { m_Watch->m_Entries[m_Index].writeSince.store(std::max<std::int64_t>(Now(), 1)); }

void StreamWatch::Slot::WriteEnded() { m_Watch->m_Entries[m_Index].writeSince.store(0); }

bool StreamWatch::Slot::ClosedByWatch() const
{
    // Tells a handler whether its call was cancelled by the watch, as opposed to ending for
    // another reason.
    const std::lock_guard lock(m_Watch->m_Mutex);
    return m_Watch->m_Entries[m_Index].cancelled;
}

template <typename... Args>
void StreamWatch::Refuse(std::string_view kind, const std::string& peer, const char* format, const Args&... args)
{
    // The peer is appended as the last argument, so each format passed in must end with a
    // placeholder for the client.
    if (m_Log.AdmitClient(kind, peer))
        Log::instance()->addInternal(Logging::WARN, format, args..., peer);
}

bool StreamWatch::AppHasRoomLocked(const std::string& app, const char* method, const std::string& peer)
{
    // Cancelled streams count until their slots end, so an app gets no extra room while its old
    // handlers are still running. Entries without an app match no name.
    const auto open = static_cast<std::size_t>(std::count_if(m_Entries.begin(), m_Entries.end(), [&](const Entry& entry) {
        return entry.context != nullptr && entry.app == app;
    }));
    if (open < MAX_STREAMS_PER_APP)
        return true;
    Refuse("refused " + std::string(method) + " streams of app '" + app + "'", peer,
           "AppManager: App '%s' has %zu streams open, its new %s streams are refused (client %s)", app,
           MAX_STREAMS_PER_APP, method);
    return false;
}

std::size_t StreamWatch::CountLocked(Pool pool, bool liveOnly) const
{
    // With liveOnly the streams already cancelled are left out; by default they still take up room
    // in their pool.
    return static_cast<std::size_t>(std::count_if(m_Entries.begin(), m_Entries.end(), [&](const Entry& entry) {
        return entry.context != nullptr && entry.pool == pool && !(liveOnly && entry.cancelled);
    }));
}

std::optional<StreamWatch::Slot> StreamWatch::TakeLocked(Pool pool, grpc::ServerContextBase& context,
                                                         const char* method, std::string peer)
{
    // Takes the first free entry. The caller must hold m_Mutex and have checked the pool's bound,
    // since only a lack of free entries is noticed here.
    for (std::size_t index = 0; index < m_Entries.size(); ++index) {
        Entry& entry = m_Entries[index];
        if (entry.context != nullptr)
            continue;
        entry.context = &context;
        entry.method = method;
        entry.pool = pool;
        entry.peer = std::move(peer);
        // The naming bound is measured from this time, and OpenUnnamed picks the oldest stream by
        // it.
        entry.openedAt = Now();
        entry.writeSince.store(0);
        entry.cancelled = false;
        ++m_Open;
        return Slot(*this, index);
    }
    return std::nullopt;
}

std::optional<StreamWatch::Slot> StreamWatch::Open(grpc::ServerContextBase& context, const char* method,
                                                   const std::string& app)
{
    std::string peer = context.peer();
    const std::lock_guard lock(m_Mutex);
    if (!AppHasRoomLocked(app, method, peer))
        return std::nullopt;
    // The total bound is checked after the app's own, so an app at its limit is refused under its
    // own name even when the pool is full as well.
    if (CountLocked(Pool::APPS) < MAX_STREAMS) {
        std::optional<Slot> slot = TakeLocked(Pool::APPS, context, method, std::move(peer));
        // Set under the same lock as the count above, so two streams opened at once cannot both
        // take an app's last place.
        if (slot)
            m_Entries[slot->m_Index].app = app;
        return slot;
    }
    Refuse("refused " + std::string(method) + " streams beyond the bound", peer,
           "AppManager: %zu streams open, new %s streams are refused (client %s)", MAX_STREAMS, method);
    return std::nullopt;
}

std::optional<StreamWatch::Slot> StreamWatch::OpenPooled(grpc::ServerContextBase& context, const char* method)
{
    std::string peer = context.peer();
    const std::lock_guard lock(m_Mutex);
    // The app stays unset for these streams, so they use up no installed app's room and AppsOfPeer
    // does not report them.
    if (CountLocked(Pool::NAMELESS) < POOL_STREAMS)
        return TakeLocked(Pool::NAMELESS, context, method, std::move(peer));
    Refuse("refused " + std::string(method) + " streams under names of no installed app", peer,
           "AppManager: The pool of streams under names of no installed app has %zu streams open, new %s streams "
           "under such names are refused (client %s)",
           POOL_STREAMS, method);
    return std::nullopt;
}

std::optional<StreamWatch::Slot> StreamWatch::OpenUnnamed(grpc::ServerContextBase& context, const char* method)
{
    std::string peer = context.peer();
    const std::lock_guard lock(m_Mutex);
    // The waiting streams per client, with each client's oldest.
    struct Holder {
        const std::string* peer;
        std::size_t count;
        Entry* oldest;
    };
    // Large enough for each waiting stream to belong to a different client, because a new one is
    // taken only below that number or after another was closed.
    std::array<Holder, UNNAMED_STREAMS> holders{};
    std::size_t clients = 0;
    std::size_t waiting = 0;
    std::size_t closing = 0;
    for (Entry& entry : m_Entries) {
        if (entry.context == nullptr || entry.pool != Pool::UNNAMED)
            continue;
        // A closed stream no longer waits for a name, but its entry is in use until the handler
        // ends, so it is counted separately.
        if (entry.cancelled) {
            ++closing;
            continue;
        }
        ++waiting;
        Holder* holder = nullptr;
        for (std::size_t i = 0; i < clients && holder == nullptr; ++i)
            if (*holders[i].peer == entry.peer)
                holder = &holders[i];
        if (holder == nullptr && clients < holders.size()) {
            // Points to the peer text inside the entry, which stays in place because m_Mutex is
            // held throughout.
            holders[clients] = {&entry.peer, 0, nullptr};
            holder = &holders[clients++];
        }
        if (holder == nullptr)
            continue;
        ++holder->count;
        if (holder->oldest == nullptr || entry.openedAt < holder->oldest->openedAt)
            holder->oldest = &entry;
    }
    const Holder* own = nullptr;
    const Holder* most = nullptr;
    for (std::size_t i = 0; i < clients; ++i) {
        const Holder& holder = holders[i];
        if (*holder.peer == peer)
            own = &holder;
        // On equal counts the client with the older stream is chosen: with two clients at 3
        // streams each, the one whose oldest opened first has to give one up.
        if (most == nullptr || holder.count > most->count ||
            (holder.count == most->count && holder.oldest->openedAt < most->oldest->openedAt))
            most = &holder;
    }
    // Two limits apply: one for the waiting streams alone and one for waiting and closing
    // together, so that handlers slow to end cannot pile up behind a waiting pool that looks free.
    if (waiting < UNNAMED_STREAMS && waiting + closing < UNNAMED_STREAMS + UNNAMED_CLOSING)
        return TakeLocked(Pool::UNNAMED, context, method, std::move(peer));

    // The pool is full: a client that has streams waiting gives its own
    // oldest for its new one; a client that has none (an app opening its
    // stream) takes the oldest of the client that holds the most. Closed
    // streams whose handlers have not ended yet bound this; the last
    // UNNAMED_RESERVE of their room is kept for clients that hold none.
    Entry* victim = own != nullptr ? own->oldest : (most != nullptr ? most->oldest : nullptr);
    // A client that already has a stream waiting meets the lower limit first, which leaves the
    // last closing places to newcomers.
    const std::size_t closingBound = own != nullptr ? UNNAMED_CLOSING - UNNAMED_RESERVE : UNNAMED_CLOSING;
    if (victim == nullptr || closing >= closingBound) {
        Refuse("refused " + std::string(method) + " streams waiting for their first message", peer,
               "AppManager: %zu %s streams wait for their first message and %zu closed ones for their end, new ones "
               "are refused (client %s)",
               waiting, method, closing);
        return std::nullopt;
    }
    // Cancelling marks the victim as closing, so the number of waiting streams stays the same once
    // the new one is added.
    Close(*victim, "no app named by a first " + std::string(method) + " while " + std::to_string(UNNAMED_STREAMS) +
                       " streams waited for theirs");
    if (m_Log.AdmitClient(std::string(method) + " streams closed for newer ones before naming an app", victim->peer))
        Log::instance()->addInternal(Logging::WARN,
                                     "AppManager: %zu %s streams wait for their first message, the oldest of client %s "
                                     "is closed for a new one (client %s)",
                                     UNNAMED_STREAMS, method, victim->peer, peer);
    // The victim keeps its entry until its slot ends, so the new stream needs another free one.
    return TakeLocked(Pool::UNNAMED, context, method, std::move(peer));
}

StreamWatch::Naming StreamWatch::Assign(Slot& slot, const std::string& app)
{
    const std::lock_guard lock(m_Mutex);
    Entry& entry = m_Entries[slot.m_Index];
    // The watch may have cancelled the stream while its first message was arriving; naming it now
    // would give an app a stream that is already ending.
    if (entry.cancelled)
        return Naming::CLOSED;
    // The limits are checked again because streams of the app may have opened since this one did.
    // On NO_ROOM the entry stays in the unnamed pool until its slot ends.
    if (!AppHasRoomLocked(app, entry.method, entry.peer))
        return Naming::NO_ROOM;
    if (CountLocked(Pool::APPS) >= MAX_STREAMS) {
        Refuse("refused " + std::string(entry.method) + " streams beyond the bound", entry.peer,
               "AppManager: %zu streams open, new %s streams are refused (client %s)", MAX_STREAMS, entry.method);
        return Naming::NO_ROOM;
    }
    entry.app = app;
    // Leaving the unnamed pool ends the naming deadline, and from here on only the unread bound
    // can close the stream.
    entry.pool = Pool::APPS;
    return Naming::NAMED;
}

// Takes m_Mutex, under which Close calls into gRPC, so by the rule of GrpcLogWatch a log listener
// must not call this. The whole address with its port is compared, so the result concerns one
// connection and not all of a host's.
std::set<std::string> StreamWatch::AppsOfPeer(std::string_view peer)
{
    std::set<std::string> apps;
    const std::lock_guard lock(m_Mutex);
    for (const Entry& entry : m_Entries)
        if (entry.context != nullptr && entry.app && entry.peer == peer)
            apps.insert(*entry.app);
    for (const auto& [endedPeer, app] : m_RecentEnds)
        if (!endedPeer.empty() && endedPeer == peer)
            apps.insert(app);
    return apps;
}

void StreamWatch::Start(std::function<void()> onLook)
{
    const std::lock_guard lock(m_Mutex);
    // A second Start while the thread exists changes nothing, and its onLook is dropped. After
    // Stop the thread can be started again.
    if (m_Thread.joinable())
        return;
    m_Stop = false;
    m_OnLook = std::move(onLook);
    m_Thread = std::thread([this] { Run(); });
}

void StreamWatch::Stop()
{
    {
        // Setting the flag under the lock prevents a lost wake-up: Run either sees it before
        // waiting or is already waiting when notified.
        const std::lock_guard lock(m_Mutex);
        m_Stop = true;
    }
    m_Wake.notify_all();
    // Joined without the lock, since Run needs it to leave its wait. Calling Stop from onLook
    // would make the thread join itself.
    if (m_Thread.joinable())
        m_Thread.join();
    m_Log.Flush(RefusalLog::Clock::now() + m_Log.GetInterval());
}

void StreamWatch::Run()
{
    SetThreadName(ThreadNames::APP_STREAMS);
    std::unique_lock lock(m_Mutex);
    while (!m_Stop) {
        // The bounds are read again before each wait, so a changed bound takes effect after the
        // current period. An early wake-up only causes an extra look.
        m_Wake.wait_for(lock, LookPeriod(std::min(m_UnreadBound.load(), m_NamingBound.load())));
        if (m_Stop)
            break;
        CloseOverdue();
        // Flush and the callback run without the lock, so onLook may call methods that take it,
        // such as AppsOfPeer, and handlers are not held up.
        lock.unlock();
        try {
            m_Log.Flush(RefusalLog::Clock::now());
            if (m_OnLook)
                m_OnLook();
        } catch (const std::exception& e) {
            // A std::exception costs only the rest of this look; the next one follows as usual.
            Log::instance()->addInternal(Logging::ERROR, "AppManager: Stream watch: %s", e.what());
        }
        lock.lock();
    }
}

void StreamWatch::Close(Entry& entry, const std::string& reason)
{
    // The call's handler is still inside the watch (its slot holds the
    // entry): its context and call live. The client gets the reason as the
    // status's message.
    grpc_call_cancel_with_status(entry.context->c_call(), GRPC_STATUS_CANCELLED, reason.c_str(), nullptr);
    // Keeps later looks from cancelling the call again and makes ClosedByWatch return true. The
    // entry itself is freed only by its slot.
    entry.cancelled = true;
}

void StreamWatch::CloseOverdue()
{
    const std::chrono::milliseconds unread = m_UnreadBound.load();
    const std::chrono::milliseconds naming = m_NamingBound.load();
    const std::int64_t now = Now();
    for (Entry& entry : m_Entries) {
        if (entry.context == nullptr || entry.cancelled)
            continue;
        // Streams in the other pools have no naming deadline. One closed here skips the unread
        // check, so it is cancelled and logged once.
        if (entry.pool == Pool::UNNAMED && std::chrono::nanoseconds(now - entry.openedAt) > naming) {
            Close(entry, "no app named by a first " + std::string(entry.method) + " within " +
                             std::to_string(naming.count()) + " ms");
            if (m_Log.AdmitClient(std::string(entry.method) + " streams closed for naming no app", entry.peer))
                Log::instance()->addInternal(Logging::WARN,
                                             "AppManager: The client %s named no app by a first %s within %lld ms, "
                                             "its stream is closed",
                                             entry.peer, entry.method, static_cast<long long>(naming.count()));
            continue;
        }
        // Read once, because the handler may end its write at any moment; a second read could
        // return 0 and give a huge age.
        const std::int64_t since = entry.writeSince.load();
        // A stream without a write in progress is never overdue, however long it idles. With a
        // bound of 5000 ms, a write begun 5000 ms ago still stays and a longer one is closed.
        if (since == 0 || std::chrono::nanoseconds(now - since) <= unread)
            continue;
        Close(entry, "not read for " + std::to_string(unread.count()) + " ms");
        if (m_Log.AdmitClient(std::string(entry.method) + " streams closed for not reading", entry.peer))
            Log::instance()->addInternal(Logging::WARN,
                                         "AppManager: The client of a %s stream has not read for %lld ms, the "
                                         "stream is closed (client %s)",
                                         entry.method, static_cast<long long>(unread.count()), entry.peer);
    }
}

} // namespace Velkor::Apps
