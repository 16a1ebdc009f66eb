#pragma once

#include <string>

#include "foundation/RobotState.h"
#include "foundation/Vector3.h"
#include "path/CartesianMotion.h"
#include "path/PathElementMainBase.h"

namespace Velkor::Programs {

// A linear cartesian motion: the tool centre point on a straight line from
// the start pose to the target pose, the orientation turning about one fixed
// axis of the base frame, the external axes E1 to E3 moving linearly, each
// with its own profile (CartesianMotion). PrepareGeometry shortens the line at
// both ends for the blends.
// Contract, units and threads as PathElement.
class PathElementLine : public PathElementMainBase {
public:
    using PathElementMainBase::PathElementMainBase;

    std::string GetType() const override { return "Line"; }
    void PrepareAcceleration() override;
    bool GetPosition(float tMs, DataTypes::RobotState& state) const override;
    float GetVel() const override;
    float GetDuration() const override;
    bool IsTimeInRange(float tMs) const override;
    // "PathElementLine from (x, y, z) to (x, y, z)", start and end positions.
    std::string ToString() const override;
    // Velocity in mm/s, velStart and velEnd 0 or velocity; accFactor scales
    // every acceleration limit; the last two values are not used.
    void Init(const DataTypes::RobotState& target, float velocity, float velStart, float velEnd, float accFactor,
              float, float) override;
    // Cuts (mm of travel) are limited to a third of the line; a negative one
    // counts as 0, and a line that would keep less than 0.01 mm is not cut.
    // Writes the cut poses (with A, B, C) and external axes into start and end.
    // A component of 0.01 or more whose velocity is not above 0 throws
    // std::invalid_argument.
    void PrepareGeometry(DataTypes::RobotState& start, float cutAtStart, float cutAtEnd,
                         DataTypes::RobotState& end) override;

    // The pose and external axes GetPosition writes where the leading
    // profile's progress is s (0 to 1). Allocates nothing.
    void StateAtProgress(float s, DataTypes::RobotState& state) const;

    // Set-point durations (ms) of the travel, the orientation and external axis i;
    // each also sets the component's length and direction.
    float GetDurationTranslation();
    float GetDurationOri();
    float GetDurationExt(int i);

    // Travel, orientation and external axes with their profiles and states.
    CartesianMotion motion;
    // Unit vector from the start to the end position; 0 when they coincide.
    DataTypes::Vector3 direction;
};

} // namespace Velkor::Programs
