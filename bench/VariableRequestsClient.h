#pragma once

// The client of the benches of large GetProgramVariables requests: in a
// child process (forked before the parent makes anything of gRPC), it waits
// for the service's port from the parent, sends `requests` requests at once,
// each of `names` names of a number variable "c" of the app "demo", on
// channels of their own, reads every answer and reports the outcome to the
// parent. Header-only.

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "ChildClient.h"
#include "velkorapp.grpc.pb.h"

namespace VelkorBench {

// What the child tells the parent once every request has ended.
struct VariableRequestsOutcome {
    long refused = 0;
    long failed = 0;
    long answers = 0;
};

[[noreturn]] inline void VariableRequestsClient(int fromParent, int toParent, int requests, int names)
{
    int port = 0;
    if (!ReadExactly(fromParent, &port, sizeof port))
        _exit(1);
    std::atomic<long> refused{0};
    std::atomic<long> failed{0};
    std::atomic<long> answers{0};
    std::vector<std::thread> threads;
    for (int r = 0; r < requests; ++r)
        threads.emplace_back([&] {
            grpc::ChannelArguments arguments;
            arguments.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
            arguments.SetMaxSendMessageSize(-1);
            const auto stub = velkorapp::VelkorApp::NewStub(grpc::CreateCustomChannel(
                "127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials(), arguments));
            velkorapp::ProgramVariablesRequest request;
            request.set_app_name("demo");
            for (int i = 0; i < names; ++i)
                request.add_variable_names("c");
            grpc::ClientContext context;
            context.set_deadline(std::chrono::system_clock::now() + std::chrono::minutes(5));
            const auto reader = stub->GetProgramVariables(&context, request);
            for (velkorapp::ProgramVariable variable; reader->Read(&variable);)
                ++answers;
            const grpc::Status status = reader->Finish();
            refused += status.error_code() == grpc::StatusCode::INVALID_ARGUMENT ? 1 : 0;
            failed += !status.ok() && status.error_code() != grpc::StatusCode::INVALID_ARGUMENT ? 1 : 0;
        });
    for (std::thread& thread : threads)
        thread.join();
    const VariableRequestsOutcome outcome{refused.load(), failed.load(), answers.load()};
    if (::write(toParent, &outcome, sizeof outcome) != sizeof outcome)
        _exit(1);
    _exit(0);
}

} // namespace VelkorBench
