#pragma once

#include <string>

#include "foundation/Matrix44.h"
#include "foundation/Vector3.h"
#include "kinematics/RobotKinematic.h"

namespace Velkor::Kinematic {

// Five-joint articulated arm: base A1 about the vertical axis, shoulder A2,
// elbow A3 and wrist bend A4 about horizontal axes, flange rotation A5 about
// the tool axis.
//
// The tool axis always stays parallel to the vertical plane of the arm, so the
// inverse kinematics first limits the target orientation to a reachable one,
// by one of two methods of the robot configuration ("WristRedundancyHandling"):
//  - standard: the tool axis is projected into the vertical plane through the
//    base axis and the target (closed form);
//  - type2: the whole orientation is turned about the base axis until the
//    tool axis lies in that plane (a bounded search). A motion that started
//    with an upright tool axis may not tilt it; a joint motion (SetJoints)
//    releases that.
// The pose stored after SetPosition is the requested one.
class RobotKinematicArticulatedArm5Axis : public RobotKinematic {
public:
    static constexpr int RedundancyStandard = 0;
    static constexpr int RedundancyType2 = 1;

    static constexpr int MotionUndecided = 0;
    static constexpr int MotionUpright = 1;
    static constexpr int MotionFree = 2;

    int redundancyMode = RedundancyStandard;
    int type2MotionState = MotionUndecided;

    // Geometry, millimetres.
    float lz0 = 122.15f; // robot base to the A1 frame
    float lz1 = 76.3f;   // A1 frame to the A2 axis
    float lz2 = 350.0f;  // upper arm
    float lz3 = 45.0f;   // forearm, A3 axis to the wrist point
    float lz4 = 0.0f;    // wrist point to flange, first part
    float lz5 = 80.0f;   // wrist point to flange, second part
    float ly0 = 0.0f;    // sideways offset of the A4 axis

    bool errorReported = false; // an inverse failure was logged; cleared by the next success
    bool frontFlag = true;      // wrist point of the last SetJoints in front of the A1 axis
    bool elbowFlag = true;      // elbow side of the last SetJoints
    DataTypes::Vector3 wristPoint; // of the last ForwardKinJ1toJ3

    float singularityCenter = 100.0f; // half width of the square around the A1 axis kept free
    float singularityEllbow = 20.0f;  // margin of the reach test

    RobotKinematicArticulatedArm5Axis();
    ~RobotKinematicArticulatedArm5Axis() override;

    RobotKinematic* clone() const override;
    void Init(const std::string& robotName, const std::string& robotType, const std::string& iniFile,
              int velocitySet) override;
    void SetJoints(const JointArray& joints, bool check) override;
    void SetPosition(const DataTypes::Matrix44& target, JointArray& joints) override;

    // target with its orientation turned about the base z axis by angle
    // (radians), position kept.
    DataTypes::Matrix44 RotateFlangeZ(double angle, const DataTypes::Matrix44& target) const;
    // How far (radians) the flange's tool axis leaves the vertical plane through
    // the base axis and the flange once target is turned by angle.
    double GetErrorForAngle(double angle, const DataTypes::Matrix44& target) const;
    // Flange poses (tool removed) with a reachable orientation for a
    // tool-centre-point pose. Type2 may throw std::runtime_error; standard
    // throws OutOfReachException for a tool axis at right angles to the plane.
    DataTypes::Matrix44 LimitOrientationType2(const DataTypes::Matrix44& target);
    DataTypes::Matrix44 LimitOrientationStandard(const DataTypes::Matrix44& target);

    // Chains for internal joint values q.
    void ForwardKinJ1toJ3(const JointArray& q, DataTypes::Matrix44& arm); // also stores the wrist point
    void ForwardKinJ4toJ6(const JointArray& q, DataTypes::Matrix44& wrist) const; // A4 and A5
    void ForwardKin(const JointArray& q, DataTypes::Matrix44& out);

    // Slots 0 to 2 of q for a flange pose; throws on failure.
    void ComputeA1toA3(const DataTypes::Matrix44& flange, JointArray& q);
    // Limits the orientation of a tool-centre-point pose (external axes already
    // removed) and solves slots 0 to 4 of q.
    void InverseKin(const DataTypes::Matrix44& target, JointArray& q);

    void ReadIniFile(const std::string& path);

private:
    // The robot joints turn without end stops of their own.
    static constexpr unsigned RevoluteJoints = 0x1f;
};

} // namespace Velkor::Kinematic
