// Program variables and the CRI main loop: one CRI client reads everything
// while the main loop runs its passes as the controller does (state and
// publication, 1 ms, server messages, 1 ms, log lines, 25 ms) on a robot
// master in simulation. Three rounds in one run: the system variables only,
// then 20,000 number variables, then 17,000 variables with names of 2,000
// characters. Each round measures over CRI_VARIABLES_SECONDS (default 10)
// the longest gap between two STATUS at the client, the STATUS count, the
// VARIABLES bytes received, the longest main-loop publication call and the
// highest resident memory, against the memory of the same store before the
// client connects ("idle"). Goal: the longest STATUS gap within 2x that of
// the first round, and resident memory within 50 MB of idle.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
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
    long statusCount = 0;
    double variablesMegabytes = 0.0;
    double longestPublishMs = 0.0;
    double idleMegabytes = 0.0;
    double peakMegabytes = 0.0;
};

double Megabytes(long kilobytes)
{
    return static_cast<double>(kilobytes) / 1024.0;
}

// The main loop's passes until stop; the longest CallPublishData in ms.
void MainLoop(std::atomic<bool>& stop, std::atomic<double>& longestPublishMs)
{
    Velkor::CRIServerManager& manager = Velkor::CRIServerManager::Instance();
    const DataTypes::RobotState state;
    while (!stop.load()) {
        manager.CallSetCurrentPos(state);
        const auto begin = Clock::now();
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

Figures Measure(int port, std::chrono::seconds window)
{
    Figures figures;
    figures.idleMegabytes = Megabytes(VelkorTest::ResidentKilobytesOf());
    std::atomic<bool> stop { false };
    std::atomic<double> longestPublishMs { 0.0 };
    std::thread loop(MainLoop, std::ref(stop), std::ref(longestPublishMs));
    {
        // The client reads as fast as the socket gives, classifying each
        // frame by its first bytes, so that the figures are the server's.
        VelkorTest::LoopbackClient client(port);
        std::vector<char> buffer(1 << 20);
        std::string head; // the first bytes of the frame being read
        long long frameBytes = 0;
        bool started = false;
        Clock::time_point last {};
        Clock::time_point end = Clock::now() + 10s;
        long sampled = 0;
        while (Clock::now() < end) {
            pollfd descriptor { client.Socket(), POLLIN, 0 };
            if (::poll(&descriptor, 1, 5000) != 1)
                break;
            const ssize_t received = ::recv(client.Socket(), buffer.data(), buffer.size(), 0);
            if (received <= 0)
                break;
            const Clock::time_point now = Clock::now();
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
                    if (!started) {
                        started = true;
                        end = now + window; // the first STATUS starts the window
                    } else {
                        figures.longestGapMs
                            = std::max(figures.longestGapMs, std::chrono::duration<double, std::milli>(now - last).count());
                        ++figures.statusCount;
                    }
                    last = now;
                    // Resident memory every 10th STATUS.
                    if (++sampled % 10 == 0)
                        figures.peakMegabytes
                            = std::max(figures.peakMegabytes, Megabytes(VelkorTest::ResidentKilobytesOf()));
                } else if (head.compare(type, 9, "VARIABLES") == 0) {
                    figures.variablesMegabytes += static_cast<double>(frameBytes) / (1024.0 * 1024.0);
                }
                head.clear();
                frameBytes = 0;
            }
        }
    }
    stop = true;
    loop.join();
    figures.longestPublishMs = longestPublishMs.load();
    figures.peakMegabytes = std::max(figures.peakMegabytes, Megabytes(VelkorTest::ResidentKilobytesOf()));
    // The connection goes before the next round.
    Velkor::CRIServerManager& manager = Velkor::CRIServerManager::Instance();
    while (!manager.GetInstances().empty())
        std::this_thread::sleep_for(10ms);
    return figures;
}

void Report(benchmark::State& state, const std::string& prefix, const Figures& figures)
{
    state.counters[prefix + "_gap_ms"] = figures.longestGapMs;
    state.counters[prefix + "_status"] = static_cast<double>(figures.statusCount);
    state.counters[prefix + "_variables_MB"] = figures.variablesMegabytes;
    state.counters[prefix + "_publish_ms"] = figures.longestPublishMs;
    state.counters[prefix + "_rss_over_idle_MB"] = figures.peakMegabytes - figures.idleMegabytes;
    std::printf("%-8s longest STATUS gap %7.1f ms, %4ld STATUS, VARIABLES %7.1f MB, longest publish call %6.2f ms, "
                "RSS idle %6.1f MB, peak %6.1f MB (+%5.1f MB)\n",
                prefix.c_str(), figures.longestGapMs, figures.statusCount, figures.variablesMegabytes,
                figures.longestPublishMs, figures.idleMegabytes, figures.peakMegabytes,
                figures.peakMegabytes - figures.idleMegabytes);
}

void BM_CriStatusWithManyVariables(benchmark::State& state)
{
    const char* seconds = std::getenv("CRI_VARIABLES_SECONDS");
    const std::chrono::seconds window(seconds != nullptr ? std::atoi(seconds) : 10);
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
        const Figures none = Measure(manager.GetPort(), window);
        Report(state, "none", none);

        for (int i = 0; i < 20000; ++i)
            memory.SetVariableSingle("variable_" + std::to_string(i), i + 0.25, true);
        const Figures many = Measure(manager.GetPort(), window);
        Report(state, "20k", many);

        memory.Clear();
        for (int i = 0; i < 17000; ++i) {
            std::string name = "long_" + std::to_string(i) + "_";
            name.resize(2000, 'n');
            memory.SetVariableSingle(name, i, true);
        }
        const Figures longNames = Measure(manager.GetPort(), window);
        Report(state, "17k_2k", longNames);
        memory.Clear();

        std::printf("goal: STATUS gap within 2x of %.1f ms: 20k %s, 17k_2k %s; RSS within 50 MB of idle: 20k %s, "
                    "17k_2k %s\n",
                    none.longestGapMs, many.longestGapMs <= 2.0 * none.longestGapMs ? "met" : "MISSED",
                    longNames.longestGapMs <= 2.0 * none.longestGapMs ? "met" : "MISSED",
                    many.peakMegabytes - many.idleMegabytes <= 50.0 ? "met" : "MISSED",
                    longNames.peakMegabytes - longNames.idleMegabytes <= 50.0 ? "met" : "MISSED");
    }
    manager.Stop(30s);
}

BENCHMARK(BM_CriStatusWithManyVariables)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
