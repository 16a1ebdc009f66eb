// One control cycle of the KelmCANv2 protocol: SetJoints, GetJoints,
// SetDigitalOutputs and GetDigitalInputs for six robot axes and one I/O
// module on a FakeCanInterface, GapMS 0. The modules' fresh answers are
// injected and the written frames drained outside the timed region.
// Goal: < 20 us per cycle.

#include <array>
#include <chrono>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>
#include <tinyxml2.h>

#include "hardware/HardwareProtocolKelmCANV2.h"
#include "support/FakeCanInterface.h"
#include "support/KelmRobotConfig.h"
#include "support/KelmModuleResponder.h"

namespace {

using namespace Velkor::Hardware;

void BM_KelmCanCycle(benchmark::State& state)
{
    auto link = std::make_shared<VelkorTest::FakeCanInterface>();
    HardwareProtocolKelmCANV2 protocol(link, 2);
    tinyxml2::XMLDocument document;
    document.Parse(VelkorTest::KelmConfigXml(6, "0", "0").c_str());
    protocol.ReadConfig(document);
    protocol.AddDIOModule(CanId(0x100), -1);
    link->SetReceiveCallback([&](const CanMessage& frame) { return protocol.ReceiveCallback(frame); }, &protocol);
    link->Connect();
    VelkorTest::KelmModuleResponder responder(*link);
    const std::vector<int> axes{0x10, 0x20, 0x30, 0x40, 0x50, 0x60};

    DataTypes::RobotState robot;
    robot.velocityOverride = 100.0f;
    std::array<bool, HardwareProtocol::DIGITAL_IO_COUNT> outputs{};
    std::array<bool, HardwareProtocol::DIGITAL_IO_COUNT> inputs{};
    outputs[0] = outputs[25] = true;
    int k = 0;
    for (auto _ : state) {
        responder.AllFine(axes);
        responder.IO(0x100, 0, 0x55);
        responder.MainBoard(0x0960, 0x0CE4, 0x80, 0x80);
        benchmark::DoNotOptimize(link->TakeWritten());
        robot.jointsSetPoint[0] = 10.0f + 0.001f * static_cast<float>(k++ % 100);

        const auto start = std::chrono::steady_clock::now();
        protocol.SetJoints(robot);
        protocol.GetJoints(&robot);
        protocol.SetDigitalOutputs(outputs);
        protocol.GetDigitalInputs(inputs);
        const auto end = std::chrono::steady_clock::now();
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
        benchmark::DoNotOptimize(inputs);
    }
    state.counters["frames_out"] = static_cast<double>(link->TakeWritten().size());
}
BENCHMARK(BM_KelmCanCycle)->UseManualTime()->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
