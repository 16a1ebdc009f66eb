// A gRPC server whose handler races, for the test that the thread checker's
// suppressions (scripts/tsan-suppressions.txt) hide nothing of ours:
//   grpc_handler_race <suppressions file> race    two clients call GetTCP at
//       once; the handler counts the calls in a plain int and writes a
//       std::string (its member functions instantiated here), unguarded
//   grpc_handler_race <suppressions file> guarded the same under a mutex
// The program starts itself again with TSAN_OPTIONS naming the suppressions
// (exit code 66 when the checker reported something). Prints "calls <n>".

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <grpcpp/grpcpp.h>

#include "velkorapp.grpc.pb.h"

namespace {

constexpr int CLIENTS = 4;
constexpr int CALLS_PER_CLIENT = 50;

int g_Calls = 0;
// Written in place (its size and room never change), so that the unguarded
// writes race without corrupting it.
std::string g_Last(16, '-');
std::mutex g_CallsLock;
bool g_Guarded = false;

class RacingService final : public velkorapp::VelkorApp::Service {
public:
    grpc::Status GetTCP(grpc::ServerContext*, const velkorapp::GetTCPRequest*, velkorapp::Matrix44*) override
    {
        CountCall();
        return grpc::Status::OK;
    }

private:
    // Not inlined, so that the checker's report names it.
    __attribute__((noinline)) static void CountCall()
    {
        if (g_Guarded) {
            const std::lock_guard lock(g_CallsLock);
            ++g_Calls;
            g_Last.replace(0, 4, "call");
        } else {
            ++g_Calls;
            g_Last.replace(0, 4, "call");
        }
    }
};

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3)
        return 2;
    const std::string mode = argv[2];
    if (mode != "race" && mode != "guarded")
        return 2;
    // The checker reads its options at start: the program starts again with them.
    if (std::getenv("GRPC_HANDLER_RACE_CHILD") == nullptr) {
        const std::string options = std::string("suppressions=") + argv[1] + ":exitcode=66:halt_on_error=0";
        ::setenv("TSAN_OPTIONS", options.c_str(), 1);
        ::setenv("GRPC_HANDLER_RACE_CHILD", "1", 1);
        ::execv("/proc/self/exe", argv);
        return 3;
    }
    g_Guarded = mode == "guarded";

    RacingService service;
    int port = 0;
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    builder.RegisterService(&service);
    builder.SetSyncServerOption(grpc::ServerBuilder::SyncServerOption::MIN_POLLERS, CLIENTS);
    const std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
    if (server == nullptr || port <= 0)
        return 4;

    const auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials());
    std::vector<std::thread> clients;
    for (int i = 0; i < CLIENTS; ++i)
        clients.emplace_back([&channel] {
            const auto stub = velkorapp::VelkorApp::NewStub(channel);
            for (int call = 0; call < CALLS_PER_CLIENT; ++call) {
                grpc::ClientContext context;
                velkorapp::GetTCPRequest request;
                velkorapp::Matrix44 reply;
                if (!stub->GetTCP(&context, request, &reply).ok())
                    std::_Exit(5);
            }
        });
    for (std::thread& client : clients)
        client.join();
    server->Shutdown();
    server->Wait();
    {
        const std::lock_guard lock(g_CallsLock);
        std::printf("calls %d\n", g_Calls);
    }
    return 0;
}
