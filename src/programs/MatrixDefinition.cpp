#include "programs/MatrixDefinition.h"

namespace Velkor::Programs {

void MatrixDefinition::SetCounts(int x, int y)
{
    countX = x;
    countY = y;
    factorX = FactorForCount(x);
    factorY = FactorForCount(y);
}

double MatrixDefinition::FactorForCount(int count)
{
    if (count <= 1)
        return 0.0;
    return 1.0 / (static_cast<double>(count) - 1.0);
}

} // namespace Velkor::Programs
