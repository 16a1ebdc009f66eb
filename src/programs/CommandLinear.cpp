/*
 * Carries out a straight-line move to a target pose, given either as literal numbers or as a
 * position variable that is read when the move starts. ReadXML fills the command, after which it
 * can be used in two ways: GetTargetPosition hands the target and speeds to an external planner,
 * or Interpolate moves the state itself, one cycle per call. Both get the target from TargetFrom,
 * which converts it from the user frame to base coordinates. Interpolate fixes the target on its
 * first call, lets Plan turn distances and speeds into steps per cycle, and has Move apply them
 * until arrival, which arms the command for another run.
 */
#include "programs/CommandLinear.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include <tinyxml2.h>

#include "foundation/FormatBounded.h"
#include "foundation/Log.h"
#include "foundation/StringUtils.h"
#include "foundation/UserFramesSingleton.h"
#include "programs/CartesianTarget.h"
#include "programs/Finite.h"
#include "programs/MemoryPosition.h"
#include "programs/MotionElement.h"

namespace Velkor::Programs {

using DataTypes::Matrix44;
using DataTypes::RobotState;
using DataTypes::Vector3;

namespace {

// The move ends when translation, rotation and external axes are this close.
constexpr float TRANSLATION_AT_GOAL = 0.1f; // mm
constexpr float ROTATION_AT_GOAL = 0.05f;   // degrees
// Compared with the length of the E1 to E3 difference as one vector, not axis by axis: 0.08 left
// on two axes gives about 0.113, so the move goes on. Plan and Move must use the same three
// limits, because Plan demands a usable speed only when Move would really have way to go.
constexpr float EXTERNAL_AT_GOAL = 0.1f;    // axis units

} // namespace

CommandLinear::CommandLinear(const ProgramOffsets* offsets, const std::string& userFrame)
    : Command(Cartesian), m_Offsets(offsets), m_UserFrame(userFrame)
{
    m_CommandName = "CommandLinear";
}

CommandLinear::CommandLinear(const ProgramOffsets*, const Vector3& position, const Vector3& abc,
                             std::array<float, 3> external, const std::string& userFrame)
    : CommandLinear(nullptr, userFrame)
{
    SetLiteralPose(m_Position, position, abc, external.data());
}

void CommandLinear::ReadXML(tinyxml2::XMLElement* element, bool quiet)
{
    // Errors are logged even when quiet is set; quiet suppresses just the information line of a
    // successful read.
    if (element == nullptr) {
        m_Valid = false;
        Log::addError("Could not read CommandLinear, incomplete arguments");
        return;
    }
    const tinyxml2::XMLElement& e = *element;
    m_UserFrame = UserFrameAttribute(e);
    m_Source = SourceAttribute(e);
    const char* condition = e.Attribute("AbortCondition");

    if (m_Source == "numerical") {
        try {
            // A number that is there must be readable: no target or speed falls back to a default.
            const int32_t nr = ReadIntOr(e, "Nr", 0);
            // Holds x, y, z in 0 to 2, A, B, C in 3 to 5 and E1 to E3 in 6 to 8. Values are read
            // into locals first, so an unreadable number throws before the stored target or speeds
            // change.
            float v[9];
            ReadPoseValues(e, v);
            const float vel = ReadFloatOr(e, "vel", 0.0f);
            const float acc = ReadFloatOr(e, "acc", 0.0f);
            const float smooth = ReadFloatOr(e, "smooth", 0.0f);
            // The attribute is mandatory here although the member has a default: an element
            // without it is rejected, not run with "false".
            if (condition == nullptr) {
                m_Valid = false;
                Log::addError("Could not read CommandLinear, incomplete arguments");
                return;
            }
            SetLiteralPose(m_Position, Vector3(v[0], v[1], v[2]), Vector3(v[3], v[4], v[5]), v + 6);
            m_CartVelocity = vel;
            m_AccelerationPercent = acc;
            m_SmoothingPercent = smooth;
            m_AbortCondition = condition;
            m_Valid = true;
            if (!quiet)
                Log::instance()->addInternal(
                    Logging::INFO,
                    "   Nr. %d: Linear %.1lf %.1lf %.1lf -- %.1lf %.1lf %.1lf  Ext %.1lf %.1lf "
                    "%.1lf   with %.1lf mm/s acc %.1lf%%, smooth %.1lf%%, abortcond %s",
                    nr, v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8], vel, acc, smooth, m_AbortCondition);
        } catch (const std::exception& error) {
            m_Valid = false;
            Log::instance()->addInternal(Logging::ERROR, "Could not read Linear command: %s", error.what());
        }
        return;
    }
    if (m_Source == "variable") {
        int32_t nr = 0;
        float vel = 0.0f, acc = 0.0f, smooth = 0.0f;
        try {
            nr = ReadIntOr(e, "Nr", 0);
            vel = ReadFloatOr(e, "vel", 0.0f);
            acc = ReadFloatOr(e, "acc", 0.0f);
            smooth = ReadFloatOr(e, "smooth", 0.0f);
        } catch (const std::exception& error) {
            m_Valid = false;
            Log::instance()->addInternal(Logging::ERROR, "Could not read Linear command: %s", error.what());
            return;
        }
        const char* variable = e.Attribute("VariableName");
        if (condition == nullptr || variable == nullptr) {
            m_Valid = false;
            Log::addError("Could not read CommandLinear, incomplete arguments");
            return;
        }
        m_AbortCondition = condition;
        // Only the name is stored. Whether the variable exists shows when the target is asked for,
        // so it may be defined or changed after loading.
        m_VariableName = StringUtils::ToLower(variable);
        m_CartVelocity = vel;
        m_AccelerationPercent = acc;
        m_SmoothingPercent = smooth;
        m_Valid = true;
        if (!quiet)
            Log::instance()->addInternal(
                Logging::INFO,
                "   Nr. %d: Linear by Variable %s  with %.1lf mm/s acc %.1lf%%, smooth %.1lf%%, abortcond %s", nr,
                m_VariableName, vel, acc, smooth, m_AbortCondition);
        return;
    }
    m_Valid = false;
    Log::addError("ERROR: could not read CommandLinear, wrong source type!");
}

void CommandLinear::GetTargetPosition(RobotState*, RobotState* target, float& cartVelocity, float& jointVelocityPercent,
                                      float& accelerationPercent, float& smoothingPercent)
{
    if (IsVariableForm()) {
        // A local copy, because TargetFrom rebuilds the rotation matrix inside the record it is
        // given.
        RobotState variable = FindVariable(m_VariableName).position;
        TargetFrom(&variable, target);
    } else {
        TargetFrom(nullptr, target);
    }
    // Planned to where its own interpolation goes: the offset target.
    if (HasProgramOffsets(m_Offsets)) {
        // TargetFrom has checked the values before the offsets were added, so the sum needs its
        // own check: an offset can itself be non-finite or push a value out of range.
        ApplyProgramOffsets(m_Offsets, *target);
        if (!IsFinite(target->pose) || !IsFinite(Externals(*target)))
            throw std::invalid_argument("CommandLinear: the target holds a value that is not a finite number");
    }
    cartVelocity = m_CartVelocity;
    jointVelocityPercent = m_VelocityPercent;
    accelerationPercent = m_AccelerationPercent;
    smoothingPercent = m_SmoothingPercent;
}

void CommandLinear::TargetFrom(RobotState* variable, RobotState* target) const
{
    const DataTypes::UserFrame frame = UserFramesSingleton::Instance().GetUserFrame(m_UserFrame);
    if (variable != nullptr) {
        // The matrix must match A, B, C before PoseToBase uses it. The record is then copied
        // whole, and PoseToBase replaces the frame-relative pose in the copy with the base one.
        variable->UpdateMatrixFromABC();
        *target = *variable;
        PoseToBase(frame, variable->pose, *target);
    } else {
        // The literal form writes just the pose and the joint slots from 6 up; whatever the caller
        // had in slots 0 to 5 goes through to the clean-up below.
        std::copy(m_Position.jointsSetPoint.begin() + 6, m_Position.jointsSetPoint.end(),
                  target->jointsSetPoint.begin() + 6);
        PoseToBase(frame, m_Position.pose, *target);
    }
    EliminateNonexistentJoints(target->jointsSetPoint);
    if (!IsFinite(target->pose) || !IsFinite(Externals(*target)))
        throw std::invalid_argument("CommandLinear: the target holds a value that is not a finite number");
}

int32_t CommandLinear::Interpolate(int cycleMs, float overridePercent, RobotState* state)
{
    // The flag is cleared at the very end of Plan. A busy memory or an exception before that
    // leaves it set, so the next call starts again with a fresh read of the variable, the frame
    // and the offsets.
    if (m_FirstCall) {
        if (IsVariableForm() && !TryReadTarget(m_VariableName, m_Variable))
            return -1; // the program memory is busy: started on a later step
        TargetFrom(IsVariableForm() ? &m_Variable.position : nullptr, &m_Target);
        EliminateNonexistentJoints(m_Target.jointsSetPoint);
        // The interpreter's offsets as they are now, for the whole motion.
        ApplyProgramOffsets(m_Offsets, m_Target);
        if (!IsFinite(m_Target.pose) || !IsFinite(Externals(m_Target)))
            throw std::invalid_argument("CommandLinear: the target holds a value that is not a finite number");
        Plan(cycleMs, overridePercent, *state);
    } else if (overridePercent != m_LastOverride) {
        // Re-plans the remaining way from the present state to the same m_Target; variable, frame
        // and offsets are not read again in mid-motion.
        Plan(cycleMs, overridePercent, *state);
    }
    return Move(*state);
}

// The part that needs the longest time sets the number of cycles. Example: 100 mm at 50 mm/s takes
// 2 s and 90 degrees at 90 degrees/s takes 1 s, so translation leads. With 10 ms cycles n = 100 /
// (50 * 0.01) = 200, giving steps of 0.5 mm and 0.45 degrees; an override of 50 halves both.
void CommandLinear::Plan(int cycleMs, float overridePercent, const RobotState& state)
{
    // Rotation: Rr with Rr * Rc = Rt, both without translation.
    Matrix44 current = state.pose;
    Matrix44 target = m_Target.pose;
    current.SetTranslation(0.0f, 0.0f, 0.0f);
    target.SetTranslation(0.0f, 0.0f, 0.0f);
    const Matrix44 relative = current.Inverse() * target; // apply Rc^-1, then Rt
    relative.GetAxisAngle(&m_RotAxis, &m_RotAngle);

    const float d = (m_Target.pose.GetTranslation() - state.pose.GetTranslation()).Length();
    const Vector3 toGo = Externals(m_Target) - Externals(state);
    float tE = 0.0f;
    float dE = 0.0f;
    float vE = 0.0f;
    // Finds the external axis that needs the most time: 50 units at 10 per second (5 s) beat 80
    // units at 40 per second (2 s), so dE is 50 and vE is 10. Axes with a maximum velocity of 0
    // are passed over to avoid dividing by it.
    for (int k = 0; k < 3; ++k) {
        const float v = m_JointMaxVelocities[6 + k];
        if (v == 0.0f)
            continue;
        const float distance = std::fabs(k == 0 ? toGo.x : k == 1 ? toGo.y : toGo.z);
        const float t = distance / v;
        if (t > tE) {
            tE = t;
            dE = distance;
            vE = v;
        }
    }
    const float e = toGo.Length();
    if (e > EXTERNAL_AT_GOAL && tE == 0.0f)
        throw std::invalid_argument("CommandLinear: external axes must move but none of them has a maximum velocity");

    // Zero speeds are not filtered out beforehand. With 20 mm to go and a cartesian velocity of 0,
    // tT becomes infinite, wins against finite times and is rejected by name further down.
    const float tT = d / m_CartVelocity;
    const float tR = m_RotAngle / m_OrientationVelocity;
    const float T = static_cast<float>(cycleMs) / 1000.0f;
    const bool wouldMove = d > TRANSLATION_AT_GOAL || m_RotAngle > ROTATION_AT_GOAL || e > EXTERNAL_AT_GOAL;
    float leadVelocity = 0.0f;
    float leadDistance = 0.0f;
    const char* lead = "";
    if (tT >= tR && tT >= tE) {
        leadVelocity = m_CartVelocity;
        leadDistance = d;
        lead = "cartesian";
    } else if (tR >= tE) {
        leadVelocity = m_OrientationVelocity;
        leadDistance = m_RotAngle;
        lead = "orientation";
    } else {
        leadVelocity = vE;
        leadDistance = dE;
        lead = "external axis";
    }
    // A useless speed is tolerated when every part is already within its limit, since Move then
    // lands without taking a step.
    if (wouldMove && !IsPositiveFinite(leadVelocity))
        throw std::invalid_argument(
            StringUtils::FormatBounded(96, "CommandLinear: the %s velocity must be greater than 0", lead));

    const float n = leadDistance / (leadVelocity * T); // cycles of the motion
    // With no leading distance n is 0 or not a number; the steps then become 0 instead of the
    // result of a bad division.
    const bool steps = n > 0.0f && std::isfinite(n);
    // Applied to the steps, not to n. An override of 0 makes all steps 0: Move holds the state and
    // answers -1 until a different override triggers a new plan.
    const float scale = overridePercent / 100.0f;
    m_TransStep = (steps ? d / n : 0.0f) * scale;
    m_RotStep = (steps ? m_RotAngle / n : 0.0f) * scale;
    m_ExtStep = (steps ? dE / n : 0.0f) * scale;
    m_LastOverride = overridePercent;
    m_FirstCall = false;
}

int32_t CommandLinear::Move(RobotState& state)
{
    const Vector3 p = state.pose.GetTranslation();
    float d = 0.0f;
    Vector3 u;
    // Translation and external axes are aimed afresh from the actual state in each cycle, so
    // rounding does not build up. Rotation instead counts down m_RotAngle about the axis fixed by
    // Plan.
    SplitWay(m_Target.pose.GetTranslation() - p, TRANSLATION_AT_GOAL, d, u);
    float e = 0.0f;
    Vector3 w;
    SplitWay(Externals(m_Target) - Externals(state), EXTERNAL_AT_GOAL, e, w);

    if (d > TRANSLATION_AT_GOAL || m_RotAngle > ROTATION_AT_GOAL || e > EXTERNAL_AT_GOAL) {
        // The minimum prevents overshoot: with 0.3 mm left and a step of 0.5 mm the pose moves 0.3
        // mm. That call still answers -1; the next one finds nothing left and lands.
        state.pose.SetTranslation(p + u * std::min(d, m_TransStep));
        const float r = std::min(m_RotAngle, m_RotStep);
        state.pose.RotateAxisAngle(m_RotAxis, r);
        m_RotAngle -= r;
        SetExternals(state, Externals(state) + w * std::min(e, m_ExtStep));
        return -1;
    }
    // Landing copies the exact target, which removes the remainder allowed by the limits and any
    // rotation error gathered over the cycles.
    state.pose = m_Target.pose;
    std::copy(m_Target.jointsSetPoint.begin() + 6, m_Target.jointsSetPoint.end(), state.jointsSetPoint.begin() + 6);
    m_FirstCall = true;
    return m_Successor[0];
}

int32_t CommandLinear::InterpolateLogic(int, float, RobotState* state)
{
    // A condition not decided yet (program memory busy) lets the motion go on.
    return TryEvaluateCondition(m_AbortCondition, state).value_or(false) ? m_Successor[0] : -1;
}

std::string CommandLinear::ToString() const { return FormatPoseCommand("Linear", m_Position, *this); }

} // namespace Velkor::Programs
