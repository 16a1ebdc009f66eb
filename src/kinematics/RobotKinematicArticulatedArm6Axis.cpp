#include "kinematics/RobotKinematicArticulatedArm6Axis.h"

#include <array>
#include <cmath>
#include <cstddef>
#include <limits>

#include <tinyxml2.h>

#include "foundation/FastTrig.h"
#include "foundation/Log.h"
#include "foundation/StringUtils.h"
#include "kinematics/ArticulatedArmSolution.h"
#include "kinematics/FloatLanes.h"

namespace Velkor::Kinematic {

using DataTypes::Matrix44;

namespace {

const std::string Prefix = "ArticulatedArm6Axis";
constexpr double k = ArticulatedArmSolution::RadToDeg;
constexpr double Pi = 3.141592653589793;

// Cosines and sines of joint angles in degrees, as Matrix44::SetRotationDeg
// computes them for its rotation block (3.141592/180, double precision,
// rounded to float), all of them in one pass. The angles go in whole groups
// of four (the last one filled up with zeros), as the trigonometry takes them.
template <std::size_t N>
void CosSinDeg(const JointArray& q, std::size_t first, float* c, float* s)
{
    constexpr std::size_t Lanes = (N + 3) / 4 * 4;
    std::array<double, Lanes> rad{};
    for (std::size_t i = 0; i < N; ++i)
        rad[i] = static_cast<double>(q[first + i]) * 3.141592 / 180.0;
    std::array<double, Lanes> sd;
    std::array<double, Lanes> cd;
    DataTypes::FastTrig::SinCos(rad, sd, cd);
    for (std::size_t i = 0; i < N; ++i) {
        c[i] = static_cast<float>(cd[i]);
        s[i] = static_cast<float>(sd[i]);
    }
}

bool IsIdentity(const Matrix44& m)
{
    // Every element compared (no early exit), four at a time.
    using FloatLanes::Float4;
    alignas(16) static constexpr float identity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    std::array<float, 16> elements;
    for (int r = 0; r < 4; ++r)
        for (int col = 0; col < 4; ++col)
            elements[static_cast<std::size_t>(r * 4 + col)] = m(r, col);
    FloatLanes::Mask4 differs{};
    for (std::size_t k = 0; k < 16; k += 4)
        differs |= FloatLanes::LoadFour(&elements[k]) != FloatLanes::LoadFour(&identity[k]);
    return !FloatLanes::AnyLane(differs);
}

} // namespace

RobotKinematicArticulatedArm6Axis::RobotKinematicArticulatedArm6Axis()
{
    kinematicName = "ArticulatedArm6Axis";
    nrOfJoints = 6;
    joints = {0.0f, 30.0f, 40.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f};
    brandTrafoZOffset = 0.0f;
    brandTrafoJointOffsets = {0.0f, 0.0f, 90.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f};
    brandTrafoJointDirections.fill(1.0f);
    // Init computes it again from the configured geometry; an object used
    // without Init still solves its default geometry correctly.
    UpdateForearmAngle();
}

RobotKinematicArticulatedArm6Axis::~RobotKinematicArticulatedArm6Axis() = default;

RobotKinematic* RobotKinematicArticulatedArm6Axis::clone() const
{
    return new RobotKinematicArticulatedArm6Axis(*this);
}

void RobotKinematicArticulatedArm6Axis::UpdateForearmAngle()
{
    forearmAngle = static_cast<float>(std::atan(static_cast<double>(lz3 / (lx3 + lx4))));
}

void RobotKinematicArticulatedArm6Axis::Init(const std::string& robotName, const std::string& robotType,
                                             const std::string& iniFile, int velocitySet)
{
    RobotKinematic::Init(robotName, robotType, iniFile, velocitySet);
    LogInfo(" ");
    Log::instance()->addInternal(Logging::INFO, "ArticulatedArm6Axis %s / %s  - Kinematic Data: ", robotName,
                                 robotType);

    Matrix44 start = pose;
    start(0, 0) = 1.0f;
    start(1, 1) = 1.0f;
    start(2, 2) = 1.0f;
    start.SetTranslation(400.0f, 50.0f, 300.0f);
    StorePose(start);

    jointLimits[0] = {-120.0f, 120.0f};
    jointLimits[1] = {-180.0f, 100.0f};
    for (int j = 2; j < 6; ++j)
        jointLimits[j] = {-180.0f, 180.0f};
    for (int j = 0; j < 6; ++j) {
        maxJointVelocities[j] = 20.0f;
        maxJointAccelerations[j] = 500.0f;
    }

    ReadIniFile(iniFile);

    LogJointLines(JointLineStyle::WithAcceleration);
    SetMinMaxValues(jointLimits);

    Log::instance()->addInternal(Logging::INFO,
                                 "   Joint length: lz0 %.1lf, lx1 %.1lf, lz1 %.1lf, lx2 %.1lf, lx3 %.1lf, lz3 %.1lf, "
                                 "lx4 %.1lf, lx6 %.1lf",
                                 lz0, lx1, lz1, lx2, lx3, lz3, lx4, lx6);
    Log::instance()->addInternal(Logging::INFO, "   Singularities: Center %.1lf, Ellbow %.1lf Wrist %.1lf",
                                 singularityCenter, singularityEllbow, singularityWrist);
    LogInfo(" ");

    UpdateForearmAngle();
    errorReported = false;
}

void RobotKinematicArticulatedArm6Axis::ReadIniFile(const std::string& path)
{
    tinyxml2::XMLDocument doc;
    tinyxml2::XMLElement* robot = OpenRobotIniFile(doc, path, Prefix, IniInvalidWording::NotValid);
    if (!robot)
        return;

    tinyxml2::XMLElement* kin = RequireIniElement(robot, "Kinematic", Prefix, "54 Robot Ini not complete");
    if (!kin)
        return;
    QueryIniAttribute(kin, "lz0", lz0);
    QueryIniAttribute(kin, "lx1", lx1);
    QueryIniAttribute(kin, "lz1", lz1);
    QueryIniAttribute(kin, "lx2", lx2);
    QueryIniAttribute(kin, "lx3", lx3);
    QueryIniAttribute(kin, "lz3", lz3);
    QueryIniAttribute(kin, "lx4", lx4);
    QueryIniAttribute(kin, "lx6", lx6);
    if (const char* wrist = kin->Attribute("Wrist")) {
        const std::string kind = StringUtils::ToLower(wrist);
        if (kind == "angular")
            angularWrist = true;
        else if (kind == "differential")
            differentialWrist = true;
    }

    tinyxml2::XMLElement* minMax = RequireIniElement(robot, "SoftwareMinMax", Prefix, "54 Robot Ini not complete");
    if (!minMax)
        return;
    ReadSoftwareMinMax(minMax, nrOfJoints);

    ReadIniFileVelocities(robot);

    tinyxml2::XMLElement* brand =
        RequireIniElement(robot, "ManufacturerJointConfig", Prefix, "54 Robot Ini not complete");
    if (!brand)
        return;
    ReadManufacturerJointConfig(brand, nrOfJoints, Prefix);

    tinyxml2::XMLElement* singularities =
        RequireIniElement(robot, "SINGULARITIES", Prefix, "55 Robot Ini not complete");
    if (!singularities)
        return;
    QueryIniAttribute(singularities, "Wrist", singularityWrist);
    QueryIniAttribute(singularities, "Center", singularityCenter);
    QueryIniAttribute(singularities, "Ellbow", singularityEllbow);
}

void RobotKinematicArticulatedArm6Axis::ForwardKinJ1toJ3(const JointArray& q, Matrix44& arm)
{
    float c[3];
    float s[3];
    CosSinDeg<3>(q, 0, c, s);
    ArmFrame(c, s, arm);
}

void RobotKinematicArticulatedArm6Axis::ArmFrame(const float* c, const float* s, Matrix44& arm)
{
    // arm = Rz(q0) . Trans(lx1, 0, lz0 + lz1) Ry(q1) . Trans(0, 0, lx2) Ry(q2) . Trans(-lz3, 0, lx3 + lx4),
    // multiplied out: the arm moves in its vertical plane, turned by q0.
    const float c1 = c[0], s1 = s[0], c2 = c[1], s2 = s[1], c3 = c[2], s3 = s[2];
    const float c23 = c2 * c3 - s2 * s3; // Ry(q1) Ry(q2) = Ry(q1 + q2)
    const float s23 = s2 * c3 + c2 * s3;
    const float forearm = lx3 + lx4;
    // Wrist centre in the arm's plane: forward from the A1 axis and height.
    const float forward = lx1 + s2 * lx2 + (c23 * -lz3 + s23 * forearm);
    const float height = (lz0 + lz1) + c2 * lx2 + (s23 * lz3 + c23 * forearm);

    arm(0, 0) = c1 * c23;
    arm(0, 1) = -s1;
    arm(0, 2) = c1 * s23;
    arm(1, 0) = s1 * c23;
    arm(1, 1) = c1;
    arm(1, 2) = s1 * s23;
    arm(2, 0) = -s23;
    arm(2, 1) = 0.0f;
    arm(2, 2) = c23;
    arm(3, 0) = 0.0f;
    arm(3, 1) = 0.0f;
    arm(3, 2) = 0.0f;
    arm(3, 3) = 1.0f;
    arm.SetTranslation(c1 * forward, s1 * forward, height);
    wristCenter = arm.GetTranslation();
    wristCenterForward = forward;
}

void RobotKinematicArticulatedArm6Axis::ForwardKinJ4toJ6(const JointArray& q, Matrix44& wrist) const
{
    float c[3];
    float s[3];
    CosSinDeg<3>(q, 3, c, s);
    WristFrame(c, s, wrist);
}

void RobotKinematicArticulatedArm6Axis::WristFrame(const float* c, const float* s, Matrix44& wrist) const
{
    // wrist = Rz(q3) . Ry(q4) . Rz(q5) Trans(0, 0, lx6), multiplied out.
    const float c4 = c[0], s4 = s[0], c5 = c[1], s5 = s[1], c6 = c[2], s6 = s[2];
    const float c4c5 = c4 * c5;
    const float s4c5 = s4 * c5;
    wrist(0, 0) = c4c5 * c6 - s4 * s6;
    wrist(0, 1) = -c4c5 * s6 - s4 * c6;
    wrist(0, 2) = c4 * s5;
    wrist(1, 0) = s4c5 * c6 + c4 * s6;
    wrist(1, 1) = -s4c5 * s6 + c4 * c6;
    wrist(1, 2) = s4 * s5;
    wrist(2, 0) = -s5 * c6;
    wrist(2, 1) = s5 * s6;
    wrist(2, 2) = c5;
    wrist(3, 0) = 0.0f;
    wrist(3, 1) = 0.0f;
    wrist(3, 2) = 0.0f;
    wrist(3, 3) = 1.0f;
    wrist.SetTranslation(c4 * s5 * lx6, s4 * s5 * lx6, c5 * lx6);
}

void RobotKinematicArticulatedArm6Axis::ForwardKin(const JointArray& q, Matrix44& out)
{
    float c[6];
    float s[6];
    CosSinDeg<6>(q, 0, c, s);
    Matrix44 arm;
    Matrix44 wrist;
    ArmFrame(c, s, arm);
    WristFrame(c + 3, s + 3, wrist);
    // Without a tool (identity frame) its product would give the finite wrist
    // frame back element by element (up to the sign of zeros, which the next
    // product cannot tell), so it is left out.
    if (IsIdentity(tool.toolFrame) && std::isfinite(q[3]) && std::isfinite(q[4]) && std::isfinite(q[5]) &&
        std::isfinite(lx6))
        out = wrist * arm;
    else
        out = tool.toolFrame * wrist * arm;
}

void RobotKinematicArticulatedArm6Axis::SetJoints(const JointArray& userJoints, bool check)
{
    JointArray q;
    UserToInternal(userJoints, q);
    if (check)
        CheckJoints(q);

    Matrix44 n;
    ForwardKin(q, n);
    DataTypes::Vector3 position = n.GetTranslation();
    AddLinearAxisPositionOffset(q, position);
    // Targets are raised by the height offset before they are solved; the
    // reported pose is the one such a target would have.
    position.z -= brandTrafoZOffset;
    if (check)
        CheckVirtualBox(position, pose.GetTranslation());

    // The orientation angles depend on the rotation only: the chain's pose is
    // stored as computed and its position set afterwards, so that the store
    // step copies whole rows just written (no partial updates to wait for).
    StorePoseAndJoints(n, q);
    pose.SetTranslation(position);

    // The elbow side from A3 within (-180, 180]: with the default offset of 90 a
    // user A3 above 90 is an internal A3 above 180, the side of A3 below -180.
    // Folded back to within the forearm angle of the upper arm, the effective
    // forearm (A3 axis to wrist centre) still lies on the side of A3 >= 0.
    const float elbow = HalfTurnAngle(q[2]);
    elbowFlag = elbow >= 0.0f || elbow <= static_cast<float>(forearmAngle * k) - 180.0f;
    wristFlag = q[4] <= 0.0f;
    // The wrist centre turned back by -q0 lies on the arm's x axis at this distance.
    frontFlag = wristCenterForward >= 0.0f;
    if (!frontFlag)
        elbowFlag = !elbowFlag;
}

void RobotKinematicArticulatedArm6Axis::SetPosition(const Matrix44& target, JointArray& userJoints)
{
    RefuseNonFiniteTarget(target, &errorReported);
    CheckVirtualBox(target.GetTranslation(), pose.GetTranslation());

    // The flange pose: the target raised by the height offset, without the
    // linear axes' shift and the tool.
    Matrix44 flange = target;
    flange(2, 3) += brandTrafoZOffset;
    // Without external axes there is no shift (and subtracting zero would
    // leave every element as it is).
    if (nrOfExternalAxes > 0)
        SubtractLinearAxisPositionOffset(userJoints, flange);
    // Without a tool the product would give the (finite) target back.
    if (!IsIdentity(tool.inverseToolFrame))
        flange = tool.inverseToolFrame * flange;

    JointArray solution{};
    SolveFlange(flange, solution);
    JointArray seed;
    UserToInternal(userJoints, seed);
    NearestTurns(solution, seed, RevoluteJoints);
    for (int slot = 6; slot < 9; ++slot)
        solution[slot] = userJoints[slot];

    CheckJoints(solution);
    StorePoseAndJoints(target, solution);
    errorReported = false;
}

void RobotKinematicArticulatedArm6Axis::SolveFlange(const Matrix44& flange, JointArray& q)
{
    ComputeA1toA3(flange, q);
    if (!ArticulatedArmSolution::Solved(q)) {
        q[3] = q[4] = q[5] = std::numeric_limits<float>::quiet_NaN();
        return;
    }
    Matrix44 arm;
    ForwardKinJ1toJ3(q, arm);
    ComputeA4toA6(flange, arm, q);
}

void RobotKinematicArticulatedArm6Axis::ComputeA1toA3(const Matrix44& flange, JointArray& q)
{
    ArticulatedArmSolution arm;
    arm.flangeToWrist = lx6;
    arm.shoulderHeight = lz0 + lz1;
    arm.shoulderOffset = lx1;
    arm.upperArm = lx2;
    const float forearmLength = lx3 + lx4;
    arm.forearm = std::sqrt(lz3 * lz3 + forearmLength * forearmLength);
    arm.reach = lx2 + lx3 + lx4;
    arm.centerMargin = singularityCenter;
    arm.elbowMargin = singularityEllbow;
    arm.forearmAngle = forearmAngle;
    arm.shoulderBehindRule = true;
    arm.Solve(flange, frontFlag, elbowFlag, errorReported, q);
}

void RobotKinematicArticulatedArm6Axis::ComputeA4toA6(const Matrix44& flange, const Matrix44& arm, JointArray& q)
{
    // The flange seen from the wrist-centre frame, W = arm^-1 . F. Only the
    // rotation counts, and the arm frame is rigid: its inverse rotation is its
    // transpose. Columns 0 and 2 of W are needed.
    // Both columns at once, in double: lane 0 column 0, lane 1 column 2.
    using Double2 = double __attribute__((vector_size(16)));
    const Double2 f0{flange(0, 0), flange(0, 2)};
    const Double2 f1{flange(1, 0), flange(1, 2)};
    const Double2 f2{flange(2, 0), flange(2, 2)};
    double w[3][3];
    for (int i = 0; i < 3; ++i) {
        const Double2 row = static_cast<double>(arm(0, i)) * f0 + static_cast<double>(arm(1, i)) * f1 +
                            static_cast<double>(arm(2, i)) * f2;
        w[i][0] = row[0];
        w[i][2] = row[1];
    }

    // Sine of the wrist bend.
    const double s = std::sqrt(w[0][2] * w[0][2] + w[1][2] * w[1][2]);
    if (singularityWrist != wristLimitDegrees) {
        wristLimitDegrees = singularityWrist;
        wristLimitTangent = std::tan(singularityWrist * 0.017453292519943295);
    }
    if (s < wristLimitTangent) {
        if (!errorReported) {
            Log::instance()->addInternal(Logging::INFO, "InvKin: HandSingularity:", static_cast<float>(s));
            errorReported = true;
        }
        throw WristSingularityException();
    }

    // a4 = atan2(W12, -W02) turns W by Rz(a4) into W' whose third column lies in
    // the xz plane, (-s, 0, W22); a5 = atan2(-W'02, W'22) tilts it upright by
    // Ry(a5) into W''; a6 = atan2(W''10, W''00). With cos a4 = -W02 / s,
    // sin a4 = W12 / s, and cos a5, sin a5 = W22, s over their length rho, the
    // arguments of a6 scaled by the positive s rho are the products below.
    const double rho = std::sqrt(s * s + w[2][2] * w[2][2]);
    // The three angles at once (a fourth lane atan2(0, 1) fills the group).
    std::array<double, 4> a;
    DataTypes::FastTrig::Atan2(
        std::array<double, 4>{w[1][2], s, rho * (w[1][2] * w[0][0] - w[0][2] * w[1][0]), 0.0},
        std::array<double, 4>{-w[0][2], w[2][2],
                              w[2][2] * (-w[0][2] * w[0][0] - w[1][2] * w[1][0]) + s * s * w[2][0], 1.0},
        a);
    const double a4 = a[0];
    const double a5 = a[1];
    const double a6 = a[2];

    double A4 = 0.0;
    double A5 = 0.0;
    double A6 = 0.0;
    if ((wristFlag && a5 >= 0.0) || (!wristFlag && a5 <= 0.0)) {
        A4 = -a4;
        A5 = -a5;
        A6 = a6;
    } else {
        A4 = a4 < 0.0 ? -a4 - Pi : -a4 + Pi;
        A5 = a5;
        A6 = a6 > 0.0 ? a6 - Pi : a6 + Pi;
    }
    q[3] = static_cast<float>(A4 * k);
    q[4] = static_cast<float>(A5 * k);
    q[5] = static_cast<float>(A6 * k);
}

void RobotKinematicArticulatedArm6Axis::InverseKin(const Matrix44& target, JointArray& q)
{
    const Matrix44 flange = tool.inverseToolFrame * target;
    JointArray s{};
    SolveFlange(flange, s);
    for (unsigned int j = 0; j < nrOfJoints && j < 9; ++j)
        q[j] = s[j];
}

void RobotKinematicArticulatedArm6Axis::AdaptJointsToMotors(JointArray& values) const
{
    if (!differentialWrist)
        return;
    const float a5 = values[4];
    const float a6 = values[5];
    values[4] = a5 - a6;
    values[5] = a5 + a6;
}

void RobotKinematicArticulatedArm6Axis::AdaptMotorsToJoints(JointArray& values) const
{
    if (!differentialWrist)
        return;
    const float m4 = values[4];
    const float m5 = values[5];
    values[4] = 0.5f * (m4 + m5);
    values[5] = 0.5f * (m5 - m4);
}

} // namespace Velkor::Kinematic
