/*
 * Carries messages between the controller and one app over a single stream. Actions from the app
 * come in through ApplyUIChanges and AnswerUIRequest, while a writer thread repeats WriterPass to
 * send queued calls, UI updates and, once the app's run flag is down, the disconnect request. Both
 * sides share m_SentTimes, which tells what is new to this stream, and both send through Write.
 * The queue is not served until StartWriter has been called.
 */
#include "apps/ActionStream.h"

#include <algorithm>
#include <optional>

#include "foundation/Log.h"
#include "foundation/ThreadName.h"

namespace Velkor::Apps {

// Members are initialised in the order of their declaration, so m_App must stay declared before
// m_Id, which calls through it.
ActionStream::ActionStream(std::shared_ptr<App> app, Stream& stream, StreamWatch::Slot* watch)
    : m_App(std::move(app)), m_Stream(stream), m_Watch(watch), m_Id(m_App->OpenStream())
{
}

ActionStream::~ActionStream() { Close(); }

void ActionStream::StartWriter()
{
    m_Writer = std::thread([this] { RunWriter(); });
}

void ActionStream::StopWriter()
{
    {
        // Without this lock the flag could change between the writer's test and its sleep; the
        // wake-up would be missed and the pause would run its full time.
        const std::lock_guard lock(m_PauseMutex);
        m_Open.store(false);
    }
    m_PauseCondition.notify_all();
    if (m_Writer.joinable())
        m_Writer.join();
}

void ActionStream::Close()
{
    // The writer ends first, so that no pass takes events under an id the app has already closed.
    StopWriter();
    if (!m_Closed) {
        m_Closed = true;
        m_App->CloseStream(m_Id);
    }
}

void ActionStream::ApplyUIChanges(const velkorapp::AppAction& action, const std::atomic<bool>& keepGoing)
{
    for (const velkorapp::AppUIElement& change : action.ui_changes()) {
        if (!keepGoing.load())
            return;
        if (change.element_name().empty())
            continue;
        // Held over the save and the note of its time, so that no writer pass runs in between and
        // sends the app its own change.
        const std::lock_guard lock(m_StreamMutex);
        // The time the change stored, taken in its own hold of the UI lock: a
        // client change that lands right after it is newer and still goes out.
        if (const std::optional<App::Clock::time_point> stored = m_App->SaveUIChange(change)) {
            App::Clock::time_point& sent = m_SentTimes[change.element_name()];
            sent = std::max(sent, *stored);
        }
    }
}

void ActionStream::AnswerUIRequest(const velkorapp::AppAction& action)
{
    velkorapp::Event event;
    {
        const std::lock_guard lock(m_StreamMutex);
        m_App->AddRequestedUIElements(event, m_SentTimes, action);
    }
    SendUIUpdates(event);
}

void ActionStream::SendUIUpdates(const velkorapp::Event& event)
{
    if (event.ui_updates_size() > 0)
        Write(event);
}

bool ActionStream::Write(const velkorapp::Event& event)
{
    const std::lock_guard lock(m_WriteMutex);
    return m_Watch != nullptr ? m_Watch->Write(m_Stream, event) : m_Stream.Write(event);
}

void ActionStream::RunWriter()
{
    SetThreadName(ThreadNames::APP_STREAM);
    while (m_Open.load()) {
        try {
            if (!WriterPass())
                return;
        } catch (const std::exception& e) {
            Log::instance()->addInternal(Logging::ERROR, "AppManager: Error in the action stream of app \"%s\": %s",
                                         m_App->GetName(), e.what());
        } catch (...) {
            Log::instance()->addInternal(Logging::ERROR, "AppManager: Error in the action stream of app \"%s\"",
                                         m_App->GetName());
        }
        // A pass that threw also pauses here, so a lasting error is not retried in a tight loop.
        std::unique_lock lock(m_PauseMutex);
        m_PauseCondition.wait_for(lock, WRITER_PAUSE, [this] { return !m_Open.load(); });
    }
}

bool ActionStream::WriterPass()
{
    // Queued calls, in queue order, each once on this stream.
    for (const velkorapp::Event& event : m_App->TakeUnsentEvents(m_Id))
        Write(event);

    velkorapp::Event updates;
    {
        const std::lock_guard lock(m_StreamMutex);
        m_App->AddUpdatedUIElements(updates, m_SentTimes);
    }
    SendUIUpdates(updates);

    // Tested last, so that what this pass gathered goes out before the disconnect request.
    if (m_App->GetRunFlag())
        return true;
    SendDisconnectRequest();
    return false;
}

void ActionStream::SendDisconnectRequest()
{
    if (m_DisconnectSent.exchange(true))
        return;
    velkorapp::Event disconnect;
    disconnect.mutable_disconnect_request()->set_reason(DISCONNECT_REASON);
    Write(disconnect);
}

} // namespace Velkor::Apps
