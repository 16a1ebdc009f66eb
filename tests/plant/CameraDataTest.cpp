// A cloud picture source following a camera of the process's camera manager:
// what counts as new (a name change, a newer picture, the picture gone), a
// missing camera, and an encoding that fails.

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "camera/CameraManager.h"
#include "plant/CameraData.h"
#include "support/BoundedThread.h"
#include "support/LogCapture.h"
#include "support/TestCamera.h"
#include "support/WaitUntil.h"

namespace {

using Velkor::Camera::CameraManager;
using Velkor::Cloud::CameraData;
using VelkorTest::TestCamera;
using VelkorTest::TestImage;

std::shared_ptr<TestCamera> Registered(const std::string& name)
{
    auto camera = std::make_shared<TestCamera>(name);
    CameraManager::Instance()->Add(camera);
    EXPECT_TRUE(VelkorTest::WaitUntil([&] { return CameraManager::Instance()->Get(name) == camera; }));
    return camera;
}

std::string Bytes(const CameraData& data) { return std::string(data.m_Picture.begin(), data.m_Picture.end()); }

TEST(CameraData, ReportsNewPicturesNameChangesAndAPictureThatGoes)
{
    CameraData data;
    EXPECT_TRUE(data.CollectData()); // the name counts as set at first
    EXPECT_FALSE(data.CollectData());

    data.SetCameraName("nobody");
    EXPECT_TRUE(data.CollectData());
    EXPECT_FALSE(data.CollectData());

    const std::shared_ptr<TestCamera> first = Registered("cloudFirst");
    first->SetImage(std::make_shared<TestImage>(640, 480, 100, 5));
    data.SetCameraName("CLOUDFIRST");
    EXPECT_TRUE(data.CollectData());
    EXPECT_TRUE(data.m_HasPicture);
    EXPECT_EQ(Bytes(data), "5");
    EXPECT_FALSE(data.CollectData());

    // Only a picture of a later second counts.
    first->SetImage(std::make_shared<TestImage>(640, 480, 100, 6));
    EXPECT_FALSE(data.CollectData());
    first->SetImage(std::make_shared<TestImage>(640, 480, 101, 7));
    EXPECT_TRUE(data.CollectData());
    EXPECT_EQ(Bytes(data), "7");
    EXPECT_EQ(data.m_LastPictureTime, 101);

    // The picture goes: once, then nothing until one returns.
    first->SetImage(nullptr);
    EXPECT_TRUE(data.CollectData());
    EXPECT_FALSE(data.m_HasPicture);
    EXPECT_FALSE(data.CollectData());

    // Another camera whose picture is not newer: a change without a picture.
    const std::shared_ptr<TestCamera> second = Registered("cloudSecond");
    second->SetImage(std::make_shared<TestImage>(640, 480, 90, 8));
    data.SetCameraName("cloudSecond");
    data.SetCameraName("cloudSecond"); // the same name again changes nothing more
    EXPECT_TRUE(data.CollectData());
    EXPECT_FALSE(data.m_HasPicture);
    EXPECT_FALSE(data.CollectData());
    second->SetImage(std::make_shared<TestImage>(640, 480, 102, 9));
    EXPECT_TRUE(data.CollectData());
    EXPECT_EQ(Bytes(data), "9");

    // A removed camera sends nothing.
    CameraManager::Instance()->Remove("cloudSecond");
    ASSERT_TRUE(VelkorTest::WaitUntil([] { return CameraManager::Instance()->Get("cloudSecond") == nullptr; }));
    EXPECT_FALSE(data.CollectData());
    EXPECT_TRUE(data.m_HasPicture);
}

TEST(CameraData, AFailingEncodingIsLoggedAndKeepsTheLastPicture)
{
    const std::shared_ptr<TestCamera> camera = Registered("cloudFailing");
    camera->SetImage(std::make_shared<TestImage>(640, 480, 100, 1));
    CameraData data;
    data.SetCameraName("cloudFailing");
    ASSERT_TRUE(data.CollectData());

    auto broken = std::make_shared<TestImage>(640, 480, 200, 2);
    broken->throwOnCloud = true;
    camera->SetImage(broken);
    VelkorTest::LogCapture log;
    EXPECT_FALSE(data.CollectData());
    EXPECT_EQ(VelkorTest::Count(log.Texts(Velkor::Logging::ERROR),
                                "Cloud: Exception while converting camera image: test image cannot be encoded"),
              1);
    EXPECT_EQ(Bytes(data), "1");
    EXPECT_EQ(data.m_LastPictureTime, 100);
}

TEST(CameraData, TheNameIsSetWhileTheUpdaterCollects)
{
    CameraData data;
    std::atomic<bool> done{false};
    VelkorTest::BoundedThread setter([&] {
        for (int i = 0; i < 2000; ++i)
            data.SetCameraName(i % 2 == 0 ? "a" : "b");
        done = true;
    });
    while (!done.load()) {
        data.CollectData();
        const std::string name = data.GetCameraName();
        EXPECT_TRUE(name.empty() || name == "a" || name == "b");
    }
    setter.join();
    data.CollectData();
    EXPECT_FALSE(data.CollectData());
}

} // namespace
