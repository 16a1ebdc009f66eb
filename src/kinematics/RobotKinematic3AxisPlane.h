#pragma once

#include <string>

#include "foundation/Matrix44.h"
#include "foundation/Vector3.h"
#include "kinematics/RobotKinematic.h"

namespace Velkor::Kinematic {

// Arm with three rotary joints A1 to A3 whose axes are parallel to the base y
// axis: a column of fixed height, an upper arm, a forearm and a hand turning in
// the base xz plane. It reaches points of that plane and one tool angle in it.
// Kinematic types "Cartesian3AxisPlane" and "Kelm3AxisPlane".
//
// All joints at 0 point the arm straight up (+z); positive angles turn toward
// +x. The inverse kinematics solves in the elbow and side configuration of the
// last SetJoints, after reducing the target orientation to the one rotation
// the arm can make; SetPosition stores the requested target as the pose.
class RobotKinematic3AxisPlane : public RobotKinematic {
public:
    // Geometry, mm (Init sets 158, 60, 190, 220, 46 before reading the file).
    float lz0 = 0.0f; // height of the column base above the base origin
    float lz1 = 0.0f; // further height up to the A1 axis
    float lz2 = 0.0f; // A1 axis -> A2 axis (upper arm)
    float lz3 = 0.0f; // A2 axis -> A3 axis (forearm)
    float lz4 = 0.0f; // A3 axis -> flange (hand)
    // Half-width of the square around the base z axis in which the wrist point is refused.
    float centerDistance = 0.0f;
    // Distance kept short of the stretched upper arm and forearm.
    float elbowMargin = 0.0f;
    // Largest distance of the wrist point from the xz plane.
    float planeTolerance = 0.01f;
    // A3 axis point of the last forward or inverse computation.
    DataTypes::Vector3 wristPoint;
    // Elbow side of the inverse kinematics.
    bool elbowFlag = true;
    // Set when the wrist lay at x >= 0; when clear the inverse mirrors both angles.
    bool sideFlag = true;
    // Set once a reach or centre message has been logged; cleared by the next
    // successful SetPosition and by Init.
    bool reachReportFlag = false;

    RobotKinematic3AxisPlane();
    ~RobotKinematic3AxisPlane() override;

    RobotKinematic* clone() const override;
    void Init(const std::string& robotName, const std::string& robotType, const std::string& iniFile,
              int velocitySet) override;
    void SetJoints(const JointArray& joints, bool check) override;
    void SetPosition(const DataTypes::Matrix44& target, JointArray& joints) override;

    void ReadIniFile(const std::string& path);

    // The frame at the A3 axis for internal joints q; also stores wristPoint.
    void ForwardKinJ1toJ3(const JointArray& q, DataTypes::Matrix44& wrist);
    // The A3 rotation and the hand.
    void ForwardKinJ4toJ6(const JointArray& q, DataTypes::Matrix44& hand) const;
    // wrist . hand . tool (no linear-axis shift).
    void ForwardKin(const JointArray& q, DataTypes::Matrix44& pose);
    // Replaces the rotation of a flange pose by the nearest one the arm can
    // make: the tool axis loses its component across the vertical plane
    // through the base z axis and the flange point, the y axis becomes that
    // plane's normal. A tool axis at right angles to the plane has no such
    // rotation: the short OutOfReachException.
    void LimitOrientation(DataTypes::Matrix44* flange);
    // A1 and A2 (slots 0 and 1) for a flange pose.
    void ComputeA1toA3(const DataTypes::Matrix44& flange, JointArray& q);
    // Slots 0 to 2 for a tool pose.
    void InverseKin(const DataTypes::Matrix44& target, JointArray& q);

protected:
    RobotKinematic3AxisPlane(const RobotKinematic3AxisPlane&) = default;

private:
    [[noreturn]] void ThrowOutOfReach();
};

} // namespace Velkor::Kinematic
