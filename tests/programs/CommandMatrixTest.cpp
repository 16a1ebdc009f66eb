/*
 * Checks three commands that work on a grid of positions, where corner A is the origin, B the end
 * of the columns and C the end of the rows. CommandMatrix is a loop: each visit writes the next
 * cell and its counters and returns the successor of the block, until a last visit returns the one
 * behind it. CommandMatrixDefinition stores a grid in the memory under a name, and
 * CommandMatrixQuery later picks one cell of it by index. The corners have to be in the memory
 * before a command runs, so the fixtures store them in SetUp. Most commands are read from XML, and
 * some tests then change their fields directly.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "MotionCommandTestSupport.h"
#include "foundation/RobotState.h"
#include "programs/CommandMatrix.h"
#include "programs/CommandMatrixDefinition.h"
#include "programs/CommandMatrixQuery.h"
#include "programs/IPO.h"
#include "support/LogCapture.h"
#include "support/TestKinematic.h"
#include "support/ThrownText.h"

namespace {

using namespace ProgramsTest;
using DataTypes::RobotState;
using Velkor::Programs::CommandMatrix;
using Velkor::Programs::CommandMatrixDefinition;
using Velkor::Programs::CommandMatrixQuery;
using Velkor::Programs::IPO;
using Velkor::Programs::StoreContentType;
using VelkorTest::LogCapture;
using VelkorTest::ThrownText;

constexpr const char* MATRIX_XML = R"(<Matrix Nr="7" CntX="3" CntY="2" VarPointA="A" VarPointB="B" VarPointC="C")"
                                   R"( VarTargetPos="Target" VarCntX="Col" VarCntY="Row"/>)";

RobotState Corner(float x, float y, float z, float a = 0.0f)
{
    RobotState corner;
    corner.pose.SetTranslation(x, y, z);
    corner.angleA = a;
    corner.UpdateMatrixFromABC();
    return corner;
}

// Does not check m_Valid, because several tests read elements that must be refused. The XML
// element is gone when this returns, so the tests work only with what ReadXML has put into the
// command.
template <typename C>
std::unique_ptr<C> Read(const std::string& xml)
{
    XmlElement element(xml);
    auto command = std::make_unique<C>();
    command->ReadXML(element.get(), true);
    return command;
}

// Corners A (0, 0, 0), B (100, 0, 0), C (0, 50, 0) in variables A, B, C.
class MatrixTest : public ProgramMemoryTest {
protected:
    void SetUp() override
    {
        ProgramMemoryTest::SetUp();
        SetCorner("A", Corner(0, 0, 0));
        SetCorner("B", Corner(100, 0, 0));
        SetCorner("C", Corner(0, 50, 0));
    }

    void SetCorner(const std::string& name, const RobotState& corner)
    {
        memory->SetVariable(MemoryPosition(name, corner, false), StoreContentType::BOTH);
    }

    std::unique_ptr<CommandMatrix> Matrix(const std::string& xml = MATRIX_XML)
    {
        auto matrix = Read<CommandMatrix>(xml);
        EXPECT_TRUE(matrix->m_Valid);
        matrix->m_Memory = memory.get();
        // The two successors differ from each other and from the default of -2, so the returned
        // number tells whether the loop goes on or ends.
        matrix->m_Successor[0] = 20; // after MatrixEnd
        matrix->m_Successor[1] = 11; // the block
        return matrix;
    }

    std::pair<int, int> Counters()
    {
        // The XML writes these names as Col and Row; reading them in small letters relies on the
        // memory ignoring the case.
        return {static_cast<int>(memory->GetVariable("col").value), static_cast<int>(memory->GetVariable("row").value)};
    }

    // Steps the Matrix until it leaves its block; the counters before each pass.
    std::vector<std::pair<int, int>> Passes(CommandMatrix& matrix, RobotState& state)
    {
        std::vector<std::pair<int, int>> passes;
        // Interpolate runs first and writes the counters of its cell, so Counters reads the pass
        // that has just begun. The leaving visit adds no entry. The limit of 100 ends the test if
        // a matrix never leaves its block.
        while (matrix.Interpolate(10, 100.0f, &state) == 11 && passes.size() < 100)
            passes.push_back(Counters());
        return passes;
    }
};

using Cells = std::vector<std::pair<int, int>>;

TEST_F(MatrixTest, RunsItsBlockOncePerCellColumnsFirst)
{
    const auto matrix = Matrix();
    RobotState state;
    state.pose.SetRotationABCDeg(30, 0, 0); // the handed-in rotation stays in every cell
    state.jointsCurrent.fill(7.0f);
    const RobotState handedIn = state;
    EXPECT_FALSE(memory->HasVariable("target")); // created by the first pass

    std::vector<std::vector<float>> targets;
    int visits = 0;
    // The count goes up only when the block is entered, because the leaving visit ends the
    // condition before ++visits. Six cells therefore give 6, although Interpolate has run seven
    // times.
    while (matrix->Interpolate(10, 100.0f, &state) == 11 && ++visits < 100) {
        const RobotState target = memory->GetVariable("target").position;
        targets.push_back({target.pose(0, 3), target.pose(1, 3), target.pose(2, 3)});
        EXPECT_EQ(target.pose(0, 1), handedIn.pose(0, 1));
        EXPECT_EQ(target.jointsCurrent[0], 7.0f);
    }
    EXPECT_EQ(visits, 6);
    // Three columns over 100 give steps of 100 / (3 - 1) = 50, and two rows over 50 give one step
    // of 50 / (2 - 1) = 50. The column runs fastest.
    const std::vector<std::vector<float>> expected = {{0, 0, 0},  {50, 0, 0},  {100, 0, 0},
                                                      {0, 50, 0}, {50, 50, 0}, {100, 50, 0}};
    EXPECT_EQ(targets, expected);
    EXPECT_EQ(Counters(), std::make_pair(2, 1)); // the seventh visit left them
    // Set again by the leaving visit; this is what lets the same command run its loop once more.
    EXPECT_TRUE(matrix->m_FirstCall);
    EXPECT_EQ(state.pose(0, 3), handedIn.pose(0, 3)); // the handed-in record is not changed

    // The next visit starts a new loop with the corners read afresh.
    SetCorner("A", Corner(10, 0, 0));
    EXPECT_EQ(Passes(*matrix, state), (Cells{{0, 0}, {1, 0}, {2, 0}, {0, 1}, {1, 1}, {2, 1}}));
    // B stays at x = 100, so a column step is (100 - 10) / 2 = 45. C stays at x = 0, so the second
    // row is shifted by 0 - 10.
    EXPECT_EQ(memory->GetVariable("target").position.pose(0, 3), 90.0f); // 10 + 2 * 45 - 10
    // Passes has already made the leaving visit, so this step opens a third loop and the target is
    // back at corner A.
    matrix->Interpolate(10, 100.0f, &state);
    EXPECT_EQ(memory->GetVariable("target").position.pose(0, 3), 10.0f);
}

TEST_F(MatrixTest, AnglesAndJointsAreInterpolatedOneByOne)
{
    // Corner A keeps angle 0. The cell is A + (B - A) * column share + (C - A) * row share for
    // each number alone, so 170 and -170 degrees cancel out instead of meeting near 180.
    RobotState b = Corner(100, 0, 0, 170.0f);
    RobotState c = Corner(0, 50, 0, -170.0f);
    b.jointsSetPoint = {10, 20, 30, 40, 50, 60, 70, 80, 90};
    c.jointsSetPoint.fill(-4.0f);
    SetCorner("B", b);
    SetCorner("C", c);
    const auto matrix = Matrix(R"(<Matrix CntX="3" CntY="3" VarPointA="A" VarPointB="B" VarPointC="C")"
                               R"( VarTargetPos="Target" VarCntX="Col" VarCntY="Row"/>)");
    RobotState state;
    // The fifth cell lies half way along both sides, so each corner counts half: the first joint
    // is 10 / 2 - 4 / 2 = 3, the ninth 90 / 2 - 4 / 2 = 43, and the translation is (50, 25).
    for (int visit = 0; visit < 5; ++visit) // cells (0,0) (1,0) (2,0) (0,1) (1,1)
        ASSERT_EQ(matrix->Interpolate(10, 100.0f, &state), 11);
    const RobotState cell = memory->GetVariable("target").position;
    EXPECT_FLOAT_EQ(cell.angleA, 0.0f); // 85 - 85: no wrapping at 180 degrees
    EXPECT_FLOAT_EQ(cell.jointsSetPoint[0], 3.0f);
    EXPECT_FLOAT_EQ(cell.jointsSetPoint[8], 43.0f);
    EXPECT_FLOAT_EQ(cell.pose(0, 3), 50.0f);
    EXPECT_FLOAT_EQ(cell.pose(1, 3), 25.0f);
}

TEST_F(MatrixTest, CountsOfZeroAndOne)
{
    struct Case {
        int cntX, cntY;
        Cells passes;
    };
    // The two counts are not treated alike. With no rows, or a negative number of them, the block
    // does not run at all; a column count below 1 still gives one pass per row, just as a count of
    // 1 does.
    const std::vector<Case> cases = {
        {3, 0, {}},
        {3, -2, {}},
        {0, 2, {{0, 0}, {0, 1}}},
        {-5, 1, {{0, 0}}},
        {1, 1, {{0, 0}}},
        {1, 2, {{0, 0}, {0, 1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.cntX) + " x " + std::to_string(c.cntY));
        const auto matrix = Matrix();
        // Set on the command after reading, so the loop is tested apart from what the XML reader
        // accepts.
        matrix->m_CntX = c.cntX;
        matrix->m_CntY = c.cntY;
        RobotState state;
        EXPECT_EQ(Passes(*matrix, state), c.passes);
        if (c.cntX == 1) { // a single column: every cell at A's x, no NaN
            const RobotState target = memory->GetVariable("target").position;
            EXPECT_EQ(target.pose(0, 3), 0.0f);
            // The target still holds the last cell: row 1 at y = 50 with two rows, or row 0 at y =
            // 0 with one.
            EXPECT_EQ(target.pose(1, 3), c.cntY == 2 ? 50.0f : 0.0f);
        }
    }

    // The corners are read even when no cell follows.
    memory->Clear();
    const auto matrix = Matrix();
    // With no rows the first visit would leave at once, yet it throws, which shows that the
    // corners are looked up before the counts decide anything.
    matrix->m_CntY = 0;
    RobotState state;
    LogCapture log;
    EXPECT_EQ(ThrownText([&] { matrix->Interpolate(10, 100.0f, &state); }),
              "CommandMatrix: Variable 'A' is not defined.");
    EXPECT_EQ(log.Lines(), std::vector<std::string>{"INFO CommandMatrix: Variable 'A' is not defined."});
}

TEST_F(MatrixTest, MatrixReading)
{
    LogCapture log;
    const auto matrix = Matrix();
    EXPECT_EQ(matrix->m_CommandName, "CommandMatrix");
    EXPECT_EQ(log.Lines(), std::vector<std::string>{
                               "INFO    Nr. 7: Matrix: [3,2] A: A, B: B, C: C, Target: Target, cntX: Col, cntY: Row"});
    // 20 and 11 are the successors set by Matrix(); the third one keeps its default of -2.
    EXPECT_EQ(matrix->ToString(),
              "Command Matrix [3,2] A: A, B: B, C: C, Target: Target, cntX: Col, cntY: Row - Pre: -42 - Succ: 20 11 -2");

    const std::string all = R"(CntX="3" CntY="2" VarPointA="A" VarPointB="B" VarPointC="C" VarTargetPos="T" )"
                            R"(VarCntX="X" VarCntY="Y")";
    for (const std::string_view attribute : {"CntX=\"3\"", "CntY=\"2\"", "VarPointA=\"A\"", "VarPointB=\"B\"",
                                         "VarPointC=\"C\"", "VarTargetPos=\"T\"", "VarCntX=\"X\"", "VarCntY=\"Y\""}) {
        SCOPED_TRACE(attribute);
        std::string attributes = all;
        // Each text in the list has to occur in the full attribute string exactly as written: if
        // find came back empty-handed, erase would throw out_of_range.
        attributes.erase(attributes.find(attribute), attribute.size());
        const auto refused = Read<CommandMatrix>("<Matrix " + attributes + "/>");
        EXPECT_FALSE(refused->m_Valid);
        // One LogCapture serves the whole test and each round still expects a single line, so
        // Lines() has to hand over the lines and empty the log.
        EXPECT_EQ(log.Lines(), std::vector<std::string>{"ERROR Could not read CommandMatrix, incomplete arguments"});
    }
    std::string notInteger = all;
    // Replaces the 8 characters of CntY="2" by an attribute whose value is not a number.
    notInteger.replace(notInteger.find("CntY=\"2\""), 8, "CntY=\"two\"");
    EXPECT_FALSE(Read<CommandMatrix>("<Matrix " + notInteger + "/>")->m_Valid);
    // Variables the matrix creates follow the rule for variable names.
    for (const std::string_view created : {"VarTargetPos=\"T\"", "VarCntX=\"X\"", "VarCntY=\"Y\""}) {
        SCOPED_TRACE(created);
        std::string attributes = all;
        // The position of the closing quote, so the insert turns VarTargetPos="T" into
        // VarTargetPos="T two".
        const std::size_t quote = attributes.find(created) + created.size() - 1;
        attributes.insert(quote, " two");
        // Empties the log, which at first still holds the error of the reading with "two" as a
        // count.
        log.Lines();
        EXPECT_FALSE(Read<CommandMatrix>("<Matrix " + attributes + "/>")->m_Valid);
        // Takes the single character after the opening quote, so this works only while the names
        // in the list are one letter long.
        const std::string name = std::string(created.substr(created.find('"') + 1, 1)) + " two";
        EXPECT_EQ(log.Lines(), std::vector<std::string>{"ERROR Could not read Matrix command: program variable name \"" +
                                                        name + "\" holds a blank"});
    }

    CommandMatrix longNames;
    // The other fields stay unset; the long name alone pushes the text past its limit, and exactly
    // 1023 characters remain.
    longNames.m_VarPointA = std::string(2000, 'a');
    EXPECT_EQ(longNames.ToString().size(), 1023u);
}

TEST_F(MatrixTest, DefinitionIsKeptOnlyForTheLogicInterpreter)
{
    LogCapture log;
    const std::string xml = R"(<MatrixDefinition Nr="2" CntX="3" CntY="2" Name="MyMatrix" VarPointA="A" )"
                            R"(VarPointB="B" VarPointC="C"/>)";
    const auto definition = Read<CommandMatrixDefinition>(xml);
    ASSERT_TRUE(definition->m_Valid);
    EXPECT_EQ(definition->m_CommandName, "");
    EXPECT_EQ(log.Lines(), std::vector<std::string>{"INFO    Nr. 2: MatrixDefinition: MyMatrix [3,2] A: A, B: B, C: C"});
    EXPECT_EQ(definition->ToString(),
              "Command MatrixDefinition MyMatrix [3,2] A: A, B: B, C: C - Pre: -42 - Succ: -2 -2 -2");
    definition->m_Memory = memory.get();

    IPO logic(IPO::LOGIC);
    IPO motion(IPO::MOTION);
    // The grid is stored for all three interpreters, but only the one set by the logic interpreter
    // survives Clear. That is why logic comes last: its grid could otherwise still be found in a
    // later round and spoil the check there.
    for (IPO* ipo : {static_cast<IPO*>(nullptr), &motion, &logic}) {
        definition->m_Ipo = ipo;
        memory->Clear();
        SetUp();
        definition->m_Memory = memory.get();
        // The successor was not set, so the step returns the default of -2. The state is null
        // because a definition works from the corner variables alone.
        EXPECT_EQ(definition->Interpolate(10, 100.0f, nullptr), -2);
        const auto grid = memory->GetMatrixDefinition("mymatrix");
        EXPECT_EQ(grid.countX, 3);
        EXPECT_EQ(grid.countY, 2);
        // A factor is the share of the side that one step covers: 1 / (3 - 1) = 0.5 for the
        // columns and 1 / (2 - 1) = 1 for the rows.
        EXPECT_EQ(grid.factorX, 0.5);
        EXPECT_EQ(grid.factorY, 1.0);
        EXPECT_EQ(grid.vectorAB.x, 100.0f);
        EXPECT_EQ(grid.vectorAC.y, 50.0f);
        memory->Clear();
        EXPECT_EQ(memory->HasMatrixDefinition("MyMatrix"), ipo == &logic);
    }

    // A definition of the same name in other letters replaces it; a count of 1 has step 0.
    SetUp();
    definition->m_Memory = memory.get();
    definition->Interpolate(10, 100.0f, nullptr);
    const auto other = Read<CommandMatrixDefinition>(
        R"(<MatrixDefinition Nr="3" CntX="1" CntY="4" Name="MYMATRIX" VarPointA="A" VarPointB="B" VarPointC="C"/>)");
    other->m_Memory = memory.get();
    other->Interpolate(10, 100.0f, nullptr);
    EXPECT_EQ(memory->GetMatrixDefinition("MyMatrix").countX, 1);
    // With one column, 1 / (1 - 1) would divide by zero; the factor is 0 instead, which keeps the
    // cells at the x of corner A.
    EXPECT_EQ(memory->GetMatrixDefinition("MyMatrix").factorX, 0.0);

    // A missing corner stores nothing.
    const auto missing = Read<CommandMatrixDefinition>(
        R"(<MatrixDefinition Nr="3" CntX="1" CntY="4" Name="New" VarPointA="A" VarPointB="Nope" VarPointC="C"/>)");
    missing->m_Memory = memory.get();
    // The message differs from the one CommandMatrix gives for a missing corner, and it repeats
    // the name as the XML spells it.
    EXPECT_EQ(ThrownText([&] { missing->Interpolate(10, 100.0f, nullptr); }), "Variable name \"Nope\" not defined!");
    EXPECT_FALSE(memory->HasMatrixDefinition("new"));
}

// Grid counts are whole decimal numbers: "3.7" is no three columns, "1e3" no
// one and "0x10" no sixteen.
TEST_F(MatrixTest, CountsAreWholeNumbers)
{
    // Blanks around the number are accepted. 4294967298 is 2^32 + 2 and would turn into 2 if it
    // were cut to 32 bits, so it has to be refused rather than shortened.
    const struct {
        const char* count;
        int read; // -1: refused
    } cases[] = {
        {" 7", 7},   {"7 ", 7},   {"4294967298", -1}, {"-99999999999", -1},
        {"3.7", -1}, {"1e3", -1}, {"0x10", -1},       {"", -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.count);
        LogCapture log;
        // The same attribute goes into both elements, so that the two commands cannot drift apart
        // in what they accept as a count.
        const std::string count = std::string("CntX=\"") + c.count + "\"";
        const auto matrix = Read<CommandMatrix>("<Matrix " + count +
                                                R"( CntY="2" VarPointA="A" VarPointB="B" VarPointC="C")"
                                                R"( VarTargetPos="T" VarCntX="X" VarCntY="Y"/>)");
        const auto definition = Read<CommandMatrixDefinition>(
            "<MatrixDefinition Nr=\"1\" " + count + R"( CntY="2" Name="M" VarPointA="A" VarPointB="B" VarPointC="C"/>)");
        EXPECT_EQ(matrix->m_Valid, c.read >= 0);
        EXPECT_EQ(definition->m_Valid, c.read >= 0);
        if (c.read >= 0) {
            EXPECT_EQ(matrix->m_CntX, c.read);
            EXPECT_EQ(definition->m_CntX, c.read);
        }
    }
}

TEST_F(MatrixTest, DefinitionAndQueryReading)
{
    const std::string definition = R"(Nr="1" CntX="3" CntY="2" Name="M" VarPointA="A" VarPointB="B" VarPointC="C")";
    const std::string query = R"(Nr="1" Name="M" VarIndex="I" VarTargetPos="T" VarCntX="X" VarCntY="Y")";
    for (const auto& [element, attributes] :
         std::vector<std::pair<std::string, std::string>>{{"MatrixDefinition", definition}, {"MatrixQuery", query}})
        for (std::size_t begin = 0; begin < attributes.size();) {
            // The end of the attribute is one past its second quote. For Nr="1" at 0 the quotes
            // are at 3 and 5, so end is 6 and the next attribute starts at 7. This needs exactly
            // one blank between attributes; after the last one begin passes the size and the loop
            // stops.
            const std::size_t end = attributes.find('"', attributes.find('"', begin) + 1) + 1;
            std::string without = attributes;
            without.erase(begin, end - begin);
            const std::string name = attributes.substr(begin, attributes.find('=', begin) - begin);
            SCOPED_TRACE(element + " without " + name);
            LogCapture log;
            const std::string xml = "<" + element + " " + without + "/>";
            const bool valid = element == "MatrixDefinition" ? Read<CommandMatrixDefinition>(xml)->m_Valid
                                                              : Read<CommandMatrixQuery>(xml)->m_Valid;
            EXPECT_FALSE(valid);
            // These two commands name the attribute that is missing, while CommandMatrix reports
            // only that its arguments are incomplete.
            EXPECT_EQ(log.Lines(), std::vector<std::string>{"ERROR Error: Could not read " + element +
                                                            ": Could not find attribute '" + name + "'"});
            begin = end + 1;
        }

    LogCapture log;
    const auto command = Read<CommandMatrixQuery>("<MatrixQuery " + query + "/>");
    EXPECT_TRUE(command->m_Valid);
    EXPECT_EQ(command->m_CommandName, "");
    EXPECT_EQ(log.Lines(), std::vector<std::string>{"INFO    Nr. 1: MatrixQuery: M, Index: I, Target: T, cntX: X, cntY: Y"});
    EXPECT_EQ(command->ToString(), "Command MatrixQuery M, Index: I, Target: T, cntX: X, cntY: Y - Pre: -42 - Succ: -2 -2 -2");
}

// A 3 x 2 grid "MyMatrix" with corners at A = 90 degrees; the memory solves
// joints with the six-joint test kinematic (slots 3 to 5 are A, B, C).
class MatrixQueryTest : public MatrixTest {
protected:
    void SetUp() override
    {
        MatrixTest::SetUp();
        memory->Initialize(&kinematic, static_cast<const RobotState*>(nullptr));
        // Replaces the corners from the base fixture by ones turned by 90 degrees. They must be in
        // place before the definition runs, since it takes them from the memory at that moment.
        SetCorner("A", Corner(0, 0, 0, 90));
        SetCorner("B", Corner(100, 0, 0, 90));
        SetCorner("C", Corner(0, 50, 0, 90));
        const auto definition = Read<CommandMatrixDefinition>(
            R"(<MatrixDefinition Nr="1" CntX="3" CntY="2" Name="MyMatrix" VarPointA="A" VarPointB="B" VarPointC="C"/>)");
        // The defining command is destroyed when SetUp ends, so the query can work only with the
        // grid that the memory has stored.
        definition->m_Memory = memory.get();
        definition->Interpolate(10, 100.0f, nullptr);
        query = Read<CommandMatrixQuery>(
            R"(<MatrixQuery Nr="1" Name="MyMatrix" VarIndex="Index" VarTargetPos="Target" VarCntX="Col" VarCntY="Row"/>)");
        query->m_Memory = memory.get();
        query->m_Successor[0] = 4;
    }

    // "" or the exception's text of one step with the index.
    std::string Query(double index, RobotState& state)
    {
        // The index is stored as a double, so fractions, infinity and NaN reach the query
        // unchanged.
        memory->SetVariable(MemoryPosition("Index", index, false), StoreContentType::NUMBER);
        int result = 0;
        const std::string text = ThrownText([&] { result = query->Interpolate(10, 100.0f, &state); });
        if (text != "<nothing thrown>")
            return text;
        EXPECT_EQ(result, 4);
        return "";
    }

    VelkorTest::TestKinematic kinematic{true};
    std::unique_ptr<CommandMatrixQuery> query;
};

TEST_F(MatrixQueryTest, IndexSelectsTheCellAndTheMemorySolvesItsJoints)
{
    const std::string range = "Command MatrixQuery : Index for matrix MyMatrix is out of range: ";
    struct Case {
        double index;
        int column, row; // or the error's detail
        std::string detail;
    };
    // The index counts along the columns first: 4 = 1 * 3 + 1 is column 1 in row 1. Fractions are
    // cut towards zero, so 2.9 selects cell 2 and -0.5 still selects cell 0. Index 5 is the last
    // of the 3 * 2 cells and 6 the first outside. Values such as 1e10 that do not fit an int, and
    // NaN, are refused as no index.
    const std::vector<Case> cases = {
        {4, 1, 1, ""},
        {2.9, 2, 0, ""},
        {-0.5, 0, 0, ""},
        {5, 2, 1, ""},
        {6, 0, 0, "6 >= 3x2"},
        {-1, 0, 0, "-1 < 0"},
        {1e10, 0, 0, "1e+10 is not an index"},
        {-3e9, 0, 0, "-3e+09 is not an index"},
        {std::numeric_limits<double>::quiet_NaN(), 0, 0, "nan is not an index"},
        {std::numeric_limits<double>::infinity(), 0, 0, "inf is not an index"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.index);
        // The failing cases expect that Target and Col do not exist, so SetUp has to remove what a
        // successful case before them has written.
        SetUp();
        RobotState state; // A = 0: the cell's rotation comes from the cell's angles
        state.jointsCurrent.fill(3.0f);
        const RobotState handedIn = state;
        const std::string error = Query(c.index, state);
        // The query gets a pointer to this state but must leave its pose alone, whether it
        // succeeds or throws.
        EXPECT_EQ(state.pose(0, 0), handedIn.pose(0, 0));
        EXPECT_EQ(state.pose(0, 3), handedIn.pose(0, 3));
        if (!c.detail.empty()) {
            EXPECT_EQ(error, range + c.detail);
            EXPECT_FALSE(memory->HasVariable("target"));
            EXPECT_FALSE(memory->HasVariable("col"));
            continue;
        }
        ASSERT_EQ(error, "");
        EXPECT_EQ(Counters(), std::make_pair(c.column, c.row));
        const RobotState target = memory->GetVariable("target").position;
        // Both directions happen to have a step of 50: 100 / 2 for the columns and 50 / 1 for the
        // rows.
        EXPECT_FLOAT_EQ(target.pose(0, 3), 50.0f * static_cast<float>(c.column));
        EXPECT_FLOAT_EQ(target.pose(1, 3), 50.0f * static_cast<float>(c.row));
        EXPECT_FLOAT_EQ(target.angleA, 90.0f);
        // The handed-in state has angle 0, so a 1 at (1, 0) shows that the matrix was rebuilt from
        // the cell's angle of 90 degrees. The cosine of 90 degrees is not exactly 0 in floating
        // point, hence the tolerance.
        EXPECT_NEAR(target.pose(0, 0), 0.0f, 1e-6f); // Rz(90)
        EXPECT_NEAR(target.pose(1, 0), 1.0f, 1e-6f);
        // The joints put the flange on the cell.
        EXPECT_NEAR(target.jointsSetPoint[0], target.pose(0, 3), 1e-3f);
        // With the test kinematic the first joints equal the translation and the fourth equals
        // angle A, so the solved joints can be compared with the target directly.
        EXPECT_NEAR(target.jointsSetPoint[1], target.pose(1, 3), 1e-3f);
        EXPECT_NEAR(target.jointsSetPoint[3], 90.0f, 1e-3f);
    }
}

TEST_F(MatrixQueryTest, FailuresWriteNothing)
{
    RobotState state;
    query->m_Name = "Other";
    EXPECT_EQ(Query(0, state), "Command MatrixQuery: Matrix Other is not defined");
    query->m_Name = "MYMATRIX";
    memory->Clear();
    SetUp();
    query->m_VarIndex = "NoIndex";
    // Query still stores a variable named Index, but the command now looks for another one, so the
    // message is about the name and not about the value.
    EXPECT_EQ(Query(0, state), "Command MatrixQuery: Index variable NoIndex is not defined");
    query->m_VarIndex = "A"; // a position
    EXPECT_EQ(Query(0, state), "GetFromMemory: wrong var type");
    // Checked after three failures in a row: a step that throws must not leave a target or a
    // counter behind.
    EXPECT_FALSE(memory->HasVariable("target"));
    EXPECT_FALSE(memory->HasVariable("row"));

    // A stored grid without cells puts every index out of range, without a division.
    for (const auto& [cntX, cntY, detail] : std::vector<std::tuple<int, int, std::string>>{
             {0, 2, "0 >= 0x2"}, {3, 0, "0 >= 3x0"}, {-1, 2, "0 >= -1x2"},
             {65536, 65536, "0 >= 65536x65536"}}) {
        // Besides the grid, SetUp also reads a new query command, so the index variable is Index
        // again after the changes above.
        SetUp();
        auto grid = memory->GetMatrixDefinition("MyMatrix");
        // Changes the counts of the stored grid itself, which gives the query counts that did not
        // pass through the XML of a definition.
        grid.SetCounts(cntX, cntY);
        memory->SetMatrixDefinition("MyMatrix", grid, false);
        // 65536 * 65536 is 2^32, which is 0 in 32 bits and would put every index out of range.
        // Index 70000 has to give row 70000 / 65536 = 1 and column 70000 - 65536 = 4464. The
        // detail text of this entry is not used.
        if (cntX == 65536) {
            // 2^32 cells: the product does not wrap around to 0.
            EXPECT_EQ(Query(70000, state), "");
            EXPECT_EQ(Counters(), std::make_pair(70000 % 65536, 1));
            continue;
        }
        EXPECT_EQ(Query(0, state), "Command MatrixQuery : Index for matrix MyMatrix is out of range: " + detail);
    }
}

} // namespace
