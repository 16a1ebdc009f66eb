/*
 * Runs joints that are set one by one and have no common Cartesian pose. Init applies defaults and
 * then reads joint count, limits and velocities from the robot file. SetJoints stores converted
 * joint values without computing a pose, and SetPosition answers a Cartesian target with a warning
 * only.
 */
#include "kinematics/RobotKinematicSeparateJoints.h"

#include <cmath>

#include <tinyxml2.h>

#include "foundation/Log.h"

namespace Velkor::Kinematic {

// Name and log header come from the caller, so the same code can serve several kinematic kinds;
// the name also prefixes the error messages.
RobotKinematicSeparateJoints::RobotKinematicSeparateJoints(const char* name, const char* headerFormat)
    : m_HeaderFormat(headerFormat)
{
    kinematicName = name;
    nrOfJoints = DEFAULT_JOINTS;
    joints.fill(0.0f);
    brandTrafoJointOffsets.fill(0.0f);
    brandTrafoJointDirections.fill(1.0f);
    tcpXDirToFront = false;
}

RobotKinematicSeparateJoints::~RobotKinematicSeparateJoints() = default;

void RobotKinematicSeparateJoints::Init(const std::string& robotName_, const std::string& robotType_,
                                        const std::string& iniFile, int velocitySet_)
{
    RobotKinematic::Init(robotName_, robotType_, iniFile, velocitySet_);
    LogInfo(" ");
    Log::instance()->addInternal(Logging::INFO, m_HeaderFormat, robotName, robotType);

    // These values remain for whatever ReadIniFile does not reach, since it returns at the first
    // missing element.
    for (auto& limit : jointLimits)
        limit = {-100.0f, 100.0f};
    maxJointVelocities.fill(20.0f);
    maxJointAccelerations.fill(100.0f);
    accLin = 1000.0;
    accLinInc = 2000.0;

    ReadIniFile(iniFile);

    LogJointLines();
    SetMinMaxValues(jointLimits);
    LogInfo(" ");
    cartesianTargetWarned = false;
}

void RobotKinematicSeparateJoints::ReadIniFile(const std::string& path)
{
    tinyxml2::XMLDocument doc;
    tinyxml2::XMLElement* robot = OpenRobotIniFile(doc, path, kinematicName, IniInvalidWording::NotCorrect);
    if (robot == nullptr)
        return;
    tinyxml2::XMLElement* bus =
        RequireIniElement(robot, "BusConfiguration", kinematicName, "59 Robot Ini not complete");
    if (bus == nullptr)
        return;
    tinyxml2::XMLElement* jointsElement = RequireIniElement(bus, "Joints", kinematicName, "60 Robot Ini not complete");
    if (jointsElement == nullptr)
        return;
    ReadNrOfJoints(jointsElement);

    tinyxml2::XMLElement* minMax = RequireIniElement(robot, "SoftwareMinMax", kinematicName, "55 Robot Ini not complete");
    if (minMax == nullptr)
        return;
    // All six robot slots, whatever the number of joints.
    ReadSoftwareMinMax(minMax, MAX_JOINTS);
    ReadIniFileVelocities(robot);
}

// Sets nrOfJoints from the attribute, bounded to 0 to MAX_JOINTS. A missing or unreadable
// attribute leaves the count unchanged.
void RobotKinematicSeparateJoints::ReadNrOfJoints(const tinyxml2::XMLElement* jointsElement)
{
    // This also guarantees that the attribute text added to the error messages below is not null.
    if (jointsElement->Attribute("NrOfJoints") == nullptr)
        return;
    int count = 0;
    if (!QueryIniAttribute(jointsElement, "NrOfJoints", count)) {
        // Not a whole number of int range: only a number far out of range is
        // bounded, any other text keeps the default like every attribute.
        double value = 0.0;
        // A text such as 2.5 is no whole number and lies within the bound, so the default stays.
        if (!QueryIniAttribute(jointsElement, "NrOfJoints", value) || std::fabs(value) <= MAX_JOINTS)
            return;
        // Only the side matters now: 1e12 becomes 7 and -1e12 becomes -1, which sends both through
        // the logging and bounding below.
        count = value > 0.0 ? MAX_JOINTS + 1 : -1;
    }
    if (count > MAX_JOINTS) {
        Log::addError(kinematicName + ": NrOfJoints " + jointsElement->Attribute("NrOfJoints") +
                      " above the 6 robot joints, using 6");
        count = MAX_JOINTS;
    } else if (count < 0) {
        Log::addError(kinematicName + ": NrOfJoints " + jointsElement->Attribute("NrOfJoints") +
                      " is negative, using 0");
        count = 0;
    }
    nrOfJoints = static_cast<unsigned int>(count);
}

void RobotKinematicSeparateJoints::SetJoints(const JointArray& userJoints, bool check)
{
    JointArray q;
    UserToInternal(userJoints, q);
    if (check)
        CheckJoints(q);
    // No pose is computed, so there is no virtual box test and only the joints change.
    joints = q;
}

// Neither the target nor the joints are read or changed, and the stored joints stay as they are.
void RobotKinematicSeparateJoints::SetPosition(const DataTypes::Matrix44& /*target*/, JointArray& /*joints*/)
{
    WarnCartesianTargetIgnored();
}

} // namespace Velkor::Kinematic
