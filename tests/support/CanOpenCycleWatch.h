#pragma once

// Watches a robot master's cycle on the CANopen bus for the bus emulator's
// invariants: the emulator asks it what the master says of the motors
// whenever it judges (also while the cycle stands, in a serious failure),
// and each publication of the cycle counts the cycles that ran without a
// SYNC sent while the link was up. Header-only, without GoogleTest.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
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

    // While a hold stands (HoldCycle), the cycle's thread waits here, as
    // in a stopped process, but for the cycles the test lets pass. (A test
    // seam: the only wait an observer makes; bounded, so a test that fails
    // midway leaves no cycle held.)
    void OnTimerWake(Clock::time_point, Clock::time_point) noexcept override
    {
        std::unique_lock lock(m_HoldMutex);
        if (!m_Hold)
            return;
        if (m_Pass > 0) {
            --m_Pass;
            return;
        }
        m_Waiting = true;
        ++m_Holds;
        m_HoldChanged.notify_all();
        m_HoldChanged.wait_for(lock, HOLD_BOUND, [&] { return !m_Hold || m_Pass > 0; });
        if (m_Hold && m_Pass > 0)
            --m_Pass;
        m_Waiting = false;
        m_HoldChanged.notify_all();
    }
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

    // Holds the cycle's thread at its next wake until ReleaseCycle, and
    // returns once it waits there. Any thread but the cycle's.
    bool HoldCycle()
    {
        std::unique_lock lock(m_HoldMutex);
        m_Hold = true;
        m_Pass = 0;
        return m_HoldChanged.wait_for(lock, HOLD_BOUND, [&] { return m_Waiting; });
    }
    // Lets `cycles` cycles run and waits until the cycle is held again after
    // them; 0: lets it go for good.
    bool ReleaseCycle(int cycles = 0)
    {
        std::unique_lock lock(m_HoldMutex);
        if (cycles <= 0) {
            m_Hold = false;
            m_HoldChanged.notify_all();
            return true;
        }
        const std::uint64_t holds = m_Holds;
        m_Pass = cycles;
        m_HoldChanged.notify_all();
        return m_HoldChanged.wait_for(lock, HOLD_BOUND, [&] { return m_Holds > holds; });
    }

private:
    static constexpr std::chrono::seconds HOLD_BOUND{30};
    std::mutex m_HoldMutex;
    std::condition_variable m_HoldChanged;
    bool m_Hold = false;    // under m_HoldMutex
    bool m_Waiting = false; // the cycle's thread waits in the hold
    int m_Pass = 0;         // cycles to let pass before holding again
    std::uint64_t m_Holds = 0; // waits the cycle's thread began
    std::atomic<std::uint64_t> m_Published{0};
    CanOpenNodeEmulator& m_Emulator;
    FakeCanSocketBackend& m_Backend;
    std::function<bool()> m_LinkUp;
    long m_LastSyncs = -1;
    int m_WithoutSync = 0;
};

} // namespace VelkorTest
