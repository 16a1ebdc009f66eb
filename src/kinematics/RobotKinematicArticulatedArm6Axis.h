#pragma once

#include <limits>
#include <string>

#include "foundation/Matrix44.h"
#include "foundation/Vector3.h"
#include "kinematics/RobotKinematic.h"

namespace Velkor::Kinematic {

// Six-joint articulated arm: base A1 about the vertical axis, shoulder A2 and
// elbow A3 about horizontal axes, and a wrist whose three axes meet in the
// wrist centre (A4 about the forearm, A5 bending, A6 turning the flange).
//
// The inverse kinematics is closed form: A1 to A3 bring the wrist centre to its
// place, A4 to A6 turn the flange. Every solution keeps the configuration the
// last SetJoints left (front or back, elbow side, sign of A5), so a cartesian
// motion never switches configuration by itself.
//
// Height offset: the robot's zOffset raises every target before it is solved;
// the pose reported after SetJoints is lowered by the same amount, so a
// reported pose fed back as a target reproduces its joints.
class RobotKinematicArticulatedArm6Axis : public RobotKinematic {
public:
    // Geometry, millimetres.
    float lz0 = 122.15f; // first part of the height of the A2 axis
    float lx1 = 0.0f;    // horizontal distance of the A2 axis from the A1 axis
    float lz1 = 76.3f;   // second part of the height of the A2 axis
    float lx2 = 350.0f;  // upper arm
    float lx3 = 400.0f;  // first part of the forearm, along its axis
    float lz3 = 45.0f;   // offset of the forearm axis from the A3 axis
    float lx4 = 0.0f;    // second part of the forearm, up to the wrist centre
    float lx6 = 80.0f;   // wrist centre to flange

    bool errorReported = false;    // an inverse failure was logged; cleared by the next success
    bool frontFlag = true;         // wrist centre of the last SetJoints in front of the A1 axis
    bool elbowFlag = true;         // elbow side of the last SetJoints
    bool wristFlag = false;        // A5 of the last SetJoints zero or negative (internal form)
    bool angularWrist = false;     // "Wrist" reads "angular" (recorded only)
    bool differentialWrist = false; // "Wrist" reads "differential": coupled A5/A6 motors
    DataTypes::Vector3 wristCenter; // of the last ForwardKinJ1toJ3

    float singularityCenter = 100.0f; // half width of the square around the A1 axis kept free
    float singularityEllbow = 20.0f;  // margin of the reach test
    float singularityWrist = 5.0f;    // smallest bend of A5 accepted, degrees
    float forearmAngle = 0.0f;        // atan(lz3 / (lx3 + lx4)), radians

    RobotKinematicArticulatedArm6Axis();
    ~RobotKinematicArticulatedArm6Axis() override;

    RobotKinematic* clone() const override;
    void Init(const std::string& robotName, const std::string& robotType, const std::string& iniFile,
              int velocitySet) override;
    void SetJoints(const JointArray& joints, bool check) override;
    void SetPosition(const DataTypes::Matrix44& target, JointArray& joints) override;

    void ReadIniFile(const std::string& path);

    // Chains for internal joint values q.
    // Wrist-centre frame; also stores the wrist centre.
    void ForwardKinJ1toJ3(const JointArray& q, DataTypes::Matrix44& arm);
    // Flange relative to the wrist-centre frame.
    void ForwardKinJ4toJ6(const JointArray& q, DataTypes::Matrix44& wrist) const;
    // Tool centre point; pose and flags stay (the wrist centre is updated).
    void ForwardKin(const JointArray& q, DataTypes::Matrix44& out);

    // Slots 0 to 2 of q for a flange pose; throws on failure.
    void ComputeA1toA3(const DataTypes::Matrix44& flange, JointArray& q);
    // Slots 3 to 5 of q for a flange pose and the wrist-centre frame of the
    // solved A1 to A3 (a rigid frame, as ForwardKinJ1toJ3 gives it: its inverse
    // rotation is taken as its transpose); throws WristSingularityException.
    void ComputeA4toA6(const DataTypes::Matrix44& flange, const DataTypes::Matrix44& arm, JointArray& q);
    // Both steps for a tool-centre-point pose, without height offset, external
    // axes or checks; writes slots 0 to 5 of q. Changes only the wrist centre
    // and the error-report flag.
    void InverseKin(const DataTypes::Matrix44& target, JointArray& q);

    // Differential wrist: joint values to motor values (A5 - A6, A5 + A6 in
    // slots 4 and 5) and back. Without the differential wrist nothing changes.
    void AdaptJointsToMotors(JointArray& values) const;
    void AdaptMotorsToJoints(JointArray& values) const;

private:
    // The six robot joints turn without end stops of their own (slots 0 to 5).
    static constexpr unsigned RevoluteJoints = 0x3f;

    // Distance of the last computed wrist centre in front of the A1 axis,
    // along the arm's own x axis (negative behind it).
    float wristCenterForward = 0.0f;
    // tan(singularityWrist), kept for the value it was computed from.
    float wristLimitDegrees = std::numeric_limits<float>::quiet_NaN();
    double wristLimitTangent = 0.0;

    // The two halves of the chain from the cosines and sines of their three
    // joints (A1 to A3, or A4 to A6).
    void ArmFrame(const float* c, const float* s, DataTypes::Matrix44& arm);
    void WristFrame(const float* c, const float* s, DataTypes::Matrix44& wrist) const;
    void SolveFlange(const DataTypes::Matrix44& flange, JointArray& q);
    void UpdateForearmAngle();
};

} // namespace Velkor::Kinematic
