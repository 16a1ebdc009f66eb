#pragma once

#include <string>

// App archives through the system's "zip" and "unzip" programs, found on PATH
// (the program search caches each name for the rest of the run). Both block
// the calling thread until the program has ended: call them from the
// installation and backup threads, never from the control cycle. Whatever the
// program wrote before a failure stays on disk; cleaning up is the caller's task.
namespace Compression {

// Unzip's default time limit, seconds.
constexpr double UNZIP_TIMEOUT_SECONDS = 60.0;

// Packs directory into archive with "zip -r <archive> <entry>", run in
// workingDirectory. The entry is directory's path after workingDirectory's
// path and one separator when the directory lies below it (textually; an
// empty rest is "."), else the directory's whole path; so a directory of
// "/x/Apps" packed from "/x/Apps" gives entries "demo/...". Pass the working
// directory without a trailing separator. No time limit; the program writes to
// our own standard streams. Throws std::runtime_error
// "Failed to zip directory '<directory>': <cause>" on any failure
// ("command not found zip", "failed to execute zip" for an exit code other than 0).
void Zip(const std::string& workingDirectory, const std::string& directory, const std::string& archive);

// Extracts archive into target with "unzip <archive> -d <target>", run in
// workingDirectory (relative paths are taken from there). Standard input is
// "/dev/null", so a question of the program ends at once instead of waiting
// on our console. After timeoutSeconds the program gets SIGTERM, and SIGKILL
// when it is still there after subprocess::RUN_TERMINATE_GRACE_SECONDS.
// Throws std::runtime_error "Failed to unzip file" on any failure (missing
// program or archive, no archive, exit code other than 0, time limit).
void Unzip(const std::string& workingDirectory, const std::string& archive, const std::string& target,
           double timeoutSeconds = UNZIP_TIMEOUT_SECONDS);

} // namespace Compression
