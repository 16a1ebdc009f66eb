// App service requests from untrusted bytes: the first byte chooses the call,
// the rest is its request message as an app would serialize it (a message
// that does not parse is dropped, as the gRPC library drops it). The registry
// holds the enabled app "demo" (functions and a small UI) and serves it on a
// Unix socket of the scratch folder, so no TCP port is taken. Unary calls
// (GetTCP, GetRobotState, SetProgramVariables, whose writes are then applied
// to a program memory as the control cycle applies them) run the handlers
// directly; the stream calls (GetProgramVariables, RecieveActions with one
// action) go through a client of the server, as an app's calls do.
//
// Promises checked: nothing crashes or hangs (the calls carry no deadline: a
// server starved of processor time on a loaded machine is not a fault, and a
// stream that never ends holds the input until libFuzzer's timeout reports
// it); a call for an app that is not "demo" ends CANCELLED; the unary calls
// for "demo" end OK; the stream of variables ends OK under any app name, the
// empty one included, and each variable streamed back is one that was asked
// for. SetProgramVariables answers OK, or refuses the whole request with
// INVALID_ARGUMENT: a refusal must have its reason in the request (a value
// that is not finite as stored, or a name that no client could carry), and
// nothing of a refused request is written; a request with such a value or
// such a name is never taken, neither is an action of "demo" that writes one.
// The service is ended before the process ends (an exit handler), so that
// the leak check at the end finds no gRPC worker thread still running.

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "FuzzSupport.h"
#include "apps/AppManager.h"
#include "foundation/RobotState.h"
#include "programs/ProgramMemory.h"
#include "velkorapp.grpc.pb.h"

namespace {

constexpr const char* TARGET = "grpc_requests";
constexpr const char* APP = "demo";

const char* const APP_XML = R"(<App name="demo">
  <function name="f"><parameter name="x" type="int64"/></function>
  <function name="g3"><parameter name="v" type="vector3"/></function>
  <function name="d"><parameter name="x" type="double"/></function>
</App>)";

const char* const UI_XML = R"(<ui>
  <textbox name="speed" value="10"/>
  <checkbox name="flag"/>
  <dropdown name="mode" options="a;b;c" value="b"/>
  <numberfield name="count" value="3"/>
</ui>)";

struct Service {
    Velkor::Programs::ProgramMemory memory;
    std::unique_ptr<Velkor::Apps::AppManager> registry;
    std::unique_ptr<velkorapp::VelkorApp::Stub> stub;
};

Service* g_Service = nullptr;

void CheckStatus(const grpc::Status& status, const std::string& app, const char* call)
{
    const grpc::StatusCode expected = app == APP ? grpc::StatusCode::OK : grpc::StatusCode::CANCELLED;
    if (status.error_code() != expected)
        VelkorFuzz::Fail(TARGET, std::string(call) + " for '" + app + "' ended with " +
                                     std::to_string(status.error_code()) + ": " + status.error_message());
}

template <typename Message>
bool Parse(Message& message, const std::uint8_t* data, std::size_t size)
{
    return message.ParseFromArray(data, static_cast<int>(size));
}

// Whether the value stays finite where it is stored: numbers as doubles,
// the values of positions (the first 9 joints, 3 external joints and 16
// matrix values, the others are not used) as floats.
bool StoredFinite(double value, bool asFloat)
{
    // From halfway between the largest float and 2^128 on, a double rounds
    // to an infinite float.
    constexpr double FLOAT_OVERFLOW = 0x1p128 - 0x1p103;
    return std::isfinite(value) && (!asFloat || std::fabs(value) < FLOAT_OVERFLOW);
}

template <typename Values> bool AllStoredFinite(const Values& values, int used)
{
    for (int i = 0; i < values.size() && i < used; ++i)
        if (!StoredFinite(values.Get(i), true))
            return false;
    return true;
}

bool ValuesStoredFinite(const velkorapp::ProgramVariable& variable)
{
    using Position = velkorapp::ProgramVariable::ProgramVariablePosition;
    if (variable.has_number())
        return StoredFinite(variable.number(), false);
    if (!variable.has_position())
        return true;
    const Position& position = variable.position();
    if (!AllStoredFinite(position.external_joints(), 3))
        return false;
    switch (position.value_case()) {
    case Position::kRobotJoints:
        return AllStoredFinite(position.robot_joints().joints(), 9);
    case Position::kCartesian:
        return AllStoredFinite(position.cartesian().data(), 16);
    case Position::kBoth:
        return AllStoredFinite(position.both().robot_joints().joints(), 9) &&
               AllStoredFinite(position.both().cartesian().data(), 16);
    default:
        return true;
    }
}

// A name that not every client can carry: empty, holding a blank or a
// control character, or longer than the shortest bound a door may set.
bool NameRefusable(const std::string& name)
{
    if (name.empty() || name.size() > 255)
        return true;
    for (const char c : name)
        if (static_cast<unsigned char>(c) <= ' ' || c == '\x7f')
            return true;
    return false;
}

// What a refused request must leave: every variable with its value.
struct MemoryImage {
    std::vector<std::string> names;
    std::vector<double> values;
    std::vector<std::array<float, 9>> joints;

    static MemoryImage Of(Velkor::Programs::ProgramMemory& memory)
    {
        MemoryImage image;
        image.names = memory.GetVariableNames();
        for (const std::string& name : image.names) {
            const Velkor::Programs::MemoryPosition variable = memory.GetVariable(name);
            image.values.push_back(variable.value);
            image.joints.push_back(variable.position.jointsSetPoint);
        }
        return image;
    }
    bool operator==(const MemoryImage& other) const
    {
        if (names != other.names || values.size() != other.values.size() || joints != other.joints)
            return false;
        for (std::size_t i = 0; i < values.size(); ++i)
            if (values[i] != other.values[i] && !(std::isnan(values[i]) && std::isnan(other.values[i])))
                return false;
        return true;
    }
};

void SetVariables(Velkor::Apps::AppManager& registry, Velkor::Programs::ProgramMemory& memory,
                  const velkorapp::SetProgramVariablesRequest& request)
{
    bool valuesFinite = true;
    bool namesAllowed = true;
    for (const velkorapp::ProgramVariable& variable : request.variables()) {
        valuesFinite = valuesFinite && ValuesStoredFinite(variable);
        namesAllowed = namesAllowed && !NameRefusable(variable.name());
    }
    const bool refusable = !valuesFinite || !namesAllowed;
    // Writes an earlier action stream queued are applied first: the image is
    // of what this request finds.
    while (!registry.UpdateProgramMemory(memory)) {
    }
    const MemoryImage before = MemoryImage::Of(memory);
    grpc::ServerContext context;
    velkorapp::SetProgramVariablesResponse reply;
    const grpc::Status status = registry.SetProgramVariables(&context, &request, &reply);
    while (!registry.UpdateProgramMemory(memory)) {
    }
    if (status.ok()) {
        if (!valuesFinite)
            VelkorFuzz::Fail(TARGET, "SetProgramVariables took a value that is not finite as stored");
        if (!namesAllowed)
            VelkorFuzz::Fail(TARGET, "SetProgramVariables took a name outside the rule for variable names");
        return;
    }
    if (status.error_code() != grpc::StatusCode::INVALID_ARGUMENT)
        VelkorFuzz::Fail(TARGET, "SetProgramVariables ended with " + std::to_string(status.error_code()) + ": " +
                                     status.error_message());
    if (!refusable)
        VelkorFuzz::Fail(TARGET, "SetProgramVariables refused a request without a reason: " + status.error_message());
    if (!(MemoryImage::Of(memory) == before))
        VelkorFuzz::Fail(TARGET, "a refused SetProgramVariables request wrote to the program memory");
}

void StreamVariables(const velkorapp::ProgramVariablesRequest& request)
{
    const std::set<std::string> asked(request.variable_names().begin(), request.variable_names().end());
    grpc::ClientContext context;
    const auto reader = g_Service->stub->GetProgramVariables(&context, request);
    velkorapp::ProgramVariable variable;
    while (reader->Read(&variable))
        if (asked.count(variable.name()) == 0)
            VelkorFuzz::Fail(TARGET, "a variable that was not asked for: " + variable.name());
    const grpc::Status status = reader->Finish();
    if (!status.ok())
        VelkorFuzz::Fail(TARGET, "GetProgramVariables for '" + request.app_name() + "' ended with " +
                                     std::to_string(status.error_code()) + ": " + status.error_message());
}

void SendAction(const velkorapp::AppAction& action)
{
    grpc::ClientContext context;
    const auto stream = g_Service->stub->RecieveActions(&context);
    stream->Write(action);
    stream->WritesDone();
    velkorapp::Event event;
    while (stream->Read(&event)) {
    }
    const grpc::Status status = stream->Finish();
    if (action.app_name() != APP && status.error_code() != grpc::StatusCode::CANCELLED)
        VelkorFuzz::Fail(TARGET, "an action for another app ended with " + std::to_string(status.error_code()));
    if (action.app_name() == APP && status.ok())
        for (const velkorapp::ProgramVariable& variable : action.set_variables())
            if (NameRefusable(variable.name()))
                VelkorFuzz::Fail(TARGET, "an action took a name outside the rule for variable names");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    VelkorFuzz::QuietConsole();
    const std::filesystem::path root = VelkorFuzz::Scratch().Path();
    std::filesystem::create_directories(root / "Data/Apps/demo");
    VelkorFuzz::WriteFile(root / "Data/Apps/demo/vkapp.xml", APP_XML);
    VelkorFuzz::WriteFile(root / "Data/Apps/demo/ui.xml", UI_XML);

    g_Service = new Service;
    // The server's worker threads are joined and freed by its shutdown; a
    // server left running at exit showed some of them as lost to the leak
    // check. Registered after the runtimes' own exit handlers, so it runs
    // before them (and before the leak check).
    std::atexit([] {
        delete g_Service;
        g_Service = nullptr;
    });
    g_Service->registry = std::make_unique<Velkor::Apps::AppManager>(root);
    g_Service->registry->LoadApps();
    g_Service->registry->EnableApp(APP);
    Velkor::Programs::ProgramMemory& memory = g_Service->memory;
    g_Service->registry->StartGrpcServer(
        "unix:" + (root / "app-service").string(), 1,
        [](DataTypes::RobotState& state) {
            state = DataTypes::RobotState{};
            state.pose = DataTypes::Matrix44();
            return std::uint64_t{1};
        },
        [](std::uint64_t last) { return last; },
        [&memory](std::string_view name) { return memory.GetVariable(name); });
    const int port = g_Service->registry->GetServicePort();
    if (port < 0)
        VelkorFuzz::Fail(TARGET, "the app service did not start on its Unix socket");
    g_Service->stub = velkorapp::VelkorApp::NewStub(grpc::CreateChannel(
        "unix:" + (root / "app-service").string() + ":" + std::to_string(port), grpc::InsecureChannelCredentials()));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const VelkorFuzz::DrainCriLogAtEnd drain;
    if (size == 0)
        return 0;
    Velkor::Apps::AppManager& registry = *g_Service->registry;
    Velkor::Programs::ProgramMemory& memory = g_Service->memory;
    memory.Clear();
    memory.SetVariableSingle("n", 1.5, true);
    memory.SetVariableSingle("speed", 10, true);
    const std::uint8_t* message = data + 1;
    const std::size_t length = size - 1;
    grpc::ServerContext context;

    switch (data[0] % 5) {
    case 0: {
        velkorapp::GetTCPRequest request;
        velkorapp::Matrix44 reply;
        if (Parse(request, message, length))
            CheckStatus(registry.GetTCP(&context, &request, &reply), request.app_name(), "GetTCP");
        break;
    }
    case 1: {
        velkorapp::RobotStateRequest request;
        velkorapp::RobotState reply;
        if (Parse(request, message, length))
            CheckStatus(registry.GetRobotState(&context, &request, &reply), request.app_name(), "GetRobotState");
        break;
    }
    case 2: {
        velkorapp::SetProgramVariablesRequest request;
        if (Parse(request, message, length))
            SetVariables(registry, memory, request);
        break;
    }
    case 3: {
        velkorapp::ProgramVariablesRequest request;
        if (Parse(request, message, length))
            StreamVariables(request);
        break;
    }
    default: {
        velkorapp::AppAction action;
        if (Parse(action, message, length))
            SendAction(action);
        break;
    }
    }
    return 0;
}
