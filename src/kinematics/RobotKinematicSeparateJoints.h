#pragma once

#include <string>

#include "foundation/Matrix44.h"
#include "kinematics/RobotKinematic.h"

namespace Velkor::Kinematic {

// Common behaviour of the two separate-joints kinds: machines whose joints
// are independent of each other and have no cartesian meaning. They offer the
// joint side of the interface only (limits, joint check, external axes,
// velocity settings):
// - SetJoints stores all nine slots (NaN-tested with check) and never touches
//   pose, which stays the identity with A, B, C 0; no virtual box, no
//   linear-axis shift;
// - SetPosition ignores cartesian targets and warns once per Init or
//   ResetLastJoints that it did;
// - user form and internal form are equal (no ManufacturerJointConfig).
// The number of joints comes from BusConfiguration > Joints "NrOfJoints",
// bounded to 0..6 (robot slots only).
//
// The concrete kinds differ only in their texts.
class RobotKinematicSeparateJoints : public RobotKinematic {
public:
    // Largest accepted NrOfJoints: the joint vector has six robot slots.
    static constexpr int MAX_JOINTS = 6;
    static constexpr unsigned int DEFAULT_JOINTS = 5;

    ~RobotKinematicSeparateJoints() override;

    void Init(const std::string& robotName, const std::string& robotType, const std::string& iniFile,
              int velocitySet) override;
    void SetJoints(const JointArray& joints, bool check) override;
    // Leaves joints and pose as they are and throws nothing.
    void SetPosition(const DataTypes::Matrix44& target, JointArray& joints) override;

    void ReadIniFile(const std::string& path);

protected:
    // name: kinematicName and log prefix; headerFormat: the Init header, a
    // printf format taking robotName and robotType (a string literal).
    RobotKinematicSeparateJoints(const char* name, const char* headerFormat);
    RobotKinematicSeparateJoints(const RobotKinematicSeparateJoints&) = default;

private:
    void ReadNrOfJoints(const tinyxml2::XMLElement* jointsElement);

    const char* m_HeaderFormat;
};

} // namespace Velkor::Kinematic
