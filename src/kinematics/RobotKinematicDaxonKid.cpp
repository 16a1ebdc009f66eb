/*
 * Computes the tool pose of a five-joint arm from its joint values by multiplying one link matrix
 * per joint; there is no inverse. Init sets defaults, lets the ini file replace them and then
 * hands the limits on, so that order matters. Afterwards SetJoints drives the arm: it converts
 * user values to internal ones, runs ForwardKin and stores pose and joints together. Configuration
 * errors do not stop Init; they go to the log and the operating state.
 */
#include "kinematics/RobotKinematicDaxonKid.h"

#include <tinyxml2.h>

#include "foundation/Log.h"
#include "foundation/StateSingleton.h"
#include "foundation/XmlFile.h"
#include "kinematics/PlanarTwoLinkSolution.h"

namespace Velkor::Kinematic {

using DataTypes::Matrix44;

namespace {

const char* const kPrefix = "RobotKinematicDaxonKid";
// Shared by nrOfJoints and both ini readers, so the joint count and the slots read from the file
// stay in step.
constexpr unsigned int kJoints = 5;

// ERROR "RobotKinematicDaxonKid: <text>" and the serious-failure reason.
void ReportError(const std::string& text, const std::string& reason)
{
    Log::addError(std::string(kPrefix) + ": " + text);
    StateSingleton::SetOpModeSeriousFail(reason);
}

// Returns null after reporting a missing section, so callers test the result and skip just that
// section.
tinyxml2::XMLElement* Section(tinyxml2::XMLElement* robot, const char* name, const char* reason)
{
    tinyxml2::XMLElement* element = robot->FirstChildElement(name);
    if (element == nullptr)
        ReportError(std::string("line ") + name + " not found in robot ini file!", reason);
    return element;
}

} // namespace

RobotKinematicDaxonKid::RobotKinematicDaxonKid()
{
    kinematicName = "RobotKinematicDaxonKid";
    nrOfJoints = kJoints;
    joints = {0.0f, 30.0f, 40.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f};
    brandTrafoZOffset = 0.0f;
    brandTrafoJointOffsets = {0.0f, 0.0f, 90.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f};
    brandTrafoJointDirections = {1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f};
}

RobotKinematicDaxonKid::~RobotKinematicDaxonKid() = default;

RobotKinematic* RobotKinematicDaxonKid::clone() const { return new RobotKinematicDaxonKid(*this); }

void RobotKinematicDaxonKid::Init(const std::string& robotName_, const std::string& robotType_,
                                  const std::string& iniFile, int velocitySet_)
{
    RobotKinematic::Init(robotName_, robotType_, iniFile, velocitySet_);
    LogInfo("");
    Log::instance()->addInternal(Logging::INFO, "RKDaxonKid %s / %s  - Kinematic Data: ", robotName, robotType);

    // This start pose is a fixed point, not the result of ForwardKin for the current joints; the
    // two agree only once SetJoints has run.
    Matrix44 start = pose;
    start(0, 0) = 1.0f;
    start(1, 1) = 1.0f;
    start(2, 2) = 1.0f;
    start.SetTranslation(400.0f, 50.0f, 300.0f);
    StorePose(start);

    // These defaults must come before ReadIniFile, or they would overwrite what the file sets.
    for (auto& limit : jointLimits)
        limit = {-150.0f, 150.0f};
    maxJointVelocities.fill(20.0f);
    maxJointAccelerations.fill(100.0f);
    accLin = 1000.0;
    accLinInc = 2000.0;

    ReadIniFile(iniFile);

    LogJointLines();
    // Stands after the file has been read so that the limits passed on are the final ones.
    SetMinMaxValues(jointLimits);
    Log::instance()->addInternal(Logging::INFO,
                                 "   Joint length: lz0 %.1lf, lz1 %.1lf, lz2 %.1lf, lz3 %.1lf, lz4 %.1lf, lz5 %.1lf",
                                 lz0, lz1, lz2, lz3, lz4, lz5);
    LogInfo("");
    cartesianTargetWarned = false;
}

// Returns no status: after a failure Init carries on with the values set before the call.
void RobotKinematicDaxonKid::ReadIniFile(const std::string& path)
{
    if (!IsFileReadable(path)) {
        ReportError("could not find robot ini file: " + path, "51 Robot Ini not found");
        return;
    }
    tinyxml2::XMLDocument doc;
    if (Filesystem::LoadXmlFile(doc, path) != tinyxml2::XML_SUCCESS) {
        // Reported, then the search for the root goes on (and fails on the
        // unloaded document).
        ReportError("could not read robot ini file correctly: " + path, "52 Robot Ini not correct");
    }
    tinyxml2::XMLElement* robot = doc.FirstChildElement("Robot");
    if (robot == nullptr) {
        ReportError("line Robot not found in robot ini file!", "53 Robot Ini not complete");
        return;
    }

    // Without this section the link lengths keep their earlier values, which after a repeated Init
    // may come from the previous file.
    if (tinyxml2::XMLElement* kinematic = Section(robot, "Kinematic", "54 Robot Ini not complete")) {
        QueryIniAttribute(kinematic, "lz0", lz0);
        QueryIniAttribute(kinematic, "lz1", lz1);
        QueryIniAttribute(kinematic, "lz2", lz2);
        QueryIniAttribute(kinematic, "lz3", lz3);
        QueryIniAttribute(kinematic, "lz4", lz4);
        QueryIniAttribute(kinematic, "lz5", lz5);
    }
    if (tinyxml2::XMLElement* minMax = Section(robot, "SoftwareMinMax", "55 Robot Ini not complete"))
        ReadSoftwareMinMax(minMax, kJoints);
    // Takes the Robot element itself and does not depend on the sections around it, so it also
    // runs when one of them is missing.
    ReadIniFileVelocities(robot);
    if (tinyxml2::XMLElement* brand = Section(robot, "ManufacturerJointConfig", "58 Robot Ini not complete"))
        ReadManufacturerJointConfig(brand, kJoints, kPrefix);
}

// Builds the chain from base to flange, one link per joint, with the rotation axes alternating
// between Z and Y. With all joints at zero the column stands straight, and the default lengths put
// the flange at 122.15 + 76.3 + 350 + 45 + 0 + 80 = 673.45 mm.
void RobotKinematicDaxonKid::ForwardKin(const JointArray& q, Matrix44* result) const
{
    using Chain = PlanarTwoLinkSolution;
    const Matrix44 t1 = Chain::Link(0.0f, 0.0f, lz0, Matrix44::Z, q[0]);
    const Matrix44 t2 = Chain::Link(0.0f, 0.0f, lz1, Matrix44::Y, q[1]);
    const Matrix44 t3 = Chain::Link(0.0f, 0.0f, lz2, Matrix44::Z, q[2]);
    const Matrix44 t4 = Chain::Link(0.0f, 0.0f, lz3, Matrix44::Y, q[3]);
    const Matrix44 t5 = Chain::Link(0.0f, 0.0f, lz4, Matrix44::Z, q[4]);
    // The last link is a fixed offset to the flange and has no joint.
    Matrix44 t6;
    t6.SetTranslation(0.0f, 0.0f, lz5);
    // t1 . t2 . t3 . t4 . t5 . t6 . tool (a * b applies a, then b)
    *result = tool.toolFrame * t6 * t5 * t4 * t3 * t2 * t1;
}

// Stores nothing until both checks are done, so if one of them throws, the old pose and joints
// remain. With check false the joints are taken over without limit or box test.
void RobotKinematicDaxonKid::SetJoints(const JointArray& userJoints, bool check)
{
    JointArray q;
    UserToInternal(userJoints, q);
    if (check)
        CheckJoints(q);

    Matrix44 newPose;
    ForwardKin(q, &newPose);
    // Needs the old pose as well as the new one, so it has to run before the new pose is stored.
    if (check)
        CheckVirtualBox(newPose.GetTranslation(), pose.GetTranslation());

    StorePoseAndJoints(newPose, q);
}

// A normal return does not mean the target was reached: the caller gets back the joint values it
// passed in.
void RobotKinematicDaxonKid::SetPosition(const Matrix44& /*target*/, JointArray& /*joints*/)
{
    WarnCartesianTargetIgnored();
}

} // namespace Velkor::Kinematic
