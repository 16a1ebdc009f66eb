#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <tinyxml2.h>

#include "camera/CameraUSB.h"
#include "camera/ImageRGB24.h"
#include "camera/SystemVideoDeviceBackend.h"
#include "support/FakeVideoDeviceBackend.h"
#include "support/JpegDecoder.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"
#include "support/WaitUntil.h"

using Velkor::Camera::CameraUSB;
using VelkorTest::FakeVideoDeviceBackend;
using namespace std::chrono_literals;

namespace {

// The clock of the camera and the fake device: it only moves when a test moves it.
std::atomic<long long> g_Nanoseconds{0};

CameraUSB::Clock::time_point TestNow()
{
    return CameraUSB::Clock::time_point(std::chrono::nanoseconds(g_Nanoseconds.load()));
}

void Advance(std::chrono::nanoseconds step)
{
    g_Nanoseconds += step.count();
}

// Reads of the camera's own clock (the fake device reads TestNow). Counted
// before the time is read, so that a read counted after an advance sees it.
std::atomic<long long> g_CameraClockReads{0};

CameraUSB::Clock::time_point CameraNow()
{
    ++g_CameraClockReads;
    return TestNow();
}

// Waits until the camera without a device has decided on the clock as it is
// now and done what it decided: its retry loop reads the clock once per pass,
// and an attempt reads it twice more before it looks for the device, so the
// fourth read from here follows the first decision and all it did.
bool WaitForADecisionOnTheClock()
{
    const long long start = g_CameraClockReads.load();
    return VelkorTest::WaitUntil([&] { return g_CameraClockReads.load() >= start + 4; });
}

const std::string kConnecting = "INFO Camera USB 'u1' connecting to '/dev/video0'";
const std::string kInitialized = "INFO Camera USB 'u1': Successfully initialized";
const std::string kStarting = "INFO Camera USB 'u1': Starting Capture";
const std::string kClosing = "INFO Camera USB 'u1': Closing device";

int CountContaining(const std::vector<std::string>& lines, const std::string& part)
{
    const auto contains = [&](const std::string& line) { return line.find(part) != std::string::npos; };
    return static_cast<int>(std::count_if(lines.begin(), lines.end(), contains));
}

// A USB camera "u1" on a fake device at /dev/video0, on the test clock. The
// fake checks at the end that the camera left nothing open or mapped.
class CameraUSBTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_Nanoseconds = std::chrono::nanoseconds(1000s).count();
        fake->SetClock(TestNow);
    }

    void TearDown() override
    {
        if (camera)
            camera->Stop();
        EXPECT_EQ(fake->OpenDescriptors(), 0);
        EXPECT_EQ(fake->Mappings(), 0);
    }

    CameraUSB& MakeCamera(bool active = true, int deviceNumber = 0)
    {
        camera = std::make_unique<CameraUSB>("u1", deviceNumber);
        camera->active = active;
        camera->SetBackend(fake);
        camera->SetClock(CameraNow);
        return *camera;
    }

    // Log lines ("LEVEL text") collected so far.
    const std::vector<std::string>& Lines()
    {
        for (std::string& line : log.Lines())
            lines.push_back(std::move(line));
        return lines;
    }

    // Forgets the lines logged so far.
    void ForgetLines()
    {
        Lines();
        lines.clear();
    }

    bool WaitForLine(const std::string& line, int count = 1)
    {
        return VelkorTest::WaitUntil([&] { return VelkorTest::Count(Lines(), line) >= count; });
    }

    // Starts the camera and waits until its first attempt has ended (capture
    // started or device closed); returns that attempt's lines.
    std::vector<std::string> FirstAttempt()
    {
        camera->Start();
        EXPECT_TRUE(VelkorTest::WaitUntil([&] {
            const auto& all = Lines();
            return VelkorTest::Contains(all, kStarting) || VelkorTest::Contains(all, kClosing);
        }));
        return Lines();
    }

    // Starts the camera and waits for its first picture, which comes once the
    // frame limit has passed; returns it.
    std::shared_ptr<const Velkor::Imaging::Image> FirstPicture()
    {
        FirstAttempt();
        Advance(1500ms);
        EXPECT_TRUE(VelkorTest::WaitUntil([&] { return camera->GetImage() != nullptr; }));
        return camera->GetImage();
    }

    // Steps the clock by 1/30 s at a time and waits until the camera has
    // handed each frame back; returns the steps after which a new picture stood.
    std::vector<int> StepFrames(int frames)
    {
        std::vector<int> pictures;
        std::shared_ptr<const Velkor::Imaging::Image> last = camera->GetImage();
        const int start = fake->Requeued();
        for (int i = 1; i <= frames; ++i) {
            Advance(33'333'334ns);
            if (!VelkorTest::WaitUntil([&] { return fake->Requeued() == start + i; })) {
                ADD_FAILURE() << "frame " << i << " was not handed back";
                break;  // every later step would wait in vain
            }
            const auto image = camera->GetImage();
            if (image && image != last)
                pictures.push_back(i);
            last = image;
        }
        return pictures;
    }

    std::shared_ptr<FakeVideoDeviceBackend> fake = std::make_shared<FakeVideoDeviceBackend>();
    std::unique_ptr<CameraUSB> camera;
    VelkorTest::LogCapture log;
    std::vector<std::string> lines;
};

std::unique_ptr<CameraUSB> ReadCamera(const std::string& xml)
{
    tinyxml2::XMLDocument document;
    EXPECT_EQ(document.Parse(xml.c_str()), tinyxml2::XML_SUCCESS);
    auto camera = std::make_unique<CameraUSB>("unnamed", 0);
    EXPECT_EQ(camera->Read(*document.RootElement()), 0);
    return camera;
}

} // namespace

TEST(CameraUSBSettings, ReadsWritesAndDescribesItself)
{
    VelkorTest::LogCapture log;
    auto camera = ReadCamera(R"(<HwCamera Type="USB" Name="u1" Active="TRUE" ImageEnabled="no" Description="left"
                                 DeviceNum="3"/>)");
    EXPECT_EQ(log.Texts(Velkor::Logging::INFO),
              (std::vector<std::string>{"Camera USB: Loading configuration", "Camera USB 'u1': Configuration loaded"}));
    EXPECT_EQ(camera->GetName(), "u1");
    EXPECT_EQ(camera->GetDescription(), "left");
    EXPECT_TRUE(camera->active);
    EXPECT_FALSE(camera->imageEnabled);
    EXPECT_EQ(camera->GetDevicePath(), "/dev/video3");
    EXPECT_EQ(camera->GetCRIConfigString(2), "CONFIG Camera 2 USB u1 True 3 False");

    tinyxml2::XMLDocument document;
    tinyxml2::XMLElement* element = camera->Write(document);
    ASSERT_NE(element, nullptr);
    std::vector<std::string> names;
    for (const tinyxml2::XMLAttribute* a = element->FirstAttribute(); a != nullptr; a = a->Next())
        names.push_back(std::string(a->Name()) + "=" + a->Value());
    EXPECT_EQ(names, (std::vector<std::string>{"Type=USB", "Name=u1", "Active=True", "ImageEnabled=False",
                                               "Description=left", "DeviceNum=3"}));

    // Read back what was written: the same camera.
    document.InsertEndChild(element);
    auto again = std::make_unique<CameraUSB>("other", 0);
    again->Read(*element);
    EXPECT_EQ(again->GetCRIConfigString(1), "CONFIG Camera 1 USB u1 True 3 False");

    // A long name is never cut.
    const std::string longName(600, 'n');
    CameraUSB named(longName, 1);
    EXPECT_EQ(named.GetCRIConfigString(1), "CONFIG Camera 1 USB " + longName + " False 1 False");
}

TEST(CameraUSBSettings, FlagTexts)
{
    const struct {
        const char* attribute;  // nullptr: missing
        bool expected;
    } cases[] = {{"TRUE", true}, {"isTrue", true}, {"true", true}, {"yes", false}, {"1", false}, {nullptr, false}};
    for (const auto& c : cases) {
        const std::string flag = c.attribute ? std::string(" Active=\"") + c.attribute + "\"" : std::string();
        auto camera = ReadCamera("<HwCamera Name=\"u1\"" + flag + "/>");
        EXPECT_EQ(camera->active.load(), c.expected) << (c.attribute ? c.attribute : "missing");
    }
    // A negative device number leaves no path, and so does a number that is no integer.
    EXPECT_EQ(ReadCamera(R"(<HwCamera DeviceNum="-1"/>)")->GetDevicePath(), "");
    EXPECT_EQ(ReadCamera(R"(<HwCamera DeviceNum="x2"/>)")->GetDevicePath(), "");
}

// Opening on real files: the system's own calls with the device path mapped to the file.
TEST_F(CameraUSBTest, RefusesFilesThatAreNoCaptureDevice)
{
    class MappedSystemBackend : public Velkor::Camera::SystemVideoDeviceBackend {
    public:
        explicit MappedSystemBackend(std::string target) : m_Target(std::move(target)) {}
        int Stat(const std::string&, bool& characterDevice) override
        {
            return SystemVideoDeviceBackend::Stat(m_Target, characterDevice);
        }
        int Open(const std::string&) override
        {
            const int descriptor = SystemVideoDeviceBackend::Open(m_Target);
            open += descriptor >= 0 ? 1 : 0;
            return descriptor;
        }
        int Close(int descriptor) override
        {
            --open;
            return SystemVideoDeviceBackend::Close(descriptor);
        }
        std::atomic<int> open{0};

    private:
        std::string m_Target;
    };

    VelkorTest::TempDir folder;
    const std::string regular = folder.Write("video0", "not a device").string();
    const struct {
        std::string target;
        std::string error;
    } cases[] = {
        {(folder / "missing").string(), "Camera USB 'u1': Could not identify device file: No such file or directory"},
        {regular, "Camera USB 'u1': File is no device"},
        {"/dev/null", "Camera USB 'u1': Could not query capabilities: Inappropriate ioctl for device"},
    };
    for (const auto& c : cases) {
        auto backend = std::make_shared<MappedSystemBackend>(c.target);
        MakeCamera().SetBackend(backend);
        camera->Start();
        EXPECT_TRUE(WaitForLine("ERROR " + c.error)) << c.target;
        EXPECT_TRUE(VelkorTest::WaitUntil([&] { return backend->open.load() == 0; })) << c.target;
        EXPECT_EQ(camera->GetStatus(), 1);
        camera->Stop();
        EXPECT_EQ(backend->open.load(), 0) << c.target;
    }

    // Device number -1: no path at all.
    MakeCamera(true, -1);
    camera->Start();
    EXPECT_TRUE(WaitForLine("ERROR Camera USB 'u1': Invalid device file name"));
    EXPECT_EQ(camera->GetStatus(), 1);
    EXPECT_EQ(fake->Stats(), 0);
}

TEST_F(CameraUSBTest, FirstAttemptOnAStreamingDeviceLogsItsSetUp)
{
    fake->Configure([](auto& s) { s.framesPerSecond = 30; });
    MakeCamera();
    const std::vector<std::string> all = FirstAttempt();
    // "Starting Capture" comes before the buffers are queued and the stream
    // turned on; the device's frame clock starts with the stream.
    ASSERT_TRUE(VelkorTest::WaitUntil([&] { return fake->Streaming(); }));
    const std::vector<std::string> expected = {
        kConnecting,
        "INFO Camera USB 'u1': Driver: \"fakecam\" Card: \"Fake Camera\" Bus: \"usb-fake-1\" Version: \"5.10.3\" "
        "Capabilities: \"04000001\"",
        "INFO Camera USB 'u1': Supports streaming, using method Memory Map",
        "INFO Camera USB 'u1' Default format: size= 640x480, pixel format= YUYV, field order= 1, bytes per line= 1280",
        "INFO Camera USB 'u1' Requesting format: size= 800x600, pixel format= YUYV, field order= 1, bytes per line= 0",
        "INFO Camera USB 'u1' Negotiated format: size= 640x480, pixel format= YUYV, field order= 1, "
        "bytes per line= 1280",
        "INFO Camera USB 'u1': Camera m_frame interval: 1.00s, limited by Velkor to 1.00s",
        kInitialized,
        kStarting,
    };
    EXPECT_EQ(all, expected);
    EXPECT_EQ(camera->GetStatus(), 2);
    EXPECT_EQ(fake->Mappings(), 4);
    EXPECT_EQ(fake->Calls(VIDIOC_QBUF), 4);
    EXPECT_TRUE(fake->Streaming());

    // Frames at 30 per second give one 640 x 480 picture per second of the
    // clock, the first more than 1 s after the connect.
    EXPECT_EQ(StepFrames(70), (std::vector<int>{31, 62}));
    const auto image = camera->GetImage();
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(image->width, 640u);
    EXPECT_EQ(image->height, 480u);
    EXPECT_GE(fake->Dequeued(), 70);

    camera->Stop();
    EXPECT_EQ(fake->OpenDescriptors(), 0);
    EXPECT_EQ(fake->Mappings(), 0);
    EXPECT_EQ(camera->GetImage(), nullptr);
}

TEST_F(CameraUSBTest, ReadOnlyDeviceIsRead)
{
    fake->Configure([](auto& s) { s.capabilities = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_READWRITE; });
    MakeCamera();
    const std::vector<std::string> all = FirstAttempt();
    EXPECT_TRUE(VelkorTest::Contains(all, "INFO Camera USB 'u1': Supports readwrite, using method read"));
    EXPECT_TRUE(VelkorTest::Contains(all, kStarting));
    EXPECT_EQ(fake->Calls(VIDIOC_REQBUFS), 0);
    Advance(1500ms);
    ASSERT_TRUE(VelkorTest::WaitUntil([&] { return camera->GetImage() != nullptr; }));
    EXPECT_EQ(camera->GetImage()->width, 640u);
    EXPECT_EQ(fake->LastReadSize(), 640u * 480u * 2u);
}

TEST_F(CameraUSBTest, CapabilitiesAreCheckedOnEveryAttempt)
{
    // Without capture capability: refused with its message each time, quiet retries included.
    fake->Configure([](auto& s) { s.capabilities = V4L2_CAP_STREAMING; });
    MakeCamera();
    FirstAttempt();
    Advance(11s);
    ASSERT_TRUE(WaitForLine(kClosing, 2));
    EXPECT_EQ(VelkorTest::Count(Lines(), "ERROR Camera USB 'u1': Is no video capture device"), 2);
    camera->Stop();

    // Neither streaming nor read: the first attempt says so, retries close silently.
    ForgetLines();
    auto neither = std::make_shared<FakeVideoDeviceBackend>();
    neither->Configure([](auto& s) { s.capabilities = V4L2_CAP_VIDEO_CAPTURE; });
    neither->SetClock(TestNow);
    MakeCamera().SetBackend(neither);
    FirstAttempt();
    Advance(11s);
    ASSERT_TRUE(WaitForLine(kClosing, 2));
    EXPECT_EQ(VelkorTest::Count(Lines(), "ERROR Camera USB 'u1': Could not find supported access method"), 1);
    EXPECT_EQ(neither->Opens(), 2);
    camera->Stop();
    EXPECT_EQ(neither->OpenDescriptors(), 0);
}

TEST_F(CameraUSBTest, FormatNegotiation)
{
    using Settings = FakeVideoDeviceBackend::Settings;
    const struct {
        const char* name;
        void (*configure)(Settings&);
        const char* error;                    // nullptr: capture starts
        std::vector<std::uint32_t> requests;  // pixel formats asked for
    } cases[] = {
        {"MJPG only",
         [](Settings& s) {
             s.accepted = {V4L2_PIX_FMT_MJPEG};
             s.pixelFormat = V4L2_PIX_FMT_MJPEG;
         },
         "ERROR Camera USB 'u1': Unknown pixel format: MJPG", {V4L2_PIX_FMT_YUYV}},
        {"YUYV read back differently", [](Settings& s) { s.inconsistent = {V4L2_PIX_FMT_YUYV}; }, nullptr,
         {V4L2_PIX_FMT_YUYV, V4L2_PIX_FMT_RGB24}},
        {"both read back differently",
         [](Settings& s) { s.inconsistent = {V4L2_PIX_FMT_YUYV, V4L2_PIX_FMT_RGB24}; },
         "ERROR Camera USB 'u1': Could not get supported video format", {V4L2_PIX_FMT_YUYV, V4L2_PIX_FMT_RGB24}},
        {"S_FMT fails", [](Settings& s) { s.errors[VIDIOC_S_FMT] = EBUSY; },
         "ERROR Camera USB 'u1': Could not set video format: Device or resource busy", {V4L2_PIX_FMT_YUYV}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ForgetLines();
        fake = std::make_shared<FakeVideoDeviceBackend>();
        fake->SetClock(TestNow);
        fake->Configure(c.configure);
        MakeCamera();
        const std::vector<std::string> all = FirstAttempt();
        EXPECT_EQ(fake->RequestedFormats(), c.requests);
        if (c.error) {
            EXPECT_TRUE(VelkorTest::Contains(all, c.error));
            EXPECT_TRUE(VelkorTest::Contains(all, kClosing));
            // The descriptor is given up just after the closing line.
            EXPECT_TRUE(VelkorTest::WaitUntil([&] { return camera->GetStatus() == 1; }));
        } else {
            // RGB pictures of the negotiated size.
            Advance(1500ms);
            ASSERT_TRUE(VelkorTest::WaitUntil([&] { return camera->GetImage() != nullptr; }));
            EXPECT_NE(dynamic_cast<const Velkor::Imaging::ImageRGB24*>(camera->GetImage().get()), nullptr);
        }
        camera->Stop();
        EXPECT_EQ(fake->OpenDescriptors(), 0);
    }
}

TEST_F(CameraUSBTest, BufferSetUpFailuresLeaveNothingBehind)
{
    using Settings = FakeVideoDeviceBackend::Settings;
    const struct {
        void (*configure)(Settings&);
        const char* error;
    } cases[] = {
        {[](Settings& s) { s.grantedBuffers = 1; }, "ERROR Camera USB 'u1': Insufficient buffer memory"},
        {[](Settings& s) { s.errors[VIDIOC_REQBUFS] = EINVAL; },
         "ERROR Camera USB 'u1': Does not support memory mapping I/O"},
        {[](Settings& s) { s.errors[VIDIOC_REQBUFS] = EIO; },
         "ERROR Camera USB 'u1': Could not request memory mapping buffers"},
        {[](Settings& s) { s.mmapFailAt = 2; }, "ERROR Camera USB 'u1': mmap failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        ForgetLines();
        fake = std::make_shared<FakeVideoDeviceBackend>();
        fake->SetClock(TestNow);
        fake->Configure(c.configure);
        MakeCamera();
        EXPECT_TRUE(VelkorTest::Contains(FirstAttempt(), c.error));
        // Three retries: every one fails the same way and leaves nothing mapped or open.
        for (int retry = 1; retry <= 3; ++retry) {
            Advance(11s);
            ASSERT_TRUE(WaitForLine(kClosing, retry + 1));
            // The descriptor is given up just after the closing line.
            EXPECT_TRUE(VelkorTest::WaitUntil([&] { return fake->Mappings() == 0 && fake->OpenDescriptors() == 0; }))
                << fake->Mappings() << " mappings, " << fake->OpenDescriptors() << " descriptors";
        }
        EXPECT_EQ(VelkorTest::Count(Lines(), c.error), 4);
        camera->Stop();
    }
}

TEST_F(CameraUSBTest, UnpluggingClearsThePictureAndRetriesLater)
{
    MakeCamera();
    FirstAttempt();
    Advance(1500ms);
    ASSERT_TRUE(VelkorTest::WaitUntil([&] { return camera->GetImage() != nullptr; }));
    ForgetLines();

    fake->Configure([](auto& s) { s.errors[VIDIOC_DQBUF] = ENODEV; });
    ASSERT_TRUE(WaitForLine(kClosing));
    const std::vector<std::string> expected = {
        "ERROR Camera USB 'u1': Caught exception, stopping: Could not set VIDIOC_DQBUF: No such device",
        "INFO Camera USB 'u1': Stopping Capture",
        "INFO Camera USB 'u1': Uninitializing",
        kClosing,
    };
    EXPECT_EQ(Lines(), expected);
    // The picture and the descriptor are given up just after the closing line.
    EXPECT_TRUE(VelkorTest::WaitUntil([&] { return camera->GetStatus() == 1; }));
    EXPECT_EQ(camera->GetImage(), nullptr);
    EXPECT_EQ(fake->Mappings(), 0);

    // The next attempt comes 11 s after the previous one, not after the failure.
    fake->Configure([](auto& s) { s.errors.clear(); });
    Advance(9s);  // 10.5 s after the connect
    ASSERT_TRUE(WaitForADecisionOnTheClock());
    EXPECT_EQ(fake->Opens(), 1);
    Advance(500ms);
    ASSERT_TRUE(VelkorTest::WaitUntil([&] { return camera->GetStatus() == 2; }));
    EXPECT_EQ(fake->Opens(), 2);
}

TEST_F(CameraUSBTest, MissingDeviceIsRetriedQuietly)
{
    fake->Configure([](auto& s) { s.present = false; });
    MakeCamera();
    camera->Start();
    ASSERT_TRUE(WaitForLine("ERROR Camera USB 'u1': Could not identify device file: No such file or directory"));
    EXPECT_EQ(camera->GetStatus(), 1);
    Advance(10s);
    ASSERT_TRUE(WaitForADecisionOnTheClock());
    EXPECT_EQ(fake->Stats(), 1);
    Advance(1s);
    // The attempt ends with its error line (logged after the device was looked for).
    ASSERT_TRUE(WaitForLine("ERROR Camera USB 'u1': Could not identify device file: No such file or directory", 2));
    EXPECT_EQ(fake->Stats(), 2);

    // The device appears: the next attempt initialises it without the set-up lines.
    fake->Configure([](auto& s) { s.present = true; });
    ForgetLines();
    Advance(11s);
    ASSERT_TRUE(WaitForLine(kStarting));
    EXPECT_EQ(Lines(), (std::vector<std::string>{kConnecting, kInitialized, kStarting}));
    EXPECT_EQ(camera->GetStatus(), 2);
}

TEST_F(CameraUSBTest, InterruptedRequestsAreRepeated)
{
    fake->Configure([](auto& s) { s.eintrOnce = {VIDIOC_QUERYCAP, VIDIOC_S_FMT, VIDIOC_STREAMON, VIDIOC_DQBUF}; });
    MakeCamera();
    const std::vector<std::string> all = FirstAttempt();
    EXPECT_TRUE(VelkorTest::Contains(all, kInitialized));
    EXPECT_EQ(fake->Calls(VIDIOC_QUERYCAP), 2);
    EXPECT_EQ(CountContaining(all, "ERROR"), 0);
    Advance(1500ms);
    ASSERT_TRUE(VelkorTest::WaitUntil([&] { return camera->GetImage() != nullptr; }));
    EXPECT_EQ(CountContaining(Lines(), "ERROR"), 0);
}

TEST_F(CameraUSBTest, DriverCountBeyondTheBufferIsNeverRead)
{
    // A YUYV picture takes exactly its frame: a count past the mapping would
    // be refused by the picture (and read beyond the mapping by anything else).
    fake->Configure([](auto& s) { s.bytesUsedExtra = 4096; });
    MakeCamera();
    const auto picture = FirstPicture();
    ASSERT_NE(picture, nullptr);
    EXPECT_EQ(picture->width, 640u);
    EXPECT_EQ(CountContaining(Lines(), "ERROR"), 0);
}

TEST_F(CameraUSBTest, PaddedRowsAreReadWithTheDriversRowLength)
{
    // RGB: each row of the picture holds that row's pixels, none of the padding.
    fake->Configure([](auto& s) {
        s.rowPadding = 64;
        s.accepted = {V4L2_PIX_FMT_RGB24};
        s.pixelFormat = V4L2_PIX_FMT_RGB24;
    });
    MakeCamera();
    const auto rgb = FirstPicture();
    ASSERT_NE(rgb, nullptr);
    std::vector<unsigned char> jpeg;
    rgb->EncodeCloud(jpeg);
    const VelkorTest::DecodedJpeg decoded = VelkorTest::DecodeJpeg(jpeg.data(), jpeg.size());
    ASSERT_TRUE(decoded.ok);
    ASSERT_EQ(decoded.width, 640u);
    ASSERT_EQ(decoded.height, 480u);
    for (unsigned int y : {0u, 1u, 137u, 300u, 479u})
        for (unsigned int x : {0u, 1u, 320u, 639u})
            for (unsigned int c = 0; c < 3; ++c) {
                const int expected = FakeVideoDeviceBackend::FramePixel(y);
                const int got = decoded.pixels[(y * 640 + x) * 3 + c];
                ASSERT_NEAR(got, expected, 6) << "x " << x << ", y " << y;
            }
    camera->Stop();

    // YUYV: the padded frame makes a picture, not a length error.
    ForgetLines();
    fake = std::make_shared<FakeVideoDeviceBackend>();
    fake->SetClock(TestNow);
    fake->Configure([](auto& s) { s.rowPadding = 32; });
    MakeCamera();
    const auto yuyv = FirstPicture();
    ASSERT_NE(yuyv, nullptr);
    EXPECT_EQ(yuyv->width, 640u);
    EXPECT_EQ(CountContaining(Lines(), "ERROR"), 0);
}

TEST_F(CameraUSBTest, PaddedRowsOfNoPixelsAreRefusedAsAPicture)
{
    // A driver agreeing to a width of 0 with padded rows: there are no pixels
    // to take from the rows; the frame is refused by its length, as any
    // frame that does not fit its size, and nothing is shown.
    fake->Configure([](auto& s) {
        s.width = 0;
        s.rowPadding = 32;
    });
    MakeCamera();
    FirstAttempt();
    Advance(1500ms);
    EXPECT_TRUE(VelkorTest::WaitUntil([&] { return CountContaining(Lines(), "invalid image data length") > 0; }));
    EXPECT_EQ(camera->GetImage(), nullptr);
}

TEST_F(CameraUSBTest, StartAndStopFailuresOfTheStream)
{
    // Queueing or stream-on failing: logged, the device disconnected and retried later.
    const struct {
        unsigned long request;
        const char* error;
    } cases[] = {
        {VIDIOC_QBUF,
         "ERROR Camera USB 'u1': Caught exception, stopping: Could not set VIDIOC_QBUF: Input/output error"},
        {VIDIOC_STREAMON,
         "ERROR Camera USB 'u1': Caught exception, stopping: Could not set VIDIOC_STREAMON: Input/output error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        ForgetLines();
        fake = std::make_shared<FakeVideoDeviceBackend>();
        fake->SetClock(TestNow);
        fake->Configure([&](auto& s) { s.errors[c.request] = EIO; });
        MakeCamera();
        camera->Start();
        ASSERT_TRUE(WaitForLine(kClosing));
        EXPECT_TRUE(VelkorTest::Contains(Lines(), c.error));
        EXPECT_TRUE(VelkorTest::WaitUntil([&] { return camera->GetStatus() == 1; }));
        EXPECT_EQ(fake->Mappings(), 0);
        fake->Configure([](auto& s) { s.errors.clear(); });
        Advance(11s);
        ASSERT_TRUE(VelkorTest::WaitUntil([&] { return camera->GetStatus() == 2; }));
        camera->Stop();
    }

    // Stream-off failing is only logged: the device is still released.
    ForgetLines();
    fake->Configure([](auto& s) { s.errors[VIDIOC_STREAMOFF] = EIO; });
    camera->Start();
    ASSERT_TRUE(VelkorTest::WaitUntil([&] { return camera->GetStatus() == 2; }));
    camera->Stop();
    EXPECT_TRUE(
        VelkorTest::Contains(Lines(), "ERROR Camera USB 'u1': Could not set VIDIOC_STREAMOFF: Input/output error"));
    EXPECT_TRUE(VelkorTest::Contains(Lines(), kClosing));
}

TEST_F(CameraUSBTest, StartAndStop)
{
    // Inactive: nothing starts.
    MakeCamera(false);
    camera->Start();
    EXPECT_EQ(camera->GetStatus(), 0);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(fake->Stats(), 0);
    DataTypes::Vector3 position(1, 2, 3), orientation(4, 5, 6);
    int model = 7;
    EXPECT_FALSE(camera->GetTargetPos(position, orientation, model));
    EXPECT_EQ(position.x, 1);
    EXPECT_EQ(orientation.z, 6);
    EXPECT_EQ(model, 7);

    // Two quick starts: one thread, so one attempt on the frozen clock.
    fake->Configure([](auto& s) { s.present = false; });
    camera->active = true;
    camera->Start();
    camera->Start();
    ASSERT_TRUE(VelkorTest::WaitUntil([&] { return fake->Stats() >= 1; }));
    std::this_thread::sleep_for(700ms);
    EXPECT_EQ(fake->Stats(), 1);
    camera->Stop();

    // Stop returns with the device closed.
    fake->Configure([](auto& s) { s.present = true; });
    camera->Start();
    ASSERT_TRUE(VelkorTest::WaitUntil([&] { return camera->GetStatus() == 2; }));
    camera->Stop();
    EXPECT_EQ(fake->OpenDescriptors(), 0);
    EXPECT_EQ(fake->Mappings(), 0);

    // A camera that became inactive ends its thread; Stop then returns at
    // once, and a new Start begins again.
    camera->Start();
    ASSERT_TRUE(VelkorTest::WaitUntil([&] { return camera->GetStatus() == 2; }));
    camera->active = false;
    ASSERT_TRUE(VelkorTest::WaitUntil([&] { return fake->OpenDescriptors() == 0; }));
    camera->Start();  // the ended thread still holds the run flag: nothing starts
    camera->Stop();
    camera->active = true;
    camera->Start();
    ASSERT_TRUE(VelkorTest::WaitUntil([&] { return camera->GetStatus() == 2; }));
}

// On the real clock: a device delivering 30 frames per second, pictures
// encoded for CRI while other threads read them and the camera is stopped
// and started again.
TEST(CameraUSBRealClock, CapturesEncodesAndStopsUnderLoad)
{
    auto fake = std::make_shared<FakeVideoDeviceBackend>();
    fake->Configure([](auto& s) { s.framesPerSecond = 30; });
    CameraUSB camera("u1", 0);
    camera.SetBackend(fake);
    camera.active = true;
    camera.imageEnabled = true;

    std::atomic<bool> reading{true};
    std::atomic<int> encodedSeen{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 2; ++i)
        readers.emplace_back([&] {
            while (reading) {
                std::stringstream out;
                if (camera.GetEncodedImage(out) > 0)
                    ++encodedSeen;
                if (auto image = camera.GetImage()) {
                    EXPECT_EQ(image->width, 640u);
                }
                std::this_thread::sleep_for(1ms);
            }
        });

    const auto started = std::chrono::steady_clock::now();
    camera.Start();
    ASSERT_TRUE(VelkorTest::WaitUntil([&] { return camera.GetImage() != nullptr; }));
    EXPECT_GT(std::chrono::steady_clock::now() - started, 1s);
    EXPECT_TRUE(VelkorTest::WaitUntil([&] { return encodedSeen.load() > 0; }));
    // The text is published before the flag is raised (a reader of the flag
    // finds the new text): await the flag too.
    EXPECT_TRUE(VelkorTest::WaitUntil([&] { return camera.newEncodedImage.load(); }));
    // Capture goes on at the device's rate (however busy the machine).
    EXPECT_TRUE(VelkorTest::WaitUntil([&] { return fake->Dequeued() > 10; }));

    for (int i = 0; i < 3; ++i) {
        camera.Stop();
        EXPECT_EQ(fake->OpenDescriptors(), 0);
        camera.Start();
    }
    camera.Stop();
    reading = false;
    for (std::thread& reader : readers)
        reader.join();
    EXPECT_EQ(fake->Mappings(), 0);
}
