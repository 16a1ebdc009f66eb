/*
 * Turns an offset into a target and, if asked, moves the robot state there cycle by cycle. ReadXML
 * or a constructor fills m_Offset, and PrepareOffsets checks it before a target is computed. Then
 * two paths part: GetTargetPosition returns a target with velocities and leaves the moving to its
 * caller, while Interpolate resolves m_Target from the state on its first call and steps the state
 * towards it. m_FirstCall marks that start and is set again on arrival, so the command can run
 * again from a new place. A step returns -1 while there is way to go, then successor [0].
 */
#include "programs/CommandRelative.h"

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
#include "programs/JointSpaceStep.h"
#include "programs/MotionElement.h"

namespace Velkor::Programs {

using DataTypes::Matrix44;
using DataTypes::RobotState;
using DataTypes::Vector3;

namespace {

constexpr const char* WHO = "CommandRelative";
// The linear move ends when translation and external axes are this close.
constexpr float TRANSLATION_AT_GOAL = 0.1f; // mm
constexpr float EXTERNAL_AT_GOAL = 0.1f;    // axis units
// The joint move ends when the leading joint is this close.
constexpr float JOINT_AT_GOAL = 0.1f; // degrees or mm

// Comparisons such as "distance > goal" are false for a NaN, so without this check a linear move
// would count as arrived at once and copy the NaN into the state.
void RequireFinite(bool finite)
{
    if (!finite)
        throw std::invalid_argument("CommandRelative: the offset or the target holds a value that is not a finite number");
}

} // namespace

CommandRelative::CommandRelative(const ProgramOffsets* offsets, const std::string& userFrame)
    : Command(Cartesian), m_Offsets(offsets), m_RelMoType(CartBase), m_UserFrame(userFrame)
{
    m_CommandName = "CommandRelative";
}

// Starts as a cartesian command through the shared constructor and is then switched. m_Type and
// m_RelMoType must change together, because Interpolate chooses its path by m_RelMoType alone.
CommandRelative::CommandRelative(const ProgramOffsets* offsets, const JointArray& joints)
    : CommandRelative(offsets, "#base")
{
    m_Type = JointSpace;
    m_RelMoType = Joint;
    m_Offset.jointsSetPoint = joints;
}

CommandRelative::CommandRelative(const ProgramOffsets* offsets, const Vector3& position, const Vector3& abc,
                                 std::array<float, 3> external, RelMoType type, const std::string& userFrame)
    : CommandRelative(offsets, userFrame)
{
    if (type == Joint)
        throw std::logic_error("called constructor for relative cart motion command but given RelMoType joint");
    m_RelMoType = type;
    SetLiteralPose(m_Offset, position, abc, external.data());
}

// "AbortCondition" and "MoType" are required, missing numbers fall back to defaults. Failures,
// exceptions included, end in m_Valid false and a log line, and m_Valid turns true only after the
// last value is read. An early return can leave some fields already changed.
void CommandRelative::ReadXML(tinyxml2::XMLElement* element, bool quiet)
{
    try {
        if (element == nullptr) {
            m_Valid = false;
            Log::addError("Could not read CommandRelative, incomplete arguments");
            return;
        }
        const tinyxml2::XMLElement& e = *element;
        const int32_t nr = QueryInt(e, "Nr", 0);
        const float acc = QueryFloat(e, "acc", 50.0f);
        const float smooth = QueryFloat(e, "smooth", 20.0f);
        const char* condition = e.Attribute("AbortCondition");
        if (condition == nullptr) {
            m_Valid = false;
            Log::addError("Could not read CommandRelative, incomplete arguments");
            return;
        }
        m_AccelerationPercent = acc;
        m_SmoothingPercent = smooth;
        m_AbortCondition = condition;
        const char* moType = e.Attribute("MoType");
        if (moType == nullptr) {
            m_Valid = false;
            Log::addError("Command Relative: Attribute \"MoType\" not found! Cannot read command!");
            return;
        }
        m_UserFrame = UserFrameAttribute(e);

        JointArray& j = m_Offset.jointsSetPoint;
        const std::string type = StringUtils::ToLower(moType);
        if (type == "joint") {
            m_Type = JointSpace;
            m_RelMoType = Joint;
            static const char* const names[9] = {"a1", "a2", "a3", "a4", "a5", "a6", "e1", "e2", "e3"};
            for (std::size_t i = 0; i < j.size(); ++i)
                j[i] = QueryFloat(e, names[i], 0.0f);
            m_VelocityPercent = QueryFloat(e, "velPercent", 0.0f);
        } else {
            m_Type = Cartesian;
            // The text is compared in lower case; whatever is neither "joint" nor "cartbase" is
            // taken as CartTool.
            m_RelMoType = type == "cartbase" ? CartBase : CartTool;
            m_Offset.pose.SetTranslation(QueryFloat(e, "x", 0.0f), QueryFloat(e, "y", 0.0f), QueryFloat(e, "z", 0.0f));
            j[6] = QueryFloat(e, "e1", 0.0f);
            j[7] = QueryFloat(e, "e2", 0.0f);
            j[8] = QueryFloat(e, "e3", 0.0f);
            m_Offset.angleA = m_Offset.angleB = m_Offset.angleC = 0.0f;
            m_Offset.UpdateMatrixFromABC();
            m_CartVelocity = QueryFloat(e, "vel", 0.0f);
        }
        m_Valid = true;
        if (quiet)
            return;
        if (m_RelMoType == Joint) {
            Log::instance()->addInternal(Logging::INFO,
                                         "   Nr. %d: Relative Joint %.1lf %.1lf %.1lf %.1lf %.1lf %.1lf  ExtJoints "
                                         "%.1lf %.1lf %.1lf  with vel %.1lf%%, acc %.1lf%%, smooth %.1lf%%, "
                                         "abortcond %s",
                                         nr, j[0], j[1], j[2], j[3], j[4], j[5], j[6], j[7], j[8], m_VelocityPercent,
                                         acc, smooth, m_AbortCondition);
        } else {
            const Vector3 t = m_Offset.pose.GetTranslation();
            Log::instance()->addInternal(Logging::INFO,
                                         m_RelMoType == CartBase
                                             ? "   Nr. %d: Relative CartBase %.1lf %.1lf %.1lf with %.1lf mm/s, acc "
                                               "%.1lf%%, smooth %.1lf%%, abortcond %s"
                                             : "   Nr. %d: Relative CartTool %.1lf %.1lf %.1lf with %.1lf mm/s, acc "
                                               "%.1lf%%, smooth %.1lf%%, abortcond %s",
                                         nr, t.x, t.y, t.z, m_CartVelocity, acc, smooth, m_AbortCondition);
        }
    } catch (const std::exception& error) {
        m_Valid = false;
        Log::instance()->addInternal(Logging::ERROR, "Could not read Relative command: %s", error.what());
    }
}

// Joints the robot lacks are zeroed before the check, so a NaN offset there does not throw while
// one on an existing joint does. The change stays in m_Offset. The offset's angles are not checked
// because no motion applies them.
void CommandRelative::PrepareOffsets()
{
    EliminateNonexistentJoints(m_Offset.jointsSetPoint);
    RequireFinite(IsFinite(m_Offset.jointsSetPoint) && IsFinite(m_Offset.pose.GetTranslation()));
}

void CommandRelative::MoveCartesian(const RobotState& current, RobotState& w) const
{
    const Vector3 offset = m_Offset.pose.GetTranslation();
    if (m_RelMoType == CartBase) {
        // The offset is added in user frame coordinates and the sum taken back to base. With a
        // frame at (100, 0, 0) turned 90 degrees about Z, a robot at (100, 50, 0) stands at (50,
        // 0, 0) in the frame; an x offset of 10 gives (60, 0, 0), which is (100, 60, 0) in base.
        const DataTypes::UserFrame frame = UserFramesSingleton::Instance().GetUserFrame(m_UserFrame);
        Vector3 position;
        Vector3 abc;
        frame.GetPose(current.pose, position, abc);
        w.pose.SetTranslation(frame.TransformPointUserToBase(position + offset));
    } else {
        // With its translation zeroed the matrix only turns the offset, and the position is added
        // once, by the sum. For a tool turned 90 degrees about Z, an x offset of 10 moves the
        // robot by 10 along base Y.
        Matrix44 rotation = current.pose;
        rotation.SetTranslation(0.0f, 0.0f, 0.0f);
        w.pose.SetTranslation(current.pose.GetTranslation() + rotation * offset);
    }
    SetExternals(w, Externals(current) + Externals(m_Offset));
}

void CommandRelative::GetTargetPosition(RobotState* current, RobotState* target, float& cartVelocity,
                                        float& jointVelocityPercent, float& accelerationPercent,
                                        float& smoothingPercent)
{
    PrepareOffsets();
    // The work is done on a copy, so target and the velocities stay untouched when a check throws,
    // and current and target may be the same record. m_Target is not used here.
    RobotState w = *current;
    if (m_RelMoType == Joint) {
        for (std::size_t j = 0; j < w.jointsSetPoint.size(); ++j)
            w.jointsSetPoint[j] += m_Offset.jointsSetPoint[j];
        RequireFinite(IsFinite(w.jointsSetPoint));
    } else if (m_RelMoType == CartBase || m_RelMoType == CartTool) {
        MoveCartesian(*current, w);
        // MoveCartesian left the rotation as copied from current; this step only brings the matrix
        // and the angles of w into line.
        if (m_RelMoType == CartBase)
            w.UpdateABC();
        else
            w.UpdateMatrixFromABC();
        RequireFinite(IsFinite(w.pose) && IsFinite(Externals(w)));
    }
    *target = w;
    cartVelocity = m_CartVelocity;
    jointVelocityPercent = m_VelocityPercent;
    accelerationPercent = m_AccelerationPercent;
    smoothingPercent = m_SmoothingPercent;
}

int32_t CommandRelative::Interpolate(int cycleMs, float overridePercent, RobotState* state)
{
    return m_RelMoType == Joint ? InterpolateJoint(cycleMs, overridePercent, state)
                                : InterpolateLinear(cycleMs, overridePercent, state);
}

int32_t CommandRelative::InterpolateJoint(int cycleMs, float overridePercent, RobotState* state)
{
    JointArray& c = state->jointsSetPoint;
    // g refers to m_Target, so filling the target below fills g too, while writes to c go straight
    // into the state.
    const JointArray& g = m_Target.jointsSetPoint;
    const bool first = m_FirstCall;
    if (first) {
        PrepareOffsets();
        m_Target = *state;
        for (std::size_t j = 0; j < c.size(); ++j)
            m_Target.jointsSetPoint[j] += m_Offset.jointsSetPoint[j];
        RequireFinite(IsFinite(g) && IsFinite(c));
        RequireMovableJoints(WHO, *this, g, c);
        m_FirstCall = false;
    }
    // The part of this cycle in seconds of travel at maximum velocity: 50 percent, 10 ms and
    // override 100 give 0.5 x 0.01 x 1 = 0.005.
    float s = static_cast<float>((static_cast<double>(m_VelocityPercent) / 100.0) *
                                 (static_cast<double>(cycleMs) / 1000.0) *
                                 (static_cast<double>(overridePercent) / 100.0));
    float t[9];
    float m = 0.0f;
    int k = -1;
    for (std::size_t j = 0; j < c.size(); ++j) {
        const float v = m_JointMaxVelocities[j];
        // Signed time to the goal at maximum velocity: 30 degrees at 60 per second give 0.5. The
        // joint with the largest time leads as k; one without maximum velocity gets 0 and cannot
        // lead.
        t[j] = v == 0.0f ? 0.0f : (g[j] - c[j]) / v;
        if (v != 0.0f && (k < 0 || std::fabs(t[j]) > m)) {
            m = std::fabs(t[j]);
            k = static_cast<int>(j);
        }
    }
    // Multiplied by the leader's maximum velocity, the test reads "less than 0.1 to go". Copying
    // the whole target closes that rest. Past this point m is greater than 0, which the division
    // by m below relies on.
    if (k < 0 || m < JOINT_AT_GOAL / std::fabs(m_JointMaxVelocities[k])) {
        c = g;
        m_FirstCall = true;
        return m_Successor[0];
    }
    // Tested only after the arrival check, so a command with nothing to move finishes even with a
    // velocity of 0.
    if (first)
        RequireJointVelocity(WHO, *this);
    // The cap stops the last step exactly at the goal. Times of 0.5 and 0.25 with s = 0.005 give
    // the leader 0.005 s of travel and the other joint 0.0025 s, so both arrive together; at 60
    // degrees per second the leader moves 0.3 degrees.
    s = std::min(s, m);
    for (std::size_t j = 0; j < c.size(); ++j)
        c[j] += t[j] / m * s * m_JointMaxVelocities[j];
    return -1;
}

int32_t CommandRelative::InterpolateLinear(int cycleMs, float overridePercent, RobotState* state)
{
    if (m_FirstCall) {
        PrepareOffsets();
        if (m_RelMoType == CartBase || m_RelMoType == CartTool) {
            m_Target = *state;
            MoveCartesian(*state, m_Target);
        }
        RequireFinite(IsFinite(m_Target.pose) && IsFinite(Externals(m_Target)) && IsFinite(state->pose) &&
                      IsFinite(Externals(*state)));
        // m_FirstCall is cleared only after Plan succeeds, so after an exception the next call
        // resolves the target anew.
        Plan(cycleMs, overridePercent, *state);
        m_FirstCall = false;
    } else if (overridePercent != m_LastOverride) {
        // The target stays; only the steps are worked out again, from the way still left.
        Plan(cycleMs, overridePercent, *state);
    }

    const Vector3 p = state->pose.GetTranslation();
    float d = 0.0f;
    Vector3 u;
    SplitWay(m_Target.pose.GetTranslation() - p, TRANSLATION_AT_GOAL, d, u);
    float e = 0.0f;
    Vector3 w;
    SplitWay(Externals(m_Target) - Externals(*state), EXTERNAL_AT_GOAL, e, w);
    // Both ways must be short before the move ends. Until then min keeps a way that finishes
    // earlier from running past its goal.
    if (d > TRANSLATION_AT_GOAL || e > EXTERNAL_AT_GOAL) {
        state->pose.SetTranslation(p + u * std::min(d, m_TransStep));
        SetExternals(*state, Externals(*state) + w * std::min(e, m_ExtStep));
        return -1;
    }
    state->pose = m_Target.pose;
    SetExternals(*state, Externals(m_Target));
    m_FirstCall = true;
    return m_Successor[0];
}

// Whichever needs longer, the translation or the external axes, sets the pace, and the step of the
// other is spread over the same number of cycles.
void CommandRelative::Plan(int cycleMs, float overridePercent, const RobotState& state)
{
    const float d = (m_Target.pose.GetTranslation() - state.pose.GetTranslation()).Length();
    const Vector3 toGo = Externals(m_Target) - Externals(state);
    const float distances[3] = {std::fabs(toGo.x), std::fabs(toGo.y), std::fabs(toGo.z)};
    float tE = 0.0f;
    float dE = 0.0f;
    float vE = 0.0f;
    for (int k = 0; k < 3; ++k) {
        const float v = std::fabs(m_JointMaxVelocities[6 + k]);
        if (v == 0.0f)
            continue;
        const float t = distances[k] / v;
        if (t > tE) {
            tE = t;
            dE = distances[k];
            vE = v;
        }
    }
    // tE is still 0 when no axis with way to go has a maximum velocity; the external step would
    // then be 0 and the move would never end.
    if (toGo.Length() > EXTERNAL_AT_GOAL && tE == 0.0f)
        throw std::invalid_argument("CommandRelative: external axes must move but none of them has a maximum velocity");
    const bool cartesianVelocity = IsPositiveFinite(m_CartVelocity);
    if (d > TRANSLATION_AT_GOAL && !cartesianVelocity)
        throw std::invalid_argument("CommandRelative: the cartesian velocity must be greater than 0");

    const float T = static_cast<float>(cycleMs) / 1000.0f;
    const float tT = cartesianVelocity ? d / m_CartVelocity : 0.0f;
    float transStep = 0.0f;
    float extStep = 0.0f;
    // Translation leads. With 100 mm at 50 mm/s, 20 units of E1 at 40 per second and 10 ms cycles,
    // the times are 2 s and 0.5 s; transStep is 0.5 mm, n is 200 cycles and extStep is 20 / 200 =
    // 0.1.
    if (tT >= tE) {
        transStep = cartesianVelocity ? m_CartVelocity * T : 0.0f;
        const float n = transStep > 0.0f ? d / transStep : 0.0f;
        extStep = n > 0.0f ? dE / n : 0.0f;
    } else {
        // The external axes lead. With 30 units of E1 at 30 per second and 10 mm at 50 mm/s,
        // extStep is 0.3, n is 100 cycles and transStep is 0.1 mm.
        extStep = vE * T;
        const float n = extStep > 0.0f ? dE / extStep : 0.0f;
        transStep = n > 0.0f ? d / n : 0.0f;
    }
    // An override of 0 gives steps of 0: the move holds its place and returns -1 until another
    // override brings a new plan.
    const float scale = overridePercent / 100.0f;
    m_TransStep = transStep * scale;
    m_ExtStep = extStep * scale;
    m_LastOverride = overridePercent;
}

// Moves nothing itself: a condition that holds ends the motion early by handing on successor [0],
// otherwise -1 keeps the command current.
int32_t CommandRelative::InterpolateLogic(int, float, RobotState* state)
{
    // A condition not decided yet (program memory busy) lets the motion go on.
    return TryEvaluateCondition(m_AbortCondition, state).value_or(false) ? m_Successor[0] : -1;
}

std::string CommandRelative::ToString() const
{
    // The numbers shown come from m_Target, which the first Interpolate call fills, not from
    // m_Offset.
    const JointArray& j = m_Target.jointsSetPoint;
    if (m_RelMoType == Joint)
        return StringUtils::FormatBounded(
            256, "Command Joint %1.1f %1.1f %1.1f %1.1f %1.1f %1.1f Ext %1.1f %1.1f %1.1f - Pre: %d - Succ: %d %d %d",
            static_cast<double>(j[0]), static_cast<double>(j[1]), static_cast<double>(j[2]),
            static_cast<double>(j[3]), static_cast<double>(j[4]), static_cast<double>(j[5]),
            static_cast<double>(j[6]), static_cast<double>(j[7]), static_cast<double>(j[8]), m_Predecessor,
            m_Successor[0], m_Successor[1], m_Successor[2]);
    return FormatPoseCommand("Relative", m_Target, *this, "");
}

} // namespace Velkor::Programs
