// The leak filter of the MQTT library's own loss (support/PahoOwnLeaks.h),
// shown on a helper process that loses memory behind the library: the
// library's loss alone passes, an object of ours behind it is reported, and
// another build of the library turns the filter off.

#include <link.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/PahoOwnLeaks.h"
#include "support/RunProgram.h"
#include "support/TempDir.h"

namespace VelkorTest {
namespace {

int FindPaho(dl_phdr_info* info, std::size_t, void* found)
{
    if (info->dlpi_name == nullptr || std::strstr(info->dlpi_name, "libpaho-mqtt3as.so") == nullptr)
        return 0;
    char resolved[PATH_MAX];
    if (::realpath(info->dlpi_name, resolved) != nullptr)
        *static_cast<std::string*>(found) = resolved;
    return 1;
}

// A copy of the loaded library, named as its soname, in folder, with one bit
// of its build ID changed: the same code, another build to the filter.
void WriteOtherBuild(const TempDir& folder)
{
    std::string library;
    dl_iterate_phdr(FindPaho, &library);
    ASSERT_FALSE(library.empty());
    std::string bytes = TempDir::Read(library);
    // The note's header: name size 4, descriptor size 20, type 3 (NT_GNU_BUILD_ID), "GNU".
    const std::string header("\x04\0\0\0\x14\0\0\0\x03\0\0\0GNU\0", 16);
    const std::size_t at = bytes.find(header);
    ASSERT_NE(at, std::string::npos) << library << " has no build ID";
    bytes[at + header.size()] ^= 1;
    folder.Write("libpaho-mqtt3as.so.1", bytes);
}

class PahoOwnLeaksTest : public TempDirTest {
protected:
    void SetUp() override
    {
        // The suite installs the filter before its first test.
        if (!IgnorePahoOwnLeaks())
            GTEST_SKIP() << "no AddressSanitizer, or another build of the MQTT library";
    }
};

TEST_F(PahoOwnLeaksTest, TheLibrarysOwnLossPassesAndOursBehindItIsReported)
{
    const ProgramResult library = RunProgram("paho_leak_child", {"library"}, tmp.Path());
    EXPECT_EQ(library.out, "filter on\n");
    EXPECT_EQ(library.exitCode, 0) << library.err;
    EXPECT_EQ(library.err.find("leak"), std::string::npos) << library.err;

    const ProgramResult ours = RunProgram("paho_leak_child", {"ours"}, tmp.Path());
    EXPECT_EQ(ours.out, "filter on\n");
    EXPECT_NE(ours.exitCode, 0);
    EXPECT_NE(ours.err.find("Direct leak of 77 byte(s) in 1 object(s)"), std::string::npos) << ours.err;
    EXPECT_NE(ours.err.find("LoseObjectBehindLibraryBlock"), std::string::npos) << ours.err;
    // Only ours: none of the library's blocks.
    EXPECT_NE(ours.err.find("SUMMARY: AddressSanitizer: 77 byte(s) leaked in 1 allocation(s)."), std::string::npos)
        << ours.err;
}

TEST_F(PahoOwnLeaksTest, AnotherBuildOfTheLibraryTurnsTheFilterOff)
{
    const TempDir folder;
    ASSERT_NO_FATAL_FAILURE(WriteOtherBuild(folder));
    const ProgramResult other = RunProgram("paho_leak_child", {"library", folder.Path().string()}, tmp.Path());
    EXPECT_EQ(other.out, "filter off\n");
    EXPECT_NE(other.exitCode, 0);
    EXPECT_NE(other.err.find("libpaho-mqtt3as.so.1+0x"), std::string::npos) << other.err;
}

} // namespace
} // namespace VelkorTest
