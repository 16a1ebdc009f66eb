/*
 * Computes poses and joint values for an arm with a vertical lift, two horizontal links and an
 * optional fourth rotary joint, whose flange looks outwards along the last link. After Init has
 * loaded the configuration, SetJoints runs ForwardKin and SetPosition runs InverseKin, and both
 * end by storing a pose together with internal joint values. They are linked by elbowFlag, which
 * SetJoints derives from A3 and InverseKin hands to the two-link solver. The tool frame is applied
 * in ForwardKin and removed inside InverseKin, so both work on tool poses.
 */
#include "kinematics/RobotKinematicSCARARRLR.h"

#include <cmath>

#include <tinyxml2.h>

#include "foundation/Log.h"
#include "kinematics/PlanarTwoLinkSolution.h"

namespace Velkor::Kinematic {

using DataTypes::Matrix44;

namespace {
const char* const kPrefix = "RobotKinematicSCARARRLR";
} // namespace

RobotKinematicSCARARRLR::RobotKinematicSCARARRLR()
{
    kinematicName = "RobotKinematicSCARARRLR";
    nrOfJoints = 4;
    joints = {100.0f, 30.0f, -40.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f};
    brandTrafoZOffset = 0.0f;
    brandTrafoJointOffsets = {0.0f, 0.0f, 90.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f};
    brandTrafoJointDirections = {1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f};
}

RobotKinematicSCARARRLR::~RobotKinematicSCARARRLR() = default;

RobotKinematic* RobotKinematicSCARARRLR::clone() const { return new RobotKinematicSCARARRLR(*this); }

void RobotKinematicSCARARRLR::Init(const std::string& robotName_, const std::string& robotType_,
                                   const std::string& iniFile, int velocitySet_)
{
    RobotKinematic::Init(robotName_, robotType_, iniFile, velocitySet_);
    LogInfo(" ");
    // This kind logs no header line.

    Matrix44 start = pose;
    // This start pose is set directly instead of being computed from the joints. The first
    // SetJoints or SetPosition that succeeds replaces pose and joints together; until then it is
    // the previous position handed to CheckVirtualBox.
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
    SetMinMaxValues(jointLimits);
    Log::instance()->addInternal(Logging::INFO,
                                 "Kinematic length: hbase %.1lf, distx1 %.1lf, radius1 %.1lf, radius2 %.1lf, radius3 %.1lf",
                                 hbase, distx1, radius1, radius2, radius3);
    LogInfo(" ");
    reachReportFlag = false;
}

// Reads in stages and returns at the first missing element, keeping what was read so far. Without
// SoftwareMinMax, for example, the new geometry and joint count stay in force, but velocities and
// manufacturer settings are not read.
void RobotKinematicSCARARRLR::ReadIniFile(const std::string& path)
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
    QueryIniAttribute(kinematic, "FourthAxis", fourthAxis);
    // The joint count follows from the flag, so Init logs it only after this function has run.
    nrOfJoints = fourthAxis ? 4 : 3;

    tinyxml2::XMLElement* minMax = RequireIniElement(robot, "SoftwareMinMax", kPrefix, "55 Robot Ini not complete");
    if (minMax == nullptr)
        return;
    ReadSoftwareMinMax(minMax, 4);

    ReadIniFileVelocities(robot);

    tinyxml2::XMLElement* brand =
        RequireIniElement(robot, "ManufacturerJointConfig", kPrefix, "58 Robot Ini not complete");
    if (brand == nullptr)
        return;
    ReadManufacturerJointConfig(brand, 4, kPrefix);
}

void RobotKinematicSCARARRLR::ForwardKin(const JointArray& q, Matrix44& result) const
{
    using Chain = PlanarTwoLinkSolution;
    const Matrix44 t1 = Chain::Link(distx1, 0.0f, hbase + q[0], Matrix44::Z, q[1]);
    const Matrix44 t2 = Chain::Link(radius1, 0.0f, 0.0f, Matrix44::Z, q[2]);
    // t1 . t2 . ... . tool (a * b applies a, then b)
    if (fourthAxis) {
        const Matrix44 t3 = Chain::Link(radius2, 0.0f, 0.0f, Matrix44::Z, q[3]);
        // A quarter turn about y puts the flange z axis on the link's x axis. InverseKin relies on
        // this when it steps back along the third column of the flange matrix.
        const Matrix44 t4 = Chain::Link(radius3, 0.0f, 0.0f, Matrix44::Y, 90.0);
        result = tool.toolFrame * t4 * t3 * t2 * t1;
    } else {
        const Matrix44 t3 = Chain::Link(radius2, 0.0f, 0.0f, Matrix44::Y, 90.0);
        result = tool.toolFrame * t3 * t2 * t1;
    }
}

void RobotKinematicSCARARRLR::SetJoints(const JointArray& userJoints, bool check)
{
    JointArray q;
    UserToInternal(userJoints, q);
    // With check set, the joint limits and the virtual box are both tested before anything is
    // stored; with check false neither test runs.
    if (check)
        CheckJoints(q);

    Matrix44 newPose;
    ForwardKin(q, newPose);
    AddLinearAxisPositionOffset(q, newPose);
    if (check)
        CheckVirtualBox(newPose.GetTranslation(), pose.GetTranslation());

    StorePoseAndJoints(newPose, q);
    elbowFlag = HalfTurnAngle(q[2]) < 0.0f; // limits may let the elbow turn past a half turn
}

void RobotKinematicSCARARRLR::InverseKin(const Matrix44& target, JointArray& q)
{
    const Matrix44 flange = tool.inverseToolFrame * target;
    const float px = flange(0, 3);
    const float py = flange(1, 3);
    const float pz = flange(2, 3);

    float wx = px;
    float wy = py;
    float wz = pz;
    double phi = 0.0;
    if (fourthAxis) {
        // The A4 axis point, back from the flange along the tool axis.
        wx = px - radius3 * flange(0, 2);
        wy = py - radius3 * flange(1, 2);
        wz = pz - radius3 * flange(2, 2);
        // The direction from the A4 axis to the flange, seen from above, is the heading of the
        // last link. If the two points coincide in that view, both arguments are zero and phi is
        // 0.
        phi = std::atan2(static_cast<double>(py - wy), static_cast<double>(px - wx)) *
              PlanarTwoLinkSolution::RadToDeg;
    }

    // The links add no height steps here, so a wrist height of 300 over the default hbase of 200
    // is a lift of 100.
    const float lift = wz - hbase;

    float first = 0.0f;
    float second = 0.0f;
    PlanarTwoLinkSolution::SolveOrThrow(wx, wy, distx1, radius1, radius2, elbowFlag, reachReportFlag, first,
                                        second);

    double fourth = 0.0;
    if (fourthAxis) {
        fourth = phi - first - second;
        // With phi 170, A2 -60 and A3 -40 the difference is 270, which becomes -90. The turn count
        // is settled later, when SetPosition calls NearestTurns with the caller's joints as seed.
        if (fourth >= 180.0)
            fourth -= 360.0;
    }
    q[0] = lift;
    q[1] = first;
    q[2] = second;
    q[3] = static_cast<float>(fourth);
}

void RobotKinematicSCARARRLR::SetPosition(const Matrix44& target, JointArray& userJoints)
{
    RefuseNonFiniteTarget(target, &reachReportFlag);
    CheckVirtualBox(target.GetTranslation(), pose.GetTranslation());

    Matrix44 shifted = target;
    SubtractLinearAxisPositionOffset(userJoints, shifted);

    // InverseKin fills slots 0 to 3 and slots 6 to 8 are copied from the caller below, so slots 4
    // and 5 keep the zeros set here.
    JointArray q{};
    InverseKin(shifted, q);
    JointArray seed;
    UserToInternal(userJoints, seed);
    NearestTurns(q, seed, fourthAxis ? 0xeu : 0x6u); // the rotary joints
    q[6] = userJoints[6];
    q[7] = userJoints[7];
    q[8] = userJoints[8];
    CheckJoints(q);

    // The requested target is kept as the pose, orientation included.
    StorePoseAndJoints(target, q);
    reachReportFlag = false;
}

} // namespace Velkor::Kinematic
