#pragma once

#include <cstddef>
#include <string>

namespace Velkor::Camera {

// The operating-system calls of a Video4Linux2 capture device, so that the
// USB camera runs the same on the board (SystemVideoDeviceBackend) and in
// tests (a fake device). Every call reports a failure as the negated error
// number and never throws; none waits for a frame (the device is opened
// non-blocking). Called only from the camera's capture thread.
class VideoDeviceBackend {
public:
    VideoDeviceBackend() = default;
    VideoDeviceBackend(const VideoDeviceBackend&) = delete;
    VideoDeviceBackend& operator=(const VideoDeviceBackend&) = delete;
    virtual ~VideoDeviceBackend();

    // stat of path: 0 with characterDevice telling whether it is a character
    // device, or -errno.
    virtual int Stat(const std::string& path, bool& characterDevice) = 0;
    // Opens path read-write and non-blocking: the descriptor, or -errno.
    virtual int Open(const std::string& path) = 0;
    // 0, or -errno; the descriptor is released either way.
    virtual int Close(int descriptor) = 0;
    // One ioctl request on argument: 0 (or the request's non-negative
    // result), or -errno. Not repeated on EINTR: the caller does that.
    virtual int Ioctl(int descriptor, unsigned long request, void* argument) = 0;
    // Maps length bytes of the device at offset, shared, read and write:
    // 0 with address set, or -errno.
    virtual int Map(int descriptor, std::size_t length, long offset, void*& address) = 0;
    // 0, or -errno.
    virtual int Unmap(void* address, std::size_t length) = 0;
    // At most size bytes of the next frame: the bytes read, or -errno
    // (-EAGAIN while no frame is ready).
    virtual long Read(int descriptor, void* buffer, std::size_t size) = 0;
};

} // namespace Velkor::Camera
