#pragma once

#include <chrono>

#include <gtest/gtest.h>

#include "foundation/StateSingleton.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

namespace VelkorTest {

// Every test starts and ends with the start values of the state singleton and a fake
// steady clock at 1000 s that the test moves forward.
class StateSingletonTest : public TempDirTest {
protected:
    using Clock = Velkor::StateSingleton::Clock;

    static inline Clock::time_point s_Now;
    static Clock::time_point FakeNow() { return s_Now; }

    Velkor::StateSingleton& state = Velkor::StateSingleton::m_Instance;

    void SetUp() override
    {
        state.ResetForTest();
        s_Now = Clock::time_point{} + std::chrono::seconds(1000);
        state.SetClock(&FakeNow);
        state.m_RootPath = tmp.Path();
    }
    void TearDown() override { state.ResetForTest(); }

    static void Advance(std::chrono::milliseconds step) { s_Now += step; }
};

} // namespace VelkorTest
