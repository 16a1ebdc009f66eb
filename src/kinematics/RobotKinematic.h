#pragma once

#include <array>
#include <string>

#include "foundation/Matrix44.h"
#include "foundation/Vector3.h"
#include "kinematics/ExternalAxis.h"
#include "kinematics/KinematicError.h"
#include "kinematics/Tool.h"

namespace tinyxml2 {
class XMLDocument;
class XMLElement;
class XMLNode;
} // namespace tinyxml2

namespace DataTypes {
class RobotState;
} // namespace DataTypes

namespace Velkor::Kinematic {

// Joint vector: slots 0 to 5 are the robot joints A1 to A6 (a kind with N
// joints uses slots 0 to N-1), slots 6 to 8 the external axes E1 to E3.
// Rotational joints in degrees, linear joints in millimetres.
using JointArray = std::array<float, 9>;
// [min, max] per joint slot.
using LimitArray = std::array<std::array<float, 2>, 9>;

// Thrown when a position would leave the virtual box through one of its faces.
class VirtualBoxException : public KinematicException {
protected:
    explicit VirtualBoxException(KinematicState state);
};

class VirtualBoxExceptionXPos : public VirtualBoxException {
public:
    VirtualBoxExceptionXPos();
    int GetErrorCode() const override;
};

class VirtualBoxExceptionXNeg : public VirtualBoxException {
public:
    VirtualBoxExceptionXNeg();
    int GetErrorCode() const override;
};

class VirtualBoxExceptionYPos : public VirtualBoxException {
public:
    VirtualBoxExceptionYPos();
    int GetErrorCode() const override;
};

class VirtualBoxExceptionYNeg : public VirtualBoxException {
public:
    VirtualBoxExceptionYNeg();
    int GetErrorCode() const override;
};

class VirtualBoxExceptionZPos : public VirtualBoxException {
public:
    VirtualBoxExceptionZPos();
    int GetErrorCode() const override;
};

class VirtualBoxExceptionZNeg : public VirtualBoxException {
public:
    VirtualBoxExceptionZNeg();
    int GetErrorCode() const override;
};

// Abstract base of every robot kind: forward kinematics (SetJoints), inverse
// kinematics (SetPosition), joint limits, the virtual box, external axes and
// the velocity settings of the robot configuration file.
//
// Joint forms: outside the kinematics joint values are in user form; the
// formulas, `joints` and `jointLimits` use the internal form
//     internal = brandTrafoJointDirections[i] * user + brandTrafoJointOffsets[i]
// (one fused multiply-add); back: user = (internal - offset) * direction.
//
// An object takes no lock and belongs to one thread at a time; other threads
// work on clone()s. Writers of the robot master's object (limits, virtual box,
// external axes, tool) must serialise with the control cycle themselves: the
// master guards its object with one mutex that writers hold, other threads
// clone under it and the cycle only try-locks.
//
// SetJoints, SetPosition, CheckJoints and CheckVirtualBox run in the control
// cycle: they allocate nothing and log nothing unless a check fails.
//
// ---------------------------------------------------------------------------
// Writing a kind
//
// Constructor: set kinematicName, nrOfJoints, the geometry defaults and, if
// needed, initial joints and offsets. clone(): `return new Kind(*this);`.
//
// SetJoints(userJoints, check):
//     JointArray q; UserToInternal(userJoints, q);
//     if (check) CheckJoints(q);
//     Matrix44 p = tool.toolFrame * <flange pose of q>;  // a * b: apply a, then b
//     AddLinearAxisPositionOffset(q, p);           // kinds with dependent axes
//     if (check) CheckVirtualBox(p.GetTranslation(), pose.GetTranslation());
//     StorePoseAndJoints(p, q);                    // pose, poseA/B/C, joints
//
// SetPosition(target, userJoints):
//     CheckVirtualBox(target.GetTranslation(), pose.GetTranslation());
//     JointArray seed; UserToInternal(userJoints, seed);
//     Matrix44 flange = target; SubtractLinearAxisPositionOffset(seed, flange);
//     flange = tool.inverseToolFrame * flange;     // remove the tool (flange = target . tool^-1)
//     JointArray q = seed; <solve slots 0..N-1 of q>;   (slots 6..8 from seed)
//     CheckJoints(q);
//     StorePoseAndJoints(<reached pose or target>, q);
//
// Init(robotName, robotType, iniFile, velocitySet):
//     RobotKinematic::Init(robotName, robotType, iniFile, velocitySet);
//     LogInfo(" "); <header line at INFO>;
//     <defaults: user-form jointLimits, velocities, ...>;
//     ReadIniFile(iniFile);
//     LogJointLines();            // or JointLineStyle::WithAcceleration[Wide]
//     SetMinMaxValues(jointLimits);
//     <geometry line at INFO>; LogInfo(" ");
//
// ReadIniFile(path):
//     tinyxml2::XMLDocument doc;
//     tinyxml2::XMLElement* robot = OpenRobotIniFile(doc, path, "Prefix", IniInvalidWording::NotCorrect);
//     if (!robot) return;                              // 51, 52 or 53 reported
//     tinyxml2::XMLElement* kin = RequireIniElement(robot, "Kinematic", "Prefix", "54 Robot Ini not complete");
//     if (!kin) return;
//     QueryIniAttribute(kin, "lx1", lx1);              // keeps lx1 when missing or not a number
//     auto* minMax = RequireIniElement(robot, "SoftwareMinMax", "Prefix", "55 Robot Ini not complete");
//     if (!minMax) return;
//     ReadSoftwareMinMax(minMax, nrOfJoints);
//     auto* brand = RequireIniElement(robot, "ManufacturerJointConfig", "Prefix", "58 Robot Ini not complete");
//     if (!brand) return;
//     ReadManufacturerJointConfig(brand, nrOfJoints, "Prefix");
//     ReadIniFileVelocities(robot);
// ---------------------------------------------------------------------------
class RobotKinematic {
public:
    // Public data: other subsystems read and write several of these directly.
    bool ignoreJointLimits = false;  // CheckJoints skips the limit tests (still NaN-tests)
    Velkor::Tool tool;               // copy of the robot master's tool
    std::string robotName;
    std::string robotType;
    std::string kinematicName;       // class name text of the kind
    unsigned int nrOfJoints = 0;
    int nrOfExternalAxes = 0;        // external joint slots in use: the highest registered number + 1, 0 to 3
    int velocitySet = -1;            // velocity profile
    DataTypes::Matrix44 pose;        // tool pose of the last accepted computation
    JointArray joints{};             // last accepted joints, internal form
    JointArray jointVelocities{};    // found by the last CheckJoints, internal units/s
    LimitArray jointLimits{};        // internal form; both within 0.001 of 0: not limited
    JointArray maxJointVelocities{};
    JointArray maxJointAccelerations{};
    JointArray maxJointAccelerationIncs{};
    double velTrans = 100.0;
    double accLin = 1000.0;
    double accLinInc = 3000.0;
    double accOri = 1000.0;
    double accOriInc = 3000.0;
    double velOri = 180.0;
    bool tcpXDirToFront = false;
    bool externalAxisDefined[3] = {false, false, false};
    bool externalAxisIndependent[3] = {true, true, true};
    DataTypes::Vector3 linearAxisPositionOffsets[3] = {};
    DataTypes::Vector3 linearAxisBaseOffsets[3] = {};
    int externalAxisDirectionAngleToY[3] = {0, 0, 0};
    float brandTrafoZOffset = 0.0f;
    JointArray brandTrafoJointOffsets{};
    JointArray brandTrafoJointDirections{1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f};
    double cycleTimeMs = 0.0;        // set by the robot master after Init
    bool virtualBoxActive = false;
    DataTypes::Vector3 virtualBoxMin;
    DataTypes::Vector3 virtualBoxMax;
    bool reportLimitViolation = true; // the joint-limit line is logged once per episode

    RobotKinematic();

    // ---- virtual operations, in slot order --------------------------------
    virtual ~RobotKinematic();
    // A new heap copy of the most-derived object; the caller owns it.
    virtual RobotKinematic* clone() const = 0;
    // The base stores robotName, robotType and velocitySet. Every kind calls it
    // first and then reads its configuration. A kind's Init may throw.
    virtual void Init(const std::string& robotName, const std::string& robotType,
                      const std::string& iniFile, int velocitySet);
    // Forward kinematics from user-form joints; with check, joint limits and the
    // virtual box are tested before anything is stored. The base does nothing.
    virtual void SetJoints(const JointArray& joints, bool check);
    // Inverse kinematics of target; joints (user form) seeds the solution and
    // gives the external slots. The argument is not written: read GetJoints.
    // The base does nothing.
    virtual void SetPosition(const DataTypes::Matrix44& target, JointArray& joints);
    // Writes the kind's settings back into the robot configuration document.
    // The base only logs a warning.
    virtual void UpdateConfigurationFile(tinyxml2::XMLDocument* doc, tinyxml2::XMLElement* robot);

    // ---- services ----------------------------------------------------------
    // Copies pose and its A, B, C (degrees) into the record's pose, angleA,
    // angleB, angleC. The angles of a newly stored pose are computed here, on
    // their first read (see poseA below); allocation-free.
    void GetPosition(DataTypes::RobotState& state) const;
    // A, B, C of pose in degrees, computed on the first read after a store.
    float PoseA() const;
    float PoseB() const;
    float PoseC() const;
    // All nine slots of joints in user form.
    void GetJoints(JointArray& userJoints) const;
    // User-form limits to internal form (each pair ordered); may be jointLimits itself.
    void SetMinMaxValues(const LimitArray& userLimits);
    // Internal limits back to user form; a slot with direction 0 is skipped.
    void GetMinMaxValues(LimitArray& userLimits) const;
    // Files the axis under its number (0 to 2: slot 6 + the number).
    void AddExternalAxis(const Velkor::Hardware::ExternalAxis& axis);
    // Removes axis n (0 to 2) and frees its slot; the other axes keep their
    // numbers and slots. An undefined axis: nothing.
    void RemoveExternalAxis(unsigned int n);
    // The highest registered external axis number + 1 (0 without one).
    int ExternalAxisSpan() const;
    // z += brandTrafoZOffset; each slot to internal form, in place.
    void KinAdaptorToInternalFormat(JointArray& values, float& z) const;
    // joints = internal form of userJoints, all velocities 0; pose is kept.
    // Re-arms the warning of kinds without an inverse.
    void ResetLastJoints(const JointArray& userJoints);
    // Takes over where from stands and moves: its joints (forward kinematics
    // again with this object's configuration, unchecked), joint velocities,
    // report flags and the tool's value, target and hardware position. For a
    // fresh copy of a changed configuration that replaces from in the control
    // cycle: allocates nothing; a kind's exception from the forward
    // kinematics reaches the caller.
    void TakeMotionState(const RobotKinematic& from);
    // Inverse kinematics on a copy; out slots 0 to 5 get the solution in user
    // form, slots 6 to 8 stay. This object never changes; on an exception out
    // is unchanged.
    void TranslateCartBaseToJoints(const DataTypes::Vector3& xyz, const DataTypes::Vector3& abc,
                                   JointArray& out) const;
    // NaN/inf test of all nine slots, joint velocities, limit tests; throws.
    void CheckJoints(const JointArray& q);
    // Workspace test; throws the virtual-box exception of the face crossed outward.
    void CheckVirtualBox(const DataTypes::Vector3& newPos, const DataTypes::Vector3& oldPos) const;
    // Base shift of the dependent external axes for the external slots of q
    // (also stored per axis in linearAxisPositionOffsets).
    DataTypes::Vector3 ComputeLinearAxisPositionOffset(const JointArray& q);
    // Shift added to the pose's translation column or to the point; returns it.
    DataTypes::Vector3 AddLinearAxisPositionOffset(const JointArray& q, DataTypes::Matrix44& m);
    DataTypes::Vector3 AddLinearAxisPositionOffset(const JointArray& q, DataTypes::Vector3& p);
    // The same, subtracting.
    DataTypes::Vector3 SubtractLinearAxisPositionOffset(const JointArray& q, DataTypes::Matrix44& m);
    DataTypes::Vector3 SubtractLinearAxisPositionOffset(const JointArray& q, DataTypes::Vector3& p);
    // JointVelocities, JointAccelerations, JointAccelerationIncs, CartVelocities
    // and CartAccelerations of the profile velocitySet (numbered element
    // preferred over the plain one). Never throws.
    void ReadIniFileVelocities(tinyxml2::XMLElement* robot);
    // The file is a regular file that can be opened for reading (a FIFO,
    // folder or device is not, and is logged at ERROR); never blocks.
    static bool IsFileReadable(const std::string& path);
    // Attribute query of every configuration reader (the tool file too): stores the attribute in
    // value and returns true only when it is present and its whole text
    // (surrounding blanks allowed) is a finite number of the type; a missing,
    // non-numeric ("abc", "12x") or non-finite ("nan", "inf") text keeps value.
    // bool: any present attribute is stored, true for "true" or "1" in any
    // case (surrounding blanks allowed), false for every other text.
    static bool QueryIniAttribute(const tinyxml2::XMLElement* element, const char* name, float& value);
    static bool QueryIniAttribute(const tinyxml2::XMLElement* element, const char* name, double& value);
    static bool QueryIniAttribute(const tinyxml2::XMLElement* element, const char* name, int& value);
    static bool QueryIniAttribute(const tinyxml2::XMLElement* element, const char* name, unsigned int& value);
    static bool QueryIniAttribute(const tinyxml2::XMLElement* element, const char* name, bool& value);

protected:
    // Member-by-member copies, for the kinds' clone().
    RobotKinematic(const RobotKinematic&) = default;
    RobotKinematic& operator=(const RobotKinematic&) = default;

    // ---- shared routines of the kinds --------------------------------------

    // Wording of reason 52 for a file that is not valid XML.
    enum class IniInvalidWording {
        NotCorrect, // "52 Robot Ini not correct" (most kinds)
        NotValid,   // "52 Robot Ini not valid" (planar arm, four- and six-axis arm)
    };

    // Style of the per-joint lines of Init.
    enum class JointLineStyle {
        // "   Joint %d: Min %.1lf Max %.1lf MaxVel %.1lf JointOffset %.1lf JointDirection %.1lf"
        Plain,
        // "   Joint %d: Min %.1lf Max %.1lf MaxVel %.1lf MaxAcc %.1lf JointOffset %.1lf JointDirection %.1lf"
        WithAcceleration,
        // "   Joint %d:  Min %.1lf  Max %.1lf   MaxVel %.1lf   MaxAcc %.1lf   JointOffset %.1lf   JointDirection %.1lf"
        WithAccelerationWide,
    };

    // Steps 1 to 3 of ReadIniFile: loads the file into doc through
    // Filesystem::LoadXmlFile (regular files only, size-capped, never blocks);
    // a file that cannot be opened or is no regular file gives FATAL "<prefix>:
    // could not find robot ini file: <path>", "51 Robot Ini not found", one that
    // cannot be read or parsed FATAL "<prefix>: could not read robot ini file
    // correctly: <path>", reason 52 in the given wording. Returns the root
    // "Robot" (FATAL "<prefix>: line Robot not found in robot ini file!",
    // "53 Robot Ini not complete"). Returns nullptr after a fault; the fault has
    // then been reported with SetOpModeSeriousFail.
    static tinyxml2::XMLElement* OpenRobotIniFile(tinyxml2::XMLDocument& doc, const std::string& path,
                                                  const std::string& prefix,
                                                  IniInvalidWording wording = IniInvalidWording::NotCorrect);
    // The child element name of parent (an element or the document); when missing: FATAL "<prefix>: line
    // <name> not found in robot ini file!", SetOpModeSeriousFail(reason) and nullptr.
    static tinyxml2::XMLElement* RequireIniElement(tinyxml2::XMLNode* parent, const char* name,
                                                   const std::string& prefix, const std::string& reason);
    // FATAL "<prefix>: <text>" and SetOpModeSeriousFail(reason).
    static void ReportIniFault(const std::string& prefix, const std::string& text, const std::string& reason);

    // SoftwareMinMax: "A<j>Min"/"A<j>Max" for j = 1..count (at most 9) into
    // jointLimits[j-1] in user form (SetMinMaxValues converts them later).
    void ReadSoftwareMinMax(const tinyxml2::XMLElement* softwareMinMax, unsigned int count);
    // ManufacturerJointConfig: "zOffset" into brandTrafoZOffset, "A<j>Offset"
    // and "A<j>Dir" for j = 1..count (at most 6) into brandTrafoJointOffsets and
    // brandTrafoJointDirections. A direction is accepted only when it is 1 or -1
    // (within 1e-6) and then stored exactly; any other number logs ERROR
    // "<prefix>: ManufacturerJointConfig A<j>Dir must be 1 or -1, found <v>;
    // keeping <old>" and keeps the old direction.
    void ReadManufacturerJointConfig(const tinyxml2::XMLElement* manufacturerJointConfig, unsigned int count,
                                     const std::string& prefix);

    // Steps 5 and 6 of Init: one INFO line per robot joint 0..nrOfJoints-1 (at
    // most 9, user-form limits as still stored before SetMinMaxValues) and one
    // "   ExtJoint %d: ..." line per registered external axis.
    void LogJointLines(JointLineStyle style = JointLineStyle::Plain) const;

    // First step of every SetPosition: a target with a NaN or infinite element
    // is refused before anything is solved or stored, with the short
    // OutOfReachException. Kinds that log "InvKin: OutofReach" pass their report
    // flag, so the refusal is logged as their out-of-reach line, once per run of
    // failures; kinds without that line pass nullptr and log nothing.
    static void RefuseNonFiniteTarget(const DataTypes::Matrix44& target, bool* reachReported);

    // An angle in degrees reduced into (-180, 180]. The configuration flags read
    // joints this way: limits may let a joint turn past a half turn.
    static float HalfTurnAngle(float degrees);

    // The last step of an inverse: each revolute slot of q (bit i of revolute
    // for slot i; internal form) is moved by whole turns to the value nearest
    // the seed (the caller's joints, internal form) that lies within the slot's
    // limits; when no turn lies within them, to the turn nearest the seed, which
    // the joint check then refuses. A NaN stays. No allocation.
    void NearestTurns(JointArray& q, const JointArray& seed, unsigned revolute) const;

    // Store step: pose = newPose; its A, B, C follow from its rotation on
    // their first read.
    void StorePose(const DataTypes::Matrix44& newPose);
    // Store step of SetJoints/SetPosition: StorePose and joints = internalJoints.
    void StorePoseAndJoints(const DataTypes::Matrix44& newPose, const JointArray& internalJoints);

    // Joint form conversions of all nine slots (may be the same array).
    void UserToInternal(const JointArray& user, JointArray& internal) const;
    void InternalToUser(const JointArray& internal, JointArray& user) const;

    // INFO and plain-text helpers for the Init lines (no formatting).
    static void LogInfo(const std::string& text);

    // Kinds without an inverse (SetPosition is a no-op) warn once that a
    // cartesian target was ignored: WARN "<kinematicName>: cartesian target
    // ignored, this kinematic has no inverse" at the first call, then nothing
    // until the kind's Init or ResetLastJoints re-arms it.
    void WarnCartesianTargetIgnored();

    // Set once the warning above has been logged; cleared by the kinds' Init
    // and by ResetLastJoints. Clones carry it.
    bool cartesianTargetWarned = false;

private:
    // A, B, C of pose in degrees. Most solutions are never asked for them (the
    // planner's checks, the cycle's retries), so the store step only marks them
    // stale and the first read computes them from pose's rotation: the same
    // values as computing them at once, since only the store step changes that
    // rotation. A read writes them, which is safe under the rule above: an
    // object belongs to one thread at a time. Clones carry both.
    void RefreshOrientationAngles() const;
    // A slot's velocity for CheckJoints from its change since the last joints:
    // per second of cycleTimeMs, or the change itself when there is none.
    float JointVelocity(float difference, bool perSecond) const;
    mutable float poseA = 0.0f;
    mutable float poseB = 0.0f;
    mutable float poseC = 0.0f;
    mutable bool orientationAnglesStale = false;
};

} // namespace Velkor::Kinematic
