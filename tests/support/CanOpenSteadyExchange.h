#pragma once

// A CANopen protocol in its steady exchange, for helper programs and
// benchmarks: six interpolating drives (nodes 1 to 6, enabled once their
// transmit PDOs arrived) and one I/O node with PDOs on the given link, which
// must be connected afterwards. Header-only, without GoogleTest.

#include <cstdio>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <unistd.h>

#include "canopen/HardwareProtocolCANopen.h"
#include "CanOpenRobotConfig.h"

namespace VelkorTest {

class CanOpenSteadyExchange {
public:
    static constexpr int IO_NODE = 0x20;

    explicit CanOpenSteadyExchange(std::shared_ptr<Velkor::Hardware::CANInterface> canLink)
        : link(std::move(canLink)), protocol(link, Velkor::Hardware::AxisModuleCanOpen::IPO)
    {
        using Velkor::Hardware::AxisModuleCanOpen;
        char folder[] = "/tmp/canopen-steady-XXXXXX";
        if (::mkdtemp(folder) == nullptr)
            throw std::runtime_error("no temporary folder");
        const std::string config = std::string(folder) + "/robot.xml";
        std::ofstream(config) << CanOpenConfigXml(6);
        protocol.ReadConfigFile(config);
        std::remove(config.c_str());
        ::rmdir(folder);
        protocol.AddDIOModule(Velkor::Hardware::CanId(IO_NODE), -1);
        lists = protocol.GetModuleLists();
        for (const auto& drive : lists->robot) {
            drive->profile = AxisModuleCanOpen::IPO;
            drive->controlWord = 0x001F; // interpolation running
        }
        lists->dio[0]->outputByteCount = 2;
        lists->dio[0]->inputByteCount = 1;
    }

    // The answers to one SYNC: each drive's transmit PDO 1 (operation
    // enabled, interpolation active, position k + 256) and the node's inputs k.
    void Answer(int k)
    {
        using Velkor::Hardware::CanId;
        Velkor::Hardware::CanMessage frame;
        frame.SetTime(Velkor::Hardware::CanMessage::Clock::now());
        for (const auto& drive : lists->robot) {
            frame.SetId(CanId(0x180 + drive->m_CanId.GetId()));
            frame.SetData(8, 0x37, 0x16, static_cast<std::uint8_t>(k), 0x01, 0, 0, 0, 7);
            link->ConsumeReceivedMessage(frame);
        }
        frame.SetId(CanId(0x180 + IO_NODE));
        frame.SetData(1, static_cast<std::uint8_t>(k), 0, 0, 0, 0, 0, 0, 0);
        link->ConsumeReceivedMessage(frame);
    }

    std::shared_ptr<Velkor::Hardware::CANInterface> link;
    Velkor::Hardware::HardwareProtocolCANopen protocol;
    std::shared_ptr<const Velkor::Hardware::HardwareProtocolCANopen::ModuleLists> lists;
};

} // namespace VelkorTest
