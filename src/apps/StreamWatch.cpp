#include "apps/StreamWatch.h"

#include <pthread.h>

#include <algorithm>

#include "foundation/Log.h"

namespace Velkor::Apps {

namespace {

// How often the watch looks at the writes: a quarter of the bound, within limits.
std::chrono::milliseconds LookPeriod(std::chrono::milliseconds bound)
{
    return std::clamp(bound / 4, std::chrono::milliseconds(10), std::chrono::milliseconds(250));
}

} // namespace

std::int64_t StreamWatch::Now()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

StreamWatch::Slot::~Slot()
{
    if (m_Watch == nullptr)
        return;
    const std::lock_guard lock(m_Watch->m_Mutex);
    Entry& entry = m_Watch->m_Entries[m_Index];
    if (entry.app) {
        m_Watch->m_AppRefusalLogged.erase(*entry.app);
        m_Watch->m_RecentEnds[m_Watch->m_NextEnd] = {std::move(entry.peer), *entry.app};
        m_Watch->m_NextEnd = (m_Watch->m_NextEnd + 1) % RECENT_ENDS;
    }
    entry.peer.clear();
    if (entry.pooled)
        m_Watch->m_PoolRefusalLogged = false;
    entry.app.reset();
    entry.pooled = false;
    entry.context = nullptr;
    entry.writeSince.store(0);
    entry.cancelled = false;
    --m_Watch->m_Open;
}

void StreamWatch::Slot::WriteStarted() { m_Watch->m_Entries[m_Index].writeSince.store(std::max<std::int64_t>(Now(), 1)); }

void StreamWatch::Slot::WriteEnded() { m_Watch->m_Entries[m_Index].writeSince.store(0); }

bool StreamWatch::AppHasRoomLocked(const std::string& app, const char* method)
{
    const auto open = static_cast<std::size_t>(
        std::count_if(m_Entries.begin(), m_Entries.end(),
                      [&](const Entry& entry) { return entry.context != nullptr && entry.app == app; }));
    if (open < MAX_STREAMS_PER_APP)
        return true;
    if (m_AppRefusalLogged.insert(app).second)
        Log::instance()->addInternal(Logging::WARN,
                                     "AppManager: App '%s' has %zu streams open, its new %s streams are refused", app,
                                     MAX_STREAMS_PER_APP, method);
    return false;
}

bool StreamWatch::Assign(Slot& slot, const std::string& app)
{
    const std::lock_guard lock(m_Mutex);
    Entry& entry = m_Entries[slot.m_Index];
    if (!AppHasRoomLocked(app, entry.method))
        return false;
    entry.app = app;
    return true;
}

std::size_t StreamWatch::CountLocked(bool pooled) const
{
    return static_cast<std::size_t>(std::count_if(m_Entries.begin(), m_Entries.end(), [pooled](const Entry& entry) {
        return entry.context != nullptr && entry.pooled == pooled;
    }));
}

StreamWatch::Slot StreamWatch::TakeLocked(std::size_t index, const grpc::ServerContextBase& context,
                                          const char* method)
{
    Entry& entry = m_Entries[index];
    entry.context = &context;
    entry.method = method;
    entry.peer = context.peer();
    entry.writeSince.store(0);
    entry.cancelled = false;
    ++m_Open;
    return Slot(*this, index);
}

std::optional<StreamWatch::Slot> StreamWatch::Open(const grpc::ServerContextBase& context, const char* method,
                                                   const std::string* app)
{
    const std::lock_guard lock(m_Mutex);
    if (app != nullptr && !AppHasRoomLocked(*app, method))
        return std::nullopt;
    if (CountLocked(false) < MAX_STREAMS) {
        for (std::size_t i = 0; i < m_Entries.size(); ++i) {
            if (m_Entries[i].context != nullptr)
                continue;
            if (app != nullptr)
                m_Entries[i].app = *app;
            m_RefusalLogged = false;
            return TakeLocked(i, context, method);
        }
    }
    if (!m_RefusalLogged) {
        m_RefusalLogged = true;
        Log::instance()->addInternal(Logging::WARN, "AppManager: %zu streams open, new %s streams are refused",
                                     MAX_STREAMS, method);
    }
    return std::nullopt;
}

std::optional<StreamWatch::Slot> StreamWatch::OpenPooled(const grpc::ServerContextBase& context, const char* method)
{
    const std::lock_guard lock(m_Mutex);
    if (CountLocked(true) < POOL_STREAMS) {
        for (std::size_t i = 0; i < m_Entries.size(); ++i) {
            if (m_Entries[i].context != nullptr)
                continue;
            m_Entries[i].pooled = true;
            return TakeLocked(i, context, method);
        }
    }
    if (!m_PoolRefusalLogged) {
        m_PoolRefusalLogged = true;
        Log::instance()->addInternal(Logging::WARN,
                                     "AppManager: The pool of streams under names of no installed app has %zu "
                                     "streams open, new %s streams under such names are refused",
                                     POOL_STREAMS, method);
    }
    return std::nullopt;
}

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
    if (m_Thread.joinable())
        return;
    m_Stop = false;
    m_OnLook = std::move(onLook);
    m_Thread = std::thread([this] { Run(); });
}

void StreamWatch::Stop()
{
    {
        const std::lock_guard lock(m_Mutex);
        m_Stop = true;
    }
    m_Wake.notify_all();
    if (m_Thread.joinable())
        m_Thread.join();
}

void StreamWatch::Run()
{
    pthread_setname_np(pthread_self(), "app-streams");
    std::unique_lock lock(m_Mutex);
    while (!m_Stop) {
        m_Wake.wait_for(lock, LookPeriod(m_UnreadBound.load()));
        if (m_Stop)
            break;
        CancelUnread();
        if (m_OnLook) {
            lock.unlock();
            try {
                m_OnLook();
            } catch (const std::exception& e) {
                Log::instance()->addInternal(Logging::ERROR, "AppManager: Stream watch: %s", e.what());
            }
            lock.lock();
        }
    }
}

void StreamWatch::CancelUnread()
{
    const std::chrono::milliseconds bound = m_UnreadBound.load();
    const std::int64_t now = Now();
    for (Entry& entry : m_Entries) {
        const std::int64_t since = entry.writeSince.load();
        if (entry.context == nullptr || entry.cancelled || since == 0 ||
            std::chrono::nanoseconds(now - since) <= bound)
            continue;
        // The call's handler is still inside its write: its context lives.
        entry.context->TryCancel();
        entry.cancelled = true;
        Log::instance()->addInternal(Logging::WARN,
                                     "AppManager: The client of a %s stream has not read for %lld ms, the stream "
                                     "is closed",
                                     entry.method, static_cast<long long>(bound.count()));
    }
}

} // namespace Velkor::Apps
