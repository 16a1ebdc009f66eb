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

    // Writes the translation and the angles A, B, C of column i, row j into
    // cell (CellTranslation, CellValue); the rest of the record stays.
    void WriteCell(int i, int j, DataTypes::RobotState& cell) const;

    // The grid formulas of one value of cell (i, j), from its value a at A and
    // its differences towards B (dirX) and C (dirY):
    // translations a + (i * dirX) * factorX + (j * dirY) * factorY in single
    // precision with the factors rounded to float;
    static float CellTranslation(float a, float dirX, float dirY, int i, int j, double factorX, double factorY);
    // angles and joints a + (i * factorX) * dirX + (j * factorY) * dirY in
    // double precision, then stored as float (beyond its range: infinite).
    static float CellValue(double a, double dirX, double dirY, int i, int j, double factorX, double factorY);
};

} // namespace Velkor::Programs
