#pragma once

#include <string>

#include "foundation/Matrix44.h"
#include "foundation/Vector3.h"
#include "kinematics/RobotKinematic.h"

namespace Velkor::Kinematic {

// Four-joint articulated arm: base A1 about the vertical axis, shoulder A2,
// elbow A3 and wrist bend A4 about parallel horizontal axes. The tool axis
// always lies in the vertical plane of the arm and the tool cannot turn about
// it: the inverse kinematics replaces the target orientation by the nearest
// reachable one, and the pose stored after SetPosition is that limited pose.
//
// Also the kinematic the robot master falls back to when the robot
// configuration cannot be read; the lengths and margins are set by Init.
class RobotKinematicArticulatedArm4Axis : public RobotKinematic {
public:
    // Geometry, millimetres (0 until Init).
    float lz0 = 0.0f; // robot base to the A1 frame
    float lz1 = 0.0f; // A1 frame to the A2 axis
    float lz2 = 0.0f; // upper arm
    float lz3 = 0.0f; // forearm, A3 axis to the wrist point
    float lz4 = 0.0f; // wrist point to flange

    float singularityCenter = 0.0f; // half width of the square around the A1 axis kept free
    float singularityEllbow = 0.0f; // margin of the reach test
    DataTypes::Vector3 wristPoint;  // of the last ForwardKinJ1toJ3
    bool elbowFlag = true;          // elbow side of the last SetJoints
    bool frontFlag = true;          // wrist point of the last SetJoints in front of the A1 axis
    bool errorReported = false;     // an inverse failure was logged; cleared by the next success

    RobotKinematicArticulatedArm4Axis();
    ~RobotKinematicArticulatedArm4Axis() override;

    RobotKinematic* clone() const override;
    void Init(const std::string& robotName, const std::string& robotType, const std::string& iniFile,
              int velocitySet) override;
    void SetJoints(const JointArray& joints, bool check) override;
    void SetPosition(const DataTypes::Matrix44& target, JointArray& joints) override;

    // Replaces the orientation of a flange pose, in place, by the reachable
    // one: tool axis projected into the arm plane, y axis at right angles to
    // it. Throws OutOfReachException for a tool axis at right angles to the plane.
    void LimitOrientation(DataTypes::Matrix44* flange);

    // Chains for internal joint values q.
    void ForwardKinJ1toJ3(const JointArray& q, DataTypes::Matrix44& arm); // also stores the wrist point
    void ForwardKinJ4toJ6(const JointArray& q, DataTypes::Matrix44& wrist) const; // A4 only
    void ForwardKin(const JointArray& q, DataTypes::Matrix44& out);

    // Slots 0 to 2 of q for a flange pose; throws on failure.
    void ComputeA1toA3(const DataTypes::Matrix44& flange, JointArray& q);
    // Solves slots 0 to 3 of q for a tool-centre-point pose whose orientation
    // is already reachable.
    void InverseKin(const DataTypes::Matrix44& target, JointArray& q);

    void ReadIniFile(const std::string& path);

private:
    // The robot joints turn without end stops of their own.
    static constexpr unsigned RevoluteJoints = 0xf;
};

} // namespace Velkor::Kinematic
