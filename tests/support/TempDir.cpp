/*
 * Backs each object with its own directory on disk, from mkdtemp in the constructor to remove_all
 * in the destructor.
 */
#include "support/TempDir.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace VelkorTest {

TempDir::TempDir()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "velkor-test-XXXXXX").string();
    // Overwrites the six X's in place, so pattern then holds the real path.
    if (mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("TempDir: mkdtemp failed");
    m_Path = pattern;
}

TempDir::~TempDir()
{
    std::error_code ec;
    // With ec a failed removal doesn't throw, which in a destructor would terminate the test run.
    std::filesystem::remove_all(m_Path, ec);
}

std::filesystem::path TempDir::Write(const std::string& name, const std::string& content) const
{
    std::filesystem::path path = m_Path / name;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    return path;
}

std::string TempDir::Read(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> TempDir::Entries(const std::filesystem::path& folder)
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    // directory_iterator gives no fixed order.
    std::sort(names.begin(), names.end());
    return names;
}

mode_t TempDir::Mode(const std::filesystem::path& path)
{
    struct stat status {};
    // EXPECT, since ASSERT can't be used in a function returning a value; after a failure the
    // zeroed status yields 0.
    EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
    // Drops the file type bits: 0100644 becomes 0644.
    return status.st_mode & 07777;
}

} // namespace VelkorTest
