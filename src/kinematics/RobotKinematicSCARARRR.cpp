/*
 * Handles an arm of three rotary joints about vertical axes that cannot change its height. Init
 * loads geometry and limits, SetJoints computes the pose from the joints, and SetPosition solves
 * the joints for a target. Since a target may differ slightly from what the arm can do,
 * SetPosition runs ForwardKin on its own solution and stores that pose rather than the target. The
 * elbow side found by SetJoints stays in use for later targets until another SetJoints changes it.
 */
#include "kinematics/RobotKinematicSCARARRR.h"

#include <cmath>

#include <tinyxml2.h>

#include "foundation/Log.h"
#include "kinematics/PlanarTwoLinkSolution.h"

namespace Velkor::Kinematic {

using DataTypes::Matrix44;
using DataTypes::Vector3;

namespace {
const char* const kPrefix = "RobotKinematicSCARARRR";
} // namespace

RobotKinematicSCARARRR::RobotKinematicSCARARRR()
{
    kinematicName = "RobotKinematicSCARARRR";
    nrOfJoints = 3;
    joints = {100.0f, 30.0f, -40.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f};
    brandTrafoZOffset = 0.0f;
    brandTrafoJointOffsets = {0.0f, 0.0f, 90.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f};
    brandTrafoJointDirections = {1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f};
}

RobotKinematicSCARARRR::~RobotKinematicSCARARRR() = default;

// The copy constructor is protected, so outside code copies an arm through this call and owns the
// returned object.
RobotKinematic* RobotKinematicSCARARRR::clone() const { return new RobotKinematicSCARARRR(*this); }

void RobotKinematicSCARARRR::Init(const std::string& robotName_, const std::string& robotType_,
                                  const std::string& iniFile, int velocitySet_)
{
    RobotKinematic::Init(robotName_, robotType_, iniFile, velocitySet_);
    LogInfo(" ");
    Log::instance()->addInternal(Logging::INFO, "ScaraRRR %s / %s  - Kinematic Data: ", robotName, robotType);

    Matrix44 start = pose;
    start(0, 0) = 1.0f;
    start(1, 1) = 1.0f;
    start(2, 2) = 1.0f;
    start.SetTranslation(400.0f, 50.0f, 300.0f);
    StorePose(start);

    for (auto& limit : jointLimits)
        limit = {-150.0f, 150.0f};
    maxJointVelocities.fill(20.0f);
    maxJointAccelerations.fill(100.0f);

    ReadIniFile(iniFile);

    LogInfo("Nr of joints: " + std::to_string(static_cast<long long>(nrOfJoints) + nrOfExternalAxes));
    LogJointLines();
    // The limits are passed on only after ReadIniFile, so that values from the file are included
    // and not just the defaults above.
    SetMinMaxValues(jointLimits);
    Log::instance()->addInternal(Logging::INFO,
                                 "Kinematic length: hbase %.1lf, distx1 %.1lf, radius1 %.1lf, radius2 %.1lf, radius3 %.1lf",
                                 hbase, distx1, radius1, radius2, radius3);
    LogInfo(" ");
    reachReportFlag = false;
}

void RobotKinematicSCARARRR::ReadIniFile(const std::string& path)
{
    tinyxml2::XMLDocument doc;
    tinyxml2::XMLElement* robot = OpenRobotIniFile(doc, path, kPrefix, IniInvalidWording::NotCorrect);
    if (robot == nullptr)
        return;

    tinyxml2::XMLElement* kinematic = RequireIniElement(robot, "Kinematic", kPrefix, "54 Robot Ini not complete");
    if (kinematic == nullptr)
        return;
    QueryIniAttribute(kinematic, "hbase", hbase);
    QueryIniAttribute(kinematic, "distx1", distx1);
    QueryIniAttribute(kinematic, "h1", h1);
    QueryIniAttribute(kinematic, "h2", h2);
    QueryIniAttribute(kinematic, "h3", h3);
    QueryIniAttribute(kinematic, "radius1", radius1);
    QueryIniAttribute(kinematic, "radius2", radius2);
    QueryIniAttribute(kinematic, "radius3", radius3);

    tinyxml2::XMLElement* minMax = RequireIniElement(robot, "SoftwareMinMax", kPrefix, "55 Robot Ini not complete");
    if (minMax == nullptr)
        return;
    // This arm has a fixed count of three joints, so only three slots are read here and in the
    // manufacturer settings.
    ReadSoftwareMinMax(minMax, 3);

    ReadIniFileVelocities(robot);

    tinyxml2::XMLElement* brand =
        RequireIniElement(robot, "ManufacturerJointConfig", kPrefix, "58 Robot Ini not complete");
    if (brand == nullptr)
        return;
    ReadManufacturerJointConfig(brand, 3, kPrefix);
}

// Multiplies the link frames from the tool back to the base. The joints turn about vertical axes
// only, so the flange height is the constant hbase + h1 + h2 + h3, whatever q holds; InverseKin
// tests a target against that sum.
void RobotKinematicSCARARRR::ForwardKin(const JointArray& q, Matrix44& result) const
{
    using Chain = PlanarTwoLinkSolution;
    const Matrix44 t1 = Chain::Link(distx1, 0.0f, hbase, Matrix44::Z, q[0]);
    const Matrix44 t2 = Chain::Link(radius1, 0.0f, h1, Matrix44::Z, q[1]);
    const Matrix44 t3 = Chain::Link(radius2, 0.0f, h2, Matrix44::Z, q[2]);
    const Matrix44 t4 = Chain::Link(radius3, 0.0f, h3, Matrix44::Y, 90.0);
    // t1 . t2 . t3 . t4 . tool (a * b applies a, then b)
    result = tool.toolFrame * t4 * t3 * t2 * t1;
}

void RobotKinematicSCARARRR::SetJoints(const JointArray& userJoints, bool check)
{
    JointArray q;
    UserToInternal(userJoints, q);
    if (check)
        CheckJoints(q);

    Matrix44 newPose;
    ForwardKin(q, newPose);
    AddLinearAxisPositionOffset(q, newPose);
    if (check)
        CheckVirtualBox(newPose.GetTranslation(), pose.GetTranslation());

    StorePoseAndJoints(newPose, q);
    // The elbow is A2 in this arm, hence slot 1. An A2 of 200 degrees counts as -160 and sets the
    // flag.
    elbowFlag = HalfTurnAngle(q[1]) < 0.0f; // limits may let A2 turn past a half turn
}

void RobotKinematicSCARARRR::InverseKin(const Matrix44& flange, JointArray& q)
{
    const float px = flange(0, 3);
    const float py = flange(1, 3);
    const float pz = flange(2, 3);
    // Wrist point: the A3 axis point, back from the flange along the tool axis.
    const float wx = px - radius3 * flange(0, 2);
    const float wy = py - radius3 * flange(1, 2);
    const float wz = pz - radius3 * flange(2, 2);
    // Heading of the last link, taken from the wrist point to the flange as seen from above; it
    // equals the sum of the three joint angles.
    const double phi = std::atan2(static_cast<double>(py - wy), static_cast<double>(px - wx)) *
                       PlanarTwoLinkSolution::RadToDeg;

    // The arm cannot move vertically: the height deviation, truncated toward
    // zero to whole millimetres, must vanish.
    const float dz = std::trunc(wz - hbase - h1 - h2 - h3);
    // Truncation gives a tolerance of just under one millimetre either way: a deviation of 0.9
    // becomes 0 and passes, while -1.2 becomes -1 and is refused.
    if (std::fabs(dz) > 0.001f)
        PlanarTwoLinkSolution::ThrowOutOfReach(reachReportFlag);

    float first = 0.0f;
    float second = 0.0f;
    PlanarTwoLinkSolution::SolveOrThrow(wx, wy, distx1, radius1, radius2, elbowFlag, reachReportFlag, first,
                                        second);

    double third = phi - first - second;
    // With phi 170, A1 -60 and A2 -40 the remainder is 270, which becomes -90.
    if (third >= 180.0)
        third -= 360.0;
    q[0] = first;
    q[1] = second;
    q[2] = static_cast<float>(third);
}

void RobotKinematicSCARARRR::SetPosition(const Matrix44& target, JointArray& userJoints)
{
    // This test comes first because comparisons with NaN are false, so a range test further down
    // could let such a target pass.
    RefuseNonFiniteTarget(target, &reachReportFlag);
    CheckVirtualBox(target.GetTranslation(), pose.GetTranslation());

    Matrix44 shifted = target;
    const Vector3 shift = SubtractLinearAxisPositionOffset(userJoints, shifted);
    const Matrix44 flange = tool.inverseToolFrame * shifted;

    JointArray q{};
    InverseKin(flange, q);
    JointArray seed;
    UserToInternal(userJoints, seed);
    // All three low bits are set because slot 0 is a rotary joint here too, not a lift.
    NearestTurns(q, seed, 0x7); // A1 to A3
    q[6] = userJoints[6];
    q[7] = userJoints[7];
    q[8] = userJoints[8];
    CheckJoints(q);

    // The solution can miss the target by a fraction of a millimetre in height and by any tilt the
    // joints cannot produce, so the pose is computed again from q. ForwardKin knows nothing of the
    // linear axes, so the shift removed before solving is added back.
    Matrix44 reached;
    ForwardKin(q, reached);
    reached(0, 3) += shift.x;
    reached(1, 3) += shift.y;
    reached(2, 3) += shift.z;
    StorePoseAndJoints(reached, q);
    reachReportFlag = false;
}

} // namespace Velkor::Kinematic
