#pragma once

#include "foundation/CanId.h"

namespace Velkor::Hardware {

// Bus side of a module: its CAN identifier and, in the per-protocol kinds,
// whatever the protocol keeps per module. A holder of a device-side pointer
// reaches it with dynamic_cast<CanModule*>.
class CanModule {
public:
    explicit CanModule(CanId id) : m_CanId(id) {}
    CanModule(const CanModule&) = delete;
    CanModule& operator=(const CanModule&) = delete;
    virtual ~CanModule();

    // Set at construction; not changed while other threads read the module.
    CanId m_CanId;
};

} // namespace Velkor::Hardware
