// App archives through the real "zip" and "unzip", and through stand-in
// scripts on a PATH of the test's own: the packed entry, the error texts, the
// time limit and the standard input of "unzip".

#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "SubprocessTestSupport.h"
#include "support/LogCapture.h"
#include "apps/Zip.h"
#include "apps/subprocess/run.h"
#include "support/TempDir.h"
#include "support/ThrownText.h"
#include "support/WaitUntil.h"

namespace {

namespace fs = std::filesystem;
using VelkorTest::ScopedPath;
using VelkorTest::TempDir;
using VelkorTest::ThrownText;
using VelkorTest::WriteScript;

// The member names of an archive, as the real "unzip" lists them.
std::vector<std::string> Members(const fs::path& archive)
{
    subprocess::RunOptions options;
    options.cout = subprocess::PipeOption::pipe;
    options.check = true;
    const std::string listing = subprocess::run({"unzip", "-Z1", archive.string()}, options).cout;
    std::vector<std::string> members;
    std::size_t start = 0;
    for (std::size_t end; (end = listing.find('\n', start)) != std::string::npos; start = end + 1)
        members.push_back(listing.substr(start, end - start));
    return members;
}

class ZipTest : public VelkorTest::TempDirTest {
protected:
    // A folder for stand-in programs, to be made the whole PATH.
    fs::path Bin() const
    {
        fs::create_directories(tmp / "bin");
        return tmp / "bin";
    }
};

TEST_F(ZipTest, PacksTheDirectoryBelowTheWorkingDirectoryUnderItsName)
{
    tmp.Write("Apps/demo/vkapp.xml", "<App name=\"demo\"/>");
    tmp.Write("Apps/demo/bin/tool", "#!/bin/sh\n");
    const fs::path archive = tmp / "demo.zip";
    Compression::Zip((tmp / "Apps").string(), (tmp / "Apps" / "demo").string(), archive.string());

    std::vector<std::string> members = Members(archive);
    std::sort(members.begin(), members.end());
    EXPECT_EQ(members, (std::vector<std::string>{"demo/", "demo/bin/", "demo/bin/tool", "demo/vkapp.xml"}));

    // And back: the archive unpacks relative to the working directory.
    fs::create_directories(tmp / "out");
    Compression::Unzip(tmp.Path().string(), "demo.zip", "out");
    EXPECT_EQ(TempDir::Read(tmp / "out" / "demo" / "bin" / "tool"), "#!/bin/sh\n");
}

TEST_F(ZipTest, EntryIsRelativeOnlyBelowTheWorkingDirectory)
{
    // The stand-in records its directory and arguments.
    WriteScript(tmp, "bin/zip", "printf '%s\\n' \"$PWD\" \"$@\" > \"" + (tmp / "args").string() + "\"");
    const ScopedPath path(Bin());
    const std::string root = tmp.Path().string();
    fs::create_directories(tmp / "Apps" / "demo");
    const struct {
        std::string workingDirectory;
        std::string directory;
        std::string entry;
    } cases[] = {
        {root + "/Apps", root + "/Apps/demo", "demo"},
        {root + "/Apps", root + "/Apps/demo/sub", "demo/sub"},
        {root + "/Apps", root + "/Apps", root + "/Apps"},    // equal: the whole path
        {root + "/Apps", root + "/other", root + "/other"},  // outside
        {root + "/Apps", root + "/Apps/", "."},             // nothing after the separator
        {root + "/Apps/", root + "/Apps/demo", "emo"},       // a trailing slash costs a character
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.workingDirectory + " " + c.directory);
        Compression::Zip(c.workingDirectory, c.directory, "a.zip");
        EXPECT_EQ(TempDir::Read(tmp / "args"), root + "/Apps\n-r\na.zip\n" + c.entry + "\n");
    }
}

TEST_F(ZipTest, ZipFailuresNameTheDirectoryAndTheCause)
{
    const fs::path bin = Bin();
    const ScopedPath path(bin);
    const std::string dir = (tmp / "demo").string();
    fs::create_directories(dir);
    const auto zip = [&] { Compression::Zip(tmp.Path().string(), dir, "a.zip"); };
    EXPECT_EQ(ThrownText<std::runtime_error>(zip), "Failed to zip directory '" + dir + "': command not found zip");

    WriteScript(tmp, "bin/zip", "exit 12");
    subprocess::find_program_clear_cache();
    EXPECT_EQ(ThrownText<std::runtime_error>(zip), "Failed to zip directory '" + dir + "': failed to execute zip");
}

TEST_F(ZipTest, ProgramOutputStaysOffTheConsoleAndAFailureLogsItLineByLine)
{
    // The stand-in tells where its output goes, writes progress to standard
    // output and a message to standard error, and ends with the code in "code".
    const std::string where = (tmp / "where").string();
    const std::string code = (tmp / "code").string();
    WriteScript(tmp, "bin/unzip",
                "out=$(/usr/bin/readlink /proc/$$/fd/1); error=$(/usr/bin/readlink /proc/$$/fd/2)\n"
                "echo \"$out $error\" > \"" + where + "\"\n"
                "echo 'Archive:  a.zip'\necho '  inflating: out/x'\necho 'error: cut short' >&2\n"
                "printf 'last, no line end'\nread code < \"" + code + "\"\nexit $code");
    VelkorTest::LogCapture log;
    std::optional<ScopedPath> path(std::in_place, Bin());

    tmp.Write("code", "0");
    Compression::Unzip(tmp.Path().string(), "a.zip", "out");
    const std::string targets = TempDir::Read(where);
    const std::size_t space = targets.find(' ');
    EXPECT_EQ(targets.rfind("pipe:", 0), 0u) << targets;
    EXPECT_EQ(targets.substr(space + 1), targets.substr(0, space) + "\n") << "standard error into the same pipe";
    EXPECT_TRUE(log.Take().empty()) << "a success logs nothing of the program's output";

    tmp.Write("code", "3");
    EXPECT_EQ(ThrownText<std::runtime_error>([&] { Compression::Unzip(tmp.Path().string(), "a.zip", "out"); }),
              "Failed to unzip file");
    std::vector<std::string> lines = VelkorTest::LogCapture::Texts(log.Take(), Velkor::Logging::INFO);
    std::sort(lines.begin(), lines.end()); // the two streams meet in any order
    EXPECT_EQ(lines, (std::vector<std::string>{"unzip:   inflating: out/x", "unzip: Archive:  a.zip",
                                               "unzip: error: cut short", "unzip: last, no line end"}));

    // The real "zip" with nothing to pack.
    path.reset();
    EXPECT_THROW(Compression::Zip(tmp.Path().string(), (tmp / "nothere").string(), "b.zip"), std::runtime_error);
    lines = VelkorTest::LogCapture::Texts(log.Take(), Velkor::Logging::INFO);
    ASSERT_FALSE(lines.empty());
    for (const std::string& line : lines)
        EXPECT_EQ(line.rfind("zip: ", 0), 0u) << line;
}

TEST_F(ZipTest, EveryUnzipFailureHasOneText)
{
    tmp.Write("plain.zip", "no archive");
    fs::create_directories(tmp / "out");
    for (const std::string archive : {"plain.zip", "missing.zip"}) {
        SCOPED_TRACE(archive);
        EXPECT_EQ(ThrownText<std::runtime_error>([&] { Compression::Unzip(tmp.Path().string(), archive, "out"); }),
                  "Failed to unzip file");
    }
    const ScopedPath path(Bin()); // no "unzip" at all
    EXPECT_EQ(ThrownText<std::runtime_error>([&] { Compression::Unzip(tmp.Path().string(), "plain.zip", "out"); }),
              "Failed to unzip file");
}

TEST_F(ZipTest, UnzipReadsNothingFromOurConsole)
{
    // What "unzip" gets as standard input, and that nothing of ours leaks to it.
    WriteScript(tmp, "bin/unzip", "/usr/bin/readlink /proc/$$/fd/0 > \"" + (tmp / "stdin").string() + "\"");
    const std::size_t descriptors = VelkorTest::OpenDescriptorCount();
    {
        const ScopedPath path(Bin());
        Compression::Unzip(tmp.Path().string(), "a.zip", "out");
    }
    EXPECT_EQ(TempDir::Read(tmp / "stdin"), "/dev/null\n");
    EXPECT_EQ(VelkorTest::OpenDescriptorCount(), descriptors);

    // The real "unzip" asked whether to replace a file ends at once with a failure.
    tmp.Write("Apps/demo/file", "x");
    Compression::Zip((tmp / "Apps").string(), (tmp / "Apps" / "demo").string(), (tmp / "demo.zip").string());
    fs::create_directories(tmp / "out");
    Compression::Unzip(tmp.Path().string(), "demo.zip", "out");
    EXPECT_EQ(ThrownText<std::runtime_error>([&] { Compression::Unzip(tmp.Path().string(), "demo.zip", "out"); }),
              "Failed to unzip file");
}

// Whether the process of the pid in the file is gone (and reaped); one that
// was stopped before it wrote its pid is gone too.
bool Gone(const fs::path& pidFile)
{
    const std::string text = TempDir::Read(pidFile);
    return text.empty() || (::kill(std::stoi(text), 0) == -1 && errno == ESRCH);
}

TEST_F(ZipTest, UnzipIsStoppedAtItsTimeLimit)
{
    const std::string pid = (tmp / "pid").string();
    const std::string ignoring = (tmp / "ignoring").string();
    WriteScript(tmp, "bin/unzip",
                "echo $$ > \"" + pid + "\"\n"
                "if [ -e \"" + ignoring + "\" ]; then trap '' TERM; fi\n"
                "exec /bin/sleep 30");
    const ScopedPath path(Bin());
    const auto unzip = [&] { Compression::Unzip(tmp.Path().string(), "a.zip", "out", 1.0); };

    EXPECT_EQ(ThrownText<std::runtime_error>(unzip), "Failed to unzip file");
    EXPECT_TRUE(Gone(pid));

    // One that ignores SIGTERM is killed after the grace period.
    tmp.Write("ignoring", "");
    fs::remove(pid);
    EXPECT_EQ(ThrownText<std::runtime_error>(unzip), "Failed to unzip file");
    EXPECT_TRUE(Gone(pid));
}

} // namespace
