#pragma once

#include <filesystem>
#include <string>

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

private:
    std::filesystem::path m_Path;
};

// GoogleTest fixture owning one TempDir.
class TempDirTest : public ::testing::Test {
protected:
    TempDir tmp;
};

} // namespace VelkorTest
