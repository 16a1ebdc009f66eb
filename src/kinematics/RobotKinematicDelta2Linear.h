#pragma once

#include <string>

#include "foundation/Matrix44.h"
#include "foundation/Vector3.h"
#include "kinematics/RobotKinematic.h"

namespace Velkor::Kinematic {

// Planar linear delta with two rails in the base's xz plane, kinematic type
// "Delta2Linear": a left rail at negative x and a right one at positive x each
// carry a carriage (A1 left, A2 right, mm along the rail from its start); from
// each carriage a rod runs to one common effector joint, whose tool point sits
// at a fixed offset from it (tool z axis down). The tool moves in the xz plane
// only: y is always 0.
//
// The forward kinematics intersects two circles around the carriages and takes
// the lower point; the inverse intersects each rail with a circle around the
// effector joint and takes the point above it.
class RobotKinematicDelta2Linear : public RobotKinematic {
public:
    // Geometry from Robot > Kinematic, mm. Rail start (U) and end (D) points:
    // distance from the base z axis and vertical distance below the mounting.
    float mountZ = 760.0f;
    float railLUX = 100.0f;
    float railLUZ = 200.0f;
    float railLDX = 250.0f;
    float railLDZ = 50.0f;
    float railRUX = 100.0f;
    float railRUZ = 200.0f;
    float railRDX = 250.0f;
    float railRDZ = 50.0f;
    float distStab = 30.0f;     // kept, not used
    float lengthJoint = 400.0f; // rod length
    float tcpLeft = 10.0f;      // x offset effector joint -> tool point
    float tcpRight = 10.0f;     // kept, not used
    float tcpHeight = 20.0f;    // effector joint above the tool point
    float connDepth = 10.0f;    // kept, not used

    DataTypes::Vector3 linAxisStart[2];
    DataTypes::Vector3 linAxisEnd[2];
    DataTypes::Vector3 linAxisDirection[2]; // unit, start -> end
    DataTypes::Vector3 carriagePosition[2]; // rod joint of each carriage, from the last SetJoints

    RobotKinematicDelta2Linear();
    ~RobotKinematicDelta2Linear() override;

    RobotKinematic* clone() const override;
    void Init(const std::string& robotName, const std::string& robotType, const std::string& iniFile,
              int velocitySet) override;
    void SetJoints(const JointArray& joints, bool check) override;
    void SetPosition(const DataTypes::Matrix44& target, JointArray& joints) override;

    void ReadIniFile(const std::string& path);
    // Rails from the geometry; throws std::invalid_argument for a rail of
    // length 0. Puts the carriages at the rail starts.
    void PrepareKinematic();

    // Tool pose for the current carriage positions; the short
    // OutOfReachException when the rods cannot meet.
    void ForwardKin(const JointArray& q, DataTypes::Matrix44* pose) const;
    // q[0] and q[1] for target; the short OutOfReachException when a rail does
    // not meet the rod circle around the effector joint.
    void InverseKin(const DataTypes::Matrix44& target, JointArray& q) const;

    // Intersections in the xz plane (the y of the inputs is ignored, the y of
    // the outputs is 0); the number of points, 0, 1 or 2.
    int FindCircleCircleIntersections(const DataTypes::Vector3& c0, float r0, const DataTypes::Vector3& c1, float r1,
                                      DataTypes::Vector3* s1, DataTypes::Vector3* s2) const;
    // Line through p0 and p1; s2 is the point nearer p0 in the direction of p1.
    int FindLineCircleIntersections(const DataTypes::Vector3& centre, float r, const DataTypes::Vector3& p0,
                                    const DataTypes::Vector3& p1, DataTypes::Vector3* s1,
                                    DataTypes::Vector3* s2) const;

protected:
    RobotKinematicDelta2Linear(const RobotKinematicDelta2Linear&) = default;
};

} // namespace Velkor::Kinematic
