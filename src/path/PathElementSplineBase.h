#pragma once

#include "path/PathElement.h"

namespace Velkor::Programs {

// Base of the blend splines that round the corner between two main elements.
class PathElementSplineBase : public PathElement {
public:
    using PathElement::PathElement;

    // Builds the blend through the three states (blend start, corner, blend
    // end) with the element velocity and its start and end velocity; the last
    // three values are not used.
    virtual void InitSpline(const DataTypes::RobotState& p0, const DataTypes::RobotState& p1,
                            const DataTypes::RobotState& p2, float velocity, float velStart, float velEnd, float,
                            float, float) = 0;
};

} // namespace Velkor::Programs
