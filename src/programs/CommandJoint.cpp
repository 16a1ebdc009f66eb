/*
 * Moves nine joints to an absolute target so that they arrive together. ReadXML stores either
 * literal joints or a variable's name; after that the command serves two paths. GetTargetPosition
 * hands target and motion parameters to a planner, while Interpolate moves the joints itself,
 * cycle by cycle. On its first call Interpolate fixes the goal through Start, and later calls work
 * only from that goal and the joints in the state. Both paths clear missing joints, then add the
 * offsets, then check for finite values, so they aim at the same place.
 */
#include "programs/CommandJoint.h"

#include <cmath>
#include <stdexcept>

#include <tinyxml2.h>

#include "foundation/FormatBounded.h"
#include "foundation/Log.h"
#include "foundation/StringUtils.h"
#include "programs/Finite.h"
#include "programs/MemoryPosition.h"
#include "programs/MotionElement.h"

namespace Velkor::Programs {

namespace {

// Below this a joint counts as at its goal (the path planner's threshold).
constexpr float JOINT_AT_GOAL = 0.01f;

} // namespace

CommandJoint::CommandJoint(const ProgramOffsets* offsets) : Command(JointSpace), m_Offsets(offsets)
{
    m_CommandName = "CommandJoint";
}

// The source stays empty here, which is not the variable form, so the joints given are used as the
// literal target.
CommandJoint::CommandJoint(const ProgramOffsets* offsets, const JointArray& joints) : CommandJoint(offsets)
{
    m_Target.jointsSetPoint = joints;
}

void CommandJoint::ReadXML(tinyxml2::XMLElement* element, bool quiet)
{
    try {
        if (element == nullptr) {
            m_Valid = false;
            Log::addError("Could not read CommandJoint, incomplete arguments");
            return;
        }
        const tinyxml2::XMLElement& e = *element;
        m_Source = SourceAttribute(e);
        // A number that is there must be readable: no target or speed falls back to a default.
        const int32_t nr = ReadIntOr(e, "Nr", 0);
        // A missing velocity becomes 0 and still loads; Start refuses it later if there is
        // distance to cover.
        const float velPercent = ReadFloatOr(e, "velPercent", 0.0f);
        const float acc = ReadFloatOr(e, "acc", 50.0f);
        const float smooth = ReadFloatOr(e, "smooth", 20.0f);
        const char* condition = e.Attribute("AbortCondition");
        const char* variable = e.Attribute("VariableName");
        if (condition == nullptr) {
            m_Valid = false;
            Log::addError("Could not read CommandJoint, incomplete arguments");
            return;
        }
        // Members are assigned only once the numbers above were readable and the condition was
        // present, so a failure before this point leaves the old condition and speeds in place.
        m_AbortCondition = condition;
        m_VelocityPercent = velPercent;
        m_AccelerationPercent = acc;
        m_SmoothingPercent = smooth;

        if (m_Source == "numerical") {
            static const char* const names[9] = {"a1", "a2", "a3", "a4", "a5", "a6", "e1", "e2", "e3"};
            JointArray& j = m_Target.jointsSetPoint;
            // The joints go straight into the target, so an unreadable one leaves the earlier
            // slots already changed; the catch below then marks the command invalid. A missing
            // attribute gives 0.
            for (std::size_t i = 0; i < j.size(); ++i)
                j[i] = ReadFloatOr(e, names[i], 0.0f);
            m_Valid = true;
            if (!quiet)
                Log::instance()->addInternal(Logging::INFO,
                                             "   Nr. %d: Joint %.1lf %.1lf %.1lf %.1lf %.1lf %.1lf  ExtJoints %.1lf "
                                             "%.1lf %.1lf  with vel %.1lf%%, acc %.1lf%%, smooth %.1lf%%, abortcond %s",
                                             nr, j[0], j[1], j[2], j[3], j[4], j[5], j[6], j[7], j[8], velPercent, acc,
                                             smooth, m_AbortCondition);
        } else if (m_Source == "variable") {
            if (variable == nullptr) {
                m_Valid = false;
                return;
            }
            // Both the planner's lookup and the first step use this lower-case name.
            m_VariableName = StringUtils::ToLower(variable);
            m_Valid = true;
            if (!quiet)
                Log::instance()->addInternal(
                    Logging::INFO,
                    "   Nr. %d: JointbyVar %s with vel %.1lf%%, acc %.1lf%%, smooth %.1lf%%, abortcond %s", nr,
                    m_VariableName, velPercent, acc, smooth, m_AbortCondition);
        } else {
            m_Valid = false;
            Log::addError("ERROR: could not read Joint cmd, wrong source type!");
        }
    } catch (const std::exception& error) {
        m_Valid = false;
        Log::instance()->addInternal(Logging::ERROR, "Could not read Joint command: %s", error.what());
    }
}

void CommandJoint::GetTargetPosition(DataTypes::RobotState*, DataTypes::RobotState* target, float& cartVelocity,
                                     float& jointVelocityPercent, float& accelerationPercent, float& smoothingPercent)
{
    *target = IsVariableForm() ? FindVariable(m_VariableName).position : m_Target;
    // Clearing comes before the offsets: done afterwards, it would wipe an offset that was just
    // added to a slot.
    EliminateNonexistentJoints(target->jointsSetPoint);
    // Planned to where its own interpolation goes: the offset target.
    AddJointOffsets(target->jointsSetPoint);
    if (!IsFinite(target->jointsSetPoint))
        throw std::invalid_argument("CommandJoint: the target holds a joint value that is not a finite number");
    cartVelocity = m_CartVelocity;
    jointVelocityPercent = m_VelocityPercent;
    accelerationPercent = m_AccelerationPercent;
    smoothingPercent = m_SmoothingPercent;
}

void CommandJoint::AddJointOffsets(JointArray& joints) const
{
    if (m_Offsets == nullptr)
        return;
    // The set is fetched once and then applied, so the nine joints cannot mix values from two
    // different sets.
    const ProgramOffsets::JointOffsets offsets = m_Offsets->Get().joint;
    for (std::size_t j = 0; j < joints.size(); ++j)
        joints[j] += offsets[j];
}

// Fixes the goal and decides whether the motion can finish. The target is kept without offsets in
// m_Target and with them in m_Goal, so a repeated run adds the offsets to a fresh copy instead of
// piling them up.
void CommandJoint::Start(const DataTypes::RobotState& state)
{
    if (IsVariableForm()) {
        // The current state supplies the rest of the record; from the variable only the joints are
        // taken.
        m_Target = state;
        m_Target.jointsSetPoint = m_Variable.position.jointsSetPoint;
    }
    EliminateNonexistentJoints(m_Target.jointsSetPoint);
    // The interpreter's offsets as they are now, for the whole motion.
    m_Goal.jointsSetPoint = m_Target.jointsSetPoint;
    AddJointOffsets(m_Goal.jointsSetPoint);
    if (!IsFinite(m_Goal.jointsSetPoint))
        throw std::invalid_argument("CommandJoint: the target holds a joint value that is not a finite number");

    // A motion that can never arrive is refused rather than left hanging.
    bool toCover = false;
    for (std::size_t j = 0; j < 9; ++j) {
        const float distance = std::fabs(m_Goal.jointsSetPoint[j] - state.jointsSetPoint[j]);
        // Slots 0 to 5 are robot joints, 6 to 8 external ones. With six robot joints and one
        // external joint, slot 6 exists while 7 and 8 do not.
        const bool exists =
            j < 6 ? static_cast<int>(j) < m_NrRobotJoints : static_cast<int>(j) < 6 + m_NrExternalJoints;
        const bool hasVelocity = m_JointMaxVelocities[j] != 0.0f && std::isfinite(m_JointMaxVelocities[j]);
        // Only joints that can move count here, since they alone need the velocity percentage.
        if (hasVelocity && distance > 0.0f)
            toCover = true;
        // A smaller gap, say 0.005, is let through; it is closed when the whole goal is copied on
        // arrival.
        if (exists && !hasVelocity && distance >= JOINT_AT_GOAL) {
            const bool robotJoint = j < 6;
            // The slot is turned into the joint's usual name: slot 2 gives A3, slot 6 gives E1.
            throw std::invalid_argument(StringUtils::FormatBounded(
                128, "CommandJoint: joint %s%d has no maximum velocity and cannot reach its goal",
                robotJoint ? "A" : "E", static_cast<int>(robotJoint ? j + 1 : j - 5)));
        }
    }
    // Written as a negated comparison so that a NaN velocity is refused too. A velocity of 0
    // passes when no joint has distance to cover.
    if (toCover && !(m_VelocityPercent > 0.0f && std::isfinite(m_VelocityPercent)))
        throw std::invalid_argument("CommandJoint: the joint velocity must be greater than 0");
}

int32_t CommandJoint::Interpolate(int cycleMs, float overridePercent, DataTypes::RobotState* state)
{
    if (m_FirstCall) {
        if (IsVariableForm() && !TryReadTarget(m_VariableName, m_Variable))
            return -1; // the program memory is busy: started on a later step
        // The flag is cleared only after Start has returned, so if Start throws, the next step
        // begins from scratch.
        Start(*state);
        m_FirstCall = false;
    }
    JointArray& c = state->jointsSetPoint;
    const JointArray& g = m_Goal.jointsSetPoint;
    // Travel time at full joint speed that this cycle uses up: 50 % velocity, 10 ms and 100 %
    // override give 0.005 s. With an override of 0 it is 0, and the joints hold still while the
    // step answers -1.
    m_StepFraction =
        static_cast<float>((static_cast<double>(m_VelocityPercent) / 100.0) * (static_cast<double>(cycleMs) / 1000.0) *
                           (static_cast<double>(overridePercent) / 100.0));
    m_MaxTime = 0.0f;
    for (std::size_t j = 0; j < 9; ++j) {
        const float v = m_JointMaxVelocities[j];
        // Times are recomputed from the current joints each cycle, so the motion follows whatever
        // the state holds. A joint without a usable maximum velocity counts as 0, which also
        // avoids dividing by zero.
        m_JointTimes[j] = v != 0.0f && std::isfinite(v) ? (g[j] - c[j]) / v : 0.0f;
        m_MaxTime = std::max(m_MaxTime, std::fabs(m_JointTimes[j]));
    }
    // Arrived: also when nothing remains (M = 0), whatever the step.
    if (m_StepFraction > m_MaxTime || m_MaxTime == 0.0f) {
        // Copying the goal removes the last partial step and rounding, and sets the joints that
        // had no velocity.
        c = g;
        // Armed again so that a program loop coming back here resolves target and offsets anew.
        m_FirstCall = true;
        return m_Successor[0];
    }
    // Each joint moves in proportion to its share of the longest time. Take 30 degrees at 60 per
    // second (0.5 s) and 10 degrees at 40 per second (0.25 s): with a fraction of 0.005 they move
    // 0.3 and 0.1 degrees, one hundredth of each distance, so both finish together.
    for (std::size_t j = 0; j < 9; ++j)
        if (m_JointTimes[j] != 0.0f) // a joint without maximum velocity waits for the arrival
            c[j] += m_JointTimes[j] / m_MaxTime * m_StepFraction * m_JointMaxVelocities[j];
    return -1;
}

int32_t CommandJoint::InterpolateLogic(int, float, DataTypes::RobotState* state)
{
    // A condition not decided yet (program memory busy) lets the motion go on.
    return TryEvaluateCondition(m_AbortCondition, state).value_or(false) ? m_Successor[0] : -1;
}

// Prints the target without offsets; in the variable form the variable's joints appear only once
// Start has run.
std::string CommandJoint::ToString() const
{
    const JointArray& j = m_Target.jointsSetPoint;
    return StringUtils::FormatBounded(
        256, "Command Joint %1.1f %1.1f %1.1f %1.1f %1.1f %1.1f Ext %1.1f %1.1f %1.1f - Pre: %d - Succ: %d %d %d",
        static_cast<double>(j[0]), static_cast<double>(j[1]), static_cast<double>(j[2]), static_cast<double>(j[3]),
        static_cast<double>(j[4]), static_cast<double>(j[5]), static_cast<double>(j[6]), static_cast<double>(j[7]),
        static_cast<double>(j[8]), m_Predecessor, m_Successor[0], m_Successor[1], m_Successor[2]);
}

} // namespace Velkor::Programs
