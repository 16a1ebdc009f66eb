#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <functional>
#include <thread>
#include <vector>

#include "programs/ProgramOffsets.h"

namespace {

using Velkor::Programs::ProgramOffsets;

ProgramOffsets::Values Uniform(float value)
{
    ProgramOffsets::Values values;
    values.joint.fill(value);
    values.cart.fill(value);
    return values;
}

TEST(ProgramOffsetsTest, SetReplacesAllFifteenAndResetZeroesThem)
{
    ProgramOffsets offsets;
    EXPECT_EQ(offsets.Get(), ProgramOffsets::Values{});
    const ProgramOffsets::Values set{{1, 2, 3, 4, 5, 6, 7, 8, 9}, {10, 11, 12, 13, 14, -15}};
    for (int round = 0; round < 3; ++round) { // both copies in turn
        offsets.Set(set.joint, set.cart);
        EXPECT_EQ(offsets.Get(), set);
        offsets.Reset();
        EXPECT_EQ(offsets.Get(), ProgramOffsets::Values{});
    }
}

// Two writers replace the set with sets whose 15 values are all equal (one
// writer counts up from 1, the other down from -1) while two readers take
// snapshots: every snapshot is one whole set, and a reader never sees a
// writer's set older than one it saw before.
TEST(ProgramOffsetsTest, ReadersSeeOnlyWholeSetsInTheOrderTheyWereWritten)
{
    constexpr int SETS_PER_WRITER = 20000;
    ProgramOffsets offsets;
    std::atomic<int> writersDone{0};
    std::atomic<bool> go{false};

    const auto writer = [&](float sign) {
        while (!go.load())
            std::this_thread::yield();
        for (int k = 1; k <= SETS_PER_WRITER; ++k) {
            const ProgramOffsets::Values values = Uniform(sign * static_cast<float>(k));
            offsets.Set(values.joint, values.cart);
        }
        writersDone.fetch_add(1);
    };

    struct ReaderResult {
        long snapshots = 0;
        long mixed = 0;     // snapshots that were not one set
        long backwards = 0; // a writer's set older than one seen before
    };
    const auto reader = [&](ReaderResult& result) {
        while (!go.load())
            std::this_thread::yield();
        float lastUp = 0.0f;
        float lastDown = 0.0f;
        bool finalPass = false;
        for (;;) {
            finalPass = writersDone.load() == 2;
            const ProgramOffsets::Values snapshot = offsets.Get();
            ++result.snapshots;
            const float first = snapshot.joint[0];
            const auto same = [first](float v) { return v == first; };
            if (!std::all_of(snapshot.joint.begin(), snapshot.joint.end(), same) ||
                !std::all_of(snapshot.cart.begin(), snapshot.cart.end(), same)) {
                ++result.mixed;
                continue;
            }
            if (first == 0.0f) { // the initial set: only before any written one
                if (lastUp != 0.0f || lastDown != 0.0f)
                    ++result.backwards;
            } else {
                float& last = first > 0.0f ? lastUp : lastDown;
                if (std::fabs(first) < std::fabs(last))
                    ++result.backwards;
                last = first;
            }
            if (finalPass)
                break;
        }
    };

    std::array<ReaderResult, 2> results{};
    std::vector<std::thread> threads;
    threads.emplace_back(writer, 1.0f);
    threads.emplace_back(writer, -1.0f);
    threads.emplace_back(reader, std::ref(results[0]));
    threads.emplace_back(reader, std::ref(results[1]));
    go.store(true);
    for (std::thread& thread : threads)
        thread.join();

    for (const ReaderResult& result : results) {
        EXPECT_EQ(result.mixed, 0) << "of " << result.snapshots << " snapshots";
        EXPECT_EQ(result.backwards, 0) << "of " << result.snapshots << " snapshots";
    }
    const float last = offsets.Get().joint[0];
    EXPECT_TRUE(last == SETS_PER_WRITER || last == -SETS_PER_WRITER) << last;
    EXPECT_EQ(offsets.Get(), Uniform(last));
}

} // namespace
