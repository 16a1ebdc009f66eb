/*
 * Feeds sensor bytes to a CameraIFMO2D and checks the results, pictures, log lines and buffer
 * sizes that come out. Most tests use a camera that is not started: Receive cuts the bytes into
 * chunks and calls the consume and parse methods on the test's own thread, so state can be checked
 * right after it returns. The last two tests start the camera against a FakeCameraPeer and have to
 * wait for its state to change. The window, the expected picture length and the last result carry
 * over from one message to the next, so table cases each get a new camera.
 */
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "camera/CameraIFMO2D.h"
#include "camera/ImageBitmap8BppIndexed.h"
#include "support/BitmapFile.h"
#include "support/FakeCameraPeer.h"
#include "support/LogCapture.h"
#include "support/VisionSensorCamera.h"
#include "support/WaitUntil.h"

using Velkor::Camera::CameraIFMO2D;
using Velkor::Logging::ERROR;
using Velkor::Logging::INFO;
using VelkorTest::FakeCameraPeer;
using VelkorTest::LogCapture;
using namespace std::chrono_literals;

namespace {

// The test camera with its transfer matrix built and no device requests.
std::unique_ptr<CameraIFMO2D> MakeCamera(int port = 0)
{
    // Port 0 serves the tests that do not call Start. The transfer matrix has to exist before a
    // result is parsed, because pixel positions are converted to coordinates through it. The 10 s
    // period keeps device requests out of the short tests, and the 100 ms pause keeps the waits
    // for a second connection short.
    auto camera = VelkorTest::MakeVisionSensor(port);
    camera->CreateTransferMatrix();
    camera->deviceInfoPeriod = 10s;
    camera->reconnectPause = 100ms;
    return camera;
}

// The test camera with its image enabled (no picture requests), connected to peer.
std::unique_ptr<CameraIFMO2D> StartWithImage(FakeCameraPeer& peer)
{
    // The image flag and the picture period are set before Start, so the camera has them from its
    // first connection on. The checks are EXPECT because ASSERT returns without a value and cannot
    // be used in a function that returns one. Both ends are waited for: the peer may have accepted
    // the connection before the camera reports itself connected.
    auto camera = MakeCamera(peer.Port());
    camera->imageEnabled = true;
    camera->picturePeriod = 10s;
    camera->Start();
    EXPECT_TRUE(peer.WaitForConnections(1));
    EXPECT_TRUE(VelkorTest::WaitUntil([&] { return camera->IsConnected(); }));
    return camera;
}

// Hands bytes to the window as the worker does, and parses.
void Receive(CameraIFMO2D& camera, const std::string& bytes)
{
    // The expected length is asked again for each chunk, since parsing one chunk can announce a
    // picture that the next one continues. A chunk holding both the announcement and the first
    // picture bytes goes in as a message, and one holding the picture's end and a following
    // message goes in as picture data. The camera itself has to split both kinds.
    for (std::size_t at = 0; at < bytes.size(); at += 128) {
        const std::string chunk = bytes.substr(at, 128);
        if (camera.ExpectedImageLength() != 0) {
            camera.ConsumePartialImageData(chunk.data(), static_cast<int>(chunk.size()));
        } else {
            camera.ConsumePartialMessage(chunk.data(), static_cast<int>(chunk.size()));
            camera.ParsePartialMessage();
        }
    }
}

std::string Bytes(const std::vector<unsigned char>& bytes)
{
    // Built from the iterator range, so zero bytes inside a bitmap are kept.
    return std::string(bytes.begin(), bytes.end());
}

// A 640 x 480 bitmap of 256 colours: 308,278 bytes, beginning with "BM6".
std::string Bitmap640()
{
    // The size is 54 header bytes, 256 * 4 palette bytes and 640 * 480 pixels: 54 + 1024 + 307200
    // = 308278. In hex that is 4B436, and its low byte 36 comes first in the size field after
    // "BM", which reads as the character 6. The indices run from 0 to 250, so each lies within the
    // palette.
    std::vector<unsigned char> indices(640 * 480);
    for (std::size_t i = 0; i < indices.size(); ++i)
        indices[i] = static_cast<unsigned char>(i % 251);
    return Bytes(VelkorTest::Bitmap(640, 480, indices, 256));
}

} // namespace

TEST(CameraIFMO2DParserTest, FindLooksOnlyWithinTheGivenRange)
{
    // The pattern takes up offsets 2 to 9. Starting at 3 misses its first character, and a range
    // of 9 characters ends at offset 8, one short of the last. An empty pattern and one longer
    // than the range also give -1.
    const char data[] = "ab0000start";
    EXPECT_EQ(CameraIFMO2D::Find(data, 0, 11, "0000star"), 2);
    EXPECT_EQ(CameraIFMO2D::Find(data, 3, 8, "0000star"), -1);
    EXPECT_EQ(CameraIFMO2D::Find(data, 0, 9, "0000star"), -1);
    EXPECT_EQ(CameraIFMO2D::Find(data, 0, 11, ""), -1);
    EXPECT_EQ(CameraIFMO2D::Find(data, 0, 3, "abcd"), -1);
}

TEST(CameraIFMO2DParserTest, ResultMessagesInTheWindow)
{
    // Messages starting with PASS or FAIL carry pixels, converted by the transfer matrix: pixel
    // (420, 200) lies 100 right of and 40 above the centre (320, 240) and becomes (50, -10) at
    // distance 100. With robot coordinates the numbers are taken as they are; when the longer form
    // supplies a second position, as in 415 and 260, that one is reported instead of 120 and -35.
    struct Case {
        const char* window;
        bool robotCoordinates;
        bool valid;
        int model;
        float x, y, z;
        double angle;
        CameraIFMO2D::CameraModel version;
        const char* info;  // a line logged at INFO, or empty
    };
    const Case cases[] = {
        // Pixel (320, 240) is the centre of a 200-series picture.
        {"0000startPASS#97.5#1234#1#320#240#45.5#100", false, true, 1, 0, 0, 100, 45.5, CameraIFMO2D::O2D200, ""},
        {"xx0000startPASS#97.5#1234#1#420#200#45.5#100", false, true, 1, 50, -10, 100, 45.5, CameraIFMO2D::O2D200, ""},
        {"0000startFAIL#0#1234", false, true, -1, 0, 0, 0, 0, CameraIFMO2D::O2D200, ""},
        {"0000start", false, true, -1, 0, 0, 0, 0, CameraIFMO2D::O2D200, ""},
        {"0000start#1#0#120#-35#0.9500#12.5000#415#260#0.9500#stop", true, true, 0, 415, 260, 0, 12.5,
         CameraIFMO2D::O2D500, "Camera IFM O2D 'cam': Recognized message format of O2D500"},
        {"0000start#1#0#120#-35#0.9500#stop", true, true, 0, 120, -35, 0, 0, CameraIFMO2D::O2D500,
         "Camera IFM O2D 'cam': Recognized message format of O2D500"},
        {"0000start#0#0#120#-35#0.9500#stop", true, true, -1, 0, 0, 0, 0, CameraIFMO2D::O2D500,
         "Camera IFM O2D 'cam': Recognized message format of O2D500"},
        {"0000startM2#1O100.5#200.25#0#45#stop", true, true, 2, 100.5f, 200.25f, 0, 45, CameraIFMO2D::O2D500,
         "Camera IFM O2D 'cam': Recognized message format of O2D500"},
    };
    // A number no float holds makes the result unusable, never an infinite angle.
    const std::string huge(39, '9');
    // 39 nines are almost 1e39, above the largest float of about 3.4e38, though a double could
    // still hold them. The cases store plain character pointers, so this string has to live until
    // the loop below has finished.
    const std::string hugeAngle = "0000startPASS#97.5#1234#1#320#240#" + huge + "#100";
    const Case unusable[] = {
        {hugeAngle.c_str(), false, false, -1, 0, 0, 0, 0, CameraIFMO2D::O2D200, ""},
        {hugeAngle.c_str(), true, false, -1, 0, 0, 0, 0, CameraIFMO2D::O2D200, ""},
    };
    std::vector<Case> all(std::begin(cases), std::end(cases));
    all.insert(all.end(), std::begin(unusable), std::end(unusable));
    for (const Case& c : all) {
        SCOPED_TRACE(c.window);
        // A new camera for each case, because a recognized message format changes the protocol
        // version, which would otherwise carry over into the next case.
        auto camera = MakeCamera();
        camera->coordinateType = c.robotCoordinates ? 1 : 0;
        LogCapture log;
        Receive(*camera, c.window);
        const CameraIFMO2D::Result result = camera->GetResult();
        // A FAIL message and an unusable one both give model -1; only the valid flag tells them
        // apart. Either way newResult is set and the window is emptied, so a bad message cannot
        // block the ones after it.
        EXPECT_EQ(result.valid, c.valid);
        EXPECT_EQ(result.model, c.model);
        EXPECT_NEAR(result.position.x, c.x, 1e-4);
        EXPECT_NEAR(result.position.y, c.y, 1e-4);
        EXPECT_NEAR(result.position.z, c.z, 1e-4);
        EXPECT_DOUBLE_EQ(result.angle, c.angle);
        EXPECT_EQ(camera->GetProtocolVersion(), c.version);
        EXPECT_TRUE(camera->newResult);
        EXPECT_EQ(camera->WindowText(), "") << "the message is consumed";
        const std::vector<std::string> info = log.Texts(INFO);
        if (*c.info != '\0')
            EXPECT_EQ(info, std::vector<std::string>{c.info});
        else
            EXPECT_TRUE(info.empty());
    }
}

TEST(CameraIFMO2DParserTest, PictureAnnouncements)
{
    // The bytes after the announcement are the first picture bytes.
    auto camera = MakeCamera();
    // The expected length stays at the full 307254 although the six bytes "BM6abc" have already
    // arrived: it is the picture's total, not what is left. Those bytes have moved out of the
    // window, which is why its fill is 0.
    Receive(*camera, "0000startPASS#97.5#1234#1#320#240#45.5#100#BMP#000307254#BM6abc");
    EXPECT_EQ(camera->GetResult().model, 1);
    EXPECT_EQ(camera->ExpectedImageLength(), 307254u);
    EXPECT_EQ(camera->WindowFill(), 0);
    EXPECT_GE(camera->ImageBufferCapacity(), 307254u);

    struct Case {
        const char* length;
        const char* error;
    };
    // A length of zero counts as unreadable, while 3000000 is readable but over the limit. Both
    // are refused before any picture buffer is allocated, so the capacity stays 0.
    for (const Case& c : {Case{"000000000", "Camera IFM O2D 'cam': Could not parse image data length!"},
                          Case{"003000000", "Camera IFM O2D 'cam': Image data too large! 3000000 bytes"}}) {
        SCOPED_TRACE(c.length);
        auto other = MakeCamera();
        LogCapture log;
        Receive(*other, std::string("0000startFAIL#0#1234#BMP#") + c.length + "#");
        EXPECT_EQ(other->ExpectedImageLength(), 0u);
        EXPECT_EQ(other->WindowFill(), 0);
        Receive(*other, "x"); // parsed again: nothing more is reported
        EXPECT_EQ(log.Texts(ERROR), std::vector<std::string>{c.error});
        EXPECT_EQ(other->ImageBufferCapacity(), 0u);
    }
}

// A camera that repeats a refused message does not flood the log: the first
// refusal is logged, the rest at most once a second with their count (the
// last count when the camera goes), and every one is counted.
TEST(CameraIFMO2DParserTest, ARepeatedRefusalIsLoggedAtMostOnceASecondWithTheCountOfTheRest)
{
    auto camera = MakeCamera();
    LogCapture log;
    constexpr unsigned long long REFUSED = 2000;
    const auto start = std::chrono::steady_clock::now();
    for (unsigned long long i = 0; i < REFUSED; ++i)
        Receive(*camera, "0000startFAIL#0#1234#BMP#003000000#");
    // The camera is destroyed before the log is read, as the count still pending is written only
    // then. The time is taken afterwards, so it covers that last line too.
    camera.reset();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);

    const std::string line = "Camera IFM O2D 'cam': Image data too large! 3000000 bytes";
    const std::string countLine = "Camera 'cam': image data too large: ";
    unsigned long long counted = 0;
    const std::vector<std::string> errors = log.Texts(ERROR);
    // Each full line stands for one refusal and each count line for the number it names. If all
    // 2000 come within one second, the log holds the first line and "1999 more", and 1 + 1999
    // gives 2000.
    for (const std::string& text : errors) {
        unsigned long long more = 0;
        if (text == line)
            ++counted;
        else if (text.rfind(countLine, 0) == 0 && std::sscanf(text.c_str() + countLine.size(), "%llu more", &more) == 1)
            counted += more;
        else
            ADD_FAILURE() << text;
    }
    EXPECT_EQ(counted, REFUSED);
    // The elapsed time is cut to whole seconds, so a run shorter than one second may log two
    // lines: the first refusal and the final count. Each further whole second allows two more.
    EXPECT_LE(errors.size(), 2 * static_cast<std::size_t>(seconds.count()) + 2);
}

TEST(CameraIFMO2DParserTest, PictureReplies)
{
    auto camera = MakeCamera();
    // A reply is 1002, nine length digits and then the picture bytes, here 000012345 and "wxyz".
    // With the image disabled it is not taken as a picture and stays in the window unchanged.
    Receive(*camera, "1002000012345wxyz");
    EXPECT_EQ(camera->ExpectedImageLength(), 0u) << "image disabled";
    EXPECT_EQ(camera->WindowText(), "1002000012345wxyz");

    camera = MakeCamera();
    camera->imageEnabled = true;
    // The first two 1002 marks are followed by L and !, not by a digit. The search has to go past
    // both to reach the third, whose nine digits give 12345.
    Receive(*camera, "1002L0000000101002!000000011002000012345wxyz");
    EXPECT_EQ(camera->ExpectedImageLength(), 12345u);
    EXPECT_EQ(camera->WindowFill(), 0);

    // Larger than any picture: refused like an oversized announcement.
    camera = MakeCamera();
    camera->imageEnabled = true;
    LogCapture log;
    Receive(*camera, "1002999999999wxyz");
    EXPECT_EQ(camera->ExpectedImageLength(), 0u);
    EXPECT_EQ(camera->WindowFill(), 0);
    EXPECT_EQ(log.Texts(ERROR), std::vector<std::string>{"Camera IFM O2D 'cam': Image data too large! 999999999 bytes"});

    // The end of a picture of 5 bytes and a result message in one read: each evaluated once.
    camera = MakeCamera();
    camera->imageEnabled = true;
    // Four of the five picture bytes arrive here, so the camera still expects a picture and the
    // next chunk goes in as picture data. Its first byte, E, completes "ABCDE", which has no known
    // signature and gives one error; the rest has to be parsed as a message, giving model 4.
    Receive(*camera, "1002000000005ABCD");
    EXPECT_EQ(camera->ExpectedImageLength(), 5u);
    Receive(*camera, "E0000startPASS#97.5#1234#4#320#240#1.5#100");
    // The same log was already read above, yet just the new line is expected, so this relies on
    // Texts removing the lines it returns.
    EXPECT_EQ(log.Texts(ERROR),
              std::vector<std::string>{"Camera IFM O2D 'cam': Got image data but could not recognize format"});
    EXPECT_EQ(camera->GetResult().model, 4);
    EXPECT_EQ(camera->ExpectedImageLength(), 0u);
    EXPECT_EQ(camera->WindowFill(), 0);
}

TEST(CameraIFMO2DParserTest, DeviceReplies)
{
    struct Case {
        const char* name;
        CameraIFMO2D::CameraModel model;
        Velkor::Logging::LogLevel level;
        const char* line;
    };
    for (const Case& c : {Case{"O2D222", CameraIFMO2D::O2D200, INFO, "Camera IFM O2D 'cam': 200 series (model O2D222) recognized"},
                          Case{"O2D522", CameraIFMO2D::O2D500, INFO, "Camera IFM O2D 'cam': 500 series (model O2D522) recognized"},
                          Case{"XYZ", CameraIFMO2D::Unknown, ERROR, "Camera IFM O2D 'cam': Unknown camera model XYZ"}}) {
        SCOPED_TRACE(c.name);
        auto camera = MakeCamera();
        // Gives the camera a valid result before the reply comes. Recognizing a model makes that
        // result invalid, while an unknown name leaves it as it was, which the last check of the
        // loop tells apart.
        camera->SetCameraResultPass(320, 240, 0, 1);
        LogCapture log;
        Receive(*camera, std::string("1003IFM ELECTRONIC\t") + c.name + "\t\r\n");
        EXPECT_EQ(camera->GetModel(), c.model);
        EXPECT_EQ(log.Texts(c.level), std::vector<std::string>{c.line});
        EXPECT_EQ(camera->GetResult().valid, c.model == CameraIFMO2D::Unknown);
    }
}

TEST(CameraIFMO2DParserTest, PicturesBecomeImages)
{
    const std::string bitmap = Bitmap640();
    ASSERT_EQ(bitmap.size(), 308278u);
    ASSERT_EQ(bitmap.substr(0, 3), "BM6");

    // Announced in a result message and preceded by other bytes.
    auto camera = MakeCamera();
    const std::string junk(100, 'j');
    // The announced length counts the 100 leading bytes as well: 308278 + 100 = 308378, padded
    // with three zeros to the nine digits of the field. The bitmap's signature therefore lies at
    // offset 100, within the 128 offsets that are searched.
    Receive(*camera, "0000startFAIL#0#1234#BMP#" + std::to_string(308278 + junk.size()).insert(0, 3, '0') + "#" +
                         junk + bitmap + "0000startPASS#97.5#1234#7#320#240#1.5#100");
    const auto image = std::dynamic_pointer_cast<const Velkor::Imaging::ImageBitmap8BppIndexed>(camera->GetImage());
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(image->width, 640u);
    EXPECT_EQ(image->height, 480u);
    EXPECT_EQ(camera->GetResult().model, 7) << "the bytes after the picture are parsed";

    struct Case {
        std::string bytes;
        const char* error;
    };
    // With 127 bytes the data ends before 128 offsets are tried, which is reported; with 200 the
    // search stops at its limit without a message. The third bitmap case has a size field of 54
    // (the character 6) but only 53 bytes. In "zzBM" the two letters are the last bytes, and they
    // are not accepted as a signature there.
    const Case cases[] = {
        {std::string("\xFF\xD8", 2), nullptr}, // a JPEG signature makes an ImageJPEG
        {std::string(127, 'z'), "Camera IFM O2D 'cam': Got image data but could not recognize format"},
        {std::string(200, 'z'), nullptr},  // 128 offsets without a signature end silently
        {"BM6" + std::string(50, '\0'), "Camera IFM O2D 'cam': parsing image failed: invalid file size"},
        {"zzBM", "Camera IFM O2D 'cam': Got image data but could not recognize format"},
    };
    for (const Case& c : cases) {
        auto other = MakeCamera();
        other->imageEnabled = true;
        LogCapture log;
        std::string length = std::to_string(c.bytes.size());
        // Pads the length to the nine digits the reply needs, so 127 becomes 000000127.
        Receive(*other, "1002" + length.insert(0, 9 - length.size(), '0') + c.bytes);
        EXPECT_EQ(other->ExpectedImageLength(), 0u);
        const std::vector<std::string> errors = log.Texts(ERROR);
        if (c.error != nullptr)
            EXPECT_EQ(errors, std::vector<std::string>{c.error});
        else
            EXPECT_TRUE(errors.empty()) << errors.front();
    }
}

TEST(CameraIFMO2DParserTest, SensorResultsAndPicturesOverTheWire)
{
    FakeCameraPeer peer;
    auto camera = StartWithImage(peer);
    peer.Send("0000startPASS#97.5#1234#1#420#200#45.5#100");
    ASSERT_TRUE(VelkorTest::WaitUntil([&] { return camera->GetResult().model == 1; }));
    DataTypes::Vector3 position, orientation;
    int model = 0;
    EXPECT_TRUE(camera->GetTargetPos(position, orientation, model));
    EXPECT_NEAR(position.x, 50, 1e-4);
    EXPECT_NEAR(position.y, -10, 1e-4);
    EXPECT_NEAR(position.z, 100, 1e-4);
    // The angle of the message comes back as the x component of the orientation.
    EXPECT_FLOAT_EQ(orientation.x, 45.5f);

    // A picture reply in many reads.
    const std::string bitmap = Bitmap640();
    peer.Send("1002000308278");
    // Sent in seven parts, six of 50000 bytes and a last one of 8278, so the picture has to be put
    // together over many reads.
    for (std::size_t at = 0; at < bitmap.size(); at += 50000)
        peer.Send(bitmap.substr(at, 50000));
    ASSERT_TRUE(VelkorTest::WaitUntil([&] { return camera->GetImage() != nullptr; }));
    ASSERT_TRUE(VelkorTest::WaitUntil([&] { return camera->newEncodedImage.load(); }));

    // A reconnection cuts a picture in progress.
    peer.Send("1002000100000abcd");
    // Waiting here makes sure the picture has begun before the connection is closed. If its
    // expected length outlived the connection, the next result message would be taken as picture
    // bytes and model 9 would not appear.
    ASSERT_TRUE(VelkorTest::WaitUntil([&] { return camera->ExpectedImageLength() == 100000u; }));
    peer.CloseConnection();
    ASSERT_TRUE(peer.WaitForConnections(2));
    peer.Send("0000startPASS#97.5#1234#9#320#240#1.5#100");
    EXPECT_TRUE(VelkorTest::WaitUntil([&] { return camera->GetResult().model == 9; }));
    camera->Stop();
}

TEST(CameraIFMO2DParserTest, GarbageNeverGrowsTheWindowOrThePicture)
{
    FakeCameraPeer peer;
    auto camera = StartWithImage(peer);
    // The fixed seed makes each run send the same bytes. The pieces are cut-off or refused
    // messages, mixed in because purely random bytes would hardly ever reach the length and field
    // parsing.
    std::mt19937 random(4711);
    const std::vector<std::string> pieces = {
        "0000startPASS#97.5#12", "0000startFAIL#0#1234#BMP#99999", "0000startFAIL#0#1234#BMP#999999999#",
        "1002999999999", "1002000000000", "1002-00000001", "1003IFM ELECTRONIC\tO2D", "0000start#1#", "M2#1O1#"};
    unsigned int largestWindow = 0, largestBuffer = 0;
    // Stopped and joined also when an assertion ends the test early.
    std::jthread watcher([&](const std::stop_token& stop) {
        while (!stop.stop_requested()) {
            largestWindow = std::max(largestWindow, static_cast<unsigned int>(camera->WindowFill()));
            largestBuffer = std::max(largestBuffer, camera->ImageBufferCapacity());
            std::this_thread::sleep_for(1ms);
        }
    });
    std::string chunk;
    for (std::size_t sent = 0; sent < 10u * 1024 * 1024; sent += chunk.size()) {
        chunk.resize(random() % 4096);
        for (char& c : chunk)
            c = static_cast<char>(random());
        chunk += pieces[random() % pieces.size()];
        ASSERT_TRUE(peer.Send(chunk));
    }
    // Once the connection is new, a valid result is evaluated.
    peer.CloseConnection();
    ASSERT_TRUE(peer.WaitForConnections(2));
    peer.Send("0000startPASS#97.5#1234#5#320#240#1.5#100");
    EXPECT_TRUE(VelkorTest::WaitUntil([&] { return camera->GetResult().model == 5; }));
    watcher.request_stop();
    // The watcher writes both maxima without a lock, so they may be read only after the join.
    watcher.join();
    camera->Stop();
    EXPECT_LE(largestWindow, 256u);
    EXPECT_LE(largestBuffer, CameraIFMO2D::MAX_IMAGE_SIZE);
}
