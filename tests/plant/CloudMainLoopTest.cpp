// The main loop keeps its pace while the cloud link loses its broker,
// reconnects and is switched off against a broker that no longer answers.

#include <csignal>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "CloudTestSupport.h"
#include "master/ControllerProcess.h"
#include "support/CloudMainLoop.h"
#include "support/WaitUntil.h"

using namespace VelkorTest;

TEST_F(CloudTest, TheMainLoopKeepsPublishingWhileTheCloudLinkFailsAndWaits)
{
    MosquittoBroker broker("user", TEST_PASSWORD);
    CloudMainLoop loop(DemoFolder(), broker.Address(),
                       TestCertificates::Instance().Ca().string(), TEST_PASSWORD, clock);
    Velkor::Cloud::MqttClient& cloud = *loop.cloud;
    const auto statusesGrow = [&] {
        const int before = loop.Statuses();
        return WaitUntil([&] { return loop.Statuses() > before + 5; });
    };

    cloud.SetEnabled(true);
    ASSERT_TRUE(WaitUntil([&] { return cloud.IsConnected(); }));
    ASSERT_TRUE(statusesGrow());

    broker.Kill(SIGKILL);
    ASSERT_TRUE(WaitUntil([&] { return !cloud.IsConnected(); }));
    ASSERT_TRUE(clock->AdvanceTo(clock->Now()));
    ASSERT_TRUE(clock->AdvanceTo(clock->Now() + 16)); // the first attempt fails
    EXPECT_TRUE(statusesGrow());

    broker.Start();
    ASSERT_TRUE(clock->AdvanceTo(clock->Now() + 31));
    ASSERT_TRUE(WaitUntil([&] { return cloud.IsConnected(); }));

    // Switched off from a CRI-side thread while the broker stands still: the
    // switch waits for the unconfirmed "Disconnected", the loop does not.
    broker.Pause();
    std::thread criSide([&] { cloud.SetEnabled(false); });
    EXPECT_TRUE(statusesGrow());
    criSide.join();
    broker.Continue();
    const int saves = loop.Saves();
    EXPECT_TRUE(WaitUntil([&] { return loop.Saves() > saves; }));
    EXPECT_TRUE(statusesGrow());

    // A pass that waited for the link would take one of its 5 s time-outs
    // (connect, unconfirmed disconnect); a busy machine stretches a pass
    // (every 160th saves the project and syncs it) by far less.
    EXPECT_LT(loop.WorstPass(), std::chrono::seconds(4));
}
