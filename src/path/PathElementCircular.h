#pragma once

#include <memory>
#include <string>

#include "foundation/RobotState.h"
#include "foundation/Vector3.h"
#include "path/CircleParameters.h"
#include "path/CartesianMotion.h"
#include "path/PathElementMainBase.h"

namespace Velkor::Programs {

// A circular cartesian motion: the tool centre point along an arc of the
// circle the Circular command computed (shared with it), the orientation
// turning about one fixed axis of the base frame (not following the tangent),
// the external axes moving linearly, each with its own profile
// (CartesianMotion). Circle angles in radians. Contract, units and threads as
// PathElement.
class PathElementCircular : public PathElementMainBase {
public:
    // A missing circle throws std::invalid_argument.
    PathElementCircular(int commandIndex, int successorIndex, std::shared_ptr<const CircleParameters> circle);

    std::string GetType() const override { return "Circular"; }
    void PrepareAcceleration() override;
    bool GetPosition(float tMs, DataTypes::RobotState& state) const override;
    // The pose and external axes GetPosition writes where the leading
    // profile's progress is s (0 to 1). Allocates nothing.
    void StateAtProgress(float s, DataTypes::RobotState& state) const;
    float GetVel() const override;
    float GetDuration() const override;
    bool IsTimeInRange(float tMs) const override;
    // "PathElementCircular from (x, y, z) to (x, y, z)", start and end positions.
    std::string ToString() const override;
    // As PathElementLine::Init.
    void Init(const DataTypes::RobotState& target, float velocity, float velStart, float velEnd, float accFactor,
              float, float) override;
    // Cuts in mm along the arc, limited as in PathElementLine; the cut ends
    // become startAngle and endAngle.
    void PrepareGeometry(DataTypes::RobotState& start, float cutAtStart, float cutAtEnd,
                         DataTypes::RobotState& end) override;

    // Set-point durations (ms) of the arc, the orientation and external axis i;
    // each also sets the component's length.
    float GetDurationTranslation();
    float GetDurationOri();
    float GetDurationExt(int i);

    std::shared_ptr<const CircleParameters> circle;
    // Circle angles (rad) of the cut start and the cut end.
    double startAngle = 0.0;
    double endAngle = 0.0;
    // Travel along the arc, orientation and external axes with their profiles and states.
    CartesianMotion motion;
};

} // namespace Velkor::Programs
