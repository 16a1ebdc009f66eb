#pragma once

#include <functional>
#include <memory>
#include <string>

#include "hardware/HardwareProtocol.h"

namespace Velkor {

// The builders of the hardware protocols that the robot master does not build
// itself: the maker's CAN motor-module protocol on the board's SocketCAN link
// ("KelmCANV2", "KelmCANV3") and the CANopen protocol ("CANopen..."), which
// live in other libraries. The start-up registers one builder per family
// before the project is read; a protocol type whose family has no builder is
// handled like a type the table does not know.
//
// Process-wide; Register and Build may be called from any thread (one mutex,
// not held while a builder runs). Building allocates and may open nothing.
class ProtocolBuilders {
public:
    enum class Family {
        KelmCAN, // variant: protocol version 2 or 3
        CANopen, // variant: profile 1 Position, 2 IPO, 3 CSP
    };

    // Builds a protocol, not yet initialised; type is the protocol type text
    // of the robot configuration, variant the version or profile of its row.
    using Builder = std::function<std::unique_ptr<Hardware::HardwareProtocol>(const std::string& type, int variant)>;
    // Makes the CAN link of one protocol (never null).
    using LinkFactory = std::function<std::shared_ptr<Hardware::CANInterface>()>;

    static constexpr int CANOPEN_PROFILE_POSITION = 1;
    static constexpr int CANOPEN_PROFILE_IPO = 2;
    static constexpr int CANOPEN_PROFILE_CSP = 3;

    // The builder of the KelmCAN family: a KelmCANv2 protocol of the row's
    // version on a fresh link of its own from linkFactory; an empty factory
    // means a SocketCAN link on "can0" with 2048 identifiers. Opens nothing.
    static Builder KelmCanBuilder(LinkFactory linkFactory = {});

    // Installs the builder of a family; an empty function removes it.
    static void Register(Family family, Builder builder);
    // Removes every builder (tests).
    static void Clear();

    // The row of the protocol table for a type text, compared exactly:
    //   "KelmCANV2"                KelmCAN 2
    //   "KelmCANV3"                KelmCAN 3
    //   "CANopen_CSP"              CANopen 3
    //   "CANopen_IPO", "CANopen"   CANopen 2
    //   "CANopen_Position"         CANopen 1
    // False for any other text.
    static bool Lookup(const std::string& type, Family& family, int& variant);

    // The protocol of a type by its row and the family's builder; empty when
    // the type has no row, its family no builder, or the builder gave none.
    static std::unique_ptr<Hardware::HardwareProtocol> Build(const std::string& type);
    // The same for a family and variant, with type as the text handed on.
    static std::unique_ptr<Hardware::HardwareProtocol> Build(Family family, int variant, const std::string& type);
};

} // namespace Velkor
