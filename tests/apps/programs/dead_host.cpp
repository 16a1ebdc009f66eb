// An app host on a machine of its own, for the tests of hosts that vanish:
// it leaves its parent's network for a namespace of its own, where the test
// puts the far end of a cable (a veth pair), and opens action streams there.
//
//   dead_host <interface> <address> <server> <app> <streams>
//
// Standard output, line by line: "unshared" once it is in its own namespace
// (or "no namespace: <reason>" and exit code 77), then, after the test has
// written a line to its standard input (the cable is in), it gives the
// interface the address (/24) and brings it up, opens that many action
// streams of the app on the server and sends one action on each: "open".
// Then it holds them and waits for the end of its standard input, or 120 s
// at the latest, so that nothing outlives a broken test. Errors: a line
// "error: <reason>" and exit code 1.

#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "../../support/VethPair.h"
#include "velkorapp.grpc.pb.h"

namespace {

void Say(const std::string& line)
{
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

int Fail(const std::string& reason)
{
    Say("error: " + reason);
    return 1;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 6)
        return 2;
    std::thread([] {
        std::this_thread::sleep_for(std::chrono::seconds(120));
        _exit(4);
    }).detach();
    if (::unshare(CLONE_NEWNET) != 0 && ::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
        Say(std::string("no namespace: ") + std::strerror(errno));
        return 77;
    }
    Say("unshared");
    std::string line;
    if (!std::getline(std::cin, line))
        return 0;
    const std::string interface = argv[1];
    if (std::string failure = VelkorTest::SetInterfaceAddress(interface, argv[2]); !failure.empty())
        return Fail(failure);
    if (std::string failure = VelkorTest::SetInterfaceUp(interface, true); !failure.empty())
        return Fail(failure);

    grpc::ChannelArguments arguments;
    arguments.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0); // straight over the cable
    const auto stub = velkorapp::VelkorApp::NewStub(
        grpc::CreateCustomChannel(argv[3], grpc::InsecureChannelCredentials(), arguments));
    const int count = std::atoi(argv[5]);
    std::vector<std::unique_ptr<grpc::ClientContext>> contexts;
    std::vector<std::unique_ptr<grpc::ClientReaderWriter<velkorapp::AppAction, velkorapp::Event>>> streams;
    for (int i = 0; i < count; ++i) {
        contexts.push_back(std::make_unique<grpc::ClientContext>());
        contexts.back()->set_wait_for_ready(true);
        streams.push_back(stub->RecieveActions(contexts.back().get()));
        velkorapp::AppAction action;
        action.set_app_name(argv[4]);
        if (!streams.back()->Write(action))
            return Fail("the action stream could not be opened");
    }
    Say("open");
    while (std::getline(std::cin, line)) {
    }
    // Gone without a word: the process ends with its streams open.
    _exit(0);
}
