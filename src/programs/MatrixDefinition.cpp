/*
 * Computes the cells of a grid spanned by three points. SetCounts turns the counts into step
 * factors, and WriteCell uses them to interpolate from A along both directions, in float for
 * translations and in double for angles.
 */
#include "programs/MatrixDefinition.h"

#include "foundation/SaturateToFloat.h"

namespace Velkor::Programs {

void MatrixDefinition::SetCounts(int x, int y)
{
    countX = x;
    countY = y;
    factorX = FactorForCount(x);
    factorY = FactorForCount(y);
}

// A count of 5 gives 0.25, so indices 0 to 4 run from A to exactly the far point. A count of 1
// would divide by zero.
double MatrixDefinition::FactorForCount(int count)
{
    if (count <= 1)
        return 0.0;
    return 1.0 / (static_cast<double>(count) - 1.0);
}

// Indices are not checked against the counts; larger ones extrapolate beyond the grid.
void MatrixDefinition::WriteCell(int i, int j, DataTypes::RobotState& cell) const
{
    const DataTypes::Vector3 origin = pointA.pose.GetTranslation();
    cell.pose.SetTranslation(CellTranslation(origin.x, vectorAB.x, vectorAC.x, i, j, factorX, factorY),
                             CellTranslation(origin.y, vectorAB.y, vectorAC.y, i, j, factorX, factorY),
                             CellTranslation(origin.z, vectorAB.z, vectorAC.z, i, j, factorX, factorY));
    cell.angleA = CellValue(pointA.angleA, anglesAB.x, anglesAC.x, i, j, factorX, factorY);
    cell.angleB = CellValue(pointA.angleB, anglesAB.y, anglesAC.y, i, j, factorX, factorY);
    cell.angleC = CellValue(pointA.angleC, anglesAB.z, anglesAC.z, i, j, factorX, factorY);
}

// With a = 10, dirX = 100, i = 2, factorX = 0.25 and j = 0 the result is 10 + 200 * 0.25 = 60.
float MatrixDefinition::CellTranslation(float a, float dirX, float dirY, int i, int j, double factorX,
                                        double factorY)
{
    return a + (static_cast<float>(i) * dirX) * SaturateToFloat(factorX) +
           (static_cast<float>(j) * dirY) * SaturateToFloat(factorY);
}

float MatrixDefinition::CellValue(double a, double dirX, double dirY, int i, int j, double factorX, double factorY)
{
    return SaturateToFloat(a + (i * factorX) * dirX + (j * factorY) * dirY);
}

} // namespace Velkor::Programs
