// What a connection pushes on its own besides the state: log lines, error
// dialogs and changed variables.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "CRIConnectionFixture.h"
#include "cri/CRIVariableText.h"
#include "foundation/Log.h"
#include "programs/MemoryPosition.h"

namespace VelkorTest {
namespace {

using Velkor::Log;
using Velkor::Programs::MemoryPosition;

constexpr std::string_view SUFFIX = " (CRI logger: reserved token were changed)";

// The payload of a frame line: "CRISTART <n> <payload> CRIEND\n".
std::string Payload(const std::string& line)
{
    const std::size_t start = line.find(' ', std::string("CRISTART ").size());
    const std::size_t end = line.rfind(" CRIEND\n");
    if (line.rfind("CRISTART ", 0) != 0 || start == std::string::npos || end == std::string::npos || end < start)
        return "<not a frame: " + line + ">";
    return line.substr(start + 1, end - start - 1);
}

// "LOGMSG <level> <ms> <text>" without the milliseconds.
std::string WithoutTime(const std::string& payload)
{
    const std::size_t levelEnd = payload.find(' ', 7);
    const std::size_t timeEnd = payload.find(' ', levelEnd + 1);
    if (levelEnd == std::string::npos || timeEnd == std::string::npos)
        return payload;
    const std::string time = payload.substr(levelEnd + 1, timeEnd - levelEnd - 1);
    EXPECT_EQ(std::string::npos, time.find_first_not_of("0123456789")) << payload;
    return payload.substr(0, levelEnd) + payload.substr(timeEnd);
}

TEST_F(CRIConnectionTest, LogEntriesGoOutOnceWithReservedTokensLowered)
{
    Connect();
    LogCapture drain; // the connection's own start lines
    const auto before = std::chrono::steady_clock::now() - Log::instance()->GetStartTime();
    Log::addInfo("CRI-Server: starting");
    Log::addWarn("got CRISTART 5 CMD and CRIEND");
    Log::addError("plain");
    Log::addInfo(std::string(2000, 'x'));
    connection->PublishLogMessage();
    connection->PublishLogMessage(); // nothing left

    const std::string first = Payload(Line());
    EXPECT_EQ("LOGMSG INFO CRI-Server: starting", WithoutTime(first));
    const long long ms = std::stoll(first.substr(std::string("LOGMSG INFO ").size()));
    EXPECT_GE(ms, std::chrono::duration_cast<std::chrono::milliseconds>(before).count());
    EXPECT_EQ("LOGMSG WARN got cristart 5 CMD and criend" + std::string(SUFFIX), WithoutTime(Payload(Line())));
    EXPECT_EQ("LOGMSG ERROR plain", WithoutTime(Payload(Line())));
    const std::string longLine = Payload(Line());
    EXPECT_EQ(1023u, longLine.size());
    EXPECT_EQ(0u, longLine.find("LOGMSG INFO "));
    EXPECT_EQ("<nothing>", client->ReadLine(std::chrono::milliseconds(300)).value_or("<nothing>"));
}

TEST_F(CRIConnectionTest, FirstClientGetsTheNewestBufferedEntries)
{
    LogCapture drain;
    for (int i = 0; i < 1500; ++i)
        Log::addInfo("entry " + std::to_string(i));
    Connect();
    connection->PublishLogMessage();
    std::vector<std::string> entries;
    for (std::string line = Line(); line != "<nothing>"; line = client->ReadLine(std::chrono::milliseconds(300)).value_or("<nothing>")) {
        const std::string text = WithoutTime(Payload(line));
        if (text.rfind("LOGMSG INFO entry ", 0) == 0)
            entries.push_back(text.substr(std::string("LOGMSG INFO ").size()));
    }
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ("entry 1499", entries.back());
    // The connection's own start line took one place in the buffer.
    EXPECT_LE(entries.size(), 1024u);
    EXPECT_GE(entries.size(), 1022u);
    EXPECT_EQ("entry " + std::to_string(1500 - entries.size()), entries.front());
}

TEST_F(CRIConnectionTest, ErrorDialogsBecomeServerMessages)
{
    Connect();
    connection->ShowErrorDialog("Joint 2 overheated", true);
    connection->ShowErrorDialog("Joint 2 overheated", false);
    connection->SendServerMessage();
    EXPECT_EQ(ServerFrame(0, "MESSAGE Serious Failure Joint 2 overheated"), Line());
    EXPECT_EQ(ServerFrame(1, "MESSAGE ErrorMsg Joint 2 overheated"), Line());
}

TEST_F(CRIConnectionTest, ChangedVariablesAreSentExceptThePosition)
{
    Connect();
    DataTypes::RobotState state;
    state.pose.SetTranslation(100.0f, 0.0f, 250.0f);
    state.angleA = 180.0f;
    state.angleC = 90.0f;
    state.jointsSetPoint = { 0, 45, 90, 0, 45, 0, 0, 0, 0 };
    connection->SendVariable(std::make_shared<MemoryPosition>("#position", 1.0, false));
    connection->SendVariable(std::make_shared<MemoryPosition>("Count", 3.0, false));
    connection->SendVariable(std::make_shared<MemoryPosition>("p1", state, false));
    connection->SendVariable(std::make_shared<MemoryPosition>("small", 1e-7, false));
    EXPECT_EQ(ServerFrame(0, "VARINFO ValueNrVariable count 3"), Line());
    EXPECT_EQ(ServerFrame(1, "VARINFO ValuePosVariable p1 100 0 250 180 0 90 0 45 90 0 45 0 0 0 0"), Line());
    EXPECT_EQ(ServerFrame(2, "VARINFO ValueNrVariable small 1e-07"), Line());
}

} // namespace
} // namespace VelkorTest
