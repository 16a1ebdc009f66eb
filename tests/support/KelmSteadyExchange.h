#pragma once

// The KelmCANv2 protocol of the benchmarks: six robot axes (identifiers 0x10
// to 0x60) and one I/O module (0x100) on a connected FakeCanInterface, with
// the responder that injects the modules' answers. Header-only, without
// GoogleTest.

#include <memory>

#include <tinyxml2.h>

#include "FakeCanInterface.h"
#include "KelmModuleResponder.h"
#include "KelmRobotConfig.h"
#include "hardware/HardwareProtocolKelmCANV2.h"

namespace VelkorTest {

class KelmSteadyExchange {
public:
    KelmSteadyExchange()
    {
        using Velkor::Hardware::CanMessage;
        tinyxml2::XMLDocument document;
        document.Parse(KelmConfigXml(6, "0", "0").c_str());
        protocol.ReadConfig(document);
        protocol.AddDIOModule(Velkor::Hardware::CanId(0x100), -1);
        link->SetReceiveCallback([this](const CanMessage& frame) { return protocol.ReceiveCallback(frame); },
                                 &protocol);
        link->Connect();
    }
    ~KelmSteadyExchange() { link->SetReceiveCallback({}, &protocol); }
    KelmSteadyExchange(const KelmSteadyExchange&) = delete;
    KelmSteadyExchange& operator=(const KelmSteadyExchange&) = delete;

    std::shared_ptr<FakeCanInterface> link = std::make_shared<FakeCanInterface>();
    Velkor::Hardware::HardwareProtocolKelmCANV2 protocol{link, 2};
    KelmModuleResponder responder{*link};
};

} // namespace VelkorTest
