// The control cycle's log lines and display messages: posted without waiting
// or allocating, written off the cycle in posting order.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "StateSingletonTestSupport.h"
#include "foundation/CycleNotices.h"
#include "foundation/Log.h"

namespace {

using Velkor::CycleNotices;
using Velkor::Log;
using Velkor::Logging::LogLevel;
using VelkorTest::LogCapture;

class CycleNoticesTest : public VelkorTest::StateSingletonTest {
protected:
    void SetUp() override
    {
        StateSingletonTest::SetUp();
        CycleNotices::Deliver();
        // A message shows up in the log too, so the order of both kinds is visible.
        state.SetServerMessageCallback([this](const std::string& text) {
            sent.push_back(text);
            Log::addInfo("message " + text);
        });
    }

    std::vector<std::string> sent;
};

TEST_F(CycleNoticesTest, LinesAndMessagesAreWrittenByDeliverInPostingOrder)
{
    LogCapture log;
    CycleNotices::PostLog(Velkor::Logging::INFO, "IPO - changing from program %d (%s) command %d", 0, "main.xml", 5);
    CycleNotices::PostDisplayMessage("Program done, restarting");
    CycleNotices::PostLog(Velkor::Logging::WARN, "plain");
    EXPECT_TRUE(sent.empty()) << "nothing is written on the poster's thread";
    EXPECT_TRUE(state.m_DisplayMessages.empty());

    CycleNotices::Deliver();
    EXPECT_EQ(log.Lines(), (std::vector<std::string>{"INFO IPO - changing from program 0 (main.xml) command 5",
                                                     "INFO message Program done, restarting", "WARN plain"}));
    EXPECT_EQ(sent, std::vector<std::string>{"Program done, restarting"});
    ASSERT_EQ(state.m_DisplayMessages.size(), 1u);
    EXPECT_EQ(state.m_DisplayMessages.front(), "Program done, restarting");

    CycleNotices::Deliver();
    EXPECT_TRUE(log.Take().empty()) << "each post is written once";
}

TEST_F(CycleNoticesTest, ALongTextIsCutToTheRecord)
{
    LogCapture log;
    const std::string longText(CycleNotices::TEXT_SIZE + 100, 'x');
    const std::string cut(CycleNotices::TEXT_SIZE - 1, 'x');
    CycleNotices::PostLog(Velkor::Logging::INFO, "%s", longText.c_str());
    CycleNotices::PostDisplayMessage(longText);
    CycleNotices::Deliver();
    EXPECT_EQ(log.Texts(Velkor::Logging::INFO), (std::vector<std::string>{cut, "message " + cut}));
}

TEST_F(CycleNoticesTest, AFullHandOverCountsWhatItLostAndTakesPostsAgainOnceDelivered)
{
    LogCapture log;
    for (std::size_t i = 0; i < CycleNotices::CAPACITY + 3; ++i)
        CycleNotices::PostLog(Velkor::Logging::DEBUG, "line %zu", i);
    CycleNotices::Deliver();
    const std::vector<LogCapture::Entry> entries = log.Take();
    ASSERT_EQ(entries.size(), CycleNotices::CAPACITY + 1);
    EXPECT_EQ(entries.front().text, "line 0");
    EXPECT_EQ(entries[CycleNotices::CAPACITY - 1].text, "line " + std::to_string(CycleNotices::CAPACITY - 1));
    EXPECT_EQ(entries.back(),
              (LogCapture::Entry{LogLevel::ERROR, "CycleNotices: 3 log lines or messages of the control cycle lost, "
                                                  "the hand-over was full"}));

    CycleNotices::PostLog(Velkor::Logging::INFO, "after");
    EXPECT_EQ(log.Texts(Velkor::Logging::INFO), std::vector<std::string>{"after"});
}

} // namespace
