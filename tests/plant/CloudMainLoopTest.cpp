// The main loop keeps its pace while the cloud link loses its broker,
// reconnects and is switched off against a broker that no longer answers.

#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "CloudTestSupport.h"
#include "master/ControllerProcess.h"
#include "support/BoundedThread.h"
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
    // switch waits for the unconfirmed "Disconnected", the loop does not. The
    // switch is held inside that wait until the loop has run a save pass
    // (which reads the cloud settings) and published on: a loop that waited
    // for the link would stand still for as long as the switch is held.
    std::mutex holdMutex;
    std::condition_variable holdChanged;
    bool holding = false;
    bool released = false;
    cloud.SetDisconnectHoldForTest([&] {
        std::unique_lock lock(holdMutex);
        holding = true;
        holdChanged.notify_all();
        holdChanged.wait(lock, [&] { return released; });
    });
    broker.Pause();
    VelkorTest::BoundedThread criSide([&] { cloud.SetEnabled(false); });
    const auto release = [&] {
        {
            const std::lock_guard lock(holdMutex);
            released = true;
        }
        holdChanged.notify_all();
    };
    {
        std::unique_lock lock(holdMutex);
        if (!holdChanged.wait_for(lock, std::chrono::seconds(30), [&] { return holding; })) {
            lock.unlock();
            release();
            criSide.join();
            broker.Continue();
            FAIL() << "the switch-off never waited for its \"Disconnected\"";
        }
    }
    const int saves = loop.Saves();
    // A save comes every 160 passes: on a busy machine that may take a while.
    EXPECT_TRUE(WaitUntil([&] { return loop.Saves() > saves; }, std::chrono::seconds(120)));
    EXPECT_TRUE(statusesGrow());
    release();
    criSide.join();
    cloud.SetDisconnectHoldForTest({});
    broker.Continue();
    EXPECT_TRUE(statusesGrow());
}
