// MathOperator, position matrices and CopyUserFrame read by the loader and
// stepped by the interpreters, the test's thread being the cycle.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ProgramRunTestSupport.h"
#include "foundation/RobotState.h"
#include "foundation/UserFramesSingleton.h"
#include "support/TempDir.h"

namespace {

using namespace ProgramsTest;
using DataTypes::RobotState;
using Velkor::EXECERROR;
using Velkor::UserFramesSingleton;
using Velkor::Programs::MemoryPosition;
using Velkor::Programs::StoreContentType;

// The operands are pasted in unescaped, so neither may hold a quote, an ampersand or an angle
// bracket.
std::string Add(const std::string& variable, const std::string& value)
{
    return "<MathOperator Nr=\"1\" Function=\"add\" FirstOperand=\"" + variable + "\" SecondOperand=\"" + value +
           "\"/>";
}
// Opens a block only: the caller appends the body and MATRIX_END. Corners and outputs have fixed
// names, so the tests read the results from "target", "col" and "row", whatever the case written
// here.
std::string Matrix(int cntX, int cntY)
{
    return "<Matrix Nr=\"2\" CntX=\"" + std::to_string(cntX) + "\" CntY=\"" + std::to_string(cntY) +
           "\" VarPointA=\"A\" VarPointB=\"B\" VarPointC=\"C\" VarTargetPos=\"Target\" VarCntX=\"Col\" "
           "VarCntY=\"Row\"/>";
}
const std::string MATRIX_END = "<MatrixEnd/>";
const std::string DEFINITION = "<MatrixDefinition Nr=\"3\" CntX=\"3\" CntY=\"2\" Name=\"Pallet\" VarPointA=\"A\" "
                               "VarPointB=\"B\" VarPointC=\"C\"/>";
// The name differs in case from the definition's "Pallet", so the query finds its grid only if
// names are matched without regard to case.
const std::string QUERY = "<MatrixQuery Nr=\"4\" Name=\"pallet\" VarIndex=\"Index\" VarTargetPos=\"Target\" "
                          "VarCntX=\"Col\" VarCntY=\"Row\"/>";

// Corners A (0, 0, 0), B (100, 0, 0), C (0, 50, 0); the column counter's
// values in the order they were stored.
class VariableProgramTest : public ProgramRunTest {
protected:
    void SetUp() override
    {
        ProgramRunTest::SetUp();
        for (const auto& [name, x, y] : std::vector<std::tuple<const char*, float, float>>{
                 {"A", 0.0f, 0.0f}, {"B", 100.0f, 0.0f}, {"C", 0.0f, 50.0f}}) {
            RobotState corner;
            corner.pose.SetTranslation(x, y, 0.0f);
            memory.SetVariable(MemoryPosition(name, corner, false), StoreContentType::BOTH);
        }
        memory.SetVariable(MemoryPosition("n", 0.0, false), StoreContentType::NUMBER);
        // Installed after the base SetUp. Variables are reported under lower-case names, so the
        // comparison is with "col" although the programs write "Col".
        memory.m_VariableChangedCallback = [this](std::shared_ptr<const MemoryPosition> variable) {
            if (variable->name == "col")
                columns.push_back(static_cast<int>(variable->value));
        };
    }
    void TearDown() override
    {
        // The handler captures this fixture and appends to columns, so it is removed before the
        // fixture goes away.
        memory.m_VariableChangedCallback = {};
        ProgramRunTest::TearDown();
    }

    std::vector<int> columns;
};

TEST_F(VariableProgramTest, MathOperatorCountsAndItsFailureStopsTheProgram)
{
    // Four passes add 1 each and the operator after the loop runs once: 4 * 1 + 0.5 = 4.5.
    auto ipo = Started(IPO::LOGIC, "<Loop Nr=\"1\" Mode=\"Count\" Times=\"4\"/>" + Add("n", "1") + "<EndLoop/>" +
                                       Add("n", "0.5"));
    RunToEnd(*ipo);
    EXPECT_EQ(Variable("n"), 4.5);

    // The store keeps n = 4.5 from the first program. The first add makes it 5.5; had the failing
    // "set" not stopped the program, the last add would give 6.5.
    ipo = Started(IPO::LOGIC, Add("n", "1") + "<MathOperator Function=\"set\" FirstOperand=\"nosuch\" "
                                               "SecondOperand=\"5\"/>" + Add("n", "1"));
    Step(*ipo);
    EXPECT_EQ(ipo->GetRunState(), IPO::STOPPED);
    EXPECT_EQ(Variable("n"), 5.5);
    EXPECT_FALSE(memory.HasVariable("nosuch"));
    // Started has already drained earlier events, so a match can only come from this run.
    bool reported = false;
    for (const IpoEvent& event : TakeEvents())
        reported = reported ||
                   (event.event == EXECERROR && event.text.find("Variable name \"nosuch\" not defined!") !=
                                                    std::string::npos);
    EXPECT_TRUE(reported);
}

TEST_F(VariableProgramTest, MatrixBlockPassesOncePerCell)
{
    // An empty block: one cell per visit of the Matrix, all within one cycle.
    auto ipo = Started(IPO::LOGIC, Matrix(3, 2) + MATRIX_END + "<Output Channel=\"DOut1\" State=\"true\"/>");
    Step(*ipo);
    // The column runs fastest: a row's three columns pass before the row counter moves on.
    EXPECT_EQ(columns, (std::vector<int>{0, 1, 2, 0, 1, 2}));
    EXPECT_EQ(Variable("row"), 1.0);
    EXPECT_EQ(TakeOutputs(), std::vector<int>{1});
    // The last cell is column 2, row 1, counted from 0. The corners span the whole grid, so x =
    // 100 * 2 / (3 - 1) = 100 and y = 50 * 1 / (2 - 1) = 50.
    const RobotState last = memory.GetVariable("target").position;
    EXPECT_EQ(last.pose(0, 3), 100.0f);
    EXPECT_EQ(last.pose(1, 3), 50.0f);

    // Inside a Loop it starts again at (0, 0) on each pass.
    columns.clear();
    ipo = Started(IPO::LOGIC, "<Loop Nr=\"1\" Mode=\"Count\" Times=\"2\"/>" + Matrix(2, 2) + Add("n", "1") +
                                  MATRIX_END + "<EndLoop/>");
    RunToEnd(*ipo);
    // Two passes of 2 * 2 cells add 1 each, and n was still 0: 8.
    EXPECT_EQ(Variable("n"), 8.0);
    EXPECT_EQ(columns, (std::vector<int>{0, 1, 0, 1, 0, 1, 0, 1}));
}

TEST_F(VariableProgramTest, GridOfTheLogicProgramOutlivesTheClearing)
{
    auto motion = MakeIpo(IPO::MOTION);
    auto logic = Started(IPO::LOGIC, DEFINITION + QUERY, IPO::SINGLE, motion.get());
    // Started does not step the program, so the index is in place before the query runs.
    memory.SetVariable(MemoryPosition("Index", 4.0, false), StoreContentType::NUMBER);
    Step(*logic);
    EXPECT_EQ(logic->GetRunState(), IPO::STOPPED);
    // Index 4 counts from 0 along the rows of three columns: column 4 % 3 = 1, row 4 / 3 = 1,
    // hence x = 100 * 1 / 2 = 50 below.
    EXPECT_EQ(columns, std::vector<int>{1});
    EXPECT_EQ(Variable("row"), 1.0);
    EXPECT_EQ(memory.GetVariable("target").position.pose(0, 3), 50.0f);
    memory.Clear();
    EXPECT_TRUE(memory.HasMatrixDefinition("Pallet"));

    // All three corners are one variable, so the grid shrinks to a point; only whether its
    // definition exists matters here.
    auto program = Started(IPO::MOTION, "<MatrixDefinition Nr=\"3\" CntX=\"2\" CntY=\"2\" Name=\"Tray\" "
                                        "VarPointA=\"target\" VarPointB=\"target\" VarPointC=\"target\"/>");
    // Stored again after the Clear above, so that the corners exist when the step reads them.
    memory.SetVariable(MemoryPosition("target", RobotState(), false), StoreContentType::BOTH);
    Step(*program);
    EXPECT_TRUE(memory.HasMatrixDefinition("tray"));
    memory.Clear();
    // The same Clear drops the grid the motion program defined and keeps the logic program's,
    // which has now outlived two.
    EXPECT_FALSE(memory.HasMatrixDefinition("tray"));
    EXPECT_TRUE(memory.HasMatrixDefinition("pallet"));
}

TEST_F(VariableProgramTest, CopyUserFrameReachesTheFramesFile)
{
    // Points the frames' storage into the temporary folder, where the file is read back below.
    UserFramesSingleton::SetRootPath(tmp / "Data");
    UserFramesSingleton& registry = UserFramesSingleton::Instance();
    auto ipo = Started(IPO::LOGIC, "<CopyUserFrame Nr=\"5\" Source=\"#base\" Destination=\"MyFrame\"/>");
    RunToEnd(*ipo);
    // RunToEnd also returns when its cycles run out, so the end of the program is checked
    // separately.
    EXPECT_EQ(ipo->GetRunState(), IPO::STOPPED);
    EXPECT_TRUE(registry.IsUserFrameDefined("myframe"));
    // The file is read next, so the test goes on only once the flush reports success within 30
    // seconds.
    ASSERT_TRUE(registry.FlushStorage(std::chrono::seconds(30)));
    // The program wrote "MyFrame"; the file holds the name in lower case.
    EXPECT_NE(VelkorTest::TempDir::Read(tmp / "Data" / "userFrames.xml").find("Name=\"myframe\""),
              std::string::npos);
}

} // namespace
