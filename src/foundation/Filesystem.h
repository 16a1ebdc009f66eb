#pragma once

#include <string>
#include <string_view>

namespace Filesystem {

// Reads a whole file, bytes unchanged. Throws std::ios_base::failure ("file
// does not exist" when it cannot be opened, the stream's error on a read error).
std::string ReadFile(const std::string& path);

// The one way every persistent file of the controller is written: the complete
// content goes to a fresh temporary file beside the target (same folder), which
// takes the target's permission bits (0666 less umask for a new file), is
// flushed and synced, then renamed over the target; the folder is synced last.
// Either the whole new content is in place or the old file is untouched.
// Throws std::system_error (a std::runtime_error) naming the path and the
// cause when any step fails; no temporary file is left behind.
void WriteFileAtomic(const std::string& path, std::string_view content);

// The name an unreadable file is moved aside to: path + ".bad".
std::string BadFileName(const std::string& path);

// Moves an unreadable file aside to "<path>.bad" (replacing an older one) so
// that it is kept for inspection and a fresh file can be written, and logs a
// WARN line saying so. Returns false (and logs an ERROR) when the rename fails;
// a missing file gives false without a log line.
bool MoveAsideAsBad(const std::string& path);

} // namespace Filesystem
