#pragma once

#include <string>

#include "foundation/Matrix44.h"
#include "kinematics/RobotKinematic.h"

namespace Velkor::Kinematic {

// SCARA arm with a vertical lift A1 (mm), two horizontal arm joints A2 and A3
// and, optionally ("FourthAxis"), a fourth rotary joint A4 about a vertical
// axis; each link may sit at its own height and the flange points straight
// down, its x axis along the last link. Kinematic type "SCARA-LRRR".
//
// The lift is held only by its joint limits (no height test). SetPosition
// stores the requested target as the pose.
class RobotKinematicSCARALRRR : public RobotKinematic {
public:
    // Geometry, mm.
    float hbase = 200.0f;   // height of the A2 frame above the robot base at lift 0
    float distx1 = 70.0f;   // base origin -> A2 axis, along the base x axis
    float radius1 = 120.0f; // A2 axis -> A3 axis
    float radius2 = 100.0f; // A3 axis -> A4 axis (-> flange without a fourth joint)
    float radius3 = 30.0f;  // A4 axis -> flange, horizontally (fourth joint only)
    float distz1 = 0.0f;    // height step A2 frame -> A3 frame
    float distz2 = 0.0f;    // height step A3 frame -> A4 frame (-> flange without a fourth joint)
    float distz3 = 0.0f;    // height step A4 frame -> flange (fourth joint only)

    // Set when the last SetJoints had a negative A3 (internal form).
    bool elbowFlag = true;
    // The arm has the fourth rotary joint A4.
    bool fourthAxis = false;
    // Set once "InvKin: OutofReach" has been logged; cleared by the next
    // successful SetPosition and by Init.
    bool reachReportFlag = false;

    RobotKinematicSCARALRRR();
    ~RobotKinematicSCARALRRR() override;

    RobotKinematic* clone() const override;
    void Init(const std::string& robotName, const std::string& robotType, const std::string& iniFile,
              int velocitySet) override;
    void SetJoints(const JointArray& joints, bool check) override;
    void SetPosition(const DataTypes::Matrix44& target, JointArray& joints) override;

    // Tool centre point pose for internal joint values q (no linear-axis shift).
    void ForwardKin(const JointArray& q, DataTypes::Matrix44& pose) const;
    // Slots 0 to 3 of q for a flange pose (tool and linear-axis shift removed);
    // throws the short OutOfReachException.
    void InverseKin(const DataTypes::Matrix44& flange, JointArray& q);
    // Also sets nrOfJoints: 4 with the fourth joint, else 3.
    void ReadIniFile(const std::string& path);

protected:
    RobotKinematicSCARALRRR(const RobotKinematicSCARALRRR&) = default;
};

} // namespace Velkor::Kinematic
