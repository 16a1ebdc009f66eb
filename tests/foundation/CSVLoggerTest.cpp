/*
 * Checks the CSV logger's text helpers on plain strings and its file handling by reading back what
 * is on disk. The file tests share one three-column logger, work in the fixture's temporary folder
 * and compare the captured log entries, so opening, closing and failing are checked by both file
 * content and log text. The last test closes the logger while another thread is still adding
 * lines.
 */
#include "foundation/CSVLogger.h"

#include "support/LogCapture.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using Velkor::Logging::CSVLogger;
using Velkor::Logging::LogLevel;

namespace {

// Reads the process log through its client buffer.
class CSVLoggerTest : public VelkorTest::TempDirTest {
protected:
    // The three names give the header line a;b;c, which takes six bytes with its newline; the race
    // test relies on that length.
    static CSVLogger MakeLogger()
    {
        return CSVLogger({"%d", "%f", "%s"}, {"a", "b", "c"}, ';', true);
    }

    // Take empties the capture, so an empty second Take shows that nothing was logged in between.
    VelkorTest::LogCapture log;
};

} // namespace

TEST(CSVLoggerTextTest, JoinsAndReplacesSeparators)
{
    EXPECT_EQ(CSVLogger::MakeFormatString({"%f", "%f"}, ';'), "%f;%f");
    EXPECT_EQ(CSVLogger::MakeFormatString({"x"}, ','), "x");
    EXPECT_EQ(CSVLogger::MakeFormatString({}, ';'), "");
    // Two formats against three names: the header and the format string are each joined on their
    // own, so their counts may differ.
    CSVLogger logger({"%f", "%f"}, {"a", "b", "c"}, ';', true);
    EXPECT_EQ(logger.GetHeader(), "a;b;c");
    EXPECT_EQ(logger.m_FormatString, "%f;%f");
    EXPECT_TRUE(logger.m_UseDecimalComma);
    EXPECT_FALSE(logger.IsOpen());

    // A dot is replaced only between two digits: -0.25 becomes -0,25, while .5 and 3. lack a digit
    // on one side and stay.
    const struct {
        std::string in;
        char separator;
        std::string out;
    } cases[] = {
        {"1.5;-0.25;.5;3.", ',', "1,5;-0,25;.5;3."},
        {"1.5;-0.25;.5;3.", '.', "1.5;-0.25;.5;3."},
        {"12.75", ',', "12,75"},
        {"x.5;5.x;1..2", ',', "x.5;5.x;1..2"},
        {"1.2.3", ',', "1,2,3"},
        {"", ',', ""},
        {".", ',', "."},
        {"1.", ',', "1."},
    };
    for (auto c : cases) {
        std::string line = c.in;
        // The returned reference is the argument itself, so the line is changed in place.
        EXPECT_EQ(&CSVLogger::ReplaceDecimalSeparator(line, c.separator), &line);
        EXPECT_EQ(line, c.out) << c.in;
    }
}

TEST_F(CSVLoggerTest, WritesHeaderAndLinesAndTruncatesOnReopen)
{
    const std::string name = (tmp / "positionLog.csv").string();
    CSVLogger logger = MakeLogger();
    logger.Open(name);
    EXPECT_TRUE(logger.IsOpen());
    EXPECT_TRUE(logger.IsGood());
    logger.AddLine("1;2,5;x");
    // Each line is flushed at once.
    EXPECT_EQ(VelkorTest::TempDir::Read(name), "a;b;c\n1;2,5;x\n");

    // Opening an open logger closes the old file first, which gives the extra closing entry below,
    // then truncates and writes the header again.
    logger.Open(name);
    logger.AddLine("2;3,5;y");
    EXPECT_EQ(VelkorTest::TempDir::Read(name), "a;b;c\n2;3,5;y\n");

    logger.Close();
    EXPECT_FALSE(logger.IsOpen());
    // A line added after Close is dropped silently: neither the file nor the expected entries show
    // it.
    logger.AddLine("lost");
    EXPECT_EQ(VelkorTest::TempDir::Read(name), "a;b;c\n2;3,5;y\n");

    const auto entries = log.Take();
    const std::vector<VelkorTest::LogCapture::Entry> expected = {
        {Velkor::Logging::INFO, "CSVLogger: Opening file '" + name + "'"},
        {Velkor::Logging::INFO, "CSVLogger: Closing file"},
        {Velkor::Logging::INFO, "CSVLogger: Opening file '" + name + "'"},
        {Velkor::Logging::INFO, "CSVLogger: Closing file"},
    };
    EXPECT_EQ(entries, expected);

    // Closing a closed logger does nothing, the destructor included.
    logger.Close();
    EXPECT_TRUE(log.Take().empty());
}

TEST_F(CSVLoggerTest, ReportsFilesThatCannotBeCreated)
{
    std::filesystem::create_directory(tmp / "taken");
    // Two ways to fail: the parent folder does not exist, or the name itself is a folder.
    const std::string names[] = {(tmp / "missing" / "log.csv").string(), (tmp / "taken").string()};
    for (const std::string& name : names) {
        CSVLogger logger = MakeLogger();
        logger.Open(name);
        EXPECT_FALSE(logger.IsGood());
        logger.AddLine("dropped");
        const auto entries = log.Take();
        // Exactly two entries, so the dropped line adds no message of its own.
        ASSERT_EQ(entries.size(), 2u) << name;
        EXPECT_EQ(entries[0].text, "CSVLogger: Opening file '" + name + "'");
        EXPECT_EQ(entries[1], (VelkorTest::LogCapture::Entry{Velkor::Logging::ERROR,
                                                             "CSVLogger: Could not open file '" + name + "'"}));
    }
    EXPECT_FALSE(std::filesystem::exists(tmp / "missing"));
    EXPECT_TRUE(std::filesystem::is_directory(tmp / "taken"));
}

TEST_F(CSVLoggerTest, AddLineRacingCloseStaysWhole)
{
    const std::string name = (tmp / "race.csv").string();
    CSVLogger logger = MakeLogger();
    const std::string line = "1;2,000000;some sample text";
    for (int round = 0; round < 20; ++round) {
        logger.Open(name);
        std::atomic<bool> go{false};
        std::thread writer([&] {
            // Holds the lines back until the main thread is about to close.
            while (!go.load()) {
            }
            for (int i = 0; i < 200; ++i)
                logger.AddLine(line);
        });
        go = true;
        logger.Close();
        writer.join();

        // Every line that reached the file is complete.
        const std::string content = VelkorTest::TempDir::Read(name);
        ASSERT_EQ(content.rfind("a;b;c\n", 0), 0u);
        const std::string body = content.substr(6);
        // The line has 27 characters, 28 with its newline, so three whole lines make 84 bytes. An
        // empty body passes too, as Close may win the race.
        ASSERT_EQ(body.size() % (line.size() + 1), 0u) << round;
        for (std::size_t pos = 0; pos < body.size(); pos += line.size() + 1)
            ASSERT_EQ(body.substr(pos, line.size() + 1), line + "\n") << round;
    }
    log.Take();
}
