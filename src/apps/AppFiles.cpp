/*
 * Makes an app's executables runnable, swaps files on disk and decides whether a configured path
 * stays inside its app folder. LocateAppExecutable first judges the path's text, then walks the
 * disk component by component, and last compares canonical paths with PathLiesBelow. The functions
 * share no state; MakeBinaryExecutable and ReplaceFile report failure by exception,
 * LocateAppExecutable by its result.
 */
#include "apps/AppFiles.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <sys/stat.h>
#include <system_error>

#include "foundation/Filesystem.h"
#include "foundation/Log.h"

namespace Velkor::Apps {

namespace fs = std::filesystem;

namespace {

constexpr mode_t EXECUTABLE_MODE = 0775;

std::string SystemText(int error) { return std::system_category().message(error); }

} // namespace

bool PathLiesBelow(const fs::path& outer, const fs::path& inner)
{
    // Purely lexical: seen from /a/b, the path /a/b/c gives "c" and counts as below, /a/b itself
    // gives ".", and /a/bc gives "../bc".
    const fs::path relative = inner.lexically_relative(outer);
    return !relative.empty() && relative != "." && *relative.begin() != "..";
}

void MakeBinaryExecutable(const fs::path& file)
{
    std::error_code error;
    if (!fs::exists(file, error))
        throw std::runtime_error("Could not make file \"" + file.string() + "\" executable: file not found!");
    Log::instance()->addInternal(Logging::INFO, "AppManager: Making file \"%s\" executable", file.string());
    if (::chmod(file.c_str(), EXECUTABLE_MODE) != 0)
        throw std::runtime_error("Could not make file \"" + file.string() + "\" executable: " + SystemText(errno));
}

void ReplaceFile(const fs::path& source, const fs::path& destination)
{
    if (::rename(source.c_str(), destination.c_str()) != 0)
        throw std::runtime_error("Could not replace file \"" + destination.string() + "\": " + SystemText(errno));
    // A bare file name has no parent path; its folder is the current one.
    Filesystem::SyncFolder(destination.parent_path().empty() ? "." : destination.parent_path().string());
}

ExecutablePlace LocateAppExecutable(const fs::path& appDirectory, const std::string& path)
{
    const fs::path relative(path);
    if (relative.empty() || relative.has_root_path())
        return ExecutablePlace::OUTSIDE;
    // Refused by text, even where it would lead back inside: bin/../tool is OUTSIDE.
    for (const fs::path& component : relative)
        if (component == "..")
            return ExecutablePlace::OUTSIDE;
    // Walk down from the app directory: no step may be a symbolic link, the
    // last one must be a regular file.
    fs::path current = appDirectory;
    std::error_code error;
    for (const fs::path& component : relative) {
        if (component.empty() || component == ".")
            continue;
        current /= component;
        const fs::file_status status = fs::symlink_status(current, error);
        if (status.type() == fs::file_type::not_found)
            return ExecutablePlace::MISSING;
        if (error || status.type() == fs::file_type::symlink)
            return ExecutablePlace::OUTSIDE;
    }
    // A path of only "." skips each step above and arrives here as the app directory itself, so it
    // is OUTSIDE.
    if (fs::symlink_status(current, error).type() != fs::file_type::regular)
        return ExecutablePlace::OUTSIDE;
    const fs::path base = fs::canonical(appDirectory, error);
    if (error)
        return ExecutablePlace::OUTSIDE;
    const fs::path file = fs::canonical(current, error);
    return !error && PathLiesBelow(base, file) ? ExecutablePlace::INSIDE : ExecutablePlace::OUTSIDE;
}

} // namespace Velkor::Apps
