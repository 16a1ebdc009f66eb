/*
 * Checks the store of grid definitions kept beside the variables, and how a definition derives its
 * step factors from its counts. A definition is written and read back under differently spelled
 * names and compared field by field. The static flag given with the latest write decides whether
 * Clear keeps it.
 */
#include <gtest/gtest.h>

#include <string>

#include "ProgramMemoryTestSupport.h"
#include "programs/MatrixDefinition.h"
#include "support/ThrownText.h"

namespace {

using namespace ProgramsTest;
using Velkor::Programs::MatrixDefinition;
using VelkorTest::ThrownText;

// The fields get differing values so that a lost or swapped one shows up in the comparison.
// SetCounts also derives the factors, here 1/4 for 5 and 1/3 for 4.
MatrixDefinition Tray()
{
    MatrixDefinition tray;
    tray.pointA.pose.SetTranslation(100, 50, 10);
    tray.pointA.angleA = 90;
    tray.pointA.jointsSetPoint[2] = 7;
    tray.vectorAB = {80, 0, 0};
    tray.vectorAC = {0, 60, 0};
    tray.anglesAB = {0, 0, 5};
    tray.anglesAC = {1, 0, 0};
    tray.SetCounts(5, 4);
    return tray;
}

// Compares exactly, since storing a definition must not alter a value. A field added to
// MatrixDefinition has to be added here too, or its loss would go unnoticed.
void ExpectSameDefinition(const MatrixDefinition& a, const MatrixDefinition& b)
{
    EXPECT_TRUE(a.pointA.pose.Equals(b.pointA.pose, 0.0f));
    EXPECT_EQ(a.pointA.angleA, b.pointA.angleA);
    EXPECT_EQ(a.pointA.jointsSetPoint, b.pointA.jointsSetPoint);
    // Pointers to members let one loop body compare the four vectors.
    for (const auto member : {&MatrixDefinition::vectorAB, &MatrixDefinition::vectorAC, &MatrixDefinition::anglesAB,
                              &MatrixDefinition::anglesAC}) {
        EXPECT_EQ((a.*member).x, (b.*member).x);
        EXPECT_EQ((a.*member).y, (b.*member).y);
        EXPECT_EQ((a.*member).z, (b.*member).z);
    }
    EXPECT_EQ(a.countX, b.countX);
    EXPECT_EQ(a.countY, b.countY);
    EXPECT_EQ(a.factorX, b.factorX);
    EXPECT_EQ(a.factorY, b.factorY);
}

TEST_F(ProgramMemoryTest, MatrixDefinitionsAreStoredByCaseBlindName)
{
    memory->SetMatrixDefinition("Tray", Tray(), true);
    EXPECT_TRUE(memory->HasMatrixDefinition("TRAY"));
    ExpectSameDefinition(memory->GetMatrixDefinition("TRAY"), Tray());

    // Apart from the variables: a variable may share the name, neither is listed or notified.
    memory->SetVariableSingle("tray", 3, true);
    changes.Take();
    memory->SetMatrixDefinition("tray", Tray(), true);
    EXPECT_EQ(memory->GetVariable("Tray").value, 3.0);
    // The one extra name is the number variable; the definition of the same name adds none.
    EXPECT_EQ(memory->GetVariableNames().size(), SYSTEM_NAMES.size() + 1);
    EXPECT_TRUE(changes.Take().empty());

    EXPECT_FALSE(memory->HasMatrixDefinition("Foo"));
    // The message puts "Matrix " before the name and keeps the caller's spelling.
    EXPECT_EQ(ThrownText<ProgramMemory::VariableNotDefined>([&] { memory->GetMatrixDefinition("Foo"); }),
              "Variable name \"Matrix Foo\" not defined!");
}

TEST_F(ProgramMemoryTest, ClearDropsTheDefinitionsThatAreNoLongerStatic)
{
    MatrixDefinition other = Tray();
    // Counts of 2 and 2 give factors of 1, which tells this record from the 5 by 4 one it
    // replaces.
    other.SetCounts(2, 2);
    memory->SetMatrixDefinition("Tray", Tray(), true);
    memory->SetMatrixDefinition("kept", Tray(), true);
    memory->SetMatrixDefinition("loose", Tray(), false);
    memory->SetMatrixDefinition("TRAY", other, false); // replaces the record and its flag
    ExpectSameDefinition(memory->GetMatrixDefinition("tray"), other);

    memory->Clear();
    // It was stored as static first, but the later write under another spelling cleared the flag,
    // so Clear drops it.
    EXPECT_FALSE(memory->HasMatrixDefinition("tray"));
    EXPECT_FALSE(memory->HasMatrixDefinition("loose"));
    EXPECT_TRUE(memory->HasMatrixDefinition("kept"));
}

TEST(MatrixDefinitionTest, FactorsSpanTheGridAndASingleCellStaysAtA)
{
    // From two cells on the factor is 1 / (count - 1), for example 0.25 for 5, so the last cell
    // lies at the full vector. Below two it is 0, which avoids dividing by zero at 1 and covers
    // zero and negative counts.
    const struct {
        int count;
        double factor;
    } cases[] = {{-3, 0.0}, {0, 0.0}, {1, 0.0}, {2, 1.0}, {5, 0.25}, {11, 0.1}};
    for (const auto& c : cases)
        EXPECT_DOUBLE_EQ(MatrixDefinition::FactorForCount(c.count), c.factor) << c.count;

    MatrixDefinition grid;
    // One cell along X gives factor 0 and three along Y give 1/2; the counts themselves are kept
    // as set.
    grid.SetCounts(1, 3);
    EXPECT_EQ(grid.countX, 1);
    EXPECT_EQ(grid.countY, 3);
    EXPECT_EQ(grid.factorX, 0.0);
    EXPECT_EQ(grid.factorY, 0.5);
}

} // namespace
