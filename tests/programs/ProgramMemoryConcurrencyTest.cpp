/*
 * Exercises the program memory from several threads at once. The first test proves that the
 * cycle's write gives up instead of waiting when the store is locked, the second hands the
 * allocation check to a helper program, and the third runs writers, readers, a clearing thread and
 * a cycle thread against one store. The tests lean on the change callback running while the
 * store's mutex is held, which makes a locked store easy to arrange.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ProgramMemoryTestSupport.h"
#include "support/RunProgram.h"
#include "support/TempDir.h"
#include "support/TestKinematic.h"
#include "support/TestSeed.h"
#include "support/WaitUntil.h"

namespace {

using namespace ProgramsTest;
using DataTypes::RobotState;
using Velkor::Programs::StoreContentType;

TEST_F(ProgramMemoryTest, TryWriteSkipsWhileAnotherThreadHoldsTheStore)
{
    RobotState state;
    // A translation in x of 1 differs from the 0 the variable starts with, so element (0, 3) of
    // the pose tells whether a write went through.
    state.pose.SetTranslation(1, 2, 3);
    // Starts as true so that a false afterwards can only come from the attempted write.
    bool written = true;
    // The callback runs with the store's mutex held.
    memory->m_VariableChangedCallback = [&](std::shared_ptr<const MemoryPosition>) {
        // The attempt needs a thread of its own, as the calling thread already owns the mutex. The
        // join works only because the attempt returns at once: a write that waited would never
        // end, since the mutex is not released before this callback returns.
        std::thread cycle(
            [&] { written = memory->TrySetVariablePos("#position", state, true, StoreContentType::BOTH); });
        cycle.join();
    };
    memory->SetVariableSingle("n", 1, true);
    EXPECT_FALSE(written);
    EXPECT_EQ(memory->GetVariable("#position").position.pose(0, 3), 0.0f);

    // Replaces the callback above, which would otherwise start another attempt on each change,
    // with one that records the names.
    changes.Install(*memory);
    EXPECT_TRUE(memory->TrySetVariablePos("#POSITION", state, true, StoreContentType::BOTH));
    EXPECT_EQ(memory->GetVariable("#position").position.pose(0, 3), 1.0f);
    EXPECT_TRUE(memory->TrySetVariablePos("#position", state, true, StoreContentType::BOTH));
    // Two entries show that the second write notifies although the state is the same, and that
    // "#POSITION" is reported under its stored spelling.
    EXPECT_EQ(changes.TakeNames(), (std::vector<std::string>{"#position", "#position"}));
}

// The helper program replaces operator new to count.
TEST(ProgramMemoryAllocationTest, TheCycleWriteOfAStoredVariableAllocatesNothing)
{
    const VelkorTest::TempDir dir; // takes its log files
    const VelkorTest::ProgramResult run = VelkorTest::RunProgram("program_memory_alloc_check", {}, dir.Path());
    // The helper's verdict is its exit code; its output is attached so that a failure can be
    // understood from here.
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
}

// Four threads write and read random variables, one clears, one writes
// "#position" every millisecond as the cycle does; for a second at least.
TEST_F(ProgramMemoryTest, ConcurrentWritersReadersAndClearKeepTheStoreConsistent)
{
    // The trace prints the seed on failure, so the same random choices can be drawn again, though
    // not the same thread timing.
    const std::uint32_t seed = VelkorTest::TestSeed();
    SCOPED_TRACE(VelkorTest::SeedText(seed));
    VelkorTest::TestKinematic kin(true);
    RobotState cycleState;
    memory->Initialize(&kin, &cycleState);
    memory->SetModbusVariablesEnabled(true);
    // Atomic because the callback counts on whichever thread made the change while the main thread
    // polls the value.
    std::atomic<long> notified{0};
    memory->m_VariableChangedCallback = [&](std::shared_ptr<const MemoryPosition>) { ++notified; };

    std::atomic<bool> stop{false};
    std::atomic<long> operations{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // The thread number is captured by value, since the loop goes on changing t while the
        // threads run.
        threads.emplace_back([&, t] {
            std::mt19937 random(seed + static_cast<std::uint32_t>(t));
            // One range serves three uses: it picks among the eight names, among the eight
            // operations (7 falls to the default) and, compared with 4, gives an even chance for
            // the switches below.
            std::uniform_int_distribution<int> pick(0, 7);
            std::uniform_real_distribution<double> value(-500, 500);
            const char* names[] = {"a", "B", "c", "D", "e", "F", "mb_num_w3", "#Parts-Bad"};
            while (!stop) {
                const std::string name = names[pick(random)];
                try {
                    switch (pick(random)) {
                    case 0:
                        memory->SetVariableSingle(name, value(random), true);
                        break;
                    case 1:
                        memory->SetVariablePosCart(name, value(random), 0, 300, 0, 0, value(random), 0, 0, 0, true);
                        break;
                    case 2:
                        memory->SetVariablePosJoint(name, value(random), 1, 2, 3, 4, 5, 6, 7, 8, true);
                        break;
                    case 3:
                        memory->SetVariable(MemoryPosition(name, value(random), pick(random) == 0),
                                            StoreContentType::NUMBER);
                        break;
                    case 4:
                        memory->GetVariable(name);
                        break;
                    case 5:
                        memory->GetVariableNames();
                        break;
                    case 6:
                        memory->SetModbusVariablesEnabled(pick(random) < 4);
                        break;
                    default:
                        memory->OnProgramRunStateChanged(pick(random) < 4);
                        break;
                    }
                } catch (const ProgramMemory::VariableNotDefined&) {
                    // dropped by the clearing thread meanwhile
                }
                // Reached after a caught exception too, so a read of a cleared variable counts as
                // an operation. Catching inside the loop keeps the thread going; an exception
                // leaving it would end the whole program.
                ++operations;
            }
        });
    }
    threads.emplace_back([&] {
        while (!stop) {
            memory->Clear();
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    threads.emplace_back([&] {
        RobotState state;
        for (int cycle = 0; !stop; ++cycle) {
            state.pose.SetTranslation(static_cast<float>(cycle), 0, 0);
            // The result is ignored on purpose: a cycle that finds the store locked skips its
            // write and tries again with the next one.
            memory->TrySetVariablePos("#position", state, true, StoreContentType::BOTH);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    // At least a second, and on a loaded machine until the threads have done their share.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const bool busy = VelkorTest::WaitUntil([&] { return operations.load() > 1000 && notified.load() > 0; },
                                            std::chrono::seconds(60));
    // The threads are stopped and joined before the result is checked, because destroying a thread
    // that is still joinable ends the program.
    stop = true;
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_TRUE(busy);

    const std::vector<std::string> names = memory->GetVariableNames();
    // A set drops duplicates, so equal sizes mean that no name is listed twice.
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), names.size());
    // Guards the slice of nine names below, which must be the system variables in their fixed
    // order even after all the clearing.
    ASSERT_GE(names.size(), SYSTEM_NAMES.size());
    EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 9), SYSTEM_NAMES);
    EXPECT_GT(operations.load(), 1000);
    EXPECT_GT(notified.load(), 0);
}

} // namespace
