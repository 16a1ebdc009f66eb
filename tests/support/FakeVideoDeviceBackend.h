#pragma once

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <linux/videodev2.h>

#include "camera/VideoDeviceBackend.h"

namespace VelkorTest {

// A Video4Linux2 capture device behind the USB camera's device seam, at one
// path: its capabilities, a current format (640 x 480 YUYV by default), the
// pixel formats and the one frame size its driver accepts (other requests are
// written back with what it would do instead), buffer grants, frames of its
// current format at a chosen rate of its own clock (rows padded on demand;
// see FramePixel), EAGAIN while no frame is due, and failures on demand (as error numbers, per request, or once with
// EINTR). It checks that every mapping is unmapped and every descriptor
// closed. All members are guarded by one lock: the test sets knobs and reads
// counters while the capture thread works. Header-only.
class FakeVideoDeviceBackend : public Velkor::Camera::VideoDeviceBackend {
public:
    using Clock = std::chrono::steady_clock;
    using ClockFunction = Clock::time_point (*)();

    explicit FakeVideoDeviceBackend(std::string path = "/dev/video0") : m_Path(std::move(path)) {}

    // ---- the device ----
    struct Settings {
        bool present = true;                 // stat finds the path
        bool characterDevice = true;
        std::uint32_t capabilities = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING;
        bool timePerFrame = true;            // streaming parameters take a time per frame
        v4l2_fract interval{1, 30};          // the device's time per frame until one is set
        std::uint32_t width = 640;           // the one frame size the driver does
        std::uint32_t height = 480;
        std::uint32_t pixelFormat = V4L2_PIX_FMT_YUYV;  // current format
        std::uint32_t field = V4L2_FIELD_NONE;
        std::set<std::uint32_t> accepted{V4L2_PIX_FMT_YUYV, V4L2_PIX_FMT_RGB24};
        // Formats whose read-back differs from what the driver wrote back on the request.
        std::set<std::uint32_t> inconsistent;
        unsigned grantedBuffers = 4;         // at most what is requested
        int mmapFailAt = -1;                 // the index of the buffer whose mapping fails
        double framesPerSecond = 0;          // 0: a frame is always ready
        std::uint32_t bytesUsedExtra = 0;    // reported beyond the buffer's length, as a faulty driver might
        std::uint32_t rowPadding = 0;        // bytes the driver adds after each row's pixels
        std::map<unsigned long, int> errors; // request -> error number of every call
        std::set<unsigned long> eintrOnce;   // requests that fail once with EINTR
    };

    // Changes the device under the lock.
    template <typename F>
    void Configure(F change)
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        change(m_Settings);
    }
    void SetClock(ClockFunction clock)
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        m_Clock = clock;
    }

    // ---- what the camera did ----
    int Calls(unsigned long request) const
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        auto it = m_Calls.find(request);
        return it == m_Calls.end() ? 0 : it->second;
    }
    int Stats() const { return Locked(m_Stats); }
    int Opens() const { return Locked(m_Opens); }
    int OpenDescriptors() const
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        return static_cast<int>(m_Open.size());
    }
    int Mappings() const
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        return static_cast<int>(m_Mapped.size());
    }
    int Dequeued() const { return Locked(m_Dequeued); }
    int Requeued() const { return Locked(m_Requeued); }
    bool Streaming() const { return Locked(m_Streaming); }
    // The buffer size of the last read.
    std::size_t LastReadSize() const { return Locked(m_LastReadSize); }
    // Formats of the S_FMT requests, as the camera sent them (failed ones too).
    std::vector<std::uint32_t> RequestedFormats() const { return Locked(m_Requested); }

    // ---- the seam ----
    int Stat(const std::string& path, bool& characterDevice) override
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        ++m_Stats;
        if (path != m_Path || !m_Settings.present)
            return -ENOENT;
        characterDevice = m_Settings.characterDevice;
        return 0;
    }

    int Open(const std::string& path) override
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        if (path != m_Path || !m_Settings.present)
            return -ENOENT;
        ++m_Opens;
        const int descriptor = m_NextDescriptor++;
        m_Open.insert(descriptor);
        return descriptor;
    }

    int Close(int descriptor) override
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        if (m_Open.erase(descriptor) == 0)
            return -EBADF;
        m_Streaming = false;
        m_Queue.clear();
        return 0;
    }

    int Ioctl(int descriptor, unsigned long request, void* argument) override
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        ++m_Calls[request];
        if (m_Open.count(descriptor) == 0)
            return -EBADF;
        if (m_Settings.eintrOnce.erase(request) != 0)
            return -EINTR;
        if (request == VIDIOC_S_FMT)
            m_Requested.push_back(static_cast<v4l2_format*>(argument)->fmt.pix.pixelformat);
        if (auto it = m_Settings.errors.find(request); it != m_Settings.errors.end())
            return -it->second;
        switch (request) {
        case VIDIOC_QUERYCAP: {
            auto& capability = *static_cast<v4l2_capability*>(argument);
            capability = v4l2_capability{};
            Copy(capability.driver, "fakecam");
            Copy(capability.card, "Fake Camera");
            Copy(capability.bus_info, "usb-fake-1");
            capability.version = (5u << 16) | (10u << 8) | 3u;
            capability.capabilities = m_Settings.capabilities;
            return 0;
        }
        case VIDIOC_CROPCAP: return -EINVAL;
        case VIDIOC_G_FMT: {
            auto& format = *static_cast<v4l2_format*>(argument);
            Fill(format, m_Settings.pixelFormat);
            if (m_Settings.inconsistent.count(m_Settings.pixelFormat) != 0)
                format.fmt.pix.field = V4L2_FIELD_ALTERNATE;
            return 0;
        }
        case VIDIOC_S_FMT: {
            auto& format = *static_cast<v4l2_format*>(argument);
            std::uint32_t pixelFormat = format.fmt.pix.pixelformat;
            if (m_Settings.accepted.count(pixelFormat) == 0)
                pixelFormat = *m_Settings.accepted.begin();
            m_Settings.pixelFormat = pixelFormat;
            Fill(format, pixelFormat);
            return 0;
        }
        case VIDIOC_G_PARM:
        case VIDIOC_S_PARM: {
            auto& parameters = *static_cast<v4l2_streamparm*>(argument);
            if (request == VIDIOC_S_PARM && m_Settings.timePerFrame)
                m_Settings.interval = parameters.parm.capture.timeperframe;
            parameters = v4l2_streamparm{};
            parameters.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            parameters.parm.capture.capability = m_Settings.timePerFrame ? V4L2_CAP_TIMEPERFRAME : 0;
            parameters.parm.capture.timeperframe = m_Settings.interval;
            return 0;
        }
        case VIDIOC_REQBUFS: {
            auto& buffers = *static_cast<v4l2_requestbuffers*>(argument);
            if (buffers.memory != V4L2_MEMORY_MMAP)
                return -EINVAL;
            buffers.count = std::min(buffers.count, m_Settings.grantedBuffers);
            m_Memory.assign(buffers.count, Frame(m_Settings.pixelFormat));
            return 0;
        }
        case VIDIOC_QUERYBUF: {
            auto& buffer = *static_cast<v4l2_buffer*>(argument);
            if (buffer.index >= m_Memory.size())
                return -EINVAL;
            buffer.length = static_cast<std::uint32_t>(m_Memory[buffer.index].size());
            buffer.m.offset = buffer.index * kPageOffset;
            return 0;
        }
        case VIDIOC_QBUF: {
            auto& buffer = *static_cast<v4l2_buffer*>(argument);
            if (buffer.index >= m_Memory.size())
                return -EINVAL;
            if (m_Streaming)
                ++m_Requeued;
            m_Queue.push_back(buffer.index);
            return 0;
        }
        case VIDIOC_DQBUF: {
            if (!m_Streaming)
                return -EINVAL;
            if (m_Queue.empty() || !FrameDue())
                return -EAGAIN;
            auto& buffer = *static_cast<v4l2_buffer*>(argument);
            buffer.index = m_Queue.front();
            m_Queue.erase(m_Queue.begin());
            buffer.bytesused = static_cast<std::uint32_t>(m_Memory[buffer.index].size()) + m_Settings.bytesUsedExtra;
            ++m_Dequeued;
            return 0;
        }
        case VIDIOC_STREAMON:
            m_Streaming = true;
            m_StreamStart = Now();
            m_Dequeued = 0;
            return 0;
        case VIDIOC_STREAMOFF:
            m_Streaming = false;
            m_Queue.clear();
            return 0;
        default: return -ENOTTY;
        }
    }

    int Map(int descriptor, std::size_t length, long offset, void*& address) override
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        const std::size_t index = static_cast<std::size_t>(offset) / kPageOffset;
        if (m_Open.count(descriptor) == 0 || index >= m_Memory.size() || length != m_Memory[index].size())
            return -EINVAL;
        if (static_cast<int>(index) == m_Settings.mmapFailAt)
            return -ENOMEM;
        address = m_Memory[index].data();
        m_Mapped.insert(address);
        return 0;
    }

    int Unmap(void* address, std::size_t) override
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        return m_Mapped.erase(address) != 0 ? 0 : -EINVAL;
    }

    long Read(int descriptor, void* buffer, std::size_t size) override
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        if (m_Open.count(descriptor) == 0)
            return -EBADF;
        m_LastReadSize = size;
        if (!m_ReadStarted) {
            m_ReadStarted = true;
            m_StreamStart = Now();
        }
        if (!FrameDue())
            return -EAGAIN;
        ++m_Dequeued;
        const std::vector<unsigned char> frame = Frame(m_Settings.pixelFormat);
        const std::size_t bytes = std::min(size, frame.size());
        std::copy_n(frame.begin(), bytes, static_cast<unsigned char*>(buffer));
        return static_cast<long>(bytes);
    }

    // Every byte of a pixel of row `row` in the device's frames; the padding
    // after a row's pixels is PADDING_BYTE.
    static unsigned char FramePixel(std::uint32_t row) { return static_cast<unsigned char>(16 + row % 200); }
    static constexpr unsigned char PADDING_BYTE = 0xEE;

private:
    static constexpr std::size_t kPageOffset = 1 << 24;

    template <typename T>
    T Locked(const T& value) const
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        return value;
    }

    template <std::size_t N>
    static void Copy(__u8 (&field)[N], const char* text)
    {
        for (std::size_t i = 0; i + 1 < N && text[i] != '\0'; ++i)
            field[i] = static_cast<__u8>(text[i]);
    }

    std::size_t RowBytes(std::uint32_t pixelFormat) const
    {
        const std::size_t perPixel = pixelFormat == V4L2_PIX_FMT_RGB24 ? 3 : 2;
        return std::size_t{m_Settings.width} * perPixel + m_Settings.rowPadding;
    }
    std::size_t FrameBytes(std::uint32_t pixelFormat) const { return RowBytes(pixelFormat) * m_Settings.height; }

    // One frame: each row's pixel bytes FramePixel(row), then the padding.
    std::vector<unsigned char> Frame(std::uint32_t pixelFormat) const
    {
        const std::size_t row = RowBytes(pixelFormat);
        std::vector<unsigned char> frame(FrameBytes(pixelFormat), PADDING_BYTE);
        for (std::uint32_t y = 0; y < m_Settings.height; ++y)
            std::fill_n(frame.begin() + static_cast<std::ptrdiff_t>(y * row), row - m_Settings.rowPadding,
                        FramePixel(y));
        return frame;
    }

    void Fill(v4l2_format& format, std::uint32_t pixelFormat) const
    {
        format = v4l2_format{};
        format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        format.fmt.pix.width = m_Settings.width;
        format.fmt.pix.height = m_Settings.height;
        format.fmt.pix.pixelformat = pixelFormat;
        format.fmt.pix.field = m_Settings.field;
        format.fmt.pix.bytesperline = static_cast<std::uint32_t>(RowBytes(pixelFormat));
        format.fmt.pix.sizeimage = static_cast<std::uint32_t>(FrameBytes(pixelFormat));
    }

    Clock::time_point Now() const { return m_Clock != nullptr ? m_Clock() : Clock::now(); }

    // Whether the next frame has been produced by now at the device's rate.
    bool FrameDue() const
    {
        if (m_Settings.framesPerSecond <= 0)
            return true;
        const double seconds = std::chrono::duration<double>(Now() - m_StreamStart).count();
        return static_cast<long long>(seconds * m_Settings.framesPerSecond + 1e-9) > m_Dequeued;
    }

    mutable std::mutex m_Lock;
    const std::string m_Path;
    Settings m_Settings;
    ClockFunction m_Clock = nullptr;
    int m_NextDescriptor = 100;
    std::set<int> m_Open;
    std::vector<std::vector<unsigned char>> m_Memory;
    std::set<void*> m_Mapped;
    std::vector<unsigned> m_Queue;
    bool m_Streaming = false;
    bool m_ReadStarted = false;
    std::size_t m_LastReadSize = 0;
    Clock::time_point m_StreamStart{};
    std::map<unsigned long, int> m_Calls;
    std::vector<std::uint32_t> m_Requested;
    int m_Stats = 0;
    int m_Opens = 0;
    int m_Dequeued = 0;
    int m_Requeued = 0;
};

} // namespace VelkorTest
