/*
 * Converts between joint angles and tool poses for an arm that moves in the base xz plane.
 * SetJoints runs the forward chain, stores pose and joints, and records on which side the wrist
 * and elbow stand. SetPosition takes off the linear-axis shift and the tool, reduces the
 * orientation with LimitOrientation and has InverseKin solve in that recorded configuration.
 * InverseKin gets the first two angles from a triangle and the third from the rotation left over
 * once the forward chain has been run on them. The lengths are zero until Init, so Init comes
 * before either call.
 */
#include "kinematics/RobotKinematic3AxisPlane.h"

#include <cmath>
#include <optional>

#include <tinyxml2.h>

#include "foundation/Log.h"
#include "kinematics/PlanarTwoLinkSolution.h"

namespace Velkor::Kinematic {

using DataTypes::Matrix44;
using DataTypes::Vector3;

namespace {

const char* const kPrefix = "RobotKinematic3AxisPlane";
constexpr double kRadToDeg = 57.29577951308232;

// Rotation about y by angleDeg together with the translation (0, 0, d).
Matrix44 Tr(float d, double angleDeg) { return PlanarTwoLinkSolution::Link(0.0f, 0.0f, d, Matrix44::Y, angleDeg); }

Matrix44 Trans(float z)
{
    Matrix44 m;
    m.SetTranslation(0.0f, 0.0f, z);
    return m;
}

// v turned about the z axis by the angle whose cosine and sine are given.
Vector3 RotateZ(const Vector3& v, double c, double s)
{
    return {static_cast<float>(c * v.x - s * v.y), static_cast<float>(s * v.x + c * v.y), v.z};
}

} // namespace

RobotKinematic3AxisPlane::RobotKinematic3AxisPlane()
{
    kinematicName = "RobotKinematic3AxisPlane";
    nrOfJoints = 3;
    joints = {10.0f, 10.0f, 10.0f, 10.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f};
}

RobotKinematic3AxisPlane::~RobotKinematic3AxisPlane() = default;

// The copy is allocated with new and passes to the caller, who has to delete it. It takes the
// elbow and side configuration along, so it solves targets like the original.
RobotKinematic* RobotKinematic3AxisPlane::clone() const { return new RobotKinematic3AxisPlane(*this); }

// Defaults are written before ReadIniFile because that read can stop at a missing section, and
// whatever it has not reached keeps the value set here. Logging and SetMinMaxValues follow it so
// that they see the final limits.
void RobotKinematic3AxisPlane::Init(const std::string& robotName_, const std::string& robotType_,
                                    const std::string& iniFile, int velocitySet_)
{
    RobotKinematic::Init(robotName_, robotType_, iniFile, velocitySet_);
    LogInfo(" ");
    Log::instance()->addInternal(Logging::INFO, "RK3AxisPlane %s / %s  - Kinematic Data: ", robotName, robotType);

    // Only the diagonal and the translation are overwritten; the other rotation elements are
    // carried over from the current pose.
    Matrix44 start = pose;
    start(0, 0) = 1.0f;
    start(1, 1) = 1.0f;
    start(2, 2) = 1.0f;
    start.SetTranslation(0.0f, 0.0f, 300.0f);
    StorePose(start);

    joints[0] = 0.0f;
    joints[1] = -20.0f;
    joints[2] = 110.0f;
    maxJointVelocities.fill(100.0f);
    maxJointAccelerations.fill(100.0f);
    maxJointAccelerationIncs.fill(100.0f);
    accLin = 1000.0;
    accLinInc = 2000.0;
    jointLimits[0] = {-150.0f, 150.0f};
    jointLimits[1] = {-40.0f, 60.0f};
    jointLimits[2] = {-120.0f, 140.0f};
    lz0 = 158.0f;
    lz1 = 60.0f;
    lz2 = 190.0f;
    lz3 = 220.0f;
    lz4 = 46.0f;
    centerDistance = 5.0f;
    elbowMargin = 30.0f;
    elbowFlag = true;
    sideFlag = true;

    ReadIniFile(iniFile);

    LogJointLines();
    SetMinMaxValues(jointLimits);
    Log::instance()->addInternal(Logging::INFO,
                                 "   Joint length: lz0 %.1lf, lz1 %.1lf, lz2 %.1lf, lz3 %.1lf, lz4 %.1lf", lz0, lz1,
                                 lz2, lz3, lz4);
    LogInfo(" ");
    reachReportFlag = false;
}

// Sections are read in a fixed order and the first missing one ends the read. Without
// SoftwareMinMax, for example, the lengths have already been queried while the joint configuration
// and singularity margins stay as they were.
void RobotKinematic3AxisPlane::ReadIniFile(const std::string& path)
{
    tinyxml2::XMLDocument doc;
    tinyxml2::XMLElement* robot = OpenRobotIniFile(doc, path, kPrefix, IniInvalidWording::NotValid);
    if (robot == nullptr)
        return;

    tinyxml2::XMLElement* kinematic = RequireIniElement(robot, "Kinematic", kPrefix, "54 Robot Ini not complete");
    if (kinematic == nullptr)
        return;
    QueryIniAttribute(kinematic, "lz0", lz0);
    QueryIniAttribute(kinematic, "lz1", lz1);
    QueryIniAttribute(kinematic, "lz2", lz2);
    QueryIniAttribute(kinematic, "lz3", lz3);
    QueryIniAttribute(kinematic, "lz4", lz4);

    tinyxml2::XMLElement* minMax = RequireIniElement(robot, "SoftwareMinMax", kPrefix, "55 Robot Ini not complete");
    if (minMax == nullptr)
        return;
    ReadSoftwareMinMax(minMax, 3);

    ReadIniFileVelocities(robot);

    tinyxml2::XMLElement* brand =
        RequireIniElement(robot, "ManufacturerJointConfig", kPrefix, "58 Robot Ini not complete");
    if (brand == nullptr)
        return;
    ReadManufacturerJointConfig(brand, 3, kPrefix);

    tinyxml2::XMLElement* singularities = robot->FirstChildElement("SINGULARITIES");
    if (singularities == nullptr) {
        ReportIniFault(kPrefix, "line \"SINGULARITIES\" not found in robot ini file!", "59 Robot Ini not complete");
        return;
    }
    QueryIniAttribute(singularities, "Center", centerDistance);
    QueryIniAttribute(singularities, "Ellbow", elbowMargin);
}

// With Init's lengths and q = (0, 90) the upper arm stands upright and the forearm lies level, so
// the wrist is at x = 220 and z = 158 + 60 + 190 = 408.
void RobotKinematic3AxisPlane::ForwardKinJ1toJ3(const JointArray& q, Matrix44& wrist)
{
    // Trans(0, 0, lz0) . TR(lz1, q0) . TR(lz2, q1) . Trans(0, 0, lz3); a * b applies a, then b.
    wrist = Trans(lz3) * Tr(lz2, q[1]) * Tr(lz1, q[0]) * Trans(lz0);
    wristPoint = wrist.GetTranslation();
}

void RobotKinematic3AxisPlane::ForwardKinJ4toJ6(const JointArray& q, Matrix44& hand) const
{
    // Ry(q2) . Trans(0, 0, lz4)
    hand = Trans(lz4) * Tr(0.0f, q[2]);
}

void RobotKinematic3AxisPlane::ForwardKin(const JointArray& q, Matrix44& result)
{
    Matrix44 wrist;
    Matrix44 hand;
    ForwardKinJ1toJ3(q, wrist);
    ForwardKinJ4toJ6(q, hand);
    result = tool.toolFrame * hand * wrist;
}

void RobotKinematic3AxisPlane::SetJoints(const JointArray& userJoints, bool check)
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

    StorePose(newPose);
    // Only the arm's slots and the external slots are stored.
    for (int i : {0, 1, 2, 6, 7, 8})
        joints[i] = q[i];
    // ComputeA1toA3 negates both angles when sideFlag is clear, so the sign test for the elbow has
    // to turn round with it. An A2 of 200 counts as -160 here.
    sideFlag = wristPoint.x >= 0.0f;
    const float elbow = HalfTurnAngle(q[1]); // limits may let A2 turn past a half turn
    elbowFlag = sideFlag ? elbow >= 0.0f : elbow < 0.0f;
}

void RobotKinematic3AxisPlane::ThrowOutOfReach() { PlanarTwoLinkSolution::ThrowOutOfReach(reachReportFlag); }

// Turns the tool axis into a frame whose x axis points at the flange, drops the y part, builds the
// other two axes around the result and turns all three back. For a flange on the +x side, the axis
// (0.6, 0.8, 0) becomes (1, 0, 0). Only the rotation is written: the flange point stays, while the
// point of an offset tool may move.
void RobotKinematic3AxisPlane::LimitOrientation(Matrix44* flange)
{
    Matrix44& f = *flange;
    // Direction of the flange point seen from the base z axis (kept as it is,
    // zero, for a point on the axis).
    Vector3 n(f(0, 3), f(1, 3), 0.0f);
    if (const std::optional<Vector3> unit = n.Normalized())
        n = *unit;
    const double phi = std::atan2(static_cast<double>(n.y), static_cast<double>(n.x));
    const double c = std::cos(phi);
    const double s = std::sin(phi);

    // The tool axis in the arm's plane frame, its across-plane part dropped.
    const Vector3 a(f(0, 2), f(1, 2), f(2, 2));
    const Vector3 turned = RotateZ(a, c, -s);
    const std::optional<Vector3> inPlane = Vector3(turned.x, 0.0f, turned.z).Normalized();
    if (!inPlane) {
        // A tool axis at right angles to the arm's plane: no rotation of the arm comes near it.
        ThrowOutOfReach();
    }
    // The dereference relies on ThrowOutOfReach not returning when the projection is empty.
    const Vector3 u = *inPlane;
    const Vector3 x(u.z, 0.0f, -u.x); // (0, 1, 0) x u
    const Vector3 y = Vector3::Cross(u, x);

    const Vector3 columns[3] = {RotateZ(x, c, s), RotateZ(y, c, s), RotateZ(u, c, s)};
    for (int col = 0; col < 3; ++col) {
        f(0, col) = columns[col].x;
        f(1, col) = columns[col].y;
        f(2, col) = columns[col].z;
    }
}

// Solves the triangle of upper arm, forearm and the line from the A1 axis to the wrist. With
// Init's lengths and a wrist at (220, 0, 408), h is 190 and k about 290.7, giving alpha 40.8, beta
// 49.2 and gamma 90 degrees, hence A1 = 0 and A2 = 90.
void RobotKinematic3AxisPlane::ComputeA1toA3(const Matrix44& flange, JointArray& q)
{
    const Vector3 w(flange(0, 3) - lz4 * flange(0, 2), flange(1, 3) - lz4 * flange(1, 2),
                    flange(2, 3) - lz4 * flange(2, 2));
    // Written as a negated comparison so that a NaN is refused too.
    if (!(std::fabs(w.y) <= planeTolerance))
        ThrowOutOfReach();

    wristPoint = w;
    const float h = w.z - (lz0 + lz1);

    if (std::fabs(w.x) < centerDistance && std::fabs(w.y) < centerDistance) {
        if (!reachReportFlag) {
            Log::instance()->addInternal(Logging::INFO, "Kinematic Error: too close to center axis! %.1lf %1.lf %1.lf",
                                         w.x, w.y, centerDistance);
            reachReportFlag = true;
        }
        throw CenterSingularityException();
    }

    const double r = std::sqrt(static_cast<double>(w.x) * w.x + static_cast<double>(w.y) * w.y);
    const double k = std::sqrt(static_cast<double>(h) * h + r * r);
    // Init's values allow k up to 190 + 220 - 30 = 380 mm. The second test keeps a zero or NaN k
    // out of the divisions below.
    if (static_cast<double>(lz2) + lz3 - elbowMargin < k || !(k > 0.0))
        ThrowOutOfReach();

    const double upper = lz2;
    const double fore = lz3;
    // alpha is the elevation of the wrist line, beta the angle at the A1 axis and gamma the one at
    // the elbow. If k is below the difference of the two lengths the triangle cannot close and
    // acos yields NaN.
    const double alpha = static_cast<float>(std::asin(h / k));
    const double beta = std::acos((upper * upper + k * k - fore * fore) / (2.0 * k * upper));
    const double gamma = std::acos((upper * upper + fore * fore - k * k) / (2.0 * fore * upper));
    // A wrist point closer to the A1 axis than the arm can fold.
    if (std::isnan(alpha) || std::isnan(beta) || std::isnan(gamma))
        ThrowOutOfReach();

    double a1 = 0.0;
    double a2 = 0.0;
    if (elbowFlag) {
        a1 = 90.0 - (alpha + beta) * kRadToDeg;
        a2 = 180.0 - gamma * kRadToDeg;
    } else {
        // The same triangle with the elbow on the other side: the example above gives A1 = 98.4
        // and A2 = -90.
        a1 = 90.0 + (beta - alpha) * kRadToDeg;
        a2 = gamma * kRadToDeg - 180.0;
    }
    if (!sideFlag) {
        a1 = -a1;
        a2 = -a2;
    }
    q[0] = static_cast<float>(a1);
    q[1] = static_cast<float>(a2);
}

void RobotKinematic3AxisPlane::InverseKin(const Matrix44& target, JointArray& q)
{
    const Matrix44 flange = tool.inverseToolFrame * target;
    ComputeA1toA3(flange, q);
    Matrix44 wrist;
    ForwardKinJ1toJ3(q, wrist);
    // wrist^-1 . flange: what is left for A3 and the hand.
    const Matrix44 rest = flange * wrist.Inverse();
    // The remainder is a turn about y followed by the hand, so these two elements are the sine and
    // cosine of A3.
    const float angle = static_cast<float>(-std::atan2(-static_cast<double>(rest(0, 2)), static_cast<double>(rest(2, 2))));
    q[2] = static_cast<float>(angle * kRadToDeg);
}

void RobotKinematic3AxisPlane::SetPosition(const Matrix44& target, JointArray& userJoints)
{
    RefuseNonFiniteTarget(target, &reachReportFlag);
    CheckVirtualBox(target.GetTranslation(), pose.GetTranslation());

    Matrix44 shifted = target;
    SubtractLinearAxisPositionOffset(userJoints, shifted);
    Matrix44 flange = tool.inverseToolFrame * shifted;
    LimitOrientation(&flange);
    const Matrix44 limited = tool.toolFrame * flange;

    JointArray q{};
    InverseKin(limited, q);
    JointArray seed;
    // The solution is in internal joint values, so the caller's joints are converted before
    // NearestTurns compares the two.
    UserToInternal(userJoints, seed);
    NearestTurns(q, seed, 0x7); // A1 to A3
    q[6] = userJoints[6];
    q[7] = userJoints[7];
    q[8] = userJoints[8];
    CheckJoints(q);

    // The requested target is kept as the pose, not the limited orientation.
    StorePose(target);
    for (int i : {0, 1, 2, 6, 7, 8})
        joints[i] = q[i];
    reachReportFlag = false;
}

} // namespace Velkor::Kinematic
