/*
 * Tests the base class that the program commands share: its defaults, the fallback versions of its
 * virtual methods, its joint helpers, the XML attribute readers and the access to program
 * variables. PlainCommand makes the abstract base constructible, so what is observed is the base's
 * own behaviour. The first group of tests works on bare commands and a small XML document. The
 * second uses a fixture that links a command to a memory holding the number x and the position p1,
 * then checks stored values, reported changes, log lines and exceptions together.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <tinyxml2.h>

#include "ProgramMemoryTestSupport.h"
#include "foundation/RobotState.h"
#include "programs/Command.h"
#include "support/LogCapture.h"
#include "support/TestKinematic.h"
#include "support/ThrownText.h"

namespace {

using namespace ProgramsTest;
using DataTypes::RobotState;
using Velkor::Logging::ERROR;
using Velkor::Programs::Command;
using Velkor::Programs::PathCommand;
using Velkor::Programs::StoreContentType;
using Velkor::Programs::XMLAttribNotFoundException;
using Velkor::Programs::XMLAttribParseException;
using Velkor::Programs::XMLException;
using VelkorTest::LogCapture;
using VelkorTest::ThrownText;

// The least a kind must add.
class PlainCommand : public Command {
public:
    using Command::Command;
    // Reads nothing, because the tests set the members they need directly.
    void ReadXML(tinyxml2::XMLElement*, bool) override {}
    std::string ToString() const override { return "Command Plain"; }
};

TEST(CommandTest, NewCommandHasTheDefaults)
{
    // Const, so the test cannot alter a default before it is compared.
    const PlainCommand c;
    EXPECT_EQ(c.m_Ipo, nullptr);
    EXPECT_EQ(c.m_Memory, nullptr);
    EXPECT_EQ(c.m_Number, -1);
    EXPECT_EQ(c.m_Type, Command::Logic);
    EXPECT_TRUE(c.m_Valid);
    EXPECT_EQ(c.m_Predecessor, -42);
    // Copies the three successor slots into a vector, so that one comparison covers them and a
    // failure prints all three.
    EXPECT_EQ(std::vector<int>(c.m_Successor, c.m_Successor + 3), (std::vector<int>{-2, -2, -2}));
    EXPECT_TRUE(c.m_FirstCall);
    EXPECT_EQ(c.m_NrRobotJoints, 6);
    EXPECT_EQ(c.m_NrExternalJoints, 3);
    for (float max : c.m_JointMaxVelocities)
        EXPECT_EQ(max, 45.0f);
    EXPECT_EQ(c.m_VelocityPercent, 30.0f);
    EXPECT_EQ(c.m_CartVelocity, 10.0f);
    EXPECT_EQ(c.m_OrientationVelocity, 90.0f);
    EXPECT_EQ(c.m_AccelerationPercent, 30.0f);
    EXPECT_EQ(c.m_SmoothingPercent, 30.0f);
    EXPECT_TRUE(c.m_Combinable);
    // The type is the one default checked here that a constructor argument replaces.
    EXPECT_EQ(PlainCommand(Command::Cartesian).m_Type, Command::Cartesian);
}

TEST(CommandTest, OnlyLogicCommandsCombineAndInitArmsTheFirstCall)
{
    // Walks through all six pairs of type and flag. The flag alone is not enough: a motion command
    // with m_Combinable set still answers false.
    for (const Command::CommandType type : {Command::JointSpace, Command::Cartesian, Command::Logic}) {
        for (const bool combinable : {false, true}) {
            PlainCommand c(type);
            c.m_Combinable = combinable;
            EXPECT_EQ(c.IsCombinable(), type == Command::Logic && combinable) << type << " " << combinable;
        }
    }
    PlainCommand c;
    // Cleared by hand first, since a new command already starts with true and Init would otherwise
    // prove nothing.
    c.m_FirstCall = false;
    c.Init();
    EXPECT_TRUE(c.m_FirstCall);
}

TEST(CommandTest, DefaultSlotsMarkAKindThatForgotToOverride)
{
    PlainCommand c;
    RobotState state;
    // The -1 is also what a wait returns while it is still running, so the text on stderr is what
    // tells a missing override apart from a command that is busy.
    VelkorTest::CaptureStderr();
    EXPECT_EQ(c.Interpolate(4, 100, &state), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "IpoMotionStd\n");
    // Fetching the captured text ended the first capture, so the second call needs a new one.
    VelkorTest::CaptureStderr();
    EXPECT_EQ(c.InterpolateLogic(4, 100, &state), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "IpoLogicStd\n");

    // The path generator's view: constants, no circle, the default target.
    c.m_CommandName = "CommandPlain";
    // Held through the PathCommand interface, so the calls below go through virtual dispatch as
    // they do for a caller that knows no Command.
    const std::shared_ptr<PathCommand> asked = std::make_shared<PlainCommand>(Command::JointSpace);
    EXPECT_EQ(asked->GetCommandType(), Command::JointSpace);
    EXPECT_EQ(c.GetCommandName(), "CommandPlain");
    EXPECT_EQ(asked->GetCircle(), nullptr);

    LogCapture log;
    RobotState target;
    // Filled in beforehand, as are the four floats, to show that the default method logs an error
    // and leaves its output arguments alone.
    target.pose.SetTranslation(1, 2, 3);
    float v = 1, j = 2, a = 3, s = 4;
    asked->GetTargetPosition(&state, &target, v, j, a, s);
    EXPECT_EQ(log.Texts(ERROR), std::vector<std::string>{"Command::GetTargetPosition called but not implemented!"});
    EXPECT_EQ((std::vector<float>{v, j, a, s, target.pose(0, 3)}), (std::vector<float>{1, 2, 3, 4, 1}));
}

TEST(CommandTest, JointHelpers)
{
    PlainCommand c;
    // Robot joints start at index 0 and external joints at index 6. With 4 and 1 of them, indices
    // 0 to 3 and index 6 keep their values, while 4, 5, 7 and 8 become 0.
    c.m_NrRobotJoints = 4;
    c.m_NrExternalJoints = 1;
    Command::JointArray joints = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    c.EliminateNonexistentJoints(joints);
    EXPECT_EQ(joints, (Command::JointArray{1, 2, 3, 4, 0, 0, 7, 0, 0}));

    // The limits arrive as double and are kept as float. 1e300 lies far beyond the largest float,
    // about 3.4e38, and is expected to end as infinity and not as some clamped number.
    const double maxima[9] = {1, 2, 3, 4, 5, 6, 7, 8, 1e300};
    c.InitJointMaxVelocities(maxima);
    EXPECT_EQ(c.m_JointMaxVelocities[7], 8.0f);
    EXPECT_TRUE(std::isinf(c.m_JointMaxVelocities[8]));
}

TEST(CommandTest, AttributeReadersMapTheThreeOutcomes)
{
    tinyxml2::XMLDocument doc;
    ASSERT_EQ(
        doc.Parse(R"(<E vel="12.5" fast="fast" n="-7" flag="true" one="1" text="" nan="nan" inf="-inf" big="1e39"/>)"),
        tinyxml2::XML_SUCCESS);
    // A reference into doc, which therefore has to live as long as the lambdas below are called.
    const tinyxml2::XMLElement& e = *doc.RootElement();

    const std::string absent = "Could not find attribute 'missing'";
    struct Case {
        std::function<std::string()> read; // the value as text, or the thrown text
        std::string expected;
    };
    // Turns numbers and bools into text so that one table can hold every reader. A bool is
    // promoted to int on the way, hence "1" and "0" in the expected column.
    const auto text = [](auto value) { return std::to_string(value); };
    // Wraps a reader that should throw and returns the exception as text. The prefix names the
    // caught type, so a missing attribute cannot pass for an unparseable one even if the messages
    // were alike.
    const auto thrown = [](auto read) {
        // Captures read by value, because the returned lambda is called long after this one has
        // ended.
        return [read] {
            try {
                read();
            } catch (const XMLAttribNotFoundException& x) {
                return std::string("not found: ") + x.what();
            } catch (const XMLAttribParseException& x) {
                return std::string("parse: ") + x.what();
            }
            // Reached when the reader returned normally. The text matches no expected entry, so
            // the case then fails.
            return std::string("nothing thrown");
        };
    };
    // The Read functions throw for a missing and for an unparseable attribute, with different
    // types; the Query functions return the given default for both. A float must also be finite
    // and in range: nan, -inf and 1e39 count as unparseable. Strings have no parse failure, and an
    // attribute that is present but empty is a value, so QueryString returns it and not the
    // default.
    const std::vector<Case> cases = {
        {[&] { return text(Command::ReadFloat(e, "vel")); }, text(12.5f)},
        {thrown([&] { Command::ReadFloat(e, "missing"); }), "not found: " + absent},
        {thrown([&] { Command::ReadFloat(e, "fast"); }), "parse: Could not parse attribute 'fast'"},
        {thrown([&] { Command::ReadFloat(e, "nan"); }), "parse: Could not parse attribute 'nan'"},
        {thrown([&] { Command::ReadFloat(e, "inf"); }), "parse: Could not parse attribute 'inf'"},
        {thrown([&] { Command::ReadFloat(e, "big"); }), "parse: Could not parse attribute 'big'"},
        {[&] { return text(Command::QueryFloat(e, "vel", 3)); }, text(12.5f)},
        {[&] { return text(Command::QueryFloat(e, "missing", 3)); }, text(3.0f)},
        {[&] { return text(Command::QueryFloat(e, "fast", 3)); }, text(3.0f)},
        {[&] { return text(Command::QueryFloat(e, "nan", 3)); }, text(3.0f)},
        {[&] { return text(Command::QueryFloat(e, "big", 3)); }, text(3.0f)},
        {[&] { return text(Command::ReadInt(e, "n")); }, "-7"},
        {thrown([&] { Command::ReadInt(e, "missing"); }), "not found: " + absent},
        {thrown([&] { Command::ReadInt(e, "fast"); }), "parse: Could not parse attribute 'fast'"},
        {[&] { return text(Command::QueryInt(e, "fast", 9)); }, "9"},
        {[&] { return text(Command::QueryInt(e, "missing", 9)); }, "9"},
        {[&] { return text(Command::ReadBool(e, "flag")); }, "1"},
        {[&] { return text(Command::ReadBool(e, "one")); }, "1"},
        {thrown([&] { Command::ReadBool(e, "missing"); }), "not found: " + absent},
        {thrown([&] { Command::ReadBool(e, "fast"); }), "parse: Could not parse attribute 'fast'"},
        {[&] { return text(Command::QueryBool(e, "fast", true)); }, "1"},
        {[&] { return text(Command::QueryBool(e, "missing", false)); }, "0"},
        {[&] { return Command::ReadString(e, "text"); }, ""},
        {[&] { return Command::ReadString(e, "fast"); }, "fast"},
        {thrown([&] { Command::ReadString(e, "missing"); }), "not found: " + absent},
        {[&] { return Command::QueryString(e, "missing", "dflt"); }, "dflt"},
        {[&] { return Command::QueryString(e, "text", "dflt"); }, ""},
    };
    for (std::size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(cases[i].read(), cases[i].expected) << "case " << i;

    // Both derive from XMLException, a runtime error.
    EXPECT_EQ(ThrownText<XMLException>([&] { Command::ReadInt(e, "missing"); }), absent);
    EXPECT_EQ(ThrownText<std::runtime_error>([&] { Command::ReadInt(e, "fast"); }), "Could not parse attribute 'fast'");
}

// Gives each test a linked command and two known variables, the number x and the position p1.
class CommandVariableTest : public ProgramMemoryTest {
protected:
    void SetUp() override
    {
        // Has to run first, because the lines below already use the memory of the base fixture.
        ProgramMemoryTest::SetUp();
        command.m_Memory = memory.get();
        memory->SetVariableSingle("x", 7, true);
        RobotState p1;
        // Translation, angle and joints get different values, so reading the wrong element gives a
        // visibly wrong number. The angle does not touch the matrix, whose rotation stays the
        // identity.
        p1.pose.SetTranslation(100, 200, 300);
        p1.angleA = 10;
        p1.jointsSetPoint = {1, 2, 3, 4, 5, 6, 7, 8, 9};
        memory->SetVariablePos("p1", p1, true, StoreContentType::BOTH);
        // Removes the changes caused by this setup, so a test sees just its own.
        changes.Take();
    }

    PlainCommand command;
};

TEST_F(CommandVariableTest, ElementsAndNumbersAreReadAndWritten)
{
    // Starts with a name and type unlike p1, so the checks show that the lookup overwrote the
    // record.
    MemoryPosition out("none", 0.0, false);
    EXPECT_TRUE(command.GetVariableFromProgramMemory("P1", &out));
    EXPECT_EQ(out.name, "p1");
    EXPECT_EQ(command.GetVariableNumberValue("X"), 7.0f);

    // Element names ignore case. x, y and z come from the matrix translation, a, b and c from the
    // angle fields, a1 to a6 from joint indices 0 to 5 and e1 to e3 from indices 6 to 8.
    const std::vector<std::pair<std::string, float>> elements = {
        {"x", 100}, {"Y", 200}, {"z", 300}, {"A", 10}, {"b", 0},  {"c", 0},  {"a1", 1}, {"A2", 2},
        {"a3", 3},  {"a4", 4},  {"a5", 5},  {"A6", 6}, {"e1", 7}, {"E2", 8}, {"e3", 9}};
    for (const auto& [element, value] : elements)
        EXPECT_EQ(command.GetVariablePositionElement("p1", element), value) << element;

    // An angle is stored as it is: the pose matrix keeps its rotation (content BOTH).
    command.SetVariablePositionElement("p1", "B", 45);
    command.SetVariablePositionElement("P1", "e2", 80);
    const MemoryPosition p1 = memory->GetVariable("p1");
    EXPECT_EQ(p1.position.angleB, 45.0f);
    EXPECT_EQ(p1.position.pose(0, 0), 1.0f);
    EXPECT_EQ(p1.position.pose(0, 2), 0.0f);
    EXPECT_EQ(p1.position.jointsSetPoint[7], 80.0f);
    // SetVariable compares no joints: only the angle was reported.
    EXPECT_EQ(changes.TakeNames(), std::vector<std::string>{"p1"});

    // Numbers go through SetVariable with content NUMBER, which mirrors the part counters.
    command.SetVariableNumberValue("x", 8.5f);
    // 8.5 is exact in float and in double, so the widened value can be compared without a
    // tolerance.
    EXPECT_EQ(memory->GetVariable("x").value, 8.5);
    // The counter holds whole parts: 12.7 is cut to 12, not rounded to 13. It belongs to a global
    // instance, so the value outlives this test.
    command.SetVariableNumberValue("#Parts-Good", 12.7f);
    EXPECT_EQ(Velkor::StateSingleton::m_Instance.m_PartsGood.load(), 12);
}

TEST_F(CommandVariableTest, ElementsDoNotTouchTheJointsWhenAKinematicIsBound)
{
    VelkorTest::TestKinematic kin(true);
    // The cast gives the null argument its pointer type, so that the call names the wanted
    // parameter type.
    memory->Initialize(&kin, static_cast<const RobotState*>(nullptr));
    command.SetVariablePositionElement("p1", "x", 150);
    const MemoryPosition p1 = memory->GetVariable("p1");
    EXPECT_EQ(p1.position.pose(0, 3), 150.0f);
    // Moving x from 100 to 150 would need other joint angles, but no inverse kinematics may run
    // here: the first joint keeps the 1 from SetUp.
    EXPECT_EQ(p1.position.jointsSetPoint[0], 1.0f);
}

TEST_F(CommandVariableTest, FailuresAreLoggedAndRaised)
{
    // Longer than the message buffer, to show that a long name is cut and does no harm.
    const std::string longName(2000, 'v');
    struct Case {
        const char* label;
        std::function<void()> call;
        std::string logged;
        std::string raised;
        bool runtime; // std::runtime_error, else std::invalid_argument
    };
    // Each failure logs one error and throws. The log line names the variable or element, while
    // the exception for a wrong type or element carries a general text. The long name shows the
    // limit of 511 characters for the whole message: the lead-in takes 34, so 477 of the 2000
    // letters remain and the closing quote is lost.
    const std::vector<Case> cases = {
        {"no memory", [&] { PlainCommand().GetVariableNumberValue("x"); }, "ERROR in CMD: memory not initialized!",
         "Command: memory not initialized", true},
        {"unknown name", [&] { command.GetVariableNumberValue("nope"); }, "Command: Could not find variable \"nope\"!",
         "Command: Could not find variable \"nope\"!", false},
        {"long unknown name", [&] { command.GetVariablePositionElement(longName, "x"); },
         ("Command: Could not find variable \"" + longName).substr(0, 511),
         ("Command: Could not find variable \"" + longName).substr(0, 511), false},
        {"number expected", [&] { command.GetVariableNumberValue("p1"); },
         "Memory: Variable p1 is not a number variable!", "GetFromMemory: wrong var type", false},
        {"number expected (set)", [&] { command.SetVariableNumberValue("P1", 1); },
         "Memory SetVarNumberValue: Variable P1 is not a number variable!", "GetFromMemory: wrong var type", false},
        {"position expected", [&] { command.GetVariablePositionElement("x", "x"); },
         "Memory: Variable x is not a position variable!", "GetFromMemory: wrong var type", false},
        {"position expected (set)", [&] { command.SetVariablePositionElement("x", "x", 1); },
         "Memory SetElement: Variable x is not a position variable!", "GetFromMemory: wrong var type", false},
        {"element", [&] { command.GetVariablePositionElement("p1", "A7"); }, "Memory: wrong element access: a7",
         "GetFromMemory: wrong element access", false},
        {"element (set)", [&] { command.SetVariablePositionElement("p1", "e0", 1); },
         "Memory SetElement: wrong element access: e0", "GetFromMemory: wrong element access", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        LogCapture log;
        // The two types are unrelated in the standard library, as invalid_argument is a
        // logic_error, so each row has to ask for its own.
        if (c.runtime) {
            EXPECT_EQ(ThrownText<std::runtime_error>(c.call), c.raised);
        } else {
            EXPECT_EQ(ThrownText<std::invalid_argument>(c.call), c.raised);
        }
        EXPECT_EQ(log.Texts(ERROR), std::vector<std::string>{c.logged});
    }
    // The failed set calls must have stopped before writing: x keeps its 7 and no change was
    // reported.
    EXPECT_EQ(memory->GetVariable("x").value, 7.0);
    EXPECT_TRUE(changes.Take().empty());
}

} // namespace
