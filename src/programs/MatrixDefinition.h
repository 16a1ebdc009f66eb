#pragma once

#include "foundation/RobotState.h"
#include "foundation/Vector3.h"

namespace Velkor::Programs {

// A rectangular grid of positions spanned by three taught points A, B, C:
// countX positions from A towards B, countY from A towards C. The position of
// column i, row j has the translation pointA + i*factorX*vectorAB +
// j*factorY*vectorAC and the angles A, B, C of pointA + i*factorX*anglesAB +
// j*factorY*anglesAC (mm, degrees). A plain copyable record; the program
// memory keeps it exactly as given.
class MatrixDefinition {
public:
    DataTypes::RobotState pointA; // the whole record of A at definition time
    DataTypes::Vector3 vectorAB;  // translation B - A
    DataTypes::Vector3 vectorAC;  // translation C - A
    DataTypes::Vector3 anglesAB;  // A, B, C of B minus those of A
    DataTypes::Vector3 anglesAC;  // A, B, C of C minus those of A
    int countX = 0;
    int countY = 0;
    double factorX = 0.0;
    double factorY = 0.0;

    // Sets both counts and their factors (FactorForCount). Every builder of a
    // definition goes through here.
    void SetCounts(int x, int y);

    // 1 / (count - 1); 0 for a count of 1 or less, where that direction holds
    // only the cell at A.
    static double FactorForCount(int count);
};

} // namespace Velkor::Programs
