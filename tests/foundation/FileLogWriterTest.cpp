#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "foundation/FileLogWriter.h"
#include "foundation/Log.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

namespace {

namespace fs = std::filesystem;
using namespace Velkor::Logging;
using VelkorTest::TempDir;

constexpr std::size_t HeaderLines = 6;
const std::regex EntryLine(R"(^(\d+d )?\d\d:\d\d:\d\d\.\d{3}\tINFO:\t(.*)$)");

std::vector<std::string> Lines(const fs::path& path)
{
    std::vector<std::string> lines;
    std::istringstream in(TempDir::Read(path));
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// The texts of the entry lines after the header; fails on a line out of layout.
std::vector<std::string> EntryTexts(const fs::path& path)
{
    const auto lines = Lines(path);
    EXPECT_GE(lines.size(), HeaderLines) << path;
    EXPECT_EQ(lines.empty() ? "" : lines[0], "Velkor log file") << path;
    std::vector<std::string> texts;
    for (std::size_t i = HeaderLines; i < lines.size(); ++i) {
        std::smatch match;
        if (std::regex_match(lines[i], match, EntryLine))
            texts.push_back(match[2]);
        else
            ADD_FAILURE() << path << " line " << i << ": [" << lines[i] << "]";
    }
    return texts;
}

class FileLogWriterTest : public VelkorTest::TempDirTest {
protected:
    std::string Folder() const { return tmp.Path().string(); }
    fs::path File(int number) const { return tmp / ("log0" + std::to_string(number) + ".txt"); }

    static void WriteEntries(FileLogWriter& writer, int from, int to)
    {
        for (int i = from; i <= to; ++i)
            writer.Write("entry " + std::to_string(i), INFO);
    }
};

TEST_F(FileLogWriterTest, NamesTheFilesFromTheirIndex)
{
    FileLogWriter writer(Folder());
    EXPECT_EQ(writer.GetFileName(0), Folder() + "/log01.txt");
    EXPECT_EQ(writer.GetFileName(4), Folder() + "/log05.txt");
}

TEST_F(FileLogWriterTest, The5000thEntryEndsAFileAndThe5001stStartsTheNext)
{
    FileLogWriter writer(Folder());
    WriteEntries(writer, 1, 5001);

    const auto full = EntryTexts(File(2));
    ASSERT_EQ(full.size(), 5000u);
    EXPECT_EQ(full.front(), "entry 1");
    EXPECT_EQ(full.back(), "entry 5000");
    EXPECT_EQ(EntryTexts(File(1)), std::vector<std::string>{"entry 5001"});

    // the start-up time is that of the writer in every file
    EXPECT_EQ(Lines(File(1))[1], Lines(File(2))[1]);
    EXPECT_EQ(Lines(File(1))[1].rfind("Startup time: ", 0), 0u);
    EXPECT_FALSE(fs::exists(File(3)));
}

// Held until Start, the writer keeps one file's worth of entries in memory
// and drops the rest; Start writes them in order and rotates as usual.
TEST_F(FileLogWriterTest, AHeldWriterKeepsTheFirst5000EntriesUntilItStarts)
{
    FileLogWriter writer(Folder(), true);
    WriteEntries(writer, 1, 5002);
    EXPECT_TRUE(fs::is_empty(tmp.Path()));
    writer.Start();
    writer.Start(); // only once
    WriteEntries(writer, 5003, 5003);

    const auto held = EntryTexts(File(2));
    ASSERT_EQ(held.size(), 5000u);
    EXPECT_EQ(held.front(), "entry 1");
    EXPECT_EQ(held.back(), "entry 5000");
    EXPECT_EQ(EntryTexts(File(1)), std::vector<std::string>{"entry 5003"});
    EXPECT_FALSE(fs::exists(File(3)));
}

// A line that another descriptor appends to the log file meanwhile (the
// crash handler's, which opens the file by its name) is never written over:
// the writer's next entries go after it. So in a fresh log01.txt, and in one
// started over where it was (log01.txt could not be moved away).
TEST_F(FileLogWriterTest, ALineAppendedByAnotherDescriptorStaysBeforeTheNextEntries)
{
    for (const bool moved : {true, false}) {
        SCOPED_TRACE(moved);
        const TempDir folder;
        if (!moved) {
            folder.Write("log01.txt", "an older run\n");
            for (const char* name : {"log02.txt/keep", "log03.txt/keep", "log04.txt/keep", "log05.txt/keep"})
                folder.Write(name, "x");
        }
        const fs::path file = folder / "log01.txt";
        VelkorTest::CaptureStderr(); // the reports of the failed moves
        FileLogWriter writer(folder.Path().string());
        testing::internal::GetCapturedStderr();
        WriteEntries(writer, 1, 1);
        const int other = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        ASSERT_GE(other, 0);
        const std::string crash = "00:00:01.000\tFATAL:\tCrash (SIGSEGV): the drives' stop frames went out, 0 of 0\n";
        EXPECT_EQ(::write(other, crash.data(), crash.size()), static_cast<ssize_t>(crash.size()));
        ::close(other);
        WriteEntries(writer, 2, 2);

        const auto lines = Lines(file);
        ASSERT_GE(lines.size(), 3u) << TempDir::Read(file);
        EXPECT_TRUE(lines[lines.size() - 3].ends_with("\tINFO:\tentry 1")) << TempDir::Read(file);
        EXPECT_EQ(lines[lines.size() - 2] + "\n", crash) << TempDir::Read(file);
        EXPECT_TRUE(lines[lines.size() - 1].ends_with("\tINFO:\tentry 2")) << TempDir::Read(file);
    }
}

TEST_F(FileLogWriterTest, RotationErrorsGoIntoTheOpenFileAndToStandardError)
{
    FileLogWriter writer(Folder());
    tmp.Write("log05.txt/keep", "x");
    tmp.Write("log04.txt", "marker 4\n");

    VelkorTest::CaptureStderr();
    WriteEntries(writer, 1, 5000);
    const std::string err = testing::internal::GetCapturedStderr();

    const std::string deleteReport = "LOGGING ERROR: Failed to delete log file '" + File(5).string() +
                                     "': " + std::strerror(ENOTEMPTY);
    const std::string moveReport = "LOGGING ERROR: Failed to move log file '" + File(4).string() + "' to '" +
                                   File(5).string() + "': " + std::strerror(EISDIR);
    EXPECT_EQ(err, deleteReport + "\n" + moveReport + "\n");

    // the full file, now log02.txt, ends with the two reports
    const auto lines = Lines(File(2));
    ASSERT_EQ(lines.size(), HeaderLines + 5000 + 2);
    EXPECT_EQ(lines[lines.size() - 2], deleteReport);
    EXPECT_EQ(lines[lines.size() - 1], moveReport);
    EXPECT_EQ(TempDir::Read(File(4)), "marker 4\n");
    EXPECT_TRUE(EntryTexts(File(1)).empty());
}

// While entries are lost, standard error gets the first loss and then at most
// one count a minute; the entries lost until the file works again are named
// in it once, before the first entry that reaches it.
class LostEntriesTest : public FileLogWriterTest {
protected:
    static void ExpectSaidOnceThenCounted(const std::string& err, const std::string& first,
                                          std::chrono::steady_clock::duration took)
    {
        std::vector<std::string> lines;
        std::istringstream in(err);
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines[0], first);
        for (std::size_t i = 1; i < lines.size(); ++i)
            EXPECT_TRUE(std::regex_match(lines[i], std::regex(first + R"re( \(\d+ more entries lost\))re")))
                << lines[i];
        const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(took).count();
        EXPECT_LE(lines.size(), static_cast<std::size_t>(2 + minutes)) << err;
    }

    // Entries until the file works again: the note of the loss (at line
    // noteAt of log01.txt), then the entries from the one that found the
    // file working.
    void ExpectWrittenAgain(FileLogWriter& writer, int lostBefore, std::size_t noteAt = HeaderLines)
    {
        VelkorTest::CaptureStderr();
        WriteEntries(writer, 10001, 10100); // the 100th lost entry tries again at the latest
        const std::string err = testing::internal::GetCapturedStderr();
        const std::regex noteText(R"(Writing to the log file again; (\d+) entries could not be written to it)");
        std::smatch match;
        ASSERT_TRUE(std::regex_search(err, match, noteText)) << err;
        EXPECT_EQ(err, "LOGGING: " + match.str(0) + "\n");
        const int lost = std::stoi(match[1]);
        EXPECT_GE(lost, lostBefore);
        EXPECT_LT(lost, lostBefore + 100);

        const auto lines = Lines(File(1));
        ASSERT_GE(lines.size(), noteAt + 2);
        EXPECT_EQ(lines[0], "Velkor log file");
        EXPECT_NE(lines[noteAt].find("\tWARN:\t" + match.str(0)), std::string::npos) << lines[noteAt];
        const int firstWritten = 10001 + (lost - lostBefore);
        ASSERT_EQ(lines.size(), noteAt + 1 + static_cast<std::size_t>(10101 - firstWritten));
        EXPECT_NE(lines[noteAt + 1].find("\tINFO:\tentry " + std::to_string(firstWritten)), std::string::npos);
        EXPECT_NE(lines.back().find("\tINFO:\tentry 10100"), std::string::npos);
    }
};

TEST_F(LostEntriesTest, WithoutAFileTheLossIsSaidOnceThenCountedAndTheFileOpensAgainWhenItCan)
{
    for (int i = 1; i <= 5; ++i)
        tmp.Write("log0" + std::to_string(i) + ".txt/keep", "folder " + std::to_string(i));

    VelkorTest::CaptureStderr();
    FileLogWriter writer(Folder());
    const std::string startErr = testing::internal::GetCapturedStderr();
    EXPECT_NE(startErr.find("Failed to open log file\n"), std::string::npos) << startErr;

    const auto begin = std::chrono::steady_clock::now();
    VelkorTest::CaptureStderr();
    WriteEntries(writer, 1, 10000);
    ExpectSaidOnceThenCounted(testing::internal::GetCapturedStderr(),
                              "LOGGING ERROR: Failed to write to log file: file is not open",
                              std::chrono::steady_clock::now() - begin);

    fs::remove_all(File(1)); // the cause is gone
    ExpectWrittenAgain(writer, 10000);
    // the older files were not shifted
    for (int i = 2; i <= 5; ++i)
        EXPECT_EQ(TempDir::Read(File(i) / "keep"), "folder " + std::to_string(i));
}

TEST_F(LostEntriesTest, AFullDeviceIsSaidOnceThenCountedAndTheFileIsWrittenAgainWhenThereIsRoom)
{
    if (!fs::exists("/dev/full"))
        GTEST_SKIP() << "no /dev/full";
    // log01.txt leads to a device on which every write fails for want of room
    // (ENOSPC); folders named log02.txt … log05.txt keep it from being moved
    // away at start.
    fs::create_symlink("/dev/full", File(1));
    for (int i = 2; i <= 5; ++i)
        tmp.Write("log0" + std::to_string(i) + ".txt/keep", "x");

    VelkorTest::CaptureStderr();
    FileLogWriter writer(Folder());
    const std::string startErr = testing::internal::GetCapturedStderr();
    EXPECT_NE(startErr.find("LOGGING ERROR: Failed to move log file '" + File(1).string() + "' to '" +
                            File(2).string() + "': " + std::strerror(EISDIR) + "\n"),
              std::string::npos)
        << startErr;

    const auto begin = std::chrono::steady_clock::now();
    VelkorTest::CaptureStderr();
    WriteEntries(writer, 1, 10000);
    ExpectSaidOnceThenCounted(testing::internal::GetCapturedStderr(),
                              "LOGGING ERROR: Failed to write to log file: stream is bad",
                              std::chrono::steady_clock::now() - begin);

    // Room again: log01.txt is an ordinary file from now on, and it ends in
    // a line the full disk cut short.
    fs::remove(File(1));
    const std::string cut = "00:00:01.000\tINFO:\tentry 0 cut sh";
    tmp.Write("log01.txt", "Velkor log file\n1\n2\n3\n4\n\n" + cut);
    ExpectWrittenAgain(writer, 10000, HeaderLines + 1);
    EXPECT_EQ(Lines(File(1))[HeaderLines], cut);
    for (int i = 2; i <= 5; ++i)
        EXPECT_EQ(TempDir::Read(File(i) / "keep"), "x");
}

TEST_F(FileLogWriterTest, EightThreadsWriteWholeLinesAndFullFiles)
{
    auto file = std::make_shared<FileLogWriter>(Folder());
    Velkor::Log log(DEBUG, {file}, nullptr);
    constexpr int Threads = 8, PerThread = 2000;
    // Some lines are longer than the room a writer has on its stack.
    const std::string longTail = " " + std::string(2 * ILogWriter::LINE_ROOM, 'y');
    std::vector<std::thread> threads;
    for (int t = 0; t < Threads; ++t)
        threads.emplace_back([&log, &longTail, t] {
            for (int i = 0; i < PerThread; ++i)
                log.addInternal(INFO, "thread %d entry %d%s", t, i, i % 100 == 50 ? longTail.c_str() : "");
        });
    for (auto& thread : threads)
        thread.join();

    // 16000 entries: three full files and 1000 lines in log01.txt; each
    // thread's entries in the order it wrote them, oldest file first.
    std::set<std::string> all;
    std::size_t total = 0;
    std::vector<int> next(Threads, 0);
    for (int n = 4; n >= 1; --n) {
        const auto texts = EntryTexts(File(n));
        EXPECT_EQ(texts.size(), n == 1 ? 1000u : 5000u) << n;
        total += texts.size();
        all.insert(texts.begin(), texts.end());
        for (const std::string& text : texts) {
            int thread = -1;
            int entry = -1;
            if (std::sscanf(text.c_str(), "thread %d entry %d", &thread, &entry) != 2 || thread < 0 ||
                thread >= Threads) {
                ADD_FAILURE() << text;
                continue;
            }
            EXPECT_EQ(next[static_cast<std::size_t>(thread)]++, entry) << "log0" << n << ".txt: " << text;
        }
    }
    EXPECT_EQ(total, static_cast<std::size_t>(Threads * PerThread));
    EXPECT_EQ(all.size(), static_cast<std::size_t>(Threads * PerThread));
    EXPECT_TRUE(all.count("thread 7 entry 1999"));
    EXPECT_TRUE(all.count("thread 7 entry 1950" + longTail));
}

} // namespace
