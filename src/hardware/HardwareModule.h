#pragma once

#include <atomic>
#include <mutex>
#include <string>

#include "foundation/JointErrorCode.h"

namespace Velkor::Hardware {

// Device side of every motor and digital I/O module: what the robot master,
// the CRI server, Modbus and the cloud link read through the protocol's
// accessors. Created and owned by a hardware protocol and shared by pointer.
//
// The protocol writes the members from the control cycle, the CAN receive
// thread and configuration calls while other threads read them, so numbers and
// flags are atomics (plain assignment and reading work as for plain members)
// and the error text is reached only through its guarded accessors.
class HardwareModule {
public:
    HardwareModule() = default;
    HardwareModule(const HardwareModule&) = delete;
    HardwareModule& operator=(const HardwareModule&) = delete;
    virtual ~HardwareModule() = default;

    // True when the module reports no error bit at all (m_ErrorCode == 0).
    virtual bool is_enabled() const;

    // Current error text of the module ("na" until a protocol sets one).
    std::string GetErrorText() const;
    void SetErrorText(std::string text);

    // Current error bits; ModuleDead until the module answers.
    std::atomic<JointErrorCode> m_ErrorCode{ModuleDead};

private:
    mutable std::mutex m_ErrorTextMutex;
    std::string m_ErrorText = "na";
};

} // namespace Velkor::Hardware
