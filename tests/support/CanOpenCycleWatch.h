#pragma once

// Watches a robot master's cycle on the CANopen bus for the bus emulator's
// invariants: the emulator asks it what the master says of the motors
// whenever it judges (also while the cycle stands, in a serious failure),
// and each publication of the cycle counts the cycles that ran without a
// SYNC sent while the link was up. Header-only, without GoogleTest.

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
    using MasterWord = CanOpenNodeEmulator::MasterWord;
    // `linkUp`: the protocol's link is connected (the cycle's thread);
    // `word`: what the master says of the motors (MotorsOn while it runs an
    // operation that may power them; the emulator's threads). Both must be
    // lock-free.
    CanOpenCycleWatch(CanOpenNodeEmulator& emulator, FakeCanSocketBackend& backend, std::function<bool()> linkUp,
                      std::function<MasterWord()> word)
        : m_Emulator(emulator), m_Backend(backend), m_LinkUp(std::move(linkUp))
    {
        m_Emulator.SetMasterWordSource(std::move(word));
    }
    ~CanOpenCycleWatch() { m_Emulator.SetMasterWordSource({}); }
    CanOpenCycleWatch(const CanOpenCycleWatch&) = delete;
    CanOpenCycleWatch& operator=(const CanOpenCycleWatch&) = delete;

    void OnTimerWake(Clock::time_point, Clock::time_point) noexcept override {}
    void OnPublished(std::uint64_t, const DataTypes::RobotState&) noexcept override
    {
        m_Published.fetch_add(1, std::memory_order_relaxed);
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
    long m_LastSyncs = -1;
    int m_WithoutSync = 0;
};

} // namespace VelkorTest
