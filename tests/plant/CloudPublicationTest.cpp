// What the cloud client publishes for a master in simulation, seen by a
// subscriber of a real mosquitto broker over TLS: the basic data on connect,
// the telemetry when it changes or repeats, and the camera pictures.

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <tinyxml2.h>

#include "camera/CameraManager.h"
#include "camera/CameraSimulated.h"
#include "foundation/Version.h"
#include "kinematics/RobotKinematic.h"
#include "master/RobotMaster.h"
#include "plant/MqttClient.h"
#include "CloudTestSupport.h"
#include "support/JpegDecoder.h"
#include "support/LogCapture.h"
#include "support/MqttSubscriber.h"
#include "support/TestCamera.h"
#include "support/WaitUntil.h"

using namespace VelkorTest;

namespace {

const std::string TOPIC_BASE = "user/user/robot/robot01";

const std::vector<std::string> BASICS = {"/Basics/RobotName", "/Basics/RobotOwner", "/Basics/ConnectionStatus",
                                         "/Basics/SWVersion", "/Basics/DeviceID", "/Basics/Type",
                                         "/Basics/ModuleCount"};

const std::vector<std::string> TELEMETRY = {
    "/Status/CurrentCommand",     "/Status/ErrorCodes",         "/Status/ErrorString",
    "/Status/LastMessage",        "/Status/ProgramRunning",     "/Status/SubPrograms",
    "/Status/TemperaturesPCB",    "/Statistics/ProgramStarts",  "/Statistics/UpTimeComplete",
    "/Statistics/UpTimeEnabled",  "/Statistics/UpTimeLast",     "/Statistics/UpTimeMotion"};

class CloudPublicationTest : public CloudTest {
protected:
    // The topics (without the base) of the messages from index from on.
    static std::vector<std::string> Topics(const std::vector<MqttSubscriber::Message>& messages, std::size_t from,
                                           std::size_t count)
    {
        std::vector<std::string> topics;
        for (std::size_t i = from; i < from + count && i < messages.size(); ++i)
            topics.push_back(messages[i].topic.substr(TOPIC_BASE.size()));
        return topics;
    }
    std::vector<std::string> Topics(const MqttSubscriber& subscriber, std::size_t from, std::size_t count)
    {
        return Topics(subscriber.Messages(), from, count);
    }

    // The first count messages, the basic data first, then the telemetry,
    // then the pictures, each kind in the order it arrived: the basic data
    // goes out from the library's connect callback while the updater thread
    // may already publish its first pass, so the kinds can interleave.
    static std::vector<MqttSubscriber::Message> ByKind(const MqttSubscriber& subscriber, std::size_t count)
    {
        std::vector<MqttSubscriber::Message> messages = subscriber.Messages();
        messages.resize(std::min(count, messages.size()));
        const auto kind = [](const MqttSubscriber::Message& message) {
            const std::string topic = message.topic.substr(TOPIC_BASE.size());
            return topic.starts_with("/Basics/") ? 0 : topic.starts_with("/Pictures/") ? 2 : 1;
        };
        std::stable_sort(messages.begin(), messages.end(),
                         [&](const auto& a, const auto& b) { return kind(a) < kind(b); });
        return messages;
    }
};

TEST(CloudRobotType, TheLastPathPartUnlessItEndsTheText)
{
    using Velkor::Cloud::MqttClient;
    EXPECT_EQ(MqttClient::RobotTypeName("MyRobots/Shop/Arm6"), "Arm6");
    EXPECT_EQ(MqttClient::RobotTypeName("Robots\\Arm6"), "Arm6");
    EXPECT_EQ(MqttClient::RobotTypeName("Arm6/"), "Arm6/");
    EXPECT_EQ(MqttClient::RobotTypeName("Arm6"), "Arm6");
}

TEST_F(CloudPublicationTest, BasicDataTelemetryAndPictures)
{
    MosquittoBroker broker("user", TEST_PASSWORD);
    MqttSubscriber subscriber(broker.Address(), TestCertificates::Instance().Ca().string(), TOPIC_BASE + "/#", "user",
                              TEST_PASSWORD);
    auto master = std::make_shared<Velkor::RobotMaster>(0, true);
    {
        const std::lock_guard lock(master->m_kinematicMutex);
        master->m_kinematic->robotType = "MyRobots/Shop/Arm6";
    }
    LogCapture log;
    auto client = MakeClient(broker.Address(), master);
    client->SetEnabled(true);

    // Basic data, the first telemetry and one empty payload per picture source.
    ASSERT_TRUE(subscriber.WaitFor(7 + 12 + 2));
    std::vector<MqttSubscriber::Message> messages = ByKind(subscriber, 7 + 12 + 2);
    EXPECT_EQ(Topics(messages, 0, 7), BASICS);
    const std::vector<std::string> payloads = {"r1", "o1", "Connected", "Velkor " + Velkor::Version::GetVersionMajorMinorPatch(),
                                               TEST_DEVICE_ID, "Arm6"};
    for (std::size_t i = 0; i < payloads.size(); ++i) {
        EXPECT_EQ(messages[i].payload, payloads[i]) << i;
        EXPECT_EQ(messages[i].qos, 1) << i;
        EXPECT_FALSE(messages[i].retained) << i;
    }
    EXPECT_EQ(messages[6].payload.substr(0, 2), "R=");
    EXPECT_TRUE(Contains(log.Texts(Velkor::Logging::INFO), "MQTT Client: Basic data published"));
    EXPECT_EQ(Topics(messages, 7, 12), TELEMETRY);
    EXPECT_EQ(messages[7].payload, "Cmd 0 of 0 in Prog 0");
    EXPECT_EQ(messages[7].qos, 0);
    EXPECT_EQ(Topics(messages, 19, 2), (std::vector<std::string>{"/Pictures/2DEnvironment", "/Pictures/2DWorkarea"}));
    EXPECT_EQ(messages[19].payload, "");

    // Unchanged passes send nothing; a new current command all twelve.
    ASSERT_TRUE(clock->AdvanceTo(clock->Now() + 1));
    ASSERT_TRUE(clock->AdvanceTo(clock->Now() + 1));
    master->m_ipo.m_CurrentCommand = 2;
    ASSERT_TRUE(subscriber.WaitFor(21 + 12));
    EXPECT_EQ(Topics(subscriber, 21, 12), TELEMETRY);
    EXPECT_EQ(subscriber.Messages()[21].payload, "Cmd 3 of 0 in Prog 0");

    // A picture of the environment camera, once the interval has passed.
    auto camera = std::make_shared<TestCamera>("cloudEnv");
    camera->SetImage(std::make_shared<TestImage>(640, 480, 1700000001, 42));
    Velkor::Camera::CameraManager::Instance()->Add(camera);
    ASSERT_TRUE(WaitUntil([&] { return Velkor::Camera::CameraManager::Instance()->Get("cloudenv") != nullptr; }));
    client->SetCameraEnvironment("cloudEnv");
    clock->SetWall(1700000003);
    ASSERT_TRUE(subscriber.WaitFor(34));
    messages = subscriber.Messages();
    EXPECT_EQ(messages[33].topic, TOPIC_BASE + "/Pictures/2DEnvironment");
    EXPECT_EQ(messages[33].payload, "42");

    // The telemetry repeats when the wall clock passed its interval.
    clock->SetWall(1700000006);
    ASSERT_TRUE(subscriber.WaitFor(34 + 12));
    EXPECT_EQ(Topics(subscriber, 34, 12), TELEMETRY);
    ASSERT_TRUE(clock->AdvanceTo(clock->Now() + 1));
    EXPECT_EQ(subscriber.Messages().size(), 46u);

    client->SetEnabled(false);
}

TEST_F(CloudPublicationTest, SimulatedCameraPicturesAndAReconnect)
{
    MosquittoBroker broker("user", TEST_PASSWORD);
    MqttSubscriber subscriber(broker.Address(), TestCertificates::Instance().Ca().string(), TOPIC_BASE + "/#", "user",
                              TEST_PASSWORD);
    // A simulated camera with its picture on, as environment and work-area camera.
    Velkor::Camera::CameraManager& manager = *Velkor::Camera::CameraManager::Instance();
    tinyxml2::XMLDocument document;
    ASSERT_EQ(document.Parse(R"(<HwCamera Type="Sim" Name="cam1" ImageEnabled="true"/>)"), tinyxml2::XML_SUCCESS);
    auto camera = std::make_shared<Velkor::Camera::CameraSimulated>("cam1");
    camera->Read(*document.RootElement());
    manager.Add(camera);
    struct Removal {
        Velkor::Camera::CameraManager& manager;
        ~Removal() { manager.Remove("cam1"); }
    } removal{manager};
    ASSERT_TRUE(WaitUntil([&] {
        const auto added = manager.Get("cam1");
        return added != nullptr && added->GetImage() != nullptr;
    }));

    auto client = MakeClient(broker.Address(), std::make_shared<Velkor::RobotMaster>(0, true));
    client->SetCameraEnvironment("cam1");
    client->SetCameraWorkarea("cam1");
    client->SetEnabled(true);

    // The first pass: basic data, telemetry, then both pictures as JPEG of 640 x 480.
    ASSERT_TRUE(subscriber.WaitFor(7 + 12 + 2));
    std::vector<MqttSubscriber::Message> messages = ByKind(subscriber, 7 + 12 + 2);
    EXPECT_EQ(Topics(messages, 19, 2), (std::vector<std::string>{"/Pictures/2DEnvironment", "/Pictures/2DWorkarea"}));
    for (std::size_t i : {19u, 20u}) {
        const std::string& payload = messages[i].payload;
        const DecodedJpeg picture =
            DecodeJpeg(reinterpret_cast<const unsigned char*>(payload.data()), payload.size());
        EXPECT_TRUE(picture.ok) << i;
        EXPECT_EQ(picture.width, 640u) << i;
        EXPECT_EQ(picture.height, 480u) << i;
        EXPECT_EQ(messages[i].qos, 0) << i;
        EXPECT_FALSE(messages[i].retained) << i;
    }

    // The camera goes from the manager: nothing more of it, not even an empty payload.
    manager.Remove("cam1");
    ASSERT_TRUE(WaitUntil([&] { return manager.Get("cam1") == nullptr; }));

    // Off and on again: "Disconnected", then the basic data once more.
    client->SetEnabled(false);
    ASSERT_TRUE(subscriber.WaitFor(22));
    EXPECT_EQ(subscriber.Messages()[21].payload, "Disconnected");
    client->SetEnabled(true);
    ASSERT_TRUE(subscriber.WaitFor(22 + 7));
    EXPECT_EQ(Topics(subscriber, 22, 7), BASICS);

    // Unchanged telemetry waits for its repetition; the pictures sent are not sent again.
    const std::int64_t wall = clock->WallSeconds();
    clock->SetWall(wall + 3);
    ASSERT_TRUE(clock->AdvanceTo(clock->Now() + 1));
    ASSERT_TRUE(clock->AdvanceTo(clock->Now() + 1));
    EXPECT_EQ(subscriber.Messages().size(), 29u);
    clock->SetWall(wall + 6);
    ASSERT_TRUE(subscriber.WaitFor(29 + 12));
    EXPECT_EQ(Topics(subscriber, 29, 12), TELEMETRY);
    ASSERT_TRUE(clock->AdvanceTo(clock->Now() + 1));
    ASSERT_TRUE(clock->AdvanceTo(clock->Now() + 1));
    EXPECT_EQ(subscriber.Messages().size(), 41u);

    client->SetEnabled(false);
}

} // namespace
