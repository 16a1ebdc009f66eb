#include <atomic>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "camera/CameraInterface.h"
#include "support/LogCapture.h"
#include "support/TestCamera.h"
#include "support/WaitUntil.h"

using VelkorTest::TestCamera;
using VelkorTest::TestImage;

namespace {

std::string Encoded(const TestCamera& camera, int* length = nullptr)
{
    std::stringstream out;
    const int appended = camera.GetEncodedImage(out);
    if (length != nullptr)
        *length = appended;
    return out.str();
}

} // namespace

TEST(CameraInterface, PassesFillTheDoubleBuffer)
{
    TestCamera camera("c1");
    int length = -1;
    EXPECT_EQ(Encoded(camera, &length), "");
    EXPECT_EQ(length, 0);

    auto first = std::make_shared<const TestImage>(4, 4, 1, 1);
    camera.SetImage(first);
    EXPECT_TRUE(camera.IsImageToEncode());
    camera.CheckEncodeCRIImage();
    EXPECT_FALSE(camera.IsImageToEncode());
    EXPECT_TRUE(camera.newEncodedImage);
    EXPECT_EQ(Encoded(camera, &length), std::string("IMG1\0", 5));
    EXPECT_EQ(length, 5);

    camera.newEncodedImage = false;
    camera.SetImage(first);  // the image already stored
    EXPECT_FALSE(camera.IsImageToEncode());
    camera.CheckEncodeCRIImage();
    EXPECT_FALSE(camera.newEncodedImage);
    EXPECT_EQ(first->criEncodings, 1);

    camera.SetImage(std::make_shared<const TestImage>(4, 4, 2, 2));
    camera.CheckEncodeCRIImage();
    EXPECT_EQ(Encoded(camera), std::string("IMG2\0", 5));

    // Dropping the picture: the next due pass keeps the text but still
    // reports a pass.
    camera.newEncodedImage = false;
    camera.SetImage(nullptr);
    EXPECT_EQ(camera.GetImage(), nullptr);
    EXPECT_TRUE(camera.IsImageToEncode());
    camera.CheckEncodeCRIImage();
    EXPECT_TRUE(camera.newEncodedImage);
    EXPECT_EQ(Encoded(camera), std::string("IMG2\0", 5));
}

TEST(CameraInterface, AFailingPassKeepsTheTextAndTheEncoderGoesOn)
{
    VelkorTest::LogCapture log;
    TestCamera camera("c1");
    camera.Start();
    camera.SetImage(std::make_shared<const TestImage>(1, 1, 1, 1));
    ASSERT_TRUE(VelkorTest::WaitUntil([&] { return camera.newEncodedImage.load(); }));
    camera.newEncodedImage = false;

    auto failing = std::make_shared<TestImage>(1, 1, 1, 9);
    failing->throwOnCRI = true;
    camera.SetImage(failing);
    ASSERT_TRUE(VelkorTest::WaitUntil([&] { return camera.newEncodedImage.load(); }));
    camera.newEncodedImage = false;
    EXPECT_EQ(Encoded(camera), std::string("IMG1\0", 5));

    camera.SetImage(std::make_shared<const TestImage>(1, 1, 1, 3));
    ASSERT_TRUE(VelkorTest::WaitUntil([&] { return camera.newEncodedImage.load(); }));
    EXPECT_EQ(Encoded(camera), std::string("IMG3\0", 5));
    camera.Stop();
    EXPECT_EQ(log.Texts(Velkor::Logging::ERROR),
              std::vector<std::string>{"Camera 'c1': image encoding failed: test image cannot be encoded"});
}

TEST(CameraInterface, TheEncoderThreadEncodesEachNewImageOnce)
{
    TestCamera camera("c1");
    camera.Start();
    auto image = std::make_shared<const TestImage>(2, 2, 5, 7);
    camera.SetImage(image);
    ASSERT_TRUE(VelkorTest::WaitUntil([&] { return camera.newEncodedImage.load(); }));
    EXPECT_EQ(Encoded(camera), std::string("IMG7\0", 5));
    camera.newEncodedImage = false;
    camera.SetImage(image);
    // A later, different image is encoded by a later pass; the first image
    // was encoded exactly once in between.
    auto next = std::make_shared<const TestImage>(2, 2, 5, 8);
    camera.SetImage(next);
    ASSERT_TRUE(VelkorTest::WaitUntil([&] { return camera.newEncodedImage.load(); }));
    camera.Stop();
    EXPECT_EQ(image->criEncodings, 1);
    EXPECT_EQ(next->criEncodings, 1);
    EXPECT_EQ(camera.starts, 1);
    EXPECT_EQ(camera.stops, 1);
}

TEST(CameraInterface, StartAndStopOfTheEncoder)
{
    TestCamera camera("c1");
    camera.StopEncoding();  // no thread: only the flag
    EXPECT_FALSE(camera.IsEncoding());
    camera.StartEncoding();
    EXPECT_TRUE(camera.IsEncoding());
    camera.StopEncoding();
    EXPECT_FALSE(camera.IsEncoding());
    camera.TriggerImageRecognition();  // the base does nothing
    EXPECT_EQ(camera.GetImage(), nullptr);
    camera.StartEncoding();  // the destructor ends this one
}

TEST(CameraInterface, ReadersRunWhileImagesAreSet)
{
    TestCamera camera("c1");
    camera.Start();
    std::atomic<bool> done{false};
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r)
        readers.emplace_back([&] {
            while (!done) {
                std::stringstream out;
                const int length = camera.GetEncodedImage(out);
                if (length != 0) {
                    const std::string text = out.str();
                    EXPECT_EQ(text.substr(0, 3), "IMG");
                    EXPECT_EQ(text.back(), '\0');
                }
                (void)camera.GetImage();
            }
        });
    for (int i = 0; i < 200; ++i) {
        camera.SetImage(std::make_shared<const TestImage>(1, 1, 1, i));
        std::this_thread::yield();
    }
    done = true;
    for (std::thread& reader : readers)
        reader.join();
    camera.Stop();
}
