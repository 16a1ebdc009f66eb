#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// App archives through the system's "zip" and "unzip" programs, found on PATH
// (the program search caches each name for the rest of the run). Both block
// the calling thread until the program has ended: call them from the
// installation and backup threads, never from the control cycle. Whatever the
// program wrote before a failure stays on disk; cleaning up is the caller's task.
namespace Compression {

// Unzip's default time limit, seconds.
constexpr double UNZIP_TIMEOUT_SECONDS = 60.0;

// The most an app archive may unpack to: bytes of all files together and
// entries (files, folders and anything else). Far above any real app; an
// archive beyond either is refused before it is unpacked, and an extraction
// that grows beyond either anyway is stopped.
constexpr std::uint64_t MAX_EXTRACTED_BYTES = 256ull * 1024 * 1024;
constexpr std::size_t MAX_EXTRACTED_ENTRIES = 10000;
// How often a running extraction is measured against the bounds, seconds.
constexpr double UNZIP_WATCH_SECONDS = 0.02;

// What an archive's central directory says of it.
struct ArchiveListing {
    std::size_t entries = 0;
    std::uint64_t bytes = 0;          // uncompressed, all entries together
    std::vector<std::string> links;   // names of the entries that are symbolic links
};

// Lists archive (relative paths from workingDirectory) with "unzip -Z": the
// header and totals first, and the entries only when they are within
// MAX_EXTRACTED_ENTRIES, so that the listing itself stays small. Throws
// std::runtime_error "Failed to unzip file" when the program fails or the
// archive cannot be read; std::overflow_error with the reason when the
// archive holds more than MAX_EXTRACTED_ENTRIES entries or more than
// MAX_EXTRACTED_BYTES. Blocks.
ArchiveListing ListArchive(const std::string& workingDirectory, const std::string& archive);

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
// program or archive, no archive, exit code other than 0, time limit). While
// the program runs the target is measured every UNZIP_WATCH_SECONDS: once it
// holds more than MAX_EXTRACTED_BYTES or MAX_EXTRACTED_ENTRIES the program
// is stopped as for the time limit and std::overflow_error names the bound.
void Unzip(const std::string& workingDirectory, const std::string& archive, const std::string& target,
           double timeoutSeconds = UNZIP_TIMEOUT_SECONDS);

} // namespace Compression
