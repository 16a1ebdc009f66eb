/*
 * Checks how log lines reach a console: which output a level goes to, how a line is laid out, and
 * what happens when an output is full or its reader has gone. The first tests write to string
 * streams; the later ones use C streams over files and pipes, where buffering and refused writes
 * can occur. Most go through Write, which adds time and level; the last calls PutLine with
 * finished lines to see its return value.
 */
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/CommandLineLogWriter.h"
#include "support/TempDir.h"

#include <unistd.h>

namespace {

using namespace Velkor::Logging;

TEST(CommandLineLogWriterTest, ErrorAndFatalGoToStandardErrorTheRestToStandardOutput)
{
    // APP_ERROR goes to standard output despite its name; only ERROR and FATAL count as errors
    // here.
    const std::vector<std::pair<LogLevel, bool>> cases = {
        {DEBUG, false}, {APP_INFO, false}, {APP_ERROR, false}, {INFO, false},
        {WARN, false},  {ERROR, true},     {FATAL, true},
    };
    for (const auto& [level, toErr] : cases) {
        std::ostringstream out, err;
        CommandLineLogWriter writer(out, err);
        // The percent sign must come out unchanged, so the text cannot be used as a format string.
        writer.Write("text 100%", level);
        const std::string line = toErr ? err.str() : out.str();
        EXPECT_EQ((toErr ? out : err).str(), "") << LogLevelToString(level);
        EXPECT_TRUE(std::regex_match(line, std::regex(R"(^\d\d:\d\d:\d\d\.\d{3}\t)" + LogLevelToString(level) +
                                                      ":\ttext 100%\n$")))
            << line;
    }
}

TEST(CommandLineLogWriterTest, ATextWithANewlineSpansTwoLines)
{
    std::ostringstream out, err;
    CommandLineLogWriter writer(out, err);
    // The newline is not escaped and the second line gets no time or level, so one entry can take
    // several lines of output.
    writer.Write("first\nsecond", INFO);
    EXPECT_TRUE(std::regex_match(out.str(), std::regex(R"(^\d\d:\d\d:\d\d\.\d{3}\tINFO:\tfirst\nsecond\n$)")))
        << out.str();
}

// The console's C streams, here two files: text another part of the program
// left in a stream's buffer goes out before the line, and lines of several
// threads, short and longer than the writer's stack room, arrive whole.
TEST(CommandLineLogWriterTest, OnCStreamsEveryLineArrivesWholeAndAfterWhatWasBufferedBefore)
{
    VelkorTest::TempDir tmp;
    std::FILE* out = std::fopen((tmp / "out.txt").c_str(), "w");
    std::FILE* err = std::fopen((tmp / "err.txt").c_str(), "w");
    ASSERT_TRUE(out != nullptr && err != nullptr);
    CommandLineLogWriter writer(out, err);

    // A stream on a regular file is normally fully buffered, so this text is still in memory when
    // the writer is called. A line sent past that buffer without a flush would land ahead of it.
    std::fputs("buffered before\n", out);
    writer.Write("first", INFO);
    std::fputs("buffered error\n", err);
    writer.Write("failed", FATAL);

    constexpr int Threads = 4, PerThread = 500;
    // Three times the stack room, so these entries cannot fit in it.
    const std::string longText(3 * ILogWriter::LINE_ROOM, 'x');
    std::vector<std::thread> threads;
    for (int t = 0; t < Threads; ++t)
        threads.emplace_back([&writer, &longText, t] {
            // Odd entries go to the error file and even ones to the output file. Each 50th entry
            // is long and always even, so the 10 long entries per thread all compete with short
            // ones in the output file.
            for (int i = 0; i < PerThread; ++i)
                writer.Write("thread " + std::to_string(t) + " entry " + std::to_string(i) +
                                 (i % 50 == 0 ? " " + longText : ""),
                             i % 2 ? ERROR : WARN);
        });
    for (auto& thread : threads)
        thread.join();
    std::fclose(out);
    std::fclose(err);

    // The second group is the entry's text, which serves as the key for counting.
    const std::regex layout(R"(^\d\d:\d\d:\d\d\.\d{3}\t(WARN|ERROR|INFO|FATAL):\t(.*)$)");
    std::map<std::string, int> seen;
    for (const char* name : {"out.txt", "err.txt"}) {
        std::istringstream in(VelkorTest::TempDir::Read(tmp / name));
        std::string line;
        std::getline(in, line);
        EXPECT_EQ(line, name == std::string("out.txt") ? "buffered before" : "buffered error");
        std::getline(in, line);
        EXPECT_TRUE(std::regex_match(line, std::regex(name == std::string("out.txt") ? R"(.*\tINFO:\tfirst)"
                                                                                      : R"(.*\tFATAL:\tfailed)")))
            << line;
        while (std::getline(in, line)) {
            std::smatch match;
            ASSERT_TRUE(std::regex_match(line, match, layout)) << name << ": " << line.substr(0, 80);
            const bool isError = match[1] == "ERROR";
            EXPECT_EQ(isError, name == std::string("err.txt")) << line.substr(0, 80);
            ++seen[match[2]];
        }
    }
    // 4 threads with 500 entries each give 2000 distinct texts; together with a count of 1 for
    // each, this rules out lost, doubled and mixed lines.
    ASSERT_EQ(seen.size(), static_cast<std::size_t>(Threads * PerThread));
    for (const auto& [text, count] : seen)
        EXPECT_EQ(count, 1) << text.substr(0, 80);
    EXPECT_EQ(seen.count("thread 3 entry 450 " + longText), 1u);
}

// A console that takes nothing for a while (a full non-blocking pipe) loses
// the lines of that while, without blocking, and gets every later one.
TEST(CommandLineLogWriterTest, AConsoleThatTakesNothingLosesOnlyTheLinesOfThatWhile)
{
    int ends[2];
    // Non-blocking at both ends: a full pipe refuses a write instead of stalling the test, and the
    // draining loop ends when the pipe is empty.
    ASSERT_EQ(::pipe2(ends, O_NONBLOCK | O_CLOEXEC), 0);
    std::FILE* out = ::fdopen(ends[1], "w");
    ASSERT_NE(out, nullptr);
    CommandLineLogWriter writer(out, out);
    const std::string filler(4096, 'f');
    // Halving the size from 4096 down to 1 fills what larger writes leave over, until not even a
    // single byte is accepted.
    for (std::size_t size = filler.size(); size > 0; size /= 2)
        while (::write(ends[1], filler.data(), size) > 0) {
        }
    writer.Write("while full", INFO);

    char buffer[4096];
    while (::read(ends[0], buffer, sizeof buffer) > 0) {
    }
    writer.Write("after", INFO);
    // Must hold only the later line: a refused line left in the stream's buffer would show up in
    // front of it.
    const ssize_t got = ::read(ends[0], buffer, sizeof buffer);
    ASSERT_GT(got, 0);
    EXPECT_TRUE(std::regex_match(std::string(buffer, static_cast<std::size_t>(got)),
                                 std::regex(R"(^\d\d:\d\d:\d\d\.\d{3}\tINFO:\tafter\n$)")));
    // Also closes ends[1], which the stream took over, so only the read end is closed separately.
    std::fclose(out);
    ::close(ends[0]);
}

// A stream whose reader is gone (EPIPE; SIGPIPE ignored as the controller
// ignores it) is said once and written no more; the other stream goes on.
TEST(CommandLineLogWriterTest, AStreamWhoseReaderIsGoneIsSaidOnceAndWrittenNoMore)
{
    // The signal's handling belongs to the whole process, so the previous action is kept and
    // restored at the end. By default SIGPIPE would end the test program.
    struct sigaction ignore {}, previous {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &previous), 0);
    int outEnds[2];
    int errEnds[2];
    ASSERT_EQ(::pipe2(outEnds, O_CLOEXEC), 0);
    // Non-blocking, so that the read below returns even if no line has arrived.
    ASSERT_EQ(::pipe2(errEnds, O_CLOEXEC | O_NONBLOCK), 0);
    std::FILE* out = ::fdopen(outEnds[1], "w");
    std::FILE* err = ::fdopen(errEnds[1], "w");
    ASSERT_NE(out, nullptr);
    ASSERT_NE(err, nullptr);
    CommandLineLogWriter writer(out, err);
    EXPECT_EQ(writer.PutLine("first\n", INFO), nullptr);
    ::close(outEnds[0]);
    // The first write after the reader closed returns the stream's name; the next one returns null
    // again, although that stream is still dead.
    const char* gone = writer.PutLine("second\n", INFO);
    ASSERT_NE(gone, nullptr);
    EXPECT_STREQ(gone, "standard output");
    EXPECT_EQ(writer.PutLine("third\n", WARN), nullptr);
    EXPECT_EQ(writer.PutLine("failed\n", ERROR), nullptr);
    char buffer[64];
    const ssize_t got = ::read(errEnds[0], buffer, sizeof buffer);
    // A failed read gives -1, which would turn into a huge length; clamping it to 0 makes the
    // comparison fail normally.
    EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(std::max<ssize_t>(got, 0))), "failed\n");
    std::fclose(out);
    std::fclose(err);
    ::close(errEnds[0]);
    ::sigaction(SIGPIPE, &previous, nullptr);
}

} // namespace
