/*
 * Converts between joint values and tool pose for an arm with a vertical lift, two horizontal
 * links and an optional fourth rotary joint, with the flange facing down. Init sets defaults, lets
 * ReadIniFile replace them with the robot's own geometry and limits, and then passes the limits
 * on. SetJoints goes from joints through ForwardKin to a stored pose and records the elbow side;
 * SetPosition goes the other way through InverseKin, which solves on that side. The fourthAxis
 * flag switches both directions between a three-joint and a four-joint chain.
 */
#include "kinematics/RobotKinematicSCARALRRR.h"

#include <cmath>

#include <tinyxml2.h>

#include "foundation/Log.h"
#include "foundation/StateSingleton.h"
#include "kinematics/PlanarTwoLinkSolution.h"

namespace Velkor::Kinematic {

using DataTypes::Matrix44;

namespace {
const char* const kPrefix = "RobotKinematicSCARALRRR";
} // namespace

RobotKinematicSCARALRRR::RobotKinematicSCARALRRR()
{
    kinematicName = "RobotKinematicSCARALRRR";
    nrOfJoints = 4;
    joints = {100.0f, 30.0f, -40.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f};
    brandTrafoZOffset = 0.0f;
    brandTrafoJointOffsets = {0.0f, 0.0f, 90.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f};
    brandTrafoJointDirections = {1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f};
}

RobotKinematicSCARALRRR::~RobotKinematicSCARALRRR() = default;

RobotKinematic* RobotKinematicSCARALRRR::clone() const { return new RobotKinematicSCARALRRR(*this); }

void RobotKinematicSCARALRRR::Init(const std::string& robotName_, const std::string& robotType_,
                                   const std::string& iniFile, int velocitySet_)
{
    RobotKinematic::Init(robotName_, robotType_, iniFile, velocitySet_);
    LogInfo(" ");
    Log::instance()->addInternal(Logging::INFO, "ScaraLRRR %s / %s  - Kinematic Data: ", robotName, robotType);

    Matrix44 start = pose;
    start(0, 0) = 1.0f;
    start(1, 1) = 1.0f;
    start(2, 2) = 1.0f;
    start.SetTranslation(400.0f, 50.0f, 300.0f);
    StorePose(start);

    // Defaults go in before ReadIniFile, because that function returns early on an incomplete file
    // and whatever it did not reach keeps these values.
    for (auto& limit : jointLimits)
        limit = {-150.0f, 150.0f};
    maxJointVelocities.fill(20.0f);
    maxJointAccelerations.fill(100.0f);

    ReadIniFile(iniFile);

    LogInfo("Nr of joints: " + std::to_string(static_cast<long long>(nrOfJoints) + nrOfExternalAxes));
    LogJointLines();
    SetMinMaxValues(jointLimits);
    Log::instance()->addInternal(Logging::INFO,
                                 "Kinematic length: hbase %.1lf, distx1 %.1lf, radius1 %.1lf, radius2 %.1lf, radius3 %.1lf",
                                 hbase, distx1, radius1, radius2, radius3);
    LogInfo(" ");
    reachReportFlag = false;
}

void RobotKinematicSCARALRRR::ReadIniFile(const std::string& path)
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
    QueryIniAttribute(kinematic, "radius1", radius1);
    QueryIniAttribute(kinematic, "radius2", radius2);
    QueryIniAttribute(kinematic, "radius3", radius3);
    QueryIniAttribute(kinematic, "distz1", distz1);
    QueryIniAttribute(kinematic, "distz2", distz2);
    QueryIniAttribute(kinematic, "distz3", distz3);
    QueryIniAttribute(kinematic, "FourthAxis", fourthAxis);
    nrOfJoints = fourthAxis ? 4 : 3;

    // This kind reports a missing SoftwareMinMax at ERROR, and still stops.
    tinyxml2::XMLElement* minMax = robot->FirstChildElement("SoftwareMinMax");
    if (minMax == nullptr) {
        Log::addError(std::string(kPrefix) + ": line SoftwareMinMax not found in robot ini file!");
        StateSingleton::SetOpModeSeriousFail("55 Robot Ini not complete");
        return;
    }
    // Four slots are read even when fourthAxis is false and nrOfJoints is 3.
    ReadSoftwareMinMax(minMax, 4);

    ReadIniFileVelocities(robot);

    tinyxml2::XMLElement* brand =
        RequireIniElement(robot, "ManufacturerJointConfig", kPrefix, "58 Robot Ini not complete");
    if (brand == nullptr)
        return;
    ReadManufacturerJointConfig(brand, 4, kPrefix);
}

// Builds one frame per link and multiplies from the tool back to the base. The lift q[0] is a
// length and enters the height of the first frame, while the other slots are angles. With the
// default hbase, a lift of 100 puts the A2 frame at 200 + 100 = 300.
void RobotKinematicSCARALRRR::ForwardKin(const JointArray& q, Matrix44& result) const
{
    using Chain = PlanarTwoLinkSolution;
    const Matrix44 t1 = Chain::Link(distx1, 0.0f, hbase + q[0], Matrix44::Z, q[1]);
    const Matrix44 t2 = Chain::Link(radius1, 0.0f, distz1, Matrix44::Z, q[2]);
    // t1 . t2 . ... . tool (a * b applies a, then b). Both chains end in the
    // last link's frame turned half a turn about its x axis: flange z down.
    if (fourthAxis) {
        const Matrix44 t3 = Chain::Link(radius2, 0.0f, distz2, Matrix44::Z, q[3]);
        // Half turns about y and then z add up to one half turn about x, so x stays on the link
        // while z flips to point down.
        const Matrix44 t4 = Chain::Link(radius3, 0.0f, distz3, Matrix44::Y, 180.0);
        const Matrix44 t5 = Chain::Link(0.0f, 0.0f, 0.0f, Matrix44::Z, 180.0);
        result = tool.toolFrame * t5 * t4 * t3 * t2 * t1;
    } else {
        // The quarter turn lays z along the link, the half turn spins about that direction, and
        // the turn back restores the axes: the net effect is again a half turn about x.
        const Matrix44 t3 = Chain::Link(radius2, 0.0f, distz2, Matrix44::Y, 90.0);
        const Matrix44 t4 = Chain::Link(0.0f, 0.0f, 0.0f, Matrix44::Z, 180.0);
        const Matrix44 t5 = Chain::Link(0.0f, 0.0f, 0.0f, Matrix44::Y, -90.0);
        result = tool.toolFrame * t5 * t4 * t3 * t2 * t1;
    }
}

void RobotKinematicSCARALRRR::SetJoints(const JointArray& userJoints, bool check)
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
    // An A3 of 200 degrees is the same arm posture as -160, so the sign is taken after wrapping
    // and the flag becomes true.
    elbowFlag = HalfTurnAngle(q[2]) < 0.0f; // limits may let the elbow turn past a half turn
}

// Finds the point above which the two arm links end, reads the lift from its height, solves A2 and
// A3 in the plane and gives A4 the heading that is left. A tilt of the flange has no influence. If
// SolveOrThrow throws, q has not been written yet.
void RobotKinematicSCARALRRR::InverseKin(const Matrix44& flange, JointArray& q)
{
    const float px = flange(0, 3);
    const float py = flange(1, 3);
    const float pz = flange(2, 3);

    float wx = px;
    float wy = py;
    float wz = pz;
    double phi = 0.0;
    if (fourthAxis) {
        // The flange's x axis points along the last link, phi degrees from the
        // base x axis. The A4 axis point lies back from the flange by the last
        // link: W = p - Rz(phi) * (radius3, 0, distz3).
        const double phiRad = std::atan2(static_cast<double>(flange(1, 0)), static_cast<double>(flange(0, 0)));
        phi = phiRad * PlanarTwoLinkSolution::RadToDeg;
        wx = static_cast<float>(px - std::cos(phiRad) * radius3);
        wy = static_cast<float>(py - std::sin(phiRad) * radius3);
        wz = pz - distz3;
    }
    // Inverts the height sum of ForwardKin: with default geometry and no fourth joint, a flange at
    // 300 gives 300 - 200 - 0 - 0 = 100.
    const float lift = wz - hbase - distz1 - distz2;

    float first = 0.0f;
    float second = 0.0f;
    PlanarTwoLinkSolution::SolveOrThrow(wx, wy, distx1, radius1, radius2, elbowFlag, reachReportFlag, first,
                                        second);

    double fourth = 0.0;
    if (fourthAxis) {
        // Into (-180, 180].
        fourth = phi - first - second;
        // The heading phi is the sum of A2, A3 and A4. With phi -170, A2 60 and A3 40, A4 starts
        // at -270 and one added turn makes it 90.
        while (fourth > 180.0)
            fourth -= 360.0;
        while (fourth <= -180.0)
            fourth += 360.0;
    }
    q[0] = lift;
    q[1] = first;
    q[2] = second;
    q[3] = static_cast<float>(fourth);
}

void RobotKinematicSCARALRRR::SetPosition(const Matrix44& target, JointArray& userJoints)
{
    RefuseNonFiniteTarget(target, &reachReportFlag);
    CheckVirtualBox(target.GetTranslation(), pose.GetTranslation());

    Matrix44 shifted = target;
    SubtractLinearAxisPositionOffset(userJoints, shifted);
    const Matrix44 flange = tool.inverseToolFrame * shifted;

    JointArray q{};
    InverseKin(flange, q);
    JointArray seed;
    UserToInternal(userJoints, seed);
    // Bits 1 to 3 of 0xe select A2 to A4, bits 1 and 2 of 0x6 only A2 and A3. Bit 0 stays clear
    // because the lift is a length, to which full turns do not apply.
    NearestTurns(q, seed, fourthAxis ? 0xeu : 0x6u); // the rotary joints
    q[6] = userJoints[6];
    q[7] = userJoints[7];
    q[8] = userJoints[8];
    CheckJoints(q);

    // The requested target is kept as the pose.
    StorePoseAndJoints(target, q);
    reachReportFlag = false;
}

} // namespace Velkor::Kinematic
