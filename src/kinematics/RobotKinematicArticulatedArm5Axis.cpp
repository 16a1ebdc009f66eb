/*
 * Computes forward and inverse kinematics for an arm with a turning base, three parallel bending
 * joints and a final turn about the tool axis. SetJoints records the front and elbow configuration
 * that SetPosition later solves in. Since five joints cannot reach an arbitrary orientation,
 * InverseKin first adapts the target in one of two ways chosen in the ini file: a direct
 * projection, or a search that turns the target about the vertical. The second way keeps a motion
 * state between calls, which SetJoints resets. SetPosition stores the requested target as the
 * pose, not the adapted one.
 */
#include "kinematics/RobotKinematicArticulatedArm5Axis.h"

#include <cmath>
#include <limits>
#include <stdexcept>

#include <tinyxml2.h>

#include "foundation/Log.h"
#include "foundation/StringUtils.h"
#include "kinematics/ArticulatedArmSolution.h"

namespace Velkor::Kinematic {

using DataTypes::Matrix44;
using DataTypes::Vector3;

namespace {

const std::string Prefix = "ArticulatedArm5Axis";
constexpr double k = ArticulatedArmSolution::RadToDeg;

Vector3 Column(const Matrix44& m, int c)
{
    return {m(0, c), m(1, c), m(2, c)};
}

void SetColumn(Matrix44& m, int c, const Vector3& v)
{
    m(0, c) = v.x;
    m(1, c) = v.y;
    m(2, c) = v.z;
}

// The vector scaled to unit length, or the vector itself when it is too short.
Vector3 NormalizedOrSelf(const Vector3& v)
{
    return v.Normalized().value_or(v);
}

} // namespace

RobotKinematicArticulatedArm5Axis::RobotKinematicArticulatedArm5Axis()
{
    kinematicName = "ArticulatedArm5Axis";
    nrOfJoints = 5;
    joints = {0.0f, 30.0f, 40.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f};
    brandTrafoZOffset = 0.0f;
    // Only the third joint has a non-zero default offset; ReadManufacturerJointConfig runs later,
    // and only if the ini read gets that far.
    brandTrafoJointOffsets = {0.0f, 0.0f, 90.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f};
    brandTrafoJointDirections.fill(1.0f);
    tcpXDirToFront = false;
}

RobotKinematicArticulatedArm5Axis::~RobotKinematicArticulatedArm5Axis() = default;

RobotKinematic* RobotKinematicArticulatedArm5Axis::clone() const
{
    return new RobotKinematicArticulatedArm5Axis(*this);
}

void RobotKinematicArticulatedArm5Axis::Init(const std::string& robotName, const std::string& robotType,
                                             const std::string& iniFile, int velocitySet)
{
    RobotKinematic::Init(robotName, robotType, iniFile, velocitySet);
    LogInfo(" ");
    Log::instance()->addInternal(Logging::INFO, "ArticulatedArm5Axis %s / %s  - Kinematic Data: ", robotName,
                                 robotType);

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
    accLin = 1000.0;
    accLinInc = 2000.0;

    // The limits and velocities above are defaults for a read that stops early. Lengths and
    // singularity margins get no default here, so without a readable file they keep their earlier
    // values.
    ReadIniFile(iniFile);

    LogJointLines(JointLineStyle::Plain);
    SetMinMaxValues(jointLimits);

    Log::instance()->addInternal(Logging::INFO,
                                 "   Joint length: lz0 %.1lf, lz1 %.1lf, lz2 %.1lf, lz3 %.1lf, lz4 %.1lf, lz5 %.1lf, "
                                 "ly0 %.1lf",
                                 lz0, lz1, lz2, lz3, lz4, lz5, ly0);
    Log::instance()->addInternal(Logging::INFO, "   Singularities: Center %.1lf, Ellbow %.1lf", singularityCenter,
                                 singularityEllbow);
    if (tcpXDirToFront)
        LogInfo("TCP X-Direction points forwards (not compatible with old programs) - Change in robot ini file, "
                "line \"Kinematic\", tag \"TCPXDirToFront\"");
    else
        LogInfo("TCP X-Direction points backwards (legacy setting) - Change in robot ini file, line "
                "\"Kinematic\", tag \"TCPXDirToFront\"");
    LogInfo(" ");
    errorReported = false;
}

void RobotKinematicArticulatedArm5Axis::ReadIniFile(const std::string& path)
{
    tinyxml2::XMLDocument doc;
    tinyxml2::XMLElement* robot = OpenRobotIniFile(doc, path, Prefix, IniInvalidWording::NotCorrect);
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
    QueryIniAttribute(kin, "lz5", lz5);
    QueryIniAttribute(kin, "ly0", ly0);
    QueryIniAttribute(kin, "TCPXDirToFront", tcpXDirToFront);
    // Reset before the attribute is looked at, so that reading a second file without it does not
    // keep type2 from the first. An unknown word also ends up as standard, and the comparison
    // ignores case.
    redundancyMode = RedundancyStandard;
    if (const char* handling = kin->Attribute("WristRedundancyHandling")) {
        const std::string mode = StringUtils::ToLower(handling);
        if (mode == "type2")
            redundancyMode = RedundancyType2;
    }
    LogInfo(redundancyMode == RedundancyType2 ? "ArticulatedArm5Axis: Wrist redundancy handling: type2"
                                              : "ArticulatedArm5Axis: Wrist redundancy handling: standard");

    tinyxml2::XMLElement* minMax = RequireIniElement(robot, "SoftwareMinMax", Prefix, "55 Robot Ini not complete");
    if (!minMax)
        return;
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

void RobotKinematicArticulatedArm5Axis::ForwardKinJ1toJ3(const JointArray& q, Matrix44& arm)
{
    ArticulatedArmSolution::ForwardInLine(q, lz0, lz1, lz2, lz3, arm);
    wristPoint = arm.GetTranslation();
}

void RobotKinematicArticulatedArm5Axis::ForwardKinJ4toJ6(const JointArray& q, Matrix44& wrist) const
{
    // wrist = Trans(0, -ly0, 0) Ry(q3) . Rz(q4') Trans(0, 0, lz4 + lz5)
    Matrix44 bend;
    bend.SetRotationDeg(Matrix44::Y, q[3]);
    bend.SetTranslation(0.0f, -ly0, 0.0f);
    Matrix44 flange;
    // With the x axis to the front, a joint value of 0 stands for a turn of -180 degrees.
    // InverseKin undoes exactly this shift, so the two have to be changed together.
    const double turn = tcpXDirToFront ? static_cast<double>(q[4]) - 180.0 : static_cast<double>(q[4]);
    flange.SetRotationDeg(Matrix44::Z, turn);
    flange.SetTranslation(0.0f, 0.0f, lz4 + lz5);
    wrist = flange * bend;
}

void RobotKinematicArticulatedArm5Axis::ForwardKin(const JointArray& q, Matrix44& out)
{
    Matrix44 arm;
    Matrix44 wrist;
    ForwardKinJ1toJ3(q, arm);
    ForwardKinJ4toJ6(q, wrist);
    out = tool.toolFrame * wrist * arm;
}

void RobotKinematicArticulatedArm5Axis::SetJoints(const JointArray& userJoints, bool check)
{
    // A joint motion ends an upright motion, whatever happens below.
    type2MotionState = MotionFree;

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
    // Taking A1 out of the wrist point leaves its position in the arm plane; a negative x means
    // the arm reaches over its back, where the elbow sign below is reversed.
    Vector3 point = wristPoint;
    point.RotateZDeg(-q[0]);
    frontFlag = point.x >= 0.0f;
    if (!frontFlag)
        elbowFlag = !elbowFlag;
}

void RobotKinematicArticulatedArm5Axis::SetPosition(const Matrix44& target, JointArray& userJoints)
{
    RefuseNonFiniteTarget(target, &errorReported);
    CheckVirtualBox(target.GetTranslation(), pose.GetTranslation());

    Matrix44 q = target;
    SubtractLinearAxisPositionOffset(userJoints, q);

    // InverseKin can change type2MotionState before a later step fails, so a refused target may
    // still leave its mark there, though pose and joints are stored only at the end.
    JointArray solution{};
    InverseKin(q, solution);
    JointArray seed;
    UserToInternal(userJoints, seed);
    // Solution and seed both have to be internal joint values, hence the conversion just before.
    // Slots 6 to 8 are not solved and come straight from the caller.
    NearestTurns(solution, seed, RevoluteJoints);
    for (int slot = 6; slot < 9; ++slot)
        solution[slot] = userJoints[slot];

    CheckJoints(solution);
    StorePoseAndJoints(target, solution);
    errorReported = false;
}

// Solves the arm up to the wrist, removes that part from the flange pose and reads the two hand
// angles from the rotation that remains. An unsolved arm puts NaN into slots 3 and 4 and skips the
// hand.
void RobotKinematicArticulatedArm5Axis::InverseKin(const Matrix44& target, JointArray& q)
{
    const Matrix44 flange =
        redundancyMode == RedundancyType2 ? LimitOrientationType2(target) : LimitOrientationStandard(target);

    JointArray s{};
    ComputeA1toA3(flange, s);
    if (!ArticulatedArmSolution::Solved(s)) {
        s[3] = s[4] = std::numeric_limits<float>::quiet_NaN();
        for (unsigned int j = 0; j < nrOfJoints && j < 9; ++j)
            q[j] = s[j];
        return;
    }
    Matrix44 arm;
    ForwardKinJ1toJ3(s, arm);
    const Matrix44 w = flange * arm.Inverse(); // arm^-1 . F

    // This is the negative of the bend angle, so that turning by it about y cancels the bend. Only
    // the turn about the tool axis is then left in w1, and the sign is put right when slot 3 is
    // written.
    const double a4 = std::atan2(-static_cast<double>(w(0, 2)), static_cast<double>(w(2, 2)));
    Matrix44 ry;
    ry.SetRotationRad(Matrix44::Y, a4);
    const Matrix44 w1 = w * ry; // Ry(a4) . W
    double a5 = std::atan2(static_cast<double>(w1(1, 0)), static_cast<double>(w1(0, 0))) * k;
    // Adds or subtracts a half turn so that the result stays within -180 to 180: 30 becomes -150
    // and -30 becomes 150. ForwardKinJ4toJ6 turns -150 into -330, which is 30 again.
    if (tcpXDirToFront)
        a5 = a5 >= 0.0 ? a5 - 180.0 : a5 + 180.0;

    s[3] = static_cast<float>(-a4 * k);
    s[4] = static_cast<float>(a5);
    for (unsigned int j = 0; j < nrOfJoints && j < 9; ++j)
        q[j] = s[j];
}

void RobotKinematicArticulatedArm5Axis::ComputeA1toA3(const Matrix44& flange, JointArray& q)
{
    ArticulatedArmSolution arm;
    arm.flangeToWrist = lz4 + lz5;
    arm.shoulderHeight = lz0 + lz1;
    arm.upperArm = lz2;
    arm.forearm = lz3;
    arm.reach = lz2 + lz3;
    arm.centerMargin = singularityCenter;
    arm.elbowMargin = singularityEllbow;
    arm.Solve(flange, frontFlag, elbowFlag, errorReported, q);
}

// Projects the tool axis into the vertical plane through the base axis and the tool point, and
// returns the result as a flange pose. The plane is taken from the target itself, before the tool
// is removed.
Matrix44 RobotKinematicArticulatedArm5Axis::LimitOrientationStandard(const Matrix44& target)
{
    Matrix44 r = target;

    const Vector3 direction = NormalizedOrSelf(Vector3(target(0, 3), target(1, 3), 0.0f));
    const double theta = std::atan2(static_cast<double>(direction.y), static_cast<double>(direction.x));

    Matrix44 toPlane;
    toPlane.SetRotationRad(Matrix44::Z, -theta);
    const Vector3 inPlane = toPlane * Column(target, 2);
    // A tool axis at right angles to the arm plane has no projection into it.
    const std::optional<Vector3> projected = Vector3(inPlane.x, 0.0f, inPlane.z).Normalized();
    if (!projected)
        ArticulatedArmSolution::ThrowOutOfReach(errorReported);
    Matrix44 fromPlane;
    fromPlane.SetRotationRad(Matrix44::Z, theta);
    const Vector3 axis = fromPlane * *projected;

    SetColumn(r, 2, axis);
    // Starting from the target's y axis keeps the requested turn about the tool axis. With y = (0,
    // 1, 0) and an axis of (0, 0, -1), x becomes (-1, 0, 0) and the second product returns (0, 1,
    // 0).
    const Vector3 x = Vector3::Cross(Column(target, 1), axis);
    SetColumn(r, 0, x);
    SetColumn(r, 1, Vector3::Cross(axis, x));
    return tool.inverseToolFrame * r;
}

// Keeps the tilt of the tool and turns the whole orientation about the vertical instead of
// projecting it. Upright targets pass unchanged, because a vertical axis already lies in the arm
// plane.
Matrix44 RobotKinematicArticulatedArm5Axis::LimitOrientationType2(const Matrix44& target)
{
    const Matrix44 flange = tool.inverseToolFrame * target;
    const float lean = flange(0, 2) * flange(0, 2) + flange(1, 2) * flange(1, 2);
    // lean is the squared sine of the tilt, so 0.0001 means about 0.57 degrees from vertical. The
    // sign of z plays no part: pointing up and pointing down both count as upright.
    if (static_cast<double>(lean) < 0.0001) {
        type2MotionState = MotionUpright;
        return flange;
    }
    // A free motion may become upright, but the way back is refused until SetJoints sets the state
    // to free.
    if (type2MotionState == MotionUndecided)
        type2MotionState = MotionFree;
    else if (type2MotionState == MotionUpright)
        throw std::runtime_error("ToolComp type2: cannot change from upright motion to free motion. Please use "
                                 "joint motion inbetween!");

    // Turn about the base axis until the tool axis lies in the arm plane:
    // walk while the error falls, reverse and halve the step when it rises.
    double angle = 0.0;
    double step = 0.17453292519943295; // 10 degrees
    double previousError = 999999.9;
    double bestError = 9999999.9;
    double bestErrorDeg = 99999.9;
    double bestAngle = 0.0;
    for (int evaluation = 0; evaluation < 101; ++evaluation) {
        const double e = GetErrorForAngle(angle, target);
        // For an error that starts at 24 degrees and changes one for one, the angles tried are 0,
        // 10, 20, 30, 25, 20, 22.5 and so on. The best angle is kept apart because the walk moves
        // past it.
        if (!(e < previousError)) {
            step = -step / 2.0;
        } else if (e < bestError) {
            bestError = e;
            bestAngle = angle;
            bestErrorDeg = e * k;
        }
        previousError = e;
        angle += step;
        // Ends the search within 0.005 degrees; otherwise the best of 101 evaluations is used.
        if (bestErrorDeg <= 0.005)
            break;
    }
    return tool.inverseToolFrame * RotateFlangeZ(bestAngle, target);
}

// Compares the horizontal direction of the tool axis with that of the flange point. The target is
// turned before the tool is removed, so with an offset tool the flange point moves along with the
// angle.
double RobotKinematicArticulatedArm5Axis::GetErrorForAngle(double angle, const Matrix44& target) const
{
    const Matrix44 flange = tool.inverseToolFrame * RotateFlangeZ(angle, target);
    const Vector3 u = NormalizedOrSelf(Vector3(flange(0, 2), flange(1, 2), 0.0f));
    const Vector3 v = NormalizedOrSelf(Vector3(flange(0, 3), flange(1, 3), 0.0f));
    double e = Vector3::Angle(u, v);
    // An axis pointing back toward the base lies in the arm plane just as well, so opposite
    // directions count as aligned: 170 degrees gives an error of 10. The result lies between 0 and
    // 90 degrees.
    if (e > 1.5707963267948966)
        e -= 3.141592653589793;
    return std::fabs(e);
}

Matrix44 RobotKinematicArticulatedArm5Axis::RotateFlangeZ(double angle, const Matrix44& target) const
{
    Matrix44 r = target;
    r.SetTranslation(0.0f, 0.0f, 0.0f);
    r.Normalize();
    Matrix44 turn;
    turn.SetRotationRad(Matrix44::Z, angle);
    r = r * turn; // Rz(angle) . R
    // Putting the translation back makes this a turn about the vertical line through the tool
    // point, not about the base axis, so the requested position is kept.
    r.SetTranslation(target.GetTranslation());
    return r;
}

} // namespace Velkor::Kinematic
