/*
 * Captures pictures from a Linux video device through V4L2 and publishes them with SetImage. Start
 * creates one thread, which opens the device, sets its format and frame interval, prepares mapped
 * buffers or a read buffer, and then fetches frames until Stop. Calls to the device go through
 * m_Backend, whose results are negative error numbers on failure. A failing device is closed and
 * tried again after a pause; m_Fd equal to -1 means closed. The steps need their order: open,
 * initialise, start capturing, and on the way back stop, release buffers, close.
 */
#include "camera/CameraUSB.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <limits>
#include <new>
#include <stdexcept>
#include <system_error>

#include "camera/CameraAttributes.h"
#include "camera/ImageRGB24.h"
#include "camera/ImageYUV.h"
#include "camera/SystemVideoDeviceBackend.h"
#include "foundation/FormatBounded.h"
#include "foundation/Log.h"
#include "foundation/StringUtils.h"
#include "master/ShutdownRequest.h"
#include "master/XmlAttributes.h"
#include "foundation/ThreadName.h"

namespace Velkor::Camera {

namespace {

// The driver may grant a different number; InitMmap works with the number it gets back.
constexpr unsigned int kRequestedBuffers = 4;
constexpr unsigned int kMinimumBuffers = 2;
constexpr long long kRetrySeconds = 10;  // an attempt follows when more than this has passed
constexpr auto kRetryPause = std::chrono::milliseconds(500);

const char* TrueFalse(bool value)
{
    return value ? "True" : "False";
}

// A fixed-size text field of a driver structure, which need not end with a NUL.
template <std::size_t N>
std::string FieldText(const __u8 (&field)[N])
{
    // strnlen stops at N, so a field filled to its last byte is read whole and not beyond.
    const char* text = reinterpret_cast<const char*>(field);
    return std::string(text, ::strnlen(text, N));
}

// Whether the flag is set: the attribute, lower-cased, contains "true".
bool ContainsTrue(const tinyxml2::XMLElement& element, const char* name)
{
    // "True" and "TRUE" count as set; "1", "yes" or a missing attribute do not.
    const char* text = element.Attribute(name);
    return text != nullptr && StringUtils::ToLower(text).find("true") != std::string::npos;
}

} // namespace

const std::string CameraUSB::TYPE_ID = "USB";

std::string FourCCToString(unsigned int fourcc)
{
    std::string text(4, ' ');
    // A four-character code holds its first character in the lowest byte: 0x56595559 gives the
    // bytes 0x59, 0x55, 0x59, 0x56, which read "YUYV".
    for (int i = 0; i < 4; ++i)
        text[i] = static_cast<char>((fourcc >> (8 * i)) & 0xFF);
    return text;
}

std::string VideoFormatToString(const v4l2_format& format)
{
    const v4l2_pix_format& pix = format.fmt.pix;
    return "size= " + std::to_string(pix.width) + "x" + std::to_string(pix.height) +
           ", pixel format= " + FourCCToString(pix.pixelformat) + ", field order= " + std::to_string(pix.field) +
           ", bytes per line= " + std::to_string(pix.bytesperline);
}

CameraUSB::CameraUSB(const std::string& name, int deviceNumber)
    : CameraInterface(TYPE_ID, name), m_Backend(std::make_shared<SystemVideoDeviceBackend>())
{
    SetDeviceNumber(deviceNumber);
}

CameraUSB::~CameraUSB()
{
    Stop();
}

void CameraUSB::SetDeviceNumber(int number)
{
    m_DeviceNumber = number;
    // Number and path change together. A negative number gives an empty path, which OpenDevice
    // refuses, so the camera stays unconnected.
    m_DevicePath = number < 0 ? std::string() : "/dev/video" + std::to_string(number);
}

void CameraUSB::SetBackend(std::shared_ptr<VideoDeviceBackend> backend)
{
    m_Backend = backend ? std::move(backend) : std::make_shared<SystemVideoDeviceBackend>();
}

void CameraUSB::SetClock(ClockFunction clock)
{
    m_Clock = clock;
}

CameraUSB::Clock::time_point CameraUSB::Now() const
{
    return m_Clock != nullptr ? m_Clock() : Clock::now();
}

std::string CameraUSB::ErrorText(int error) const
{
    // Takes the positive error number; callers turn the backend's negative result round, so
    // -ENODEV is passed as ENODEV.
    return std::system_category().message(error);
}

// ---- settings ----

int CameraUSB::Read(const tinyxml2::XMLElement& element)
{
    Log::addInfo("Camera USB: Loading configuration");
    if (const char* name = element.Attribute("Name"))
        m_Name = name;
    if (const char* description = element.Attribute("Description"))
        m_Description = description;
    active = ContainsTrue(element, "Active");
    imageEnabled = ContainsTrue(element, "ImageEnabled");
    // A number that cannot be read names no device: the camera stays without one.
    int number = m_DeviceNumber;
    if (!CameraAttributes::ReadInteger(element, "DeviceNum", number, std::numeric_limits<int>::min(),
                                       std::numeric_limits<int>::max(), "Camera USB '" + m_Name + "'"))
        number = -1;
    SetDeviceNumber(number);
    Log::instance()->addInternal(Logging::INFO, "Camera USB '%s': Configuration loaded", m_Name);
    return 0;
}

tinyxml2::XMLElement* CameraUSB::Write(tinyxml2::XMLDocument& document) const
{
    tinyxml2::XMLElement* element = document.NewElement("HwCamera");
    element->SetAttribute("Type", TYPE_ID.c_str());
    element->SetAttribute("Name", m_Name.c_str());
    element->SetAttribute("Active", TrueFalse(active));
    element->SetAttribute("ImageEnabled", TrueFalse(imageEnabled));
    element->SetAttribute("Description", m_Description.c_str());
    element->SetAttribute("DeviceNum", m_DeviceNumber);
    return element;
}

// Besides type and name the line needs at most 51 characters: 14 for the leading words, 22 for two
// numbers, 10 for two flags and 5 spaces. The allowance is 96.
std::string CameraUSB::GetCRIConfigString(int cameraCount) const
{
    // Room for the whole name: nothing is cut.
    return StringUtils::FormatBounded(m_Type.size() + m_Name.size() + 96, "CONFIG Camera %d %s %s %s %d %s",
                                      cameraCount, m_Type.c_str(), m_Name.c_str(), TrueFalse(active),
                                      m_DeviceNumber, TrueFalse(imageEnabled));
}

// ---- status ----

int CameraUSB::GetStatus() const
{
    // Called from other threads while the capture thread works, so it looks at the flag and the
    // descriptor alone. An open device counts as connected even before its first picture.
    if (!active)
        return 0;
    return m_Fd.load() == -1 ? 1 : 2;
}

bool CameraUSB::GetTargetPos(DataTypes::Vector3&, DataTypes::Vector3&, int&) const
{
    // This kind yields no pose: the arguments stay as the caller set them.
    return false;
}

// ---- device ----

int CameraUSB::Xioctl(unsigned long request, void* argument)
{
    int result;
    // A signal can interrupt the call before it has done its work; repeating it keeps callers from
    // taking -EINTR for a device error.
    do {
        result = m_Backend->Ioctl(m_Fd.load(), request, argument);
    } while (result == -EINTR);
    return result;
}

void CameraUSB::OpenDevice()
{
    // A descriptor still open would be lost when m_Fd is overwritten. After each early return
    // below m_Fd is -1, and that is how InitDevice and StartCapturing learn of the failure.
    CloseDevice();
    if (m_DevicePath.empty()) {
        Log::instance()->addInternal(Logging::ERROR, "Camera USB '%s': Invalid device file name", m_Name);
        return;
    }
    bool characterDevice = false;
    if (const int result = m_Backend->Stat(m_DevicePath, characterDevice); result < 0) {
        Log::instance()->addInternal(Logging::ERROR, "Camera USB '%s': Could not identify device file: %s", m_Name,
                                     ErrorText(-result));
        return;
    }
    if (!characterDevice) {
        Log::instance()->addInternal(Logging::ERROR, "Camera USB '%s': File is no device", m_Name);
        return;
    }
    const int descriptor = m_Backend->Open(m_DevicePath);
    if (descriptor < 0) {
        Log::instance()->addInternal(Logging::ERROR, "Camera USB '%s': Could not open device file: %s", m_Name,
                                     ErrorText(-descriptor));
        return;
    }
    m_Fd = descriptor;
}

void CameraUSB::CloseDevice()
{
    const int descriptor = m_Fd.load();
    if (descriptor == -1)
        return;
    Log::instance()->addInternal(Logging::INFO, "Camera USB '%s': Closing device", m_Name);
    if (const int result = m_Backend->Close(descriptor); result < 0)
        Log::instance()->addInternal(Logging::ERROR, "Camera USB '%s': Could not close device file: %s", m_Name,
                                     ErrorText(-result));
    // Set even when closing reports an error: Linux has released the descriptor by then, and a
    // second close could hit one opened meanwhile by another thread.
    m_Fd = -1;
}

void CameraUSB::InitDevice(bool quiet)
{
    // From here on a required step that fails closes the device, so m_Fd is -1 on return and the
    // main loop makes a later attempt. quiet holds back the descriptive lines of repeated
    // attempts.
    if (m_Fd.load() == -1)
        return;

    v4l2_capability capability{};
    if (const int result = Xioctl(VIDIOC_QUERYCAP, &capability); result < 0) {
        Log::instance()->addInternal(Logging::ERROR, "Camera USB '%s': Could not query capabilities: %s", m_Name,
                                     ErrorText(-result));
        CloseDevice();
        return;
    }
    // The version packs three numbers into one: 0x00060105 is shown as "6.1.5".
    if (!quiet)
        Log::instance()->addInternal(
            Logging::INFO,
            "Camera USB '%s': Driver: \"%s\" Card: \"%s\" Bus: \"%s\" Version: \"%u.%u.%u\" Capabilities: \"%08x\"",
            m_Name, FieldText(capability.driver), FieldText(capability.card), FieldText(capability.bus_info),
            (capability.version >> 16) & 0xFFu, (capability.version >> 8) & 0xFFu, capability.version & 0xFFu,
            capability.capabilities);
    if ((capability.capabilities & V4L2_CAP_VIDEO_CAPTURE) == 0) {
        Log::instance()->addInternal(Logging::ERROR, "Camera USB '%s': Is no video capture device", m_Name);
        CloseDevice();
        return;
    }
    // Streaming is preferred when the device offers both methods. m_IoMethod, chosen here, decides
    // in the later steps how buffers are prepared, frames fetched and memory released.
    if ((capability.capabilities & V4L2_CAP_STREAMING) != 0) {
        m_IoMethod = IO_METHOD_MMAP;
        if (!quiet)
            Log::instance()->addInternal(Logging::INFO, "Camera USB '%s': Supports streaming, using method Memory Map",
                                         m_Name);
    } else if ((capability.capabilities & V4L2_CAP_READWRITE) != 0) {
        m_IoMethod = IO_METHOD_READ;
        if (!quiet)
            Log::instance()->addInternal(Logging::INFO, "Camera USB '%s': Supports readwrite, using method read",
                                         m_Name);
    } else {
        if (!quiet)
            Log::instance()->addInternal(Logging::ERROR, "Camera USB '%s': Could not find supported access method",
                                         m_Name);
        CloseDevice();
        return;
    }

    // Cropping to the default rectangle; a device without it works uncropped.
    v4l2_cropcap cropCapability{};
    cropCapability.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (Xioctl(VIDIOC_CROPCAP, &cropCapability) == 0) {
        v4l2_crop crop{};
        crop.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        crop.c = cropCapability.defrect;
        Xioctl(VIDIOC_S_CROP, &crop);
    }

    v4l2_format format{};
    // Also sets m_PixelKind, on which the row size below and the picture class in ProcessImage
    // depend.
    if (!NegotiateVideoFormats(format, quiet)) {
        CloseDevice();
        return;
    }

    v4l2_streamparm parameters{};
    if (!GetStreamingParameters(parameters)) {
        CloseDevice();
        return;
    }
    // A driver without this capability keeps its own pace; the limit in ProcessImage then thins
    // out the pictures by itself.
    if ((parameters.parm.capture.capability & V4L2_CAP_TIMEPERFRAME) != 0) {
        parameters = v4l2_streamparm{};
        parameters.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        parameters.parm.capture.timeperframe.numerator = m_FrameIntervalNumerator;
        parameters.parm.capture.timeperframe.denominator = m_FrameIntervalDenominator;
        if (const int result = Xioctl(VIDIOC_S_PARM, &parameters); result < 0) {
            Log::instance()->addInternal(Logging::ERROR, "Camera USB '%s': Could not set streaming parameters: %s",
                                         m_Name, ErrorText(-result));
            CloseDevice();
            return;
        }
        // Read back because the driver may settle on another interval than the one asked for; the
        // log line below shows what it reports.
        if (!GetStreamingParameters(parameters)) {
            CloseDevice();
            return;
        }
    }
    if (!quiet) {
        const v4l2_fract& perFrame = parameters.parm.capture.timeperframe;
        const double deviceInterval =
            perFrame.denominator == 0 ? 0.0 : static_cast<double>(perFrame.numerator) / perFrame.denominator;
        Log::instance()->addInternal(Logging::INFO,
                                     "Camera USB '%s': Camera m_frame interval: %.2fs, limited by Velkor to %.2fs",
                                     m_Name, deviceInterval, FrameLimitMs() / 1000.0);
    }

    // At least two bytes per pixel; computed wide so that an absurd size cannot wrap.
    v4l2_pix_format& pix = format.fmt.pix;
    const auto saturated = [](std::uint64_t value) {
        return static_cast<__u32>(std::min<std::uint64_t>(value, std::numeric_limits<__u32>::max()));
    };
    // A row holds at least its pixels: 2 bytes each in YUYV, 3 in RGB.
    const std::uint64_t pixelBytes = m_PixelKind == PIXEL_KIND_RGB24 ? 3 : 2;
    // Raises values the driver left too small and keeps larger ones. For 640 x 480 in YUYV the row
    // is at least 1280 bytes and the picture at least 614400.
    pix.bytesperline = std::max(pix.bytesperline, saturated(std::uint64_t{pix.width} * pixelBytes));
    pix.sizeimage = std::max(pix.sizeimage, saturated(std::uint64_t{pix.bytesperline} * pix.height));
    m_FrameWidth = pix.width;
    m_FrameHeight = pix.height;
    m_BytesPerLine = pix.bytesperline;

    try {
        if (m_IoMethod == IO_METHOD_MMAP) {
            // False means no memory for the buffer table; other failures in InitMmap are thrown
            // and handled below as a device to retry.
            if (!InitMmap()) {
                // The controller cannot go on without memory: it ends through
                // the main loop's exit routine; this thread closes the device and ends.
                std::fputs("Out of memory\n", stderr);
                ShutdownRequest::RequestExit(1);
                m_ExitRequested = true;
                CloseDevice();
                return;
            }
        } else {
            InitRead(pix.sizeimage);
        }
    } catch (const std::exception& error) {
        Log::instance()->addInternal(Logging::ERROR, "Camera USB '%s': %s", m_Name, error.what());
        // Buffers mapped before the failure go with the table, or every retry would leak them.
        ReleaseBuffers();
        m_ReadBuffer.clear();
        CloseDevice();
        return;
    }
    Log::instance()->addInternal(Logging::INFO, "Camera USB '%s': Successfully initialized", m_Name);
}

bool CameraUSB::GetStreamingParameters(v4l2_streamparm& parameters)
{
    parameters = v4l2_streamparm{};
    parameters.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (const int result = Xioctl(VIDIOC_G_PARM, &parameters); result < 0) {
        Log::instance()->addInternal(Logging::ERROR, "Camera USB '%s': Could not get streaming parameters: %s",
                                     m_Name, ErrorText(-result));
        return false;
    }
    return true;
}

bool CameraUSB::QueryVideoFormat(v4l2_format& format, bool quiet)
{
    // The structure is cleared first so that nothing from an earlier call reaches the driver; type
    // has to be set for it to know which format is meant.
    format = v4l2_format{};
    format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (const int result = Xioctl(VIDIOC_G_FMT, &format); result < 0) {
        Log::instance()->addInternal(Logging::ERROR, "Camera USB '%s': Could not get video format: %s", m_Name,
                                     ErrorText(-result));
        return false;
    }
    if (!quiet)
        Log::instance()->addInternal(Logging::INFO, "Camera USB '%s' Negotiated format: %s", m_Name,
                                     VideoFormatToString(format));
    return true;
}

bool CameraUSB::RequestVideoFormat(v4l2_format& format, bool quiet)
{
    if (!quiet)
        Log::instance()->addInternal(Logging::INFO, "Camera USB '%s' Requesting format: %s", m_Name,
                                     VideoFormatToString(format));
    // VIDIOC_S_FMT works both ways: the driver writes the values it chose into format, so a size
    // it cannot deliver comes back changed and not as an error.
    if (const int result = Xioctl(VIDIOC_S_FMT, &format); result < 0) {
        Log::instance()->addInternal(Logging::ERROR, "Camera USB '%s': Could not set video format: %s", m_Name,
                                     ErrorText(-result));
        return false;
    }
    return true;
}

bool CameraUSB::NegotiateVideoFormat(v4l2_format& requested, v4l2_format& actual, bool quiet)
{
    // An ioctl that fails throws, while a mismatch returns false; the caller gives up on the first
    // and goes to the next pixel format on the second.
    if (!RequestVideoFormat(requested, quiet))
        throw std::runtime_error("video format request failed");
    if (!QueryVideoFormat(actual, quiet))
        throw std::runtime_error("video format query failed");
    // requested holds the driver's answer by now. If 640 x 480 was asked for and the driver
    // settled on 320 x 240, both sides say 320 x 240 and the size is accepted.
    const v4l2_pix_format& want = requested.fmt.pix;
    const v4l2_pix_format& got = actual.fmt.pix;
    return got.pixelformat == want.pixelformat && got.width == want.width && got.height == want.height &&
           (got.field == V4L2_FIELD_NONE || got.field == V4L2_FIELD_INTERLACED);
}

bool CameraUSB::NegotiateVideoFormats(v4l2_format& actual, bool quiet)
{
    if (!QueryVideoFormat(actual, true))
        return false;
    if (!quiet)
        Log::instance()->addInternal(Logging::INFO, "Camera USB '%s' Default format: %s", m_Name,
                                     VideoFormatToString(actual));
    v4l2_format request{};
    request.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    request.fmt.pix.width = m_Width;
    request.fmt.pix.height = m_Height;
    request.fmt.pix.pixelformat = V4L2_PIX_FMT_YUYV;
    request.fmt.pix.field = V4L2_FIELD_NONE;
    try {
        if (!NegotiateVideoFormat(request, actual, quiet)) {
            request.fmt.pix.pixelformat = V4L2_PIX_FMT_RGB24;
            if (!NegotiateVideoFormat(request, actual, quiet)) {
                Log::instance()->addInternal(Logging::ERROR, "Camera USB '%s': Could not get supported video format",
                                             m_Name);
                return false;
            }
        }
    } catch (const std::exception&) {
        return false;
    }
    // Judged by what the driver reports at the end and not by which request succeeded; a format
    // outside these two ends the attempt.
    switch (actual.fmt.pix.pixelformat) {
    case V4L2_PIX_FMT_RGB24:
        m_PixelKind = PIXEL_KIND_RGB24;
        return true;
    case V4L2_PIX_FMT_YUYV:
        m_PixelKind = PIXEL_KIND_YUYV;
        return true;
    default:
        m_PixelKind = PIXEL_KIND_UNKNOWN;
        Log::instance()->addInternal(Logging::ERROR, "Camera USB '%s': Unknown pixel format: %s", m_Name,
                                     FourCCToString(actual.fmt.pix.pixelformat));
        return false;
    }
}

void CameraUSB::InitRead(unsigned int size)
{
    try {
        m_ReadBuffer.assign(size, 0);
    } catch (const std::exception& error) {
        throw std::runtime_error(std::string("Could not allocate read buffer: ") + error.what());
    }
}

bool CameraUSB::InitMmap()
{
    v4l2_requestbuffers request{};
    request.count = kRequestedBuffers;
    request.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    request.memory = V4L2_MEMORY_MMAP;
    if (const int result = Xioctl(VIDIOC_REQBUFS, &request); result < 0) {
        if (result == -EINVAL)
            throw std::runtime_error("Does not support memory mapping I/O");
        throw std::runtime_error("Could not request memory mapping buffers");
    }
    if (request.count < kMinimumBuffers)
        throw std::runtime_error("Insufficient buffer memory");

    m_Buffers.reset(new (std::nothrow) FrameBuffer[request.count]);
    if (!m_Buffers)
        return false;
    // The member itself counts the loop, so at a throw it holds the number of buffers mapped so
    // far. If index 2 fails it is 2, and ReleaseBuffers unmaps 0 and 1 and leaves the failed entry
    // alone.
    for (m_BufferCount = 0; m_BufferCount < request.count; ++m_BufferCount) {
        v4l2_buffer buffer{};
        buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        buffer.memory = V4L2_MEMORY_MMAP;
        buffer.index = m_BufferCount;
        if (Xioctl(VIDIOC_QUERYBUF, &buffer) < 0)
            throw std::runtime_error("Could not query buffer");
        FrameBuffer& entry = m_Buffers[m_BufferCount];
        entry.length = buffer.length;
        if (m_Backend->Map(m_Fd.load(), buffer.length, static_cast<long>(buffer.m.offset), entry.start) < 0) {
            entry.start = nullptr;
            throw std::runtime_error("mmap failed");
        }
    }
    return true;
}

void CameraUSB::ReleaseBuffers()
{
    // A failed unmap is logged and the loop goes on, so the other buffers are still released. With
    // the count at 0 a second call unmaps nothing.
    for (unsigned int i = 0; i < m_BufferCount; ++i) {
        if (const int result = m_Backend->Unmap(m_Buffers[i].start, m_Buffers[i].length); result < 0)
            Log::instance()->addInternal(Logging::ERROR, "Camera USB '%s': munmap failed: %s", m_Name,
                                         ErrorText(-result));
    }
    m_Buffers.reset();
    m_BufferCount = 0;
}

void CameraUSB::UninitDevice()
{
    // Has to run before CloseDevice: with m_Fd at -1 it returns here and the buffers would stay
    // mapped.
    if (m_Fd.load() == -1)
        return;
    Log::instance()->addInternal(Logging::INFO, "Camera USB '%s': Uninitializing", m_Name);
    if (m_IoMethod == IO_METHOD_READ)
        m_ReadBuffer.clear();
    ReleaseBuffers();
}

// ---- capture thread ----

void CameraUSB::Start()
{
    if (!active)
        return;
    // Raised here, not by the thread, so that a second Start before the
    // thread runs starts no second thread.
    if (m_Run.exchange(true))
        return;
    // A thread that stopped itself through Stop was not joined there. It is joined now because
    // assigning to a joinable std::thread ends the process.
    if (m_Thread.joinable())
        m_Thread.join();
    m_Thread = std::thread(ThreadMainLoopStatic, this);
}

void CameraUSB::Stop()
{
    {
        // Setting the flag under the lock makes sure a thread about to sleep in Pause sees it or
        // gets the notification. Once the join returns, the thread has passed its final Disconnect
        // and has let go of the device.
        std::lock_guard<std::mutex> lock(m_WakeLock);
        m_Run = false;
    }
    m_Wake.notify_all();
    if (m_Thread.joinable() && m_Thread.get_id() != std::this_thread::get_id())
        m_Thread.join();
}

void CameraUSB::ThreadMainLoopStatic(void* camera)
{
    static_cast<CameraUSB*>(camera)->ThreadMainLoop();
}

void CameraUSB::Pause(std::chrono::milliseconds duration)
{
    std::unique_lock<std::mutex> lock(m_WakeLock);
    // Returns at once if Stop has already come, and early if it comes during the wait, so a stop
    // need not sit out the retry pause.
    m_Wake.wait_for(lock, duration, [this] { return !m_Run; });
}

void CameraUSB::ThreadMainLoop()
{
    SetThreadName(ThreadNames::CAMERA);
    const auto seconds = [this] {
        // Whole seconds, rounded down: an attempt at 100.9 s counts as 100, and the next follows
        // once the clock reads 111.
        return std::chrono::duration_cast<std::chrono::seconds>(Now().time_since_epoch()).count();
    };
    long long lastAttempt = seconds() - 20;  // the first attempt is immediate
    bool firstAttempt = true;
    m_ExitRequested = false;
    while (m_Run && active && !m_ExitRequested) {
        try {
            if (m_Fd.load() == -1) {
                if (seconds() - lastAttempt <= kRetrySeconds) {
                    Pause(kRetryPause);
                    continue;
                }
                // The next attempt is timed from this one's start: a test
                // or a slow device never pushes it back, and an attempt that
                // throws is paced like any other.
                lastAttempt = seconds();
                const bool quiet = !firstAttempt;
                firstAttempt = false;
                Connect(quiet);
                // Does nothing if Connect left the device closed. The loop then waits for the next
                // attempt; after a success it goes to the first frame without a pause.
                StartCapturing();
                continue;
            }
            CaptureFrame();
            if (imageEnabled)
                CheckEncodeCRIImage();
        } catch (const std::exception& error) {
            Log::instance()->addInternal(Logging::ERROR, "Camera USB '%s': Caught exception, stopping: %s", m_Name,
                                         error.what());
            // Closing sets m_Fd to -1, so the loop goes on with new attempts. If the last attempt
            // is more than ten seconds old, as after an hour of capture, the next round
            // reconnects.
            Disconnect();
        } catch (...) {
            Log::instance()->addInternal(Logging::ERROR, "Camera USB '%s': Caught exception, stopping: %s", m_Name,
                                         "unknown error");
            Disconnect();
        }
        Pause(capturePause);
    }
    // Reached however the loop ends, so the thread that used the device and the buffers also
    // releases them.
    Disconnect();
}

void CameraUSB::Connect(bool quiet)
{
    Log::instance()->addInternal(Logging::INFO, "Camera USB '%s' connecting to '%s'", m_Name, m_DevicePath);
    // Counts as a frame, so the first picture is taken once more than the frame limit has passed
    // since connecting.
    m_LastFrameTime = Now();
    OpenDevice();
    InitDevice(quiet);
}

void CameraUSB::Disconnect()
{
    // The picture goes first, so readers are not shown a stale one. Then the stream stops before
    // its buffers are unmapped, and the close comes last because the two steps before it need the
    // descriptor.
    SetImage(nullptr);
    StopCapturing();
    UninitDevice();
    CloseDevice();
}

void CameraUSB::StartCapturing()
{
    if (m_Fd.load() == -1)
        return;
    Log::instance()->addInternal(Logging::INFO, "Camera USB '%s': Starting Capture", m_Name);
    if (m_IoMethod != IO_METHOD_MMAP)
        return;
    // The driver fills only buffers that are in its queue, so they are all queued before the
    // stream is switched on. A throw here reaches the main loop, which disconnects.
    for (unsigned int i = 0; i < m_BufferCount; ++i) {
        v4l2_buffer buffer{};
        buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        buffer.memory = V4L2_MEMORY_MMAP;
        buffer.index = i;
        if (const int result = Xioctl(VIDIOC_QBUF, &buffer); result < 0)
            throw std::runtime_error("Could not set VIDIOC_QBUF: " + ErrorText(-result));
    }
    m_StreamType = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (const int result = Xioctl(VIDIOC_STREAMON, &m_StreamType); result < 0)
        throw std::runtime_error("Could not set VIDIOC_STREAMON: " + ErrorText(-result));
}

void CameraUSB::StopCapturing()
{
    Log::instance()->addInternal(Logging::INFO, "Camera USB '%s': Stopping Capture", m_Name);
    if (m_Fd.load() == -1 || m_IoMethod != IO_METHOD_MMAP)
        return;
    m_StreamType = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    // A failure is logged and not thrown, so that Disconnect goes on to release the buffers and
    // close the device.
    if (const int result = Xioctl(VIDIOC_STREAMOFF, &m_StreamType); result < 0)
        Log::instance()->addInternal(Logging::ERROR, "Camera USB '%s': Could not set VIDIOC_STREAMOFF: %s", m_Name,
                                     ErrorText(-result));
}

void CameraUSB::CaptureFrame()
{
    if (m_IoMethod == IO_METHOD_MMAP) {
        v4l2_buffer buffer{};
        buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        buffer.memory = V4L2_MEMORY_MMAP;
        if (const int result = Xioctl(VIDIOC_DQBUF, &buffer); result < 0) {
            if (result == -EAGAIN)
                return;
            throw std::runtime_error("Could not set VIDIOC_DQBUF: " + ErrorText(-result));
        }
        if (buffer.index >= m_BufferCount)
            throw std::runtime_error("buffer index is larger than number of buffers");
        const FrameBuffer& entry = m_Buffers[buffer.index];
        // The driver's count is never trusted beyond the mapping.
        const std::size_t used = std::min<std::size_t>(buffer.bytesused, entry.length);
        // Done before the buffer is queued again, as the driver may overwrite it from then on. If
        // it throws, the buffer stays out of the queue, and the disconnect that follows releases
        // it.
        ProcessImage(static_cast<const unsigned char*>(entry.start), static_cast<unsigned int>(used));
        if (const int result = Xioctl(VIDIOC_QBUF, &buffer); result < 0)
            throw std::runtime_error("Could not set VIDIOC_QBUF: " + ErrorText(-result));
        return;
    }
    const long count = m_Backend->Read(m_Fd.load(), m_ReadBuffer.data(), m_ReadBuffer.size());
    if (count < 0) {
        if (count == -EAGAIN)
            return;
        throw std::runtime_error("Could not read m_frame: " + ErrorText(static_cast<int>(-count)));
    }
    ProcessImage(m_ReadBuffer.data(), static_cast<unsigned int>(std::min<std::size_t>(count, m_ReadBuffer.size())));
}

long long CameraUSB::FrameLimitMs() const
{
    // A denominator of 0 gives no interval, so the limit is 0 ms. An interval of 1/30 s gives 1000
    // / 30 = 33 ms, the fraction cut off.
    if (m_FrameIntervalDenominator == 0)
        return 0;
    return static_cast<long long>(m_FrameIntervalNumerator) * 1000 / m_FrameIntervalDenominator;
}

void CameraUSB::ProcessImage(const unsigned char* data, unsigned int length)
{
    const Clock::time_point now = Now();
    const long long elapsedMs = std::chrono::duration_cast<std::chrono::milliseconds>(now - m_LastFrameTime).count();
    // The frame has been taken from the driver but makes no picture. With a limit of 33 ms, one
    // that comes 33 ms after the last is dropped and one after 34 ms is used.
    if (elapsedMs <= FrameLimitMs())
        return;
    m_LastFrameTime = now;
    // Pictures have the size the driver agreed to, which need not be the size requested.
    const std::uint64_t pixelBytes = m_PixelKind == PIXEL_KIND_RGB24 ? 3 : 2;
    const std::uint64_t rowBytes = std::uint64_t{m_FrameWidth} * pixelBytes;
    if (m_BytesPerLine > rowBytes && rowBytes > 0 && m_FrameHeight > 0 && m_PixelKind != PIXEL_KIND_UNKNOWN) {
        // The driver pads its rows: the picture takes each row's pixels only
        // (a size of no pixels has nothing to take: no copy into no memory).
        const std::uint64_t needed = std::uint64_t{m_BytesPerLine} * (m_FrameHeight - 1) + rowBytes;
        if (length < needed)
            throw std::invalid_argument("invalid image data length (" + std::to_string(length) + " < " +
                                        std::to_string(needed) + ")");
        // m_Rows is a member so that its memory is reused from picture to picture; it is resized
        // because the format may differ after a reconnect.
        m_Rows.resize(static_cast<std::size_t>(rowBytes * m_FrameHeight));
        for (std::uint64_t row = 0; row < m_FrameHeight; ++row)
            std::memcpy(m_Rows.data() + row * rowBytes, data + row * m_BytesPerLine,
                        static_cast<std::size_t>(rowBytes));
        data = m_Rows.data();
        length = static_cast<unsigned int>(m_Rows.size());
    }
    std::shared_ptr<const Imaging::Image> image;
    switch (m_PixelKind) {
    case PIXEL_KIND_YUYV:
        image = std::make_shared<const Imaging::ImageYUV>(data, length, m_FrameWidth, m_FrameHeight);
        break;
    case PIXEL_KIND_RGB24:
        image = std::make_shared<const Imaging::ImageRGB24>(data, length, m_FrameWidth, m_FrameHeight);
        break;
    default:
        // Logged when AdmitRefusal allows it; the picture published before stays in place.
        if (AdmitRefusal(0, "unknown pixel format", Logging::ERROR))
            Log::instance()->addInternal(Logging::ERROR,
                                         "Camera USB '%s': Could not process image, unknown pixel format", m_Name);
        return;
    }
    SetImage(std::move(image));
}

} // namespace Velkor::Camera
