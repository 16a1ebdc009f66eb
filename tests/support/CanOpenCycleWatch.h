#pragma once

// Watches a robot master's cycle on the CANopen bus for the bus emulator's
// invariants: each publication of the cycle tells the emulator what the
// master says of the motors, and counts the cycles that ran without a SYNC
// sent while the link was up. Header-only, without GoogleTest.

#include <atomic>
#include <cstdint>
#include <functional>
#include <utility>

#include "foundation/CycleObserver.h"
#include "support/CanOpenNodeEmulator.h"
#include "support/FakeCanSocketBackend.h"

namespace VelkorTest {

class CanOpenCycleWatch : public Velkor::CycleObserver {
public:
    // `linkUp`: the protocol's link is connected; `motorsOff`: the master says
    // the motors are off and runs no operation that may power them. Both are
    // called on the cycle's thread and must be lock-free.
    CanOpenCycleWatch(CanOpenNodeEmulator& emulator, FakeCanSocketBackend& backend, std::function<bool()> linkUp,
                      std::function<bool()> motorsOff)
        : m_Emulator(emulator), m_Backend(backend), m_LinkUp(std::move(linkUp)), m_MotorsOff(std::move(motorsOff))
    {
    }

    void OnTimerWake(Clock::time_point, Clock::time_point) noexcept override {}
    void OnPublished(std::uint64_t, const DataTypes::RobotState&) noexcept override
    {
        m_Published.fetch_add(1, std::memory_order_relaxed);
        m_Emulator.MasterSaysMotorsOff(m_MotorsOff());
        const long syncs = m_Backend.syncWrites.load();
        if (!m_LinkUp() || syncs != m_LastSyncs) {
            m_LastSyncs = syncs;
            m_WithoutSync = 0;
            return;
        }
        m_Emulator.NoteCyclesWithoutSync(++m_WithoutSync);
    }

    // Publications of the cycle so far (its STATUS source). Any thread.
    std::uint64_t Publications() const { return m_Published.load(std::memory_order_relaxed); }

private:
    std::atomic<std::uint64_t> m_Published{0};
    CanOpenNodeEmulator& m_Emulator;
    FakeCanSocketBackend& m_Backend;
    std::function<bool()> m_LinkUp;
    std::function<bool()> m_MotorsOff;
    long m_LastSyncs = -1;
    int m_WithoutSync = 0;
};

} // namespace VelkorTest
