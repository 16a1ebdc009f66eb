// The command interpreter on a real connection: type dispatch, the passive
// rule, unknown commands, ALIVEJOG, QUIT and commands that fail.

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "CRIConnectionFixture.h"
#include "cri/CRIMessage.h"
#include "foundation/LogRateLimiter.h"

namespace VelkorTest {
namespace {

using Velkor::CRIServer;
using Velkor::Logging::ERROR;
using Velkor::Logging::WARN;

constexpr std::chrono::milliseconds NO_REPLY_WAIT { 300 };

// Sends one frame and a marker the interpreter warns about: once the marker's
// warning is logged, the frame before it has been interpreted completely.
class InterpreterTest : public CRIConnectionTest {
protected:
    std::vector<LogCapture::Entry> Interpret(const std::string& frame)
    {
        LogCapture log;
        EXPECT_TRUE(client->Send(frame + "CRISTART 1 MARK CRIEND"));
        std::vector<LogCapture::Entry> entries;
        EXPECT_TRUE(WaitUntil([&] {
            for (const LogCapture::Entry& entry : log.Take())
                entries.push_back(entry);
            return LogCapture::Contains(entries, WARN, "CRI message read but not parsed: MARK: CRISTART 1 MARK CRIEND");
        }));
        std::erase_if(entries, [](const LogCapture::Entry& entry) { return entry.text.find("MARK") != std::string::npos; });
        return entries;
    }

    // The next frame from the server, or "<nothing>".
    std::string Reply() { return client->ReadLine(NO_REPLY_WAIT).value_or("<nothing>"); }

    CRIServer::JogValues JogValues()
    {
        CRIServer::JogValues values {};
        connection->GetJogValues(values);
        return values;
    }
};

TEST_F(InterpreterTest, MessagesWithoutCounterOrTypeAreDroppedUnknownTypesAreWarnedAbout)
{
    Connect();
    struct Case {
        std::string frame;
        std::vector<LogCapture::Entry> log;
    };
    const std::vector<Case> cases {
        { "CRISTART x CMD Reset CRIEND", {} },
        { "CRISTART 5CRIEND", {} },
        { "CRISTART 99999999999 CMD Foo CRIEND", {} },
        { "CRISTART 5 FOO CRIEND", { { WARN, "CRI message read but not parsed: FOO: CRISTART 5 FOO CRIEND" } } },
        { "CRISTART 5 cmd Foo CRIEND", { { WARN, "CRI message read but not parsed: cmd: CRISTART 5 cmd Foo CRIEND" } } },
        { "CRISTART 5 APPX CRIEND", { { WARN, "CRI message read but not parsed: APPX: CRISTART 5 APPX CRIEND" } } },
        { "CRISTART 5 QUITS CRIEND", { { WARN, "CRI message read but not parsed: QUITS: CRISTART 5 QUITS CRIEND" } } },
        // Unknown subcommands of the families without command words do nothing.
        { "CRISTART 5 CONFIG Get CRIEND", {} },
        { "CRISTART 5 KINEMATIC Get CRIEND", {} },
        { "CRISTART 5 INFO Get CRIEND", {} },
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.log, Interpret(c.frame)) << c.frame;
    EXPECT_EQ("<nothing>", Reply());
    // An unknown program element is answered.
    EXPECT_EQ(std::vector<LogCapture::Entry> {}, Interpret("CRISTART 5 PROG Start CRIEND"));
    EXPECT_EQ(ServerFrame(0, "PROGERROR 5 0 unknown_command"), Reply());
    EXPECT_TRUE(connection->IsRunning());
}

TEST_F(InterpreterTest, UnknownCommandsAreReportedToTheActiveClientOnly)
{
    Connect();
    struct Case {
        std::string frame;
        std::vector<LogCapture::Entry> log;
        std::string reply;
    };
    const std::vector<Case> cases {
        { "CRISTART 5 CMD Foo CRIEND",
          { { ERROR, "CRI-Server: Could not parse robot command 'Foo'!" } },
          ServerFrame(0, "CMDERROR 5 could not parse command") },
        // Type words match by prefix, command words exactly.
        { "CRISTART 6 CMDX reset CRIEND",
          { { ERROR, "CRI-Server: Could not parse robot command 'reset'!" } },
          ServerFrame(1, "CMDERROR 6 could not parse command") },
        { "CRISTART 7 VAR Foo CRIEND", { { ERROR, "CRI-Server: Could not parse VAR command!" } }, "<nothing>" },
        { "CRISTART 8 SYSTEM Foo CRIEND",
          { { ERROR, "CRI-Server: ERROR Could not parse system command 'CRISTART 8 SYSTEM Foo CRIEND'" } },
          "<nothing>" },
        { "CRISTART 9 CANBridge Foo CRIEND",
          { { ERROR, "CRI-Server: ERROR Could not parse CANBridge command: 'CRISTART 9 CANBridge Foo CRIEND'" } },
          "<nothing>" },
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.log, Interpret(c.frame)) << c.frame;
        EXPECT_EQ(c.reply, Reply()) << c.frame;
    }

    // A passive connection hears nothing, not even for an active-only word;
    // its PROG messages are not parsed at all.
    connection->SetPassive(true);
    for (const Case& c : cases)
        EXPECT_EQ(std::vector<LogCapture::Entry> {}, Interpret(c.frame)) << c.frame;
    EXPECT_EQ(std::vector<LogCapture::Entry> {}, Interpret("CRISTART 5 CMD Reset CRIEND"));
    EXPECT_EQ((std::vector<LogCapture::Entry> {
                  { WARN, "CRI message read but not parsed: PROG: CRISTART 5 PROG Start CRIEND" } }),
              Interpret("CRISTART 5 PROG Start CRIEND"));
    EXPECT_EQ("<nothing>", Reply());
}

TEST_F(InterpreterTest, AliveJogStoresWhatItCanReadAndRearmsTheWatchdog)
{
    Connect();
    struct Case {
        std::string values;
        CRIServer::JogValues expected;
    };
    const std::vector<Case> cases {
        { "10 0 0 0 0 0 0 0 0", { 10, 0, 0, 0, 0, 0, 0, 0, 0 } },
        { "1 2 3 4 5 6 7 8 9", { 1, 2, 3, 4, 5, 6, 7, 8, 9 } },
        // Only the first value: the others keep theirs.
        { "10", { 10, 2, 3, 4, 5, 6, 7, 8, 9 } },
        // Not finite counts as 0; reading stops at the first non-number.
        { "nan inf -inf 1e60 -2.5 x 7", { 0, 0, 0, 0, -2.5f, 6, 7, 8, 9 } },
        { "", { 0, 0, 0, 0, -2.5f, 6, 7, 8, 9 } },
    };
    for (const Case& c : cases) {
        JogValues(); // counts the watchdog down
        Interpret("CRISTART 9 ALIVEJOG " + c.values + (c.values.empty() ? "" : " ") + "CRIEND");
        EXPECT_EQ(CRIServer::WATCHDOG_START, connection->GetWatchdog()) << c.values;
        EXPECT_EQ(c.expected, JogValues()) << c.values;
    }

    // A passive connection takes the frame but gives the main loop no jog;
    // nothing is ever answered.
    connection->SetPassive(true);
    Interpret("CRISTART 9 ALIVEJOG 3 CRIEND");
    EXPECT_EQ(CRIServer::JogValues {}, JogValues());
    EXPECT_EQ("<nothing>", Reply());
}

TEST_F(InterpreterTest, QuitEndsTheConnectionBeforeTheBytesAfterIt)
{
    Connect();
    LogCapture log;
    ASSERT_TRUE(client->Send("CRISTART 3 QUIT CRIEND CRISTART 4 CMD Foo CRIEND"));
    ASSERT_TRUE(WaitClosed());
    EXPECT_TRUE(client->WaitForClose());
    const std::vector<LogCapture::Entry> entries = log.Take();
    EXPECT_TRUE(LogCapture::Contains(entries, Velkor::Logging::INFO, "CRI-Server: Client requested disconnect"));
    EXPECT_FALSE(LogCapture::Contains(entries, ERROR, "CRI-Server: Could not parse robot command 'Foo'!"));
}

// A connection whose command fails the way an unhandled command error does.
class FailingCommandConnection : public CRIServer {
public:
    using CRIServer::CRIServer;

protected:
    void DispatchMessage(Velkor::CRIMessage& message, int counter) override
    {
        if (message.LastWord() != "FAIL") {
            CRIServer::DispatchMessage(message, counter);
            return;
        }
        message.NextWord();
        throw std::out_of_range("unknown user frame");
    }
};

TEST_F(InterpreterTest, CommandErrorIsLoggedAndEndsThatConnectionOnly)
{
    Connect();
    const std::shared_ptr<CRIServer> other = connection;
    auto otherClient = std::move(client);
    closedCount = 0;

    client = std::make_unique<LoopbackClient>(listener.Port());
    connection = std::make_shared<FailingCommandConnection>(master, std::weak_ptr<Velkor::ProjectManager>(),
                                                            std::weak_ptr<Velkor::Cloud::ICloudClient>(),
                                                            listener.Accept());
    connection->SetConnectionClosedCallback([this](CRIServer*) { closedCount.fetch_add(1); });
    connection->StartServer();
    ASSERT_TRUE(WaitUntil([this] { return connection->IsRunning(); }));

    LogCapture log;
    ASSERT_TRUE(client->Send("CRISTART 5 FAIL SelectFrame CRIEND"));
    ASSERT_TRUE(WaitClosed());
    EXPECT_TRUE(LogCapture::Contains(
        log.Take(), ERROR, "CRI-Server: Exception while parsing message of type 'SelectFrame': unknown user frame"));
    EXPECT_TRUE(client->WaitForClose());
    EXPECT_TRUE(other->IsRunning());
    other->StopServer();
}

// A client that repeats refused requests in a loop: of each kind the log
// holds at most two lines a second (the first, then how many were
// suppressed), the last count when the connection ends, and every refusal is
// either logged or counted.
TEST_F(InterpreterTest, RepeatedRefusalsOfAClientAreCountedNotLoggedEachTime)
{
    constexpr int REPEATS = 2000;
    refusalLogInterval = Velkor::LogRateLimiter::DEFAULT_INTERVAL;
    Connect();
    const auto begin = std::chrono::steady_clock::now();
    std::string frames;
    for (int i = 0; i < REPEATS; ++i)
        frames += "CRISTART " + std::to_string(i) + " CMD NoSuchCommand CRIEND CRISTART " + std::to_string(i)
            + " VAR NoSuchCommand CRIEND";
    LogCapture log;
    const std::vector<std::string> replies = RepliesTo(frames);
    ASSERT_EQ(static_cast<std::size_t>(REPEATS), replies.size());
    EXPECT_EQ("CMDERROR " + std::to_string(REPEATS - 1) + " could not parse command", replies.back());
    connection->StopServer();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();

    const std::vector<LogCapture::Entry> entries = log.Take();
    struct Kind {
        std::string line;
    };
    for (const Kind& kind : { Kind { "CRI-Server: Could not parse robot command 'NoSuchCommand'!" },
                              Kind { "CRI-Server: Could not parse VAR command!" } }) {
        SCOPED_TRACE(kind.line);
        // "CRI-Server: <count> more lines like "<line>" about client <address> suppressed": the
        // line as it was, not its format.
        const std::string prefix = "CRI-Server: ";
        const std::string middle = " more lines like \"" + kind.line + "\" about client 127.0.0.1:";
        int lines = 0;
        long long counted = 0;
        for (const LogCapture::Entry& entry : entries) {
            if (entry.level != ERROR)
                continue;
            std::size_t digits = 0;
            if (entry.text == kind.line) {
                ++lines;
                ++counted;
            } else if (entry.text.starts_with(prefix) && entry.text.ends_with(" suppressed")
                       && (digits = entry.text.find_first_not_of("0123456789", prefix.size())) > prefix.size()
                       && entry.text.compare(digits, middle.size(), middle) == 0) {
                ++lines;
                counted += std::stoll(entry.text.substr(prefix.size(), digits - prefix.size()));
            }
        }
        EXPECT_EQ(REPEATS, counted);
        EXPECT_LE(lines, 2 * (static_cast<int>(seconds) + 1) + 1) << "in " << seconds << " s";
        EXPECT_GE(lines, 2);
    }
}

TEST(CRIMessage, WordsSplitAtRunsOfBlanksAndTheLastWordStays)
{
    Velkor::CRIMessage message("CRISTART   12 CMD  Move  CRIEND");
    EXPECT_EQ(12, message.ReadCounter());
    EXPECT_EQ("CRISTART", message.NextWord());
    EXPECT_EQ("12", message.NextWord());
    EXPECT_EQ("CMD", message.NextWord());
    EXPECT_EQ("Move", message.NextWord());
    EXPECT_EQ("CRIEND", message.NextWord());
    EXPECT_EQ("", message.NextWord());
    EXPECT_EQ("CRIEND", message.LastWord());

    EXPECT_EQ(-3, Velkor::CRIMessage("CRISTART -3 X CRIEND").ReadCounter());
    EXPECT_EQ(4, Velkor::CRIMessage("CRISTART +4 X CRIEND").ReadCounter());
    EXPECT_EQ(std::nullopt, Velkor::CRIMessage("CRISTART - X CRIEND").ReadCounter());
}

} // namespace
} // namespace VelkorTest
