/*
 * Checks that a Store command read from XML writes a number or a position into program memory
 * under its lower-cased name and then hands on its successor. Read builds the command from a
 * snippet and links it to the fixture's memory and an optional IPO; Interpolate then does the
 * write, and the tests inspect the outcome with GetVariable, HasVariable or the recorded changes.
 * The memory has to be linked before Interpolate, since a Store without one throws. The parsing
 * test needs no Interpolate: it judges a command by its valid flag, its log lines and its text.
 */
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "MotionCommandTestSupport.h"
#include "foundation/RobotState.h"
#include "programs/CommandStoreData.h"
#include "programs/IPO.h"
#include "support/LogCapture.h"

namespace {

using namespace ProgramsTest;
using DataTypes::RobotState;
using Velkor::Logging::ERROR;
using Velkor::Logging::INFO;
using Velkor::Programs::CommandStoreData;
using Velkor::Programs::IPO;
using Velkor::Programs::VariableType;
using VelkorTest::LogCapture;

// Memory and the change recorder come from the base fixture, so a test here can store and look up
// variables without any setup of its own.
class CommandStoreDataTest : public ProgramMemoryTest {
protected:
    // A Store read from xml (quietly: the line is written anyway), linked
    // to the memory and to ipo, successor 9.
    std::unique_ptr<CommandStoreData> Read(const std::string& xml, IPO* ipo = nullptr)
    {
        // The element lives only as long as this call, so the returned Store has to work from what
        // ReadXML took out of it.
        XmlElement element(xml);
        auto store = std::make_unique<CommandStoreData>();
        store->ReadXML(element.get(), true);
        store->m_Memory = memory.get();
        store->m_Ipo = ipo;
        // Differs from the default -2, so a returned 9 proves that Interpolate passes on this
        // slot.
        store->m_Successor[0] = 9;
        return store;
    }

    // Compares exactly, without a tolerance, because poses are expected to be copied and not
    // calculated. Called with 3 rows and 3 columns it looks at the rotation alone and leaves out
    // the translation in column 3.
    static void ExpectSamePose(const DataTypes::Matrix44& actual, const DataTypes::Matrix44& expected, int rows = 4,
                               int columns = 4)
    {
        for (int row = 0; row < rows; ++row)
            for (int column = 0; column < columns; ++column)
                EXPECT_EQ(actual(row, column), expected(row, column)) << row << " " << column;
    }

    // A state with a rotated pose, set-point joints and some other fields.
    static RobotState CurrentState()
    {
        RobotState state;
        state.angleA = 90.0f;
        state.angleB = 10.0f;
        state.angleC = -30.0f;
        // Derives the rotation from the three angles, so it has to come after them. The result is
        // no identity matrix, which lets a test tell a copied rotation from a default one.
        state.UpdateMatrixFromABC();
        state.pose(0, 3) = 100.0f;
        state.pose(1, 3) = 200.0f;
        state.pose(2, 3) = 300.0f;
        // Nine different values, so that a swapped or dropped joint shows up.
        state.jointsSetPoint = {1, 2, 3, 4, 5, 6, 7, 8, 9};
        state.digitalInputs[3] = true;
        return state;
    }
};

TEST_F(CommandStoreDataTest, ReadsNamesAndTypesAndLogsEvenWhenQuiet)
{
    // What one snippet must lead to. An empty info or error means that no line of that level may
    // appear.
    struct Case {
        std::string xml;
        bool valid;
        std::string info;
        std::string error;
    };
    const std::string incomplete = "Could not read CommandStoreData, incomplete arguments";
    const std::string wrongType = "ERROR: could not read StoreData cmd, wrong type!";
    // The rows fix the fallbacks. A missing Nr counts as 0, and a number that is missing,
    // unreadable or nan becomes 0. A position needs six finite numbers, else the command stays
    // valid and takes the current position. ValueJoints is taken whole or not at all: eight
    // numbers, or a nan in ninth place, leave all nine joints at 0. Type is case-sensitive, so
    // "Number" is refused as a wrong type, while a missing Type or Name counts as incomplete.
    const std::vector<Case> cases = {
        {R"(<Store Nr="4" Type="number" Name="Counter" Value="2.5"/>)", true,
         "   Nr. 4: Store number Variable: counter Value: 2.500000", ""},
        {R"(<Store Type="number" Name="n" Value="abc"/>)", true, "   Nr. 0: Store number Variable: n Value: 0.000000",
         ""},
        {R"(<Store Type="number" Name="n" Value="nan"/>)", true, "   Nr. 0: Store number Variable: n Value: 0.000000",
         ""},
        {R"(<Store Type="number" Name="n"/>)", true, "   Nr. 0: Store number Variable: n Value: 0.000000", ""},
        {R"(<Store Nr="2" Type="position" Name="P" Value="1 2 3 4 5"/>)", true,
         "   Nr. 2: Store position Variable: p Value: current position", ""},
        {R"(<Store Nr="2" Type="position" Name="P" Value="1 2 3 4 5 inf"/>)", true,
         "   Nr. 2: Store position Variable: p Value: current position", ""},
        {R"(<Store Nr="2" Type="position" Name="P"/>)", true,
         "   Nr. 2: Store position Variable: p Value: current position", ""},
        {R"(<Store Nr="3" Type="position" Name="P" Value="1 2 3 4 5 6" ValueJoints="9 8 7 6 5 4 3 2 1"/>)", true,
         "   Nr. 3: Store position Variable: p Value: X=1.0 Y=2.0 Z=3.0 A=4.0 B=5.0 C=6.0 A1=9.0 A2=8.0 A3=7.0 "
         "A4=6.0 A5=5.0 A6=4.0 E1=3.0 E2=2.0 E3=1.0",
         ""},
        {R"(<Store Nr="3" Type="position" Name="P" Value="1 2 3 4 5 6" ValueJoints="9 8 7 6 5 4 3 2"/>)", true,
         "   Nr. 3: Store position Variable: p Value: X=1.0 Y=2.0 Z=3.0 A=4.0 B=5.0 C=6.0 A1=0.0 A2=0.0 A3=0.0 "
         "A4=0.0 A5=0.0 A6=0.0 E1=0.0 E2=0.0 E3=0.0",
         ""},
        {R"(<Store Nr="3" Type="position" Name="P" Value="1 2 3 4 5 6" ValueJoints="9 8 7 6 5 4 3 2 nan"/>)", true,
         "   Nr. 3: Store position Variable: p Value: X=1.0 Y=2.0 Z=3.0 A=4.0 B=5.0 C=6.0 A1=0.0 A2=0.0 A3=0.0 "
         "A4=0.0 A5=0.0 A6=0.0 E1=0.0 E2=0.0 E3=0.0",
         ""},
        {R"(<Store Type="Number" Name="n" Value="1"/>)", false, "", wrongType},
        {R"(<Store Type="text" Name="n" Value="1"/>)", false, "", wrongType},
        {R"(<Store Type="number" Value="1"/>)", false, "", incomplete},
        {R"(<Store Name="n" Value="1"/>)", false, "", incomplete},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.xml);
        // A new capture for each row, started before Read because the lines are written while the
        // XML is read.
        LogCapture log;
        const auto store = Read(c.xml);
        EXPECT_EQ(store->m_Valid, c.valid);
        // Taken once and filtered twice, so both levels are judged from the same set of entries.
        const std::vector<LogCapture::Entry> entries = log.Take();
        EXPECT_EQ(LogCapture::Texts(entries, INFO),
                  c.info.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.info});
        EXPECT_EQ(LogCapture::Texts(entries, ERROR),
                  c.error.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.error});
    }
    // The -42 and the two -2 are the defaults of a new command; the 9 comes from Read.
    EXPECT_EQ(Read(R"(<Store Type="number" Name="Counter"/>)")->ToString(),
              "Command Store counter - Pre: -42 - Succ: 9 -2 -2");
}

TEST_F(CommandStoreDataTest, StoresNumbers)
{
    // Both passes write the same variable in the same memory, so in the second one the unreadable
    // "abc" has to replace the 2.5 of the first with 0.
    for (const auto& [value, stored] : std::vector<std::pair<std::string, double>>{{"2.5", 2.5}, {"abc", 0.0}}) {
        const auto store = Read(R"(<Store Type="number" Name="Counter" Value=")" + value + R"("/>)");
        RobotState state = CurrentState();
        EXPECT_EQ(store->Interpolate(4, 100.0f, &state), 9);
        const MemoryPosition variable = memory->GetVariable("counter");
        EXPECT_EQ(variable.type, VariableType::NUMBER);
        EXPECT_EQ(variable.value, stored);
        EXPECT_FALSE(variable.isStatic);
    }
}

TEST_F(CommandStoreDataTest, StoresTheCurrentOrAFixedPositionWithoutConversion)
{
    // Kept as the reference: Interpolate gets a pointer to a changeable copy, and the last check
    // compares the two.
    const RobotState current = CurrentState();

    // Five numbers: the current position, the whole record.
    const auto here = Read(R"(<Store Type="position" Name="Here" Value="1 2 3 4 5"/>)");
    RobotState state = current;
    EXPECT_EQ(here->Interpolate(4, 100.0f, &state), 9);
    MemoryPosition variable = memory->GetVariable("here");
    EXPECT_EQ(variable.type, VariableType::POSITION);
    EXPECT_EQ(variable.value, 0.0);
    ExpectSamePose(variable.position.pose, current.pose);
    EXPECT_EQ(variable.position.jointsSetPoint, current.jointsSetPoint);
    EXPECT_TRUE(variable.position.digitalInputs[3]);

    // Six numbers without joints: translation and angles from them, the
    // rotation matrix from the state, joints 0.
    const auto fixed = Read(R"(<Store Type="position" Name="Fixed" Value="10 20 30 40 50 60"/>)");
    EXPECT_EQ(fixed->Interpolate(4, 100.0f, &state), 9);
    variable = memory->GetVariable("fixed");
    // The translation column is left out, as it now holds 10, 20, 30. The stored record mixes two
    // sources: angles 40, 50, 60 stand beside a matrix built from 90, 10, -30.
    ExpectSamePose(variable.position.pose, current.pose, 3, 3);
    EXPECT_EQ(variable.position.pose(0, 3), 10.0f);
    EXPECT_EQ(variable.position.pose(1, 3), 20.0f);
    EXPECT_EQ(variable.position.pose(2, 3), 30.0f);
    EXPECT_EQ(variable.position.angleA, 40.0f);
    EXPECT_EQ(variable.position.angleB, 50.0f);
    EXPECT_EQ(variable.position.angleC, 60.0f);
    // The state's own joints, 1 to 9, must not slip into a fixed position.
    EXPECT_EQ(variable.position.jointsSetPoint, (std::array<float, 9>{}));

    // Same name, pose and angles as before with just the joints different, so this shows that
    // joints are overwritten even when nothing else changes.
    const auto withJoints =
        Read(R"(<Store Type="position" Name="Fixed" Value="10 20 30 40 50 60" ValueJoints="9 8 7 6 5 4 3 2 1"/>)");
    EXPECT_EQ(withJoints->Interpolate(4, 100.0f, &state), 9);
    EXPECT_EQ(memory->GetVariable("fixed").position.jointsSetPoint, (std::array<float, 9>{9, 8, 7, 6, 5, 4, 3, 2, 1}));
    EXPECT_EQ(state.jointsSetPoint, current.jointsSetPoint); // the state is not touched
}

TEST_F(CommandStoreDataTest, OnlyTheLogicInterpretersVariablesSurviveClear)
{
    IPO motion(IPO::MOTION);
    IPO logic(IPO::LOGIC);
    IPO moveTo(IPO::MOVE_TO);
    // Each link has its own name prefix, giving for example "ln" and "lp" for the logic IPO. The
    // prefixes must stay distinct, or one link would overwrite the variables of another.
    const std::vector<std::pair<IPO*, std::string>> links = {
        {&motion, "m"}, {&logic, "l"}, {&moveTo, "t"}, {nullptr, "none"}};
    RobotState state = CurrentState();
    for (const auto& [ipo, name] : links) {
        const auto number = Read(R"(<Store Type="number" Name=")" + name + R"(n" Value="1"/>)", ipo);
        const auto position = Read(R"(<Store Type="position" Name=")" + name + R"(p"/>)", ipo);
        number->Interpolate(4, 100.0f, &state);
        position->Interpolate(4, 100.0f, &state);
    }
    // Survival is tested through Clear itself and not through the isStatic flag, so the test holds
    // the effect that programs depend on.
    memory->Clear();
    for (const auto& [ipo, name] : links) {
        SCOPED_TRACE(name);
        const bool kept = ipo == &logic;
        EXPECT_EQ(memory->HasVariable(name + "n"), kept);
        EXPECT_EQ(memory->HasVariable(name + "p"), kept);
    }
}

TEST_F(CommandStoreDataTest, RepeatedStoreNotifiesOnlyChangesAndNeedsAMemory)
{
    const auto store = Read(R"(<Store Type="number" Name="n" Value="3"/>)");
    RobotState state;
    // Drops what was reported so far, so that the list below holds the changes of the three passes
    // alone.
    changes.Take();
    // The first pass creates n; the other two write 3 over 3 and must stay silent.
    for (int pass = 0; pass < 3; ++pass)
        store->Interpolate(4, 100.0f, &state);
    EXPECT_EQ(changes.TakeNames(), std::vector<std::string>{"n"});

    // The same command has just worked, so the missing memory alone causes the exception.
    store->m_Memory = nullptr;
    EXPECT_THROW(store->Interpolate(4, 100.0f, &state), std::runtime_error);
}

} // namespace
