/*
 * Computes forward and inverse kinematics for an arm with a turning base and three parallel
 * bending joints. SetJoints goes from joints to pose and records the front and elbow
 * configuration, which later SetPosition calls use and do not change. SetPosition works on a pose
 * freed of the linear-axis shift, limits its orientation to the arm plane, solves it through
 * InverseKin and stores the limited pose. The first three angles come from ArticulatedArmSolution;
 * the fourth is read from the rotation that remains after the forward chain of those three. Matrix
 * products apply the left factor first, the reverse of the usual notation.
 */
#include "kinematics/RobotKinematicArticulatedArm4Axis.h"

#include <cmath>
#include <limits>

#include <tinyxml2.h>

#include "foundation/Log.h"
#include "kinematics/ArticulatedArmSolution.h"

namespace Velkor::Kinematic {

using DataTypes::Matrix44;
using DataTypes::Vector3;

namespace {

const std::string Prefix = "ArticulatedArm4Axis";
constexpr double k = ArticulatedArmSolution::RadToDeg;

void SetColumn(Matrix44& m, int c, const Vector3& v)
{
    m(0, c) = v.x;
    m(1, c) = v.y;
    m(2, c) = v.z;
}

} // namespace

RobotKinematicArticulatedArm4Axis::RobotKinematicArticulatedArm4Axis()
{
    kinematicName = "ArticulatedArm4Axis";
    nrOfJoints = 4;
    joints = {10.0f, 10.0f, 10.0f, 10.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f};
}

RobotKinematicArticulatedArm4Axis::~RobotKinematicArticulatedArm4Axis() = default;

RobotKinematic* RobotKinematicArticulatedArm4Axis::clone() const
{
    return new RobotKinematicArticulatedArm4Axis(*this);
}

void RobotKinematicArticulatedArm4Axis::Init(const std::string& robotName, const std::string& robotType,
                                             const std::string& iniFile, int velocitySet)
{
    RobotKinematic::Init(robotName, robotType, iniFile, velocitySet);
    LogInfo(" ");
    Log::instance()->addInternal(Logging::INFO, "ArticulatedArm4Axis %s / %s  - Kinematic Data: ", robotName,
                                 robotType);

    Matrix44 start = pose;
    start(0, 0) = 1.0f;
    start(1, 1) = 1.0f;
    start(2, 2) = 1.0f;
    start.SetTranslation(0.0f, 0.0f, 300.0f);
    StorePose(start);

    joints[0] = 0.0f;
    joints[1] = -20.0f;
    joints[2] = 110.0f;
    joints[3] = 0.0f;
    jointLimits[0] = {-150.0f, 150.0f};
    jointLimits[1] = {-40.0f, 60.0f};
    jointLimits[2] = {-120.0f, 140.0f};
    jointLimits[3] = {-150.0f, 150.0f};
    for (int slot = 6; slot < 9; ++slot)
        jointLimits[slot] = {-150.0f, 150.0f};
    maxJointVelocities.fill(100.0f);
    maxJointAccelerations.fill(100.0f);
    accLin = 1000.0;
    accLinInc = 2000.0;
    lz0 = 158.0f;
    lz1 = 60.0f;
    lz2 = 190.0f;
    lz3 = 220.0f;
    lz4 = 46.0f;
    singularityCenter = 5.0f;
    singularityEllbow = 30.0f;
    elbowFlag = true;
    frontFlag = true;

    // Has to stay between the defaults above and the logging and SetMinMaxValues below: a read
    // that stops early leaves the defaults in place, and the limits are handed on only when final.
    ReadIniFile(iniFile);

    LogJointLines(JointLineStyle::Plain);
    SetMinMaxValues(jointLimits);

    Log::instance()->addInternal(Logging::INFO, "   Joint length: lz0 %.1lf, lz1 %.1lf, lz2 %.1lf, lz3 %.1lf, lz4 %.1lf",
                                 lz0, lz1, lz2, lz3, lz4);
    Log::instance()->addInternal(Logging::INFO, "   Singularities: Center %.1lf, Ellbow %.1lf", singularityCenter,
                                 singularityEllbow);
    LogInfo(" ");
    errorReported = false;
}

void RobotKinematicArticulatedArm4Axis::ReadIniFile(const std::string& path)
{
    tinyxml2::XMLDocument doc;
    tinyxml2::XMLElement* robot = OpenRobotIniFile(doc, path, Prefix, IniInvalidWording::NotValid);
    if (!robot)
        return;

    tinyxml2::XMLElement* kin = RequireIniElement(robot, "Kinematic", Prefix, "54 Robot Ini not complete");
    if (!kin)
        return;
    QueryIniAttribute(kin, "lz0", lz0);
    QueryIniAttribute(kin, "lz1", lz1);
    QueryIniAttribute(kin, "lz2", lz2);
    QueryIniAttribute(kin, "lz3", lz3);
    QueryIniAttribute(kin, "lz4", lz4);

    tinyxml2::XMLElement* minMax = RequireIniElement(robot, "SoftwareMinMax", Prefix, "55 Robot Ini not complete");
    if (!minMax)
        return;
    // The joint count set in the constructor bounds this read and the one of the joint
    // configuration; the limits of slots 6 to 8 have their defaults from Init.
    ReadSoftwareMinMax(minMax, nrOfJoints);

    ReadIniFileVelocities(robot);

    tinyxml2::XMLElement* brand =
        RequireIniElement(robot, "ManufacturerJointConfig", Prefix, "58 Robot Ini not complete");
    if (!brand)
        return;
    ReadManufacturerJointConfig(brand, nrOfJoints, Prefix);

    tinyxml2::XMLElement* singularities = robot->FirstChildElement("SINGULARITIES");
    if (!singularities) {
        ReportIniFault(Prefix, "line \"SINGULARITIES\" not found in robot ini file!", "59 Robot Ini not complete");
        return;
    }
    QueryIniAttribute(singularities, "Center", singularityCenter);
    QueryIniAttribute(singularities, "Ellbow", singularityEllbow);
}

void RobotKinematicArticulatedArm4Axis::ForwardKinJ1toJ3(const JointArray& q, Matrix44& arm)
{
    ArticulatedArmSolution::ForwardInLine(q, lz0, lz1, lz2, lz3, arm);
    wristPoint = arm.GetTranslation();
}

// The hand length is laid along the bent axis: with q3 = 90 and lz4 = 46 the flange lies at (46,
// 0, 0) seen from the wrist.
void RobotKinematicArticulatedArm4Axis::ForwardKinJ4toJ6(const JointArray& q, Matrix44& wrist) const
{
    // wrist = Ry(q3) . Trans(0, 0, lz4)
    Matrix44 bend;
    bend.SetRotationDeg(Matrix44::Y, q[3]);
    Matrix44 flange;
    flange.SetTranslation(0.0f, 0.0f, lz4);
    wrist = flange * bend;
}

void RobotKinematicArticulatedArm4Axis::ForwardKin(const JointArray& q, Matrix44& out)
{
    Matrix44 arm;
    Matrix44 wrist;
    ForwardKinJ1toJ3(q, arm);
    ForwardKinJ4toJ6(q, wrist);
    out = tool.toolFrame * wrist * arm;
}

void RobotKinematicArticulatedArm4Axis::SetJoints(const JointArray& userJoints, bool check)
{
    JointArray q;
    UserToInternal(userJoints, q);
    if (check)
        CheckJoints(q);

    Matrix44 n;
    ForwardKin(q, n);
    AddLinearAxisPositionOffset(q, n);
    if (check)
        CheckVirtualBox(n.GetTranslation(), pose.GetTranslation());

    StorePoseAndJoints(n, q);

    // The elbow side from A3 within (-180, 180]: limits may let it turn past a half turn.
    elbowFlag = HalfTurnAngle(q[2]) >= 0.0f;
    // Turning the wrist point back by A1 leaves its position within the arm plane, so the sign of
    // x tells whether the arm reaches forward or over its back. This needs the wristPoint that
    // ForwardKin has just stored.
    Vector3 point = wristPoint;
    point.RotateZDeg(-q[0]);
    frontFlag = point.x >= 0.0f;
    // Reaching over the back mirrors the arm, so the same sign of A3 then means the opposite elbow
    // side.
    if (!frontFlag)
        elbowFlag = !elbowFlag;
}

void RobotKinematicArticulatedArm4Axis::SetPosition(const Matrix44& target, JointArray& userJoints)
{
    RefuseNonFiniteTarget(target, &errorReported);
    CheckVirtualBox(target.GetTranslation(), pose.GetTranslation());

    Matrix44 q = target;
    // The shift is kept because the arm is solved without it while the stored pose includes it.
    // With a shift of 600 in x, a target at x = 1000 is solved at about 400 and then moved back
    // out.
    const Vector3 offset = SubtractLinearAxisPositionOffset(userJoints, q);
    q = tool.inverseToolFrame * q;
    LimitOrientation(&q);
    // The tool is put back on because InverseKin expects a tool pose and strips the tool itself.
    q = tool.toolFrame * q;

    JointArray solution{};
    InverseKin(q, solution);
    JointArray seed;
    UserToInternal(userJoints, seed);
    NearestTurns(solution, seed, RevoluteJoints);
    for (int slot = 6; slot < 9; ++slot)
        solution[slot] = userJoints[slot];

    q.SetTranslation(q.GetTranslation() + offset);

    // Comes before the store, after the turns have been chosen and the external slots filled, so
    // the check sees the joints exactly as they would be stored.
    CheckJoints(solution);
    StorePoseAndJoints(q, solution);
    errorReported = false;
}

// Projects the tool axis into the vertical plane through the base axis and the flange point. For a
// flange at (0, 400, z) theta is 90 degrees; the axis (0.6, 0.8, 0) becomes (0.8, -0.6, 0) in the
// plane frame, is cut to (1, 0, 0) and turns back to (0, 1, 0). The translation is not touched.
void RobotKinematicArticulatedArm4Axis::LimitOrientation(Matrix44* flange)
{
    Matrix44& m = *flange;
    const Vector3 radial(m(0, 3), m(1, 3), 0.0f);
    // On the base axis the vector stays zero, atan2 gives 0 and the xz plane serves as the arm
    // plane.
    const Vector3 direction = radial.Normalized().value_or(radial);
    const double theta = std::atan2(static_cast<double>(direction.y), static_cast<double>(direction.x));

    Matrix44 toPlane;
    toPlane.SetRotationRad(Matrix44::Z, -theta);
    const Vector3 inPlane = toPlane * Vector3(m(0, 2), m(1, 2), m(2, 2));
    // A tool axis at right angles to the arm plane has no projection into it.
    const std::optional<Vector3> projected = Vector3(inPlane.x, 0.0f, inPlane.z).Normalized();
    if (!projected)
        ArticulatedArmSolution::ThrowOutOfReach(errorReported);
    const Vector3 a = *projected;
    const Vector3 x(a.z, 0.0f, -a.x); // (0, 1, 0) x a
    const Vector3 y = Vector3::Cross(a, x);

    Matrix44 fromPlane;
    fromPlane.SetRotationRad(Matrix44::Z, theta);
    SetColumn(m, 0, fromPlane * x);
    SetColumn(m, 1, fromPlane * y);
    SetColumn(m, 2, fromPlane * a);
}

// Works on a local array and copies only the robot's own slots, so slots of q beyond nrOfJoints
// keep what the caller put there.
void RobotKinematicArticulatedArm4Axis::InverseKin(const Matrix44& target, JointArray& q)
{
    const Matrix44 flange = tool.inverseToolFrame * target;
    JointArray s{};
    ComputeA1toA3(flange, s);
    // Without usable arm angles the forward chain below has no meaning, so the fourth slot is
    // marked NaN as well.
    if (!ArticulatedArmSolution::Solved(s)) {
        s[3] = std::numeric_limits<float>::quiet_NaN();
        for (unsigned int j = 0; j < nrOfJoints && j < 9; ++j)
            q[j] = s[j];
        return;
    }
    Matrix44 arm;
    ForwardKinJ1toJ3(s, arm);
    const Matrix44 w = flange * arm.Inverse(); // arm^-1 . F
    // The remainder is Ry(A4) with the hand length, which puts sin A4 in (0, 2) and cos A4 in (2,
    // 2). Values of 0.5 and 0.866 give 30 degrees.
    s[3] = static_cast<float>(-std::atan2(-static_cast<double>(w(0, 2)), static_cast<double>(w(2, 2))) * k);
    for (unsigned int j = 0; j < nrOfJoints && j < 9; ++j)
        q[j] = s[j];
}

// Fills the solver with the current lengths on each call, so values changed by Init or the ini
// file take effect at once. With Init's defaults the shoulder height is 218 and the reach 410,
// from which the elbow margin of 30 is kept.
void RobotKinematicArticulatedArm4Axis::ComputeA1toA3(const Matrix44& flange, JointArray& q)
{
    ArticulatedArmSolution arm;
    arm.flangeToWrist = lz4;
    arm.shoulderHeight = lz0 + lz1;
    arm.upperArm = lz2;
    arm.forearm = lz3;
    arm.reach = lz2 + lz3;
    arm.centerMargin = singularityCenter;
    arm.elbowMargin = singularityEllbow;
    arm.Solve(flange, frontFlag, elbowFlag, errorReported, q);
}

} // namespace Velkor::Kinematic
