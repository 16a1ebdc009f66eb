#pragma once

#include "camera/VideoDeviceBackend.h"

namespace Velkor::Camera {

// The device calls of the USB camera made on the system itself (stat, open,
// close, ioctl, mmap, munmap, read). Stateless: one instance serves any
// number of cameras.
class SystemVideoDeviceBackend : public VideoDeviceBackend {
public:
    int Stat(const std::string& path, bool& characterDevice) override;
    int Open(const std::string& path) override;
    int Close(int descriptor) override;
    int Ioctl(int descriptor, unsigned long request, void* argument) override;
    int Map(int descriptor, std::size_t length, long offset, void*& address) override;
    int Unmap(void* address, std::size_t length) override;
    long Read(int descriptor, void* buffer, std::size_t size) override;
};

} // namespace Velkor::Camera
