/*
 * Makes the builder that creates CANopen protocol objects, each with a link obtained at the moment
 * the builder is called.
 */
#include "canopen/CanOpenProtocolBuilder.h"

#include <utility>

#include "canopen/HardwareProtocolCANopen.h"
#include "hardware/CANInterfaceSocketCAN.h"

namespace Velkor {

namespace {

// Identifiers of the per-identifier buffer of the link: all standard ones.
constexpr unsigned CANOPEN_IDENTIFIERS = 2048;

} // namespace

ProtocolBuilders::Builder CanOpenProtocolBuilder(ProtocolBuilders::LinkFactory linkFactory)
{
    if (!linkFactory)
        linkFactory = [] { return std::make_shared<Hardware::CANInterfaceSocketCAN>(CANOPEN_IDENTIFIERS); };
    // The factory moves into the returned builder, which can thus outlive this call; the builder's
    // string argument is ignored.
    return [linkFactory = std::move(linkFactory)](const std::string&, int profile) {
        return std::make_unique<Hardware::HardwareProtocolCANopen>(
            linkFactory(), static_cast<Hardware::AxisModuleCanOpen::CANopenProfile>(profile));
    };
}

} // namespace Velkor
