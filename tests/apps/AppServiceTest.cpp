// The app service on a real gRPC server on 127.0.0.1 with clients from the
// generated stubs: the server's start on its ports with reflection, the app
// check, the robot state (once and as a stream), program variables, and the
// action stream with calls, UI updates, disabling and the registry's end.

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/generic/generic_stub.h>
#include <gtest/gtest.h>

#include "AppServiceSupport.h"
#include "apps/GrpcUtils.h"
#include "support/NetworkNamespace.h"

namespace {

using namespace AppTest;
using Velkor::Apps::App;
using Velkor::Apps::AppManager;
using Velkor::Apps::StreamWatch;
using Velkor::Logging::ERROR;
using Velkor::Logging::INFO;
using namespace std::chrono_literals;

// Ten consecutive ports of 127.0.0.1, each with a listening socket on it.
class TenListeningPorts {
public:
    TenListeningPorts()
    {
        for (int attempt = 0; attempt < 50 && m_Sockets.empty(); ++attempt) {
            const VelkorTest::HeldPort probe;
            const int base = probe.Port() + 1;
            if (base + 10 > 65535)
                continue;
            for (int port = base; port < base + 10; ++port) {
                const int socket = Listen(port);
                if (socket < 0) {
                    CloseAll();
                    break;
                }
                m_Sockets.push_back(socket);
            }
            if (!m_Sockets.empty())
                m_Base = base;
        }
        if (m_Sockets.empty())
            throw std::runtime_error("found no ten free ports in a row");
    }
    ~TenListeningPorts() { CloseAll(); }

    int Base() const { return m_Base; }

private:
    static int Listen(int port)
    {
        const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int reuse = 1;
        const sockaddr_in address = VelkorTest::LoopbackAddress(port);
        if (::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse) != 0 ||
            ::bind(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(socket, 5) != 0) {
            ::close(socket);
            return -1;
        }
        return socket;
    }

    void CloseAll()
    {
        for (const int socket : m_Sockets)
            ::close(socket);
        m_Sockets.clear();
    }

    std::vector<int> m_Sockets;
    int m_Base = 0;
};

// The services the server's reflection lists: the raw answer to list_services.
std::string ReflectionAnswer(int port)
{
    const auto channel =
        grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials());
    grpc::GenericStub stub(channel);
    grpc::ClientContext context;
    SetDeadline(context);
    grpc::CompletionQueue queue;
    const auto step = [&queue](int expected) {
        void* tag = nullptr;
        bool ok = false;
        return queue.Next(&tag, &ok) && ok && tag == reinterpret_cast<void*>(static_cast<intptr_t>(expected));
    };
    const auto tag = [](int n) { return reinterpret_cast<void*>(static_cast<intptr_t>(n)); };
    auto call = stub.PrepareCall(&context, "/grpc.reflection.v1alpha.ServerReflection/ServerReflectionInfo", &queue);
    std::string answer;
    call->StartCall(tag(1));
    if (step(1)) {
        const char request[] = {0x3A, 0x00}; // list_services: ""
        grpc::Slice slice(request, sizeof request);
        grpc::ByteBuffer out(&slice, 1);
        call->Write(out, tag(2));
        grpc::ByteBuffer in;
        if (step(2)) {
            call->Read(&in, tag(3));
            if (step(3)) {
                std::vector<grpc::Slice> slices;
                in.Dump(&slices);
                for (const grpc::Slice& piece : slices)
                    answer.append(reinterpret_cast<const char*>(piece.begin()), piece.size());
            }
        }
    }
    context.TryCancel();
    grpc::Status status;
    call->Finish(&status, tag(4));
    void* ignored = nullptr;
    bool ok = false;
    while (queue.Next(&ignored, &ok) && ignored != tag(4)) {
    }
    queue.Shutdown();
    while (queue.Next(&ignored, &ok)) {
    }
    return answer;
}

AppManager::RobotStateFunction NoState()
{
    return [](DataTypes::RobotState&) { return std::uint64_t{0}; };
}

} // namespace

// ---- the server's start ----

TEST(AppServiceStart, ListensOnTheGivenPortAndOffersReflection)
{
    VelkorTest::TempDir tmp;
    LogCollector log;
    const VelkorTest::HeldPort held;
    AppManager registry(tmp.Path());
    registry.StartGrpcServer("127.0.0.1", held.Port(), NoState(), nullptr, nullptr);
    ASSERT_EQ(registry.GetServicePort(), held.Port());
    EXPECT_EQ(log.Count(INFO, "gRPC-Server listening on 127.0.0.1:" + std::to_string(held.Port())), 1);
    EXPECT_NE(ReflectionAnswer(held.Port()).find("velkorapp.VelkorApp"), std::string::npos);

    // Another registry's server does not share the port.
    VelkorTest::TempDir otherRoot;
    AppManager other(otherRoot.Path());
    other.StartGrpcServer("127.0.0.1", held.Port(), NoState(), nullptr, nullptr);
    EXPECT_NE(other.GetServicePort(), held.Port());
    EXPECT_EQ(log.Count(ERROR, "Could not start gRPC-Server on 127.0.0.1:" + std::to_string(held.Port())), 1);

    registry.EndProcessSteps();
    EXPECT_EQ(log.Count(INFO, "Stopped gRPC server."), 1);
}

TEST(AppServiceStart, PortOutsideTheRangeMeansTheDefault)
{
    // In a network of its own, TEST-NET-1 is surely no interface's address.
    if (!VelkorTest::InOwnNetworkNamespace())
        return;
    for (const int port : {70000, 0}) {
        SCOPED_TRACE(port);
        VelkorTest::TempDir tmp;
        LogCollector log;
        AppManager registry(tmp.Path());
        // An address of no interface: the ports are tried, none of them is
        // taken, each bind fails.
        registry.StartGrpcServer("192.0.2.1", port, NoState(), nullptr, nullptr);
        EXPECT_EQ(log.Count(ERROR, "port (\"" + std::to_string(port) +
                                       "\") is not in range [1 - 65535]. Using default 5000"),
                  1);
        // The first address tried is the default port's.
        EXPECT_EQ(log.Count(ERROR, "Could not start gRPC-Server on 192.0.2.1:5000"), 1);
        EXPECT_EQ(registry.GetServicePort(), -1);
    }
}

TEST(AppServiceStart, TenTakenPortsLeaveNoServer)
{
    VelkorTest::TempDir tmp;
    LogCollector log;
    const TenListeningPorts taken;
    AppManager registry(tmp.Path());
    registry.StartGrpcServer("127.0.0.1", taken.Base(), NoState(), nullptr, nullptr);
    EXPECT_EQ(registry.GetServicePort(), -1);
    for (int port = taken.Base(); port < taken.Base() + 10; ++port)
        EXPECT_EQ(log.Count(ERROR, "Could not start gRPC-Server on 127.0.0.1:" + std::to_string(port)), 1);
    registry.EndProcessSteps();
}

// ---- the app check and the robot state ----

class AppServiceTest : public ServiceFixture {};

class DisabledAppServiceTest : public ServiceFixture {
protected:
    void SetUp() override { Start(false); }
};

// Each checked method with this app name: its status.
std::vector<grpc::StatusCode> CheckedMethodStatuses(velkorapp::VelkorApp::Stub& stub, const std::string& name)
{
    std::vector<grpc::StatusCode> codes;
    {
        grpc::ClientContext context;
        SetDeadline(context);
        velkorapp::GetTCPRequest request;
        request.set_app_name(name);
        velkorapp::Matrix44 reply;
        codes.push_back(stub.GetTCP(&context, request, &reply).error_code());
    }
    velkorapp::RobotStateRequest request;
    request.set_app_name(name);
    {
        grpc::ClientContext context;
        SetDeadline(context);
        velkorapp::RobotState reply;
        codes.push_back(stub.GetRobotState(&context, request, &reply).error_code());
    }
    {
        grpc::ClientContext context;
        SetDeadline(context);
        auto reader = stub.GetRobotStateStream(&context, request);
        velkorapp::RobotState reply;
        while (reader->Read(&reply)) {
        }
        codes.push_back(reader->Finish().error_code());
    }
    {
        ActionClient client(stub, name);
        client.Send();
        codes.push_back(client.WaitForEnd().error_code());
    }
    return codes;
}

TEST_F(AppServiceTest, UnknownAppIsRefusedByEveryCheckedMethod)
{
    EXPECT_EQ(CheckedMethodStatuses(*stub, "nosuch"), std::vector<grpc::StatusCode>(4, grpc::StatusCode::CANCELLED));
    EXPECT_EQ(log.Count(ERROR, "AppManager: App 'nosuch' is not known! Closing connection."), 4);
}

TEST_F(DisabledAppServiceTest, DisabledAppIsRefusedByEveryCheckedMethod)
{
    EXPECT_EQ(CheckedMethodStatuses(*stub, "demo"), std::vector<grpc::StatusCode>(4, grpc::StatusCode::CANCELLED));
    EXPECT_EQ(log.Count(ERROR, "AppManager: App 'demo' is disabled! Closing connection."), 4);
}

TEST_F(AppServiceTest, ToolPoseAndStateOfThePublishedState)
{
    publisher.Publish();
    publisher.Publish();
    DataTypes::RobotState published;
    publisher.Get(published);

    grpc::ClientContext tcpContext;
    SetDeadline(tcpContext);
    velkorapp::GetTCPRequest tcpRequest;
    tcpRequest.set_app_name("demo");
    velkorapp::Matrix44 pose;
    ASSERT_TRUE(stub->GetTCP(&tcpContext, tcpRequest, &pose).ok());
    ASSERT_EQ(pose.data_size(), 16);
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(pose.data(i), published.pose(i / 4, i % 4)) << i;

    grpc::ClientContext stateContext;
    SetDeadline(stateContext);
    velkorapp::RobotStateRequest stateRequest;
    stateRequest.set_app_name("demo");
    velkorapp::RobotState state;
    ASSERT_TRUE(stub->GetRobotState(&stateContext, stateRequest, &state).ok());
    velkorapp::RobotState expected;
    Velkor::Utils::convert_to_grpc_type(published, expected);
    EXPECT_EQ(state.SerializeAsString(), expected.SerializeAsString());
}

// The publication count a streamed state carries (stamped into joint 1).
int CountOf(const velkorapp::RobotState& state) { return static_cast<int>(state.joints(0).position().target_position()); }

TEST_F(AppServiceTest, StateStreamSendsEachPublicationOnce)
{
    grpc::ClientContext context;
    SetDeadline(context, 60s);
    velkorapp::RobotStateRequest request;
    request.set_app_name("demo");
    auto reader = stub->GetRobotStateStream(&context, request);
    velkorapp::RobotState state;

    // In step with the cycle: each publication arrives, once, in order.
    ASSERT_TRUE(reader->Read(&state));
    EXPECT_EQ(CountOf(state), 0);
    for (int count = 1; count <= 50; ++count) {
        publisher.Publish();
        ASSERT_TRUE(reader->Read(&state));
        ASSERT_EQ(CountOf(state), count);
    }
    // With the cycle running freely no state comes twice or out of order.
    publisher.Run(2ms);
    int last = 50;
    for (int i = 0; i < 200; ++i) {
        ASSERT_TRUE(reader->Read(&state));
        ASSERT_GT(CountOf(state), last);
        last = CountOf(state);
    }
    publisher.Stop();
    context.TryCancel();
    while (reader->Read(&state)) {
    }
    EXPECT_EQ(reader->Finish().error_code(), grpc::StatusCode::CANCELLED);
}

TEST_F(AppServiceTest, CancelledStateStreamsLeaveNoHandlerBehind)
{
    // Nothing is published: each handler waits in its bounded wait when the client leaves.
    velkorapp::RobotStateRequest request;
    request.set_app_name("demo");
    for (int round = 0; round < 100; ++round) {
        // Handlers still in their wait hold stream slots: keep well below the
        // app's share of the streams, so that no stream of this test is refused.
        ASSERT_TRUE(VelkorTest::WaitUntil(
            [this] { return registry->StateStreamHandlers() < static_cast<int>(StreamWatch::MAX_STREAMS_PER_APP / 2); },
            30s))
            << round;
        grpc::ClientContext context;
        SetDeadline(context);
        auto reader = stub->GetRobotStateStream(&context, request);
        velkorapp::RobotState state;
        ASSERT_TRUE(reader->Read(&state)) << round;
        context.TryCancel();
        while (reader->Read(&state)) {
        }
        reader->Finish();
    }
    // Each handler leaves at the end of its bounded wait; one that outlived its
    // client would hold a server thread until the end of the registry.
    EXPECT_TRUE(VelkorTest::WaitUntil([this] { return registry->StateStreamHandlers() == 0; }, 30s))
        << registry->StateStreamHandlers() << " handlers left";
    grpc::ClientContext context;
    SetDeadline(context, 30s);
    velkorapp::RobotState state;
    EXPECT_TRUE(stub->GetRobotState(&context, request, &state).ok());
    // The end finds no stream handler left to wait for.
    auto ended = std::async(std::launch::async, [this] { registry->EndProcessSteps(); });
    EXPECT_EQ(ended.wait_for(10s), std::future_status::ready);
}

// ---- program variables ----

// Under any app name: an installed one, the empty one, one not installed.
TEST_F(AppServiceTest, ProgramVariablesAreReadByNameUnderAnyAppName)
{
    memory.SetVariableSingle("counter", 7.5, true);
    memory.SetVariablePosJoint("p1", 1, 2, 3, 4, 5, 6, 7, 8, 9, true);
    for (const char* app : {"demo", "", "nosuch"}) {
        SCOPED_TRACE(std::string("app '") + app + "'");
        grpc::ClientContext context;
        SetDeadline(context);
        velkorapp::ProgramVariablesRequest request;
        request.set_app_name(app);
        for (const char* name : {"counter", "nosuch", "p1"})
            request.add_variable_names(name);
        auto reader = stub->GetProgramVariables(&context, request);
        std::vector<velkorapp::ProgramVariable> variables;
        for (velkorapp::ProgramVariable variable; reader->Read(&variable);)
            variables.push_back(variable);
        ASSERT_TRUE(reader->Finish().ok());
        ASSERT_EQ(variables.size(), 2u);
        EXPECT_EQ(variables[0].name(), "counter");
        EXPECT_EQ(variables[0].number(), 7.5);
        const auto& position = variables[1].position();
        EXPECT_EQ(variables[1].name(), "p1");
        ASSERT_TRUE(position.has_both());
        ASSERT_EQ(position.both().robot_joints().joints_size(), 6);
        EXPECT_EQ(position.both().robot_joints().joints(5), 6.0);
        ASSERT_EQ(position.external_joints_size(), 3);
        EXPECT_EQ(position.external_joints(2), 9.0);
        EXPECT_EQ(position.both().cartesian().data_size(), 16);
    }
    EXPECT_TRUE(log.Texts(ERROR).empty());
}

// A request may ask for MAX_VARIABLE_NAMES names; one with more is refused
// whole, the status naming the bound.
TEST_F(AppServiceTest, ProgramVariableRequestsBeyondTheBoundOfNamesAreRefused)
{
    memory.SetVariableSingle("counter", 1, true);
    for (const int names : {AppManager::MAX_VARIABLE_NAMES, AppManager::MAX_VARIABLE_NAMES + 1}) {
        SCOPED_TRACE(names);
        grpc::ClientContext context;
        SetDeadline(context, std::chrono::seconds(60));
        velkorapp::ProgramVariablesRequest request;
        request.set_app_name("demo");
        for (int i = 0; i < names; ++i)
            request.add_variable_names("counter");
        auto reader = stub->GetProgramVariables(&context, request);
        int read = 0;
        for (velkorapp::ProgramVariable variable; reader->Read(&variable);)
            ++read;
        const grpc::Status status = reader->Finish();
        if (names == AppManager::MAX_VARIABLE_NAMES) {
            EXPECT_TRUE(status.ok()) << status.error_message();
            EXPECT_EQ(read, names);
        } else {
            EXPECT_EQ(status.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
            EXPECT_EQ(status.error_message(), "at most 10000 variable names per request, this one has 10001");
            EXPECT_EQ(read, 0);
        }
    }
    EXPECT_EQ(log.Count(ERROR, "AppManager: Refused GetProgramVariables of 10001 names: at most 10000 may be asked "
                               "for in one request"),
              1);
}

TEST_F(AppServiceTest, VariableWritesOfAnyAppNameAreQueued)
{
    grpc::ClientContext context;
    SetDeadline(context);
    velkorapp::SetProgramVariablesRequest request;
    request.set_app_name("nosuch");
    auto* variable = request.add_variables();
    variable->set_name("fromapp");
    variable->set_number(3);
    velkorapp::SetProgramVariablesResponse reply;
    ASSERT_TRUE(stub->SetProgramVariables(&context, request, &reply).ok());
    EXPECT_FALSE(memory.HasVariable("fromapp"));
    EXPECT_TRUE(registry->UpdateProgramMemory(memory));
    EXPECT_EQ(memory.GetVariable("fromapp").value, 3.0);
}

// A value that is not finite refuses the whole request, naming the variable:
// nothing of it is written, over SetProgramVariables and on the action
// stream, which ends with the refusal.
TEST_F(AppServiceTest, AWriteOfAValueThatIsNotFiniteRefusesTheWholeRequest)
{
    const auto number = [](auto& message, const std::string& name, double value) {
        auto* variable = message.add_variables();
        variable->set_name(name);
        variable->set_number(value);
    };
    // The service's reply as the server gives it: a unary call's error
    // message reaches the client through gRPC's own threads, whose hand-over
    // the thread checker cannot see.
    grpc::ServerContext context;
    velkorapp::SetProgramVariablesRequest request;
    request.set_app_name("demo");
    number(request, "a", 1);
    number(request, "b", std::numeric_limits<double>::quiet_NaN());
    number(request, "c", std::numeric_limits<double>::infinity());
    velkorapp::SetProgramVariablesResponse reply;
    const grpc::Status status = registry->SetProgramVariables(&context, &request, &reply);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
    EXPECT_NE(status.error_message().find("\"b\""), std::string::npos) << status.error_message();

    ActionClient client(*stub, "demo");
    velkorapp::AppAction action;
    auto* fine = action.add_set_variables();
    fine->set_name("d");
    fine->set_number(4);
    auto* bad = action.add_set_variables();
    bad->set_name("e");
    bad->set_number(-std::numeric_limits<double>::infinity());
    *action.add_ui_changes() = TextUpdate("speed", "25");
    ASSERT_TRUE(client.Send(action));
    const grpc::Status ended = client.WaitForEnd();
    EXPECT_EQ(ended.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
    EXPECT_NE(ended.error_message().find("\"e\""), std::string::npos) << ended.error_message();
    EXPECT_EQ(log.Count(ERROR, "AppManager: Action of app 'demo' refused (" + ended.error_message() +
                                   "), closing its stream"),
              1);
    // The second refusal of a value by "demo" is counted, not logged.
    EXPECT_EQ(log.Count(ERROR, "AppManager: Refused write of program variable \"b\": a value is not finite"), 1);
    EXPECT_EQ(log.Count(ERROR, "AppManager: Refused write of program variable \"e\": a value is not finite"), 0);
    registry->Refusals().Flush(Velkor::Apps::RefusalLog::Clock::now() + Velkor::Apps::RefusalLog::INTERVAL);
    EXPECT_EQ(log.Count(ERROR, "AppManager: 1 more refused program variable values (app 'demo') were not logged"), 1);

    registry->UpdateProgramMemory(memory);
    for (const char* name : {"a", "b", "c", "d", "e"})
        EXPECT_FALSE(memory.HasVariable(name)) << name;
    EXPECT_EQ(Demo()->GetCurrentUIState("speed").GetCurrentState().state().textfield_state().current_text(), "10");
}

// An app's "ready" flag written after its data, in one request and in two,
// with names against byte order: whoever reads the flag set finds every
// value written before it.
TEST_F(AppServiceTest, VariableWritesAreAppliedInTheOrderSent)
{
    constexpr int DATA = 400;
    const auto name = [](int i) {
        const std::string digits = std::to_string(i);
        return "zdata" + std::string(3 - digits.size(), '0') + digits;
    };
    const auto send = [this](const std::vector<std::pair<std::string, double>>& writes) {
        grpc::ClientContext context;
        SetDeadline(context);
        velkorapp::SetProgramVariablesRequest request;
        for (const auto& [variable, value] : writes) {
            auto* write = request.add_variables();
            write->set_name(variable);
            write->set_number(value);
        }
        velkorapp::SetProgramVariablesResponse reply;
        ASSERT_TRUE(stub->SetProgramVariables(&context, request, &reply).ok());
    };
    // Ticks until the flag reads ready; after each tick the flag is read
    // first, then the data, over gRPC.
    const auto tickUntilReady = [&](double ready, double data) {
        for (int tick = 0; tick < 1000; ++tick) {
            const bool drained = registry->UpdateProgramMemory(memory);
            grpc::ClientContext context;
            SetDeadline(context);
            velkorapp::ProgramVariablesRequest request;
            request.set_app_name("demo");
            request.add_variable_names("aready");
            for (int i = 0; i < DATA; ++i)
                request.add_variable_names(name(i));
            auto reader = stub->GetProgramVariables(&context, request);
            std::vector<velkorapp::ProgramVariable> read;
            for (velkorapp::ProgramVariable variable; reader->Read(&variable);)
                read.push_back(variable);
            ASSERT_TRUE(reader->Finish().ok());
            if (read.empty() || read[0].name() != "aready" || read[0].number() != ready) {
                ASSERT_FALSE(drained) << "the flag never read ready";
                continue;
            }
            ASSERT_EQ(read.size(), static_cast<std::size_t>(DATA) + 1) << "flag ready at tick " << tick;
            for (int i = 0; i < DATA; ++i)
                ASSERT_EQ(read[i + 1].number(), data) << read[i + 1].name() << ", tick " << tick;
            return;
        }
        FAIL() << "the flag never read ready";
    };

    std::vector<std::pair<std::string, double>> writes;
    for (int i = 0; i < DATA; ++i)
        writes.emplace_back(name(i), 7);
    writes.emplace_back("aready", 1);
    send(writes);
    tickUntilReady(1, 7);

    writes.pop_back();
    for (auto& write : writes)
        write.second = 8;
    send(writes);
    send({{"aready", 2}});
    tickUntilReady(2, 8);
}

// ---- the action stream ----

TEST_F(AppServiceTest, ActionStreamClosedBeforeItsFirstActionEndsOk)
{
    ActionClient client(*stub, "demo");
    EXPECT_TRUE(client.Finish().ok());
    EXPECT_EQ(log.Count(ERROR, "AppManager: Read failed (connection closed?)"), 1);
}

TEST_F(AppServiceTest, ActionsAreApplied)
{
    const std::shared_ptr<App> app = Demo();
    app->SaveUIChange(CheckboxUpdate("flag", true));
    // Calls 0 to 5; the app reports 5 done twice, the second time in the high bits' disguise.
    std::vector<std::shared_ptr<velkorapp::AppFunction>> instances;
    std::vector<int> completed;
    std::mutex completedMutex;
    const auto start = [&] {
        instances.push_back(std::make_shared<velkorapp::AppFunction>(app->GetFunctions().at("f")));
        return app->StartAppFunction(instances.back(), [&, id = static_cast<int>(instances.size()) - 1](bool done) {
            const std::lock_guard lock(completedMutex);
            completed.push_back(done ? id : -1);
        });
    };
    for (int i = 0; i < 6; ++i)
        start();

    ActionClient client(*stub, "demo");
    velkorapp::AppAction action;
    auto* variable = action.add_set_variables();
    variable->set_name("counter");
    variable->set_number(4);
    *action.add_ui_changes() = TextUpdate("", "ignored");
    *action.add_ui_changes() = TextUpdate("speed", "25");
    action.add_done_functions(5);
    action.add_request_ui_state("flag");
    action.add_request_ui_state("speed");
    ASSERT_TRUE(client.Send(action));
    ASSERT_TRUE(log.WaitFor(INFO, "AppManager: App 'demo' connected to actions api"));
    ASSERT_TRUE(WaitUntil([&] {
        const std::lock_guard lock(completedMutex);
        return completed.size() == 1;
    }));
    EXPECT_EQ(completed, std::vector<int>{5});
    EXPECT_FALSE(app->IsAppFunctionRunning(5));

    // The answer to the request: one event with both elements.
    ASSERT_TRUE(WaitUntil([&] {
        for (const velkorapp::Event& event : client.Events())
            if (event.ui_updates_size() == 2)
                return true;
        return false;
    }));
    EXPECT_EQ(log.Count(ERROR, "Received empty ui change (element \"\")!  app: \"demo\""), 0);
    EXPECT_TRUE(registry->UpdateProgramMemory(memory));
    EXPECT_EQ(memory.GetVariable("counter").value, 4.0);

    start(); // id 5 again
    velkorapp::AppAction high;
    high.add_done_functions((std::int64_t{1} << 32) + 5);
    ASSERT_TRUE(client.Send(high));
    ASSERT_TRUE(WaitUntil([&] {
        const std::lock_guard lock(completedMutex);
        return completed.size() == 2;
    }));
    EXPECT_EQ(completed, (std::vector<int>{5, 6}));

    EXPECT_TRUE(client.Finish().ok());
    EXPECT_TRUE(log.WaitFor(INFO, "AppManager: App 'demo' disconnected from actions api"));
}

// The text states of element speed among the UI updates of events.
std::vector<std::string> SpeedTexts(const std::vector<velkorapp::Event>& events)
{
    std::vector<std::string> texts;
    for (const velkorapp::Event& event : events)
        for (const auto& update : event.ui_updates())
            if (update.element_name() == "speed" && update.state().has_textfield_state())
                texts.push_back(update.state().textfield_state().current_text());
    return texts;
}

TEST_F(AppServiceTest, UiChangesReachTheAppButNotItsOwn)
{
    const std::shared_ptr<App> app = Demo();
    ActionClient client(*stub, "demo");
    ASSERT_TRUE(client.Send());
    ASSERT_TRUE(log.WaitFor(INFO, "AppManager: App 'demo' connected to actions api"));

    app->SaveUIChange(TextUpdate("speed", "client"));
    ASSERT_TRUE(WaitUntil([&] { return SpeedTexts(client.Events()) == std::vector<std::string>{"client"}; }));

    velkorapp::AppAction own;
    *own.add_ui_changes() = TextUpdate("speed", "own");
    own.add_request_ui_state("flag"); // flag is not saved: the marker is the loop having passed
    ASSERT_TRUE(client.Send(own));
    ASSERT_TRUE(WaitUntil([&] {
        const std::lock_guard lock(app->GetUiMutex());
        return app->GetCurrentUIState("speed").GetCurrentState().state().textfield_state().current_text() == "own";
    }));
    // A later client change goes out; the app's own one never came back before it.
    app->SaveUIChange(TextUpdate("speed", "later"));
    ASSERT_TRUE(WaitUntil([&] { return SpeedTexts(client.Events()).size() == 2; }));
    EXPECT_EQ(SpeedTexts(client.Events()), (std::vector<std::string>{"client", "later"}));
}

TEST_F(AppServiceTest, ClientChangeRacingTheAppsOwnAlwaysReachesIt)
{
    const std::shared_ptr<App> app = Demo();
    app->SaveUIChange(CheckboxUpdate("flag", true));
    ActionClient client(*stub, "demo");
    ASSERT_TRUE(client.Send());
    ASSERT_TRUE(log.WaitFor(INFO, "AppManager: App 'demo' connected to actions api"));
    // What the app has received so far: the flag updates and the last speed text.
    std::size_t seen = 0;
    int markers = 0;
    std::string lastSpeed;
    const auto receive = [&] {
        for (const velkorapp::Event& event : client.Events(seen)) {
            ++seen;
            for (const auto& update : event.ui_updates()) {
                markers += update.element_name() == "flag" ? 1 : 0;
                if (update.element_name() == "speed")
                    lastSpeed = update.state().textfield_state().current_text();
            }
        }
    };
    const auto savedSpeed = [&] {
        const std::lock_guard lock(app->GetUiMutex());
        return app->GetCurrentUIState("speed").GetCurrentState().state().textfield_state().current_text();
    };
    // The writer's first pass sends flag's saved state: from then on each
    // flag update is an answer to a request.
    ASSERT_TRUE(WaitUntil([&] {
        receive();
        return markers == 1;
    }));
    for (int round = 0; round < 1000; ++round) {
        const std::string own = "app" + std::to_string(round);
        const std::string theirs = "client" + std::to_string(round);
        velkorapp::AppAction action;
        *action.add_ui_changes() = TextUpdate("speed", own);
        action.add_request_ui_state("flag"); // answered after the change is saved
        const int before = markers;
        std::thread clientChange([&] { app->SaveUIChange(TextUpdate("speed", theirs)); });
        ASSERT_TRUE(client.Send(action));
        clientChange.join();
        ASSERT_TRUE(WaitUntil([&] {
            receive();
            return markers > before;
        })) << round;
        // When the client's change is the element's state, the app gets it.
        if (savedSpeed() == theirs) {
            ASSERT_TRUE(WaitUntil([&] {
                receive();
                return lastSpeed == theirs;
            })) << round;
        }
    }
}

TEST_F(AppServiceTest, QueuedCallsReachEveryStreamOnceInOrder)
{
    const std::shared_ptr<App> app = Demo();
    std::vector<std::shared_ptr<velkorapp::AppFunction>> instances;
    const auto start = [&] {
        instances.push_back(std::make_shared<velkorapp::AppFunction>(app->GetFunctions().at("f")));
        app->StartAppFunction(instances.back(), [](bool) {});
    };
    ActionClient first(*stub, "demo");
    ActionClient second(*stub, "demo");
    ASSERT_TRUE(first.Send());
    ASSERT_TRUE(second.Send());
    ASSERT_TRUE(WaitUntil([&] { return app->OpenStreamCount() == 2; }));
    start();
    start();
    start();
    const auto callIds = [](const std::vector<velkorapp::Event>& events) {
        std::vector<std::int64_t> ids;
        for (const velkorapp::Event& event : events)
            if (event.has_function())
                ids.push_back(event.function().call_id());
        return ids;
    };
    for (ActionClient* client : {&first, &second}) {
        ASSERT_TRUE(WaitUntil([&] { return callIds(client->Events()).size() >= 3; }));
        EXPECT_EQ(callIds(client->Events()), (std::vector<std::int64_t>{0, 1, 2}));
    }
    // Written by both: the queue is empty again.
    ASSERT_TRUE(WaitUntil([&] {
        bool empty = false;
        app->VisitEventQueue([&](auto& queue) { empty = queue.empty(); });
        return empty;
    }));
    // With one of them gone, later calls go to the other.
    EXPECT_TRUE(second.Finish().ok());
    start();
    ASSERT_TRUE(WaitUntil([&] { return callIds(first.Events()).size() >= 4; }));
    EXPECT_EQ(callIds(first.Events()), (std::vector<std::int64_t>{0, 1, 2, 3}));

    // A call queued while no stream is open waits for the app to come back.
    EXPECT_TRUE(first.Finish().ok());
    start();
    ActionClient again(*stub, "demo");
    ASSERT_TRUE(again.Send());
    ASSERT_TRUE(WaitUntil([&] { return !callIds(again.Events()).empty(); }));
    EXPECT_EQ(callIds(again.Events()), std::vector<std::int64_t>{4});
}

TEST_F(AppServiceTest, DisablingTheAppSendsOneDisconnectRequest)
{
    ActionClient client(*stub, "demo");
    ASSERT_TRUE(client.Send());
    ASSERT_TRUE(log.WaitFor(INFO, "AppManager: App 'demo' connected to actions api"));
    registry->DisableApp("demo");
    ASSERT_TRUE(client.WaitForEvents(1));
    // The app leaves when asked to.
    EXPECT_EQ(client.Finish().error_code(), grpc::StatusCode::CANCELLED);
    const std::vector<velkorapp::Event> events = client.Events();
    ASSERT_EQ(events.size(), 1u);
    ASSERT_TRUE(events[0].has_disconnect_request());
    EXPECT_EQ(events[0].disconnect_request().reason(), "app disabled");
}

TEST_F(AppServiceTest, AnAppThatStopsReadingHoldsUpNoAppOperation)
{
    const std::shared_ptr<App> app = Demo();
    // Large calls are queued; the app opens its stream and never reads, so
    // the writer, which takes them all in its first pass, blocks in writing them.
    std::vector<std::shared_ptr<velkorapp::AppFunction>> instances;
    for (int i = 0; i < 16; ++i) {
        instances.push_back(std::make_shared<velkorapp::AppFunction>());
        instances.back()->set_name("f");
        instances.back()->add_parameters()->set_string_value(std::string(1 << 20, 'x'));
        app->StartAppFunction(instances.back(), [](bool) {});
    }
    grpc::ClientContext context;
    SetDeadline(context, 60s);
    auto stream = stub->RecieveActions(&context);
    velkorapp::AppAction hello;
    hello.set_app_name("demo");
    ASSERT_TRUE(stream->Write(hello));
    // The writer takes the calls out of the queue and blocks in writing them.
    ASSERT_TRUE(WaitUntil([&] {
        bool empty = false;
        app->VisitEventQueue([&](auto& queue) { empty = queue.empty(); });
        return empty;
    }));
    auto operations = std::async(std::launch::async, [&] {
        app->AbortRunningFunctions();
        registry->DisableApp("demo");
    });
    EXPECT_EQ(operations.wait_for(10s), std::future_status::ready);
    context.TryCancel();
    velkorapp::Event event;
    while (stream->Read(&event)) {
    }
    stream->Finish();
}

TEST_F(AppServiceTest, EndOfTheRegistryClosesOpenStreams)
{
    ActionClient actions(*stub, "demo");
    ASSERT_TRUE(actions.Send());
    grpc::ClientContext context;
    SetDeadline(context, 60s);
    velkorapp::RobotStateRequest request;
    request.set_app_name("demo");
    auto states = stub->GetRobotStateStream(&context, request);
    velkorapp::RobotState state;
    ASSERT_TRUE(states->Read(&state));
    ASSERT_TRUE(log.WaitFor(INFO, "AppManager: App 'demo' connected to actions api"));

    // The app stays idle and nothing is published: the end cancels what is left.
    auto ended = std::async(std::launch::async, [this] { registry->EndProcessSteps(); });
    ASSERT_EQ(ended.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(log.WaitFor(INFO, "AppManager: App 'demo' disconnected from actions api"));
    actions.WaitForEnd();
    while (states->Read(&state)) {
    }
    states->Finish();
}
