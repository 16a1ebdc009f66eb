#pragma once

#include <array>
#include <string>

#include "foundation/RobotState.h"
#include "foundation/VectorN.h"
#include "path/PathBasicCurve.h"
#include "path/PathElementMainBase.h"

namespace Velkor::Programs {

// A joint move: all nine joint slots (A1 to A6, E1 to E3) on a straight line in
// joint space from the start joints to the target joints, starting and
// arriving together. One profile per joint; the longest one sets the pace and
// the others follow its progress. Joint units (deg or mm), times in ms.
// Contract and threads as PathElement.
class PathElementJointSet : public PathElementMainBase {
public:
    using PathElementMainBase::PathElementMainBase;

    std::string GetType() const override { return "Joint"; }
    // Plans the joint profiles; the longest sets the duration.
    void PrepareAcceleration() override;
    // Writes only the nine target joints of out.
    bool GetPosition(float tMs, DataTypes::RobotState& out) const override;
    // The Init velocity (a fraction of the joint maxima).
    float GetVel() const override { return vel; }
    float GetDuration() const override { return duration; }
    bool IsTimeInRange(float tMs) const override;
    // "PathElementJointSet"
    std::string ToString() const override { return "PathElementJointSet"; }
    // Speed in joint space (units/s, the norm over all slots) at an end the
    // move passes at full speed: the leading joint at its reached velocity,
    // the others in proportion. 0 before PrepareAcceleration.
    double JoinSpeed() const;
    // Sets this element's own debug switch only.
    void SetDebugFlag(bool flag) override { debug = flag; }
    // velocity, velStart and velEnd are fractions of the joint maximum
    // velocities (start and end 0 or velocity); accFactor scales the joint
    // accelerations, not their increments. The last two values are not used.
    void Init(const DataTypes::RobotState& target, float velocity, float velStart, float velEnd, float accFactor,
              float, float) override;
    // Cuts in joint-space length, each limited to a third of the move (a
    // negative one counts as 0); writes the cut joints into start and end.
    void PrepareGeometry(DataTypes::RobotState& start, float cutAtStart, float cutAtEnd,
                         DataTypes::RobotState& end) override;

    bool debug = false;
    int numJoints = 9;
    std::array<PathBasicCurve, 9> jointCurves;
    // ms
    float duration = 0.0f;
    // Euclidean length of the move in joint space.
    double pathLength = 0.0;
    DataTypes::VectorN startJoints = DataTypes::VectorN(9);
    DataTypes::VectorN endJoints = DataTypes::VectorN(9);
    // After PrepareGeometry the sign (+1 or −1) of each joint's motion.
    DataTypes::VectorN jointSigns = DataTypes::VectorN(9);
    int leadingJoint = 0;
};

} // namespace Velkor::Programs
