/*
 * Keeps one file descriptor, with -1 for closed, and a failure flag beside it. Both ways of
 * opening run Close first, so an object never holds two descriptors, and then clear the flag.
 * Write and Sync raise it, and while it stands Write makes no system call.
 */
#include "foundation/OutputFile.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Velkor {

OutputFile::~OutputFile()
{
    Close();
}

bool OutputFile::Open(const std::string& path)
{
    Close();
    // Written at its end, whoever else appends to it meanwhile (the crash
    // handler's line in the log file).
    m_Fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC | O_NOCTTY, 0666);
    m_Failed = false;
    return m_Fd >= 0;
}

bool OutputFile::OpenToAppend(const std::string& path)
{
    Close();
    // Readable as well, for EndsInCutLine.
    m_Fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY, 0666);
    m_Failed = false;
    return m_Fd >= 0;
}

bool OutputFile::IsEmpty() const
{
    struct stat status {};
    return m_Fd >= 0 && ::fstat(m_Fd, &status) == 0 && status.st_size == 0;
}

bool OutputFile::EndsInCutLine() const
{
    struct stat status {};
    if (m_Fd < 0 || ::fstat(m_Fd, &status) != 0 || status.st_size == 0)
        return false;
    char last = '\n';
    // A 10-byte file is read at offset 9. A descriptor from Open is write-only, so pread fails
    // there and the answer is false.
    return ::pread(m_Fd, &last, 1, status.st_size - 1) == 1 && last != '\n';
}

void OutputFile::Close()
{
    if (m_Fd < 0)
        return;
    ::close(m_Fd);
    m_Fd = -1;
    m_Failed = false;
}

bool OutputFile::Write(std::string_view text)
{
    if (m_Fd < 0)
        return false;
    while (!text.empty() && !m_Failed) {
        const ssize_t n = ::write(m_Fd, text.data(), text.size());
        // A short write continues with the rest: 60 of 100 bytes taken leaves 40. EINTR retries
        // the same text.
        if (n > 0)
            text.remove_prefix(static_cast<std::size_t>(n));
        else if (n == 0 || errno != EINTR)
            m_Failed = true;
    }
    return !m_Failed;
}

bool OutputFile::Sync()
{
    if (m_Fd < 0)
        return false;
    if (::fsync(m_Fd) != 0)
        m_Failed = true;
    // False after an earlier failed Write too, even when this fsync succeeds.
    return !m_Failed;
}

} // namespace Velkor
