#pragma once

#include <string>

#include "foundation/Matrix44.h"
#include "foundation/Vector3.h"
#include "kinematics/RobotKinematic.h"

namespace Velkor::Kinematic {

// Linear delta robot with three rails, kinematic type "DeltaLinear": three
// straight rails 120 degrees apart about the base z axis each carry a carriage
// (A1 to A3, mm along the rail from its start toward its end); from each
// carriage a rod runs to a joint of the effector platform, which keeps its
// orientation (tool z axis down). With FourthAxis, A4 (degrees) turns the tool
// about its own axis.
//
// The inverse solves one triangle per rail; the forward kinematics intersects
// three spheres around the carriages and takes the lower point.
class RobotKinematicDeltaLinear : public RobotKinematic {
public:
    // Geometry from Robot > Kinematic, mm.
    float mountZ = 700.0f;      // rail mounting above the base origin
    float distZ1 = 100.0f;      // mounting -> rail start, down
    float distZ2 = 200.0f;      // rail start -> rail end, down
    float radius1 = 250.0f;     // rail start from the base z axis
    float radius2 = 50.0f;      // rail end from the base z axis
    float lengthJoint = 400.0f; // rod length
    float distJoint = 30.0f;    // distance of the two rods of a pair (kept, not used)
    float tcpRadius = 30.0f;    // tool point -> effector joint, horizontally
    float tcpHeight = 20.0f;    // effector joint above the tool point
    bool FourthAxis = false;    // A4 turns the tool

    DataTypes::Vector3 linAxisStart[3];
    DataTypes::Vector3 linAxisEnd[3];
    DataTypes::Vector3 linAxisDirection[3];  // unit, start -> end
    DataTypes::Vector3 carriagePosition[3];  // rod joint of each carriage
    DataTypes::Vector3 effectorJointOffset[3]; // tool point -> effector joint

    float MaxAngle = 30.0f; // Robot > Linkage (kept, not used)

    RobotKinematicDeltaLinear();
    RobotKinematicDeltaLinear(const RobotKinematicDeltaLinear&) = default;
    ~RobotKinematicDeltaLinear() override;

    RobotKinematic* clone() const override;
    void Init(const std::string& robotName, const std::string& robotType, const std::string& iniFile,
              int velocitySet) override;
    void SetJoints(const JointArray& joints, bool check) override;
    void SetPosition(const DataTypes::Matrix44& target, JointArray& joints) override;

    void ReadIniFile(const std::string& path);
    // Rails and effector joints from the geometry; throws std::invalid_argument
    // for a rail of length 0.
    void PrepareKinematic();

    // Joint value of one rail for tool point p (tool and travel removed); sets
    // that rail's carriage position. Throws std::invalid_argument for the
    // zero-length cases and the short OutOfReachException when the rod is too
    // short.
    float ComputeOneJoint(int rail, const DataTypes::Vector3& p);
    // Tool pose for the current carriage positions (and q[3] with FourthAxis).
    void ForwardKin(const JointArray& q, DataTypes::Matrix44* pose) const;

    // The lower common point of three spheres; TrilaterationException when
    // there is none or the system is degenerate.
    DataTypes::Vector3 Trilateration(DataTypes::Vector3 p1, DataTypes::Vector3 p2, DataTypes::Vector3 p3, float r1,
                                     float r2, float r3) const;
    // All three centres at one height.
    DataTypes::Vector3 TrilaterationSameZHeight(const DataTypes::Vector3& p1, const DataTypes::Vector3& p2,
                                                const DataTypes::Vector3& p3, const float& r1, const float& r2,
                                                const float& r3) const;
    // The third centre at another height than the first two.
    DataTypes::Vector3 TrilaterationDifferentZHeight(const DataTypes::Vector3& p1, const DataTypes::Vector3& p2,
                                                     const DataTypes::Vector3& p3, const float& r1, const float& r2,
                                                     const float& r3) const;

    // q[0..2] for pose with the tool removed (carriage positions written),
    // without box and joint checks.
    void InverseKin(const DataTypes::Matrix44& pose, JointArray& q);
    // Rod-length error of the three rails for tool point p at the current
    // carriage positions.
    float Fitness(const JointArray& q, const DataTypes::Vector3& p) const;
    // No rod-angle check exists for this kinematic.
    void CheckLinkages(const JointArray& q, const DataTypes::Vector3& p) const;
};

} // namespace Velkor::Kinematic
