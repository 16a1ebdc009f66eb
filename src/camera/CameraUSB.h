#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <linux/videodev2.h>

#include "camera/CameraInterface.h"
#include "camera/VideoDeviceBackend.h"

namespace Velkor::Camera {

// How frames are fetched from the device, chosen when it is initialised.
enum IoMethod : int {
    IO_METHOD_READ = 0,     // the device is read with read()
    IO_METHOD_MMAP = 1,     // driver buffers mapped into the process
    IO_METHOD_USERPTR = 2,  // never selected
};

// The pixel format agreed with the driver.
enum PixelKind : int {
    PIXEL_KIND_RGB24 = 0,   // "RGB3"
    PIXEL_KIND_YUYV = 1,    // "YUYV"
    PIXEL_KIND_UNKNOWN = 2,
};

// One streaming buffer mapped from the driver.
struct FrameBuffer {
    void* start = nullptr;
    std::size_t length = 0;  // bytes
};

// "size= <w>x<h>, pixel format= <fourcc>, field order= <field>, bytes per line= <n>".
std::string VideoFormatToString(const v4l2_format& format);
// The four characters of a fourcc, least significant byte first.
std::string FourCCToString(unsigned int fourcc);

// A Video4Linux2 capture device at "/dev/video<N>" (a USB camera). One
// capture thread per started camera opens and initialises the device,
// retries at least 11 s apart while it is missing or fails, fetches frames
// without waiting for them, turns at most one frame per second into a
// picture and, with the image enabled, encodes it for CRI clients on the same
// thread. It never reports a target.
//
// Threads: Read, Write and the settings before the camera is started;
// Start and Stop on the camera manager's updater; GetStatus from any thread;
// the device, its buffers and the frame time belong to the capture thread.
class CameraUSB : public CameraInterface {
public:
    static const std::string TYPE_ID;  // "USB"

    using Clock = std::chrono::steady_clock;
    // The clock of the retry and frame-rate rules; shaped like ProjectManager::SetClock.
    using ClockFunction = Clock::time_point (*)();

    CameraUSB(const std::string& name, int deviceNumber);
    // Ends the capture thread (the thread's last step has closed the device).
    ~CameraUSB() override;

    // Starts the capture thread when the camera is active and none runs.
    void Start() override;
    // Ends the capture thread and waits until it has closed the device.
    void Stop() override;
    // Always false; the outputs are left as they are.
    bool GetTargetPos(DataTypes::Vector3& position, DataTypes::Vector3& orientation, int& model) const override;
    // "Name", "Description", "Active", "ImageEnabled", "DeviceNum"; never fails.
    int Read(const tinyxml2::XMLElement& element) override;
    tinyxml2::XMLElement* Write(tinyxml2::XMLDocument& document) const override;
    // "CONFIG Camera <count> USB <name> <active> <device number> <image enabled>".
    std::string GetCRIConfigString(int cameraCount) const override;
    // 0 inactive, 1 device closed, 2 device open.
    int GetStatus() const override;

    // N of "/dev/video<N>"; a negative number leaves the path empty.
    void SetDeviceNumber(int number);
    int GetDeviceNumber() const { return m_DeviceNumber; }
    const std::string& GetDevicePath() const { return m_DevicePath; }

    // Replaces the system calls of the device (tests); before Start.
    void SetBackend(std::shared_ptr<VideoDeviceBackend> backend);
    // Replaces the steady clock (tests); nullptr restores steady_clock::now. Before Start.
    void SetClock(ClockFunction clock);
    // The pause after each pass of the capture loop (50 ms; fuzzing shortens
    // it). Before Start.
    std::chrono::milliseconds capturePause{50};

    // The capture thread's entry: runs camera's ThreadMainLoop.
    static void ThreadMainLoopStatic(void* camera);

private:
    // ---- device, on the capture thread ----
    void OpenDevice();
    void CloseDevice();
    void InitDevice(bool quiet);
    void UninitDevice();
    // VIDIOC_G_PARM into parameters; logs and answers false on failure.
    bool GetStreamingParameters(v4l2_streamparm& parameters);
    bool QueryVideoFormat(v4l2_format& format, bool quiet);
    bool RequestVideoFormat(v4l2_format& format, bool quiet);
    bool NegotiateVideoFormat(v4l2_format& requested, v4l2_format& actual, bool quiet);
    bool NegotiateVideoFormats(v4l2_format& actual, bool quiet);
    void InitRead(unsigned int size);
    // False when the buffer table could not be allocated.
    bool InitMmap();
    // Unmaps the buffer-count entries of the table and releases it.
    void ReleaseBuffers();
    // An ioctl repeated while it fails with EINTR: 0 or -errno.
    int Xioctl(unsigned long request, void* argument);

    // ---- capture thread ----
    void ThreadMainLoop();
    void Connect(bool quiet);
    void Disconnect();
    void StartCapturing();
    void StopCapturing();
    void CaptureFrame();
    void ProcessImage(const unsigned char* data, unsigned int length);
    // The least time between two pictures, ms (integer division; 0 without a denominator).
    long long FrameLimitMs() const;
    // Sleeps, returning early when Stop clears the run flag.
    void Pause(std::chrono::milliseconds duration);
    Clock::time_point Now() const;
    std::string ErrorText(int error) const;

    std::atomic<bool> m_Run{false};
    int m_DeviceNumber = 0;
    std::string m_DevicePath;
    IoMethod m_IoMethod = IO_METHOD_READ;
    PixelKind m_PixelKind = PIXEL_KIND_UNKNOWN;
    unsigned int m_Width = 800;    // requested frame size
    unsigned int m_Height = 600;
    unsigned int m_FrameWidth = 0;   // the size the driver negotiated: the size of every picture
    unsigned int m_FrameHeight = 0;
    unsigned int m_BytesPerLine = 0;    // the driver's row length, padding included
    std::vector<unsigned char> m_Rows;  // a padded frame's rows without their padding
    unsigned int m_FrameIntervalNumerator = 1;
    unsigned int m_FrameIntervalDenominator = 1;
    Clock::time_point m_LastFrameTime{};
    std::atomic<int> m_Fd{-1};
    std::vector<unsigned char> m_ReadBuffer;
    std::unique_ptr<FrameBuffer[]> m_Buffers;
    unsigned int m_BufferCount = 0;
    int m_StreamType = 0;
    bool m_ExitRequested = false;  // the buffer table could not be allocated: the thread ends

    std::shared_ptr<VideoDeviceBackend> m_Backend;
    ClockFunction m_Clock = nullptr;

    std::thread m_Thread;
    std::mutex m_WakeLock;
    std::condition_variable m_Wake;
};

} // namespace Velkor::Camera
