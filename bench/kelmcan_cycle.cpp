// One control cycle of the KelmCANv2 protocol for six robot axes and one I/O
// module on a FakeCanInterface, GapMS 0: the modules' answers arriving through
// the link's receive path (buffer and receive callback), then SetJoints (which
// decodes them), GetJoints, SetDigitalOutputs and GetDigitalInputs, all timed.
// The answers change every cycle (each axis at a new position, new input
// bits), and what the cycle decoded is checked after the timed region: a
// wrong position or input stops the run with an error. Only draining the
// written frames lies outside. Goal: < 20 us per cycle.

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>
#include <tinyxml2.h>

#include "hardware/HardwareProtocolKelmCANV2.h"
#include "support/FakeCanInterface.h"
#include "support/KelmRobotConfig.h"
#include "support/KelmModuleResponder.h"
#include "support/KelmSteadyExchange.h"

namespace {

using namespace Velkor::Hardware;

void BM_KelmCanCycle(benchmark::State& state)
{
    VelkorTest::KelmSteadyExchange steady;
    const std::shared_ptr<VelkorTest::FakeCanInterface>& link = steady.link;
    HardwareProtocolKelmCANV2& protocol = steady.protocol;
    VelkorTest::KelmModuleResponder& responder = steady.responder;
    const std::vector<int> axes{0x10, 0x20, 0x30, 0x40, 0x50, 0x60};

    DataTypes::RobotState robot;
    robot.velocityOverride = 100.0f;
    std::array<bool, HardwareProtocol::DIGITAL_IO_COUNT> outputs{};
    std::array<bool, HardwareProtocol::DIGITAL_IO_COUNT> inputs{};
    outputs[0] = outputs[25] = true;
    constexpr double GEAR_SCALE = 100.0; // KelmConfigXml's
    std::int32_t k = 0;
    long checked = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(link->TakeWritten());
        ++k;
        const auto counts = [k](std::size_t axis) {
            return static_cast<std::int32_t>((k * 37 + static_cast<std::int32_t>(axis) * 100000) % 2000000 - 1000000);
        };
        const auto inputBits = static_cast<std::uint8_t>(k * 29);
        robot.jointsSetPoint[0] = 10.0f + 0.001f * static_cast<float>(k % 100);

        const auto start = std::chrono::steady_clock::now();
        for (std::size_t j = 0; j < axes.size(); ++j)
            responder.Axis(axes[j], 0, counts(j), static_cast<std::uint16_t>(k), 0xD0);
        responder.IO(0x100, 0, inputBits);
        responder.MainBoard(0x0960, 0x0CE4, 0x80, 0x80);
        protocol.SetJoints(robot);
        protocol.GetJoints(&robot);
        protocol.SetDigitalOutputs(outputs);
        protocol.GetDigitalInputs(inputs);
        const auto end = std::chrono::steady_clock::now();
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());

        for (std::size_t j = 0; j < axes.size(); ++j) {
            const auto expected = static_cast<float>(static_cast<double>(counts(j)) / GEAR_SCALE);
            if (robot.jointsCurrent[j] != expected) {
                state.SkipWithError(("axis " + std::to_string(j) + " decoded " +
                                     std::to_string(robot.jointsCurrent[j]) + ", sent " + std::to_string(expected))
                                        .c_str());
                return;
            }
        }
        // I/O module 0 carries inputs 20 to 27.
        for (int bit = 0; bit < 8; ++bit) {
            if (inputs[static_cast<std::size_t>(20 + bit)] != (((inputBits >> bit) & 1u) != 0)) {
                state.SkipWithError(("input " + std::to_string(20 + bit) + " decoded wrongly").c_str());
                return;
            }
        }
        ++checked;
    }
    state.counters["cycles_checked"] = static_cast<double>(checked);
    state.counters["frames_out"] = static_cast<double>(link->TakeWritten().size());
}
BENCHMARK(BM_KelmCanCycle)->UseManualTime()->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
