// The VAR commands on a real connection: a client on 127.0.0.1 and the
// program memory of a robot master in simulation.

#include <algorithm>
#include <atomic>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "CRIConnectionFixture.h"
#include "foundation/StateSingleton.h"
#include "foundation/VariableName.h"
#include "programs/MemoryPosition.h"
#include "programs/ProgramMemory.h"

namespace VelkorTest {
namespace {

using Velkor::Logging::ERROR;
using Velkor::Logging::INFO;
using Velkor::Programs::MemoryPosition;
using Velkor::Programs::StoreContentType;

// The program memory's change callback is a plain function: it forwards to
// the connection under test while one is set.
std::atomic<Velkor::CRIServer*> g_VariableConnection { nullptr };

void ForwardVariable(std::shared_ptr<const MemoryPosition> variable)
{
    // The pointer is loaded once, so the check and the call use the same value even if it is
    // cleared in between.
    if (Velkor::CRIServer* connection = g_VariableConnection.load())
        connection->SendVariable(variable);
}

// Seeds and checks the program memory directly through Memory(), and sends VAR commands over the
// connection through Var(). The change callback is installed for every test but forwards nothing
// until ForwardChanges is called, so seeding does not mix VARINFO messages into the replies.
class VariableCommandsTest : public CRIConnectionTest {
protected:
    void SetUp() override
    {
        CRIConnectionTest::SetUp();
        Connect();
        master->m_programMemory.m_VariableChangedCallback = &ForwardVariable;
    }

    // From now on every change goes to the client as VARINFO.
    void ForwardChanges() { g_VariableConnection = connection.get(); }

    void TearDown() override
    {
        // Cleared before the base fixture tears down, so a late change is not forwarded to a
        // connection that is ending, and the next test does not start with a stale pointer.
        g_VariableConnection = nullptr;
        CRIConnectionTest::TearDown();
    }

    // Var(9, "SetVariableSingle x 1.5") sends "CRISTART 9 VAR SetVariableSingle x 1.5 CRIEND". The
    // counter comes back in the CMDACK or CMDERROR of a set; the answers to reads do not carry it.
    std::vector<std::string> Var(int counter, const std::string& command)
    {
        return RepliesTo("CRISTART " + std::to_string(counter) + " VAR " + command + " CRIEND");
    }

    Velkor::Programs::ProgramMemory& Memory() { return master->m_programMemory; }
};

using Replies = std::vector<std::string>;

TEST_F(VariableCommandsTest, ReadsAnswerTheLowerCasedNameOrNotKnown)
{
    Memory().SetVariableSingle("Counter", 3, true);
    DataTypes::RobotState position;
    // Rows 0 to 2 of column 3 supply the first three numbers of the position reply: 100, 0.5 and
    // -7.25.
    position.pose(0, 3) = 100.0f;
    position.pose(1, 3) = 0.5f;
    position.pose(2, 3) = -7.25f;
    position.angleA = 90.0f;
    // Expected back as 1e-07, so a reply with a fixed number of decimals, which would lose the
    // value, fails.
    position.angleB = 1e-7f;
    position.angleC = 180.0f;
    // Each joint gets a value of its own, 0.125 up to 8.125, so swapped or missing joints show.
    // Eighths are exact in a float and print without rounding.
    for (std::size_t i = 0; i < position.jointsSetPoint.size(); ++i)
        position.jointsSetPoint[i] = static_cast<float>(i) + 0.125f;
    Memory().SetVariable(MemoryPosition("P1", position, false), StoreContentType::BOTH);

    struct Case {
        std::string command;
        Replies replies;
    };
    // Names match in either case and are answered in lower case. The names starting with # are in
    // the store without being set here, and they come before the test's own in both lists.
    const std::vector<Case> cases {
        { "GetNrVariable Counter", { "VARINFO ValueNrVariable counter 3" } },
        { "GetNrVariable counter", { "VARINFO ValueNrVariable counter 3" } },
        { "GetNrVariable Foo", { "VARERROR ValueNrVariable foo variable_not_known" } },
        // Without a name the end word takes its place.
        { "GetNrVariable", { "VARERROR ValueNrVariable criend variable_not_known" } },
        { "GetPosVariable p1",
          { "VARINFO ValuePosVariable p1 100 0.5 -7.25 90 1e-07 180 0.125 1.125 2.125 3.125 4.125 5.125 6.125 7.125 "
            "8.125" } },
        { "GetPosVariable nosuch", { "VARERROR ValuePosVariable nosuch variable_not_known" } },
        // A position's number slot, and a number's position fields.
        { "GetNrVariable P1", { "VARINFO ValueNrVariable p1 0" } },
        { "GetNrVariableList", { "VARLIST NR #programrunning #logicprogramrunning #parts-good #parts-bad counter" } },
        { "GetPosVariableList",
          { "VARLIST POS #position #userframe-a #userframe-b #userframe-c #position-userframe p1" } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        EXPECT_EQ(c.replies, Var(8, c.command));
    }
    const Replies numberAsPosition = Var(8, "GetPosVariable counter");
    ASSERT_EQ(1u, numberAsPosition.size());
    EXPECT_TRUE(numberAsPosition[0].starts_with("VARINFO ValuePosVariable counter "));

    // A passive connection reads too.
    connection->SetPassive(true);
    EXPECT_EQ(Replies { "VARINFO ValueNrVariable #parts-good 0" }, Var(10, "GetNrVariable #PARTS-GOOD"));
}

TEST_F(VariableCommandsTest, SystemVariablesAnswerTheirValueOrNotKnown)
{
    auto& state = Velkor::StateSingleton::m_Instance;
    // The counter belongs to the whole process and may already have been raised, so the expected
    // value is read back after the increase instead of taken as 5.
    state.IncreaseSystemVariables(Velkor::SystemVar::ProgramStarts, 5);
    const int starts = state.GetSystemVar(Velkor::SystemVar::ProgramStarts);
    struct Case {
        std::string command;
        std::string reply;
        Velkor::Logging::LogLevel level;
        std::string log;
    };
    // An index from 0 up that has no value is answered with VARINFO and -1, also 99999999999,
    // which is cut to the largest int. A negative index is not known, and text that is no number
    // is treated as -1.
    const std::vector<Case> cases {
        { "GetSystemVariable 4", "VARINFO ValueSystemVariable 4 Value " + std::to_string(starts), INFO,
          "CRI-Server: GetSystemVariable 4 value " + std::to_string(starts) },
        { "GetSystemVariable 7", "VARINFO ValueSystemVariable 7 Value -1", INFO,
          "CRI-Server: GetSystemVariable 7 value -1" },
        { "GetSystemVariable 99999999999", "VARINFO ValueSystemVariable 2147483647 Value -1", INFO,
          "CRI-Server: GetSystemVariable 2147483647 value -1" },
        { "GetSystemVariable -2", "VARERROR ValueSystemVariable -2 variable_not_known", INFO,
          "CRI-Server: GetSystemVariable -2: ERROR, variable not found" },
        { "GetSystemVariable x", "VARERROR ValueSystemVariable -1 variable_not_known", INFO,
          "CRI-Server: GetSystemVariable -1: ERROR, variable not found" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        LogCapture log;
        EXPECT_EQ(Replies { c.reply }, Var(3, c.command));
        EXPECT_TRUE(LogCapture::Contains(log.Take(), c.level, c.log));
    }
    LogCapture log;
    EXPECT_TRUE(Var(4, "GetPersistentNrVariable").empty());
    EXPECT_TRUE(LogCapture::Contains(log.Take(), ERROR, "CRI-Server: GetPersistentNrVariable - not implemented yet!"));
}

TEST_F(VariableCommandsTest, SetsChangeOnlyKnownVariablesWithAllValues)
{
    Memory().SetVariableSingle("counter", 3, true);
    Memory().SetVariableSingle("pos", 0, true);
    Memory().SetVariablePosJoint("pos", 1, 2, 3, 4, 5, 6, 7, 8, 9, false);
    // The number of names before the refused sets; it must be the same after them, as a refused
    // set may not create a variable.
    const std::size_t stored = Memory().GetVariableNames().size();
    // Switched on after the seeding. The exact replies below then also show that a refused set
    // sends no VARINFO.
    ForwardChanges();

    EXPECT_EQ(Replies { "CMDERROR 9 variable_not_known" }, Var(9, "SetVariableSingle x 1.5"));
    EXPECT_FALSE(Memory().HasVariable("x"));
    struct Case {
        std::string command;
        Replies replies;
    };
    // nan and inf count as wrong arguments, as does a position with eight values instead of nine.
    // The last two rows have all nine values, so the unknown name is what gets them refused.
    const std::vector<Case> refused {
        { "SetVariableSingle counter", { "CMDERROR 5 wrong_nr_of_arguments_in_cmd" } },
        { "SetVariableSingle counter nan", { "CMDERROR 5 wrong_nr_of_arguments_in_cmd" } },
        { "SetVariableSingle counter inf", { "CMDERROR 5 wrong_nr_of_arguments_in_cmd" } },
        { "SetVariablePosJoint pos 1 2 3 4 5 6 7 8", { "CMDERROR 5 wrong_nr_of_arguments_in_cmd" } },
        { "SetVariablePosJoint pos 1 2 3 4 5 6 7 8 nan", { "CMDERROR 5 wrong_nr_of_arguments_in_cmd" } },
        { "SetVariablePosCart pos 1 2 3 4 5 6 7 8", { "CMDERROR 5 wrong_nr_of_arguments_in_cmd" } },
        { "SetVariablePosJoint nosuch 1 2 3 4 5 6 7 8 9", { "CMDERROR 5 variable_not_known" } },
        { "SetVariablePosCart nosuch 1 2 3 4 5 6 7 8 9", { "CMDERROR 5 variable_not_known" } },
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.command);
        EXPECT_EQ(c.replies, Var(5, c.command));
    }
    EXPECT_EQ(stored, Memory().GetVariableNames().size());
    EXPECT_EQ(3.0, Memory().GetVariable("counter").value);
    // The ninth joint still has its seeded 9, though some of the refused commands gave the eight
    // values before it.
    EXPECT_EQ(9.0f, Memory().GetVariable("pos").position.jointsSetPoint[8]);

    // The change reaches the clients as VARINFO, the requester too.
    const Replies set = Var(6, "SetVariableSingle Counter 4");
    // The acknowledgement and the VARINFO are looked for one by one, since the test does not fix
    // their order or rule out other messages.
    EXPECT_NE(std::find(set.begin(), set.end(), "CMDACK 6"), set.end());
    EXPECT_NE(std::find(set.begin(), set.end(), "VARINFO ValueNrVariable counter 4"), set.end());
    EXPECT_EQ(4.0, Memory().GetVariable("counter").value);

    const Replies joints = Var(7, "SetVariablePosJoint POS 9 8 7 6 5 4 3 2 1");
    EXPECT_NE(std::find(joints.begin(), joints.end(), "CMDACK 7"), joints.end());
    EXPECT_EQ(1.0f, Memory().GetVariable("pos").position.jointsSetPoint[8]);

    // A passive connection's sets are dropped without a reply.
    connection->SetPassive(true);
    // Changes are still being forwarded, so an empty result also means that no VARINFO was sent.
    EXPECT_TRUE(Var(8, "SetVariableSingle counter 5").empty());
    EXPECT_TRUE(Var(8, "SetVariablePosJoint pos 1 1 1 1 1 1 1 1 1").empty());
    EXPECT_EQ(4.0, Memory().GetVariable("counter").value);
}

// Clears the store at each look-up of "counter" but the first since the count
// was reset: a program clearing the variables between two look-ups of one read.
std::atomic<int> g_CounterLookups{0};
void ClearAfterTheFirstLookup(Velkor::Programs::ProgramMemory& memory, std::string_view name)
{
    // The count is compared before it is raised: the first look-up sees 0 and leaves the store
    // alone, the second sees 1 and clears it. Other names end the test at the comparison and are
    // not counted.
    if (name == "counter" && g_CounterLookups++ > 0)
        memory.Clear();
}

// Tries the same clash twice: first at a fixed point through the look-up hook, then at chance
// moments with a second thread. A read that looks the name up again after finding it would lose
// the variable in between.
TEST_F(VariableCommandsTest, AReadWhileAProgramClearsTheVariablesNeverEndsTheConnection)
{
    // Cleared just after a first look-up: the read answers what it found.
    Memory().lookupHook = &ClearAfterTheFirstLookup;
    for (int counter = 1; counter <= 3; ++counter) {
        Memory().SetVariableSingle("counter", 1, true);
        // Reset after the variable is stored, so that a look-up made while storing is not taken
        // for the read's first.
        g_CounterLookups = 0;
        EXPECT_EQ(Var(counter, "GetNrVariable counter"), Replies{"VARINFO ValueNrVariable counter 1"});
    }
    Memory().lookupHook = nullptr;
    ASSERT_TRUE(connection->IsRunning());

    // Cleared by a program running beside the reads.
    std::atomic<bool> stop { false };
    // Nothing from here to the join may leave the test early: destroying a thread that is still
    // joinable ends the process, and the loop uses this function's locals by reference.
    std::thread program([&] {
        while (!stop.load()) {
            Memory().SetVariableSingle("counter", 1, true);
            Memory().Clear();
        }
    });
    std::string frames;
    constexpr int READS = 200;
    // All reads go out in one piece, so many of them are waiting while the other thread stores and
    // clears.
    for (int i = 0; i < READS; ++i)
        frames += "CRISTART " + std::to_string(i) + " VAR GetNrVariable counter CRIEND";
    const Replies replies = RepliesTo(frames);
    // Must come before the join, or the loop would never end.
    stop = true;
    program.join();

    // One reply for each request: a read that meets a clear may not be dropped.
    ASSERT_EQ(static_cast<std::size_t>(READS), replies.size());
    // Either answer is right, depending on where the clear falls. A mix of the two, such as a
    // known variable with the value 0, is not.
    for (const std::string& reply : replies)
        EXPECT_TRUE(reply == "VARINFO ValueNrVariable counter 1" ||
                    reply == "VARERROR ValueNrVariable counter variable_not_known")
            << reply;
    EXPECT_TRUE(connection->IsRunning());
}

// A set whose name breaks the rule for variable names (too long, or holding
// a control character) is a wrong argument and writes nothing, also where a
// variable of that name is stored (made past the doors).
TEST_F(VariableCommandsTest, SetsOfNamesOutsideTheRuleAreWrongArgumentsAndWriteNothing)
{
    const std::string longName(Velkor::VariableName::MAX_LENGTH + 45, 'v');
    // The hex escape ends at the n, which is no hex digit, so the name holds the single byte 1
    // between "ctl" and "name".
    const std::string control = "ctl\x01name";
    for (const std::string& name : { longName, control }) {
        SCOPED_TRACE(Velkor::VariableName::Printable(name));
        // Stored directly, so that the names exist and the refusals below cannot come from an
        // unknown variable.
        Memory().SetVariableSingle(name, 3, true);
        Memory().SetVariablePosJoint("p" + name, 1, 2, 3, 4, 5, 6, 7, 8, 9, true);
        LogCapture log;
        for (const std::string& command : { "SetVariableSingle " + name + " 4",
                                            "SetVariablePosJoint p" + name + " 9 8 7 6 5 4 3 2 1",
                                            "SetVariablePosCart p" + name + " 9 8 7 6 5 4 3 2 1" }) {
            // Twenty characters tell the commands apart and stop before the control character:
            // "SetVariableSingle " takes 18, leaving "ct" of the name.
            SCOPED_TRACE(command.substr(0, 20));
            EXPECT_EQ(Replies { "CMDERROR 5 wrong_nr_of_arguments_in_cmd" }, Var(5, command));
        }
        EXPECT_EQ(3.0, Memory().GetVariable(name).value);
        EXPECT_EQ(9.0f, Memory().GetVariable("p" + name).position.jointsSetPoint[8]);
        const auto entries = log.Take();
        const std::string refused = "CRI-Server: Variable set refused: ";
        EXPECT_EQ(1, LogCapture::Count(entries, ERROR, refused + Velkor::VariableName::Refusal(name)));
        // Two, because the joint and the cartesian set both use the name with the p in front.
        EXPECT_EQ(2, LogCapture::Count(entries, ERROR, refused + Velkor::VariableName::Refusal("p" + name)));
    }
}

// Lists too long for one frame: "PART VARLIST <kind>" messages and then the
// plain "VARLIST <kind>" that ends the reply. Three requests back to back: a
// reader that follows the marks gets every name once per reply, in store
// order, from the frames alone; a reader that takes one VARLIST message per
// request gets each reply's own last frame.
TEST_F(VariableCommandsTest, LongListsArePartsEndedByThePlainMessageOfTheirReply)
{
    constexpr int NUMBERS = 20000;
    constexpr int POSITIONS = 10000; // some 260 kB of names: two frames
    for (int i = 0; i < NUMBERS; ++i) {
        const std::string digits = std::to_string(i);
        // Pads to five digits, 42 becoming 00042. The numbers stay below 20000, so the subtraction
        // cannot go below zero.
        const std::string suffix = std::string(5 - digits.size(), '0') + digits;
        Memory().SetVariableSingle("a_number_variable_of_a_long_name_" + suffix, i, true);
        if (i < POSITIONS)
            Memory().SetVariablePosJoint("a_position_variable_" + suffix, 1, 2, 3, 4, 5, 6, 7, 8, 9, true);
    }
    // Takes the names in the order the store gives them, the # variables included, because the
    // replies are compared name by name in that order.
    const auto namesOfType = [this](Velkor::Programs::VariableType type) {
        std::vector<std::string> names;
        for (const std::string& name : Memory().GetVariableNames())
            if (Memory().GetVariableType(name) == static_cast<int>(type))
                names.push_back(name);
        return names;
    };
    const std::vector<std::string> numbers = namesOfType(Velkor::Programs::VariableType::NUMBER);
    const std::vector<std::string> positions = namesOfType(Velkor::Programs::VariableType::POSITION);
    const auto namesOf = [](const std::string& payload, const std::string& head) {
        std::vector<std::string> names;
        std::istringstream words(payload.substr(head.size()));
        for (std::string name; words >> name;)
            names.push_back(name);
        return names;
    };

    ASSERT_TRUE(client->Send("CRISTART 5 VAR GetNrVariableList CRIEND CRISTART 6 VAR GetPosVariableList CRIEND "
                             "CRISTART 7 VAR GetNrVariableList CRIEND"));
    struct Reply {
        std::vector<std::string> names; // following the marks
        std::vector<std::string> plain; // the plain message's own
        std::size_t parts = 0;
    };
    // The last entry is the reply being filled. Each plain message closes it and opens another, so
    // a size of four means that three replies are complete.
    std::vector<Reply> replies(1);
    std::vector<std::string> kinds;
    while (replies.size() <= 3) {
        const std::string line = Line();
        // Ends the test when no more frames come, where the loop would otherwise wait for a third
        // reply without end.
        ASSERT_NE("<nothing>", line);
        EXPECT_LE(line.size() - 1, Velkor::CRIFrameReader::MAX_FRAME_LENGTH);
        const std::string payload = FramePayload(line);
        const bool part = payload.starts_with("PART VARLIST ");
        // Messages of other kinds may arrive between the lists and are passed over.
        if (!part && !payload.starts_with("VARLIST"))
            continue;
        const std::string message = part ? payload.substr(5) : payload;
        // "VARLIST " is eight characters long, so the search finds the space after the kind:
        // "VARLIST NR counter" gives "VARLIST NR". With no names there is no such space, and the
        // whole message is the head.
        const std::string head = message.substr(0, message.find(' ', 8));
        std::vector<std::string> names = namesOf(message, head);
        Reply& reply = replies.back();
        reply.names.insert(reply.names.end(), names.begin(), names.end());
        if (part) {
            ++reply.parts;
            continue;
        }
        reply.plain = std::move(names);
        kinds.push_back(head);
        // This may move the elements, so the reference taken above must not be used after it.
        replies.emplace_back();
    }
    // Drops the empty entry opened after the third plain message, so that replies, kinds and
    // expected lists have the same length.
    replies.pop_back();
    EXPECT_EQ((std::vector<std::string> { "VARLIST NR", "VARLIST POS", "VARLIST NR" }), kinds);
    const std::vector<const std::vector<std::string>*> expected { &numbers, &positions, &numbers };
    for (std::size_t i = 0; i < replies.size(); ++i) {
        SCOPED_TRACE(kinds[i]);
        EXPECT_GE(replies[i].parts, 1u);
        // Compared as a plain truth value, so that a failure prints a count and not thousands of
        // names.
        EXPECT_TRUE(*expected[i] == replies[i].names) << replies[i].names.size() << " names";
        // The plain message holds the list's last names.
        ASSERT_LT(replies[i].plain.size(), expected[i]->size());
        // Compares from the end backwards. The plain message was just checked to be shorter than
        // the list, so the walk cannot run past the list's first name.
        EXPECT_TRUE(std::equal(replies[i].plain.rbegin(), replies[i].plain.rend(), expected[i]->rbegin()));
    }
    EXPECT_TRUE(connection->IsRunning());
}

} // namespace
} // namespace VelkorTest
