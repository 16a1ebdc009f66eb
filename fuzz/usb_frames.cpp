// USB camera frames from untrusted bytes: a Video4Linux2 device played by
// this target answers the camera's capture thread. The input's first eight
// bytes describe the device (transfer method, pixel format, frame size, row
// padding, picture size, buffers granted, frame interval); the rest are the
// frames it delivers, each with the byte count and buffer index the driver
// reports and its bytes. The capture thread negotiates the format, maps or
// reads the frames, converts them into pictures and encodes them for the
// clients; the target waits until the thread asked for a frame after the last
// one (or closed the device) and stops the camera.
//
// Promises checked: nothing crashes or hangs; every mapping is unmapped and
// the device closed once the camera has stopped.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <linux/videodev2.h>

#include "FuzzSupport.h"
#include "camera/CameraUSB.h"
#include "camera/VideoDeviceBackend.h"

using Velkor::Camera::CameraUSB;

namespace {

constexpr const char* TARGET = "usb_frames";
constexpr int DESCRIPTOR = 7;
constexpr std::size_t PAGE = 1u << 24;

constexpr std::uint32_t FORMATS[] = {V4L2_PIX_FMT_YUYV, V4L2_PIX_FMT_RGB24, V4L2_PIX_FMT_MJPEG, 0};

// One device, described and fed by the input. Every call comes from the
// capture thread; Finished is awaited by the fuzzing thread.
class FuzzVideoDevice : public Velkor::Camera::VideoDeviceBackend {
public:
    explicit FuzzVideoDevice(VelkorFuzz::ByteReader& in) : m_In(in)
    {
        const std::uint8_t flags = in.Next();
        m_Streaming = flags & 1;
        m_ReadWrite = (flags & 2) || !m_Streaming;
        m_TimePerFrame = flags & 4;
        m_Format = FORMATS[(flags >> 3) & 3];
        m_FollowsRequest = flags & 0x20;
        m_Interlaced = flags & 0x40;
        m_Width = in.Next() % 65;
        m_Height = in.Next() % 49;
        m_Padding = in.Next();
        m_ExtraImage = in.Next16();
        m_Granted = in.Next() % 8;
        const std::uint8_t interval = in.Next();
        m_Interval = {static_cast<__u32>(interval & 0xFu), static_cast<__u32>(interval >> 4u)};
    }

    ~FuzzVideoDevice() override
    {
        for (unsigned char* buffer : m_Mapped)
            delete[] buffer;
    }

    int Stat(const std::string&, bool& characterDevice) override
    {
        characterDevice = true;
        return 0;
    }
    int Open(const std::string&) override
    {
        const std::lock_guard lock(m_Lock);
        ++m_Open;
        return DESCRIPTOR;
    }
    int Close(int) override
    {
        const std::lock_guard lock(m_Lock);
        --m_Open;
        m_Done = true;
        m_Changed.notify_all();
        return 0;
    }

    int Ioctl(int, unsigned long request, void* argument) override
    {
        switch (request) {
        case VIDIOC_QUERYCAP: {
            auto& capability = *static_cast<v4l2_capability*>(argument);
            capability = v4l2_capability{};
            std::memcpy(capability.driver, "fuzzcam", 8);
            std::memcpy(capability.card, "Fuzz Camera", 12);
            capability.capabilities = V4L2_CAP_VIDEO_CAPTURE | (m_Streaming ? V4L2_CAP_STREAMING : 0) |
                                      (m_ReadWrite ? V4L2_CAP_READWRITE : 0);
            return 0;
        }
        case VIDIOC_G_FMT:
            Fill(*static_cast<v4l2_format*>(argument));
            return 0;
        case VIDIOC_S_FMT: {
            auto& format = *static_cast<v4l2_format*>(argument);
            if (m_FollowsRequest)
                m_Format = format.fmt.pix.pixelformat;
            Fill(format);
            return 0;
        }
        case VIDIOC_G_PARM:
        case VIDIOC_S_PARM: {
            auto& parameters = *static_cast<v4l2_streamparm*>(argument);
            if (request == VIDIOC_S_PARM && m_TimePerFrame)
                m_Interval = parameters.parm.capture.timeperframe;
            parameters = v4l2_streamparm{};
            parameters.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            parameters.parm.capture.capability = m_TimePerFrame ? V4L2_CAP_TIMEPERFRAME : 0;
            parameters.parm.capture.timeperframe = m_Interval;
            return 0;
        }
        case VIDIOC_REQBUFS: {
            auto& buffers = *static_cast<v4l2_requestbuffers*>(argument);
            if (!m_Streaming)
                return -EINVAL;
            buffers.count = std::min(buffers.count, m_Granted);
            return 0;
        }
        case VIDIOC_QUERYBUF: {
            auto& buffer = *static_cast<v4l2_buffer*>(argument);
            if (buffer.index >= m_Granted)
                return -EINVAL;
            buffer.length = ImageSize();
            buffer.m.offset = buffer.index * PAGE;
            return 0;
        }
        case VIDIOC_QBUF:
        case VIDIOC_STREAMON:
        case VIDIOC_STREAMOFF:
            return 0;
        case VIDIOC_DQBUF: {
            auto& buffer = *static_cast<v4l2_buffer*>(argument);
            if (!NextFrame())
                return -EAGAIN;
            const std::uint8_t index = m_In.Next();
            buffer.index = index & 0x80 ? index : index % std::max(1u, m_Granted);
            buffer.bytesused = m_In.Next16() * 4;
            const std::string bytes = m_In.Take(m_In.Next16());
            if (buffer.index < m_MappedAt.size() && m_MappedAt[buffer.index] != nullptr && !bytes.empty())
                std::memcpy(m_MappedAt[buffer.index], bytes.data(), std::min<std::size_t>(bytes.size(), ImageSize()));
            return 0;
        }
        default:
            return -ENOTTY;
        }
    }

    int Map(int, std::size_t length, long offset, void*& address) override
    {
        const std::size_t index = static_cast<std::size_t>(offset) / PAGE;
        if (length != ImageSize() || index >= m_Granted)
            return -EINVAL;
        auto* buffer = new unsigned char[std::max<std::size_t>(length, 1)]();
        m_Mapped.insert(buffer);
        m_MappedAt.resize(std::max(m_MappedAt.size(), index + 1), nullptr);
        m_MappedAt[index] = buffer;
        address = buffer;
        return 0;
    }
    int Unmap(void* address, std::size_t) override
    {
        auto* buffer = static_cast<unsigned char*>(address);
        if (m_Mapped.erase(buffer) == 0)
            return -EINVAL;
        std::replace(m_MappedAt.begin(), m_MappedAt.end(), buffer, static_cast<unsigned char*>(nullptr));
        delete[] buffer;
        return 0;
    }

    long Read(int, void* buffer, std::size_t size) override
    {
        if (!NextFrame())
            return -EAGAIN;
        const std::string bytes = m_In.Take(m_In.Next16());
        const std::size_t count = std::min(size, bytes.size());
        if (count > 0)
            std::memcpy(buffer, bytes.data(), count);
        return static_cast<long>(count);
    }

    // Waits until the camera asked for a frame after the last, or closed the
    // device. No bound of its own: a capture thread starved of processor time
    // on a loaded machine is not a fault; one that never comes back holds the
    // input until libFuzzer's timeout reports it.
    void AwaitFinished()
    {
        std::unique_lock lock(m_Lock);
        m_Changed.wait(lock, [this] { return m_Done; });
    }
    bool Clean() const { return m_Open == 0 && m_Mapped.empty(); }

private:
    // False once the input is used up (the camera then asked after the last frame).
    bool NextFrame()
    {
        const std::lock_guard lock(m_Lock);
        if (!m_In.Empty())
            return true;
        m_Done = true;
        m_Changed.notify_all();
        return false;
    }
    std::uint32_t BytesPerLine() const
    {
        return m_Width * (m_Format == V4L2_PIX_FMT_RGB24 ? 3u : 2u) + m_Padding;
    }
    std::uint32_t ImageSize() const { return BytesPerLine() * m_Height + m_ExtraImage; }
    void Fill(v4l2_format& format) const
    {
        format = v4l2_format{};
        format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        format.fmt.pix.width = m_Width;
        format.fmt.pix.height = m_Height;
        format.fmt.pix.pixelformat = m_Format;
        format.fmt.pix.field = m_Interlaced ? V4L2_FIELD_INTERLACED : V4L2_FIELD_NONE;
        format.fmt.pix.bytesperline = BytesPerLine();
        format.fmt.pix.sizeimage = ImageSize();
    }

    VelkorFuzz::ByteReader& m_In;
    bool m_Streaming;
    bool m_ReadWrite;
    bool m_TimePerFrame;
    std::uint32_t m_Format;
    bool m_FollowsRequest;
    bool m_Interlaced;
    std::uint32_t m_Width;
    std::uint32_t m_Height;
    std::uint32_t m_Padding;
    std::uint32_t m_ExtraImage;
    unsigned m_Granted;
    v4l2_fract m_Interval;
    std::set<unsigned char*> m_Mapped;
    std::vector<unsigned char*> m_MappedAt;
    int m_Open = 0;
    std::mutex m_Lock;
    std::condition_variable m_Changed;
    bool m_Done = false;
};

// A clock that moves on one second each time it is read: the retry and
// frame-rate rules never hold a frame back.
std::atomic<long long> g_Seconds{0};
CameraUSB::Clock::time_point FastClock()
{
    return CameraUSB::Clock::time_point(std::chrono::seconds(++g_Seconds));
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    VelkorFuzz::QuietConsole();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const VelkorFuzz::DrainCriLogAtEnd drain;
    VelkorFuzz::ByteReader in(data, size);
    const auto device = std::make_shared<FuzzVideoDevice>(in);
    {
        CameraUSB camera("usb", 0);
        camera.active = true;
        camera.imageEnabled = true;
        camera.capturePause = std::chrono::milliseconds(0);
        camera.SetBackend(device);
        camera.SetClock(&FastClock);
        camera.Start();
        device->AwaitFinished();
        camera.Stop();
    }
    if (!device->Clean())
        VelkorFuzz::Fail(TARGET, "a mapping or the device was left open");
    return 0;
}
