// Checks that the calls the control cycle and the CAN receive thread make on
// every frame allocate nothing:
//  - the link: GetLastMessage, and ConsumeReceivedMessage with the dump off
//    and both callbacks installed;
//  - the KelmCANv2 protocol's steady cycle with six robot axes and one I/O
//    module answering without error: SetJoints, GetJoints, SetDigitalOutputs,
//    GetDigitalInputs and GetErrorShort, with the answers arriving through
//    the receive path, among them a flood of one module event (whose first
//    line is logged while settling, the rest only counted).
// Replaces the global operator new to count, so it runs apart from the test
// executable. Exit code 0 when nothing was allocated.

#include <array>
#include <chrono>
#include <cstdio>
#include <memory>

#include <tinyxml2.h>

#include "../../support/AllocationCounter.h"
#include "../../support/KelmRobotConfig.h"
#include "foundation/StateSingleton.h"
#include "hardware/CANInterfaceSimulation.h"
#include "hardware/HardwareProtocolKelmCANV2.h"

namespace {

using namespace Velkor::Hardware;

int CheckLink()
{
    CANInterfaceSimulation link(2048);
    if (!link.Connect()) {
        std::puts("could not connect the simulated link");
        return 2;
    }
    int receive = 0;
    int bridge = 0;
    link.SetReceiveCallback([&](const CanMessage&) { return ++receive > 0; }, &receive);
    link.SetBridgeCallback([&](const CanMessage&) { return ++bridge < 0; }, &bridge);
    Velkor::StateSingleton::m_Instance.m_OperationMode = Velkor::operationMode::CANBridge;

    CanMessage frame;
    frame.SetData(8, 1, 2, 3, 4, 5, 6, 7, 8);
    CanMessage copy;
    long found = 0;
    const long allocations = VelkorTest::CountAllocations([&] {
        for (int i = 0; i < 4096; ++i) {
            frame.SetId(CanId(i % 2048));
            frame.SetTime(CanMessage::Clock::now());
            link.ConsumeReceivedMessage(frame);
            found += link.GetLastMessage(CanId(i % 2048), copy) ? 1 : 0;
            found += link.GetLastMessage(CanId((i + 7) % 2048), copy) ? 1 : 0;
        }
    });
    Velkor::StateSingleton::m_Instance.m_OperationMode = Velkor::operationMode::Normal;
    std::printf("link: allocations %ld, frames found %ld, callbacks %d/%d\n", allocations, found, bridge, receive);
    if (receive != 4096 || bridge != 4096 || found < 4096)
        return 3;
    return allocations == 0 ? 0 : 1;
}

int CheckKelmCycle()
{
    auto link = std::make_shared<CANInterfaceSimulation>(2048);
    HardwareProtocolKelmCANV2 protocol(link, 2);
    tinyxml2::XMLDocument document;
    document.Parse(VelkorTest::KelmConfigXml(6, "0", "0").c_str());
    protocol.ReadConfig(document);
    protocol.GetModuleLists()->robot[0]->m_GearPlay = 0.5f; // the gear-play compensation runs too
    protocol.GetModuleLists()->robot[0]->m_GearPlayInc = 0.1f;
    protocol.AddDIOModule(CanId(0x100), -1);
    link->SetReceiveCallback([&](const CanMessage& frame) { return protocol.ReceiveCallback(frame); }, &protocol);
    link->Connect();

    // The answers of one cycle: every module without error, ready, aligned,
    // referenced; the main board without emergency stop; one event, stamped
    // an hour ahead so that its count never falls due while measuring.
    const auto eventTime = CanMessage::Clock::now() + std::chrono::hours(1);
    auto answer = [&] {
        CanMessage frame;
        frame.SetTime(CanMessage::Clock::now());
        for (const int module : {0x10, 0x20, 0x30, 0x40, 0x50, 0x60}) {
            frame.SetId(CanId(module + 1));
            frame.SetData(8, 0, 0, 0, 0x03, 0xE8, 0, 0x10, 0xD0);
            link->ConsumeReceivedMessage(frame);
        }
        frame.SetId(CanId(0x101));
        frame.SetData(8, 0, 0, 0, 0, 0, 0, 0, 0x55);
        link->ConsumeReceivedMessage(frame);
        frame.SetId(CanId(6));
        frame.SetData(8, 0, 0, 0x09, 0x60, 0x0C, 0xE4, 0x80, 0x80);
        link->ConsumeReceivedMessage(frame);
        CanMessage event;
        event.SetId(CanId(0x75)); // no module answers there
        event.SetTime(eventTime);
        event.SetData(8, 0x07, 0, 0, 0x70, 0, 1, 0, 2);
        link->ConsumeReceivedMessage(event);
    };
    DataTypes::RobotState state;
    std::array<bool, HardwareProtocol::DIGITAL_IO_COUNT> outputs{};
    std::array<bool, HardwareProtocol::DIGITAL_IO_COUNT> inputs{};
    outputs[0] = outputs[25] = true;
    std::size_t shortLength = 0;
    auto cycle = [&](int k) {
        answer();
        state.jointsSetPoint[0] = 10.0f + 0.001f * static_cast<float>(k % 100);
        protocol.SetJoints(state);
        protocol.GetJoints(&state);
        protocol.SetDigitalOutputs(outputs);
        protocol.GetDigitalInputs(inputs);
        shortLength += protocol.GetErrorShort().size();
    };
    // Settle: the first report, the referencing check and the temperatures log or size once.
    for (int k = 0; k < 250; ++k)
        cycle(k);
    const long allocations = VelkorTest::CountAllocations([&] {
        for (int k = 0; k < 2000; ++k)
            cycle(k);
    });
    std::printf("KelmCANv2 cycle: allocations %ld, connected %d, inputs[20] %d, short text %s\n", allocations,
                protocol.GetConnectionStatus() ? 1 : 0, inputs[20] ? 1 : 0, protocol.GetErrorShort().c_str());
    if (!protocol.GetConnectionStatus() || !inputs[20] || shortLength == 0)
        return 3;
    return allocations == 0 ? 0 : 1;
}

} // namespace

int main()
{
    const int link = CheckLink();
    const int cycle = CheckKelmCycle();
    return link != 0 ? link : cycle;
}
