/*
 * Moves the robot in joint space to a goal given as a pose in a user frame. A literal or variable
 * pose is converted to base coordinates and solved for joints by Resolve; the program offsets are
 * then applied to the pose and it is solved a second time from the joints just found.
 * GetTargetPosition does this for a planner, and Start does it once for the command's own
 * interpolation, which then steps towards the stored joints. A busy program memory or kinematic
 * delays the first step but is an error for the planner.
 */
#include "programs/CommandJointToCart.h"

#include <algorithm>
#include <stdexcept>

#include <tinyxml2.h>

#include "foundation/FormatBounded.h"
#include "foundation/Log.h"
#include "foundation/StringUtils.h"
#include "foundation/UserFramesSingleton.h"
#include "programs/CartesianTarget.h"
#include "programs/Finite.h"
#include "programs/JointSpaceStep.h"
#include "programs/MemoryPosition.h"
#include "programs/MotionElement.h"
#include "programs/RobotKinematicSource.h"

namespace Velkor::Programs {

using DataTypes::RobotState;
using DataTypes::Vector3;

namespace {

constexpr const char* WHO = "CommandJointToCart";
constexpr const char* INCOMPLETE = "Could not read CommandJointToCart, incomplete arguments";

// Covers the joints as well as the pose, because the external axes travel in the joint slots.
bool IsFiniteTarget(const RobotState& s) { return IsFinite(s.pose) && IsFinite(s.jointsSetPoint); }

void RequireFiniteTarget(const RobotState& s)
{
    if (!IsFiniteTarget(s))
        throw std::invalid_argument("CommandJointToCart: the target holds a value that is not a finite number");
}

} // namespace

CommandJointToCart::CommandJointToCart(const ProgramOffsets* offsets, const std::string& userFrame)
    : Command(JointSpace), m_Offsets(offsets), m_UserFrame(userFrame)
{
    m_CommandName = "CommandJointToCart";
}

// Loads one of two forms, chosen by the source attribute. Frame and source are stored before
// anything is validated, so they change even when the command ends up invalid; a source that is
// neither form is refused at the end.
void CommandJointToCart::ReadXML(tinyxml2::XMLElement* element, bool quiet)
{
    if (element == nullptr) {
        m_Valid = false;
        Log::addError(INCOMPLETE);
        return;
    }
    const tinyxml2::XMLElement& e = *element;
    m_UserFrame = UserFrameAttribute(e);
    m_Source = SourceAttribute(e);
    const char* condition = e.Attribute("AbortCondition");
    const int32_t nr = QueryInt(e, "Nr", 0);
    // An absent velocity becomes 0 and still loads; the first step refuses it unless the robot is
    // already at the goal.
    const float velPercent = QueryFloat(e, "velPercent", 0.0f);
    const float acc = QueryFloat(e, "acc", 0.0f);
    const float smooth = QueryFloat(e, "smooth", 0.0f);

    if (m_Source == "numerical") {
        try {
            // Values are gathered locally first, so a read error or a missing condition leaves the
            // stored position untouched. Slots 0 to 2 are the position, 3 to 5 the angles, 6 to 8
            // the external axes.
            float v[9];
            ReadPoseValues(e, v);
            if (condition == nullptr) {
                m_Valid = false;
                Log::addError(INCOMPLETE);
                return;
            }
            SetLiteralPose(m_Position, Vector3(v[0], v[1], v[2]), Vector3(v[3], v[4], v[5]), v + 6);
            m_VelocityPercent = velPercent;
            m_AccelerationPercent = acc;
            m_SmoothingPercent = smooth;
            m_AbortCondition = condition;
            m_Valid = true;
            if (!quiet)
                Log::instance()->addInternal(
                    Logging::INFO,
                    "   Nr. %d: JointToCart %.1lf %.1lf %.1lf -- %.1lf %.1lf %.1lf  Ext %.1lf %.1lf %.1lf   with vel "
                    "%.1lf%%, acc %.1lf%%, smooth %.1lf%%, abortcond %s",
                    nr, v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8], velPercent, acc, smooth,
                    m_AbortCondition);
        } catch (const std::exception& error) {
            m_Valid = false;
            Log::instance()->addInternal(Logging::ERROR, "Could not read JointToCart command: %s", error.what());
        }
        return;
    }
    if (m_Source == "variable") {
        const char* variable = e.Attribute("VariableName");
        if (condition == nullptr || variable == nullptr) {
            m_Valid = false;
            Log::addError(INCOMPLETE);
            return;
        }
        m_AbortCondition = condition;
        m_VariableName = StringUtils::ToLower(variable);
        m_VelocityPercent = velPercent;
        m_AccelerationPercent = acc;
        m_SmoothingPercent = smooth;
        m_Valid = true;
        if (!quiet)
            Log::instance()->addInternal(
                Logging::INFO,
                "   Nr. %d: JointToCart by Variable %s  with vel %.1lf%%, acc %.1lf%%, smooth %.1lf%%, abortcond %s",
                nr, m_VariableName, velPercent, acc, smooth, m_AbortCondition);
        return;
    }
    m_Valid = false;
    Log::addError("ERROR: could not read CommandJointToCart, wrong source type!");
}

// Used by both the planner and the first step. A false answer means only that the kinematic was
// busy and the call may be repeated; bad values and other errors leave as exceptions.
bool CommandJointToCart::Resolve(const RobotState& position, RobotState& target)
{
    const DataTypes::UserFrame frame = UserFramesSingleton::Instance().GetUserFrame(m_UserFrame);
    // The whole record is copied first so that the external axes and other fields come along; the
    // conversion then works on the pose.
    target = position;
    PoseToBase(frame, position.pose, target);
    // Checked before solving, so the kinematic is not handed a NaN or infinite pose.
    RequireFiniteTarget(target);
    if (!RobotKinematicSource::Solve(target.pose, target.jointsSetPoint, RobotKinematicSource::Seed::RobotJoints))
        return false;
    EliminateNonexistentJoints(target.jointsSetPoint);
    return true;
}

void CommandJointToCart::GetTargetPosition(RobotState*, RobotState* target, float& cartVelocity,
                                           float& jointVelocityPercent, float& accelerationPercent,
                                           float& smoothingPercent)
{
    RobotState position;
    if (IsVariableForm()) {
        position = FindVariable(m_VariableName).position;
        // Rebuilds the rotation matrix from the variable's A, B and C, so that the angles decide
        // the orientation.
        position.UpdateMatrixFromABC();
    } else {
        position = m_Position;
    }
    cartVelocity = m_CartVelocity;
    jointVelocityPercent = m_VelocityPercent;
    accelerationPercent = m_AccelerationPercent;
    smoothingPercent = m_SmoothingPercent;
    // This call has no later step on which to try again, so a busy kinematic becomes an exception
    // here, whereas Interpolate answers -1.
    if (!Resolve(position, *target))
        throw std::runtime_error("CommandJointToCart: the robot's kinematic is busy");
    // Planned to where its own interpolation goes: the offset pose, solved
    // from the joints just found.
    if (!HasProgramOffsets(m_Offsets))
        return;
    // The offsets change the pose, so the joints found before no longer match it and serve only as
    // the start of the second solution.
    ApplyProgramOffsets(m_Offsets, *target);
    RequireFiniteTarget(*target);
    if (!RobotKinematicSource::Solve(target->pose, target->jointsSetPoint, RobotKinematicSource::Seed::GivenJoints))
        throw std::runtime_error("CommandJointToCart: the robot's kinematic is busy");
}

// Can be run again after a false answer: the position is rebuilt or reused, and m_Target is
// overwritten from it, so offsets from an abandoned attempt do not add up.
bool CommandJointToCart::Start(const RobotState& state)
{
    if (IsVariableForm()) {
        const RobotState& variable = m_Variable.position;
        // Starts from the current state, then replaces position, angles and external axes with the
        // variable's. The variable's own robot joints in slots 0 to 5 are left out, since the pose
        // defines this target.
        m_Position = state;
        m_Position.pose.SetTranslation(variable.pose.GetTranslation());
        m_Position.angleA = variable.angleA;
        m_Position.angleB = variable.angleB;
        m_Position.angleC = variable.angleC;
        // Must follow the three angle assignments; otherwise the matrix would still describe the
        // robot's present orientation.
        m_Position.UpdateMatrixFromABC();
        std::copy(variable.jointsSetPoint.begin() + 6, variable.jointsSetPoint.end(),
                  m_Position.jointsSetPoint.begin() + 6);
    }
    EliminateNonexistentJoints(m_Position.jointsSetPoint);
    if (!Resolve(m_Position, m_Target))
        return false;
    // The interpreter's offsets as they are now, for the whole motion.
    ApplyProgramOffsets(m_Offsets, m_Target);
    // A second check, because the offsets themselves can bring in a value that is not finite.
    RequireFiniteTarget(m_Target);
    // The goal: the offset pose solved on the robot's kinematic copy, starting
    // from the joints just found; the robot's own kinematic stays as it is.
    if (!RobotKinematicSource::Solve(m_Target.pose, m_Target.jointsSetPoint, RobotKinematicSource::Seed::GivenJoints))
        return false;
    // Needs the final joints, so it comes last: only now is it known which joints have to move.
    RequireMovableJoints(WHO, *this, m_Target.jointsSetPoint, state.jointsSetPoint);
    return true;
}

int32_t CommandJointToCart::Interpolate(int cycleMs, float overridePercent, RobotState* state)
{
    const bool first = m_FirstCall;
    if (first) {
        if (IsVariableForm() && !TryReadTarget(m_VariableName, m_Variable))
            return -1; // the program memory is busy: started on a later step
        if (!Start(*state))
            return -1; // the kinematic is busy: started on a later step
        // Tested after Start because whether the robot is already there can be told only from the
        // solved joints.
        if (!IsPositiveFinite(m_VelocityPercent)) {
            // A motion without velocity never arrives: refused unless already there.
            if (!JointsAtGoal(m_Target.jointsSetPoint, state->jointsSetPoint))
                RequireJointVelocity(WHO, *this);
            // Sets the exact goal in place of a merely close position. The first-call flag is
            // still set here, so the command is ready for its next run.
            state->jointsSetPoint = m_Target.jointsSetPoint;
            return m_Successor[0];
        }
        m_FirstCall = false;
    }
    // Step fraction, joint times and longest time are members handed to the helper to fill; a
    // false answer means the goal is not reached yet.
    if (!JointSpaceStep(*this, m_Target.jointsSetPoint, state->jointsSetPoint, cycleMs, overridePercent,
                        m_StepFraction, m_JointTimes, m_MaxTime))
        return -1;
    // Armed again so that the next run reads the variable, frame and offsets afresh.
    m_FirstCall = true;
    return m_Successor[0];
}

int32_t CommandJointToCart::InterpolateLogic(int, float, RobotState* state)
{
    // A condition not decided yet (program memory busy) lets the motion go on.
    return TryEvaluateCondition(m_AbortCondition, state).value_or(false) ? m_Successor[0] : -1;
}

// Shows the position in the user frame without offsets; in the variable form it holds the
// variable's pose only after Start.
std::string CommandJointToCart::ToString() const { return FormatPoseCommand("JointToCart", m_Position, *this); }

} // namespace Velkor::Programs
