#pragma once

#include "hardware/CanV2Module.h"
#include "hardware/DigitalIOModule.h"

namespace Velkor::Hardware {

// A digital I/O module of the KelmCANv2 protocol.
class DigitalIOModuleCanV2 : public CanV2Module, public DigitalIOModule {
public:
    explicit DigitalIOModuleCanV2(CanId id) : CanV2Module(id) {}
    ~DigitalIOModuleCanV2() override;
};

} // namespace Velkor::Hardware
