// The registry's side of the app service VelkorApp: the server's start, the
// six methods and the action streams' read loop.

#include <grpcpp/ext/proto_server_reflection_plugin.h>
#include <grpcpp/resource_quota.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>

#include <optional>
#include <thread>

#include "apps/ActionStream.h"
#include "apps/AppManager.h"
#include "apps/GrpcLogWatch.h"
#include "apps/GrpcUtils.h"
#include "foundation/Log.h"
#include "foundation/RealTimeMemory.h"
#include "programs/ProgramMemory.h"

namespace Velkor::Apps {

namespace {

constexpr int MAX_PORT = 65535;
constexpr int ROBOT_JOINTS = 6;
constexpr int ALL_JOINTS = 9;

// The reply of a method whose robot-side function start-up did not set.
grpc::Status NotAvailable() { return {grpc::StatusCode::UNAVAILABLE, "robot data not available"}; }

// The reply of a stream beyond StreamWatch::MAX_STREAMS.
grpc::Status TooManyStreams() { return {grpc::StatusCode::RESOURCE_EXHAUSTED, "too many open streams"}; }

// The reply of a stream beyond the pool of names of no installed app.
grpc::Status PoolFull()
{
    return {grpc::StatusCode::RESOURCE_EXHAUSTED, "too many open streams under names of no installed app"};
}

// The reply of an action stream while the pool of those waiting for their
// first action is taken.
grpc::Status WaitingStreamsFull()
{
    return {grpc::StatusCode::RESOURCE_EXHAUSTED, "too many action streams waiting for their first action"};
}

// The program variable as the apps see it: a number, or a position with its
// six robot joints, three external joints and pose.
velkorapp::ProgramVariable ToMessage(const std::string& name, const Programs::MemoryPosition& variable)
{
    velkorapp::ProgramVariable message;
    message.set_name(name);
    if (variable.type == Programs::VariableType::NUMBER) {
        message.set_number(variable.value);
    } else if (variable.type == Programs::VariableType::POSITION) {
        auto* position = message.mutable_position();
        position->clear_external_joints();
        auto* both = position->mutable_both();
        const auto& joints = variable.position.jointsSetPoint;
        for (int i = 0; i < ROBOT_JOINTS; ++i)
            both->mutable_robot_joints()->add_joints(joints[static_cast<std::size_t>(i)]);
        for (int i = ROBOT_JOINTS; i < ALL_JOINTS; ++i)
            position->add_external_joints(joints[static_cast<std::size_t>(i)]);
        Utils::convert_to_grpc_type(variable.position.pose, *both->mutable_cartesian());
    }
    return message;
}

} // namespace

void AppManager::StartGrpcServer(std::string address, int port, RobotStateFunction getRobotState,
                                 NewStateWait waitForNewState, VariableLookup getVariable)
{
    if (port < 1 || port > MAX_PORT) {
        Log::instance()->addInternal(Logging::ERROR, "port (\"%d\") is not in range [1 - 65535]. Using default %d",
                                     port, DEFAULT_SERVICE_PORT);
        port = DEFAULT_SERVICE_PORT;
    }
    m_GetRobotState = std::move(getRobotState);
    m_WaitForNewState = std::move(waitForNewState);
    m_GetVariable = std::move(getVariable);
    grpc::reflection::InitProtoReflectionServerBuilderPlugin();
    if (m_GrpcLogListener == 0)
        m_GrpcLogListener = GrpcLogWatch::AddListener([this](int, std::string_view message) {
            if (const std::string_view peer = GrpcLogWatch::TooManyPingsPeer(message); !peer.empty())
                NoteTooManyPings(peer);
        });

    for (int servicePort = port; servicePort < port + SERVICE_PORT_ATTEMPTS; ++servicePort) {
        const std::string listening = address + ":" + std::to_string(servicePort);
        grpc::ServerBuilder builder;
        int bound = 0;
        builder.AddListeningPort(listening, grpc::InsecureServerCredentials(), &bound);
        // Without port sharing a port that any other socket listens on (another
        // controller's server among them) counts as taken.
        builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
        // Pings on idle connections, also while no call is open and however
        // many go unanswered by data, so that a peer that is gone is noticed
        // and its calls (blocked in a read for good otherwise) end.
        builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_TIME_MS, static_cast<int>(m_KeepAlive.time.count()));
        builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, static_cast<int>(m_KeepAlive.timeout.count()));
        builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
        builder.AddChannelArgument(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
        // The apps' own pings, with or without calls open (the permission
        // above covers them too), down to the keep-alive's client interval.
        builder.AddChannelArgument(GRPC_ARG_HTTP2_MIN_RECV_PING_INTERVAL_WITHOUT_DATA_MS,
                                   static_cast<int>(m_KeepAlive.clientPing.count() * 9 / 10));
        // Calls beyond the thread bound are refused, never queued on new threads.
        grpc::ResourceQuota quota("velkorapp");
        quota.SetMaxThreads(MAX_SERVER_THREADS);
        builder.SetResourceQuota(quota);
        // Idle threads kept ready: a burst of calls finds them rather than
        // waiting for new ones.
        builder.SetSyncServerOption(grpc::ServerBuilder::SyncServerOption::MIN_POLLERS, MIN_IDLE_THREADS);
        builder.SetSyncServerOption(grpc::ServerBuilder::SyncServerOption::MAX_POLLERS, MAX_IDLE_THREADS);
        builder.RegisterService(this);
        std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
        if (server && bound != 0) {
            m_Server = std::move(server);
            m_ServicePort.store(servicePort);
            m_StreamWatch.Start([this] {
                LogTooManyPings();
                m_RefusalLog.Flush(RefusalLog::Clock::now());
                m_ConnectionLog.Flush(RefusalLog::Clock::now());
                FlushAppLines();
                // What a refused request of too many names took, or a crowd
                // of streams that has left (gRPC frees it once the calls have
                // ended), goes back to the system: the allocator's arenas
                // keep it otherwise.
                const std::size_t open = m_StreamWatch.OpenStreams();
                if (open > m_StreamsMost) {
                    m_StreamsMost = open;
                } else if (m_StreamsMost >= StreamWatch::UNNAMED_STREAMS && open * 4 <= m_StreamsMost) {
                    m_StreamsMost = open;
                    m_TrimLooks.store(TRIM_LOOKS);
                }
                if (m_TrimLooks.load() > 0) {
                    --m_TrimLooks;
                    TrimFreedMemory();
                }
            });
            Log::instance()->addInternal(Logging::INFO, "gRPC-Server listening on %s", listening);
            return;
        }
        Log::instance()->addInternal(Logging::ERROR, "Could not start gRPC-Server on %s", listening);
    }
    m_ServicePort.store(-1);
}

void AppManager::NoteTooManyPings(std::string_view peer)
{
    const std::lock_guard lock(m_PingMutex);
    if (m_TooManyPings.size() < MAX_NOTED_PEERS)
        m_TooManyPings.emplace_back(peer);
}

void AppManager::LogTooManyPings()
{
    std::vector<std::string> peers;
    {
        const std::lock_guard lock(m_PingMutex);
        peers.swap(m_TooManyPings);
    }
    constexpr const char* KIND = "connections closed for too many pings";
    for (const std::string& peer : peers) {
        const std::set<std::string> apps = m_StreamWatch.AppsOfPeer(peer);
        const long long accepted = static_cast<long long>(m_KeepAlive.clientPing.count());
        if (apps.empty()) {
            if (m_RefusalLog.Admit(KIND, peer, false))
                Log::instance()->addInternal(Logging::WARN,
                                             "AppManager: The client %s pinged more often than the server accepts (a "
                                             "keep-alive ping every %lld ms at most, with or without calls open); "
                                             "gRPC closed its connection (GOAWAY \"too_many_pings\")",
                                             peer, accepted);
            continue;
        }
        for (const std::string& app : apps)
            if (m_RefusalLog.Admit(KIND, app, true))
                Log::instance()->addInternal(Logging::WARN,
                                             "AppManager: App '%s' (client %s) pinged more often than the server "
                                             "accepts (a keep-alive ping every %lld ms at most, with or without calls "
                                             "open); gRPC closed its connection (GOAWAY \"too_many_pings\")",
                                             app, peer, accepted);
    }
}

void AppManager::FlushAppLines()
{
    const std::unique_lock lock(m_AppsMutex, std::try_to_lock);
    if (!lock.owns_lock())
        return;
    const RefusalLog::TimePoint now = RefusalLog::Clock::now();
    for (const auto& [name, app] : m_Apps)
        app->FlushLines(now);
}

bool AppManager::TryGetApp(const std::string& name, std::shared_ptr<App>& app)
{
    const std::unique_lock lock(m_AppsMutex, std::try_to_lock);
    if (!lock.owns_lock())
        return false;
    app = FindLocked(name);
    return true;
}

grpc::Status AppManager::CheckApp(const std::string& name, std::shared_ptr<App>& app, const char* method)
{
    app = GetApp(name);
    if (!app) {
        if (m_RefusalLog.Admit(std::string("refused ") + method + " calls", name, false))
            Log::instance()->addInternal(Logging::ERROR, "AppManager: App '%s' is not known! Closing connection.",
                                         name);
        return grpc::Status::CANCELLED;
    }
    if (!app->GetRunFlag()) {
        if (m_RefusalLog.Admit(std::string("refused ") + method + " calls of a disabled app", app->GetName(), true))
            Log::instance()->addInternal(Logging::ERROR, "AppManager: App '%s' is disabled! Closing connection.",
                                         name);
        return grpc::Status::CANCELLED;
    }
    return grpc::Status::OK;
}

grpc::Status AppManager::ReadPublishedState(const std::string& appName, DataTypes::RobotState& state,
                                            const char* method)
{
    std::shared_ptr<App> app;
    if (grpc::Status status = CheckApp(appName, app, method); !status.ok())
        return status;
    if (!m_GetRobotState)
        return NotAvailable();
    m_GetRobotState(state);
    return grpc::Status::OK;
}

grpc::Status AppManager::GetTCP(grpc::ServerContext*, const velkorapp::GetTCPRequest* request,
                                velkorapp::Matrix44* reply)
{
    DataTypes::RobotState state;
    grpc::Status status = ReadPublishedState(request->app_name(), state, "GetTCP");
    if (status.ok())
        Utils::convert_to_grpc_type(state.pose, *reply);
    return status;
}

grpc::Status AppManager::GetRobotState(grpc::ServerContext*, const velkorapp::RobotStateRequest* request,
                                       velkorapp::RobotState* reply)
{
    DataTypes::RobotState state;
    grpc::Status status = ReadPublishedState(request->app_name(), state, "GetRobotState");
    if (status.ok())
        Utils::convert_to_grpc_type(state, *reply);
    return status;
}

grpc::Status AppManager::GetRobotStateStream(grpc::ServerContext* context, const velkorapp::RobotStateRequest* request,
                                             grpc::ServerWriter<velkorapp::RobotState>* writer)
{
    std::shared_ptr<App> app;
    if (grpc::Status status = CheckApp(request->app_name(), app, "GetRobotStateStream"); !status.ok())
        return status;
    // Counted under the app's own name, whatever the letter case asked.
    std::optional<StreamWatch::Slot> slot = m_StreamWatch.Open(*context, "robot state", app->GetName());
    if (!slot)
        return TooManyStreams();
    if (!m_GetRobotState || !m_WaitForNewState)
        return NotAvailable();
    ++m_StateStreamHandlers;
    struct Leave {
        std::atomic<int>& handlers;
        ~Leave() { --handlers; }
    } leave{m_StateStreamHandlers};
    // One message per publication: each count is written once, and the wait
    // returns at once when a newer state is there.
    DataTypes::RobotState state;
    std::optional<std::uint64_t> sent;
    while (m_Running.load() && !context->IsCancelled()) {
        const std::uint64_t count = m_GetRobotState(state);
        if (!sent || count != *sent) {
            velkorapp::RobotState message;
            Utils::convert_to_grpc_type(state, message);
            if (!slot->Write(*writer, message))
                break;
            sent = count;
        }
        m_WaitForNewState(*sent);
    }
    return grpc::Status::OK;
}

grpc::Status AppManager::GetProgramVariables(grpc::ServerContext* context,
                                             const velkorapp::ProgramVariablesRequest* request,
                                             grpc::ServerWriter<velkorapp::ProgramVariable>* writer)
{
    if (request->variable_names_size() > MAX_VARIABLE_NAMES) {
        if (AdmitRefusal("refused GetProgramVariables requests of too many names", request->app_name()))
            Log::instance()->addInternal(Logging::ERROR,
                                         "AppManager: Refused GetProgramVariables of %d names: at most %d may be "
                                         "asked for in one request",
                                         request->variable_names_size(), MAX_VARIABLE_NAMES);
        m_TrimLooks.store(TRIM_LOOKS);
        return {grpc::StatusCode::INVALID_ARGUMENT, "at most " + std::to_string(MAX_VARIABLE_NAMES) +
                                                        " variable names per request, this one has " +
                                                        std::to_string(request->variable_names_size())};
    }
    // Any name is served. Under an installed app's name the stream counts in
    // that app's share; under any other name (the empty one too) in the pool
    // those names share, so that they never take an installed app's room.
    const std::shared_ptr<App> app = GetApp(request->app_name());
    std::optional<StreamWatch::Slot> slot = app ? m_StreamWatch.Open(*context, "program variable", app->GetName())
                                                : m_StreamWatch.OpenPooled(*context, "program variable");
    if (!slot)
        return app ? TooManyStreams() : PoolFull();
    if (!m_GetVariable)
        return NotAvailable();
    for (const std::string& name : request->variable_names()) {
        if (!m_Running.load() || context->IsCancelled())
            break;
        std::optional<Programs::MemoryPosition> variable;
        try {
            variable.emplace(m_GetVariable(name));
        } catch (const Programs::ProgramMemory::VariableNotDefined&) {
            continue;
        }
        if (!slot->Write(*writer, ToMessage(name, *variable)))
            break;
    }
    return grpc::Status::OK;
}

grpc::Status AppManager::SetProgramVariables(grpc::ServerContext*, const velkorapp::SetProgramVariablesRequest* request,
                                             velkorapp::SetProgramVariablesResponse*)
{
    // One step for the whole request: its writes are applied in their order,
    // no other request's between them; a refused request writes nothing.
    if (!m_Running.load())
        return grpc::Status::OK;
    return SetVariables(request->variables(), request->app_name());
}

grpc::Status AppManager::RecieveActions(grpc::ServerContext* context,
                                        grpc::ServerReaderWriter<velkorapp::Event, velkorapp::AppAction>* stream)
{
    // Until its first action names the app, the stream waits in a pool of
    // its own, bounded in time by the stream watch.
    std::optional<StreamWatch::Slot> slot = m_StreamWatch.OpenUnnamed(*context, "action");
    if (!slot)
        return WaitingStreamsFull();
    velkorapp::AppAction action;
    if (!stream->Read(&action)) {
        // Closed by the watch (logged there, the client has the reason), or
        // by the client, as a client's loop may do many times a second.
        if (slot->ClosedByWatch())
            return grpc::Status::CANCELLED;
        if (m_RefusalLog.AdmitClient("action streams closed before their first action", context->peer()))
            Log::addError("AppManager: Read failed (connection closed?)");
        return grpc::Status::OK;
    }
    std::shared_ptr<App> app;
    if (grpc::Status status = CheckApp(action.app_name(), app, "RecieveActions"); !status.ok())
        return status;
    switch (m_StreamWatch.Assign(*slot, app->GetName())) {
    case StreamWatch::Naming::NAMED:
        break;
    case StreamWatch::Naming::NO_ROOM:
        return TooManyStreams();
    case StreamWatch::Naming::CLOSED:
        return grpc::Status::CANCELLED;
    }

    ActionStream actions(app, *stream, &*slot);
    // An action whose variable writes are refused is refused whole: nothing
    // of it is applied, and the stream ends with the refusal.
    grpc::Status refusal = grpc::Status::OK;
    // An app that reconnects in a loop adds a line or two a second with the counts.
    if (m_ConnectionLog.Admit("connections to the actions api", app->GetName(), true))
        Log::instance()->addInternal(Logging::INFO, "AppManager: App '%s' connected to actions api", app->GetName());
    try {
        actions.StartWriter();
        while (m_Running.load() && app->GetRunFlag()) {
            if (m_Running.load()) {
                refusal = SetVariables(action.set_variables(), app->GetName());
                if (!refusal.ok()) {
                    if (m_RefusalLog.Admit("refused actions", app->GetName(), true))
                        Log::instance()->addInternal(Logging::ERROR,
                                                     "AppManager: Action of app '%s' refused (%s), closing its stream",
                                                     app->GetName(), refusal.error_message());
                    break;
                }
            }
            actions.ApplyUIChanges(action, m_Running);
            for (const std::int64_t id : action.done_functions()) {
                if (!m_Running.load())
                    break;
                app->FunctionIsDone(id);
            }
            actions.AnswerUIRequest(action);
            std::this_thread::sleep_for(ACTION_PAUSE);
            if (!m_Running.load() || !app->GetRunFlag())
                break;
            // Later actions' app names are not examined.
            if (!stream->Read(&action))
                break;
        }
    } catch (const std::exception& e) {
        Log::instance()->addInternal(Logging::ERROR, "AppManager: Exception ocurred: %s", e.what());
    }
    actions.StopWriter();
    // The read loop may see the app disabled before the writer does: the app
    // is asked to leave all the same.
    if (!app->GetRunFlag())
        actions.SendDisconnectRequest();
    if (m_ConnectionLog.Admit("disconnections from the actions api", app->GetName(), true))
        Log::instance()->addInternal(Logging::INFO, "AppManager: App '%s' disconnected from actions api",
                                     app->GetName());
    actions.Close();
    if (!refusal.ok())
        return refusal;
    return app->GetRunFlag() ? grpc::Status::OK : grpc::Status::CANCELLED;
}

} // namespace Velkor::Apps
