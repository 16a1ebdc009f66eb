#pragma once

#include <cstddef>
#include <string>
#include <sys/types.h>
#include <string_view>

#include "foundation/AtomicWriteError.h"

namespace Filesystem {

// Largest file ReadRegularFile takes: 16 MiB, far above any configuration,
// program or storage file of the controller.
inline constexpr std::size_t MAX_READ_FILE_BYTES = 16u * 1024u * 1024u;

// Outcome of OpenRegularFile and ReadRegularFile.
enum class ReadStatus {
    Ok,
    Missing,    // no such file (or a path component is no folder)
    NotOpened,  // it exists but cannot be opened (permissions, ...)
    NotRegular, // a folder, FIFO, device or socket: refused
    TooLarge,   // more than the size cap: refused
    ReadFailed, // a read error
};

// Whether the last component of a path may be a symbolic link that is
// followed. Refuse: a link there is not opened (NotOpened).
enum class Links { Follow, Refuse };

// Opens a file to read without ever blocking on it: O_RDONLY | O_NONBLOCK |
// O_NOCTTY | O_CLOEXEC (and O_NOFOLLOW with Links::Refuse), then refuses
// anything but a regular file (logs ERROR "<path> is not a regular file").
// Returns the descriptor (close-on-exec; the caller closes it) or -1 with the
// reason in status. Any thread; no allocation apart from the log line.
int OpenRegularFile(const std::string& path, ReadStatus& status, Links links = Links::Follow);

// The one way to read a file that comes from outside the controller
// (configuration, storage, program, user files): a regular file of at most
// maxBytes, read whole into content through OpenRegularFile. A FIFO, folder or
// device returns at once (NotRegular); a larger file is refused with ERROR
// "<path> is larger than <maxBytes> bytes" (TooLarge), also one that grows
// while it is read. The caller reports Missing, NotOpened and ReadFailed on its
// own error path. content is cleared unless Ok. Allocates; may block on a slow
// disk, never on a special file.
ReadStatus ReadRegularFile(const std::string& path, std::string& content,
                           std::size_t maxBytes = MAX_READ_FILE_BYTES, Links links = Links::Follow);

// Reads a whole file through ReadRegularFile, bytes unchanged. Throws
// std::ios_base::failure: "file does not exist" when it cannot be opened or is
// no regular file, "file could not be read" on a read error or above the cap.
std::string ReadFile(const std::string& path);

// The one way every persistent file of the controller is written: the complete
// content goes to a fresh temporary file beside the target (same folder), which
// takes the target's permission bits (0666 less umask for a new file), is
// flushed and synced, then renamed over the target; the folder is synced last.
// Either the whole new content is in place or the old file is untouched. The
// temporary file is close-on-exec, so no started program inherits it. A path
// that is a symbolic link writes the file the link leads to (ResolveLinks);
// the link stays.
// temporaryPath names the temporary file for writers whose file format fixes
// it (in the target's folder; it must not exist: it is created exclusively);
// empty gives a fresh unique name.
// Throws AtomicWriteError (a std::system_error) naming the path, the cause and
// the step when any step fails; no temporary file is left behind.
void WriteFileAtomic(const std::string& path, std::string_view content, const std::string& temporaryPath = {});

// The first and last steps of WriteFileAtomic for writers that fill the
// temporary file themselves (a file that arrives in pieces):
// CreateTemporaryBeside makes "<path>.tmp.XXXXXX" beside path (close-on-exec,
// with path's permission bits, or 0666 less the umask for a new file) and
// returns its descriptor, or -1 with errno set; the caller writes, syncs and
// closes it. ReplaceWithTemporary renames it over path and syncs the folder;
// when the rename fails it removes the temporary file and throws
// AtomicWriteError (step ReplaceTarget), and path stays as it was. Neither
// follows a link at path: the link itself is replaced.
int CreateTemporaryBeside(const std::string& path, std::string& temporaryName);
void ReplaceWithTemporary(const std::string& temporaryName, const std::string& path);

// Makes renames and removals in a folder durable: fsync on the folder itself.
// A folder that cannot be opened or synced is left as it is (the change is
// then as durable as the file system makes it anyway). Any thread; may block
// on the disk.
void SyncFolder(const std::string& folder);

// The file a path names once symbolic links are followed (at most 40 of
// them, relative targets taken from the link's folder): the path itself when
// it is no link; the target also when it does not exist yet. After 40 links
// the last one is returned (still a link). Any thread; allocates.
std::string ResolveLinks(const std::string& path);

// Removes the temporary files that an interrupted WriteFileAtomic of path
// (or of the file its links lead to) left beside it: regular files named
// "<name>.tmp.XXXXXX", and "<name><fixedSuffix>" when fixedSuffix is given
// (writers with a fixed temporary name). Logs INFO "Filesystem: removed stale
// temporary file '<file>'" per file and WARN when one cannot be removed.
// Returns the number removed. For start-up, before the file is first
// written; never while a write of it may run.
int RemoveStaleTemporaries(const std::string& path, std::string_view fixedSuffix = {});

// The file creation mask given by the "Umask:" line of a /proc/<pid>/status
// text (octal). A missing or malformed line gives 022 and one WARN line.
mode_t UmaskFromStatus(std::string_view status);

// The name an unreadable file is moved aside to: path + ".bad".
std::string BadFileName(const std::string& path);

// Moves an unreadable file aside to "<path>.bad" (replacing an older one) so
// that it is kept for inspection and a fresh file can be written, and logs a
// WARN line saying so. Returns false (and logs an ERROR) when the rename fails;
// a missing file gives false without a log line.
bool MoveAsideAsBad(const std::string& path);

// Whether a name that is meant relative to a folder reaches outside it: an
// absolute path (or one with a root name) or one with a ".." component.
// Symbolic links are not looked at. Any thread; allocates.
bool LeavesFolder(const std::string& relativePath);

// Whether a name meant relative to folder stays inside it: it does not leave
// the folder by its words (LeavesFolder) nor, links followed as far as the
// path exists, by its canonical path. The folder itself counts only when
// allowFolder. Any thread; allocates, reads the file system.
bool StaysInsideFolder(const std::string& folder, const std::string& relativePath, bool allowFolder = false);

} // namespace Filesystem
