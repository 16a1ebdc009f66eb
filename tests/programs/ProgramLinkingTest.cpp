/*
 * Loads block-structured programs and checks how the loader turns them into links between command
 * indices, and which nestings it refuses. Blocks spells a program as words, LoadBlocks loads it
 * through the fixture's interpreter and copies out three successors per command, and a table
 * compares them as whole lists. Two tests without the fixture cover the search through calling
 * programs, which must end on cycles, and the command that enters a sub-program.
 */
#include <gtest/gtest.h>

#include <array>
#include <sstream>
#include <string>
#include <vector>

#include <tinyxml2.h>

#include "ProgramLoaderTestSupport.h"
#include "programs/CommandSub.h"
#include "programs/RobotProgram.h"
#include "support/ThrownText.h"

namespace {

using namespace ProgramsTest;
using Velkor::EXECERROR;
using Velkor::Logging::ERROR;
using Velkor::Logging::INFO;
using Velkor::Programs::CommandSub;
using VelkorTest::LogCapture;
using Successors = std::array<int, 3>;

// A program from a line of words: a capital letter is a joint motion, the
// other words are the block elements of that name.
std::string Blocks(const std::string& words)
{
    std::istringstream in(words);
    std::string word;
    std::string elements;
    // Nr counts from 1 and takes in the block words, whereas the successor tables count commands
    // from 0 and leave out Else and the end words: in "A If B Else C EndIf D", D has Nr 7 but
    // index 4.
    int nr = 1;
    while (in >> word)
        elements += word.size() == 1 ? "  <Joint Nr=\"" + std::to_string(nr++) + "\" AbortCondition=\"false\"/>\n"
                                     : "  <" + word + " Nr=\"" + std::to_string(nr++) + "\"/>\n";
    return elements;
}

class LinkingTest : public LoaderTest {
protected:
    std::vector<Successors> LoadBlocks(const std::string& words)
    {
        WriteProgram("blocks.xml", Program(Blocks(words)));
        EXPECT_EQ(Load("blocks.xml"), 0);
        std::vector<Successors> successors;
        // Without a program there are no commands to read; the empty list then fails the
        // comparison in the table.
        if (ipo->m_Programs.empty())
            return successors;
        for (const auto& command : Commands())
            successors.push_back({command->m_Successor[0], command->m_Successor[1], command->m_Successor[2]});
        return successors;
    }
};

TEST_F(LinkingTest, BlocksBecomeSuccessorLinks)
{
    struct Case {
        std::string words;
        std::vector<Successors> successors; // per command: successor 0, 1, 2
    };
    // -2 means no successor. Slot 0 leads past the block, slot 1 into the body or then-branch,
    // slot 2 into the else-branch of an If. In the second row the If at 1 gets {4, 2, 3}: D after
    // the block, then B and C. B and C both point back to 1, so a branch returns to its If and not
    // straight to D. A loop body does the same: B in "Loop A B EndLoop C" returns to 0.
    const std::vector<Case> cases = {
        {"A B C", {{1, -2, -2}, {2, -2, -2}, {-2, -2, -2}}},
        // A 0, If 1, B 2, C 3, D 4
        {"A If B Else C EndIf D", {{1, -2, -2}, {4, 2, 3}, {1, -2, -2}, {1, -2, -2}, {-2, -2, -2}}},
        // Without Else the If is its own else-branch.
        {"A If B EndIf D", {{1, -2, -2}, {3, 2, 1}, {1, -2, -2}, {-2, -2, -2}}},
        // A program may start with If; an empty branch is the If itself.
        {"If Else B EndIf C", {{2, 0, 1}, {0, -2, -2}, {-2, -2, -2}}},
        // A Loop body that ends in an If: the If goes back to the Loop.
        {"A Loop If B EndIf EndLoop D", {{1, -2, -2}, {4, 2, -2}, {1, 3, 2}, {2, -2, -2}, {-2, -2, -2}}},
        // An empty Loop as last block is its own successor.
        {"A Loop EndLoop", {{1, -2, -2}, {1, 1, -2}}},
        {"Loop A B EndLoop C", {{3, 1, -2}, {2, -2, -2}, {0, -2, -2}, {-2, -2, -2}}},
        // Nested: each body's exit is the last command still without a successor.
        {"Loop Loop A EndLoop B EndLoop C", {{4, 1, -2}, {3, 2, -2}, {1, -2, -2}, {0, -2, -2}, {-2, -2, -2}}},
        {"Loop A Loop B EndLoop EndLoop C", {{4, 1, -2}, {2, -2, -2}, {0, 3, -2}, {2, -2, -2}, {-2, -2, -2}}},
        // Matrix: the body's first command fills successor 1; an open Matrix is accepted.
        {"Matrix A MatrixEnd B", {{2, 1, -2}, {0, -2, -2}, {-2, -2, -2}}},
        {"A Matrix B", {{1, -2, -2}, {-2, 2, -2}, {-2, -2, -2}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.words);
        EXPECT_EQ(LoadBlocks(c.words), c.successors);
    }

    // The predecessors and ToString show the same links.
    LoadBlocks("A If B Else C EndIf D");
    EXPECT_EQ(Commands()[2]->m_Predecessor, 1);
    // D comes after C in the text, but its predecessor is the If at 1, whose slot 0 leads to it.
    EXPECT_EQ(Commands()[4]->m_Predecessor, 1);
    EXPECT_EQ(Commands()[1]->ToString(), "Command Fake - Pre: 0 - Succ: 4 2 3");
    EXPECT_EQ(Commands()[1]->GetCommandName(), "CommandIf");
    EXPECT_EQ(Commands()[1]->m_Memory, &memory);
    EXPECT_EQ(Commands()[1]->m_Ipo, nullptr);
}

TEST_F(LinkingTest, UnmatchedAndCrossedBlocksAreRefused)
{
    struct Case {
        std::string words;
        std::string reason;
    };
    // An end word is checked against the innermost open block, so "If Loop A EndIf EndLoop" fails
    // although its counts fit. A Matrix may stay open at the end of a program, yet it still stands
    // in the way of EndIf. When a Loop and an If both stay open, as in "Loop If A", the Loop is
    // reported.
    const std::vector<Case> cases = {
        {"Else A", "Else without If!"},
        {"EndIf A", "EndIf without If!"},
        {"EndLoop A", "EndLoop without Loop!"},
        {"MatrixEnd A", "MatrixEnd without Matrix!"},
        {"A If B", "Nr of If and EndIf do not fit!"},
        {"A Loop B", "Nr of Loop and EndLoop do not fit!"},
        {"Loop If A", "Nr of Loop and EndLoop do not fit!"},
        {"Loop A EndLoop Else", "Else without If!"},
        // An If takes one Else; closers must match the innermost open block.
        {"If A Else B Else C EndIf", "Second Else in one If!"},
        {"If Loop A EndIf EndLoop", "EndIf does not match the innermost open Loop!"},
        {"Loop If A EndLoop EndIf", "EndLoop does not match the innermost open If!"},
        {"If Loop Else", "Else does not match the innermost open Loop!"},
        {"If Matrix A EndIf", "EndIf does not match the innermost open Matrix!"},
        {"Matrix Loop A MatrixEnd", "MatrixEnd does not match the innermost open Loop!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.words);
        WriteProgram("bad.xml", Program(Blocks(c.words)));
        log.Take();
        TakeEvents();
        // A refusal also returns 0, so the log line, the last event and the loaded state carry the
        // verdict.
        EXPECT_EQ(Load("bad.xml"), 0);
        EXPECT_TRUE(LogCapture::Contains(log.Take(), ERROR, "Could not parse program bad.xml: " + c.reason));
        EXPECT_EQ(TakeEvents().back().text, c.reason);
        EXPECT_FALSE(ipo->IsProgramLoaded());
    }
}

TEST_F(LinkingTest, BlockLinesAreLoggedUnlessQuiet)
{
    WriteProgram("blocks.xml", Program(Blocks("If A Else B EndIf Loop C EndLoop Matrix D MatrixEnd")));
    ASSERT_EQ(Load("blocks.xml", false), 0);
    const auto texts = log.Texts(INFO);
    for (const std::string line : {"          Else", "          EndIf", "          EndLoop", "          MatrixEnd"})
        EXPECT_EQ(VelkorTest::Count(texts, line), 1) << line;
    ASSERT_EQ(Load("blocks.xml", true), 0);
    EXPECT_EQ(VelkorTest::Count(log.Texts(INFO), "          Else"), 0);
}

TEST(RobotProgramTest, IsAncestorFollowsTheCallersAndEndsOnCycles)
{
    std::vector<RobotProgram> programs(4);
    const char* names[] = {"main.xml", "a.xml", "b.xml", "c.xml"};
    for (std::size_t i = 0; i < programs.size(); ++i)
        programs[i].fileName = names[i];
    // The numbers are indices into programs, so the list given to IsAncestor must keep this order.
    // Here main calls a, a and b call each other, and c calls itself.
    programs[1].AddAncestor(0);
    programs[2].AddAncestor(1);
    programs[2].AddAncestor(7); // outside the list: passed over
    programs[1].AddAncestor(2); // a cycle a <-> b
    programs[3].AddAncestor(3); // its own caller

    EXPECT_TRUE(programs[2].IsAncestor("b.xml", programs));
    EXPECT_TRUE(programs[2].IsAncestor("main.xml", programs));
    EXPECT_TRUE(programs[1].IsAncestor("b.xml", programs));
    EXPECT_FALSE(programs[2].IsAncestor("c.xml", programs));
    // The one caller of c is c itself, so a search that did not notice repeats would never end.
    EXPECT_FALSE(programs[3].IsAncestor("main.xml", programs));
    EXPECT_FALSE(programs[0].IsAncestor("a.xml", programs));

    programs[1].RemoveAncestor(0);
    EXPECT_FALSE(programs[2].IsAncestor("main.xml", programs));
    EXPECT_EQ(programs[1].ancestors, (std::set<int>{2}));
    EXPECT_EQ(programs[1].parentProgram, 0);
    EXPECT_EQ(programs[1].returnCommand, -2);
}

TEST(CommandSubTest, ReadsItsFileAndEntersTheTargetProgram)
{
    tinyxml2::XMLDocument document;
    ASSERT_EQ(document.Parse(R"(<Sub Nr="4" File="cell\pick\a.xml"/><Sub Nr="5"/>)"), tinyxml2::XML_SUCCESS);
    LogCapture log;
    std::vector<std::string> messages;
    Velkor::StateSingleton::m_Instance.ResetForTest();
    // The callback refers to the local messages and must not be called once the test has returned;
    // the state is reset as the last step, while messages still exists.
    Velkor::StateSingleton::m_Instance.SetServerMessageCallback(
        [&messages](const std::string& text) { messages.push_back(text); });

    CommandSub sub;
    EXPECT_EQ(sub.GetCommandName(), "CommandSub");
    EXPECT_EQ(sub.GetCommandType(), Command::Logic);
    EXPECT_TRUE(sub.IsCombinable());
    sub.ReadXML(document.FirstChildElement("Sub"), false);
    EXPECT_TRUE(sub.m_Valid);
    EXPECT_EQ(sub.m_FileName, "cell/pick/a.xml");
    EXPECT_EQ(log.Take(), (std::vector<LogCapture::Entry>{{INFO, "   Nr. 4: Sub file cell/pick/a.xml"}}));
    sub.m_TargetProgram = 3;
    sub.m_Successor[0] = 7;
    // The message names target program 3, not the element's Nr 4, and the result is -13, not the
    // successor 7 set above.
    EXPECT_EQ(sub.Interpolate(4, 100.0f, nullptr), -13);
    EXPECT_EQ(messages, std::vector<std::string>{"Subprog nr 3: cell/pick/a.xml"});
    EXPECT_EQ(sub.ToString(), "Command Sub cell/pick/a.xml - Pre: -42 - Succ: 7 -2 -2");

    sub.m_FileName = std::string(2000, 'x');
    // The name alone is longer than 1023 characters, so the text is cut there instead of growing
    // with it.
    EXPECT_EQ(sub.ToString().size(), 1023u);

    CommandSub missing;
    missing.ReadXML(document.FirstChildElement("Sub")->NextSiblingElement("Sub"), true);
    EXPECT_FALSE(missing.m_Valid);
    // The exact comparison also demands that nothing else was logged since the previous Take.
    EXPECT_EQ(log.Take(),
              (std::vector<LogCapture::Entry>{{ERROR, "Could not read CommandSub, incomplete arguments"}}));
    Velkor::StateSingleton::m_Instance.ResetForTest();
}

} // namespace
