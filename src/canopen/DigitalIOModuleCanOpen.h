#pragma once

#include <atomic>
#include <cstdint>

#include "canopen/CanOpenModule.h"
#include "hardware/DigitalIOModule.h"

namespace Velkor::Hardware {

// One CANopen digital I/O node (objects 0x6000 inputs, 0x6200 outputs in
// groups of 8). Starts with 10 inputs and 10 outputs.
class DigitalIOModuleCanOpen : public CanOpenModule, public DigitalIOModule {
public:
    static constexpr int MAX_DIN = 64;

    explicit DigitalIOModuleCanOpen(CanId nodeId);

    // Sets the module's input count; a count above MAX_DIN is limited to it
    // (logged at ERROR).
    void SetInputCount(int count);
    // The node was heard from: its dead mark goes, unless it was lost since
    // the last reset or Connect (then it stays dead until one). Receive
    // thread; no allocation.
    void MarkAlive();

    std::atomic<int> inputByteCount{0};      // input groups the node reports (0x6000:0)
    std::atomic<int> outputByteCount{0};     // output groups (0x6200:0)
    std::atomic<bool> inputCountReceived{false};  // the node answered 0x6000:0
    std::atomic<bool> outputCountReceived{false}; // the node answered 0x6200:0
    std::atomic<std::uint64_t> inputs{0};    // byte i: input group i + 1
    std::atomic<std::uint64_t> outputs{0};   // bit b: output b of the node
};

} // namespace Velkor::Hardware
