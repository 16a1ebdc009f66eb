#include "foundation/Filesystem.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <ios>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <vector>

#include "foundation/Log.h"

namespace Filesystem {

namespace {

[[noreturn]] void ThrowError(int error, const std::string& what)
{
    throw std::system_error(error, std::generic_category(), what);
}

// The process's file creation mask, read without changing it (umask() sets it
// for every thread, so reading it that way races with other file creations).
mode_t CurrentUmask()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Umask:", 0) == 0)
            return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
    }
    const mode_t mask = ::umask(022);
    ::umask(mask);
    return mask;
}

std::string FolderOf(const std::string& path)
{
    const std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

bool WriteAll(int fd, std::string_view content)
{
    std::size_t done = 0;
    while (done < content.size()) {
        const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (n == 0) {
            errno = EIO;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace

std::string ReadFile(const std::string& path)
{
    std::ifstream in;
    in.exceptions(std::ios::badbit);
    in.open(path, std::ios::in | std::ios::binary);
    if (!in.is_open())
        throw std::ios_base::failure("file does not exist", std::io_errc::stream);

    std::string content;
    char chunk[4096];
    for (;;) {
        in.read(chunk, sizeof chunk);
        const std::streamsize got = in.gcount();
        content.append(chunk, static_cast<std::size_t>(got));
        if (got < static_cast<std::streamsize>(sizeof chunk))
            break;
    }
    return content;
}

void WriteFileAtomic(const std::string& path, std::string_view content)
{
    if (path.empty())
        ThrowError(ENOENT, "Could not write file: empty path");

    mode_t mode = 0;
    struct stat existing {};
    if (::stat(path.c_str(), &existing) == 0)
        mode = existing.st_mode & 07777;
    else
        mode = 0666 & ~CurrentUmask();

    std::vector<char> tempName(path.begin(), path.end());
    const std::string suffix = ".tmp.XXXXXX";
    tempName.insert(tempName.end(), suffix.begin(), suffix.end());
    tempName.push_back('\0');

    const int fd = ::mkstemp(tempName.data());
    if (fd < 0)
        ThrowError(errno, "Could not create temporary file for '" + path + "'");

    auto fail = [&](int error, const std::string& what) {
        ::close(fd);
        ::unlink(tempName.data());
        ThrowError(error, what);
    };

    if (::fchmod(fd, mode) != 0)
        fail(errno, "Could not set permissions of temporary file for '" + path + "'");
    if (!WriteAll(fd, content))
        fail(errno, "Could not write temporary file for '" + path + "'");
    if (::fsync(fd) != 0)
        fail(errno, "Could not sync temporary file for '" + path + "'");
    if (::close(fd) != 0) {
        const int error = errno;
        ::unlink(tempName.data());
        ThrowError(error, "Could not close temporary file for '" + path + "'");
    }
    if (::rename(tempName.data(), path.c_str()) != 0) {
        const int error = errno;
        ::unlink(tempName.data());
        ThrowError(error, "Could not replace '" + path + "'");
    }

    // Make the rename itself durable.
    const int dirFd = ::open(FolderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        ::fsync(dirFd);
        ::close(dirFd);
    }
}

std::string BadFileName(const std::string& path)
{
    return path + ".bad";
}

bool MoveAsideAsBad(const std::string& path)
{
    const std::string bad = BadFileName(path);
    if (std::rename(path.c_str(), bad.c_str()) == 0) {
        Velkor::Log::instance()->addInternal(Velkor::Logging::WARN,
                                             "Filesystem: unreadable file '%s' moved aside to '%s'", path, bad);
        return true;
    }
    const int error = errno;
    if (error == ENOENT)
        return false;
    const std::string reason = std::system_category().message(error);
    Velkor::Log::instance()->addInternal(Velkor::Logging::ERROR,
                                         "Filesystem: could not move unreadable file '%s' aside to '%s': %s", path,
                                         bad, reason);
    return false;
}

} // namespace Filesystem
