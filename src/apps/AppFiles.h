#pragma once

#include <filesystem>
#include <string>

// File operations of app installation and update. They touch the file system
// and may block on the disk: installation threads only, never the control cycle.
namespace Velkor::Apps {

// Sets the file's mode to 0775 (rwxrwxr-x) and logs INFO
// "AppManager: Making file \"<path>\" executable". Throws std::runtime_error
// "Could not make file \"<path>\" executable: file not found!" when nothing is
// there, and "Could not make file \"<path>\" executable: <system text>" when
// the mode cannot be set.
void MakeBinaryExecutable(const std::filesystem::path& file);

// Renames source over destination in one step (both on one file system) and
// syncs the destination's folder: a reader sees the old file or the new one,
// never none. Throws std::runtime_error
// "Could not replace file \"<destination>\": <system text>" when the rename
// fails (a directory in the destination's place, another file system, ...);
// then both files stay as they were.
void ReplaceFile(const std::filesystem::path& source, const std::filesystem::path& destination);

// Whether inner lies strictly below outer, by their texts (pass canonical paths).
bool PathLiesBelow(const std::filesystem::path& outer, const std::filesystem::path& inner);

// Where an executable path of an app configuration leads from the app directory.
enum class ExecutablePlace {
    INSIDE,  // a regular file inside the app directory
    MISSING, // would lie inside, but nothing is there
    OUTSIDE, // absolute, with "..", through a symbolic link, or no regular file
};

// Only INSIDE files may be changed by an installation: a relative path without
// "..", no symbolic link on the way from the app directory (the file itself
// included), and a canonical path below the app directory's canonical path.
ExecutablePlace LocateAppExecutable(const std::filesystem::path& appDirectory, const std::string& path);

} // namespace Velkor::Apps
