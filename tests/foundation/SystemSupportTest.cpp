/*
 * Checks how the board type and the CPU temperature are found, using files in a temporary folder
 * and a fake uname in place of the machine's own. The fixture redirects the sources and clears the
 * stored type; a test then writes the issue text or sets the release and asks for the result.
 * GetSystemType may answer from the stored type, while DetectBoardType reads the sources again.
 * Sources and stored type are static and shared by all these tests, so they are reset before and
 * after each one.
 */
#include "foundation/SystemSupport.h"

#include "support/LogCapture.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include <sys/utsname.h>

using Velkor::Hardware::SystemSupport;

namespace {

// Global because the uname replacement is a plain function without a context argument. Only the
// pointer is kept, so the text must outlive its use; string literals do.
const char* g_Release = "";

// Fills in only the release. The cleared buffer and the limit of size - 1 keep the text
// terminated, and a longer release would be cut.
int FakeUname(struct utsname* info)
{
    std::memset(info, 0, sizeof(*info));
    std::strncpy(info->release, g_Release, sizeof(info->release) - 1);
    return 0;
}

// Sets errno as the real call does on failure, since the logged message ends with its text.
int FailingUname(struct utsname*)
{
    errno = EFAULT;
    return -1;
}

// Points the board facts at files of a temporary folder and a fake uname.
class SystemSupportTest : public VelkorTest::TempDirTest {
protected:
    // The paths must be set before SetSources takes them. Taking the captured log last drops
    // anything logged so far, so tests can count their own lines.
    void SetUp() override
    {
        issue = (tmp / "issue").string();
        temperature = (tmp / "temp").string();
        g_Release = "6.1.0-13-amd64";
        SystemSupport::SetSources(issue, temperature, &FakeUname);
        SystemSupport::boardType = SystemSupport::Unknown;
        capture.Take();
    }

    // Without this, later tests would still use this test's paths and fake uname.
    void TearDown() override
    {
        SystemSupport::ResetSources();
        SystemSupport::boardType = SystemSupport::Unknown;
    }

    VelkorTest::LogCapture capture;
    std::string issue;
    std::string temperature;
};

} // namespace

TEST_F(SystemSupportTest, DetectsBoardFromIssueAndRelease)
{
    // The rows also fix the precedence: a WSL release wins over a Raspbian issue text, and
    // Raspbian wins over Phytec when both appear.
    const struct {
        const char* issue; // nullptr: no file
        const char* release;
        SystemSupport::SystemType type;
    } cases[] = {
        {"Raspbian GNU/Linux 11 \\n \\l\n", "6.1.21-v8+", SystemSupport::Raspberry},
        {"Phytec BSP\nbased on Raspbian\n", "5.10", SystemSupport::Raspberry},
        {"Yocto (Phytec Vendor Distribution)\n", "5.10", SystemSupport::Phytec},
        {"Raspbian GNU/Linux 11\n", "5.15.90.1-microsoft-standard-WSL2", SystemSupport::WSL},
        {nullptr, "5.15.90.1-microsoft-standard-WSL2", SystemSupport::WSL},
        {"Debian GNU/Linux 12\n", "6.1.0", SystemSupport::Unknown},
        {"", "6.1.0", SystemSupport::Unknown},
        {nullptr, "6.1.0", SystemSupport::Unknown},
    };
    for (const auto& c : cases) {
        // Clears the previous row's file for the rows that have none; removing a missing file is
        // no error.
        std::filesystem::remove(issue);
        if (c.issue != nullptr)
            tmp.Write("issue", c.issue);
        g_Release = c.release;
        // Without this reset the Raspberry found in the first row would answer for the later ones.
        SystemSupport::boardType = SystemSupport::Unknown;
        EXPECT_EQ(SystemSupport::GetSystemType(), c.type) << (c.issue ? c.issue : "(none)") << c.release;
        EXPECT_EQ(SystemSupport::boardType.load(), c.type);
    }
    // A missing or empty issue file is a normal case and logs nothing.
    EXPECT_TRUE(capture.Lines().empty());
}

TEST_F(SystemSupportTest, CachesADetectedTypeAndRetriesAnUnknownOne)
{
    tmp.Write("issue", "Debian\n");
    EXPECT_EQ(SystemSupport::GetSystemType(), SystemSupport::Unknown);
    tmp.Write("issue", "Raspbian\n");
    EXPECT_EQ(SystemSupport::GetSystemType(), SystemSupport::Raspberry);
    tmp.Write("issue", "Phytec\n");
    // The stored Raspberry hides the new text until DetectBoardType reads it and stores Phytec,
    // which the last call then returns.
    EXPECT_EQ(SystemSupport::GetSystemType(), SystemSupport::Raspberry);
    EXPECT_EQ(SystemSupport::DetectBoardType(), SystemSupport::Phytec);
    EXPECT_EQ(SystemSupport::GetSystemType(), SystemSupport::Phytec);
}

TEST_F(SystemSupportTest, IssueTextIsReadOnlyAtItsBeginning)
{
    // "Raspbian" beyond the first 1024 characters is not seen; one inside them is,
    // also after a NUL byte.
    tmp.Write("issue", std::string(1024, 'x') + "Raspbian");
    EXPECT_EQ(SystemSupport::DetectBoardType(), SystemSupport::Unknown);
    // 1016 + 8 = 1024, so the word just fits into the part that is read.
    tmp.Write("issue", std::string(1016, 'x') + "Raspbian");
    EXPECT_EQ(SystemSupport::DetectBoardType(), SystemSupport::Raspberry);
    // The length is given because the constructor would otherwise stop at the NUL: 6 + 1 + 6 = 13.
    tmp.Write("issue", std::string("Debian\0Phytec", 13));
    EXPECT_EQ(SystemSupport::DetectBoardType(), SystemSupport::Phytec);
}

TEST_F(SystemSupportTest, FailingUnameIsLoggedAndIssueStands)
{
    tmp.Write("issue", "Raspbian\n");
    SystemSupport::SetSources(issue, temperature, &FailingUname);
    EXPECT_EQ(SystemSupport::DetectBoardType(), SystemSupport::Raspberry);
    const auto log = capture.Lines();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0], std::string("ERROR Failed to get system info (uname), host system type may not be "
                                  "recognized correctly: ") + std::strerror(EFAULT));
}

TEST_F(SystemSupportTest, ConcurrentDetectionAgrees)
{
    // An unknown type is not kept, so the 4 x 50 calls keep detecting, with the threads reading
    // the sources at the same time.
    tmp.Write("issue", "Debian\n");
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([] {
            for (int j = 0; j < 50; ++j)
                EXPECT_EQ(SystemSupport::GetSystemType(), SystemSupport::Unknown);
        });
    // Joined here because TearDown changes the sources the threads read.
    for (auto& thread : threads)
        thread.join();
}

TEST(SystemSupportTextTest, TypesHaveTheirTexts)
{
    const struct {
        int value;
        const char* text;
    } cases[] = {{0, "Phytec"}, {1, "Raspberry"}, {2, "Windows"}, {3, "WSL"}, {4, "unknown"}, {9, "unknown"},
                 {-1, "unknown"}};
    for (const auto& c : cases)
        EXPECT_EQ(SystemSupport::SystemTypeToString(static_cast<SystemSupport::SystemType>(c.value)), c.text);
}

TEST_F(SystemSupportTest, ReadsCPUTemperature)
{
    // The file holds thousandths of a degree, so 48312 means 48.312. Text that is no finite number
    // gives 0, including "nan", which number parsers such as strtod accept.
    const struct {
        std::string content;
        double celsius;
    } cases[] = {
        {"48312\n", 48.312},
        {"0\n", 0.0},
        {"-5000\n", -5.0},
        {"1234567890123456", 1234567890123.456},
        {"12345678901234567890", 1234567890123.456}, // only 16 characters are read
        {"", 0.0},
        {"warm\n", 0.0},
        {"nan\n", 0.0},
    };
    for (const auto& c : cases) {
        tmp.Write("temp", c.content);
        EXPECT_DOUBLE_EQ(SystemSupport::GetCPUTemperature(), c.celsius) << c.content;
    }
    std::filesystem::remove(temperature);
    // A missing file also gives 0.0, so callers can't tell it from a real reading of zero.
    EXPECT_EQ(SystemSupport::GetCPUTemperature(), 0.0);
}
