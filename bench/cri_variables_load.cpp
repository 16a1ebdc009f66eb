// Program variables and the CRI main loop: CRI_VARIABLES_CLIENTS clients
// (default 3) read everything, as fast as they can or at most
// CRI_VARIABLES_CLIENT_KBPS kB/s each (a client in a script language on a
// loaded PC), while the main loop runs its passes as the
// controller does (state and publication, 1 ms, server messages, 1 ms, log
// lines, 25 ms) on a robot master in simulation. Rounds in one run: the
// system variables only; 20,000 number variables of 20-character names,
// written while the clients read (as an app's writes arrive: 64 every 4 ms,
// each a VARINFO to every client), then again with the variables standing;
// the same with 100,000; then 17,000 variables with names of 2,000
// characters. Each round measures over CRI_VARIABLES_SECONDS (default 10)
// the longest gap between two STATUS at any client, the fewest STATUS a
// client got, the VARIABLES bytes a client received, the clients the server
// closed, the longest main-loop publication call and the highest resident
// memory, against the memory of the same store before the clients connect
// ("idle"), and the longest time between two main-loop passes' publication
// ("pass"). CRI_VARIABLES_ONLY_20K=1 runs the first three rounds only. Goal:
// the longest STATUS gap within 2x that of the first round,
// no client closed, and resident memory within 50 MB of idle for the 20,000
// standing and the long names.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include <poll.h>
#include <sys/socket.h>

#include "cri/CRIServerManager.h"
#include "foundation/RobotState.h"
#include "foundation/StateSingleton.h"
#include "master/RobotMaster.h"
#include "programs/ProgramMemory.h"
#include "support/LoopbackTcp.h"
#include "support/ProcessFigures.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Figures {
    double longestGapMs = 0.0;
    long statusCount = 0; // the fewest of any client
    int closed = 0;       // clients the server closed
    double variablesMegabytes = 0.0;
    double longestPublishMs = 0.0;
    double longestPassMs = 0.0; // from one pass's publication to the next one's
    double idleMegabytes = 0.0;
    double peakMegabytes = 0.0;
};

double Megabytes(long kilobytes)
{
    return static_cast<double>(kilobytes) / 1024.0;
}

// The main loop's passes until stop; the longest CallPublishData and the
// longest time between the starts of two in ms.
void MainLoop(std::atomic<bool>& stop, std::atomic<double>& longestPublishMs, std::atomic<double>& longestPassMs)
{
    Velkor::CRIServerManager& manager = Velkor::CRIServerManager::Instance();
    const DataTypes::RobotState state;
    Clock::time_point last {};
    while (!stop.load()) {
        manager.CallSetCurrentPos(state);
        const auto begin = Clock::now();
        if (last != Clock::time_point {})
            longestPassMs.store(
                std::max(longestPassMs.load(), std::chrono::duration<double, std::milli>(begin - last).count()));
        last = begin;
        manager.CallPublishData();
        const double took = std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
        if (took > longestPublishMs.load())
            longestPublishMs.store(took);
        std::this_thread::sleep_for(1ms);
        manager.CallSendServerMessage();
        std::this_thread::sleep_for(1ms);
        manager.CallPublishLogMessage();
        std::this_thread::sleep_for(25ms);
    }
}

// What one client saw.
struct ClientFigures {
    double longestGapMs = 0.0;
    long statusCount = 0;
    double variablesMegabytes = 0.0;
    bool closed = false;
};

// One client reading as fast as the socket gives until end, classifying each
// frame by its first bytes, so that the figures are the server's. started
// is counted up at the client's first STATUS.
ClientFigures ReadClient(int port, Clock::time_point end, std::atomic<int>& started, int kilobytesPerSecond)
{
    ClientFigures figures;
    // A client that reads at a bounded rate takes small pieces.
    VelkorTest::LoopbackClient client(port, kilobytesPerSecond > 0 ? 64 * 1024 : 0);
    std::vector<char> buffer(kilobytesPerSecond > 0 ? 16 * 1024 : 1 << 20);
    const Clock::time_point begin = Clock::now();
    long long total = 0;
    std::string head; // the first bytes of the frame being read
    long long frameBytes = 0;
    bool first = true;
    Clock::time_point last {};
    while (Clock::now() < end) {
        pollfd descriptor { client.Socket(), POLLIN, 0 };
        if (::poll(&descriptor, 1, 5000) != 1)
            break;
        const ssize_t received = ::recv(client.Socket(), buffer.data(), buffer.size(), 0);
        if (received <= 0) {
            figures.closed = true;
            break;
        }
        Clock::time_point now = Clock::now();
        total += received;
        if (kilobytesPerSecond > 0) {
            const Clock::time_point due
                = begin + std::chrono::microseconds(total * 1000 / kilobytesPerSecond * 1000 / 1024);
            if (due > now) {
                std::this_thread::sleep_until(due);
                now = Clock::now();
            }
        }
        const char* at = buffer.data();
        const char* const stop = at + received;
        while (at < stop) {
            const char* newline = static_cast<const char*>(std::memchr(at, '\n', static_cast<std::size_t>(stop - at)));
            const char* const pieceEnd = newline != nullptr ? newline : stop;
            if (head.size() < 32)
                head.append(at, std::min<std::size_t>(32 - head.size(), static_cast<std::size_t>(pieceEnd - at)));
            frameBytes += pieceEnd - at;
            at = pieceEnd;
            if (newline == nullptr)
                break;
            ++at;
            // "CRISTART <counter> <type> ..."
            const std::size_t type = head.find(' ', head.find(' ') + 1) + 1;
            if (head.compare(type, 7, "STATUS ") == 0) {
                if (first) {
                    first = false;
                    started.fetch_add(1);
                } else {
                    figures.longestGapMs
                        = std::max(figures.longestGapMs, std::chrono::duration<double, std::milli>(now - last).count());
                    ++figures.statusCount;
                }
                last = now;
            } else if (head.compare(type, 9, "VARIABLES") == 0 || head.compare(type, 14, "PART VARIABLES") == 0) {
                figures.variablesMegabytes += static_cast<double>(frameBytes) / (1024.0 * 1024.0);
            }
            head.clear();
            frameBytes = 0;
        }
    }
    return figures;
}

// One round: clients connect and read for window after their first STATUS;
// write (may be empty) runs once they all have one.
Figures Measure(int port, std::chrono::seconds window, int clients, int kilobytesPerSecond,
                const std::function<void()>& write = {})
{
    Figures figures;
    figures.idleMegabytes = Megabytes(VelkorTest::ResidentKilobytesOf());
    std::atomic<bool> stop { false };
    std::atomic<double> longestPublishMs { 0.0 };
    std::atomic<double> longestPassMs { 0.0 };
    std::thread loop(MainLoop, std::ref(stop), std::ref(longestPublishMs), std::ref(longestPassMs));
    std::atomic<int> started { 0 };
    const Clock::time_point end = Clock::now() + window + 2s;
    std::vector<ClientFigures> seen(static_cast<std::size_t>(clients));
    std::vector<std::thread> readers;
    for (int i = 0; i < clients; ++i)
        readers.emplace_back([&, i] {
            seen[static_cast<std::size_t>(i)] = ReadClient(port, end, started, kilobytesPerSecond);
        });
    while (started.load() < clients && Clock::now() < end)
        std::this_thread::sleep_for(1ms);
    std::thread writer;
    if (write)
        writer = std::thread(write);
    // Resident memory while the round runs.
    while (Clock::now() < end) {
        figures.peakMegabytes = std::max(figures.peakMegabytes, Megabytes(VelkorTest::ResidentKilobytesOf()));
        std::this_thread::sleep_for(250ms);
    }
    for (std::thread& reader : readers)
        reader.join();
    if (writer.joinable())
        writer.join();
    stop = true;
    loop.join();
    figures.statusCount = -1;
    for (const ClientFigures& client : seen) {
        figures.longestGapMs = std::max(figures.longestGapMs, client.longestGapMs);
        figures.statusCount = figures.statusCount < 0 ? client.statusCount : std::min(figures.statusCount, client.statusCount);
        figures.variablesMegabytes = std::max(figures.variablesMegabytes, client.variablesMegabytes);
        figures.closed += client.closed ? 1 : 0;
    }
    figures.longestPublishMs = longestPublishMs.load();
    figures.longestPassMs = longestPassMs.load();
    figures.peakMegabytes = std::max(figures.peakMegabytes, Megabytes(VelkorTest::ResidentKilobytesOf()));
    // The connections go before the next round.
    Velkor::CRIServerManager& manager = Velkor::CRIServerManager::Instance();
    while (!manager.GetInstances().empty())
        std::this_thread::sleep_for(10ms);
    return figures;
}

// Number variables "variable_<11 digits>" (20 characters) from first on, as
// an app's writes arrive: 64 every 4 ms.
void WriteVariables(Velkor::Programs::ProgramMemory& memory, int first, int count)
{
    for (int i = first; i < first + count; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "variable_%011d", i);
        memory.SetVariableSingle(name, i + 0.25, true);
        if ((i - first) % 64 == 63)
            std::this_thread::sleep_for(4ms);
    }
}

void Report(benchmark::State& state, const std::string& prefix, const Figures& figures)
{
    state.counters[prefix + "_gap_ms"] = figures.longestGapMs;
    state.counters[prefix + "_status"] = static_cast<double>(figures.statusCount);
    state.counters[prefix + "_closed"] = figures.closed;
    state.counters[prefix + "_variables_MB"] = figures.variablesMegabytes;
    state.counters[prefix + "_publish_ms"] = figures.longestPublishMs;
    state.counters[prefix + "_pass_ms"] = figures.longestPassMs;
    state.counters[prefix + "_rss_over_idle_MB"] = figures.peakMegabytes - figures.idleMegabytes;
    std::printf("%-12s longest STATUS gap %7.1f ms, >= %4ld STATUS, %d closed, VARIABLES %7.1f MB, longest publish "
                "call %6.2f ms, pass %6.1f ms, RSS idle %6.1f MB, peak %6.1f MB (+%5.1f MB)\n",
                prefix.c_str(), figures.longestGapMs, figures.statusCount, figures.closed, figures.variablesMegabytes,
                figures.longestPublishMs, figures.longestPassMs, figures.idleMegabytes, figures.peakMegabytes,
                figures.peakMegabytes - figures.idleMegabytes);
    std::fflush(stdout);
}

int FromEnvironment(const char* name, int fallback)
{
    const char* text = std::getenv(name);
    return text != nullptr ? std::atoi(text) : fallback;
}

void BM_CriStatusWithManyVariables(benchmark::State& state)
{
    const std::chrono::seconds window(FromEnvironment("CRI_VARIABLES_SECONDS", 10));
    const int clients = FromEnvironment("CRI_VARIABLES_CLIENTS", 3);
    // A bound on each client's reading rate (0: as fast as it can).
    const int rate = FromEnvironment("CRI_VARIABLES_CLIENT_KBPS", 0);
    Velkor::StateSingleton::m_Instance.ResetForTest();
    const auto master = std::make_shared<Velkor::RobotMaster>(0, true);
    Velkor::CRIServerManager& manager = Velkor::CRIServerManager::Instance();
    manager.SetStopWhenUnused(false);
    manager.Init(master, {}, {}, 0, false);
    manager.Start();
    while (!manager.IsListening())
        std::this_thread::sleep_for(10ms);
    Velkor::Programs::ProgramMemory& memory = master->m_programMemory;

    for (auto _ : state) {
        const Figures none = Measure(manager.GetPort(), window, clients, rate);
        Report(state, "none", none);
        std::vector<std::pair<std::string, Figures>> rounds;
        // CRI_VARIABLES_ONLY_20K=1: the rounds without and with 20,000 variables only.
        const bool only20k = FromEnvironment("CRI_VARIABLES_ONLY_20K", 0) != 0;
        for (const int count : { 20000, 100000 }) {
            if (only20k && count != 20000)
                continue;
            const std::string name = std::to_string(count / 1000) + "k";
            rounds.emplace_back(name + "_written", Measure(manager.GetPort(), window, clients, rate, [&memory, count] {
                                    WriteVariables(memory, 0, count);
                                }));
            Report(state, rounds.back().first, rounds.back().second);
            rounds.emplace_back(name, Measure(manager.GetPort(), window, clients, rate));
            Report(state, rounds.back().first, rounds.back().second);
            memory.Clear();
        }
        if (only20k) {
            std::printf("goal: STATUS gap within 2x of %.1f ms: 20k_written %s (%.2fx), 20k %s (%.2fx)\n",
                        none.longestGapMs, rounds[0].second.longestGapMs <= 2.0 * none.longestGapMs ? "met" : "MISSED",
                        rounds[0].second.longestGapMs / none.longestGapMs,
                        rounds[1].second.longestGapMs <= 2.0 * none.longestGapMs ? "met" : "MISSED",
                        rounds[1].second.longestGapMs / none.longestGapMs);
            continue;
        }
        for (int i = 0; i < 17000; ++i) {
            std::string name = "long_" + std::to_string(i) + "_";
            name.resize(2000, 'n');
            memory.SetVariableSingle(name, i, true);
        }
        rounds.emplace_back("17k_2k", Measure(manager.GetPort(), window, clients, rate));
        Report(state, rounds.back().first, rounds.back().second);
        memory.Clear();

        std::printf("goal: STATUS gap within 2x of %.1f ms and no client closed:", none.longestGapMs);
        for (const auto& [name, figures] : rounds)
            std::printf(" %s %s", name.c_str(),
                        figures.longestGapMs <= 2.0 * none.longestGapMs && figures.closed == 0 ? "met" : "MISSED");
        const auto memory = [](const Figures& figures) {
            return figures.peakMegabytes - figures.idleMegabytes <= 50.0 ? "met" : "MISSED";
        };
        std::printf("; RSS within 50 MB of idle: 20k %s, 17k_2k %s\n", memory(rounds[1].second),
                    memory(rounds.back().second));
    }
    manager.Stop(30s);
}

BENCHMARK(BM_CriStatusWithManyVariables)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
