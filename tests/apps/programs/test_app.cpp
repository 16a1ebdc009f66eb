// A small app for the tests: started by the registry's monitor with the
// service address as its argument, it opens its action stream as app "demo"
// and a robot-state stream, and answers every call of a function: it writes
// the call's int64 parameter into the program variable "counter", then
// reports the call done. Lines on standard output (logged by the monitor):
// "connected" once the action stream is open, "streaming" after the first
// robot state, "call <id>" per call.
//
// Files in its working directory (the app's directory) change what it does:
//   exit_on_call  it ends with code 3 when a call arrives, reporting nothing
//   ignore_calls  it reports no call done
// It ends when the controller asks it to leave or closes the stream, and
// after 120 s at the latest, so that nothing outlives a broken test.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <thread>

#include <grpcpp/grpcpp.h>

#include "velkorapp.grpc.pb.h"

namespace {

constexpr const char* APP_NAME = "demo";

void Say(const std::string& line)
{
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

void StreamStates(velkorapp::VelkorApp::Stub& stub)
{
    grpc::ClientContext context;
    velkorapp::RobotStateRequest request;
    request.set_app_name(APP_NAME);
    auto reader = stub.GetRobotStateStream(&context, request);
    velkorapp::RobotState state;
    bool first = true;
    while (reader->Read(&state)) {
        if (first)
            Say("streaming");
        first = false;
    }
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
        return 2;
    std::thread([] {
        std::this_thread::sleep_for(std::chrono::seconds(120));
        _exit(4);
    }).detach();

    const auto stub = velkorapp::VelkorApp::NewStub(grpc::CreateChannel(argv[1], grpc::InsecureChannelCredentials()));
    grpc::ClientContext context;
    auto stream = stub->RecieveActions(&context);
    velkorapp::AppAction hello;
    hello.set_app_name(APP_NAME);
    if (!stream->Write(hello))
        return 1;
    Say("connected");
    std::thread(StreamStates, std::ref(*stub)).detach();

    velkorapp::Event event;
    while (stream->Read(&event)) {
        if (event.has_disconnect_request())
            break;
        if (!event.has_function())
            continue;
        const velkorapp::AppFunction& call = event.function();
        Say("call " + std::to_string(call.call_id()));
        if (std::filesystem::exists("exit_on_call"))
            _exit(3);
        if (std::filesystem::exists("ignore_calls"))
            continue;
        std::int64_t value = 0;
        for (const auto& parameter : call.parameters())
            if (parameter.has_int64_value())
                value = parameter.int64_value();
        grpc::ClientContext setContext;
        velkorapp::SetProgramVariablesRequest set;
        set.set_app_name(APP_NAME);
        auto* variable = set.add_variables();
        variable->set_name("counter");
        variable->set_number(static_cast<double>(value));
        velkorapp::SetProgramVariablesResponse reply;
        stub->SetProgramVariables(&setContext, set, &reply);
        velkorapp::AppAction done;
        done.set_app_name(APP_NAME);
        done.add_done_functions(call.call_id());
        stream->Write(done);
    }
    stream->WritesDone();
    stream->Finish();
    _exit(0);
}
