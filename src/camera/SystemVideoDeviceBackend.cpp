/*
 * Forwards each device call to the matching POSIX function and folds the failure result and errno
 * into one return value, negative on failure. Nothing is kept between calls: the caller holds the
 * descriptor from Open and the address from Map, and must pass them to Close and Unmap itself.
 */
#include "camera/SystemVideoDeviceBackend.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Velkor::Camera {

// stat follows symbolic links, so a link to a device counts as the device. On failure
// characterDevice keeps its old value.
int SystemVideoDeviceBackend::Stat(const std::string& path, bool& characterDevice)
{
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0)
        return -errno;
    characterDevice = S_ISCHR(status.st_mode);
    return 0;
}

int SystemVideoDeviceBackend::Open(const std::string& path)
{
    // O_CLOEXEC keeps the descriptor from passing to programs started with exec.
    const int descriptor = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    return descriptor < 0 ? -errno : descriptor;
}

int SystemVideoDeviceBackend::Close(int descriptor)
{
    return ::close(descriptor) != 0 ? -errno : 0;
}

int SystemVideoDeviceBackend::Ioctl(int descriptor, unsigned long request, void* argument)
{
    const int result = ::ioctl(descriptor, request, argument);
    return result < 0 ? -errno : result;
}

int SystemVideoDeviceBackend::Map(int descriptor, std::size_t length, long offset, void*& address)
{
    void* mapped = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, descriptor, offset);
    // mmap reports failure as MAP_FAILED, not as null; address is written only for a real mapping.
    if (mapped == MAP_FAILED)
        return -errno;
    address = mapped;
    return 0;
}

int SystemVideoDeviceBackend::Unmap(void* address, std::size_t length)
{
    return ::munmap(address, length) != 0 ? -errno : 0;
}

long SystemVideoDeviceBackend::Read(int descriptor, void* buffer, std::size_t size)
{
    const ssize_t result = ::read(descriptor, buffer, size);
    return result < 0 ? -errno : static_cast<long>(result);
}

} // namespace Velkor::Camera
