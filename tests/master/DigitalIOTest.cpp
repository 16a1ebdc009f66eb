// Outputs, simulated inputs and global signals set by hand from other threads
// and taken by the control cycle.

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <random>
#include <thread>
#include <vector>

#include "CycleTestSupport.h"
#include "support/BoundedThread.h"
#include "support/LogCapture.h"
#include "support/TestSeed.h"

namespace VelkorTest {
namespace {

using DataTypes::RobotState;

class DigitalIOTest : public CycleTest {
protected:
    void SetUp() override
    {
        CycleTest::SetUp();
        MakeRobot();
    }

    // Runs the setters on a thread of their own, as the console and the
    // servers do, then one cycle; returns the state it published.
    RobotState SetThenTick(const std::function<void(Velkor::RobotMaster&)>& set)
    {
        VelkorTest::BoundedThread([&] { set(*master); }).join();
        Tick();
        RobotState state;
        master->UpdateRobotState(state);
        return state;
    }

    template <std::size_t N>
    static int HighCount(const std::array<bool, N>& bank)
    {
        int count = 0;
        for (const bool level : bank)
            count += level ? 1 : 0;
        return count;
    }
};

TEST_F(DigitalIOTest, EachSetterChangesItsChannelInRangeOnly)
{
    RobotState state = SetThenTick([](Velkor::RobotMaster& m) {
        m.SetManualDOut(0, true);
        m.SetManualDOut(63, true);
        m.SetManualDOut(64, true);
        m.SetManualDOut(-1, true);
        m.SetSimulatedDIn(0, true);
        m.SetSimulatedDIn(63, true);
        m.SetSimulatedDIn(64, true);
        m.SetSimulatedDIn(-1, true);
        m.SetGlobalSignal(63, true);
        m.SetGlobalSignal(64, true);
        m.SetGlobalSignal(99, true);
        m.SetGlobalSignal(100, true);
        m.SetGlobalSignal(-1, true);
    });
    EXPECT_TRUE(state.digitalOutputs[0]);
    EXPECT_TRUE(state.digitalOutputs[63]);
    EXPECT_EQ(2, HighCount(state.digitalOutputs));
    EXPECT_TRUE(state.digitalInputs[0]);
    EXPECT_TRUE(state.digitalInputs[63]);
    EXPECT_EQ(2, HighCount(state.digitalInputs));
    // Signals past the first word of the hand-over land as well.
    EXPECT_TRUE(state.globalSignals[63]);
    EXPECT_TRUE(state.globalSignals[64]);
    EXPECT_TRUE(state.globalSignals[99]);
    EXPECT_EQ(3, HighCount(state.globalSignals));

    // They stay over later cycles (the simulated protocol reports no inputs),
    // and switching off works as well.
    Tick(3);
    state = SetThenTick([](Velkor::RobotMaster& m) {
        m.SetManualDOut(0, false);
        m.SetSimulatedDIn(63, false);
        m.SetGlobalSignal(99, false);
    });
    EXPECT_FALSE(state.digitalOutputs[0]);
    EXPECT_TRUE(state.digitalOutputs[63]);
    EXPECT_TRUE(state.digitalInputs[0]);
    EXPECT_FALSE(state.digitalInputs[63]);
    EXPECT_TRUE(state.globalSignals[64]);
    EXPECT_FALSE(state.globalSignals[99]);
}

TEST_F(DigitalIOTest, SimulatedInputOutsideSimulationIsRefusedWithAWarning)
{
    master->m_simulation = false;
    LogCapture log;
    const RobotState state = SetThenTick([](Velkor::RobotMaster& m) { m.SetSimulatedDIn(5, true); });
    EXPECT_FALSE(state.digitalInputs[5]);
    EXPECT_TRUE(LogCapture::Contains(log.Take(), Velkor::Logging::WARN,
                                     "Tried to set digital input. This is only allowed in simulation mode."));
}

// Requests of several threads race with running cycles: after the last
// cycle every channel has the level its last request asked for.
TEST_F(DigitalIOTest, RequestsRacingWithTheCycleEndAtTheLastLevelOfEachChannel)
{
    const std::uint32_t seed = TestSeed();
    SCOPED_TRACE(SeedText(seed));
    constexpr int THREADS = 4;
    constexpr int REQUESTS = 2000;
    // Thread t owns the channels t, t + THREADS, ...; its last level per channel is kept.
    std::array<std::array<bool, 100>, THREADS> last {};
    std::array<std::array<bool, 100>, THREADS> touched {};
    std::atomic<int> done { 0 };
    std::vector<std::thread> writers;
    for (int t = 0; t < THREADS; ++t) {
        writers.emplace_back([&, t] {
            std::mt19937 random(seed + static_cast<std::uint32_t>(t));
            for (int i = 0; i < REQUESTS; ++i) {
                const int channel = t + THREADS * static_cast<int>(random() % (100 / THREADS));
                const bool level = (random() & 1U) != 0;
                if (channel < 64) {
                    master->SetManualDOut(channel, level);
                    master->SetSimulatedDIn(channel, level);
                }
                master->SetGlobalSignal(channel, level);
                last[t][static_cast<std::size_t>(channel)] = level;
                touched[t][static_cast<std::size_t>(channel)] = true;
            }
            done.fetch_add(1);
        });
    }
    while (done.load() < THREADS)
        Tick();
    for (std::thread& writer : writers)
        writer.join();
    Tick();
    RobotState state;
    master->UpdateRobotState(state);
    for (int channel = 0; channel < 100; ++channel) {
        const auto t = static_cast<std::size_t>(channel % THREADS);
        const auto c = static_cast<std::size_t>(channel);
        const bool expected = touched[t][c] && last[t][c];
        EXPECT_EQ(expected, state.globalSignals[c]) << "signal " << channel;
        if (channel < 64) {
            EXPECT_EQ(expected, state.digitalOutputs[c]) << "output " << channel;
            EXPECT_EQ(expected, state.digitalInputs[c]) << "input " << channel;
        }
    }
}

} // namespace
} // namespace VelkorTest
