#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/CommandLineLogWriter.h"

namespace {

using namespace Velkor::Logging;

TEST(CommandLineLogWriterTest, ErrorAndFatalGoToStandardErrorTheRestToStandardOutput)
{
    const std::vector<std::pair<LogLevel, bool>> cases = {
        {DEBUG, false}, {APP_INFO, false}, {APP_ERROR, false}, {INFO, false},
        {WARN, false},  {ERROR, true},     {FATAL, true},
    };
    for (const auto& [level, toErr] : cases) {
        std::ostringstream out, err;
        CommandLineLogWriter writer(out, err);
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
    writer.Write("first\nsecond", INFO);
    EXPECT_TRUE(std::regex_match(out.str(), std::regex(R"(^\d\d:\d\d:\d\d\.\d{3}\tINFO:\tfirst\nsecond\n$)")))
        << out.str();
}

} // namespace
