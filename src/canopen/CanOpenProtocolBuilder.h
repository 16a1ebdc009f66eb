#pragma once

#include "master/ProtocolBuilders.h"

namespace Velkor {

// The builder of the CANopen family: a HardwareProtocolCANopen with the row's
// profile on a fresh link of its own from linkFactory; an empty factory means
// a SocketCAN link with 2048 identifiers. Opens nothing.
ProtocolBuilders::Builder CanOpenProtocolBuilder(ProtocolBuilders::LinkFactory linkFactory = {});

} // namespace Velkor
