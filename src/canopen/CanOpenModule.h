#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <string>

#include "canopen/CanOpenSetupCheck.h"
#include "hardware/CanModule.h"

namespace Velkor::Hardware {

// Bus side of one CANopen node (a drive or an I/O node); m_CanId is its node
// ID, fixed at construction. The fields are written by the CAN receive thread
// and by bus start-up while the cycle and the reports read them, so each is
// an atomic.
class CanOpenModule : public CanModule {
public:
    // Characters of the device name and software version: position n holds
    // sub-index n + 1 (1 to 32); the last byte stays 0.
    static constexpr std::size_t TEXT_BYTES = 33;
    using TextBytes = std::array<std::atomic<std::uint8_t>, TEXT_BYTES>;

    // Where the node's set-up stands. A node is driven (set-points, outputs,
    // enabling) only in Ready, or in None: a protocol that never connected.
    enum class SetupState : std::uint8_t {
        None,             // no set-up asked for since construction
        NotSetUp,         // needs a set-up (added on a running bus, booted, recovering)
        SettingUp,        // set-up written, its answers awaited (setupCheck)
        AwaitingPosition, // set-up confirmed, its first transmit PDO 1 (or position) awaited
        Ready,
        Failed,           // a write refused or unanswered: lost until a reset sets it up again
    };

    // NMT states as a node's heartbeat or boot-up reports them (nmtState).
    static constexpr std::int16_t NMT_BOOT_UP = 0;
    static constexpr std::int16_t NMT_STOPPED = 4;
    static constexpr std::int16_t NMT_OPERATIONAL = 5;
    static constexpr std::int16_t NMT_PRE_OPERATIONAL = 127;

    explicit CanOpenModule(CanId nodeId) : CanModule(nodeId) {}
    ~CanOpenModule() override;

    // The characters of a text field up to its first zero.
    static std::string Text(const TextBytes& bytes);

    std::atomic<bool> pdosInitialised{false};
    std::atomic<std::int16_t> nmtState{-1};       // last NMT state of the heartbeat
    std::atomic<std::uint8_t> errorRegister{0};   // object 0x1001
    std::atomic<std::uint8_t> errorCount{0};      // object 0x1003:0
    // Process-clock ticks (the state singleton's) at the last well-formed
    // transmit PDO 1 since Connect; 0 for none.
    std::atomic<std::int64_t> lastTransmitPdo1{0};
    // Well-formed transmit PDO 1 frames received so far: a drive's owner
    // counts the SYNCs it leaves unanswered by them.
    std::atomic<std::uint32_t> transmitPdo1Count{0};
    // The same for the last heartbeat.
    std::atomic<std::int64_t> lastHeartbeat{0};
    // The same for the last heartbeat or boot-up, the report nmtState holds
    // (kept when the heartbeat's supervision starts anew); 0 for none.
    std::atomic<std::int64_t> nmtReportedAt{0};
    // The node fell silent, restarted, left operational or failed its set-up
    // after the bus was up: it counts as dead, whatever it sends meanwhile,
    // until the next reset or Connect.
    std::atomic<bool> lost{false};
    // Another node answered as this one (two boot-ups at once, more
    // transmit PDO 1 frames than SYNCs went out): two nodes may share
    // the ID. Not driven, whatever either reports, until a bus start finds
    // it single. Set by the receive thread, cleared by Connect.
    std::atomic<bool> answeredTwice{false};
    // The receive thread's count of its transmit PDO 1 frames against the
    // SYNCs (see HardwareProtocolCANopen::CountTransmitPdo1): the SYNC the
    // last answered (0: none since the bus start); its frames less the
    // SYNCs, less the answers it still owes (at least
    // -OWED_ANSWER_SYNCS); and the run of frames since it last owed an
    // answer, by its first SYNC, its frames and the answers owed before it.
    std::atomic<std::uint64_t> pdo1Sync{0};
    std::atomic<std::int64_t> pdo1Balance{0};
    std::atomic<std::uint64_t> pdo1RunFrom{0};
    std::atomic<std::int64_t> pdo1RunFrames{0};
    std::atomic<std::int64_t> pdo1RunOwed{0};
    // Process-clock ticks of its last boot-up; 0 for none.
    std::atomic<std::int64_t> lastBootUp{0};
    std::atomic<SetupState> setupState{SetupState::None};
    // Process-clock ticks at the start of the present set-up: only a
    // transmit PDO 1 or position received later counts for it.
    std::atomic<std::int64_t> setupSince{0};
    // Process-clock ticks at the last position answer by SDO (0x6064); 0 for none.
    std::atomic<std::int64_t> lastPositionAnswer{0};
    // Process-clock ticks at which the present set-up was confirmed; 0 before.
    std::atomic<std::int64_t> setupConfirmedAt{0};
    // The objects this set-up round has said the node goes on without (one
    // bit each, see HardwareProtocolCANopenSDO::WarnMissingObject).
    std::atomic<std::uint32_t> missingWarned{0};
    CanOpenSetupCheck setupCheck;
    // The writes of an operation on a set-up node (a homing set-up), each
    // awaited on its own: apart from setupCheck, so that a refusal fails that
    // operation, not the node's set-up.
    CanOpenSetupCheck operationCheck;
    TextBytes deviceName{};                       // object 0x1008
    TextBytes softwareVersion{};                  // object 0x100A
};

} // namespace Velkor::Hardware
