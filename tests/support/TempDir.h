#pragma once

#include <filesystem>
#include <string>
#include <sys/types.h>
#include <vector>

#include <gtest/gtest.h>

namespace VelkorTest {

// A fresh, empty directory under the system's temporary folder, removed with its
// contents when the object goes out of scope.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& Path() const { return m_Path; }
    // Path of a file or folder inside the directory.
    std::filesystem::path operator/(const std::string& name) const { return m_Path / name; }

    // Writes a whole file (creating parent folders) and returns its path.
    std::filesystem::path Write(const std::string& name, const std::string& content) const;
    // Reads a whole file; empty when it does not exist.
    static std::string Read(const std::filesystem::path& path);
    // The names in a folder, sorted.
    static std::vector<std::string> Entries(const std::filesystem::path& folder);
    // The permission bits of a file (links followed); a failed stat fails the test.
    static mode_t Mode(const std::filesystem::path& path);

private:
    std::filesystem::path m_Path;
};

// GoogleTest fixture owning one TempDir.
class TempDirTest : public ::testing::Test {
protected:
    TempDir tmp;
};

} // namespace VelkorTest
