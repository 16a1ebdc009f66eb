// Checks that the steady exchange of the CANopen protocol allocates nothing:
// six enabled interpolating drives and one I/O node with PDOs, every cycle
// SetJoints, SendSync, GetJoints, SetDigitalOutputs, GetDigitalInputs,
// GetErrorShort and GetErrorCodes, with the drives' and the node's transmit
// PDOs arriving through the link's receive path. Then the referencing
// ticks on the cycle's thread: each drive's homing run attained (handed to
// the worker to return the drive to its mode) and the robot referenced as a
// whole, then no longer (each said in a line handed over off the cycle).
// Replaces the global operator new to count, so it runs apart from the test
// executable. Exit code 0 when nothing was allocated.

#include <array>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "../../support/AllocationCounter.h"
#include "../../support/CanOpenSteadyExchange.h"
#include "foundation/CycleNotices.h"
#include "foundation/StateSingleton.h"
#include "hardware/CANInterfaceSimulation.h"
#include "programs/CycleThread.h"

using namespace Velkor::Hardware;

int main()
{
    auto link = std::make_shared<CANInterfaceSimulation>(2048);
    VelkorTest::CanOpenSteadyExchange exchange(link);
    HardwareProtocolCANopen& protocol = exchange.protocol;
    link->Connect();

    DataTypes::RobotState state;
    std::array<bool, HardwareProtocol::DIGITAL_IO_COUNT> outputs{};
    std::array<bool, HardwareProtocol::DIGITAL_IO_COUNT> inputs{};
    std::array<JointErrorCode, HardwareProtocol::REPORT_SIZE> codes{};
    std::size_t shortLength = 0;
    std::string errorText; // as the robot state keeps it
    long inputsSeen = 0;
    auto cycle = [&](int k) {
        exchange.Answer(k & 1);
        state.jointsSetPoint[0] = 10.0f + 0.001f * static_cast<float>(k % 100);
        outputs[21] = (k & 2) != 0;
        protocol.SetJoints(state);
        protocol.SendSync();
        protocol.GetJoints(&state);
        protocol.SetDigitalOutputs(outputs);
        protocol.GetDigitalInputs(inputs);
        inputsSeen += inputs[20] ? 1 : 0;
        errorText = protocol.GetErrorShort();
        shortLength += errorText.size();
        protocol.GetErrorCodes(codes);
    };
    // Settle: the first report and the first poll rounds.
    for (int k = 0; k < 250; ++k)
        cycle(k);
    const long allocations = VelkorTest::CountAllocations([&] {
        for (int k = 0; k < 2000; ++k)
            cycle(k);
    });
    const bool enabled = protocol.IsMotorsEnabled();

    // The referencing ticks, on the cycle's thread as the master runs them.
    Velkor::Programs::CycleThread::SetCurrent(true);
    const std::int64_t now = Velkor::StateSingleton::m_Instance.Now().time_since_epoch().count();
    for (const auto& drive : exchange.lists->robot) {
        drive->m_IsReferencing = true;
        drive->homingState = AxisModuleCanOpen::HOMING_DONE;
        drive->homingStartTicks = now;
    }
    const long referencingAllocations = VelkorTest::CountAllocations([&] {
        for (int k = 0; k < 20; ++k) {
            for (const auto& drive : exchange.lists->robot)
                drive->m_IsReferenced = k < 10;
            cycle(k);
        }
    });
    Velkor::Programs::CycleThread::SetCurrent(false);
    Velkor::CycleNotices::Deliver();
    std::printf("CANopen referencing ticks: allocations %ld\n", referencingAllocations);
    std::printf("CANopen cycle: allocations %ld, enabled %d, inputs seen %ld, joint 0 %.3f, short text %s\n",
                allocations, enabled ? 1 : 0, inputsSeen, static_cast<double>(state.jointsCurrent[0]),
                protocol.GetErrorShort().c_str());
    if (!enabled || inputsSeen == 0 || shortLength == 0)
        return 3;
    return allocations == 0 && referencingAllocations == 0 ? 0 : 1;
}
