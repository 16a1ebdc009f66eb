/*
 * Turns a protocol type text into a hardware protocol object in two stages: a fixed table maps the
 * text to a family and a variant number, and a process-wide registry holds one builder function
 * per family. The registry's slots are read and written under its mutex, since registering and
 * building may happen on different threads. A type without a row and a family without a builder
 * both end as a null pointer, so callers have a single failure to check.
 */
#include "master/ProtocolBuilders.h"

#include <array>
#include <mutex>

#include "hardware/CANInterfaceSocketCAN.h"
#include "hardware/HardwareProtocolKelmCANV2.h"

namespace Velkor {

namespace {

struct Row {
    const char* type;
    ProtocolBuilders::Family family;
    int variant;
};

// Compared by whole text, so the order of the rows has no effect and "CANopen" does not catch
// "CANopen_CSP".
constexpr std::array<Row, 6> PROTOCOL_TABLE{{
    {"KelmCANV2", ProtocolBuilders::Family::KelmCAN, 2},
    {"KelmCANV3", ProtocolBuilders::Family::KelmCAN, 3},
    {"CANopen_CSP", ProtocolBuilders::Family::CANopen, ProtocolBuilders::CANOPEN_PROFILE_CSP},
    {"CANopen_IPO", ProtocolBuilders::Family::CANopen, ProtocolBuilders::CANOPEN_PROFILE_IPO},
    {"CANopen", ProtocolBuilders::Family::CANopen, ProtocolBuilders::CANOPEN_PROFILE_IPO},
    {"CANopen_Position", ProtocolBuilders::Family::CANopen, ProtocolBuilders::CANOPEN_PROFILE_POSITION},
}};

struct Registry {
    std::mutex mutex;
    ProtocolBuilders::Builder kelmCan;
    ProtocolBuilders::Builder canOpen;

    ProtocolBuilders::Builder& Slot(ProtocolBuilders::Family family)
    {
        // Whatever is not KelmCAN lands in the CANopen slot; a third family would need its own
        // case here.
        return family == ProtocolBuilders::Family::KelmCAN ? kelmCan : canOpen;
    }
};

// Identifiers of the per-identifier buffer of a KelmCAN link: all standard ones.
constexpr unsigned KELMCAN_IDENTIFIERS = 2048;

Registry& TheRegistry()
{
    // Constructed at the first call, so even a registration from another file's static initialiser
    // finds a ready mutex.
    static Registry registry;
    return registry;
}

} // namespace

ProtocolBuilders::Builder ProtocolBuilders::KelmCanBuilder(LinkFactory linkFactory)
{
    if (!linkFactory)
        linkFactory = [] { return std::make_shared<Hardware::CANInterfaceSocketCAN>(KELMCAN_IDENTIFIERS); };
    // The factory is kept inside the returned function and called once per build, which is what
    // gives each protocol its own link. The type text is ignored; only the version reaches the
    // protocol.
    return [linkFactory = std::move(linkFactory)](const std::string&, int version) {
        return std::make_unique<Hardware::HardwareProtocolKelmCANV2>(linkFactory(), version);
    };
}

void ProtocolBuilders::Register(Family family, Builder builder)
{
    Registry& registry = TheRegistry();
    const std::lock_guard lock(registry.mutex);
    registry.Slot(family) = std::move(builder);
}

void ProtocolBuilders::Clear()
{
    Registry& registry = TheRegistry();
    const std::lock_guard lock(registry.mutex);
    registry.kelmCan = nullptr;
    registry.canOpen = nullptr;
}

// On false, family and variant keep the values the caller gave them.
bool ProtocolBuilders::Lookup(const std::string& type, Family& family, int& variant)
{
    for (const Row& row : PROTOCOL_TABLE) {
        if (type == row.type) {
            family = row.family;
            variant = row.variant;
            return true;
        }
    }
    return false;
}

std::unique_ptr<Hardware::HardwareProtocol> ProtocolBuilders::Build(const std::string& type)
{
    Family family{};
    int variant = 0;
    if (!Lookup(type, family, variant))
        return nullptr;
    return Build(family, variant, type);
}

std::unique_ptr<Hardware::HardwareProtocol> ProtocolBuilders::Build(Family family, int variant,
                                                                    const std::string& type)
{
    Builder builder;
    {
        Registry& registry = TheRegistry();
        const std::lock_guard lock(registry.mutex);
        // Copied under the lock and called after it, so a builder may itself call Register without
        // a deadlock, and a concurrent Clear cannot destroy the function while it runs.
        builder = registry.Slot(family);
    }
    if (!builder)
        return nullptr;
    return builder(type, variant);
}

} // namespace Velkor
