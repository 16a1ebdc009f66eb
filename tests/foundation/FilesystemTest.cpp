#include <algorithm>
#include <filesystem>
#include <fstream>
#include <ios>
#include <string>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "support/RunProgram.h"
#include "foundation/Filesystem.h"
#include "foundation/XmlFile.h"
#include "support/LogCapture.h"
#include "support/SpecialFiles.h"
#include "support/TempDir.h"

namespace {

namespace fs = std::filesystem;
using VelkorTest::TempDir;
using VelkorTest::TempDirTest;

using FilesystemTest = TempDirTest;

std::string Bytes(std::size_t size)
{
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * 7 + i / 256) & 0xFF);
    return bytes;
}

TEST_F(FilesystemTest, ReadFileReturnsTheBytesUnchanged)
{
    // around the 4096-byte chunks, and a binary file with NULs
    for (std::size_t size : {0u, 1u, 4095u, 4096u, 4097u, 8192u, 10000u}) {
        const std::string content = Bytes(size);
        const fs::path path = tmp.Write("f" + std::to_string(size), content);
        EXPECT_EQ(Filesystem::ReadFile(path.string()), content) << size;
    }
}

TEST_F(FilesystemTest, ReadFileOfAMissingFileThrows)
{
    try {
        Filesystem::ReadFile((tmp / "missing.xml").string());
        FAIL() << "no exception";
    } catch (const std::ios_base::failure& e) {
        EXPECT_NE(std::string(e.what()).find("file does not exist"), std::string::npos) << e.what();
    }
    // a folder opens but cannot be read
    EXPECT_THROW(Filesystem::ReadFile(tmp.Path().string()), std::ios_base::failure);
}

TEST_F(FilesystemTest, WriteFileAtomicReplacesTheContentAndKeepsThePermissions)
{
    const fs::path path = tmp.Write("data.xml", "old content that is longer than the new one");
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);

    Filesystem::WriteFileAtomic(path.string(), "new");
    EXPECT_EQ(TempDir::Read(path), "new");
    EXPECT_EQ(VelkorTest::TempDir::Mode(path), 0640u);

    const std::string binary = Bytes(10000);
    Filesystem::WriteFileAtomic(path.string(), binary);
    EXPECT_EQ(Filesystem::ReadFile(path.string()), binary);

    Filesystem::WriteFileAtomic(path.string(), "");
    EXPECT_EQ(fs::file_size(path), 0u);
    EXPECT_EQ(VelkorTest::TempDir::Entries(tmp.Path()), std::vector<std::string>{"data.xml"});
}

TEST_F(FilesystemTest, WriteFileAtomicGivesANewFileTheDefaultPermissions)
{
    const mode_t mask = ::umask(027);
    const fs::path path = tmp / "new.xml";
    Filesystem::WriteFileAtomic(path.string(), "content");
    const mode_t mode = VelkorTest::TempDir::Mode(path);
    ::umask(mask);
    EXPECT_EQ(mode, 0640u);
    EXPECT_EQ(TempDir::Read(path), "content");

    // a relative path writes into the working directory's folder
    const fs::path previous = fs::current_path();
    fs::current_path(tmp.Path());
    Filesystem::WriteFileAtomic("relative.txt", "r");
    fs::current_path(previous);
    EXPECT_EQ(TempDir::Read(tmp / "relative.txt"), "r");
}

TEST_F(FilesystemTest, WriteFileAtomicReportsAFolderItCannotWriteTo)
{
    tmp.Write("plain", "a file, not a folder");
    for (const std::string name : {"missing/x.xml", "plain/x.xml"}) {
        try {
            Filesystem::WriteFileAtomic((tmp / name).string(), "content");
            FAIL() << name << ": no exception";
        } catch (const std::system_error& e) {
            EXPECT_NE(std::string(e.what()).find("Could not create temporary file for"), std::string::npos)
                << e.what();
        }
    }
    EXPECT_EQ(VelkorTest::TempDir::Entries(tmp.Path()), std::vector<std::string>{"plain"});
}

TEST_F(FilesystemTest, WriteFileAtomicOverAFolderFailsAndLeavesNoTemporaryFile)
{
    fs::create_directories(tmp / "target.xml" / "inner");
    EXPECT_THROW(Filesystem::WriteFileAtomic((tmp / "target.xml").string(), "content"), std::system_error);
    EXPECT_EQ(VelkorTest::TempDir::Entries(tmp.Path()), std::vector<std::string>{"target.xml"});
    EXPECT_TRUE(fs::is_directory(tmp / "target.xml" / "inner")); // the folder is untouched
}

TEST_F(FilesystemTest, WriteFileAtomicThatCannotWriteKeepsTheOldFile)
{
    // A separate process whose file size limit stops the write half-way.
    TempDir work;
    const std::string old = Bytes(3000);
    const fs::path target = work.Write("Data/vars.xml", old);
    const auto result =
        VelkorTest::RunProgram("foundation_log_helper", {"write-limited", target.string(), "100000", "200000"},
                               work.Path());
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_NE(result.out.find("failed: Could not write temporary file for '" + target.string() + "'"),
              std::string::npos)
        << result.out;
    EXPECT_EQ(Filesystem::ReadFile(target.string()), old);
    EXPECT_EQ(VelkorTest::TempDir::Entries(work / "Data"), std::vector<std::string>{"vars.xml"});
}

TEST_F(FilesystemTest, MoveAsideAsBadKeepsTheFileAndLogsIt)
{
    const fs::path path = tmp.Write("userFrames.xml", "<broken");
    tmp.Write("userFrames.xml.bad", "older broken file");
    VelkorTest::LogCapture capture;

    EXPECT_TRUE(Filesystem::MoveAsideAsBad(path.string()));
    EXPECT_FALSE(fs::exists(path));
    EXPECT_EQ(TempDir::Read(tmp / "userFrames.xml.bad"), "<broken");
    const auto entries = capture.Lines();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0], "WARN Filesystem: unreadable file '" + path.string() + "' moved aside to '" +
                              path.string() + ".bad'");

    // nothing to move: no log line
    EXPECT_FALSE(Filesystem::MoveAsideAsBad(path.string()));
    EXPECT_TRUE(capture.Lines().empty());

    // a file that cannot be moved is reported
    fs::create_directories(tmp / "x.xml.bad" / "inner");
    tmp.Write("x.xml", "x");
    EXPECT_FALSE(Filesystem::MoveAsideAsBad((tmp / "x.xml").string()));
    const auto failure = capture.Lines();
    ASSERT_EQ(failure.size(), 1u);
    EXPECT_EQ(failure[0].rfind("ERROR Filesystem: could not move unreadable file '", 0), 0u) << failure[0];
    EXPECT_EQ(TempDir::Read(tmp / "x.xml"), "x");
}

// A FIFO, a folder or a link to a device in place of a file: every way of
// reading returns at once with the reader's "cannot open" outcome and one
// ERROR line naming the path.
TEST_F(FilesystemTest, SpecialFilesAreRefusedAtOnce)
{
    using VelkorTest::SpecialFile;
    const fs::path path = tmp / "special.xml";
    for (const SpecialFile kind : VelkorTest::SpecialFiles()) {
        SCOPED_TRACE(VelkorTest::SpecialFileName(kind));
        VelkorTest::MakeSpecialFile(path, kind);
        VelkorTest::LogCapture capture;
        const std::string refused = "ERROR " + path.string() + " is not a regular file";

        std::string content = "old";
        EXPECT_EQ(Filesystem::ReadRegularFile(path.string(), content), Filesystem::ReadStatus::NotRegular);
        EXPECT_EQ(content, "");
        EXPECT_EQ(capture.Lines(), std::vector<std::string>{refused});

        try {
            Filesystem::ReadFile(path.string());
            ADD_FAILURE() << "no exception";
        } catch (const std::ios_base::failure& e) {
            EXPECT_NE(std::string(e.what()).find("file does not exist"), std::string::npos) << e.what();
        }
        tinyxml2::XMLDocument doc;
        EXPECT_EQ(Filesystem::LoadXmlFile(doc, path.string()), tinyxml2::XML_ERROR_FILE_COULD_NOT_BE_OPENED);
        EXPECT_EQ(capture.Lines(), (std::vector<std::string>{refused, refused}));
    }

    // A missing file is the caller's to report.
    VelkorTest::LogCapture capture;
    std::string content;
    EXPECT_EQ(Filesystem::ReadRegularFile((tmp / "missing").string(), content), Filesystem::ReadStatus::Missing);
    tinyxml2::XMLDocument doc;
    EXPECT_EQ(Filesystem::LoadXmlFile(doc, (tmp / "missing").string()), tinyxml2::XML_ERROR_FILE_NOT_FOUND);
    EXPECT_TRUE(capture.Lines().empty());
}

TEST_F(FilesystemTest, ReadRegularFileCapsTheSize)
{
    VelkorTest::LogCapture capture;
    std::string content;
    const fs::path ten = tmp.Write("ten", "0123456789");
    EXPECT_EQ(Filesystem::ReadRegularFile(ten.string(), content, 10), Filesystem::ReadStatus::Ok);
    EXPECT_EQ(content, "0123456789");
    EXPECT_EQ(Filesystem::ReadRegularFile(ten.string(), content, 9), Filesystem::ReadStatus::TooLarge);
    EXPECT_EQ(content, "");
    EXPECT_EQ(capture.Lines(), std::vector<std::string>{"ERROR " + ten.string() + " is larger than 9 bytes"});

    // The default cap, 16 MiB: a (sparse) file of one byte more is refused
    // without being read; procfs files report no size and are read whole.
    const fs::path huge = tmp / "huge";
    tmp.Write("huge", "");
    fs::resize_file(huge, Filesystem::MAX_READ_FILE_BYTES + 1);
    EXPECT_EQ(Filesystem::ReadRegularFile(huge.string(), content), Filesystem::ReadStatus::TooLarge);
    EXPECT_THROW(Filesystem::ReadFile(huge.string()), std::ios_base::failure);
    EXPECT_EQ(Filesystem::ReadRegularFile("/proc/self/status", content), Filesystem::ReadStatus::Ok);
    EXPECT_NE(content.find("Umask:"), std::string::npos);
}

TEST(FilesystemUmaskTest, UmaskLineOrWarnedDefault)
{
    struct Case {
        const char* status;
        mode_t mask;
        bool warned;
    };
    const Case cases[] = {
        {"Name:\tx\nUmask:\t0027\nState:\tR\n", 027, false},
        {"Umask:\t0002\n", 002, false},
        {"Name:\tx\nUmask:  0077  \n", 077, false},
        {"Name:\tx\nState:\tR\n", 022, true},
        {"Name:\tx\nUmask:\tzz\n", 022, true},
        {"Name:\tx\nUmask:\t\n", 022, true},
        {"Name:\tx\nUmask:\t01000\n", 022, true},
        {"Name:\tx\nUmask:\t99999999999999999999\n", 022, true},
        {"", 022, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        VelkorTest::LogCapture capture;
        EXPECT_EQ(Filesystem::UmaskFromStatus(c.status), c.mask);
        const std::vector<std::string> expected =
            c.warned ? std::vector<std::string>{"WARN Filesystem: no umask in /proc/self/status, new files get umask 022"}
                     : std::vector<std::string>{};
        EXPECT_EQ(capture.Lines(), expected);
    }
}

} // namespace

TEST_F(FilesystemTest, WriteFileAtomicThroughAGivenTemporaryPathTellsTheFailedStep)
{
    const std::string target = (tmp / "project.prj").string();
    const std::string temporary = target + "_tmp";
    tmp.Write("project.prj", "old");

    Filesystem::WriteFileAtomic(target, "new", temporary);
    EXPECT_EQ(TempDir::Read(target), "new");
    EXPECT_EQ(VelkorTest::TempDir::Entries(tmp.Path()), std::vector<std::string>{"project.prj"});

    // Something already at the temporary path is neither used nor removed.
    fs::create_directories(tmp / "project.prj_tmp" / "inner");
    try {
        Filesystem::WriteFileAtomic(target, "newer", temporary);
        FAIL() << "no exception";
    } catch (const Filesystem::AtomicWriteError& e) {
        EXPECT_EQ(e.GetStep(), Filesystem::AtomicWriteStep::CreateTemporary) << e.what();
    }
    EXPECT_EQ(TempDir::Read(target), "new");
    EXPECT_TRUE(fs::is_directory(tmp / "project.prj_tmp" / "inner"));
    fs::remove_all(tmp / "project.prj_tmp");

    // A target that cannot be replaced keeps its place; the temporary file goes.
    fs::create_directories(tmp / "folder.prj" / "inner");
    try {
        Filesystem::WriteFileAtomic((tmp / "folder.prj").string(), "x", (tmp / "folder.prj_tmp").string());
        FAIL() << "no exception";
    } catch (const Filesystem::AtomicWriteError& e) {
        EXPECT_EQ(e.GetStep(), Filesystem::AtomicWriteStep::ReplaceTarget) << e.what();
    }
    EXPECT_EQ(VelkorTest::TempDir::Entries(tmp.Path()), (std::vector<std::string>{"folder.prj", "project.prj"}));
}

namespace {

TEST_F(FilesystemTest, WriteFileAtomicThroughALinkWritesItsTargetAndTheLinkStays)
{
    // A relative link to a link in another folder, and a link to a file not yet there.
    tmp.Write("real/config.xml", "old");
    fs::create_directory(tmp / "links");
    fs::create_symlink("../real/config.xml", tmp / "links" / "middle.xml");
    fs::create_symlink(tmp / "links" / "middle.xml", tmp / "config.xml");
    fs::create_symlink("fresh-target.xml", tmp / "fresh.xml");

    EXPECT_EQ(Filesystem::ResolveLinks((tmp / "config.xml").string()),
              (tmp / "links" / ".." / "real" / "config.xml").string());
    Filesystem::WriteFileAtomic((tmp / "config.xml").string(), "new");
    Filesystem::WriteFileAtomic((tmp / "fresh.xml").string(), "made");

    EXPECT_TRUE(fs::is_symlink(tmp / "config.xml"));
    EXPECT_TRUE(fs::is_symlink(tmp / "links" / "middle.xml"));
    EXPECT_EQ(TempDir::Read(tmp / "real" / "config.xml"), "new");
    EXPECT_TRUE(fs::is_symlink(tmp / "fresh.xml"));
    EXPECT_EQ(TempDir::Read(tmp / "fresh-target.xml"), "made");
    EXPECT_EQ(VelkorTest::TempDir::Entries(tmp / "real"), std::vector<std::string>{"config.xml"});
    EXPECT_EQ(Filesystem::ResolveLinks((tmp / "none.xml").string()), (tmp / "none.xml").string());
}

TEST_F(FilesystemTest, StaleTemporariesOfOursAreRemovedAndNothingElse)
{
    tmp.Write("Data/robot.xml", "config");
    const std::vector<std::string> stale = {"robot.xml.tmp.a1B2c3", "robot.xml.tmp.XXXXXX", "robot.xml_tmp"};
    const std::vector<std::string> kept = {"robot.xml.tmp.abc", "robot.xml.tmp.abcdefg", "other.xml.tmp.a1B2c3",
                                           "robot.xml.bad", "xrobot.xml.tmp.a1B2c3"};
    for (const std::string& name : stale)
        tmp.Write("Data/" + name, "partial");
    for (const std::string& name : kept)
        tmp.Write("Data/" + name, "someone else's");
    // A folder or a link of that name is no file of ours.
    fs::create_directory(tmp / "Data" / "robot.xml.tmp.folder");
    fs::create_symlink("robot.xml.bad", tmp / "Data" / "robot.xml.tmp.linked");

    VelkorTest::LogCapture log;
    EXPECT_EQ(Filesystem::RemoveStaleTemporaries((tmp / "Data" / "robot.xml").string(), "_tmp"), 3);
    std::vector<std::string> expected = kept;
    expected.insert(expected.end(), {"robot.xml", "robot.xml.tmp.folder", "robot.xml.tmp.linked"});
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(VelkorTest::TempDir::Entries(tmp / "Data"), expected);
    std::vector<std::string> lines;
    for (const std::string& name : stale)
        lines.push_back("Filesystem: removed stale temporary file '" + (tmp / "Data" / name).string() + "'");
    std::vector<std::string> logged = log.Texts(Velkor::Logging::INFO);
    std::sort(logged.begin(), logged.end());
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(logged, lines);

    // Without a fixed suffix only the unique names are ours; a missing folder is no error.
    tmp.Write("Data/robot.xml_tmp", "partial");
    EXPECT_EQ(Filesystem::RemoveStaleTemporaries((tmp / "Data" / "robot.xml").string()), 0);
    EXPECT_EQ(Filesystem::RemoveStaleTemporaries((tmp / "Missing" / "robot.xml").string()), 0);
}

} // namespace
