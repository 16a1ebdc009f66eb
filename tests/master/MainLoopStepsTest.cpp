/*
 * Checks the building blocks of one main loop pass one by one, without starting a loop: merging
 * jog values, choosing among pending commands, counting passes for periodic work, recording
 * shutdown requests, writing a requested CAN dump and turning typed lines into jog values or
 * commands. Keyboard commands pass through a slot that holds one command, and code 0 means that it
 * is empty. Shutdown requests are kept in state shared by the whole process, so the tests that
 * touch it reset it first and clear it again at the end.
 */
#include "master/MainLoopSteps.h"

#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "hardware/HardwareProtocolKelmCANV2.h"
#include "master/KeyboardInput.h"
#include "master/PendingCommandSlot.h"
#include "master/ShutdownRequest.h"
#include "support/BoundedThread.h"
#include "support/FakeCanInterface.h"
#include "support/LogCapture.h"

using Velkor::JogArray;
using Velkor::PendingCommand;
using Velkor::PeriodicWork;
using Velkor::ShutdownRequest;

namespace {

// A stand-in for the active CRI client's jog values, counting the fetches.
struct ClientJog {
    JogArray values{};
    int fetches = 0;
    // The returned function keeps a pointer to this object, so the ClientJog must outlive it and
    // stay in place. It overwrites the whole array instead of adding to it.
    std::function<void(JogArray&)> Source()
    {
        return [this](JogArray& out) {
            ++fetches;
            out = values;
        };
    }
};

} // namespace

TEST(MainLoopJogMerge, ConsoleAndDisplayAddUpAndOnlyAllZeroHandsOverToTheClient)
{
    ClientJog client;
    client.values = {5, 6, 7, 8, 9, 10, 11, 12, 13};
    const JogArray zero{};

    // +10 and -10 on slot 0 add up to nothing: the active client jogs.
    JogArray console{10};
    JogArray display{-10};
    EXPECT_EQ(Velkor::MergeJogValues(console, display, client.Source()), client.values);
    EXPECT_EQ(client.fetches, 1);

    // A sum of zero over two slots is still motion: the client stays out on
    // every slot, and its watchdog is not counted down.
    console = {10, -10};
    // The zero test works on each slot's sum, not on the total over the slots: 10 and -10 cancel
    // only when they meet in the same slot.
    EXPECT_EQ(Velkor::MergeJogValues(console, zero, client.Source()), (JogArray{10, -10}));
    console = {0, 0, 0, 0, 0, 0, 0, 0, 20};
    display = {0, 0, 0, 0, 0, 0, 0, 0, 5};
    EXPECT_EQ(Velkor::MergeJogValues(console, display, client.Source()), (JogArray{0, 0, 0, 0, 0, 0, 0, 0, 25}));
    // Still 1 after two more merges: the source is called only when the client's values are
    // needed, not fetched and then thrown away.
    EXPECT_EQ(client.fetches, 1);

    // Without an active client the zeros stay.
    EXPECT_EQ(Velkor::MergeJogValues(zero, zero, nullptr), zero);
}

TEST(MainLoopCommands, DisplayBeforeConsoleBeforeClientAndTheLosersAreGone)
{
    const PendingCommand none;
    const PendingCommand cri{16, 0, 0.0f};
    const PendingCommand console{2, 0, 0.0f};
    const PendingCommand display{33, 0, 70.0f};
    // The arguments run from the lowest precedence to the highest: client, console, display.
    // Swapping two of them would still compile, as all three have the same type.
    EXPECT_EQ(Velkor::SelectCommand(cri, console, display), display);
    EXPECT_EQ(Velkor::SelectCommand(cri, console, none), console);
    EXPECT_EQ(Velkor::SelectCommand(cri, none, none), cri);
    EXPECT_EQ(Velkor::SelectCommand(none, none, none).code, 0);

    // Taking a slot clears its code in the same step; a newer command replaces
    // an unread one.
    Velkor::PendingCommandSlot slot;
    slot.Set(10, 1, 2.0f);
    slot.Set(33, 0, 50.0f);
    EXPECT_EQ(slot.Take(), (PendingCommand{33, 0, 50.0f}));
    EXPECT_EQ(slot.Take().code, 0);
}

// One thread sets rising codes while another polls the slot. Codes may be missing, since a newer
// Set replaces an unread one, so the test asks for order and uniqueness, not for all 20000.
TEST(MainLoopCommands, ConcurrentTakesDeliverEachCommandOnce)
{
    Velkor::PendingCommandSlot slot;
    constexpr int commands = 20000;
    std::atomic<bool> done{false};
    // Needs no lock: only the reader appends until the join, and this thread touches it only
    // afterwards.
    std::vector<int> taken;
    VelkorTest::BoundedThread reader([&] {
        while (!done.load()) {
            const PendingCommand command = slot.Take();
            if (command.code != 0) {
                // Code and arguments come from one Set.
                EXPECT_EQ(command.integer, command.code);
                // The exact comparison holds because a float represents whole numbers up to 2^24
                // exactly, far above 20000.
                EXPECT_EQ(command.number, static_cast<float>(command.code));
                taken.push_back(command.code);
            }
        }
    });
    // Starts at 1 because a command with code 0 could not be told from an empty slot.
    for (int code = 1; code <= commands; ++code)
        slot.Set(code, code, static_cast<float>(code));
    done = true;
    reader.join();
    // The reader may see the flag and leave before it takes the final Set, so whatever is still in
    // the slot is collected here.
    const PendingCommand last = slot.Take();
    if (last.code != 0)
        taken.push_back(last.code);
    for (std::size_t i = 1; i < taken.size(); ++i)
        ASSERT_LT(taken[i - 1], taken[i]); // none twice, none out of order
}

TEST(MainLoopPeriodicWork, SavesAt80240400560StatisticsAt670ThenEvery750)
{
    int counter = Velkor::PASS_COUNTER_START;
    std::vector<int> saves;
    std::vector<int> statistics;
    // 1580 passes, just enough to reach the first save of the third round: 80 + 2 * 750 = 1580.
    // The second round repeats the first one 750 later, for example 240 + 750 = 990 and 670 + 750
    // = 1420.
    for (int pass = 1; pass <= 2 * 750 + 80; ++pass) {
        switch (Velkor::AdvancePassCounter(counter)) {
        case PeriodicWork::SAVES:
            saves.push_back(pass);
            break;
        case PeriodicWork::STATISTICS:
            statistics.push_back(pass);
            break;
        case PeriodicWork::NONE:
            break;
        }
    }
    EXPECT_EQ(saves, (std::vector<int>{80, 240, 400, 560, 830, 990, 1150, 1310, 1580}));
    EXPECT_EQ(statistics, (std::vector<int>{670, 1420}));
}

TEST(ShutdownRequestTest, FirstRequestCountsAndStays)
{
    ShutdownRequest::ResetForTest();
    EXPECT_EQ(ShutdownRequest::Pending().kind, ShutdownRequest::NONE);
    ShutdownRequest::RequestExit(-1);
    ShutdownRequest::RequestSoftwareShutdown();
    const ShutdownRequest::Request first = ShutdownRequest::Pending();
    EXPECT_EQ(first.kind, ShutdownRequest::EXIT);
    EXPECT_EQ(first.exitCode, 255); // -1 as the process status carries it
    EXPECT_EQ(ShutdownRequest::Pending().kind, ShutdownRequest::EXIT);

    // The same two kinds of request in the opposite order, which shows that the earlier one wins
    // and not a fixed rank of the kinds.
    ShutdownRequest::ResetForTest();
    ShutdownRequest::RequestSoftwareShutdown();
    ShutdownRequest::RequestExit(3);
    EXPECT_EQ(ShutdownRequest::Pending().kind, ShutdownRequest::SOFTWARE_SHUTDOWN);
    ShutdownRequest::ResetForTest();
}

TEST(ShutdownRequestTest, ASystemShutdownCarriesItsSaveFlag)
{
    for (const bool save : {true, false}) {
        ShutdownRequest::ResetForTest();
        ShutdownRequest::RequestSystemShutdown(save);
        ShutdownRequest::RequestSoftwareShutdown();
        // Carries the opposite flag, so a later request that changed only the flag of the pending
        // one would show up below.
        ShutdownRequest::RequestSystemShutdown(!save);
        const ShutdownRequest::Request request = ShutdownRequest::Pending();
        EXPECT_EQ(request.kind, ShutdownRequest::SYSTEM_SHUTDOWN);
        EXPECT_EQ(request.writeConfiguration, save);
    }
    // A restart withdraws only itself: a request made since stays.
    ShutdownRequest::ResetForTest();
    ShutdownRequest::RequestRestart(false);
    const ShutdownRequest::Request restart = ShutdownRequest::Pending();
    EXPECT_EQ(restart.kind, ShutdownRequest::RESTART);
    EXPECT_FALSE(restart.writeConfiguration);
    // Withdraw compares more than the kind: this value differs from the pending restart only in
    // its save flag, so it is turned down and the restart stays pending.
    EXPECT_FALSE(ShutdownRequest::Withdraw({ShutdownRequest::RESTART, 0, true}));
    EXPECT_TRUE(ShutdownRequest::Withdraw(restart));
    EXPECT_EQ(ShutdownRequest::Pending().kind, ShutdownRequest::NONE);
    ShutdownRequest::RequestSoftwareShutdown();
    EXPECT_FALSE(ShutdownRequest::Withdraw(restart));
    EXPECT_EQ(ShutdownRequest::Pending().kind, ShutdownRequest::SOFTWARE_SHUTDOWN);

    // An exit code with bits above the low eight stays an exit.
    ShutdownRequest::ResetForTest();
    // 0x201 is 513, or 2 * 256 + 1, so the low eight bits leave exit code 1.
    ShutdownRequest::RequestExit(0x201);
    ShutdownRequest::RequestSystemShutdown(true);
    EXPECT_EQ(ShutdownRequest::Pending().kind, ShutdownRequest::EXIT);
    EXPECT_EQ(ShutdownRequest::Pending().exitCode, 1);
    ShutdownRequest::ResetForTest();
}

TEST(MainLoopCanDump, ADumpTheCycleAskedForIsWrittenByTheNextPassOnce)
{
    auto link = std::make_shared<VelkorTest::FakeCanInterface>();
    Velkor::Hardware::HardwareProtocolKelmCANV2 protocol(link, 2);
    link->SetCanDumpSize(5);
    ASSERT_TRUE(link->Connect());
    link->WriteMessage(Velkor::Hardware::CanId(0x10), 2, 0x01, 0x09, 0, 0, 0, 0, 0, 0);

    VelkorTest::LogCapture log;
    EXPECT_FALSE(Velkor::WriteRequestedCanDump(protocol)); // nothing asked for
    EXPECT_TRUE(log.Take().empty());
    link->RequestCanDump();
    EXPECT_TRUE(Velkor::WriteRequestedCanDump(protocol));
    const std::vector<std::string> lines = log.Texts(Velkor::Logging::INFO);
    // Stops the test here if the count is wrong, because lines[0] below would otherwise read past
    // the end.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("ID: 0x10 DLC: 2 MSG: 01 09"), std::string::npos) << lines[0];
    EXPECT_FALSE(Velkor::WriteRequestedCanDump(protocol));
    EXPECT_TRUE(log.Take().empty());
}

TEST(KeyboardInputTest, LinesAreEchoedHelpPrintsAndExitOnlyRequests)
{
    ShutdownRequest::ResetForTest();
    Velkor::KeyboardInput keys(false);
    // Captures the output of a single line. Each capture has to be ended before the next one
    // starts, so the calls cannot be nested.
    const auto process = [&](const std::string& line) {
        VelkorTest::CaptureStdout();
        keys.ProcessLine(line);
        return testing::internal::GetCapturedStdout();
    };
    EXPECT_EQ(process(""), "");
    // Commands are matched with their case: "Help" is merely echoed, while "help" prints the list.
    EXPECT_EQ(process("Help"), "You entered: \"Help\"\n");
    const std::string help = process("help");
    // rfind with position 0 can match only at the very start, so this checks how the output
    // begins.
    EXPECT_EQ(help.rfind("You entered: \"help\"\n\n\nKeyboard Commands:\n1: Load Joint Values and Reset\n", 0), 0u);
    EXPECT_NE(help.find("\n\"exit\": Shuts down the robot control software\n\n\n"), std::string::npos);
    EXPECT_EQ(ShutdownRequest::Pending().kind, ShutdownRequest::NONE);

    EXPECT_EQ(process("exit"), "You entered: \"exit\"\n");
    EXPECT_EQ(ShutdownRequest::Pending().kind, ShutdownRequest::SOFTWARE_SHUTDOWN);
    ShutdownRequest::ResetForTest();
}

TEST(KeyboardInputTest, JogKeysStepByTenWithoutLimitInEitherLayout)
{
    Velkor::KeyboardInput keys(false);
    VelkorTest::LogCapture log;
    // One capture spans the whole test to keep the echoed lines out of its output; it is ended
    // near the bottom.
    VelkorTest::CaptureStdout();
    for (const char* line : {"q", "q", "q"})
        keys.ProcessLine(line);
    EXPECT_EQ(keys.m_jogValues.Get(), (JogArray{30}));
    keys.ProcessLine("a");
    EXPECT_EQ(keys.m_jogValues.Get(), JogArray{});

    // German layout: "y" lowers A1, "z" raises A6; US the other way round.
    keys.ProcessLine("z");
    keys.ProcessLine("y");
    EXPECT_EQ(keys.m_jogValues.Get(), (JogArray{-10, 0, 0, 0, 0, 10}));
    keys.ProcessLine("us");
    keys.ProcessLine("z");
    keys.ProcessLine("y");
    // Under US, "z" takes A1 from -10 to -20 and "y" takes A6 from 10 to 20; the change of layout
    // itself leaves the values alone.
    EXPECT_EQ(keys.m_jogValues.Get(), (JogArray{-20, 0, 0, 0, 0, 20}));
    // The table below is written for the German layout, so it has to be restored first.
    keys.ProcessLine("de");
    EXPECT_EQ(log.Texts(Velkor::Logging::INFO),
              (std::vector<std::string>{"Keyboard layout changed to US", "Keyboard layout changed to GER"}));

    // Every other slot: +10 twice, -10 once, then the zero key.
    const std::vector<std::vector<std::string>> slots = {
        {"q", "y", "a"}, {"w", "x", "s"}, {"e", "c", "d"}, {"r", "v", "f"}, {"t", "b", "g"}, {"z", "n", "h"}, {"u", "m", "j"}};
    // The row number is the slot, and each row lists the raising, lowering and zeroing key.
    // Comparing whole arrays also shows that the other slots stay untouched.
    for (std::size_t slot = 0; slot < slots.size(); ++slot) {
        SCOPED_TRACE(slots[slot][0]);
        keys.ResetJogValues();
        for (const std::string& line : {slots[slot][0], slots[slot][0], slots[slot][1]})
            keys.ProcessLine(line);
        JogArray expected{};
        expected[slot] = 10;
        EXPECT_EQ(keys.m_jogValues.Get(), expected);
        keys.ProcessLine(slots[slot][2]);
        EXPECT_EQ(keys.m_jogValues.Get(), JogArray{});
    }
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(keys.m_command.Take().code, 0); // jog keys leave no command
}

TEST(KeyboardInputTest, LinesLeaveTheirCommandsAndTheOverrideStepsFromForty)
{
    Velkor::KeyboardInput keys(false);
    VelkorTest::CaptureStdout();
    const std::vector<std::pair<std::string, int>> lines = {
        {"dump", 100}, {"poslog start", 101}, {"poslog stop", 102}, {"5", 2},      {"6", 3},    {"7", 4},
        {"1", 10},     {"2", 11},             {"8", 14},            {"9", 16},     {"0", 13},   {"Help", 0},
        {"3", 0},      {"qq", 0},             {"Exit", 0},          {"poslog", 0}, {"dump ", 0}};
    for (const auto& [line, code] : lines) {
        keys.ProcessLine(line);
        // The slot is emptied after each line, so a 0 means that this very line left no command
        // and not that an older one was read.
        EXPECT_EQ(keys.m_command.Take().code, code) << line;
    }

    // "o" from the start gives 50, not the project's override plus 10.
    const auto overrideAfter = [&keys](const std::string& line) {
        keys.ProcessLine(line);
        const PendingCommand command = keys.m_command.Take();
        EXPECT_EQ(command.code, 33) << line;
        return command.number;
    };
    EXPECT_EQ(overrideAfter("o"), 50.0f);
    std::vector<float> lowered;
    for (int i = 0; i < 5; ++i)
        lowered.push_back(overrideAfter("l"));
    // Down from 50 in steps of ten; the fifth press would give 0 but stays at the lower bound of
    // 10.
    EXPECT_EQ(lowered, (std::vector<float>{40, 30, 20, 10, 10}));
    float raised = 0;
    for (int i = 0; i < 12; ++i)
        raised = overrideAfter("o");
    // Nine presses lead from 10 to 100, and the remaining three change nothing.
    EXPECT_EQ(raised, 100.0f);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("You entered: \"Help\"\n"), std::string::npos);
    EXPECT_EQ(out.find("Keyboard Commands:"), std::string::npos);
}
