/*
 * Writes small XML program files into a temporary folder, loads them through the interpreter and
 * checks what a load leaves behind: the program list, the links and limits set on the commands,
 * the log, the messages shown and the events. Load runs on the test's own thread, so results can
 * be read without waiting. Log, messages and events gather in captures that a Take call empties,
 * so a test drains them before the load it wants to judge. Sub-programs land in the same list as
 * their caller, and commands refer to them by list index.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "ProgramLoaderTestSupport.h"
#include "foundation/VariableName.h"
#include "path/PathGenerator_02Linear.h"
#include "programs/CommandSub.h"
#include "support/TestKinematic.h"

namespace {

using namespace ProgramsTest;
using Velkor::EXECERROR;
using Velkor::StateSingleton;
using Velkor::Logging::ERROR;
using Velkor::Logging::INFO;
using Velkor::Logging::WARN;
using Velkor::Programs::CommandSub;
using Velkor::Programs::PathGenerator_02Linear;
using Entry = VelkorTest::LogCapture::Entry;
using VelkorTest::LogCapture;

TEST_F(LoaderTest, AGoodFileFillsTheListAndReportsItsLoad)
{
    // The velocity of 500 is above the limit of 100, so the 100 checked further down shows the cap
    // at work and not a copied attribute.
    WriteProgram("main.xml", Program(Joint(1) + "  <Linear Nr=\"2\" AbortCondition=\"false\" x=\"10\" vel=\"500\"/>\n"));
    ASSERT_EQ(Load("main.xml", false), 0);

    const std::string path = (tmp.Path() / "Data/Programs/main.xml").string();
    std::vector<Entry> lines = log.Take();
    // Six entries are four framing lines plus one for each of the two commands. This is an ASSERT
    // because the indexing and the erase below would run past the end of a shorter list.
    ASSERT_EQ(lines.size(), 6u);
    // One line per command, written by the command.
    EXPECT_TRUE(lines[2].text.starts_with("   Nr. 1: Joint ")) << lines[2];
    EXPECT_TRUE(lines[3].text.starts_with("   Nr. 2: Linear ")) << lines[3];
    // Removes entries 2 and 3, the end iterator being exclusive. What stays is the fixed frame,
    // which can be compared whole, order and levels included, without spelling out the command
    // lines.
    lines.erase(lines.begin() + 2, lines.begin() + 4);
    EXPECT_EQ(lines, (std::vector<Entry>{{INFO, " "},
                                         {INFO, "IPO: Starting to read program from " + path},
                                         {INFO, "IPO: Program: main.xml (0 of 1) with 2 points"},
                                         {INFO, " "}}));
    EXPECT_EQ(TakeMessages(), std::vector<std::string>{"Program loaded: main.xml"});
    EXPECT_TRUE(TakeEvents().empty());
    EXPECT_EQ(ipo->m_MainProgramFile, "main.xml");
    EXPECT_EQ(ipo->getMainProgramFile(), "main.xml");
    ASSERT_EQ(Commands().size(), 2u);

    // What the loader does to each command.
    const Command& joint = *Commands()[0];
    const Command& linear = *Commands()[1];
    EXPECT_EQ(joint.GetCommandName(), "CommandJoint");
    EXPECT_EQ(joint.m_Ipo, ipo.get());
    EXPECT_EQ(joint.m_Memory, &memory);
    EXPECT_EQ(joint.m_NrRobotJoints, 6); // no path generator: the Command defaults
    EXPECT_EQ(joint.m_NrExternalJoints, 3);
    EXPECT_EQ(joint.m_JointMaxVelocities[4], 10.0f); // the interpreter's, not the Command's 45
    // Links are positions in the command list counted from 0, not the Nr values of the file: the
    // joint with Nr 1 sits at 0 and points to 1, and the linear at 1 points back to 0.
    EXPECT_EQ(joint.m_Successor[0], 1);
    EXPECT_EQ(linear.m_CartVelocity, 100.0f); // capped at m_MaxCartVelocity
    EXPECT_EQ(linear.m_Predecessor, 0);

    // Quiet: no per-command lines; a new load replaces the old list.
    WriteProgram("other.xml", Program(Joint(1)));
    ASSERT_EQ(Load("other.xml", true), 0);
    lines = log.Take();
    EXPECT_TRUE(LogCapture::Contains(lines, INFO, "IPO:    Deleting All Programs"));
    EXPECT_FALSE(std::any_of(lines.begin(), lines.end(), [](const Entry& e) { return e.text.starts_with("   Nr."); }));
    EXPECT_TRUE(LogCapture::Contains(lines, INFO, "IPO: Program: other.xml (0 of 1) with 1 points"));
    // Had the second load appended instead of replacing, main.xml would still be listed and the
    // size would be 2.
    EXPECT_EQ(ipo->m_Programs.size(), 1u);
    EXPECT_EQ(ipo->m_MainProgramFile, "other.xml");

    // The logic interpreter shows nothing and hands its own link to nobody but Store and the matrix commands.
    auto logic = MakeIpo(IPO::LOGIC);
    IPO motion(IPO::MOTION);
    logic->m_MainIpo = &motion;
    // Drops the messages of the two loads above, so that the empty result below speaks for the
    // logic interpreter's load alone.
    TakeMessages();
    ASSERT_EQ(logic->LoadProgramSynchronous("main.xml", true), 0);
    EXPECT_TRUE(TakeMessages().empty());
    // The joint gets the interpreter set as m_MainIpo, not the one that loaded it.
    EXPECT_EQ(logic->m_Programs[0].commands[0]->m_Ipo, &motion);
}

TEST_F(LoaderTest, RefusalsAreLoggedShownAndLeaveNothing)
{
    // One row per way to fail. The log line, the messages and the event expected for a case are
    // all built from its row, so a new refusal needs only a new row.
    struct Case {
        std::string name;
        std::string content; // "-": no file
        std::string reason;
        std::string display; // shown before "Error in loading"; empty: nothing
        bool event;          // EXECERROR once the record is in the list
    };
    // A folder with a program's name shows that existing is not enough: the path must lead to a
    // file.
    std::filesystem::create_directories(tmp.Path() / "Data/Programs/folder.xml");
    // The content is a valid program, so the two cases that reach for this file, by "../../" and
    // by absolute path, can only be refused for where it lies.
    tmp.Write("outside.xml", Program(Joint(1)));
    // The rows up to broken.xml fail before the program has a record in the list and so raise no
    // event. From bare.xml on the XML parses, the record exists and the failure is reported as an
    // event too.
    const std::vector<Case> cases = {
        {"a.x", "-", "Empty filename!", "IPO - Empty filename to load!", false},
        {"missing.xml", "-", "Program file missing.xml not found!", "IPO - Program not found: missing.xml", false},
        {"folder.xml", "-", "Program file folder.xml not found!", "IPO - Program not found: folder.xml", false},
        {"../../outside.xml", "-", "Program file ../../outside.xml not found!",
         "IPO - Program not found: ../../outside.xml", false},
        {(tmp.Path() / "outside.xml").string(), "-",
         "Program file " + (tmp.Path() / "outside.xml").string() + " not found!",
         "IPO - Program not found: " + (tmp.Path() / "outside.xml").string(), false},
        {"empty.xml", "", "Program file empty.xml empty!", "File empty: empty.xml", false},
        {"broken.xml", "<Program><Joint>", "XML parsing failed!", "XML parsing failed!", false},
        {"bare.xml", "<Program/>", "No entries in program", "", true},
        {"wrongroot.xml", "<Programme>" + Joint(1) + "</Programme>", "No entries in program", "", true},
        {"lower.xml", Program("<linear Nr=\"2\"/>"), "Unknown or invalid command 'linear' in program", "",
         true},
        {"invalid.xml", Program("<Joint Nr=\"1\"/>"), "Unknown or invalid command 'Joint' in program", "", true},
        {"unbuilt.xml", Program("<Camera Nr=\"1\" Text=\"x\"/>"), "Unknown or invalid command 'Camera' in program",
         "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Rows marked "-" must not be written: missing.xml has to stay absent and folder.xml has
        // to stay a folder.
        if (c.content != "-")
            WriteProgram(c.name, c.content);
        // A loaded program is replaced even when the new one fails.
        WriteProgram("good.xml", Program(Joint(1)));
        ASSERT_EQ(Load("good.xml"), 0);
        log.Take();
        TakeMessages();
        TakeEvents();

        // The answer is 0 for a failed load as well, so the failure has to be read from the log,
        // the messages and the emptied list.
        EXPECT_EQ(Load(c.name), 0);

        EXPECT_TRUE(LogCapture::Contains(log.Take(), ERROR, "Could not parse program " + c.name + ": " + c.reason));
        std::vector<std::string> display;
        if (!c.display.empty())
            display.push_back(c.display);
        display.push_back("Error in loading");
        EXPECT_EQ(TakeMessages(), display);
        // The fields after the kind are the command count, the program's list index, its file name
        // and the reason. Both numbers are 0 here because the main program has index 0 and fails
        // before a command is added.
        const std::vector<IpoEvent> reported = {{EXECERROR, 0, 0, c.name, c.reason}};
        EXPECT_EQ(TakeEvents(), c.event ? reported : std::vector<IpoEvent>{});
        EXPECT_FALSE(ipo->IsProgramLoaded());
        EXPECT_EQ(ipo->m_MainProgramFile, "");
    }

    // The event carries the program's command count; LoadXMLFile answers -3.
    WriteProgram("late.xml", Program(Joint(1) + Joint(2) + "<EndIf/>"));
    {
        // LoadXMLFile is called directly here, without the usual load around it, so the test holds
        // the list's mutex itself for the call and for the clear that follows.
        const std::unique_lock list(ipo->m_ProgramMutex);
        EXPECT_EQ(ipo->LoadXMLFile(0, "late.xml", true, -1), -3);
        ipo->m_Programs.clear();
    }
    // The count is 2 because both joints were already in the program when the EndIf was met.
    EXPECT_EQ(TakeEvents(), (std::vector<IpoEvent>{{EXECERROR, 2, 0, "late.xml", "EndIf without If!"}}));
}

// A program that would create a variable whose name breaks the rule for
// variable names (empty, a blank, a control character, too long) fails to
// load as an invalid command; the longest allowed name loads.
TEST_F(LoaderTest, CommandsCreatingVariablesOfNamesOutsideTheRuleFailTheLoad)
{
    // Exactly as long as the rule allows, so appending a single character gives the shortest name
    // that is too long.
    const std::string longest(Velkor::VariableName::MAX_LENGTH, 'v');
    const auto store = [](const std::string& name) {
        return "  <Store Nr=\"2\" Type=\"number\" Name=\"" + name + "\" Value=\"1\"/>\n";
    };
    // Two of the names are parameters, so each can break the rule while the rest of the element
    // stays valid; a check on only one of the attributes would fail one of the cases.
    const auto query = [](const std::string& target, const std::string& count) {
        return "  <MatrixQuery Nr=\"2\" Name=\"m\" VarIndex=\"i\" VarTargetPos=\"" + target + "\" VarCntX=\"" +
               count + "\" VarCntY=\"y\"/>\n";
    };
    struct Case {
        std::string element;
        std::string command;
    };
    // Tab and line feed are written as character references, which the XML parser turns into the
    // real characters before the command sees the name.
    const std::vector<Case> cases = {
        {store("two words"), "Store"},
        {store(""), "Store"},
        {store("tab&#9;name"), "Store"},
        {store(longest + "v"), "Store"},
        {query("two words", "x"), "MatrixQuery"},
        {query("t", "line&#10;feed"), "MatrixQuery"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.element);
        WriteProgram("names.xml", Program(Joint(1) + c.element));
        // The same file name is used in each pass, so an entry left over from the previous pass
        // could satisfy the check below.
        log.Take();
        EXPECT_EQ(Load("names.xml"), 0);
        const auto entries = log.Take();
        EXPECT_TRUE(LogCapture::Contains(entries, ERROR,
                                         "Could not parse program names.xml: Unknown or invalid command '" + c.command +
                                             "' in program"));
        EXPECT_FALSE(ipo->IsProgramLoaded());
    }
    // The longest name is tried in both commands at once, which pins the limit as inclusive for
    // Store and for MatrixQuery.
    WriteProgram("names.xml", Program(Joint(1) + store(longest) + query(longest, "x")));
    EXPECT_EQ(Load("names.xml"), 0);
    EXPECT_TRUE(ipo->IsProgramLoaded());
}

TEST_F(LoaderTest, AHeaderOnlyProgramLoadsEmptyAndWritingIsNotSupported)
{
    WriteProgram("header.xml", Program("<Header Software=\"V902-14\"/>"));
    // No error is logged, yet IsProgramLoaded stays false and no main file is set: a program
    // without commands does not count as loaded.
    EXPECT_EQ(Load("header.xml", false), 0);
    const auto entries = log.Take();
    EXPECT_FALSE(std::any_of(entries.begin(), entries.end(), [](const Entry& e) { return e.level == ERROR; }));
    EXPECT_TRUE(LogCapture::Contains(entries, WARN,
                                     "Information on robot name/type/gripper not found, skipping consistency check."));
    EXPECT_TRUE(LogCapture::Contains(entries, INFO, "IPO: Program: header.xml (0 of 1) with 0 points"));
    EXPECT_FALSE(ipo->IsProgramLoaded());
    EXPECT_EQ(ipo->m_MainProgramFile, "");

    EXPECT_EQ(ipo->WriteXMLFile(0, nullptr), 0);
    // The whole capture can be compared because the entries of the load were taken above.
    EXPECT_EQ(log.Take(), (std::vector<Entry>{{ERROR, "IPO: Writing program not implemented!"}}));
}

TEST_F(LoaderTest, SubProgramsLoadOnceRelativeToTheirCaller)
{
    // The names are relative to the folder of cell/main.xml, so "pick.xml" becomes
    // "cell/pick.xml". The backslash in the second name is stored as a forward slash.
    WriteProgram("cell/main.xml", Program(Joint(1) + Sub("pick.xml") + Sub("tools\\grip.xml") + Sub("pick.xml")));
    WriteProgram("cell/pick.xml", Program(Joint(1)));
    WriteProgram("cell/tools/grip.xml", Program(Joint(1)));
    ASSERT_EQ(Load("cell/main.xml"), 0);

    // Programs are found by their folder-qualified names: "pick.xml" named
    // twice from a sub-folder is loaded once.
    ASSERT_EQ(ipo->m_Programs.size(), 3u);
    // List order is the order of first mention: the main program at 0, then pick.xml, then
    // grip.xml. The third Sub adds nothing.
    const std::vector<std::string> names = {"cell/main.xml", "cell/pick.xml", "cell/tools/grip.xml"};
    for (std::size_t i = 1; i < names.size(); ++i) {
        EXPECT_EQ(ipo->m_Programs[i].fileName, names[i]);
        EXPECT_EQ(ipo->m_Programs[i].ancestors, (std::set<int>{0}));
    }
    const auto& main = Commands(0);
    ASSERT_EQ(main.size(), 4u);
    // Each pair is a command's index in the main program and the program index it must point to.
    // Commands 1 and 3 both name pick.xml and share target 1; command 0 is the joint.
    for (const auto& [index, target] : {std::pair{1, 1}, std::pair{2, 2}, std::pair{3, 1}}) {
        const auto* sub = dynamic_cast<const CommandSub*>(main[static_cast<std::size_t>(index)].get());
        ASSERT_NE(sub, nullptr) << index;
        EXPECT_EQ(sub->m_TargetProgram, target);
        EXPECT_EQ(sub->m_Memory, &memory);
        // Unlike the joint in the first test, a Sub is given the memory but no interpreter.
        EXPECT_EQ(sub->m_Ipo, nullptr);
    }
    EXPECT_EQ(main[1]->m_Successor[0], 2);
    EXPECT_EQ(main[3]->m_Predecessor, 2);

    // A file named by its exact stored name is found, and every caller is kept.
    WriteProgram("a.xml", Program(Joint(1)));
    WriteProgram("b.xml", Program(Sub("a.xml") + Joint(2)));
    WriteProgram("top.xml", Program(Sub("a.xml") + Sub("b.xml") + Sub("a.xml")));
    ASSERT_EQ(Load("top.xml"), 0);
    ASSERT_EQ(ipo->m_Programs.size(), 3u);
    EXPECT_EQ(ipo->m_Programs[1].fileName, "a.xml");
    // top.xml is 0, a.xml is 1 and b.xml is 2, so a.xml collects callers 0 and 2. Being a set, it
    // holds 0 once although top.xml calls it twice.
    EXPECT_EQ(ipo->m_Programs[1].ancestors, (std::set<int>{0, 2}));
}

TEST_F(LoaderTest, SubProgramRefusals)
{
    struct Case {
        std::string main;
        // The innermost failure comes first, since a caller can only report after its sub-program
        // has given up.
        std::vector<std::string> reasons; // the "Could not parse program" lines, in order
    };
    WriteProgram("self.xml", Program(Joint(1) + Sub("self.xml")));
    // Loading ring1.xml reads ring2.xml, whose call leads back to a program still being loaded.
    // The loop is therefore reported for ring2.xml, and ring1.xml only reports a failed
    // sub-program.
    WriteProgram("ring1.xml", Program(Sub("ring2.xml")));
    WriteProgram("ring2.xml", Program(Sub("ring1.xml")));
    // A header-only file is no error in itself, so the single reason names the caller.
    WriteProgram("callsheader.xml", Program(Sub("headeronly.xml")));
    WriteProgram("headeronly.xml", Program("<Header/>"));
    WriteProgram("callsbroken.xml", Program(Joint(1) + Sub("broken.xml")));
    WriteProgram("broken.xml", Program("<If/>"));
    // good.xml exists one folder up, inside the programs folder, but a path with ".." is still
    // answered as not found.
    WriteProgram("cell/up.xml", Program(Sub("../good.xml")));
    WriteProgram("good.xml", Program(Joint(1)));
    WriteProgram("nofile.xml", Program("<Sub Nr=\"1\"/>"));
    // Loops inside a sub-folder, named without the folder.
    WriteProgram("cell/again.xml", Program(Joint(1) + Sub("again.xml")));
    WriteProgram("cell/a.xml", Program(Joint(1) + Sub("b.xml")));
    WriteProgram("cell/b.xml", Program(Joint(1) + Sub("a.xml")));
    const std::vector<Case> cases = {
        {"self.xml", {"self.xml: Sub program loop"}},
        {"ring1.xml", {"ring2.xml: Sub program loop", "ring1.xml: Loading sub program failed"}},
        {"cell/again.xml", {"cell/again.xml: Sub program loop"}},
        {"cell/a.xml", {"cell/b.xml: Sub program loop", "cell/a.xml: Loading sub program failed"}},
        {"callsheader.xml", {"callsheader.xml: No commands in sub program"}},
        {"callsbroken.xml",
         {"broken.xml: Nr of If and EndIf do not fit!", "callsbroken.xml: Loading sub program failed"}},
        {"cell/up.xml",
         {"cell/../good.xml: Program file cell/../good.xml not found!", "cell/up.xml: Loading sub program failed"}},
        {"nofile.xml", {"nofile.xml: Unknown or invalid command 'Sub' in program"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.main);
        log.Take();
        TakeEvents();
        EXPECT_EQ(Load(c.main), 0);
        std::vector<std::string> reasons;
        // Keeps only the lines that name a failed program and cuts off their common prefix; other
        // errors of the load would disturb the exact comparison below.
        for (const std::string& text : log.Texts(ERROR))
            if (text.starts_with("Could not parse program "))
                reasons.push_back(text.substr(std::string("Could not parse program ").size()));
        EXPECT_EQ(reasons, c.reasons);
        EXPECT_FALSE(ipo->IsProgramLoaded());
    }

    // Failing sub-program: its event (its index, its count) before the caller's.
    TakeEvents();
    Load("callsbroken.xml");
    const std::vector<IpoEvent> events = TakeEvents();
    ASSERT_EQ(events.size(), 2u);
    // broken.xml has index 1 and a count of 1, its If, because the pairing is judged after the
    // commands are read. The caller's count is also 1: its joint counts, the failing Sub does not.
    EXPECT_EQ(events[0], (IpoEvent{EXECERROR, 1, 1, "broken.xml", "Nr of If and EndIf do not fit!"}));
    EXPECT_EQ(events[1], (IpoEvent{EXECERROR, 1, 0, "callsbroken.xml", "Loading sub program failed"}));
}

TEST_F(LoaderTest, AtMost201ProgramsAreLoaded)
{
    // main calls s1 ... s201: the 201st Sub meets a full list.
    std::string calls;
    // With the main program these files make 202 programs, one more than the list takes.
    for (int i = 1; i <= 201; ++i) {
        WriteProgram("s" + std::to_string(i) + ".xml", Program(Joint(1)));
        calls += Sub("s" + std::to_string(i) + ".xml");
    }
    WriteProgram("many.xml", Program(calls));
    Load("many.xml");
    EXPECT_TRUE(
        LogCapture::Contains(log.Take(), ERROR, "Could not parse program many.xml: Max number of programs reached"));
    EXPECT_FALSE(ipo->IsProgramLoaded());

    // Cuts the text where the last Sub element begins, which drops the call of s201.xml. The 200
    // calls left plus the main program fill the list exactly.
    WriteProgram("fits.xml", Program(calls.substr(0, calls.rfind("  <Sub"))));
    ASSERT_EQ(Load("fits.xml"), 0);
    EXPECT_EQ(ipo->m_Programs.size(), 201u);

}

TEST_F(LoaderTest, JointCountsComeFromThePathGeneratorsKinematic)
{
    WriteProgram("main.xml", Program(Joint(1) + Sub("sub.xml")));
    WriteProgram("sub.xml", Program(Joint(1)));

    // A path generator without a kinematic changes nothing yet: the defaults of 6 and 3 joints
    // still apply.
    ipo->m_PathGenerator = std::make_unique<PathGenerator_02Linear>(5.0f, 5.0f, 5);
    EXPECT_EQ(ipo->GetNrRobotJoints(), 6);
    EXPECT_EQ(ipo->GetNrExternalJoints(), 3);
    auto kinematic = std::make_unique<VelkorTest::TestKinematic>();
    // Has to be set before the move below, after which this pointer is empty.
    kinematic->nrOfExternalAxes = 1;
    ipo->m_PathGenerator->kinematic = std::move(kinematic);
    EXPECT_EQ(ipo->GetNrRobotJoints(), 3);
    EXPECT_EQ(ipo->GetNrExternalJoints(), 1);

    ASSERT_EQ(Load("main.xml"), 0);
    // Covers a joint and a Sub of the main program and the joint of the sub-program, so the counts
    // are shown to reach nested loads too.
    for (const auto& command : {Commands(0)[0], Commands(0)[1], Commands(1)[0]}) {
        EXPECT_EQ(command->m_NrRobotJoints, 3);
        EXPECT_EQ(command->m_NrExternalJoints, 1);
    }
}

} // namespace
