/*
 * Converts between joint values and tool pose for gantries whose linear joints each scale a
 * configured direction vector, with the products summed onto a base offset. Init reads the
 * directions and then builds the matrix and inverse that SetPosition needs. SetJoints goes from
 * joints to pose and SetPosition from pose to joints; both take the attitude from
 * SetFlangeRotation and end with StorePose and StoreJoints, after their checks. The pose one call
 * stores is handed to the box check of the next. The layout in the traits table selects the
 * branches throughout.
 */
#include "kinematics/CartesianGantryCore.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include <tinyxml2.h>

#include "foundation/Log.h"
#include "foundation/StringUtils.h"

namespace Velkor::Kinematic {

using DataTypes::Matrix44;
using DataTypes::Vector3;

namespace {

constexpr double kRadToDeg = 57.29577951308232;
// Slots below this one belong to the robot's own joints, slots 6 to 8 to the external axes.
constexpr int kFirstExternalSlot = 6;

// A direction text: up to three numbers separated by white space, read like
// "%f %f %f". Reading stops at the first text that is not a finite number;
// the components read before it are set, the others keep their values.
void ReadDirection(const tinyxml2::XMLElement* element, const char* name, Vector3& direction)
{
    const char* cursor = element->Attribute(name);
    if (cursor == nullptr)
        return;
    for (unsigned int i = 0; i < 3; ++i) {
        char* end = nullptr;
        const float value = std::strtof(cursor, &end);
        // strtof accepts "nan" and "inf" and turns an overflow such as "1e50" into infinity, so
        // the finite test is needed besides the test that something was read.
        if (end == cursor || !std::isfinite(value))
            return;
        direction[i] = value;
        cursor = end;
    }
}

// Half a turn about x: x stays, y and z change sign. The translation is left alone, which
// SetPosition relies on when it passes a copy of the target.
void SetToolDown(Matrix44& m)
{
    m(0, 0) = 1.0f;
    m(0, 1) = 0.0f;
    m(0, 2) = 0.0f;
    m(1, 0) = 0.0f;
    m(1, 1) = -1.0f;
    m(1, 2) = 0.0f;
    m(2, 0) = 0.0f;
    m(2, 1) = 0.0f;
    m(2, 2) = -1.0f;
}

void SetIdentityRotation(Matrix44& m)
{
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            m(r, c) = r == c ? 1.0f : 0.0f;
}

void LogLinearAxis(int number, const Vector3& direction, float length)
{
    Log::instance()->addInternal(Logging::INFO, "   Linear Axis %d:  Dir %.1lf, %.1lf, %.1lf   Length: %.1lf", number,
                                 direction.x, direction.y, direction.z, length);
}

} // namespace

// The address of kindTraits is kept, so the table must outlive this object and its copies. The
// values set here stay in force wherever the configuration gives none.
CartesianGantryCore::CartesianGantryCore(const Traits& kindTraits) : traits(&kindTraits)
{
    kinematicName = traits->className;
    nrOfJoints = traits->layout == Layout::ThreeAxes ? 3 : 2;
    maxJointVelocities.fill(100.0f);
    maxJointAccelerations.fill(100.0f);
    maxJointAccelerationIncs.fill(100.0f);
    accLin = 1000.0;
    accLinInc = 2000.0;
    jointLimits[0] = {-5.0f, 500.0f};
    jointLimits[1] = {-5.0f, 500.0f};
    jointLimits[2] = {-5.0f, 300.0f};
    jointLimits[3] = {-179.5f, 179.5f};
    for (int slot = kFirstExternalSlot; slot < 9; ++slot)
        jointLimits[slot] = {-179.5f, 179.5f};

    // directionA3 becomes the third matrix column and must be independent of the other two, or
    // Init cannot invert the matrix. For the line layout this means A1 and A2 must differ in their
    // x-z parts, since y is already taken.
    switch (traits->layout) {
    case Layout::ThreeAxes:
        directionA3 = Vector3(0.0f, 0.0f, -1.0f);
        xOffset = -195.0f;
        yOffset = -250.0f;
        zOffset = 130.0f;
        break;
    case Layout::Line:
        directionA3 = Vector3(0.0f, 1.0f, 0.0f);
        break;
    case Layout::Plane:
        directionA3 = Vector3(0.0f, 0.0f, 1.0f);
        break;
    }
}

CartesianGantryCore::~CartesianGantryCore() = default;

bool CartesianGantryCore::HasFourthAxis() const { return traits->layout == Layout::ThreeAxes && fourthAxis; }

// With the fourth axis a table value of 3 becomes 4, which adds A4Min and A4Max to both reading
// and writing.
unsigned int CartesianGantryCore::SoftwareMinMaxPairs() const
{
    return traits->softwareMinMaxPairs + (HasFourthAxis() ? 1u : 0u);
}

void CartesianGantryCore::Init(const std::string& robotName_, const std::string& robotType_,
                               const std::string& iniFile, int velocitySet_)
{
    RobotKinematic::Init(robotName_, robotType_, iniFile, velocitySet_);
    LogInfo(" ");
    Log::instance()->addInternal(Logging::INFO, traits->header, robotName, robotType);

    // Has to come before the matrix is built, because the directions may change here. If it
    // returns early, Init goes on with the values the members already hold.
    ReadIniFile(iniFile);

    const Matrix44 matrix(directionA1, directionA2, directionA3, Vector3(0.0f, 0.0f, 0.0f));
    const Matrix44 inverse = matrix.Inverse(); // throws for dependent directions
    axisMatrix = matrix;
    inverseAxisMatrix = inverse;

    LogLinearAxis(1, directionA1, lx);
    LogLinearAxis(2, directionA2, ly);
    if (traits->layout == Layout::ThreeAxes) {
        LogLinearAxis(3, directionA3, lz);
        Log::instance()->addInternal(Logging::INFO, "   Offset: %.1lf, %.1lf, %.1lf", xOffset, yOffset, zOffset);
        LogInfo(HasFourthAxis() ? "Fourth Axis is available" : "Fourth Axis is NOT available");
    }
    LogJointLines(JointLineStyle::WithAccelerationWide);
    SetMinMaxValues(jointLimits);
    LogInfo(" ");
}

// Both child elements are required before the first geometry attribute is read, so a file lacking
// either one leaves the geometry unchanged.
void CartesianGantryCore::ReadIniFile(const std::string& path)
{
    const std::string prefix = traits->className;
    if (!IsFileReadable(path)) {
        ReportIniFault(traits->missingFilePrefix, "could not find robot ini file: " + path, "51 Robot Ini not found");
        return;
    }
    tinyxml2::XMLDocument doc;
    tinyxml2::XMLElement* robot = OpenRobotIniFile(doc, path, prefix, IniInvalidWording::NotCorrect);
    if (robot == nullptr)
        return;
    tinyxml2::XMLElement* kinematic = RequireIniElement(robot, "Kinematic", prefix, "54 Robot Ini not complete");
    if (kinematic == nullptr)
        return;
    tinyxml2::XMLElement* minMax = RequireIniElement(robot, "SoftwareMinMax", prefix, "55 Robot Ini not complete");
    if (minMax == nullptr)
        return;

    // Must precede ReadSoftwareMinMax below, whose pair count depends on fourthAxis. Without the
    // attribute, nrOfJoints keeps its value.
    if (traits->layout == Layout::ThreeAxes && QueryIniAttribute(kinematic, "FourthAxis", fourthAxis))
        nrOfJoints = fourthAxis ? 4 : 3;
    QueryIniAttribute(kinematic, "lx", lx);
    QueryIniAttribute(kinematic, "ly", ly);
    QueryIniAttribute(kinematic, "lz", lz);
    QueryIniAttribute(kinematic, "xOffset", xOffset);
    QueryIniAttribute(kinematic, "yOffset", yOffset);
    QueryIniAttribute(kinematic, "zOffset", zOffset);
    ReadDirection(kinematic, "dirA1", directionA1);
    ReadDirection(kinematic, "dirA2", directionA2);
    if (traits->layout == Layout::ThreeAxes)
        ReadDirection(kinematic, "dirA3", directionA3);

    ReadSoftwareMinMax(minMax, SoftwareMinMaxPairs());
    ReadIniFileVelocities(robot);
}

// A is the negated q[3], so a joint value of 30 turns the flange to A = -30; SetPosition applies
// the same sign when it solves for q[3].
void CartesianGantryCore::SetFlangeRotation(const JointArray& q, Matrix44& m) const
{
    if (traits->layout == Layout::Plane)
        SetIdentityRotation(m);
    else if (HasFourthAxis())
        m.SetRotationABCDeg(-static_cast<double>(q[3]), 0.0, 180.0);
    else
        SetToolDown(m);
}

void CartesianGantryCore::StoreJoints(const JointArray& q)
{
    // The cap at 6 keeps robot joints out of the external slots. With three joints, slots 0 to 2
    // and 6 to 8 are written and 3 to 5 keep their old values.
    const unsigned int robotSlots = std::min(nrOfJoints, static_cast<unsigned int>(kFirstExternalSlot));
    for (unsigned int i = 0; i < robotSlots; ++i)
        joints[i] = q[i];
    for (int i = kFirstExternalSlot; i < 9; ++i)
        joints[i] = q[i];
}

// With check false both the joint limits and the virtual box are skipped, yet pose and joints are
// still stored.
void CartesianGantryCore::SetJoints(const JointArray& userJoints, bool check)
{
    JointArray q;
    UserToInternal(userJoints, q);
    if (check)
        CheckJoints(q);

    // With the three-axis defaults, joints 100, 50, 20 give x = 100 - 195 = -95, y = 50 - 250 =
    // -200 and z = -20 + 130 = 110, because A3 points down.
    Vector3 p = directionA1 * q[0] + Vector3(xOffset, yOffset, zOffset);
    p = p + directionA2 * q[1];
    if (traits->layout == Layout::ThreeAxes)
        p = p + directionA3 * q[2];

    Matrix44 flange;
    SetFlangeRotation(q, flange);
    flange.SetTranslation(p);
    Matrix44 newPose = tool.toolFrame * flange; // flange, then the tool
    if (traits->carriedByLinearAxes)
        AddLinearAxisPositionOffset(q, newPose);
    // The tool point is what must stay in the box, wherever the tool and the
    // carrying axes put it.
    if (check)
        CheckVirtualBox(newPose.GetTranslation(), pose.GetTranslation());

    // The box check is given the previous pose, so the new one may be stored only after it.
    StorePose(newPose);
    StoreJoints(q);
}

// Unlike SetJoints this has no switch for the checks. The target's rotation is used to remove the
// tool, and for the angle of a fourth axis, but is replaced in the stored pose.
void CartesianGantryCore::SetPosition(const Matrix44& target, JointArray& userJoints)
{
    RefuseNonFiniteTarget(target, nullptr);
    CheckVirtualBox(target.GetTranslation(), pose.GetTranslation());

    // Zeroed because some slots are not assigned below, such as 4 and 5, while CheckJoints
    // receives the whole array.
    JointArray q{};
    Matrix44 flange = tool.inverseToolFrame * target; // target, tool removed
    if (traits->carriedByLinearAxes)
        SubtractLinearAxisPositionOffset(userJoints, flange);

    // The blocked coordinate is overridden: the line layout treats the flange as being at y = 0,
    // the plane layout as level with its base offset in z.
    Vector3 d = flange.GetTranslation() - Vector3(xOffset, yOffset, zOffset);
    if (traits->layout == Layout::Line)
        d.y = -yOffset;
    else if (traits->layout == Layout::Plane)
        d.z = 0.0f;
    // Reverses the sum in SetJoints: a flange at -95, -200, 110 with the three-axis defaults gives
    // d = 100, 50, -20 and joints 100, 50, 20.
    const Vector3 v = inverseAxisMatrix * d;
    q[0] = v.x;
    q[1] = v.y;
    if (traits->layout != Layout::Line)
        q[2] = v.z;
    // External axes are inputs here, not solved for.
    for (int i = kFirstExternalSlot; i < 9; ++i)
        q[i] = userJoints[i];
    if (HasFourthAxis()) {
        // SetJoints turns the tool by A = -q3, so q3 is minus the target's A.
        const double a = std::atan2(static_cast<double>(target(1, 0)), static_cast<double>(target(0, 0)));
        q[3] = static_cast<float>(-a * kRadToDeg);
        // atan2 gives an angle within half a turn of zero, so the caller's joints are supplied as
        // the reference for choosing the turn. The mask 0x8 has just bit 3 set, matching slot 3,
        // and the limits are checked on the result.
        JointArray seed;
        UserToInternal(userJoints, seed);
        NearestTurns(q, seed, 0x8);
    }

    CheckJoints(q);

    // The stored pose starts from the target rather than being recomputed from q. Subtracting the
    // flange coordinate leaves what the tool and carrying axes add in the blocked direction:
    // target y 40 with flange y 35 stores 5.
    Matrix44 newPose = target;
    SetFlangeRotation(q, newPose);
    if (traits->layout == Layout::Line)
        newPose(1, 3) = target(1, 3) - flange(1, 3);
    else if (traits->layout == Layout::Plane)
        newPose(2, 3) = target(2, 3) - flange(2, 3);
    StorePose(newPose);
    StoreJoints(q);
}

// Changes the element in memory only; saving the document is left to the caller. A null robot is
// handled like a missing SoftwareMinMax element.
void CartesianGantryCore::UpdateConfigurationFile(tinyxml2::XMLDocument* /*doc*/, tinyxml2::XMLElement* robot)
{
    tinyxml2::XMLElement* minMax = robot != nullptr ? robot->FirstChildElement("SoftwareMinMax") : nullptr;
    if (minMax == nullptr) {
        Log::addError(std::string(traits->className) +
                      ": line SoftwareMinMax not found in robot configuration file!");
        return;
    }
    // Attribute names count from 1 and slots from 0, so A1Min comes from jointLimits[0][0]. The
    // cap of 9 keeps the last index at slot 8.
    const unsigned int pairs = std::min(SoftwareMinMaxPairs(), 9u);
    char name[16];
    for (unsigned int j = 1; j <= pairs; ++j) {
        std::snprintf(name, sizeof(name), "A%uMin", j);
        minMax->SetAttribute(name, StringUtils::NumberToText(jointLimits[j - 1][0]).c_str());
        std::snprintf(name, sizeof(name), "A%uMax", j);
        minMax->SetAttribute(name, StringUtils::NumberToText(jointLimits[j - 1][1]).c_str());
    }
}

} // namespace Velkor::Kinematic
