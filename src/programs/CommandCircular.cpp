/*
 * Moves the tool along a circular arc through a helper point, either as a target handed to a path
 * planner or step by step by itself. ReadXML fills the settings; GetTargetPosition and Interpolate
 * then both go through BuildCircle, which resolves the points into base coordinates, adds the
 * program offsets and replaces m_Circle. GetTargetPosition reports the end of that arc.
 * Interpolate plans fixed steps when an arc starts and afterwards only adds them to the state
 * until the end angle is reached, with m_StartFlag separating the two phases.
 */
#include "programs/CommandCircular.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include <tinyxml2.h>

#include "foundation/FormatBounded.h"
#include "foundation/Log.h"
#include "foundation/StringUtils.h"
#include "foundation/UserFramesSingleton.h"
#include "programs/Finite.h"
#include "programs/MemoryPosition.h"
#include "programs/ProgramOffsets.h"
#include "programs/ProgramMemory.h"

namespace Velkor::Programs {

using DataTypes::Matrix44;
using DataTypes::RobotState;
using DataTypes::Vector3;

namespace {

constexpr const char* VARIABLE_NOT_DEFINED = "CommandCircular: Variable is not defined";

// The arc is done when its angle is this close to the end (radians).
constexpr double ARC_AT_END = 0.001;

Vector3 ToVector(const std::array<float, 3>& values) { return {values[0], values[1], values[2]}; }

} // namespace

CommandCircular::CommandCircular(const std::string& userFrame) : CommandCircular(nullptr, userFrame) {}

CommandCircular::CommandCircular(const ProgramOffsets* offsets, const std::string&)
    : Command(Cartesian), m_Offsets(offsets)
{
    m_CommandName = "CommandCircular";
}

// Members are written as their attributes are read, so a failure halfway leaves new values beside
// old ones; m_Valid is what tells such a command from a complete one.
void CommandCircular::ReadXML(tinyxml2::XMLElement* element, bool quiet)
{
    try {
        if (element == nullptr)
            throw XMLAttribNotFoundException("AbortCondition");
        const tinyxml2::XMLElement& e = *element;
        m_AbortCondition = ReadString(e, "AbortCondition");
        const int32_t nr = ReadInt(e, "Nr");
        m_CartVelocity = ReadFloat(e, "vel");
        m_AccelerationPercent = ReadFloat(e, "acc");
        m_SmoothingPercent = ReadFloat(e, "smooth");
        m_UserFrame = QueryString(e, "UserFrame", "");
        if (m_UserFrame.empty())
            m_UserFrame = "#base";
        m_UseAngle = ReadBool(e, "useAngle");
        m_Angle = ReadFloat(e, "angle");
        // The comparison ignores case, and any other text selects literal points. Only the chosen
        // form's attributes are read, so a variable command needs no coordinates, and
        // m_HelperPoint to m_EndExternal keep their former values.
        m_FromVariables = StringUtils::ToLower(ReadString(e, "Source")) == "variable";
        if (m_FromVariables) {
            m_HelperVariableName = ReadString(e, "VariableHelperName");
            m_EndVariableName = ReadString(e, "VariableEndName");
        } else {
            const auto readThree = [&e](std::array<float, 3>& values, const char* a, const char* b, const char* c) {
                values = {ReadFloat(e, a), ReadFloat(e, b), ReadFloat(e, c)};
            };
            readThree(m_HelperPoint, "p1x", "p1y", "p1z");
            readThree(m_EndPoint, "p2x", "p2y", "p2z");
            readThree(m_EndOrientation, "a", "b", "c");
            readThree(m_EndExternal, "e1", "e2", "e3");
        }
        m_Valid = true;
        if (quiet)
            return;
        const double vel = m_CartVelocity;
        const double acc = m_AccelerationPercent;
        const double smooth = m_SmoothingPercent;
        if (m_FromVariables && m_UseAngle)
            Log::instance()->addInternal(Logging::INFO,
                                         "   Nr. %d: Circular var helper=\"%s\", var target=\"%s\", angle %.1lf   with "
                                         "%.1lf mm/s acc %.1lf%%, smooth %.1lf%%, abortcond %s",
                                         nr, m_HelperVariableName, m_EndVariableName, m_Angle, vel, acc, smooth,
                                         m_AbortCondition);
        else if (m_FromVariables)
            Log::instance()->addInternal(Logging::INFO,
                                         "   Nr. %d: Circular var helper=\"%s\", var target=\"%s\"   with %.1lf mm/s "
                                         "acc %.1lf%%, smooth %.1lf%%, abortcond %s",
                                         nr, m_HelperVariableName, m_EndVariableName, vel, acc, smooth,
                                         m_AbortCondition);
        else {
            const auto& h = m_HelperPoint;
            const auto& p = m_EndPoint;
            const auto& o = m_EndOrientation;
            const auto& x = m_EndExternal;
            if (m_UseAngle)
                Log::instance()->addInternal(
                    Logging::INFO,
                    "   Nr. %d: Circular %.1lf %.1lf %.1lf, %.1lf %.1lf %.1lf, Ori %.1lf %.1lf "
                    "%.1lf Ext %.1lf %.1lf %.1lf, angle %.1lf   with %.1lf mm/s acc %.1lf%%, "
                    "smooth %.1lf%%, abortcond %s",
                    nr, h[0], h[1], h[2], p[0], p[1], p[2], o[0], o[1], o[2], x[0], x[1], x[2], m_Angle, vel, acc,
                    smooth, m_AbortCondition);
            else
                Log::instance()->addInternal(
                    Logging::INFO,
                    "   Nr. %d: Circular %.1lf %.1lf %.1lf, %.1lf %.1lf %.1lf, Ori %.1lf %.1lf "
                    "%.1lf Ext %.1lf %.1lf %.1lf   with %.1lf mm/s acc %.1lf%%, smooth "
                    "%.1lf%%, abortcond %s",
                    nr, h[0], h[1], h[2], p[0], p[1], p[2], o[0], o[1], o[2], x[0], x[1], x[2], vel, acc, smooth,
                    m_AbortCondition);
        }
    } catch (const XMLException& error) {
        m_Valid = false;
        Log::instance()->addInternal(Logging::ERROR, "Error: Could not read CommandCircular: %s", error.what());
    }
}

// The new circle is finished before the pointer is assigned, so an exception from the constructor
// keeps the old one, and a holder of the earlier pointer goes on with an unchanged circle.
void CommandCircular::CalculateCircleParameters(const Vector3& start, const Vector3& helper, const Vector3& end)
{
    m_Circle = m_UseAngle ? std::make_shared<CircleParameters>(start, helper, end, m_Angle)
                          : std::make_shared<CircleParameters>(start, helper, end);
}

// The two pointers are dereferenced only when m_FromVariables is set, so the literal form passes
// null.
CommandCircular::ArcEnd CommandCircular::BuildCircle(const RobotState& start, const RobotState* helperVariable,
                                                     const RobotState* endVariable)
{
    const DataTypes::UserFrame frame = UserFramesSingleton::Instance().GetUserFrame(m_UserFrame);
    Vector3 helper = ToVector(m_HelperPoint);
    Vector3 end = ToVector(m_EndPoint);
    Vector3 orientation = ToVector(m_EndOrientation);
    Vector3 external = ToVector(m_EndExternal);
    if (m_FromVariables) {
        const RobotState& helperPosition = *helperVariable;
        const RobotState& endPosition = *endVariable;
        helper = helperPosition.pose.GetTranslation();
        end = endPosition.pose.GetTranslation();
        orientation = {endPosition.angleA, endPosition.angleB, endPosition.angleC};
        external = {endPosition.jointsSetPoint[6], endPosition.jointsSetPoint[7], endPosition.jointsSetPoint[8]};
    }

    // Into base coordinates: the points as poses without rotation, the
    // orientation as a pose at the origin; the axes as they are.
    ArcEnd arcEnd;
    // GetInversePose hands back a position and an orientation together; each call here needs one
    // of them and drops the other into this variable.
    Vector3 unused;
    Matrix44 pose;
    pose.SetTranslation(helper);
    frame.GetInversePose(pose, helper, unused);
    pose.SetTranslation(end);
    frame.GetInversePose(pose, end, unused);
    Matrix44 rotation;
    rotation.SetRotationABCDeg(orientation.x, orientation.y, orientation.z);
    frame.GetInversePose(rotation, unused, arcEnd.orientation);
    arcEnd.external = external;
    // The program offsets as they are now, as a Linear move takes them: the
    // cartesian offset moves helper and end point (the start is where the
    // preceding move ended, offset already) and turns the end orientation,
    // E1 to E3 get their joint offsets.
    if (m_Offsets != nullptr) {
        // The offsets are added after the conversion, so they run along the base axes whatever the
        // user frame's rotation: an end point at base x 150 with a cartesian x offset of 5 goes to
        // 155. Get is called once, so all parts come from one set of values.
        const ProgramOffsets::Values offsets = m_Offsets->Get();
        const Vector3 shift(offsets.cart[0], offsets.cart[1], offsets.cart[2]);
        helper = helper + shift;
        end = end + shift;
        arcEnd.orientation = arcEnd.orientation + Vector3(offsets.cart[3], offsets.cart[4], offsets.cart[5]);
        arcEnd.external = arcEnd.external + Vector3(offsets.joint[6], offsets.joint[7], offsets.joint[8]);
    }
    // Checked after the offsets are in, so a bad variable record, a bad offset and a sum that
    // overflowed are caught before they reach the circle or the robot state.
    if (!IsFinite(helper) || !IsFinite(end) || !IsFinite(arcEnd.orientation) || !IsFinite(arcEnd.external))
        throw std::invalid_argument("CommandCircular: the points hold a value that is not a finite number");

    CalculateCircleParameters(start.pose.GetTranslation(), helper, end);
    return arcEnd;
}

// The circle is built before target or the output references are written, so an exception from a
// missing variable or a refused circle leaves them as the caller had them. Fields of target not
// touched below also keep the caller's values.
void CommandCircular::GetTargetPosition(RobotState* current, RobotState* target, float& cartVelocity,
                                        float& jointVelocityPercent, float& accelerationPercent,
                                        float& smoothingPercent)
{
    ArcEnd end;
    if (m_FromVariables) {
        ProgramMemory& memory = RequireMemory();
        if (!memory.HasVariable(m_HelperVariableName) || !memory.HasVariable(m_EndVariableName))
            throw std::runtime_error(VARIABLE_NOT_DEFINED);
        const RobotState helperPosition = memory.GetVariable(m_HelperVariableName).position;
        const RobotState endPosition = memory.GetVariable(m_EndVariableName).position;
        end = BuildCircle(*current, &helperPosition, &endPosition);
    } else {
        end = BuildCircle(*current, nullptr, nullptr);
    }
    // The position comes from the total angle, not from the end point: with m_UseAngle the arc may
    // stop before that point or run beyond it.
    target->pose.SetTranslation(m_Circle->CalculatePosition(m_Circle->GetTotalAngle()));
    target->pose.SetRotationABCDeg(end.orientation.x, end.orientation.y, end.orientation.z);
    target->UpdateABC();
    target->pose(3, 3) = 1.0f;
    target->jointsSetPoint[6] = end.external.x;
    target->jointsSetPoint[7] = end.external.y;
    target->jointsSetPoint[8] = end.external.z;
    cartVelocity = m_CartVelocity;
    jointVelocityPercent = m_VelocityPercent;
    accelerationPercent = m_AccelerationPercent;
    smoothingPercent = m_SmoothingPercent;
    // Runs last, because the three external slots have just been filled and those the robot lacks
    // must be cleared again.
    EliminateNonexistentJoints(target->jointsSetPoint);
}

// Answers -1 while the arc is under way and successor 0 on the call that reaches its end. Each
// moving step works out the position afresh from m_CurrentAngle, whereas orientation and E1 to E3
// grow by increments, so the caller must pass back the state left by the previous call.
int32_t CommandCircular::Interpolate(int cycleMs, float overridePercent, RobotState* state)
{
    // Planning and the first step happen in the same call. m_StartFlag is cleared only at the end
    // of this block, so a busy memory or an exception leaves the whole plan to be made again next
    // time.
    if (m_StartFlag) {
        if (!IsPositiveFinite(m_CartVelocity))
            throw std::invalid_argument("CommandCircular: the cartesian velocity must be greater than 0");
        if (m_FromVariables) {
            ProgramMemory& memory = RequireMemory();
            const ProgramMemory::ReadResult helper = TryReadVariable(memory, m_HelperVariableName, m_HelperVariable);
            const ProgramMemory::ReadResult end =
                helper == ProgramMemory::ReadResult::BUSY
                    ? helper
                    : TryReadVariable(memory, m_EndVariableName, m_EndVariable);
            // Busy is judged before missing: if the helper is missing but the end could not be
            // read yet, the step waits and the error comes on a later call.
            if (helper == ProgramMemory::ReadResult::BUSY || end == ProgramMemory::ReadResult::BUSY)
                return -1; // the program memory is busy: started on a later step
            if (helper == ProgramMemory::ReadResult::MISSING || end == ProgramMemory::ReadResult::MISSING)
                throw std::runtime_error(VARIABLE_NOT_DEFINED);
        }
        const ArcEnd end = m_FromVariables
                               ? BuildCircle(*state, &m_HelperVariable.position, &m_EndVariable.position)
                               : BuildCircle(*state, nullptr, nullptr);
        const double T = cycleMs;
        const double totalAngle = m_Circle->GetTotalAngle();
        // Cycles at full speed: the arc advances T·v/2000 mm per cycle.
        const double circleCycles = std::fabs(totalAngle) / (T * m_CartVelocity / (2000.0 * m_Circle->GetRadius()));

        Matrix44 current = state->pose;
        current.SetTranslation(0.0f, 0.0f, 0.0f);
        Matrix44 target;
        target.SetRotationABCDeg(end.orientation.x, end.orientation.y, end.orientation.z);
        float phi = 0.0f;
        (current.Inverse() * target).GetAxisAngle(&m_RotAxis, &phi); // Re = Rot(axis, phi) · Rc
        if (phi > 0.0f && !IsPositiveFinite(m_OrientationVelocity))
            throw std::invalid_argument("CommandCircular: the orientation velocity must be greater than 0");
        // With phi 0 and a velocity of 0 this is 0/0, not a number. The std::max below passes over
        // it because circleCycles comes first in the list; placed first itself, it would become
        // the result.
        const double orientationCycles = phi / (m_OrientationVelocity * T / 1000.0);

        double externalCycles = 0.0;
        std::array<double, 3> delta{};
        for (std::size_t k = 0; k < 3; ++k) {
            delta[k] = static_cast<double>(k == 0   ? end.external.x
                                           : k == 1 ? end.external.y
                                                    : end.external.z) -
                       state->jointsSetPoint[6 + k];
            // An axis with a maximum velocity of 0 does not lengthen the arc, and the test also
            // avoids dividing by it. Its difference is still spread over the steps.
            const float w = m_JointMaxVelocities[6 + k];
            if (w != 0.0f)
                externalCycles = std::max(externalCycles, std::fabs(delta[k]) / (w * T / 1000.0));
        }
        // The slowest of the three sets the pace and the others are stretched to it. With 100, 40
        // and 60 cycles the result is 100; an arc of 1.5 rad at 50 % override then gets steps of
        // 1.5 / 100 * 0.5 = 0.0075 rad and takes 200 calls.
        const double cycles = std::max({circleCycles, orientationCycles, externalCycles});
        // The override enters the steps only here, so a change during the arc has no effect until
        // the next start.
        const double scale = overridePercent / 100.0;
        m_AngleStep = std::fabs(totalAngle) / cycles * scale;
        m_RotStep = phi / cycles * scale;
        for (std::size_t k = 0; k < 3; ++k)
            m_ExtSteps[k] = static_cast<float>(delta[k] / cycles * scale);
        m_ArcEndOrientation = end.orientation;
        m_ArcEndExternal = end.external;
        m_CurrentAngle = 0.0;
        m_StartFlag = false;
    }

    const double totalAngle = m_Circle->GetTotalAngle();
    const bool positive = totalAngle > 0.0;
    // Clamped to the end in either direction. With a total of 1.05 and a step of 0.1 the eleventh
    // call stops at 1.05, not 1.1; a total of -1.05 runs down through -0.1 and -0.2 in the same
    // way.
    m_CurrentAngle = positive ? std::min(m_CurrentAngle + m_AngleStep, totalAngle)
                              : std::max(m_CurrentAngle - m_AngleStep, totalAngle);
    state->pose.SetTranslation(m_Circle->CalculatePosition(m_CurrentAngle));
    const bool arrived = positive ? m_CurrentAngle > totalAngle - ARC_AT_END : m_CurrentAngle < totalAngle + ARC_AT_END;
    if (arrived) {
        // Orientation and axes end where they must, not a partial step away.
        state->pose.SetRotationABCDeg(m_ArcEndOrientation.x, m_ArcEndOrientation.y, m_ArcEndOrientation.z);
        state->jointsSetPoint[6] = m_ArcEndExternal.x;
        state->jointsSetPoint[7] = m_ArcEndExternal.y;
        state->jointsSetPoint[8] = m_ArcEndExternal.z;
        m_StartFlag = true;
        return m_Successor[0];
    }
    state->pose.RotateAxisAngle(m_RotAxis, static_cast<float>(m_RotStep));
    for (std::size_t k = 0; k < 3; ++k)
        state->jointsSetPoint[6 + k] += m_ExtSteps[k];
    return -1;
}

// Aborting answers the same successor as reaching the end, so the program continues alike in both
// cases.
int32_t CommandCircular::InterpolateLogic(int, float, RobotState* state)
{
    // A condition not decided yet (program memory busy) lets the motion go on.
    return TryEvaluateCondition(m_AbortCondition, state).value_or(false) ? m_Successor[0] : -1;
}

std::string CommandCircular::ToString() const
{
    return StringUtils::FormatBounded(256, "Command Circular - Pre: %d - Succ: %d %d %d", m_Predecessor, m_Successor[0],
                                      m_Successor[1], m_Successor[2]);
}

} // namespace Velkor::Programs
