/*
 * Reads and replaces whole files through POSIX calls, and decides whether names stay inside a
 * folder. Reads pass from OpenRegularFile, which checks the opened descriptor, to ReadRegularFile,
 * which applies the size cap; ReadFile turns the status into exceptions. A write resolves links
 * first, fills and syncs a temporary file beside the target, renames it over the target and then
 * syncs the folder; this order is what keeps the old file whole until the new one is complete.
 * Causes of failure travel in errno, so it is saved before cleanup calls can change it. No state
 * is kept between calls except on disk.
 */
#include "foundation/Filesystem.h"

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <ios>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <vector>

#include "foundation/AtomicWriteError.h"
#include "foundation/Log.h"

namespace Filesystem {

namespace {

// The process's file creation mask, read without changing it (umask() sets it
// for every thread, so reading it that way races with other file creations).
mode_t CurrentUmask()
{
    std::string status;
    // The result needs no check: a failed read leaves status empty, and UmaskFromStatus answers
    // that with its fallback and warning.
    ReadRegularFile("/proc/self/status", status, 64u * 1024u);
    return UmaskFromStatus(status);
}

// The permission bits a replacement of path gets: path's own, or 0666 less
// the umask for a new file.
mode_t TargetMode(const std::string& path)
{
    struct stat existing {};
    // stat follows links, so a link yields the mode of the file it leads to. The mask 07777 drops
    // the file type and keeps the permission, setuid, setgid and sticky bits.
    if (::stat(path.c_str(), &existing) == 0)
        return existing.st_mode & 07777;
    // With umask 022 this gives 0644.
    return 0666 & ~CurrentUmask();
}

// Works on the text alone: "a.cfg" gives ".", "/a.cfg" gives "/" and "/etc/a.cfg" gives "/etc".
std::string FolderOf(const std::string& path)
{
    const std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

// write may take fewer bytes than offered, so the loop goes on from done until everything is out.
// On false, errno holds the cause; empty content succeeds without a write.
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
        // No progress would repeat forever, and a return of 0 sets no errno, so the caller gets
        // EIO to report.
        if (n == 0) {
            errno = EIO;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace

mode_t UmaskFromStatus(std::string_view status)
{
    constexpr std::string_view key = "Umask:";
    // The key counts only at the start of a line: rfind at position 0 tests the start of the text,
    // the other search tests later lines.
    std::size_t at = status.rfind(key, 0) == 0 ? 0 : status.find("\nUmask:");
    if (at != std::string_view::npos) {
        at += at == 0 ? key.size() : key.size() + 1;
        // Without a closing newline find gives npos, and the huge count makes substr run to the
        // end of the text.
        std::string_view value = status.substr(at, status.find('\n', at) - at);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
            value.remove_prefix(1);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t' || value.back() == '\r'))
            value.remove_suffix(1);
        unsigned int mask = 0;
        const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), mask, 8);
        // The whole value must be octal: "0022" gives 022, while "0028" stops at the 8, leaves end
        // short of the value's end and is rejected.
        if (!value.empty() && error == std::errc() && end == value.data() + value.size() && mask <= 0777)
            return static_cast<mode_t>(mask);
    }
    Velkor::Log::instance()->addInternal(Velkor::Logging::WARN,
                                         "Filesystem: no umask in /proc/self/status, new files get umask 022");
    return 022;
}

int OpenRegularFile(const std::string& path, ReadStatus& status, Links links)
{
    // O_NONBLOCK: opening a FIFO without a writer returns at once instead of
    // waiting for one; on a regular file it changes nothing.
    const int fd = ::open(path.c_str(),
                          O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (links == Links::Refuse ? O_NOFOLLOW : 0));
    if (fd < 0) {
        // A link met under O_NOFOLLOW fails with ELOOP and so ends as NotOpened.
        status = errno == ENOENT || errno == ENOTDIR ? ReadStatus::Missing : ReadStatus::NotOpened;
        return -1;
    }
    struct stat info {};
    // Asking the descriptor instead of the path ensures that the file checked is the file that
    // gets read, even if the name is replaced meanwhile.
    if (::fstat(fd, &info) != 0) {
        ::close(fd);
        status = ReadStatus::NotOpened;
        return -1;
    }
    if (!S_ISREG(info.st_mode)) {
        ::close(fd);
        Velkor::Log::instance()->addInternal(Velkor::Logging::ERROR, "%s is not a regular file", path);
        status = ReadStatus::NotRegular;
        return -1;
    }
    status = ReadStatus::Ok;
    return fd;
}

ReadStatus ReadRegularFile(const std::string& path, std::string& content, std::size_t maxBytes, Links links)
{
    content.clear();
    ReadStatus status = ReadStatus::Ok;
    const int fd = OpenRegularFile(path, status, links);
    if (fd < 0)
        return status;

    const auto tooLarge = [&] {
        Velkor::Log::instance()->addInternal(Velkor::Logging::ERROR, "%s is larger than %s bytes", path,
                                             std::to_string(maxBytes));
        status = ReadStatus::TooLarge;
    };
    struct stat info {};
    // The size serves only for early refusal and to reserve memory. Files under /proc report 0
    // although they have content, so the loop below reads to the end and applies the cap itself.
    if (::fstat(fd, &info) == 0 && info.st_size > 0) {
        if (static_cast<std::uintmax_t>(info.st_size) > maxBytes)
            tooLarge();
        else
            content.reserve(static_cast<std::size_t>(info.st_size));
    }
    char chunk[4096];
    while (status == ReadStatus::Ok) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            status = ReadStatus::ReadFailed;
            break;
        }
        if (n == 0)
            break;
        // Checked before the append, so content never exceeds maxBytes: with a cap of 5000 and
        // 4096 bytes held, 904 more are accepted and 905 refused.
        if (content.size() + static_cast<std::size_t>(n) > maxBytes) {
            tooLarge(); // it grew while it was read
            break;
        }
        content.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(fd);
    // Drops what was read before the failure, so a partial file cannot pass for a whole one.
    if (status != ReadStatus::Ok)
        content.clear();
    return status;
}

std::string ReadFile(const std::string& path)
{
    std::string content;
    // There is no default, so a compiler that warns about unhandled enumerators points here when
    // ReadStatus grows. The cases that break share the last throw.
    switch (ReadRegularFile(path, content)) {
    case ReadStatus::Ok:
        return content;
    case ReadStatus::Missing:
    case ReadStatus::NotOpened:
    case ReadStatus::NotRegular:
        throw std::ios_base::failure("file does not exist", std::io_errc::stream);
    case ReadStatus::TooLarge:
    case ReadStatus::ReadFailed:
        break;
    }
    throw std::ios_base::failure("file could not be read", std::io_errc::stream);
}

std::string ResolveLinks(const std::string& path)
{
    // Bounds the walk, since links can form a circle: a leading to b and b back to a would never
    // end.
    constexpr int MAX_LINKS = 40;
    std::string current = path;
    for (int link = 0; link < MAX_LINKS; ++link) {
        struct stat info {};
        // lstat looks at the link itself. When it fails, the name reached so far is returned,
        // which lets a writer create the file a dangling link points to.
        if (::lstat(current.c_str(), &info) != 0 || !S_ISLNK(info.st_mode))
            return current;
        // One byte more than the reported length: readlink cuts silently and adds no terminator,
        // so a result that fills the buffer may be incomplete and is rejected below. A reported
        // size of 0 gets 256 bytes.
        std::vector<char> target(static_cast<std::size_t>(info.st_size > 0 ? info.st_size : 255) + 1);
        const ssize_t length = ::readlink(current.c_str(), target.data(), target.size());
        if (length <= 0 || static_cast<std::size_t>(length) >= target.size())
            return current; // changed meanwhile or unreadable: the writer fails on it
        const std::string next(target.data(), static_cast<std::size_t>(length));
        // From /etc/a.cfg, the target real/a.cfg becomes /etc/real/a.cfg. front() is valid because
        // length is above 0 here.
        current = next.front() == '/' ? next : FolderOf(current) + "/" + next;
    }
    return current;
}

int RemoveStaleTemporaries(const std::string& path, std::string_view fixedSuffix)
{
    namespace fs = std::filesystem;
    // WriteFileAtomic puts its temporary files beside the resolved target, so the search has to
    // start from there too.
    const std::string target = ResolveLinks(path);
    const std::size_t slash = target.find_last_of('/');
    const std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
    // A path ending in a slash has no name, and the bare prefix ".tmp." would match files of
    // others.
    if (name.empty())
        return 0;
    const std::string prefix = name + ".tmp.";
    constexpr std::size_t UNIQUE_PART = 6; // the XXXXXX of mkostemp
    const std::string fixedName = fixedSuffix.empty() ? std::string() : name + std::string(fixedSuffix);

    // Collected first and removed after the scan, because it is unspecified whether a running
    // directory iterator notices removals.
    std::vector<fs::path> stale;
    std::error_code error;
    for (fs::directory_iterator entry(FolderOf(target), error), end; !error && entry != end; entry.increment(error)) {
        const std::string file = entry->path().filename().string();
        // For "a.cfg" the name "a.cfg.tmp.Ab12Cd" matches and "a.cfg.tmp.old" does not, as its
        // last part has three characters instead of six.
        const bool ours = (file.size() == prefix.size() + UNIQUE_PART && file.compare(0, prefix.size(), prefix) == 0) ||
                          (!fixedName.empty() && file == fixedName);
        std::error_code typeError;
        // symlink_status does not follow links, so a link with a matching name is left alone.
        if (ours && entry->symlink_status(typeError).type() == fs::file_type::regular)
            stale.push_back(entry->path());
    }
    int removed = 0;
    for (const fs::path& file : stale) {
        std::error_code removeError;
        // remove returns false without an error when the file is already gone; that is neither
        // counted nor logged.
        if (fs::remove(file, removeError)) {
            ++removed;
            Velkor::Log::instance()->addInternal(Velkor::Logging::INFO, "Filesystem: removed stale temporary file '%s'",
                                                 file.string());
        } else if (removeError) {
            Velkor::Log::instance()->addInternal(Velkor::Logging::WARN,
                                                 "Filesystem: could not remove stale temporary file '%s': %s",
                                                 file.string(), removeError.message());
        }
    }
    return removed;
}

void WriteFileAtomic(const std::string& linkedPath, std::string_view content, const std::string& temporaryPath)
{
    if (linkedPath.empty())
        throw AtomicWriteError(ENOENT, AtomicWriteStep::CreateTemporary, "Could not write file: empty path");
    // Through a link the file it leads to is replaced; the link stays.
    const std::string path = ResolveLinks(linkedPath);

    std::string tempName;
    int fd = -1;
    if (temporaryPath.empty()) {
        fd = CreateTemporaryBeside(path, tempName);
    } else {
        tempName = temporaryPath;
        // O_EXCL: never follows a link someone left there, never shares a file.
        fd = ::open(tempName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        // The file starts with at most 0600 and gets its final mode here, since fchmod, unlike
        // open, is not reduced by the umask.
        if (fd >= 0 && ::fchmod(fd, TargetMode(path)) != 0) {
            const int error = errno;
            ::close(fd);
            ::unlink(tempName.c_str());
            throw AtomicWriteError(error, AtomicWriteStep::CreateTemporary,
                                   "Could not set permissions of temporary file for '" + path + "'");
        }
    }
    if (fd < 0)
        throw AtomicWriteError(errno, AtomicWriteStep::CreateTemporary,
                               "Could not create temporary file for '" + path + "'");

    // Does not return: it closes, removes and throws. The error comes in as a value, so close and
    // unlink cannot change it.
    auto fail = [&](int error, AtomicWriteStep step, const std::string& what) {
        ::close(fd);
        ::unlink(tempName.c_str());
        throw AtomicWriteError(error, step, what);
    };

    if (!WriteAll(fd, content))
        fail(errno, AtomicWriteStep::WriteTemporary, "Could not write temporary file for '" + path + "'");
    // Must precede the rename; otherwise a power loss could leave the target's name on a file
    // whose data never reached the disk.
    if (::fsync(fd) != 0)
        fail(errno, AtomicWriteStep::WriteTemporary, "Could not sync temporary file for '" + path + "'");
    // Handled without fail, which would close the descriptor a second time; by then its number may
    // belong to a file opened by another thread.
    if (::close(fd) != 0) {
        const int error = errno;
        ::unlink(tempName.c_str());
        throw AtomicWriteError(error, AtomicWriteStep::WriteTemporary,
                               "Could not close temporary file for '" + path + "'");
    }
    ReplaceWithTemporary(tempName, path);
}

int CreateTemporaryBeside(const std::string& path, std::string& temporaryName)
{
    // mkostemp writes the chosen characters over the six X, so it needs a writable buffer with a
    // terminator.
    std::vector<char> name(path.begin(), path.end());
    const std::string suffix = ".tmp.XXXXXX";
    name.insert(name.end(), suffix.begin(), suffix.end());
    name.push_back('\0');
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0)
        return -1;
    if (::fchmod(fd, TargetMode(path)) != 0) {
        const int error = errno;
        ::close(fd);
        ::unlink(name.data());
        // The caller reads the cause from errno, which close and unlink may have overwritten.
        errno = error;
        return -1;
    }
    temporaryName = name.data();
    return fd;
}

void ReplaceWithTemporary(const std::string& temporaryName, const std::string& path)
{
    // rename swaps the name in one step, but only within one file system, hence the temporary file
    // in the target's folder.
    if (::rename(temporaryName.c_str(), path.c_str()) != 0) {
        const int error = errno;
        ::unlink(temporaryName.c_str());
        throw AtomicWriteError(error, AtomicWriteStep::ReplaceTarget, "Could not replace '" + path + "'");
    }
    // Make the rename itself durable.
    SyncFolder(FolderOf(path));
}

void SyncFolder(const std::string& folder)
{
    // A folder can only be opened for reading, which is enough for fsync. O_DIRECTORY makes the
    // open fail on anything else.
    const int dirFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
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
    // Saved at once, before the message and log calls can change errno.
    const int error = errno;
    if (error == ENOENT)
        return false;
    const std::string reason = std::system_category().message(error);
    Velkor::Log::instance()->addInternal(Velkor::Logging::ERROR,
                                         "Filesystem: could not move unreadable file '%s' aside to '%s': %s", path,
                                         bad, reason);
    return false;
}

bool LeavesFolder(const std::string& relativePath)
{
    const std::filesystem::path path(relativePath);
    if (path.has_root_path())
        return true;
    // Compares whole components: "a..b" passes, while "a/../b" is refused even though it ends
    // inside the folder.
    for (const std::filesystem::path& part : path)
        if (part == "..")
            return true;
    return false;
}

bool StaysInsideFolder(const std::string& folder, const std::string& relativePath, bool allowFolder)
{
    if (LeavesFolder(relativePath))
        return false;
    std::error_code error;
    // Resolves links in the part that exists and normalises the rest, so the file need not exist
    // yet. The folder is resolved as well, since it may itself be reached through a link.
    const std::filesystem::path base = std::filesystem::weakly_canonical(folder, error);
    if (error)
        return false;
    const std::filesystem::path full = std::filesystem::weakly_canonical(std::filesystem::path(folder) / relativePath, error);
    if (error)
        return false;
    // For base /data, /data/a/b gives "a/b", /data2 gives "../data2" and /data itself gives ".". A
    // plain text prefix would wrongly accept /data2.
    const std::filesystem::path rest = full.lexically_relative(base);
    if (rest.empty() || *rest.begin() == "..")
        return false;
    return allowFolder || rest != ".";
}

} // namespace Filesystem
