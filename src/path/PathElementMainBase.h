#pragma once

#include "path/PathElement.h"

namespace Velkor::Programs {

// Base of the main elements (line, circular, joint set): one per motion command.
class PathElementMainBase : public PathElement {
public:
    using PathElement::PathElement;

    // Takes the state to reach and the velocity parameters. Line and circular
    // elements: velocity in mm/s, velStart and velEnd each 0 or velocity,
    // accFactor scales every acceleration and acceleration-increment limit; the
    // joint-set element takes the velocities as factors of the joint maxima.
    // The last two values are not used.
    virtual void Init(const DataTypes::RobotState& target, float velocity, float velStart, float velEnd,
                      float accFactor, float, float) = 0;
    // Given the state where the element begins, computes its geometry, chooses
    // the component that times it and cuts cutAtStart from its beginning and
    // cutAtEnd from its end for the blends; start and end then hold the states
    // at the cut ends.
    virtual void PrepareGeometry(DataTypes::RobotState& start, float cutAtStart, float cutAtEnd,
                                 DataTypes::RobotState& end) = 0;
};

} // namespace Velkor::Programs
