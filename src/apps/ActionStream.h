#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include <grpcpp/server_context.h>
#include <grpcpp/support/sync_stream.h>

#include "apps/App.h"
#include "apps/StreamWatch.h"
#include "velkorapp.pb.h"

namespace Velkor::Apps {

// The controller's side of one open action stream of an app: its id among
// the app's open streams, the writer thread that delivers the app's queued
// calls and UI updates and the disconnect request, and the sent times of the
// UI updates on this stream.
//
// Construction opens the stream on the app; Close (or destruction) ends the
// writer and closes it there. The read loop of the call and the writer both
// write through Write, one message at a time per stream; no app lock is held
// while a message is written, so a writer blocked by an app that stopped
// reading holds up nobody else (the write ends when the call is cancelled,
// by the app or by the stream watch once its unread bound has passed).
//
// Locks: the stream lock (sent times) before the app's UI lock; the write
// lock alone. The app lock is taken only inside the app's own operations.
class ActionStream {
public:
    using Stream = grpc::ServerReaderWriterInterface<velkorapp::Event, velkorapp::AppAction>;

    // Pause between two writer passes.
    static constexpr std::chrono::milliseconds WRITER_PAUSE{5};
    static constexpr const char* DISCONNECT_REASON = "app disabled";

    // Opens a stream on app; stream (and watch, when given: every write is
    // watched by it) must outlive this object.
    ActionStream(std::shared_ptr<App> app, Stream& stream, StreamWatch::Slot* watch = nullptr);
    ~ActionStream();
    ActionStream(const ActionStream&) = delete;
    ActionStream& operator=(const ActionStream&) = delete;

    App::StreamId GetId() const { return m_Id; }

    // Starts the writer thread. Throws std::system_error when none can be made.
    void StartWriter();
    // Clears the stream flag and waits for the writer to end. Later calls do nothing.
    void StopWriter();
    // StopWriter, then the stream leaves the app's open streams. Later calls do nothing.
    void Close();

    // The UI changes of an action from the app, in order, skipping empty
    // names; each is recorded as sent on this stream, so the app does not get
    // its own change back. Stops early when keepGoing turns false.
    void ApplyUIChanges(const velkorapp::AppAction& action, const std::atomic<bool>& keepGoing);
    // Answers the action's UI state requests in one event.
    void AnswerUIRequest(const velkorapp::AppAction& action);

    // Asks the app to leave ("app disabled"), once per stream.
    void SendDisconnectRequest();
    // Writes the event when it carries UI updates.
    void SendUIUpdates(const velkorapp::Event& event);
    // Writes one message; false when the stream is broken (closed or cancelled).
    bool Write(const velkorapp::Event& event);

private:
    void RunWriter();
    // One pass of the writer; false once the disconnect request went out.
    bool WriterPass();

    const std::shared_ptr<App> m_App;
    Stream& m_Stream;
    StreamWatch::Slot* const m_Watch;
    const App::StreamId m_Id;

    std::atomic<bool> m_Open{true}; // the stream flag
    std::mutex m_PauseMutex;        // the writer's pause, cut short by StopWriter
    std::condition_variable m_PauseCondition;
    std::thread m_Writer;
    bool m_Closed = false;
    std::atomic<bool> m_DisconnectSent{false};

    std::mutex m_StreamMutex; // the stream lock: m_SentTimes
    App::SentTimes m_SentTimes;
    std::mutex m_WriteMutex; // one write at a time on the stream
};

} // namespace Velkor::Apps
