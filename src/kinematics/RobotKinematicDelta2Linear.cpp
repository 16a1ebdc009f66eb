/*
 * Converts between the positions of two carriages on rails and the tool pose in the xz plane.
 * PrepareKinematic turns the geometry, built in or read from the ini file, into rail starts, ends
 * and unit directions that both conversions rely on. SetJoints places the carriages and lets
 * ForwardKin intersect the two rod circles; SetPosition lets InverseKin intersect the rails with a
 * rod circle about the effector joint. ForwardKin reads carriagePosition and not its joint
 * argument, so the carriages have to be placed before it is called.
 */
#include "kinematics/RobotKinematicDelta2Linear.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include <tinyxml2.h>

#include "foundation/Log.h"

namespace Velkor::Kinematic {

using DataTypes::Matrix44;
using DataTypes::Vector3;

namespace {

const char* const kPrefix = "RobotKinematicDelta2Linear";
constexpr int kRails = 2;

} // namespace

RobotKinematicDelta2Linear::RobotKinematicDelta2Linear()
{
    kinematicName = "RobotKinematicDelta2Linear";
    nrOfJoints = 2;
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

RobotKinematicDelta2Linear::~RobotKinematicDelta2Linear() = default;

RobotKinematic* RobotKinematicDelta2Linear::clone() const { return new RobotKinematicDelta2Linear(*this); }

void RobotKinematicDelta2Linear::Init(const std::string& robotName_, const std::string& robotType_,
                                      const std::string& iniFile, int velocitySet_)
{
    RobotKinematic::Init(robotName_, robotType_, iniFile, velocitySet_);
    LogInfo(" ");
    Log::instance()->addInternal(Logging::INFO, "RKDelta2Linear %s / %s  - Kinematic Data: ", robotName, robotType);

    // Start pose with the tool z axis pointing down, 300 mm above the base origin. Elements not
    // set here stay as they were in pose.
    Matrix44 start = pose;
    start(0, 0) = -1.0f;
    start(1, 1) = 1.0f;
    start(2, 2) = -1.0f;
    start.SetTranslation(0.0f, 0.0f, 300.0f);
    StorePose(start);

    ReadIniFile(iniFile);

    LogJointLines(JointLineStyle::WithAccelerationWide);
    SetMinMaxValues(jointLimits);
    // Has to follow ReadIniFile: the constructor built the rails from the default geometry, and
    // new values would otherwise not reach the rail vectors. It also puts the carriages back to
    // the rail starts.
    PrepareKinematic();
    LogInfo(" ");
}

// Members are overwritten in place, section by section. A section that comes back null ends the
// reading, so what was read before it stays in force and what follows, such as limits and
// velocities, keeps its earlier value.
void RobotKinematicDelta2Linear::ReadIniFile(const std::string& path)
{
    tinyxml2::XMLDocument doc;
    tinyxml2::XMLElement* robot = OpenRobotIniFile(doc, path, kPrefix, IniInvalidWording::NotCorrect);
    if (robot == nullptr)
        return;

    tinyxml2::XMLElement* kinematic = RequireIniElement(robot, "Kinematic", kPrefix, "54 Robot Ini not complete");
    if (kinematic == nullptr)
        return;
    QueryIniAttribute(kinematic, "mountZ", mountZ);
    QueryIniAttribute(kinematic, "railLUX", railLUX);
    QueryIniAttribute(kinematic, "railLUZ", railLUZ);
    QueryIniAttribute(kinematic, "railLDX", railLDX);
    QueryIniAttribute(kinematic, "railLDZ", railLDZ);
    QueryIniAttribute(kinematic, "railRUX", railRUX);
    QueryIniAttribute(kinematic, "railRUZ", railRUZ);
    QueryIniAttribute(kinematic, "railRDX", railRDX);
    QueryIniAttribute(kinematic, "railRDZ", railRDZ);
    QueryIniAttribute(kinematic, "distStab", distStab);
    QueryIniAttribute(kinematic, "connDepth", connDepth);
    QueryIniAttribute(kinematic, "lengthJoint", lengthJoint);
    QueryIniAttribute(kinematic, "tcpLeft", tcpLeft);
    QueryIniAttribute(kinematic, "tcpRight", tcpRight);
    QueryIniAttribute(kinematic, "tcpHeight", tcpHeight);

    tinyxml2::XMLElement* minMax = RequireIniElement(robot, "SoftwareMinMax", kPrefix, "55 Robot Ini not complete");
    if (minMax == nullptr)
        return;
    ReadSoftwareMinMax(minMax, 2);

    ReadIniFileVelocities(robot);
}

void RobotKinematicDelta2Linear::PrepareKinematic()
{
    // This is already end minus start, because the left rail lies at negative x. With the defaults
    // it is (100 - 250, 0, 200 - 50) = (-150, 0, 150): a rail of 212.1 mm that rises outward,
    // direction (-0.707, 0, 0.707).
    const auto left = Vector3(railLUX - railLDX, 0.0f, railLUZ - railLDZ).Normalized();
    if (!left)
        throw std::invalid_argument("could not prepare kinematic, linAxisDirection[0] has length 0");
    linAxisStart[0] = Vector3(-railLUX, 0.0f, mountZ - railLUZ);
    linAxisEnd[0] = Vector3(-railLDX, 0.0f, mountZ - railLDZ);
    linAxisDirection[0] = *left;
    carriagePosition[0] = linAxisStart[0];

    // The x difference is the other way round than on the left, since the right rail uses its x
    // values without negation.
    const auto right = Vector3(railRDX - railRUX, 0.0f, railRUZ - railRDZ).Normalized();
    if (!right)
        throw std::invalid_argument("could not prepare kinematic, linAxisDirection[1] has length 0");
    linAxisStart[1] = Vector3(railRUX, 0.0f, mountZ - railRUZ);
    linAxisEnd[1] = Vector3(railRDX, 0.0f, mountZ - railRDZ);
    linAxisDirection[1] = *right;
    carriagePosition[1] = linAxisStart[1];
}

int RobotKinematicDelta2Linear::FindCircleCircleIntersections(const Vector3& c0, float r0, const Vector3& c1,
                                                              float r1, Vector3* s1, Vector3* s2) const
{
    const float dx = c0.x - c1.x;
    const float dz = c0.z - c1.z;
    const double d = std::sqrt(static_cast<double>(dx * dx + dz * dz));
    // Two circles meet when d lies between the difference and the sum of their radii. Coincident
    // circles would pass that test with d = 0, but they have no definite points and would cause a
    // division by zero below, so they count as no intersection.
    const double sum = static_cast<double>(r0) + r1;
    // Written so that a non-number anywhere gives no intersection.
    if (!(sum >= d) || !(std::fabs(static_cast<double>(r0) - r1) <= d) || (d == 0.0 && r0 == r1) ||
        !std::isfinite(d) || !std::isfinite(sum)) {
        *s1 = Vector3();
        *s2 = Vector3();
        return 0;
    }

    // Distance from c0 toward c1 to the line through both intersections, from r0*r0 - a*a = r1*r1
    // - (d - a)*(d - a). With the default carriages at their rail starts, (-100, 560) and (100,
    // 560), and rods of 400, d is 200, a is 100 and h is 387.3, so the points lie at x = 0 with z
    // = 172.7 and z = 947.3.
    const double a = (static_cast<double>(r0) * r0 - static_cast<double>(r1) * r1 + d * d) / (2.0 * d);
    // Rounding can leave a tiny negative square at a tangent.
    const double h = std::sqrt(std::max(0.0, static_cast<double>(r0) * r0 - a * a));
    const double ux = (static_cast<double>(c1.x) - c0.x) / d;
    const double uz = (static_cast<double>(c1.z) - c0.z) / d;
    const double footX = c0.x + a * ux;
    const double footZ = c0.z + a * uz;
    *s1 = Vector3(static_cast<float>(footX + h * uz), 0.0f, static_cast<float>(footZ - h * ux));
    *s2 = Vector3(static_cast<float>(footX - h * uz), 0.0f, static_cast<float>(footZ + h * ux));
    // When the circles touch from outside, h is 0 up to rounding, so s1 and s2 both hold the
    // touching point although 1 is returned.
    return sum == d ? 1 : 2;
}

int RobotKinematicDelta2Linear::FindLineCircleIntersections(const Vector3& centre, float r, const Vector3& p0,
                                                            const Vector3& p1, Vector3* s1, Vector3* s2) const
{
    // Points on the line are p0 + t * (p1 - p0); put into the circle equation they give A*t*t +
    // B*t + C = 0. t is not held to 0..1, so the rail counts as an endless line and hits before
    // its start or past its end are returned too.
    const double dx = static_cast<double>(p1.x) - p0.x;
    const double dz = static_cast<double>(p1.z) - p0.z;
    const double A = dx * dx + dz * dz;
    const double ox = static_cast<double>(p0.x) - centre.x;
    const double oz = static_cast<double>(p0.z) - centre.z;
    const double B = 2.0 * (ox * dx + oz * dz);
    const double C = ox * ox + oz * oz - static_cast<double>(r) * r;
    const double D = B * B - 4.0 * A * C;
    // Written so that a non-number anywhere gives no intersection.
    if (!(A > 1e-7) || !(D >= 0.0) || !std::isfinite(D)) {
        *s1 = Vector3();
        *s2 = Vector3();
        return 0;
    }
    if (D == 0.0) {
        const double t = -B / (2.0 * A);
        *s1 = Vector3(static_cast<float>(p0.x + t * dx), 0.0f, static_cast<float>(p0.z + t * dz));
        *s2 = Vector3();
        return 1;
    }
    const double root = std::sqrt(D);
    // A is positive here, so t1 is the larger root and s1 lies further along the direction from p0
    // to p1.
    const double t1 = (-B + root) / (2.0 * A);
    const double t2 = (-B - root) / (2.0 * A);
    *s1 = Vector3(static_cast<float>(p0.x + t1 * dx), 0.0f, static_cast<float>(p0.z + t1 * dz));
    *s2 = Vector3(static_cast<float>(p0.x + t2 * dx), 0.0f, static_cast<float>(p0.z + t2 * dz));
    return 2;
}

void RobotKinematicDelta2Linear::ForwardKin(const JointArray& /*q*/, Matrix44* result) const
{
    Vector3 s1;
    Vector3 s2;
    if (FindCircleCircleIntersections(carriagePosition[0], lengthJoint, carriagePosition[1], lengthJoint, &s1,
                                      &s2) == 0)
        throw OutOfReachException();
    const Vector3 joint = s1.z < s2.z ? s1 : s2; // the lower point

    Matrix44 frame(Vector3(1.0f, 0.0f, 0.0f), Vector3(0.0f, -1.0f, 0.0f), Vector3(0.0f, 0.0f, -1.0f), joint);
    // Steps from the effector joint to the tool point, before the tool frame is applied: with the
    // defaults a joint at x = 0, z = 172.7 gives x = 10, z = 152.7. InverseKin undoes both
    // offsets.
    frame(0, 3) += tcpLeft;
    frame(2, 3) -= tcpHeight;
    *result = tool.toolFrame * frame; // frame . tool
}

void RobotKinematicDelta2Linear::InverseKin(const Matrix44& target, JointArray& q) const
{
    const Matrix44 flange = tool.inverseToolFrame * target; // target . tool^-1
    const Vector3 joint(flange(0, 3) - tcpLeft, flange(1, 3), flange(2, 3) + tcpHeight);
    for (int i = 0; i < kRails; ++i) {
        Vector3 s1;
        Vector3 s2;
        // With a single hit s2 is the zero vector and no point of the rail, which is why n is
        // tested before the heights are compared.
        const int n = FindLineCircleIntersections(joint, lengthJoint, linAxisStart[i], linAxisEnd[i], &s1, &s2);
        if (n == 0)
            throw OutOfReachException();
        // The carriage above the effector joint, as the forward kinematics
        // assumes; on equal heights the one nearer the rail start.
        const Vector3 carriage = (n == 1 || s1.z > s2.z) ? s1 : s2;
        // Signed distance from the rail start, negative for a hit before it; judging the range is
        // left to the joint check in SetPosition. For an effector joint at x = 0, z = 172.7 the
        // default left rail is hit at t = 0 and t = -3.25, heights 560 and 72.7. The upper hit is
        // taken and q[0] is 0, matching the forward example.
        q[i] = Vector3::Dot(carriage - linAxisStart[i], linAxisDirection[i]);
    }
}

void RobotKinematicDelta2Linear::SetJoints(const JointArray& userJoints, bool check)
{
    JointArray q;
    UserToInternal(userJoints, q);
    if (check)
        CheckJoints(q);

    // ForwardKin takes the carriages from here, so this loop has to run first. q[0] = 100 moves
    // the default left carriage from x = -100, z = 560 to x = -170.7, z = 630.7.
    for (int i = 0; i < kRails; ++i)
        carriagePosition[i] = linAxisStart[i] + linAxisDirection[i] * q[i];
    Matrix44 newPose;
    ForwardKin(q, &newPose);
    // A tool with a y offset would bring a y value into the pose, while SetPosition accepts
    // nothing but 0.
    newPose(1, 3) = 0.0f;
    if (check)
        CheckVirtualBox(newPose.GetTranslation(), pose.GetTranslation());

    // ForwardKin has succeeded by now, so rods that cannot meet leave the stored pose and joints
    // as they were.
    StorePose(newPose);
    joints[0] = q[0];
    joints[1] = q[1];
    for (int i = 6; i < 9; ++i)
        joints[i] = q[i];
}

void RobotKinematicDelta2Linear::SetPosition(const Matrix44& target, JointArray& userJoints)
{
    RefuseNonFiniteTarget(target, nullptr);
    // An exact comparison: even a tiny y left over from rounding is refused.
    if (target(1, 3) != 0.0f)
        throw std::runtime_error("Kinematics Error Delta2: Y motion is not allowed");
    // Takes the previous pose as its second argument, so it has to run before StorePose.
    CheckVirtualBox(target.GetTranslation(), pose.GetTranslation());

    JointArray q{};
    InverseKin(target, q);
    for (int i = 6; i < 9; ++i)
        q[i] = userJoints[i];
    CheckJoints(q);

    StorePose(target);
    // q began as zeros and InverseKin fills the first two entries, so joints 2 and 3 are stored as
    // 0. userJoints is not written; the result is in joints.
    for (int i = 0; i <= 3; ++i)
        joints[i] = q[i];
    for (int i = 6; i < 9; ++i)
        joints[i] = q[i];
}

} // namespace Velkor::Kinematic
