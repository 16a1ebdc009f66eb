// The CANopen protocol's exchange on the real timer: every 4 ms SetJoints,
// SendSync, GetJoints and the I/O images of six enabled interpolating drives
// and one I/O node with PDOs, through a FakeCanInterface, every joint moving;
// an answering thread sends each drive's transmit PDO 1 (and the node's
// inputs) after every SYNC. Beside it, as baseline, the KelmCANv2 exchange of bench/kelmcan_cycle
// at the same period, on the same timer: the two run by turns of the same
// number of cycles (TURN_CYCLES, a second), the timer's thread switching
// between them at a turn's end. Reports, for each, the CPU time of the cycle
// thread (from one of its cycles to the next, waits and statistics included),
// the exchange's own part of it and the answering thread's, as a percentage
// of one core over its turns (ours_*: CANopen, base_*: KelmCANv2), and the
// ratios. Each side must have sent every drive a new set-point each of its
// cycles; the run fails otherwise. Run time: 60 s per protocol,
// VELKOR_BENCH_SECONDS to change it.
// Goal: < 2 % of one core for the cycle thread of the CANopen exchange.

#include <algorithm>
#include <array>
#include <cstdio>
#include <vector>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <tinyxml2.h>

#include "canopen/HardwareProtocolCANopen.h"
#include "foundation/TimerLinux.h"
#include "hardware/HardwareProtocolKelmCANV2.h"
#include "support/CanOpenSteadyExchange.h"
#include "support/FakeCanInterface.h"
#include "support/KelmModuleResponder.h"
#include "support/KelmSteadyExchange.h"

#include "Interleaved.h"

namespace {

using namespace Velkor::Hardware;
using namespace std::chrono_literals;

constexpr std::int64_t PERIOD_NS = 4000000;

double ThreadCpuSeconds()
{
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

std::chrono::seconds RunTime()
{
    const char* text = std::getenv("VELKOR_BENCH_SECONDS");
    return std::chrono::seconds(text != nullptr ? std::max(1, std::atoi(text)) : 60);
}

// The set-points of one cycle: every joint moves, each on its own ramp
// (repeating every 100 cycles), so that every drive's frame changes each
// cycle.
void Move(DataTypes::RobotState& robot, std::int32_t cycle)
{
    for (std::size_t j = 0; j < 6; ++j) {
        const auto step = static_cast<float>(j + 1);
        robot.jointsSetPoint[j] = 10.0f * step + 0.01f * step * static_cast<float>(cycle % 100);
    }
}

struct MovingSetPoints {
    long frames = 0;
    bool everyCycleEveryAxis = false;
};

// The set-point frames of the given identifiers among `written`: each
// identifier must have one frame per cycle, each holding other data than
// the one before it.
MovingSetPoints CheckSetPoints(const std::vector<Velkor::Hardware::CanMessage>& written,
                               const std::vector<int>& identifiers, long cycles)
{
    MovingSetPoints result;
    result.everyCycleEveryAxis = true;
    for (const int identifier : identifiers) {
        long frames = 0;
        long unchanged = 0;
        std::vector<std::uint8_t> previous;
        for (const Velkor::Hardware::CanMessage& frame : written) {
            if (frame.GetId().GetId() != identifier)
                continue;
            ++frames;
            const std::vector<std::uint8_t> data(frame.GetData().begin(), frame.GetData().begin() + frame.GetLength());
            unchanged += data == previous ? 1 : 0;
            previous = data;
        }
        result.frames += frames;
        if (frames != cycles || unchanged > 0) {
            std::fprintf(stderr, "identifier 0x%x: %ld set-points in %ld cycles, %ld unchanged\n", identifier, frames,
                         cycles, unchanged);
            result.everyCycleEveryAxis = false;
        }
    }
    return result;
}

// A protocol's side of the run: its exchange on the cycle thread and its
// answer on the answering thread, and the CPU time each took over its turns.
struct Side {
    std::function<void()> exchange;
    std::function<void()> answer;
    long cycles = 0;
    double cycleCpu = 0.0;    // from the start of its cycles to the next cycle's start
    double exchangeCpu = 0.0; // its exchanges alone
    double answerCpu = 0.0;
};

constexpr long TURN_CYCLES = 1000000000 / PERIOD_NS;

// Runs the sides' exchanges by turns of TURN_CYCLES on the real timer for
// twice the run time while another thread runs the answer of each exchange
// after it.
void RunByTurns(std::array<Side, 2>& sides)
{
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<int> pending; // the side of each exchange not yet answered
    pending.reserve(1024);
    bool stopping = false;
    std::thread answering([&] {
        std::unique_lock lock(mutex);
        for (;;) {
            changed.wait(lock, [&] { return stopping || !pending.empty(); });
            if (pending.empty())
                break;
            const int side = pending.front();
            pending.erase(pending.begin());
            lock.unlock();
            const double before = ThreadCpuSeconds();
            sides[static_cast<std::size_t>(side)].answer();
            const double took = ThreadCpuSeconds() - before;
            lock.lock();
            sides[static_cast<std::size_t>(side)].answerCpu += took;
        }
    });

    const long total = 2 * TURN_CYCLES * std::max<long>(1, RunTime().count());
    long cycle = 0;
    double previousStart = -1.0;
    int previousSide = 0;
    std::mutex doneMutex;
    std::condition_variable doneChanged;
    bool done = false;
    Velkor::TimerLinux timer([&] {
        const double before = ThreadCpuSeconds();
        if (previousStart >= 0.0)
            sides[static_cast<std::size_t>(previousSide)].cycleCpu += before - previousStart;
        if (cycle >= total) {
            previousStart = -1.0;
            {
                std::lock_guard lock(doneMutex);
                done = true;
            }
            doneChanged.notify_one();
            return;
        }
        const int side = static_cast<int>(cycle / TURN_CYCLES % 2);
        Side& current = sides[static_cast<std::size_t>(side)];
        current.exchange();
        ++current.cycles;
        ++cycle;
        current.exchangeCpu += ThreadCpuSeconds() - before;
        previousStart = before;
        previousSide = side;
        {
            std::lock_guard lock(mutex);
            pending.push_back(side);
        }
        changed.notify_one();
    });
    timer.m_Period = PERIOD_NS;
    timer.m_Precision = Velkor::Timer::Simulation;
    timer.Start();
    {
        std::unique_lock lock(doneMutex);
        doneChanged.wait(lock, [&] { return done; });
    }
    timer.Stop();
    {
        std::lock_guard lock(mutex);
        stopping = true;
    }
    changed.notify_one();
    answering.join();
}

void BM_CanOpenBesideKelmCanOnTimer(benchmark::State& state)
{
    auto link = std::make_shared<VelkorTest::FakeCanInterface>();
    VelkorTest::CanOpenSteadyExchange canOpen(link);
    link->Connect();
    VelkorTest::KelmSteadyExchange kelm;

    DataTypes::RobotState robot;
    std::array<bool, HardwareProtocol::DIGITAL_IO_COUNT> outputs{};
    std::array<bool, HardwareProtocol::DIGITAL_IO_COUNT> inputs{};
    std::int32_t canOpenCycle = 0;
    std::int32_t kelmCycle = 0;
    std::array<Side, 2> sides;
    sides[0].exchange = [&] {
        ++canOpenCycle;
        Move(robot, canOpenCycle);
        canOpen.protocol.SetJoints(robot);
        canOpen.protocol.SendSync();
        canOpen.protocol.GetJoints(&robot);
        canOpen.protocol.SetDigitalOutputs(outputs);
        canOpen.protocol.GetDigitalInputs(inputs);
    };
    sides[0].answer = [&] { canOpen.Answer(canOpenCycle); };
    sides[1].exchange = [&] {
        ++kelmCycle;
        Move(robot, kelmCycle);
        kelm.protocol.SetJoints(robot);
        kelm.protocol.GetJoints(&robot);
        kelm.protocol.SetDigitalOutputs(outputs);
        kelm.protocol.GetDigitalInputs(inputs);
    };
    sides[1].answer = [&] {
        for (const int axis : {0x10, 0x20, 0x30, 0x40, 0x50, 0x60})
            kelm.responder.Axis(axis, 0, kelmCycle, static_cast<std::uint16_t>(kelmCycle), 0xD0);
        kelm.responder.IO(0x100, 0, static_cast<std::uint8_t>(kelmCycle));
        kelm.responder.MainBoard(0x0960, 0x0CE4, 0x80, 0x80);
    };
    // Both buses are alive from the first cycle.
    sides[0].answer();
    sides[1].answer();
    for (auto _ : state)
        RunByTurns(sides);

    const std::array<const char*, 2> prefixes{"ours_", "base_"};
    std::array<std::array<double, 3>, 2> shares{};
    for (std::size_t k = 0; k < sides.size(); ++k) {
        const double seconds = static_cast<double>(sides[k].cycles) * PERIOD_NS * 1e-9;
        shares[k] = {100.0 * sides[k].cycleCpu / seconds, 100.0 * sides[k].exchangeCpu / seconds,
                     100.0 * sides[k].answerCpu / seconds};
        state.counters[std::string(prefixes[k]) + "cycles"] = static_cast<double>(sides[k].cycles);
        state.counters[std::string(prefixes[k]) + "cycle_cpu_pct"] = shares[k][0];
        // The exchange's own part of it, without the timer's waits and statistics.
        state.counters[std::string(prefixes[k]) + "exchange_cpu_pct"] = shares[k][1];
        state.counters[std::string(prefixes[k]) + "answer_cpu_pct"] = shares[k][2];
    }
    state.counters["ratio_cycle_cpu"] = VelkorBench::Ratio(shares[0][0], shares[1][0]);
    state.counters["ratio_exchange_cpu"] = VelkorBench::Ratio(shares[0][1], shares[1][1]);
    state.counters["ratio_answer_cpu"] = VelkorBench::Ratio(shares[0][2], shares[1][2]);
    // Every drive got a set-point each cycle of its side, and every one moved.
    const MovingSetPoints canOpenSetPoints =
        CheckSetPoints(link->TakeWritten(), {0x201, 0x202, 0x203, 0x204, 0x205, 0x206}, sides[0].cycles);
    const MovingSetPoints kelmSetPoints =
        CheckSetPoints(kelm.link->TakeWritten(), {0x10, 0x20, 0x30, 0x40, 0x50, 0x60}, sides[1].cycles);
    state.counters["ours_set_points"] = static_cast<double>(canOpenSetPoints.frames);
    state.counters["base_set_points"] = static_cast<double>(kelmSetPoints.frames);
    if (!canOpenSetPoints.everyCycleEveryAxis || !kelmSetPoints.everyCycleEveryAxis)
        state.SkipWithError("a drive missed a set-point or did not move");
}
BENCHMARK(BM_CanOpenBesideKelmCanOnTimer)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
