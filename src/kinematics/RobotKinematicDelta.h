#pragma once

#include <string>

#include "foundation/Matrix44.h"
#include "foundation/Vector3.h"
#include "kinematics/RobotKinematic.h"

namespace Velkor::Kinematic {

// Rotary delta robot, kinematic type "Delta": three motors A1 to A3 with
// horizontal shafts on a circle about the base z axis, 120 degrees apart, each
// swinging an upper arm in its own vertical plane; from each elbow a rod runs
// to a ball joint of the effector platform, which keeps its orientation. The
// geometry is built in; no configuration file is read.
//
// Arm i sees a base point rotated i times by +120 degrees about z. A joint
// angle of 0 puts the upper arm horizontal, pointing away from the base axis;
// positive angles raise it toward +z.
//
// The inverse kinematics is solved in closed form arm by arm. The forward
// kinematics is a grid search that follows the robot from the last effector
// point; when it does not converge (a jump of more than about 20 mm) the
// exact intersection of the three rod spheres is taken instead.
//
// The effector point (without tool and without the travel of the linear
// external axes) is kept in effectorPose; pose carries the tool point.
class RobotKinematicDelta : public RobotKinematic {
public:
    // Geometry, mm and degrees.
    float shoulderHeight = 20.0f;    // motor shafts above the base origin
    float baseRadius = 50.0f;        // base z axis -> motor shaft
    float upperArmLength = 140.0f;   // motor shaft -> elbow
    float rodLength = 180.0f;        // elbow -> effector ball joint
    float effectorRadius = 30.0f;    // tool point -> effector ball joint, horizontally
    float effectorHeight = 10.0f;    // ball joint z = tool point z - effectorHeight
    float linkageAngleLimit = 30.0f; // largest tilt of a rod out of its arm's plane
    float reachMargin = 20.0f;       // kept short of the stretched arm

    // Effector pose of the last accepted computation: no tool, no linear-axis
    // travel. The forward search starts at its translation.
    DataTypes::Matrix44 effectorPose;

    RobotKinematicDelta();
    ~RobotKinematicDelta() override;

    RobotKinematic* clone() const override;
    // iniFile is not used: the geometry and the settings are built in.
    void Init(const std::string& robotName, const std::string& robotType, const std::string& iniFile,
              int velocitySet) override;
    void SetJoints(const JointArray& joints, bool check) override;
    void SetPosition(const DataTypes::Matrix44& target, JointArray& joints) override;

    // Replaces the translation of pose by the effector point of internal
    // joints q, searching from the translation pose holds on entry. Throws
    // TrilaterationException when the rods cannot meet.
    void ForwardKin(const JointArray& q, DataTypes::Matrix44& pose) const;
    // Rod-length error of the three arms for joints q and effector point p; 0
    // when all rods fit.
    float Fitness(const JointArray& q, const DataTypes::Vector3& p) const;
    // Joint angle of one arm for a point already rotated for that arm; throws
    // OutOfReachException('a', arm). A point beyond the rod's reach out of the
    // arm's plane gives a non-number.
    float ComputeOneJoint(int arm, const DataTypes::Vector3& p) const;
    // Throws LinkageLimitedException('a', arm) for the first arm whose rod
    // tilts more than linkageAngleLimit out of its arm's plane.
    void CheckLinkages(const JointArray& q, const DataTypes::Vector3& p) const;
    // q[0..2] for the translation of pose (an effector point), without any
    // check and without storing anything.
    void InverseKin(const DataTypes::Matrix44& pose, JointArray& q) const;
    // Rod length minus the length of the rod vector of one arm at joint angle
    // angle, for a point already rotated for that arm.
    float ComputeError(float angle, const DataTypes::Vector3& p) const;

protected:
    RobotKinematicDelta(const RobotKinematicDelta&) = default;

private:
    // Elbow relative to the shoulder for joint angle theta.
    DataTypes::Vector3 Elbow(float theta) const;
    // Effector ball joint relative to the shoulder, for a point rotated for the arm.
    DataTypes::Vector3 BallJoint(const DataTypes::Vector3& p) const;
    float Fitness(const DataTypes::Vector3 elbows[3], const DataTypes::Vector3& p) const;
    // ComputeOneJoint in double precision without the exception: false when
    // out of reach.
    bool SolveArm(double x, double y, double z, float& theta) const;
    // A1 to A3 for effector point (x, y, z); false when an arm is out of reach
    // (arm set to it).
    bool SolveArms(double x, double y, double z, float theta[3], int& arm) const;
    // The point where all rods fit exactly and whose inverse gives q back;
    // the one nearer near when both do. Throws TrilaterationException.
    DataTypes::Vector3 ExactPoint(const JointArray& q, const DataTypes::Vector3& near) const;
};

} // namespace Velkor::Kinematic
