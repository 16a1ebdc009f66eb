#pragma once

// Files that are not regular files, put where a reader expects its file: a
// FIFO without a writer (opening it to read blocks), a folder and a symbolic
// link to /dev/zero (reading it never ends). Readers must refuse all three at
// once. Header-only.

#include <filesystem>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>

namespace VelkorTest {

enum class SpecialFile { Fifo, Folder, DevZeroLink };

inline std::string SpecialFileName(SpecialFile kind)
{
    switch (kind) {
    case SpecialFile::Fifo: return "FIFO";
    case SpecialFile::Folder: return "folder";
    case SpecialFile::DevZeroLink: return "link to /dev/zero";
    }
    return "?";
}

inline const std::vector<SpecialFile>& SpecialFiles()
{
    static const std::vector<SpecialFile> kinds = {SpecialFile::Fifo, SpecialFile::Folder, SpecialFile::DevZeroLink};
    return kinds;
}

// Replaces whatever is at path by a special file of the kind.
inline void MakeSpecialFile(const std::filesystem::path& path, SpecialFile kind)
{
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    switch (kind) {
    case SpecialFile::Fifo:
        ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0) << path;
        break;
    case SpecialFile::Folder:
        ASSERT_TRUE(std::filesystem::create_directory(path)) << path;
        break;
    case SpecialFile::DevZeroLink:
        std::filesystem::create_symlink("/dev/zero", path);
        break;
    }
}

} // namespace VelkorTest
