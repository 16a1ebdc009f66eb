/*
 * Converts between the positions of three carriages on rails and the tool pose, with an optional
 * fourth axis that turns the tool. PrepareKinematic derives the rails and effector joint offsets
 * from the geometry and has to run again after that geometry changes. SetJoints places the
 * carriages and lets ForwardKin find the common point of three rod spheres; SetPosition solves a
 * triangle per rail in ComputeOneJoint. carriagePosition is shared by both directions:
 * ComputeOneJoint and SetJoints write it, ForwardKin and Fitness read it.
 */
#include "kinematics/RobotKinematicDeltaLinear.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include <tinyxml2.h>

#include "foundation/Log.h"
#include "kinematics/ThreeSphereIntersection.h"

namespace Velkor::Kinematic {

using DataTypes::Matrix44;
using DataTypes::Vector3;

namespace {

const char* const kPrefix = "RobotKinematicDeltaLinear";
constexpr double kPi = 3.141592653589793;
constexpr double kRadToDeg = 57.29577951308232;
constexpr int kRails = 3;

// Tool z axis down: columns (1, 0, 0), (0, -1, 0), (0, 0, -1), translation p.
Matrix44 DownwardFrame(const Vector3& p)
{
    return Matrix44(Vector3(1.0f, 0.0f, 0.0f), Vector3(0.0f, -1.0f, 0.0f), Vector3(0.0f, 0.0f, -1.0f), p);
}

} // namespace

RobotKinematicDeltaLinear::RobotKinematicDeltaLinear()
{
    kinematicName = "RobotKinematicDeltaLinear";
    nrOfJoints = 3;
    maxJointVelocities.fill(100.0f);
    maxJointAccelerations.fill(100.0f);
    maxJointAccelerationIncs.fill(100.0f);
    accLin = 1000.0;
    accLinInc = 2000.0;
    jointLimits = {{{-5.0f, 500.0f},
                    {-5.0f, 500.0f},
                    {-5.0f, 300.0f},
                    {-179.5f, 179.5f},
                    {0.0f, 0.0f},
                    {0.0f, 0.0f},
                    {-179.5f, 179.5f},
                    {-179.5f, 179.5f},
                    {-179.5f, 179.5f}}};
    // The defaults describe valid rails: the object computes before Init too.
    PrepareKinematic();
}

RobotKinematicDeltaLinear::~RobotKinematicDeltaLinear() = default;

RobotKinematic* RobotKinematicDeltaLinear::clone() const { return new RobotKinematicDeltaLinear(*this); }

void RobotKinematicDeltaLinear::Init(const std::string& robotName_, const std::string& robotType_,
                                     const std::string& iniFile, int velocitySet_)
{
    RobotKinematic::Init(robotName_, robotType_, iniFile, velocitySet_);
    LogInfo(" ");

    Matrix44 start = pose;
    start(0, 0) = -1.0f;
    start(1, 1) = 1.0f;
    start(2, 2) = -1.0f;
    start.SetTranslation(0.0f, 0.0f, 300.0f);
    StorePose(start);

    // Reading may change the geometry, the limits and FourthAxis, so the logging, SetMinMaxValues
    // and PrepareKinematic below have to come after it.
    ReadIniFile(iniFile);

    LogInfo(FourthAxis ? "Fourth Axis is available" : "Fourth Axis is NOT available");
    LogJointLines(JointLineStyle::WithAccelerationWide);
    SetMinMaxValues(jointLimits);
    PrepareKinematic();
    LogInfo(" ");
}

void RobotKinematicDeltaLinear::ReadIniFile(const std::string& path)
{
    tinyxml2::XMLDocument doc;
    tinyxml2::XMLElement* robot = OpenRobotIniFile(doc, path, kPrefix, IniInvalidWording::NotCorrect);
    if (robot == nullptr)
        return;

    tinyxml2::XMLElement* kinematic = RequireIniElement(robot, "Kinematic", kPrefix, "54 Robot Ini not complete");
    if (kinematic == nullptr)
        return;
    bool fourth = false;
    // Read ahead of SoftwareMinMax because the count passed to ReadSoftwareMinMax depends on it. A
    // value of false leaves nrOfJoints unchanged.
    if (QueryIniAttribute(kinematic, "FourthAxis", fourth)) {
        FourthAxis = fourth;
        if (fourth)
            nrOfJoints = 4;
    }
    QueryIniAttribute(kinematic, "mountZ", mountZ);
    QueryIniAttribute(kinematic, "distZ1", distZ1);
    QueryIniAttribute(kinematic, "distZ2", distZ2);
    QueryIniAttribute(kinematic, "radius1", radius1);
    QueryIniAttribute(kinematic, "radius2", radius2);
    QueryIniAttribute(kinematic, "lengthJoint", lengthJoint);
    QueryIniAttribute(kinematic, "distJoint", distJoint);
    QueryIniAttribute(kinematic, "tcpRadius", tcpRadius);
    QueryIniAttribute(kinematic, "tcpHeight", tcpHeight);

    tinyxml2::XMLElement* linkage = RequireIniElement(robot, "Linkage", kPrefix, "55 Robot Ini not complete");
    if (linkage == nullptr)
        return;
    QueryIniAttribute(linkage, "MaxAngle", MaxAngle);

    tinyxml2::XMLElement* minMax = RequireIniElement(robot, "SoftwareMinMax", kPrefix, "55 Robot Ini not complete");
    if (minMax == nullptr)
        return;
    ReadSoftwareMinMax(minMax, FourthAxis ? 4 : 3);

    ReadIniFileVelocities(robot);
}

void RobotKinematicDeltaLinear::PrepareKinematic()
{
    for (int i = 0; i < kRails; ++i) {
        // The rail is laid out in the xz plane first and then turned into place. With the defaults
        // it runs from (250, 0, 600) to (50, 0, 400), down and inward, 282.8 mm long with
        // direction (-0.707, 0, -0.707).
        Vector3 start(radius1, 0.0f, mountZ - distZ1);
        Vector3 end(radius2, 0.0f, mountZ - distZ1 - distZ2);
        const auto direction = (end - start).Normalized();
        if (!direction)
            throw std::invalid_argument("could not prepare kinematic, vector 'linAxisDirection[" + std::to_string(i) +
                                        "]' has length 0");
        Vector3 dir = *direction;
        Vector3 offset(tcpRadius, 0.0f, tcpHeight);
        // 0, 120 and 240 degrees. All four vectors turn by the same angle, so the triangle solved
        // in ComputeOneJoint has the same shape on each rail for a tool point on the z axis.
        const float angle = 120.0f * static_cast<float>(i);
        start.RotateZDeg(angle);
        end.RotateZDeg(angle);
        dir.RotateZDeg(angle);
        offset.RotateZDeg(angle);
        linAxisStart[i] = start;
        linAxisEnd[i] = end;
        linAxisDirection[i] = dir;
        effectorJointOffset[i] = offset;
        carriagePosition[i] = start;
    }
}

float RobotKinematicDeltaLinear::ComputeOneJoint(int rail, const Vector3& p)
{
    const Vector3 v = p + effectorJointOffset[rail] - linAxisEnd[rail]; // rail end -> effector joint
    const Vector3 w = linAxisStart[rail] - linAxisEnd[rail];            // rail end -> rail start
    const float lengthV = v.Length();
    const float lengthW = w.Length();
    // An effector joint exactly on the rail end leaves the angle between v and w undefined and
    // would divide by zero below.
    if (lengthV == 0.0f)
        throw std::invalid_argument("targetPos[" + std::to_string(rail) + "] - linAxisEnd[" + std::to_string(rail) +
                                    "] is 0");
    if (lengthW == 0.0f)
        throw std::invalid_argument("linAxisStart[" + std::to_string(rail) + "] - linAxisEnd[" +
                                    std::to_string(rail) + "] is 0");

    // The rod has to be at least as long as the distance from the rail end to the effector joint.
    // That also keeps beta at or below 90 degrees, so the arcsine picks the right one of two
    // possible angles.
    const float d = lengthV;
    if (lengthJoint < d)
        throw OutOfReachException();

    // Triangle rail end - effector joint - carriage: alpha at the rail end
    // (the true angle between v and w), beta at the carriage, gamma at the
    // effector joint; x is the carriage's distance from the rail end.
    const double cosine = std::clamp(static_cast<double>(Vector3::Dot(v, w)) /
                                         (static_cast<double>(lengthV) * static_cast<double>(lengthW)),
                                     -1.0, 1.0);
    const float alpha = static_cast<float>(std::acos(cosine));
    // Law of sines: beta lies opposite d and alpha opposite the rod. The angles are in radians
    // here, unlike the degrees used for A4.
    const float beta = static_cast<float>(std::asin(std::sin(static_cast<double>(alpha)) / lengthJoint * d));
    const float gamma = static_cast<float>(kPi - beta - alpha);
    const double l = lengthJoint;
    // Law of cosines for the side opposite gamma. A square of 0 puts the carriage exactly on the
    // rail end and is refused as well.
    const double x2 = static_cast<double>(d) * d + l * l - 2.0 * d * l * std::cos(static_cast<double>(gamma));
    if (x2 <= 0.0)
        throw OutOfReachException();

    // x is measured from the rail end but joint values count from the start. A carriage before the
    // start, x longer than the rail, therefore gives a negative value.
    const float joint = static_cast<float>(static_cast<double>(lengthW) - std::sqrt(x2));
    // Keeps the carriage in step with the returned value, so ForwardKin and Fitness can be called
    // afterwards without SetJoints. This write is why the method and InverseKin are not const.
    carriagePosition[rail] = linAxisStart[rail] + linAxisDirection[rail] * joint;
    return joint;
}

void RobotKinematicDeltaLinear::ForwardKin(const JointArray& q, Matrix44* result) const
{
    // Moving each carriage back by its effector joint offset makes all three rods end in the tool
    // point itself, so that point is where the three spheres meet. With all default carriages at
    // 40.6 the centres lie 191.3 from the z axis at height 551.3, and the lower point is 551.3 -
    // sqrt(400*400 - 191.3*191.3) = 200, the height ComputeOneJoint started from.
    Vector3 centres[kRails];
    for (int i = 0; i < kRails; ++i)
        centres[i] = carriagePosition[i] - effectorJointOffset[i];
    const Vector3 p = Trilateration(centres[0], centres[1], centres[2], lengthJoint, lengthJoint, lengthJoint);

    Matrix44 frame = DownwardFrame(p);
    if (FourthAxis) {
        // The turn acts about the tool's own z axis through the tool point, so it changes the
        // orientation and leaves the translation alone.
        Matrix44 turn;
        turn.SetRotationDeg(Matrix44::Z, q[3]);
        frame = turn * frame; // frame . Rz(q3)
    }
    *result = tool.toolFrame * frame; // frame . tool
}

// Of the two common points the upper one is dropped: the platform hangs below the carriages. The
// two variants that follow make the same choice.
Vector3 RobotKinematicDeltaLinear::Trilateration(Vector3 p1, Vector3 p2, Vector3 p3, float r1, float r2,
                                                 float r3) const
{
    Vector3 lower;
    Vector3 upper;
    ThreeSphereIntersection::Solve(p1, p2, p3, r1, r2, r3, lower, upper);
    return lower;
}

Vector3 RobotKinematicDeltaLinear::TrilaterationSameZHeight(const Vector3& p1, const Vector3& p2, const Vector3& p3,
                                                            const float& r1, const float& r2, const float& r3) const
{
    Vector3 lower;
    Vector3 upper;
    ThreeSphereIntersection::SameHeight(p1, p2, p3, r1, r2, r3, lower, upper);
    return lower;
}

Vector3 RobotKinematicDeltaLinear::TrilaterationDifferentZHeight(const Vector3& p1, const Vector3& p2,
                                                                 const Vector3& p3, const float& r1, const float& r2,
                                                                 const float& r3) const
{
    Vector3 lower;
    Vector3 upper;
    ThreeSphereIntersection::DifferentHeight(p1, p2, p3, r1, r2, r3, lower, upper);
    return lower;
}

// Works on the target as given: the travel of the linear external axes is not removed, and q[3] is
// not computed even with FourthAxis.
void RobotKinematicDeltaLinear::InverseKin(const Matrix44& target, JointArray& q)
{
    const Matrix44 flange = tool.inverseToolFrame * target; // target . tool^-1
    const Vector3 p = flange.GetTranslation();
    for (int i = 0; i < kRails; ++i)
        q[i] = ComputeOneJoint(i, p);
}

// Root of the summed squares of the three rod errors, 0 when all rods fit. Errors of 3, -4 and 0
// mm give 5. It measures against carriagePosition, so those have to belong to the pose being
// tested.
float RobotKinematicDeltaLinear::Fitness(const JointArray& /*q*/, const Vector3& p) const
{
    double sum = 0.0;
    for (int i = 0; i < kRails; ++i) {
        const double error =
            static_cast<double>((p + effectorJointOffset[i] - carriagePosition[i]).Length()) - lengthJoint;
        sum += error * error;
    }
    return static_cast<float>(std::sqrt(sum));
}

void RobotKinematicDeltaLinear::CheckLinkages(const JointArray& /*q*/, const Vector3& /*p*/) const {}

void RobotKinematicDeltaLinear::SetJoints(const JointArray& userJoints, bool check)
{
    JointArray q;
    UserToInternal(userJoints, q);
    if (check)
        CheckJoints(q);

    // ForwardKin uses q for A4 alone and takes the rails from carriagePosition, so the carriages
    // are placed first.
    for (int i = 0; i < kRails; ++i)
        carriagePosition[i] = linAxisStart[i] + linAxisDirection[i] * q[i];
    Matrix44 newPose;
    ForwardKin(q, &newPose);
    // ForwardKin knows nothing of the linear external axes, so their travel is added afterwards.
    // SetPosition removes it before solving.
    AddLinearAxisPositionOffset(q, newPose);
    if (check)
        CheckVirtualBox(newPose.GetTranslation(), pose.GetTranslation());

    StorePose(newPose);
    // Copies 3 joints, or 4 with the fourth axis; the cap of 6 keeps this loop off entries 6 to 8,
    // which are copied separately.
    const unsigned int count = std::min(nrOfJoints, 6u);
    for (unsigned int i = 0; i < count; ++i)
        joints[i] = q[i];
    for (int i = 6; i < 9; ++i)
        joints[i] = q[i];
}

void RobotKinematicDeltaLinear::SetPosition(const Matrix44& target, JointArray& userJoints)
{
    RefuseNonFiniteTarget(target, nullptr);
    CheckVirtualBox(target.GetTranslation(), pose.GetTranslation());

    JointArray q{};
    // A working copy: the rails are solved without the external travel, while the box check and
    // the stored pose use the target as it was passed in.
    Matrix44 carried = target;
    SubtractLinearAxisPositionOffset(userJoints, carried);
    // Takes the same steps as InverseKin, but keeps the whole flange frame because its rotation is
    // needed for A4 below.
    const Matrix44 flange = tool.inverseToolFrame * carried; // carried . tool^-1
    const Vector3 p = flange.GetTranslation();
    for (int i = 0; i < kRails; ++i)
        q[i] = ComputeOneJoint(i, p);
    for (int i = 6; i < 9; ++i)
        q[i] = userJoints[i];

    if (FourthAxis) {
        // A4 turns the flange's x axis by -A4 about the base z axis.
        const double phi = std::atan2(static_cast<double>(flange(1, 0)), static_cast<double>(flange(0, 0))) * kRadToDeg;
        // The flange x axis is (cos A4, -sin A4, 0). For A4 = 30 that is (0.866, -0.5, 0), phi is
        // -30 and the sign change gives 30 again. A phi of 180 becomes -180 and is moved to +180.
        double a4 = -phi;
        if (a4 <= -180.0)
            a4 += 360.0;
        else if (a4 > 180.0)
            a4 -= 360.0;
        q[3] = static_cast<float>(a4);
        JointArray seed;
        UserToInternal(userJoints, seed);
        // The mask has just bit 3 set, matching q[3]. The call comes before CheckJoints so that
        // the value checked is the one stored.
        NearestTurns(q, seed, 0x8);
    }
    CheckJoints(q);

    StorePose(target);
    // Without FourthAxis q[3] is still the 0 it was initialised with, and that is what gets
    // stored.
    for (int i = 0; i <= 3; ++i)
        joints[i] = q[i];
    for (int i = 6; i < 9; ++i)
        joints[i] = q[i];
}

} // namespace Velkor::Kinematic
