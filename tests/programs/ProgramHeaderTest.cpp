/*
 * Checks which program headers an interpreter accepts, and which refusal text, display messages
 * and log lines the others produce. The tests write XML programs, load them synchronously, then
 * compare the log, the message list and the loaded state with expected values. Headers are judged
 * against the robot's identity in the process-wide StateSingleton and the velocity setting in the
 * interpreter, both set by the fixture. The shared helper empties log and messages first, so what
 * it finds belongs to its own load.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "ProgramLoaderTestSupport.h"

namespace {

using namespace ProgramsTest;
using Velkor::StateSingleton;
using Velkor::Logging::ERROR;
using Velkor::Logging::INFO;
using Velkor::Logging::WARN;
using Entry = VelkorTest::LogCapture::Entry;
using VelkorTest::LogCapture;

// A robot "ArmBot" of type "ArmA" with gripper "Gripper1", velocity setting 0.
class HeaderTest : public LoaderTest {
protected:
    void SetUp() override
    {
        LoaderTest::SetUp();
        StateSingleton::m_Instance.m_RobotName = "ArmBot";
        StateSingleton::m_Instance.m_RobotType = "ArmA";
        StateSingleton::m_Instance.SetRobotGripper("Gripper1");
        // The tables count on this 0: VelocitySetting 2 differs from it, while 0 or a text without
        // digits fits.
        ipo->m_VelocitySetting = 0;
    }

    // Loads a program with this header into interpreter; the refusal text or "" when it loaded.
    std::string LoadWithHeader(IPO& interpreter, const std::string& attributes)
    {
        WriteProgram("h.xml", Program("  <Header " + attributes + "/>\n" + Joint(1)));
        // Emptied after writing and before loading, so that a refusal line or message left by an
        // earlier row cannot pass for this one's.
        log.Take();
        TakeMessages();
        interpreter.LoadProgramSynchronous("h.xml", true);
        // The rows share one interpreter, so this test relies on a refused load leaving no earlier
        // program in place; a leftover program would make the refusal look like a success.
        if (interpreter.IsProgramLoaded())
            return "";
        for (const std::string& text : log.Texts(ERROR))
            if (text.starts_with("Could not parse program h.xml: "))
                return text.substr(std::string("Could not parse program h.xml: ").size());
        // Differs from "", so a load that failed without the expected line is not taken for a
        // success.
        return "<no refusal line>";
    }
};

// The first rule that objects names the refusal. GripperType Gripper2 with RobotName Other breaks
// two rules and is refused for the robot, which pins their order. An absent attribute or an empty
// GripperType raises no objection.
TEST_F(HeaderTest, RulesDecideInTheirOrder)
{
    const std::string wrongConfig =
        "Consistency check failed: program was created for a different velocity/voltage setting!";
    const std::string otherRobot = "Consistency check failed: program was created for a different robot type!";
    // The number after the dash decides: with 14 needed, V902-13 is older and V902-15 newer,
    // though V902 itself differs from the system's V980-14-xxx.
    const std::string older =
        "Version check failed: program was created with older version of Quenda/Zirbo (need V14-XXX)";
    const std::string newer =
        "Version check failed: program was created with newer version of Quenda/Zirbo (need V14-XXX)";
    const std::string otherGripper = "Consistency check failed: program was created for a different gripper type!";
    struct Case {
        std::string attributes;
        std::string refusal; // "" loads
        std::string display; // shown before "Error in loading"
    };
    // Directories before the type are ignored with either slash, so Robots\ArmA and
    // MyRobots/x/ArmA both match ArmA, but case counts: arma is refused. VelocitySetting 2abc
    // reads as 2 and so differs from 0. The version is found inside surrounding text, as in the
    // row with V902-15.
    const std::vector<Case> cases = {
        {R"(Software="V902-14")", "", ""},
        {R"(Software="V902-14" RobotName="ArmBot" RobotType="Robots\ArmA" GripperType="Gripper1")", "", ""},
        {R"(RobotType="MyRobots/x/ArmA" VelocitySetting="0")", "", ""},
        {R"(RobotName="ArmBot" GripperType="")", "", ""},
        // 1: velocity setting differs, same robot
        {R"(Software="V902-14" RobotName="ArmBot" VelocitySetting="2")", wrongConfig, "Error: prog uses wrong config"},
        {R"(VelocitySetting="2abc")", wrongConfig, "Error: prog uses wrong config"},
        // 2: velocity setting differs, other robot
        {R"(RobotName="Other" VelocitySetting="2")", otherRobot, "Error: prog for different robot"},
        // 3: version, with or without a velocity difference
        {R"(Software="V902-13" RobotName="ArmBot")", older, "Error: wrong program version"},
        {R"(Software="Quenda V902-15 x" RobotName="ArmBot" VelocitySetting="2")", newer,
         "Error: wrong program version"},
        // 4: robot name or type
        {R"(RobotName="Other")", otherRobot, "Error: prog for different robot"},
        {R"(RobotType="ArmB")", otherRobot, "Error: prog for different robot"},
        {R"(RobotType="arma")", otherRobot, "Error: prog for different robot"},
        // 5: gripper, only when everything else passes
        {R"(GripperType="Gripper2")", otherGripper, "Error: prog uses wrong gripper"},
        {R"(GripperType="Gripper2" RobotName="Other")", otherRobot, "Error: prog for different robot"},
        // Negative or unreadable velocity settings ask for nothing.
        {R"(RobotName="ArmBot" VelocitySetting="-1")", "", ""},
        {R"(RobotName="ArmBot" VelocitySetting="x")", "", ""}, // no digits: 0, the robot's own
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.attributes);
        EXPECT_EQ(LoadWithHeader(*ipo, c.attributes), c.refusal);
        const std::vector<std::string> display = {c.display, "Error in loading"};
        // A refusal shows its own text first and "Error in loading" second. Whole lists are
        // compared, so an extra message fails the row.
        EXPECT_EQ(TakeMessages(), c.refusal.empty() ? std::vector<std::string>{"Program loaded: h.xml"} : display);
    }
}

TEST_F(HeaderTest, InformationLinesUnlessQuiet)
{
    WriteProgram("h.xml", Program(R"(  <Header Software="V902-14" RobotName="ArmBot" RobotType="Robots\ArmA"/>)" "\n" +
                                  Joint(1)));
    log.Take();
    ASSERT_EQ(ipo->LoadProgramSynchronous("h.xml", false), 0);
    const std::vector<Entry> lines = log.Take();
    const std::vector<Entry> expected = {
        {INFO, ""},
        {INFO, "IPO.LoadProgram: Consistency check:"},
        {INFO, R"(System:   Robot Name="ArmBot"  type="ArmA" gripper="Gripper1" velocitySetting="0" sw version="V980-14-xxx")"},
        {INFO, R"(Program:  Robot Name="ArmBot"  type="ArmA" gripper="" velocitySetting="-1" sw version="V902-14")"},
        {INFO, ""},
        {INFO, "Consistency verified."},
        {INFO, ""},
    };
    // The search wants the seven entries adjacent and in this order, but lets other lines stand
    // around them.
    EXPECT_NE(std::search(lines.begin(), lines.end(), expected.begin(), expected.end()), lines.end());

    // Quiet: none of them; an unreadable version is logged and counts as 14.
    WriteProgram("h.xml", Program(R"(  <Header Software="V902-" RobotName="ArmBot"/>)" "\n" + Joint(1)));
    ASSERT_EQ(ipo->LoadProgramSynchronous("h.xml", true), 0);
    EXPECT_TRUE(ipo->IsProgramLoaded());
    const std::vector<Entry> quiet = log.Take();
    EXPECT_TRUE(LogCapture::Contains(quiet, ERROR, "Could not parse software version number in program"));
    EXPECT_FALSE(LogCapture::Contains(quiet, INFO, "IPO.LoadProgram: Consistency check:"));
    EXPECT_FALSE(LogCapture::Contains(quiet, INFO, "Consistency verified."));
}

TEST_F(HeaderTest, TheSkipFlagActsOnItsOwnInterpreterAndEveryHeaderIsChecked)
{
    ipo->flagIgnoreConsistencyCheck = true;
    EXPECT_EQ(LoadWithHeader(*ipo, R"(RobotName="Other")"), "");
    EXPECT_TRUE(LogCapture::Contains(
        log.Take(), WARN, "IPO: Consistency check skipped (flagIgnoreConsistencyCheck in project file is set to true)"));

    // The flag is still true on ipo while this second interpreter refuses the same header, so the
    // two do not share it.
    auto logic = MakeIpo(IPO::LOGIC);
    logic->m_VelocitySetting = 0;
    EXPECT_EQ(LoadWithHeader(*logic, R"(RobotName="Other")"),
              "Consistency check failed: program was created for a different robot type!");

    // Two headers: the second refuses although the first fits; so does a
    // sub-program's header.
    ipo->flagIgnoreConsistencyCheck = false;
    // ArmBot fits the first header, but G does not match Gripper1 in the second; a check that
    // stopped after one header would let this load.
    WriteProgram("two.xml", Program(R"(<Header RobotName="ArmBot"/>)" + Joint(1) + R"(<Header GripperType="G"/>)"));
    ipo->LoadProgramSynchronous("two.xml", true);
    EXPECT_TRUE(LogCapture::Contains(
        log.Take(), ERROR,
        "Could not parse program two.xml: Consistency check failed: program was created for a different gripper "
        "type!"));
    // No header is given for calls.xml itself: its refusal comes from two.xml and is reported as a
    // failed sub-program.
    WriteProgram("calls.xml", Program(Joint(1) + Sub("two.xml")));
    ipo->LoadProgramSynchronous("calls.xml", true);
    EXPECT_TRUE(LogCapture::Contains(log.Take(), ERROR, "Could not parse program calls.xml: Loading sub program failed"));
    EXPECT_FALSE(ipo->IsProgramLoaded());
}

} // namespace
