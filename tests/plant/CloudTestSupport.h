#pragma once

// Shared pieces of the cloud link tests: a controller root with the test CA
// as "ISRG_Root_X1.pem", a fixed device identifier and a stepping clock for
// the updater.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "foundation/StateSingleton.h"
#include "plant/DeviceIdentifier.h"
#include "plant/MqttClient.h"
#include "plant/UpdaterClock.h"
#include "support/MosquittoBroker.h"
#include "support/TempDir.h"
#include "support/WaitUntil.h"

namespace VelkorTest {

inline constexpr const char* TEST_DEVICE_ID = "0123456789ab";
inline constexpr const char* TEST_PASSWORD = "s3cret-Pw";

// The updater's time, set by the test; each pause lasts 1 ms.
class StepClock : public Velkor::Cloud::UpdaterClock {
public:
    std::int64_t NowSeconds() override { return m_now.load(); }
    std::int64_t WallSeconds() override { return m_wall.load(); }
    void SetWall(std::int64_t seconds) { m_wall.store(seconds); }
    void Sleep(std::chrono::milliseconds) override
    {
        ++m_sleeps;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Sets the time and waits until a whole updater pass has seen it.
    bool AdvanceTo(std::int64_t seconds)
    {
        m_now.store(seconds);
        const int start = m_sleeps.load();
        return WaitUntil([&] { return m_sleeps.load() >= start + 2; });
    }
    std::int64_t Now() const { return m_now.load(); }
    int Sleeps() const { return m_sleeps.load(); }

private:
    std::atomic<std::int64_t> m_now{1000};
    std::atomic<std::int64_t> m_wall{1700000000};
    std::atomic<int> m_sleeps{0};
};

class CloudTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Velkor::Cloud::DeviceIdentifier::SetForTesting(std::string(TEST_DEVICE_ID));
        std::filesystem::copy_file(TestCertificates::Instance().Ca(), root.Path() / "ISRG_Root_X1.pem");
        Velkor::StateSingleton::m_Instance.m_RootPath = root.Path();
    }
    void TearDown() override { Velkor::Cloud::DeviceIdentifier::SetForTesting(std::nullopt); }

    // A client for address with client ID "robot01", user "user", robot
    // name "r1" and owner "o1"; the change callback counts its calls.
    std::unique_ptr<Velkor::Cloud::MqttClient> MakeClient(const std::string& address = "ssl://localhost:1",
                                                          std::shared_ptr<Velkor::RobotMaster> master = nullptr)
    {
        auto client = std::make_unique<Velkor::Cloud::MqttClient>(std::move(master), address, clock);
        client->SetClientId("robot01");
        client->SetCredentials("user", TEST_PASSWORD);
        client->SetRobotName("r1");
        client->SetRobotOwner("o1");
        client->SetChangeCallback([this] { ++changes; });
        return client;
    }

    TempDir root;
    std::shared_ptr<StepClock> clock = std::make_shared<StepClock>();
    std::atomic<int> changes{0};
};

} // namespace VelkorTest
