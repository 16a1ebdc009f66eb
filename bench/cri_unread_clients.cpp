// Clients that never read: the controller ("velkor -s" of this build in a
// temporary copy of demo/) gets five clients with a 4 KB receive buffer that
// read nothing while each asks for the active role over and over (every
// request logs a line, and every line goes to every client as LOGMSG:
// CRI_UNREAD_REQUESTS per client, 40,000 by default, so 200,000 lines). Each
// client is timed from its connect to the controller's line that closes it; the controller's
// resident memory is read before the clients connect, at its peak and once
// they are gone. Goal: each closed within 12 s, and the memory back within
// 5 MB of before.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "ControllerClient.h"
#include "master/ControllerProcess.h"
#include "support/LoopbackTcp.h"
#include "support/ProcessFigures.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

using VelkorBench::ConnectTo;

// "127.0.0.1:<port>" of a client, as the controller names it.
std::string PeerOf(int socket)
{
    sockaddr_in address {};
    socklen_t length = sizeof address;
    ::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length);
    return "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
}

// Whether the controller's log says it closed the client (a client that
// reads nothing cannot see the end behind the data that waits for it).
bool ClosedByController(const std::string& log, const std::string& peer)
{
    return log.find("CRI-Server: client " + peer + " has taken next to nothing") != std::string::npos
        || log.find("CRI-Server: client " + peer + " is not reading") != std::string::npos;
}

void BM_FiveClientsThatNeverRead(benchmark::State& state)
{
    const char* count = std::getenv("CRI_UNREAD_REQUESTS");
    const int requests = count != nullptr ? std::atoi(count) : 40000;
    const fs::path run = fs::temp_directory_path() / ("cri_unread_clients_" + std::to_string(::getpid()));
    fs::remove_all(run);
    fs::copy(fs::path(VELKOR_DEMO_DIR), run, fs::copy_options::recursive);
    VelkorTest::HeldPort held;
    const int port = held.Port();
    VelkorTest::ControllerProcess velkor({"-s", "--port", std::to_string(port)}, run);
    const pid_t controller = velkor.Pid();

    for (auto _ : state) {
        if (VelkorBench::SecondsToStatus(port) < 0) {
            state.SkipWithError("no STATUS from the controller");
            break;
        }
        // The probe's end has settled.
        std::this_thread::sleep_for(std::chrono::seconds(2));
        const long before = VelkorTest::ResidentKilobytesOf(controller);

        constexpr int CLIENTS = 5;
        std::vector<std::unique_ptr<VelkorTest::LoopbackClient>> clients;
        std::vector<Clock::time_point> connected;
        std::vector<double> closedAfter(CLIENTS, -1.0);
        std::vector<std::string> peers;
        for (int i = 0; i < CLIENTS; ++i) {
            clients.push_back(ConnectTo(port, 4096));
            connected.push_back(Clock::now());
            peers.push_back(clients.back() ? PeerOf(clients.back()->Socket()) : "");
        }
        // Each asks, from a thread of its own, until its requests are sent
        // or the server closed it.
        std::vector<std::thread> senders;
        for (int i = 0; i < CLIENTS; ++i) {
            senders.emplace_back([&, i] {
                for (int sent = 0; sent < requests && clients[i] != nullptr; sent += 100) {
                    std::string frames;
                    for (int k = 0; k < 100; ++k)
                        frames += "CRISTART " + std::to_string((sent + k) % 1000) + " CMD SetActive true CRIEND";
                    if (!clients[i]->Send(frames))
                        return;
                }
            });
        }
        long peak = before;
        const auto start = Clock::now();
        while (Clock::now() - start < std::chrono::seconds(60)
               && std::count(closedAfter.begin(), closedAfter.end(), -1.0) > 0) {
            peak = std::max(peak, VelkorTest::ResidentKilobytesOf(controller));
            const std::string log = velkor.Out();
            for (int i = 0; i < CLIENTS; ++i)
                if (closedAfter[i] < 0 && clients[i] != nullptr && ClosedByController(log, peers[i]))
                    closedAfter[i] = std::chrono::duration<double>(Clock::now() - connected[i]).count();
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        for (auto& client : clients)
            if (client)
                ::shutdown(client->Socket(), SHUT_RDWR); // a sender still blocked returns
        for (std::thread& sender : senders)
            sender.join();
        clients.clear();
        // Gone from the controller: their connections removed, their memory freed.
        std::this_thread::sleep_for(std::chrono::seconds(3));
        const long after = VelkorTest::ResidentKilobytesOf(controller);

        const double slowest = *std::max_element(closedAfter.begin(), closedAfter.end());
        const bool allClosed = std::count(closedAfter.begin(), closedAfter.end(), -1.0) == 0;
        state.counters["requests_per_client"] = requests;
        state.counters["closed_slowest_s"] = allClosed ? slowest : -1.0;
        state.counters["rss_before_mb"] = before / 1024.0;
        state.counters["rss_peak_mb"] = peak / 1024.0;
        state.counters["rss_after_mb"] = after / 1024.0;
        state.counters["goal_met"] = allClosed && slowest <= 12.0 && after - before <= 5 * 1024 ? 1 : 0;
    }
    velkor.Signal(SIGTERM);
    velkor.WaitForExit();
    fs::remove_all(run);
}
BENCHMARK(BM_FiveClientsThatNeverRead)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
