#pragma once

#include <string>

#include "foundation/Matrix44.h"
#include "kinematics/RobotKinematic.h"

namespace Velkor::Kinematic {

// SCARA arm with three rotary joints A1 to A3 about vertical axes and no
// vertical motion: every link sits at a fixed height, the flange points
// horizontally along the last link. Kinematic type "SCARA-RRR".
//
// The inverse kinematics solves on the elbow side of the last SetJoints; its
// stored pose is the one the arm really reaches (at the arm height, with the
// orientation the three joints produce).
class RobotKinematicSCARARRR : public RobotKinematic {
public:
    // Geometry, mm.
    float hbase = 200.0f;   // height of the A1 frame above the robot base
    float h1 = 0.0f;        // height step A1 frame -> A2 frame
    float h2 = 0.0f;        // height step A2 frame -> A3 frame
    float h3 = 0.0f;        // height step A3 frame -> flange
    float distx1 = 70.0f;   // base origin -> A1 axis, along the base x axis
    float radius1 = 120.0f; // A1 axis -> A2 axis
    float radius2 = 100.0f; // A2 axis -> A3 axis
    float radius3 = 30.0f;  // A3 axis -> flange

    // Set when the last SetJoints had a negative A2 (internal form); selects
    // the elbow side of the inverse kinematics.
    bool elbowFlag = true;
    // Set once "InvKin: OutofReach" has been logged; cleared by the next
    // successful SetPosition and by Init.
    bool reachReportFlag = false;

    RobotKinematicSCARARRR();
    ~RobotKinematicSCARARRR() override;

    RobotKinematic* clone() const override;
    void Init(const std::string& robotName, const std::string& robotType, const std::string& iniFile,
              int velocitySet) override;
    void SetJoints(const JointArray& joints, bool check) override;
    void SetPosition(const DataTypes::Matrix44& target, JointArray& joints) override;

    // Tool centre point pose for internal joint values q (no linear-axis shift).
    void ForwardKin(const JointArray& q, DataTypes::Matrix44& pose) const;
    // Slots 0 to 2 of q for a flange pose (tool and linear-axis shift removed);
    // throws the short OutOfReachException.
    void InverseKin(const DataTypes::Matrix44& flange, JointArray& q);
    void ReadIniFile(const std::string& path);

protected:
    RobotKinematicSCARARRR(const RobotKinematicSCARARRR&) = default;
};

} // namespace Velkor::Kinematic
