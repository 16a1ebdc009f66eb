#pragma once

#include <string>

#include "foundation/Matrix44.h"
#include "kinematics/RobotKinematic.h"

namespace Velkor::Kinematic {

// SCARA arm with a vertical lift A1 (mm) at the base of the chain, two
// horizontal arm joints A2 and A3 and, optionally ("FourthAxis"), a fourth
// rotary joint A4 about a vertical axis; the flange points horizontally along
// the last link. Kinematic type "SCARA-RRLR".
//
// The lift is held only by its joint limits (no height test). SetPosition
// stores the requested target as the pose, even where the joints cannot
// produce its orientation.
class RobotKinematicSCARARRLR : public RobotKinematic {
public:
    // Geometry, mm.
    float hbase = 200.0f;   // height of the A2 frame above the robot base at lift 0
    float distx1 = 70.0f;   // base origin -> A2 axis, along the base x axis
    float radius1 = 120.0f; // A2 axis -> A3 axis
    float radius2 = 100.0f; // A3 axis -> A4 axis (-> flange without a fourth joint)
    float radius3 = 30.0f;  // A4 axis -> flange (fourth joint only)

    // Set when the last SetJoints had a negative A3 (internal form).
    bool elbowFlag = true;
    // The arm has the fourth rotary joint A4.
    bool fourthAxis = false;
    // Set once "InvKin: OutofReach" has been logged; cleared by the next
    // successful SetPosition and by Init.
    bool reachReportFlag = false;

    RobotKinematicSCARARRLR();
    ~RobotKinematicSCARARRLR() override;

    RobotKinematic* clone() const override;
    void Init(const std::string& robotName, const std::string& robotType, const std::string& iniFile,
              int velocitySet) override;
    void SetJoints(const JointArray& joints, bool check) override;
    void SetPosition(const DataTypes::Matrix44& target, JointArray& joints) override;

    // Tool centre point pose for internal joint values q (no linear-axis shift).
    void ForwardKin(const JointArray& q, DataTypes::Matrix44& pose) const;
    // Slots 0 to 3 of q for a tool pose with the linear-axis shift removed
    // (the tool is removed here); throws the short OutOfReachException.
    void InverseKin(const DataTypes::Matrix44& target, JointArray& q);
    // Also sets nrOfJoints: 4 with the fourth joint, else 3.
    void ReadIniFile(const std::string& path);

protected:
    RobotKinematicSCARARRLR(const RobotKinematicSCARARRLR&) = default;
};

} // namespace Velkor::Kinematic
