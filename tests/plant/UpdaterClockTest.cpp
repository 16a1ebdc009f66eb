// The cloud updater's pause: its stop ends it at once, however long it is.

#include <chrono>

#include <gtest/gtest.h>

#include "plant/UpdaterClock.h"
#include "support/BlockedCall.h"

TEST(UpdaterClockTest, AWakeEndsThePauseUnderWayOrTheNextOne)
{
    Velkor::Cloud::UpdaterClock clock;
    VelkorTest::BlockedCall sleeping([&] { clock.Sleep(std::chrono::hours(1)); });
    ASSERT_TRUE(sleeping.Waits());
    clock.Wake();
    sleeping.Get();

    // A wake before the pause (a stop while the updater works) ends it as it begins.
    clock.Wake();
    VelkorTest::BlockedCall next([&] { clock.Sleep(std::chrono::hours(1)); });
    next.Get();
}
