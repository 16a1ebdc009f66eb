/*
 * Checks the logger from two sides. Tests inside this process give a Log a RecordingWriter and
 * compare the stored text and level pairs, which covers formatting, level filtering and writer
 * order without touching a file. The LogProcessTest cases run a helper program in a temporary
 * folder and then read back its exit code, both console streams and the log files, because
 * rotation at start and output at process end need a process of their own. Log files are read
 * after the helper has ended, and entries in log01.txt start at index 6, behind a six-line header.
 */
#include <chrono>
#include <climits>
#include <cstring>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "support/RunProgram.h"
#include "foundation/CanId.h"
#include "foundation/CriLogWriter.h"
#include "foundation/ILogWriter.h"
#include "foundation/Log.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

namespace {

namespace fs = std::filesystem;
using Velkor::Log;
using Velkor::Hardware::CanId;
using namespace Velkor::Logging;
using VelkorTest::TempDir;

// The defaulted comparison lets whole vectors of entries be checked in one EXPECT_EQ, so a
// missing, extra or reordered entry fails as well as a wrong text.
struct Entry {
    std::string text;
    LogLevel level;
    bool operator==(const Entry&) const = default;
};

// GoogleTest finds this operator through the namespace of Entry, so it has to stay in the same
// namespace; without it a mismatch would be printed as raw bytes.
std::ostream& operator<<(std::ostream& os, const Entry& e)
{
    return os << LogLevelToString(e.level) << " [" << e.text << "]";
}

// Keeps what it is given in memory, in call order. Several writers may share one order list, to
// which each adds its name per entry; the list is not owned and must outlive the writers, and null
// means that no order is kept.
class RecordingWriter final : public ILogWriter {
public:
    explicit RecordingWriter(std::string name, std::vector<std::string>* order = nullptr)
        : m_Name(std::move(name)), m_Order(order) {}
    void Write(const std::string& text, LogLevel level) override
    {
        entries.push_back({text, level});
        if (m_Order)
            m_Order->push_back(m_Name);
    }
    std::vector<Entry> entries;

private:
    std::string m_Name;
    std::vector<std::string>* m_Order;
};

// A logger of its own whose only writer records the entries.
struct RecordingLog {
    // The member order matters: writer is declared before log and so is built first, which lets
    // the initialiser of log copy it into the writer list. Swapped, log would receive a pointer
    // that does not exist yet.
    explicit RecordingLog(LogLevel minimum = DEBUG)
        : writer(std::make_shared<RecordingWriter>("r")), log(minimum, {writer}, nullptr) {}
    std::shared_ptr<RecordingWriter> writer;
    Log log;
};

// A final newline does not produce an extra empty line, but an empty line in the middle counts:
// "a\n\nb\n" gives three elements and an empty text gives none. The line counts in the process
// tests rely on this.
std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// Matches an optional day count followed by hours, minutes, seconds and milliseconds. It carries
// no anchors, so callers put ^ and $ around the complete line.
const char* const TimePattern = R"((\d+d )?\d\d:\d\d:\d\d\.\d{3})";

TEST(LogTest, TimeTextIsAFunctionOfTheElapsedNanoseconds)
{
    constexpr std::int64_t ms = 1000000, s = 1000 * ms, min = 60 * s, h = 60 * min;
    // Fractions of a millisecond are cut off, not rounded: 59 s plus 999,900,000 ns is 59.9999 s
    // and must read 59.999, not roll over to the next minute. The day part appears from exactly 24
    // h on, so 100 h reads as 4 days and 4 hours, and one nanosecond less than 24 h still has no
    // day.
    const std::vector<std::pair<std::int64_t, std::string>> cases = {
        {0, "00:00:00.000"},
        {25 * h, "1d 01:00:00.000"},
        {59 * s + 999900 * 1000, "00:00:59.999"},
        {100 * h, "4d 04:00:00.000"},
        {h + 2 * min + 3 * s + 45 * ms, "01:02:03.045"},
        {24 * h - 1, "23:59:59.999"},
        {24 * h, "1d 00:00:00.000"},
        {1000 * 24 * h + 5 * ms, "1000d 00:00:00.005"},
    };
    for (const auto& [elapsed, text] : cases)
        EXPECT_EQ(ILogWriter::FormatElapsed(elapsed), text) << elapsed;
}

TEST(LogTest, LevelTexts)
{
    // The numbers fix the order of the levels, which the minimum level filter depends on. Values
    // on both sides of the range 0 to 6 must give a text too.
    const std::vector<std::pair<int, std::string>> cases = {
        {0, "DEBUG"}, {1, "APP_INFO"}, {2, "APP_ERROR"}, {3, "INFO"},   {4, "WARN"},
        {5, "ERROR"}, {6, "FATAL"},    {7, "UNKNOWN"},   {-1, "UNKNOWN"},
    };
    for (const auto& [value, text] : cases)
        EXPECT_EQ(LogLevelToString(static_cast<LogLevel>(value)), text) << value;
}

TEST(LogTest, PrintfEntriesFormatTheirArgumentsAsPrintfWould)
{
    RecordingLog r;
    const std::string cam = "cam1";
    // A std::string goes straight to %s here, which plain printf could not take, so the logger has
    // to convert its arguments before formatting.
    r.log.addInternal(ERROR, "Camera IFM O2D '%s' exception: %s", cam, "timeout");
    // CanId is a class type, yet %d has to print its number.
    r.log.addInternal(INFO, "CANopen: Received alien PDO or SDO (ID %d) - ABORT!", CanId(385));

    // The array is far larger than its text; the entry must end at the NUL and not at the array's
    // 512 bytes.
    char buffer[512] = "CRI-Server: client";
    r.log.addInternal(INFO, "%s %d %s", buffer, 7, static_cast<const char*>("x"));
    const std::string backing = "abcdef";
    // The view covers three of six characters and no NUL follows the third, so a conversion that
    // ignored the view's length would log "abcdef".
    r.log.addInternal(INFO, "[%s]", std::string_view(backing.data(), 3));
    r.log.addInternal(INFO, "%d %d %d %d %u %c", true, static_cast<short>(-3), static_cast<unsigned short>(65535),
                      static_cast<unsigned char>(200), 4000000000u, 'Z');
    // -2.25 is exactly representable in binary, so one decimal is a true tie and rounds to the
    // even digit, giving -2.2. The last value is the largest 64-bit unsigned number and shows that
    // no argument is narrowed on the way.
    r.log.addInternal(INFO, "%.2f %.1f %lld %lu", 1.5f, -2.25, -5LL, 18446744073709551615UL);
    // An enum value prints as its number, 4 for WARN, as in the table of LevelTexts.
    r.log.addInternal(INFO, "%d", WARN);
    char* mutableText = buffer;
    r.log.addInternal(INFO, "%s|%d%%", mutableText, 100);

    const std::vector<Entry> expected = {
        {"Camera IFM O2D 'cam1' exception: timeout", ERROR},
        {"CANopen: Received alien PDO or SDO (ID 385) - ABORT!", INFO},
        {"CRI-Server: client 7 x", INFO},
        {"[abc]", INFO},
        {"1 -3 65535 200 4000000000 Z", INFO},
        {"1.50 -2.2 -5 18446744073709551615", INFO},
        {"4", INFO},
        {"CRI-Server: client|100%", INFO},
    };
    EXPECT_EQ(r.writer->entries, expected);
}

TEST(LogTest, CharacterArrayWithoutNulIsReadOnlyToItsEnd)
{
    // text has no NUL and is followed directly by after, as char members need no padding between
    // them. Reading past the end of text would therefore show up as "<abcdXYZ>" and not pass by
    // luck.
    struct {
        char text[4];
        char after[8];
    } data{{'a', 'b', 'c', 'd'}, {'X', 'Y', 'Z', '\0'}};
    RecordingLog r;
    r.log.addInternal(INFO, "<%s>", data.text);
    ASSERT_EQ(r.writer->entries.size(), 1u);
    EXPECT_EQ(r.writer->entries[0].text, "<abcd>");
}

TEST(LogTest, AFormatTheLibraryRefusesLogsAnErrorEntry)
{
    RecordingLog r;
    // The width is one more than the largest 32-bit int, so the formatting itself fails. The entry
    // is replaced by one of level ERROR that quotes the raw format, although INFO was asked for.
    r.log.addInternal(INFO, "%2147483648d", 1);
    ASSERT_EQ(r.writer->entries.size(), 1u);
    EXPECT_EQ(r.writer->entries[0], (Entry{"Failed to write log entry: %2147483648d", ERROR}));
}

TEST(LogTest, LevelFilterComesBeforeFormatting)
{
    RecordingLog r(INFO);
    r.log.addInternal(DEBUG, std::string("plain debug"));
    // APP_ERROR has the value 2 and INFO the value 3, so a minimum of INFO drops this entry in
    // spite of its name.
    r.log.addInternal(APP_ERROR, "%d", 1);
    r.log.addInternal(DEBUG, "%2147483648d", 1); // would log an ERROR entry if formatted
    r.log.addInternal(INFO, std::string("kept"));
    EXPECT_EQ(r.writer->entries, (std::vector<Entry>{{"kept", INFO}}));
}

TEST(LogTest, PlainEntriesAreNotFormattedAndKeepNewlines)
{
    RecordingLog r;
    // A single string is taken as finished text. Were it used as a format, %s and %n would read
    // arguments that were never passed.
    r.log.addInternal(WARN, std::string("100% done %s %n"));
    r.log.addInternal(INFO, std::string("line one\nline two"));
    EXPECT_EQ(r.writer->entries,
              (std::vector<Entry>{{"100% done %s %n", WARN}, {"line one\nline two", INFO}}));
}

TEST(LogTest, EveryWriterGetsTheEntryInListOrder)
{
    std::vector<std::string> order;
    auto a = std::make_shared<RecordingWriter>("console", &order);
    auto b = std::make_shared<RecordingWriter>("file", &order);
    // This writer is passed twice: in the list, so that it receives entries, and as the separate
    // argument that GetCriLogWriter hands back. It does not add to order, which is why two names
    // are expected for three writers.
    auto cri = std::make_shared<CriLogWriter>();
    Log log(DEBUG, {a, b, cri}, cri);
    log.addInternal(DEBUG, std::string("debug"));
    EXPECT_EQ(order, (std::vector<std::string>{"console", "file"}));
    EXPECT_EQ(log.GetCriLogWriter(), cri);
    std::chrono::steady_clock::time_point stamp;
    LogLevel level{};
    std::string text;
    // An assertion and not an expectation, since text holds nothing worth comparing if no entry
    // was fetched.
    ASSERT_TRUE(cri->FetchEntry(stamp, level, text));
    EXPECT_EQ(text, "debug");
}

TEST(LogTest, ProcessLoggerTakesPlainAndPrintfEntries)
{
    ASSERT_EQ(Log::instance(), Log::s_Instance);
    EXPECT_EQ(Log::instance()->GetMinimumLevel(), DEBUG);
    // The capture has to exist before the entries are logged; Take is then compared with exactly
    // the three that follow, in order.
    VelkorTest::LogCapture capture;
    Log::addInfo("100% done");
    Log::addDebug("debug entry");
    Log::instance()->addInternal(INFO, "%d%% done", 100);
    EXPECT_EQ(capture.Take(), (std::vector<VelkorTest::LogCapture::Entry>{
                                  {INFO, "100% done"}, {DEBUG, "debug entry"}, {INFO, "100% done"}}));
}

// ---- a fresh process: rotation at start, line layout, console streams ----

class LogProcessTest : public VelkorTest::TempDirTest {
protected:
    // The helper gets the test's temporary folder, where the tests afterwards look for log01.txt
    // to log05.txt. Several runs within one test share that folder, so a later run finds the files
    // of an earlier one.
    VelkorTest::ProgramResult Run(const std::vector<std::string>& args)
    {
        return VelkorTest::RunProgram("foundation_log_helper", args, tmp.Path());
    }
};

TEST_F(LogProcessTest, EntriesReachConsoleFileAndCriBufferInTheLineLayout)
{
    const auto result = Run({"levels"});
    ASSERT_EQ(result.exitCode, 0) << result.err;

    const std::string time = TimePattern;
    const auto out = Lines(result.out);
    // Seven entries are logged, but ERROR and FATAL go to standard error, which leaves five here.
    // Asserting the size first also keeps the indexing below within bounds.
    ASSERT_EQ(out.size(), 5u) << result.out;
    // Unlike TimePattern this expression has no day part, so it fails if the stamp of a fresh
    // process shows a day or more.
    EXPECT_TRUE(std::regex_match(out[3], std::regex(R"(^\d\d:\d\d:\d\d\.\d{3}\tINFO:\tShutdown complete$)")))
        << out[3];
    const std::vector<std::string> outTexts = {"DEBUG:\tdebug entry", "APP_INFO:\tapp info entry",
                                               "APP_ERROR:\tapp error entry", "INFO:\tShutdown complete",
                                               "WARN:\twarn entry"};
    for (std::size_t i = 0; i < out.size(); ++i)
        EXPECT_TRUE(std::regex_match(out[i], std::regex("^" + time + "\t" + outTexts[i] + "$"))) << out[i];

    const auto err = Lines(result.err);
    ASSERT_EQ(err.size(), 2u) << result.err;
    EXPECT_TRUE(std::regex_match(err[0], std::regex("^" + time + "\tERROR:\terror entry$"))) << err[0];
    EXPECT_TRUE(std::regex_match(err[1], std::regex("^" + time + "\tFATAL:\tfatal entry$"))) << err[1];

    const auto file = Lines(TempDir::Read(tmp / "log01.txt"));
    // Six header lines come before the entries, and all seven levels are in the one file, whereas
    // the console splits them over two streams.
    ASSERT_EQ(file.size(), 6u + 7u);
    // The date has the layout of ctime, which pads a one-digit day with a space; hence the class
    // that accepts a space or a digit.
    const std::regex ctimeLine(R"(^(Startup|Current) time: \w{3} \w{3} [ \d]\d \d\d:\d\d:\d\d \d{4}$)");
    EXPECT_EQ(file[0], "Velkor log file");
    EXPECT_TRUE(std::regex_match(file[1], ctimeLine) && file[1].rfind("Startup", 0) == 0) << file[1];
    EXPECT_TRUE(std::regex_match(file[2], ctimeLine) && file[2].rfind("Current", 0) == 0) << file[2];
    EXPECT_EQ(file[3], "Software version: V980-14-002-5");
    EXPECT_EQ(file[4], std::string(79, '*'));
    EXPECT_EQ(file[5], "");
    const std::vector<std::string> fileTexts = {
        "DEBUG:\tdebug entry", "APP_INFO:\tapp info entry", "APP_ERROR:\tapp error entry",
        "INFO:\tShutdown complete", "WARN:\twarn entry", "ERROR:\terror entry", "FATAL:\tfatal entry"};
    for (std::size_t i = 0; i < fileTexts.size(); ++i)
        EXPECT_TRUE(std::regex_match(file[6 + i], std::regex("^" + time + "\t" + fileTexts[i] + "$")))
            << file[6 + i];

    // The entries from the CRI buffer have the bare level name and a tab: no time stamp and no
    // colon after the level.
    EXPECT_EQ(TempDir::Read(tmp / "cri.txt"), "DEBUG\tdebug entry\nAPP_INFO\tapp info entry\n"
                                              "APP_ERROR\tapp error entry\nINFO\tShutdown complete\n"
                                              "WARN\twarn entry\nERROR\terror entry\nFATAL\tfatal entry\n");
}

TEST_F(LogProcessTest, StaticDestructorsCanStillLogAfterMain)
{
    const auto result = Run({"log-at-exit"});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.err, "");
    const auto out = Lines(result.out);
    // One entry is followed by the one logged at exit, so the file below holds 6 + 2 = 8 lines
    // with the late entry at index 7. The logger must still work while static objects are being
    // destroyed.
    ASSERT_EQ(out.size(), 2u) << result.out;
    EXPECT_NE(out[1].find("INFO:\tlogged at exit"), std::string::npos) << out[1];
    const auto file = Lines(TempDir::Read(tmp / "log01.txt"));
    ASSERT_EQ(file.size(), 8u);
    EXPECT_NE(file[7].find("INFO:\tlogged at exit"), std::string::npos) << file[7];
}

// The console and file lines are written by the logger's own thread: the
// process's end (exit, and abort after a FATAL entry) loses none of them.
TEST_F(LogProcessTest, EveryLineIsWrittenBeforeTheProcessEnds)
{
    const auto entries = Run({"entries", "4000"});
    ASSERT_EQ(entries.exitCode, 0) << entries.err;
    const auto out = Lines(entries.out);
    const auto file = Lines(TempDir::Read(tmp / "log01.txt"));
    // With 4000 entries a queue that was dropped at exit would show up as a short count; the check
    // of the last line adds that the end is the part that arrived.
    ASSERT_EQ(out.size(), 4000u);
    ASSERT_EQ(file.size(), 6u + 4000u);
    EXPECT_NE(out.back().find("\tINFO:\tentry 4000"), std::string::npos) << out.back();
    EXPECT_NE(file.back().find("\tINFO:\tentry 4000"), std::string::npos) << file.back();

    // Runs in the same folder, so its start moves the 4000 lines out of log01.txt. The file read
    // next holds the header and this run's two entries.
    const auto fatal = Run({"fatal-abort"});
    EXPECT_NE(fatal.exitCode, 0);
    const auto fatalFile = Lines(TempDir::Read(tmp / "log01.txt"));
    ASSERT_EQ(fatalFile.size(), 6u + 2u);
    EXPECT_NE(fatalFile[6].find("\tINFO:\tbefore the fatal entry"), std::string::npos) << fatalFile[6];
    EXPECT_NE(fatalFile[7].find("\tFATAL:\tfatal entry"), std::string::npos) << fatalFile[7];
    EXPECT_NE(fatal.err.find("\tFATAL:\tfatal entry\n"), std::string::npos) << fatal.err;
}

TEST_F(LogProcessTest, StartRotatesTheFilesOnce)
{
    // The markers show where each old file ends up: after one rotation log05.txt holds marker 4
    // and marker 5 is gone. A second rotation in the same start would shift them by two.
    for (int i = 1; i <= 5; ++i)
        tmp.Write("log0" + std::to_string(i) + ".txt", "marker " + std::to_string(i) + "\n");
    const auto result = Run({"entries", "1"});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.err, "");
    for (int i = 2; i <= 5; ++i)
        EXPECT_EQ(TempDir::Read(tmp / ("log0" + std::to_string(i) + ".txt")), "marker " + std::to_string(i - 1) + "\n");
    const auto file = Lines(TempDir::Read(tmp / "log01.txt"));
    ASSERT_EQ(file.size(), 7u);
    EXPECT_EQ(file[0], "Velkor log file");
    EXPECT_TRUE(std::regex_match(file[6], std::regex("^" + std::string(TimePattern) + "\tINFO:\tentry 1$")));
}

// A program that never starts its file log (one that only prints its help)
// leaves the files alone; what was logged before the start reaches the file.
TEST_F(LogProcessTest, TheFilesRotateOnlyWhenTheFileLogStarts)
{
    for (int i = 1; i <= 5; ++i)
        tmp.Write("log0" + std::to_string(i) + ".txt", "marker " + std::to_string(i) + "\n");
    // Without the start argument the entry reaches the console, yet no file may be renamed or
    // overwritten.
    auto result = Run({"held"});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(Lines(result.out).size(), 1u);
    for (int i = 1; i <= 5; ++i)
        EXPECT_EQ(TempDir::Read(tmp / ("log0" + std::to_string(i) + ".txt")), "marker " + std::to_string(i) + "\n");

    result = Run({"held", "start"});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(TempDir::Read(tmp / "log02.txt"), "marker 1\n");
    // The entry logged before the start must come first, at index 6, so held entries are written
    // ahead of new ones and after the header.
    const auto file = Lines(TempDir::Read(tmp / "log01.txt"));
    ASSERT_EQ(file.size(), 6u + 2u);
    EXPECT_EQ(file[0], "Velkor log file");
    EXPECT_TRUE(std::regex_match(file[6], std::regex("^" + std::string(TimePattern) + "\tINFO:\theld entry$")));
    EXPECT_TRUE(std::regex_match(file[7], std::regex("^" + std::string(TimePattern) + "\tINFO:\tstarted entry$")));
}

TEST_F(LogProcessTest, AMissingFileIsSkippedSilently)
{
    // With log01.txt alone present, four of the five names are missing. None of these gaps may
    // cause a message, and no empty files may be created for them.
    tmp.Write("log01.txt", "marker 1\n");
    const auto result = Run({"entries", "1"});
    ASSERT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(TempDir::Read(tmp / "log02.txt"), "marker 1\n");
    for (const char* name : {"log03.txt", "log04.txt", "log05.txt"})
        EXPECT_FALSE(fs::exists(tmp / name)) << name;
    EXPECT_TRUE(fs::exists(tmp / "log01.txt"));
}

TEST_F(LogProcessTest, FilesThatCannotBeMovedOrOpenedAreReportedOnStandardError)
{
    // The path makes each log name a folder with a file in it. A folder that is not empty can be
    // neither removed nor replaced by a rename, so each step of the rotation fails.
    for (int i = 1; i <= 5; ++i)
        tmp.Write("log0" + std::to_string(i) + ".txt/keep", "x");
    const auto result = Run({"entries", "2"});
    ASSERT_EQ(result.exitCode, 0);
    const std::string busy = std::strerror(ENOTEMPTY);
    // The messages show the order of work: the oldest file is deleted first, then the moves run
    // from 04 down to 01, so that each target is free before its source arrives. Since log01.txt
    // is still a folder at the end, opening it fails too.
    EXPECT_EQ(result.err, "LOGGING ERROR: Failed to delete log file 'log05.txt': " + busy + "\n" +
                              "LOGGING ERROR: Failed to move log file 'log04.txt' to 'log05.txt': " + busy + "\n" +
                              "LOGGING ERROR: Failed to move log file 'log03.txt' to 'log04.txt': " + busy + "\n" +
                              "LOGGING ERROR: Failed to move log file 'log02.txt' to 'log03.txt': " + busy + "\n" +
                              "LOGGING ERROR: Failed to move log file 'log01.txt' to 'log02.txt': " + busy + "\n" +
                              "Failed to open log file\n"
                              // the first lost entry is said, the second only counted
                              "LOGGING ERROR: Failed to write to log file: file is not open\n");
    EXPECT_EQ(Lines(result.out).size(), 2u); // the console still gets the entries
}

TEST_F(LogProcessTest, AMoveOntoAFolderIsReportedAndTheFileStays)
{
    // Here the source is a plain file and the target a folder, so the move fails with EISDIR and
    // not with ENOTEMPTY as between two folders. The missing files 01 to 03 add no message.
    tmp.Write("log05.txt/keep", "x");
    tmp.Write("log04.txt", "marker 4\n");
    const auto result = Run({"entries", "1"});
    ASSERT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.err, "LOGGING ERROR: Failed to delete log file 'log05.txt': " + std::string(std::strerror(ENOTEMPTY)) +
                              "\nLOGGING ERROR: Failed to move log file 'log04.txt' to 'log05.txt': " +
                              std::strerror(EISDIR) + "\n");
    EXPECT_EQ(TempDir::Read(tmp / "log04.txt"), "marker 4\n");
    // The failed move does not stop the logger from opening a new log01.txt: six header lines and
    // one entry.
    EXPECT_EQ(Lines(TempDir::Read(tmp / "log01.txt")).size(), 7u);
}

} // namespace
