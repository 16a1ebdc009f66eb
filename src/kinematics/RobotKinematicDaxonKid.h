#pragma once

#include <string>

#include "foundation/Matrix44.h"
#include "kinematics/RobotKinematic.h"

namespace Velkor::Kinematic {

// Small arm of five rotary joints along a straight column of links: A1, A3 and
// A5 turn the column about its own axis, A2 and A4 tilt it. Kinematic type
// "DaxonKid".
//
// Forward kinematics only: SetPosition ignores cartesian targets (the robot
// is moved joint by joint) and warns once per Init or ResetLastJoints that it
// did. No linear-axis travel is applied to the pose.
class RobotKinematicDaxonKid : public RobotKinematic {
public:
    // Link lengths along the local z axis, mm.
    float lz0 = 122.15f; // robot base -> A1 frame
    float lz1 = 76.3f;   // A1 frame -> A2 axis
    float lz2 = 350.0f;  // A2 axis -> A3 frame
    float lz3 = 45.0f;   // A3 frame -> A4 axis
    float lz4 = 0.0f;    // A4 axis -> A5 frame
    float lz5 = 80.0f;   // A5 frame -> flange

    RobotKinematicDaxonKid();
    ~RobotKinematicDaxonKid() override;

    RobotKinematic* clone() const override;
    void Init(const std::string& robotName, const std::string& robotType, const std::string& iniFile,
              int velocitySet) override;
    void SetJoints(const JointArray& joints, bool check) override;
    // Leaves joints and pose as they are and throws nothing.
    void SetPosition(const DataTypes::Matrix44& target, JointArray& joints) override;

    // Tool centre point pose for internal joint values q.
    void ForwardKin(const JointArray& q, DataTypes::Matrix44* pose) const;
    // Reads on after a missing Kinematic, SoftwareMinMax or
    // ManufacturerJointConfig (logged at ERROR), so several reasons may be
    // reported in one run; the last one stays.
    void ReadIniFile(const std::string& path);

protected:
    RobotKinematicDaxonKid(const RobotKinematicDaxonKid&) = default;
};

} // namespace Velkor::Kinematic
