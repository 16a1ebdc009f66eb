/*
 * Keeps the joint state, pose, limits and configuration that the robot kinds share, and supplies
 * the checks and conversions around their own forward and inverse solutions. Joint values pass
 * between user form and internal form through a direction and an offset per slot, and limits,
 * stored joints and checks work in internal form. A motion step needs its order kept: CheckJoints
 * compares the new joints with the stored ones, so the new ones may be stored only afterwards.
 * Limit and virtual-box violations leave as exceptions, while faults in the robot ini file are
 * logged and, when serious, also switch the operation mode.
 */
#include "kinematics/RobotKinematic.h"

#include <algorithm>
#include <bit>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <system_error>

#include <tinyxml2.h>
#include <unistd.h>

#include "foundation/Filesystem.h"
#include "foundation/Log.h"
#include "foundation/OperationMode.h"
#include "foundation/ParseInteger.h"
#include "foundation/RobotState.h"
#include "foundation/SaturateToFloat.h"
#include "foundation/StateSingleton.h"
#include "foundation/XmlFile.h"
#include "kinematics/FloatLanes.h"

namespace Velkor::Kinematic {

using DataTypes::Matrix44;
using DataTypes::Vector3;
using Logging::LogLevel;

namespace {

constexpr int kSlots = 9;
// The external axes numbered 0 to 2 use slots 6 to 8.
constexpr int kFirstExternalSlot = 6;
constexpr float kLimitZero = 0.001f;   // limits within this of zero: slot not limited
constexpr float kStandStill = 0.001f;  // |velocity| up to this counts as standing
constexpr double kDirectionTolerance = 1e-6;

// Both limits must be near zero. A range such as 0 to 90 is still enforced, while the 0/0 that
// RemoveExternalAxis writes turns the limit tests off for the slot.
bool IsUnlimited(const std::array<float, 2>& limits)
{
    return std::fabs(limits[0]) <= kLimitZero && std::fabs(limits[1]) <= kLimitZero;
}

// Sign bit set when the float with these bits is infinite or NaN (exponent
// all ones); the results of several values are ORed together, which the
// compiler does lane by lane in the vector registers.
constexpr std::uint32_t NonFiniteBit(std::uint32_t bits)
{
    // Adding one to the lowest exponent bit carries into the sign bit only from a full exponent:
    // 0x7f800000 becomes 0x80000000, while the largest finite exponent, 0x7f000000, becomes
    // 0x7f800000 and leaves the sign bit clear. Masking first drops the value's own sign, which
    // would otherwise look like a hit.
    return (bits & 0x7f800000u) + 0x00800000u;
}

// True when every value is finite.
template <std::size_t N>
bool AllFinite(const std::array<float, N>& values)
{
    const auto bits = std::bit_cast<std::array<std::uint32_t, N>>(values);
    std::uint32_t any = 0;
    for (std::size_t i = 0; i < N; ++i)
        any |= NonFiniteBit(bits[i]);
    return (any & 0x80000000u) == 0;
}

// ---- slot tests of the control cycle ---------------------------------------
//
// Slots 0 to 7 go through the vector registers in two groups of four, slot 8
// on its own.
using FloatLanes::AnyLane;
using FloatLanes::Float4;
using FloatLanes::LoadFour;
using FloatLanes::Mask4;

static_assert(sizeof(LimitArray) == 18 * sizeof(float), "limit pairs lie one after the other");

// Lanes of slots first to first + 3 inside their limits (min <= value <= max,
// as CheckJoints and NearestTurns compare) or unlimited.
Mask4 InsideOrUnlimited(const LimitArray& limits, std::size_t first, Float4 values)
{
    const Float4 pairsLow = LoadFour(&limits[first]);
    const Float4 pairsHigh = LoadFour(&limits[first + 2]);
    // The two loads hold min, max, min, max of two slots each. Taking the even elements of both
    // gives the four minimums and the odd ones the four maximums, in slot order, so each lane
    // lines up with its value.
    const Float4 mins = __builtin_shufflevector(pairsLow, pairsHigh, 0, 2, 4, 6);
    const Float4 maxs = __builtin_shufflevector(pairsLow, pairsHigh, 1, 3, 5, 7);
    return ((mins <= values) & (values <= maxs)) |
           ((FloatLanes::Abs(mins) <= kLimitZero) & (FloatLanes::Abs(maxs) <= kLimitZero));
}

// Joint changes over a cycle of cycleTimeMs as velocities per second, each
// lane computed in double as RobotKinematic::JointVelocity does. False when a
// velocity leaves the float range, where JointVelocity's saturation decides.
bool PerSecond(Float4 change, double cycleTimeMs, Float4& velocity)
{
    using Double2 = double __attribute__((vector_size(16)));
    using Float2 = float __attribute__((vector_size(8)));
    using Mask2 = std::int64_t __attribute__((vector_size(16)));
    constexpr double maxFloat = static_cast<double>(std::numeric_limits<float>::max());
    // Dividing first and multiplying by 1000 afterwards is the order of JointVelocity. Another
    // order could round differently, and a slot's velocity would then depend on which path
    // computed it.
    const Double2 low = __builtin_convertvector(__builtin_shufflevector(change, change, 0, 1), Double2) / cycleTimeMs * 1000.0;
    const Double2 high = __builtin_convertvector(__builtin_shufflevector(change, change, 2, 3), Double2) / cycleTimeMs * 1000.0;
    const auto magnitude = [](Double2 v) {
        // Clears the sign bit of each double, which gives the absolute value without a call per
        // lane.
        return std::bit_cast<Double2>(std::bit_cast<Mask2>(v) & 0x7fffffffffffffff);
    };
    const Mask2 beyond = (magnitude(low) > maxFloat) | (magnitude(high) > maxFloat);
    // One lane beyond the float range rejects the group of four, and velocity stays unwritten. The
    // conversion to float below therefore sees only values that float can hold or that are not
    // numbers.
    if ((beyond[0] | beyond[1]) != 0)
        return false;
    velocity = __builtin_shufflevector(__builtin_convertvector(low, Float2), __builtin_convertvector(high, Float2), 0, 1,
                                       2, 3);
    return true;
}

bool InsideOrUnlimited(const std::array<float, 2>& limits, float value)
{
    return (limits[0] <= value && value <= limits[1]) || IsUnlimited(limits);
}

// The attribute's text without surrounding blanks; empty view when missing.
bool AttributeText(const tinyxml2::XMLElement* element, const char* name, std::string_view& text)
{
    // A null element is treated like a missing attribute, so the readers can be handed the result
    // of a failed element search. An attribute of blanks alone still returns true with an empty
    // view: the floating-point readers then refuse it and the bool reader takes it as false.
    if (element == nullptr || name == nullptr)
        return false;
    const char* raw = element->Attribute(name);
    if (raw == nullptr)
        return false;
    std::string_view view(raw);
    const auto isBlank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (!view.empty() && isBlank(view.front()))
        view.remove_prefix(1);
    while (!view.empty() && isBlank(view.back()))
        view.remove_suffix(1);
    text = view;
    return true;
}

// Parses the whole text as a number of type T; a leading '+' is allowed.
template <typename T>
bool ParseWhole(std::string_view text, T& result)
{
    // std::from_chars does not accept a leading plus, so it is removed here. A second sign is
    // refused, since "+-5" would otherwise be read as -5 once the plus is gone.
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (!text.empty() && (text.front() == '+' || text.front() == '-'))
            return false;
    }
    if (text.empty())
        return false;
    T value{};
    const char* first = text.data();
    const char* last = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(first, last, value);
    // Text left over after the number makes the whole read fail, so "12abc" is no 12. A number out
    // of T's range fails through ec, and in both cases result keeps its old value.
    if (ec != std::errc() || ptr != last)
        return false;
    result = value;
    return true;
}

template <typename... Args>
void LogAt(LogLevel level, const std::string& format, const Args&... args)
{
    Log::instance()->addInternal(level, format, args...);
}

} // namespace

// ---- virtual-box exceptions ----------------------------------------------

VirtualBoxException::VirtualBoxException(KinematicState state) : KinematicException(state) {}

VirtualBoxExceptionXPos::VirtualBoxExceptionXPos() : VirtualBoxException(VirtualBoxXPos) {}
int VirtualBoxExceptionXPos::GetErrorCode() const { return VirtualBoxXPos; }
VirtualBoxExceptionXNeg::VirtualBoxExceptionXNeg() : VirtualBoxException(VirtualBoxXNeg) {}
int VirtualBoxExceptionXNeg::GetErrorCode() const { return VirtualBoxXNeg; }
VirtualBoxExceptionYPos::VirtualBoxExceptionYPos() : VirtualBoxException(VirtualBoxYPos) {}
int VirtualBoxExceptionYPos::GetErrorCode() const { return VirtualBoxYPos; }
VirtualBoxExceptionYNeg::VirtualBoxExceptionYNeg() : VirtualBoxException(VirtualBoxYNeg) {}
int VirtualBoxExceptionYNeg::GetErrorCode() const { return VirtualBoxYNeg; }
VirtualBoxExceptionZPos::VirtualBoxExceptionZPos() : VirtualBoxException(VirtualBoxZPos) {}
int VirtualBoxExceptionZPos::GetErrorCode() const { return VirtualBoxZPos; }
VirtualBoxExceptionZNeg::VirtualBoxExceptionZNeg() : VirtualBoxException(VirtualBoxZNeg) {}
int VirtualBoxExceptionZNeg::GetErrorCode() const { return VirtualBoxZNeg; }

// ---- construction and virtual operations ---------------------------------

RobotKinematic::RobotKinematic() = default;

RobotKinematic::~RobotKinematic() = default;

// Only records the settings. The velocity set matters later, when ReadIniFileVelocities uses it as
// the profile number, so it has to be in place before that call.
void RobotKinematic::Init(const std::string& robotName_, const std::string& robotType_,
                          const std::string& /*iniFile*/, int velocitySet_)
{
    robotName = robotName_;
    robotType = robotType_;
    velocitySet = velocitySet_;
}

// Does nothing here, so a kind without its own version takes no joints through TakeMotionState,
// which hands them over by this call.
void RobotKinematic::SetJoints(const JointArray& /*joints*/, bool /*check*/) {}

// With this empty version TranslateCartBaseToJoints finds the copy's joints unchanged and returns
// the current ones.
void RobotKinematic::SetPosition(const Matrix44& /*target*/, JointArray& /*joints*/) {}

void RobotKinematic::UpdateConfigurationFile(tinyxml2::XMLDocument* /*doc*/, tinyxml2::XMLElement* /*robot*/)
{
    Log::addWarn("RobotKinematic: UpdateConfigurationFile not implemented for this kinematic");
}

// ---- services -------------------------------------------------------------

void RobotKinematic::GetPosition(DataTypes::RobotState& state) const
{
    // StorePose only marks the angles as out of date. Without this call the state could receive
    // the new matrix together with the angles of an earlier pose.
    RefreshOrientationAngles();
    state.pose = pose;
    state.angleA = poseA;
    state.angleB = poseB;
    state.angleC = poseC;
}

void RobotKinematic::GetJoints(JointArray& userJoints) const { InternalToUser(joints, userJoints); }

// Converts user limits to internal form and sorts each pair again, because a direction of -1 swaps
// the ends. With direction -1 and offset 10, the user range -30 to 120 gives 40 and -110, stored
// as -110 to 40.
void RobotKinematic::SetMinMaxValues(const LimitArray& userLimits)
{
    for (int i = 0; i < kSlots; ++i) {
        const float a = std::fma(userLimits[i][0], brandTrafoJointDirections[i], brandTrafoJointOffsets[i]);
        const float b = std::fma(userLimits[i][1], brandTrafoJointDirections[i], brandTrafoJointOffsets[i]);
        // userLimits may be jointLimits itself: both values are taken before writing.
        jointLimits[i][0] = std::min(a, b);
        jointLimits[i][1] = std::max(a, b);
    }
}

void RobotKinematic::GetMinMaxValues(LimitArray& userLimits) const
{
    for (int i = 0; i < kSlots; ++i) {
        const float direction = brandTrafoJointDirections[i];
        // The conversion divides by the direction, so a slot with 0 has no way back to user form.
        // Its entry in userLimits stays as the caller passed it, and the other slots are still
        // converted.
        if (direction == 0.0f) {
            LogAt(Logging::ERROR,
                  "Error while converting kinematic limits: brandTrafoJointDirections for axis %d is 0, skipping axis",
                  i);
            continue;
        }
        // Undoes SetMinMaxValues: the stored -110 to 40 with direction -1 and offset 10 gives 120
        // and -30, which the sorting below returns as -30 to 120.
        const float a = (jointLimits[i][0] - brandTrafoJointOffsets[i]) / direction;
        const float b = (jointLimits[i][1] - brandTrafoJointOffsets[i]) / direction;
        userLimits[i][0] = std::min(a, b);
        userLimits[i][1] = std::max(a, b);
    }
}

// Files the axis under its own number, 0 to 2, and overwrites whatever that number held before. An
// axis that is not independent carries the robot: its height lz0 and its travel enter the shift of
// ComputeLinearAxisPositionOffset. An independent one only takes part in the joint checks. The
// joint value of the slot is left alone.
void RobotKinematic::AddExternalAxis(const Velkor::Hardware::ExternalAxis& axis)
{
    const int k = axis.Number;
    if (k < 0 || k > 2) {
        Log::addError("Cannot add more then 3 External Joints!");
        return;
    }
    const bool independent = axis.Kinematic == Velkor::Hardware::ExternalAxis::Independent;
    externalAxisIndependent[k] = independent;
    externalAxisDefined[k] = true;
    linearAxisBaseOffsets[k] = Vector3(0.0f, 0.0f, independent ? 0.0f : SaturateToFloat(axis.lz0));
    externalAxisDirectionAngleToY[k] = axis.DirectionAngleToY;

    const int slot = kFirstExternalSlot + k;
    // Min and Max count only for an axis in position mode. The other modes get an infinite range,
    // which accepts every finite value and makes NearestTurns keep the turn nearest the seed.
    if (axis.MotionMode == Velkor::Hardware::ExternalAxis::Position) {
        jointLimits[slot][0] = SaturateToFloat(axis.Min);
        jointLimits[slot][1] = SaturateToFloat(axis.Max);
    } else {
        jointLimits[slot][0] = -std::numeric_limits<float>::infinity();
        jointLimits[slot][1] = std::numeric_limits<float>::infinity();
    }
    maxJointVelocities[slot] = SaturateToFloat(axis.VelMax);
    maxJointAccelerations[slot] = SaturateToFloat(axis.Acc);
    maxJointAccelerationIncs[slot] = SaturateToFloat(axis.AccInc);

    nrOfExternalAxes = ExternalAxisSpan();

    LogAt(Logging::INFO,
          "Kin: Ext%d - lz0: %.1lf  DirectionAngleToY: %d  Min: %.1lf  Max: %.1lf  -  MaxVel: %.1lf  -  MaxAcc: %.1lf",
          k, axis.lz0, axis.DirectionAngleToY, jointLimits[slot][0], jointLimits[slot][1], maxJointVelocities[slot],
          maxJointAccelerations[slot]);
}

// Gives the highest defined number plus one, not the number of axes: axis 2 alone gives 3. Loops
// up to nrOfExternalAxes can therefore meet gaps and have to test externalAxisDefined where a gap
// matters.
int RobotKinematic::ExternalAxisSpan() const
{
    int span = 0;
    for (int k = 0; k < 3; ++k)
        if (externalAxisDefined[k])
            span = k + 1;
    return span;
}

void RobotKinematic::RemoveExternalAxis(unsigned int n)
{
    // Axes are filed under their numbers: the others keep theirs.
    if (n > 2 || !externalAxisDefined[n])
        return;
    const int slot = kFirstExternalSlot + static_cast<int>(n);
    externalAxisDefined[n] = false;
    // Independent is the neutral setting: the shift computation skips such an axis, as it does an
    // undefined one.
    externalAxisIndependent[n] = true;
    linearAxisBaseOffsets[n] = Vector3(0.0f, 0.0f, 0.0f);
    linearAxisPositionOffsets[n] = Vector3(0.0f, 0.0f, 0.0f);
    externalAxisDirectionAngleToY[n] = 0;
    // Limits of 0/0 mean unlimited, so the emptied slot cannot raise a limit exception although
    // CheckJoints still visits it.
    jointLimits[slot] = {0.0f, 0.0f};
    maxJointVelocities[slot] = 0.0f;
    maxJointAccelerations[slot] = 0.0f;
    maxJointAccelerationIncs[slot] = 0.0f;
    joints[slot] = 0.0f;
    jointVelocities[slot] = 0.0f;
    // Has to follow the clearing of externalAxisDefined. With axes 0 and 2 defined, removing 0
    // leaves the span at 3, while removing 2 brings it down to 1.
    nrOfExternalAxes = ExternalAxisSpan();
}

// Converts in place. That works because UserToInternal computes each slot from that slot alone, so
// no input is overwritten before it is read. The z value is changed through the reference as well,
// so a second call on the same values would apply offset and direction twice.
void RobotKinematic::KinAdaptorToInternalFormat(JointArray& values, float& z) const
{
    z += brandTrafoZOffset;
    UserToInternal(values, values);
}

// Gives CheckJoints a new starting point without a movement. After a jump of the real joints the
// next difference is taken from here, so the jump itself does not show up as a velocity. It also
// lets WarnCartesianTargetIgnored warn once more.
void RobotKinematic::ResetLastJoints(const JointArray& userJoints)
{
    UserToInternal(userJoints, joints);
    jointVelocities.fill(0.0f);
    cartesianTargetWarned = false;
}

// Hands the joints over in user form, so each object applies its own directions and offsets even
// when the two are configured differently. SetJoints comes first and without the check; the
// velocities and flags copied after it then replace anything that call may have left in them.
void RobotKinematic::TakeMotionState(const RobotKinematic& from)
{
    JointArray user{};
    from.GetJoints(user);
    SetJoints(user, false);
    jointVelocities = from.jointVelocities;
    reportLimitViolation = from.reportLimitViolation;
    cartesianTargetWarned = from.cartesianTargetWarned;
    tool.joint = from.tool.joint;
    tool.targetValue = from.tool.targetValue;
    tool.hwPosition = from.tool.hwPosition;
}

// Runs the inverse on a clone, so the stored joints, pose and flags of this object stay as they
// are. The current joints serve as the seed. Only the six robot slots of out are written and
// external entries keep the caller's values. If SetPosition throws, the exception passes on with
// out untouched, and the unique_ptr still frees the clone.
void RobotKinematic::TranslateCartBaseToJoints(const Vector3& xyz, const Vector3& abc, JointArray& out) const
{
    JointArray seed{};
    GetJoints(seed);
    std::unique_ptr<RobotKinematic> copy(clone());
    Matrix44 target;
    target.SetRotationABCDeg(abc.x, abc.y, abc.z);
    target.SetTranslation(xyz);
    copy->SetPosition(target, seed);
    JointArray solution{};
    copy->GetJoints(solution);
    for (int i = 0; i < kFirstExternalSlot; ++i)
        out[i] = solution[i];
}

// A change of 0.5 in a cycle of 20 ms gives 0.5 / 20 * 1000 = 25 per second; without perSecond the
// 0.5 itself is returned. The work is done in double so that an oversized result reaches the
// saturation instead of overflowing on the way.
float RobotKinematic::JointVelocity(float difference, bool perSecond) const
{
    return SaturateToFloat(perSecond ? static_cast<double>(difference) / cycleTimeMs * 1000.0
                                     : static_cast<double>(difference));
}

// Tests new joints q, in internal form, against the joints stored from the step before, and leaves
// their velocities in jointVelocities even when it throws. It does not store q: the caller does
// that after a pass. Storing q first would make every change zero, and the limit tests, which need
// movement, would let everything through.
void RobotKinematic::CheckJoints(const JointArray& q)
{
    // Velocities per second need a valid cycle time; without one (before the
    // robot master sets it) the change per call stands in, so that no velocity
    // becomes infinite or NaN and the direction test still works.
    const bool perSecond = std::isfinite(cycleTimeMs) && cycleTimeMs > 0.0;
    if (!AllFinite(q)) {
        // The fast test only says that some slot is bad. This pass finds the first one for the
        // log, and the velocities of that slot and those after it keep their old values.
        for (int i = 0; i < kSlots; ++i) {
            if (!std::isfinite(q[i])) {
                // The velocities of the slots before it, as a slot-by-slot pass leaves them.
                for (int k = 0; k < i; ++k)
                    jointVelocities[k] = JointVelocity(q[k] - joints[k], perSecond);
                LogAt(Logging::ERROR, "Error in computation, NAN in Joint %d: %lf", i, q[i]);
                throw JointNANException();
            }
        }
    }
    // Apart from the test above, slots 0 to 7 four at a time. Without a cycle
    // time the change itself is the velocity (a float through double and back).
    for (std::size_t first = 0; first < 8; first += 4) {
        // The stored joints are subtracted from the new ones, so a negative change means movement
        // towards the minimum. The direction tests below depend on that sign.
        const Float4 change = LoadFour(&q[first]) - LoadFour(&joints[first]);
        Float4 velocity = change;
        if (!perSecond || PerSecond(change, cycleTimeMs, velocity)) {
            std::memcpy(&jointVelocities[first], &velocity, sizeof(velocity));
        } else {
            // Reached when a velocity of this group is too large for float. All four slots are
            // then redone one by one, so the slots in range get their usual value and the large
            // one is saturated.
            for (std::size_t i = first; i < first + 4; ++i)
                jointVelocities[i] = JointVelocity(q[i] - joints[i], perSecond);
        }
    }
    jointVelocities[8] = JointVelocity(q[8] - joints[8], perSecond);

    // Ignoring the limits skips only the range tests. Values that are not finite have been refused
    // by now, and the velocities are up to date.
    if (ignoreJointLimits)
        return;

    // The usual case: every slot inside its limits or unlimited, so none of
    // the tests below can fail whatever the direction.
    {
        const Float4 low = LoadFour(&q[0]);
        const Float4 high = LoadFour(&q[4]);
        const Mask4 inside = InsideOrUnlimited(jointLimits, 0, low) & InsideOrUnlimited(jointLimits, 4, high);
        // All nine slots are tested, including those beyond nrOfJoints. An odd value in an unused
        // slot costs only the slower pass below, which decides for itself which slots count.
        if (!AnyLane(~inside) && InsideOrUnlimited(jointLimits[8], q[8])) {
            reportLimitViolation = true;
            return;
        }
    }

    const unsigned int robotJoints = std::min(nrOfJoints, static_cast<unsigned int>(kSlots));
    for (unsigned int i = 0; i < robotJoints; ++i) {
        const auto& limits = jointLimits[i];
        if (IsUnlimited(limits))
            continue;
        const int joint = static_cast<int>(i);
        // A joint outside its range is refused only while it moves further out, so it can still be
        // driven back. With a minimum of -90, a cycle of 10 ms and q = -91, coming from -90.5 is
        // -50 per second and throws, while coming from -92 is +100 and passes. Standing still
        // outside passes too.
        if (limits[0] > q[i] && jointVelocities[i] < -kStandStill) {
            if (reportLimitViolation) {
                LogAt(Logging::INFO, "Joint limits min exceeded: Nr %d requested %.1lf° allowed %.1lf°, joint vel %.2lf",
                      joint, q[i], limits[0], jointVelocities[i]);
                // The exception is thrown on each violating call, but the log line appears once
                // per run. The flag is set again by the next call that gets through the limit
                // tests.
                reportLimitViolation = false;
            }
            throw JointMinException('a', joint, q[i], limits[0]);
        }
        if (q[i] > limits[1] && jointVelocities[i] > kStandStill) {
            if (reportLimitViolation) {
                LogAt(Logging::INFO, "Joint limits max exceeded: Nr %d requested %.1lf° allowed %.1lf°, joint vel %.2lf",
                      joint, q[i], limits[1], jointVelocities[i]);
                reportLimitViolation = false;
            }
            throw JointMaxException('a', joint, q[i], limits[1]);
        }
    }

    // Goes through all three external slots whatever nrOfExternalAxes says; a removed axis is
    // skipped through its 0/0 limits. The log counts the axes from 1, while the exception carries
    // the index from 0.
    for (int k = 0; k < 3; ++k) {
        const int slot = kFirstExternalSlot + k;
        const auto& limits = jointLimits[slot];
        if (IsUnlimited(limits))
            continue;
        if (limits[0] > q[slot] && jointVelocities[slot] < -kStandStill) {
            if (reportLimitViolation) {
                LogAt(Logging::INFO, "ExtJointLimits Min exceeded: Nr %d requested %.1lf allowed %.1lf, joint vel %.2lf",
                      k + 1, q[slot], limits[0], jointVelocities[slot]);
                reportLimitViolation = false;
            }
            throw JointMinException('e', k, q[slot], limits[0]);
        }
        if (q[slot] > limits[1] && jointVelocities[slot] > kStandStill) {
            if (reportLimitViolation) {
                LogAt(Logging::INFO, "ExtJointLimits Max exceeded: Nr %d requested %.1lf allowed %.1lf, joint vel %.2lf",
                      k + 1, q[slot], limits[1], jointVelocities[slot]);
                reportLimitViolation = false;
            }
            throw JointMaxException('e', k, q[slot], limits[1]);
        }
    }

    // Also reached when a joint is outside its range but standing or returning, so the next
    // outward movement is logged anew.
    reportLimitViolation = true;
}

// Stops a target with an infinite or NaN element before an inverse computes with it, and reports
// it as out of reach. The flag is the caller's: while it is set, repeated failures stay out of the
// log, and clearing it is left to the caller. A null pointer means throwing without a log line.
void RobotKinematic::RefuseNonFiniteTarget(const Matrix44& target, bool* reachReported)
{
    std::array<float, 16> elements;
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            elements[static_cast<std::size_t>(r * 4 + c)] = target(r, c);
    if (AllFinite(elements))
        return;
    if (reachReported != nullptr && !*reachReported) {
        Log::addInfo("InvKin: OutofReach");
        *reachReported = true;
    }
    throw OutOfReachException();
}

// Brings an angle into the range above -180 up to and including 180. So 190 becomes -170, -180
// becomes 180, and 725 is first reduced to 5. NaN fails the range test, goes through fmod and
// comes out as NaN; an infinite angle ends as NaN too.
float RobotKinematic::HalfTurnAngle(float degrees)
{
    // fmod is exact and leaves a value within (-360, 360) as it is: only
    // larger ones need the library call.
    float reduced = degrees > -360.0f && degrees < 360.0f ? degrees : std::fmod(degrees, 360.0f);
    if (reduced <= -180.0f)
        reduced += 360.0f;
    else if (reduced > 180.0f)
        reduced -= 360.0f;
    return reduced;
}

// An inverse solution fixes a revolute joint only up to whole turns. This picks, for each slot
// whose bit is set in revolute, the turn nearest the seed that the limits allow, so the arm does
// not swing round by 360 degrees between two steps. Bit 0 stands for slot 0, and slots without
// their bit are left alone.
void RobotKinematic::NearestTurns(JointArray& q, const JointArray& seed, unsigned revolute) const
{
    // The usual case in the cycle, tested for all slots at once: each revolute
    // slot inside its limits (or unlimited) and already on the seed's turn.
    // The turn is tested in float with a margin (within 179 in float is within
    // 180 exactly); whatever fails it takes the slot-by-slot pass below.
    {
        const auto onSeedsTurn = [&](std::size_t first) {
            const Float4 values = LoadFour(&q[first]);
            const Float4 distance = LoadFour(&seed[first]) - values;
            // Gives each lane the bit of its slot: 1, 2, 4, 8 for the first group and, shifted by
            // four, 16, 32, 64, 128 for the second. A lane whose bit is missing from revolute
            // counts as settled, whatever its value.
            const Mask4 slotBits = Mask4{1, 2, 4, 8} << static_cast<std::int32_t>(first);
            const Mask4 fixed = (slotBits & static_cast<std::int32_t>(revolute)) == 0;
            return fixed | ((FloatLanes::Abs(distance) < 179.0f) & InsideOrUnlimited(jointLimits, first, values));
        };
        const bool lastFixed = (revolute & (1u << 8)) == 0;
        if (!AnyLane(~(onSeedsTurn(0) & onSeedsTurn(4))) &&
            (lastFixed || (std::fabs(seed[8] - q[8]) < 179.0f && InsideOrUnlimited(jointLimits[8], q[8]))))
            return;
    }
    for (int i = 0; i < kSlots; ++i) {
        if ((revolute & (1u << i)) == 0)
            continue;
        const double value = q[i];
        const double near = seed[i];
        const auto& limits = jointLimits[i];
        const bool unlimited = IsUnlimited(limits);
        // The usual case in the cycle: already the turn of the seed, within the limits.
        if (std::fabs(near - value) <= 180.0 && (unlimited || (limits[0] <= value && value <= limits[1])))
            continue;
        // No number of turns can be computed from such a value, so it stays as it is. CheckJoints
        // refuses a non-finite joint when it is given one.
        if (!std::isfinite(value) || !std::isfinite(near))
            continue;
        // Whole turns towards the seed; half a turn away keeps the solver's turn.
        const double ahead = (near - value) / 360.0;
        // Rounds to the nearest whole turn with ties towards zero. A value of -170 with seed 185
        // is 0.99 turns behind, so one turn is added and gives 190. At exactly 0.5 or -0.5 the
        // result is 0.
        double turns = ahead >= 0.0 ? std::ceil(ahead - 0.5) : std::floor(ahead + 0.5);
        if (!unlimited) {
            // These are the fewest and the most turns that keep the value inside its limits. For
            // -170 in a range of -180 to 180 both are 0, so the turn towards a seed of 185 is
            // dropped and -170 stays.
            const double fewest = std::ceil((limits[0] - value) / 360.0);
            const double most = std::floor((limits[1] - value) / 360.0);
            // When no turn fits, as for 100 in a range of -90 to 90, fewest is 0 and most is -1.
            // Clamping needs an ordered pair, so the turn nearest the seed is kept and the limit
            // violation is left for CheckJoints to find.
            if (fewest <= most)
                turns = std::clamp(turns, fewest, most);
        }
        if (turns != 0.0)
            q[i] = static_cast<float>(value + 360.0 * turns);
    }
}

namespace {

// Logs on every throw, unlike the joint limits, which report once per run. The text logged is the
// exception's own, so log and catcher see the same message.
template <typename E>
[[noreturn]] void ThrowLogged()
{
    E exception;
    Log::addError(exception.what());
    throw exception;
}

} // namespace

// Refuses a position outside the box only when the step leads further out, so the robot can be
// moved back in. With a maximum x of 500, going from 505 to 510 throws and going from 510 to 505
// passes. Both positions have to be in the frame of the box limits. When several faces are
// violated, the first one in the order x, y, z decides the exception.
void RobotKinematic::CheckVirtualBox(const Vector3& newPos, const Vector3& oldPos) const
{
    if (!virtualBoxActive)
        return;
    if (newPos.x > virtualBoxMax.x && oldPos.x - newPos.x < 0.0f)
        ThrowLogged<VirtualBoxExceptionXPos>();
    if (newPos.x < virtualBoxMin.x && oldPos.x - newPos.x > 0.0f)
        ThrowLogged<VirtualBoxExceptionXNeg>();
    if (newPos.y > virtualBoxMax.y && oldPos.y - newPos.y < 0.0f)
        ThrowLogged<VirtualBoxExceptionYPos>();
    if (newPos.y < virtualBoxMin.y && oldPos.y - newPos.y > 0.0f)
        ThrowLogged<VirtualBoxExceptionYNeg>();
    if (newPos.z > virtualBoxMax.z && oldPos.z - newPos.z < 0.0f)
        ThrowLogged<VirtualBoxExceptionZPos>();
    if (newPos.z < virtualBoxMin.z && oldPos.z - newPos.z > 0.0f)
        ThrowLogged<VirtualBoxExceptionZNeg>();
}

// Sums the displacement of the robot base by the axes that carry it, in the base frame. As a side
// effect the share of each such axis is kept in linearAxisPositionOffsets, so this is no pure
// query. The axis values come from slots 6 to 8 of the q passed in, not from the stored joints.
Vector3 RobotKinematic::ComputeLinearAxisPositionOffset(const JointArray& q)
{
    Vector3 shift(0.0f, 0.0f, 0.0f);
    const int count = std::clamp(nrOfExternalAxes, 0, 3);
    for (int k = 0; k < count; ++k) {
        if (!externalAxisDefined[k] || externalAxisIndependent[k])
            continue;
        const float e = q[kFirstExternalSlot + k];
        const float z = linearAxisBaseOffsets[k].z;
        Vector3 s;
        // The angle turns the travel away from +y. With a value of 200 and a height of 50, an
        // angle of 90 gives (-200, 0, 50) and -90 gives (200, 0, 50). Angles not listed, 0 among
        // them, are treated as travel along +y.
        switch (externalAxisDirectionAngleToY[k]) {
        case -90: s = Vector3(e, 0.0f, z); break;
        case 90: s = Vector3(-e, 0.0f, z); break;
        case 180: s = Vector3(0.0f, -e, z); break;
        default: s = Vector3(0.0f, e, z); break;
        }
        linearAxisPositionOffsets[k] = s;
        shift += s;
    }
    return shift;
}

// Moves only the translation column, since a linear axis does not turn the robot. The shift is
// returned as well, so the caller can use it without computing it again.
Vector3 RobotKinematic::AddLinearAxisPositionOffset(const JointArray& q, Matrix44& m)
{
    const Vector3 shift = ComputeLinearAxisPositionOffset(q);
    m(0, 3) += shift.x;
    m(1, 3) += shift.y;
    m(2, 3) += shift.z;
    return shift;
}

Vector3 RobotKinematic::AddLinearAxisPositionOffset(const JointArray& q, Vector3& p)
{
    const Vector3 shift = ComputeLinearAxisPositionOffset(q);
    p += shift;
    return shift;
}

// Undoes AddLinearAxisPositionOffset up to rounding, provided q holds the same external axis
// values in both calls. The rotation part is not touched.
Vector3 RobotKinematic::SubtractLinearAxisPositionOffset(const JointArray& q, Matrix44& m)
{
    // Without external axes the shift is zero, and subtracting zero leaves
    // every element as it is.
    if (nrOfExternalAxes <= 0)
        return Vector3(0.0f, 0.0f, 0.0f);
    const Vector3 shift = ComputeLinearAxisPositionOffset(q);
    m(0, 3) -= shift.x;
    m(1, 3) -= shift.y;
    m(2, 3) -= shift.z;
    return shift;
}

Vector3 RobotKinematic::SubtractLinearAxisPositionOffset(const JointArray& q, Vector3& p)
{
    const Vector3 shift = ComputeLinearAxisPositionOffset(q);
    p -= shift;
    return shift;
}

// ---- configuration ----------------------------------------------------------

namespace {

// The child named "<name><profile>" when there is one, else the child "<name>".
tinyxml2::XMLElement* ProfileElement(tinyxml2::XMLElement* robot, const char* name, int profile)
{
    // For "JointVelocities" and profile 2 this looks for "JointVelocities2" first, so a file needs
    // numbered elements only for the profiles that differ from the plain one.
    char numbered[64];
    std::snprintf(numbered, sizeof(numbered), "%s%d", name, profile);
    tinyxml2::XMLElement* element = robot->FirstChildElement(numbered);
    if (element == nullptr)
        element = robot->FirstChildElement(name);
    return element;
}

// For callers that have written their own log line. The reason is set before the mode changes, so
// the mode does not become serious failure while the reason is still to come.
void SeriousFailWithoutLog(const std::string& reason)
{
    StateSingleton::SetSeriousFailReason(reason);
    StateSingleton::m_Instance.m_OperationMode = operationMode::SeriousFail;
}

} // namespace

// Loads the limits of velocity and acceleration for the selected profile; a negative set is
// corrected to 0 for good. Missing JointVelocities or JointAccelerations end in the serious
// failure mode, the other missing elements only in an error line. Reading goes on after each of
// them, so one pass logs all that is missing.
void RobotKinematic::ReadIniFileVelocities(tinyxml2::XMLElement* robot)
{
    if (velocitySet < 0)
        velocitySet = 0;
    const int profile = velocitySet;
    if (robot == nullptr)
        return;

    // Attributes A1 to A9 go to slots 0 to 8, external axes included. One that is absent or
    // unreadable leaves its slot at the earlier value, without a message.
    const auto readNine = [](const tinyxml2::XMLElement* element, JointArray& target) {
        char name[8];
        for (int j = 1; j <= kSlots; ++j) {
            std::snprintf(name, sizeof(name), "A%d", j);
            QueryIniAttribute(element, name, target[j - 1]);
        }
    };

    if (tinyxml2::XMLElement* element = ProfileElement(robot, "JointVelocities", profile)) {
        readNine(element, maxJointVelocities);
    } else {
        Log::addError("RobotKinematic: line JointVelocities not found in robot ini file!");
        SeriousFailWithoutLog("56 Robot Ini not complete");
    }

    if (tinyxml2::XMLElement* element = ProfileElement(robot, "JointAccelerations", profile)) {
        readNine(element, maxJointAccelerations);
    } else {
        Log::addError("RobotKinematic: line JointAccelerations not found in robot ini file!");
        SeriousFailWithoutLog("57 Robot Ini not complete");
    }

    if (tinyxml2::XMLElement* element = ProfileElement(robot, "JointAccelerationIncs", profile))
        readNine(element, maxJointAccelerationIncs);
    else
        Log::addError("RobotKinematic: line JointAccelerationIncs not found in robot ini file!");

    if (tinyxml2::XMLElement* element = ProfileElement(robot, "CartVelocities", profile)) {
        QueryIniAttribute(element, "VelTrans", velTrans);
        QueryIniAttribute(element, "VelOri", velOri);
    } else {
        Log::addError("RobotKinematic: line CartVelocities not found in robot ini file!");
    }

    if (tinyxml2::XMLElement* element = ProfileElement(robot, "CartAccelerations", profile)) {
        QueryIniAttribute(element, "AccLin", accLin);
        QueryIniAttribute(element, "AccLinInc", accLinInc);
        QueryIniAttribute(element, "AccOri", accOri);
        QueryIniAttribute(element, "AccOriInc", accOriInc);
    } else {
        Log::addError("RobotKinematic: line CartAccelerations not found in robot ini file!");
    }
}

// Opens the file and closes it again, so the answer comes from a real attempt rather than from
// permission bits. It holds for that moment only: a later open can still fail.
bool RobotKinematic::IsFileReadable(const std::string& path)
{
    Filesystem::ReadStatus status = Filesystem::ReadStatus::Ok;
    const int fd = Filesystem::OpenRegularFile(path, status);
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
}

// ---- shared routines of the kinds -------------------------------------------

tinyxml2::XMLElement* RobotKinematic::OpenRobotIniFile(tinyxml2::XMLDocument& doc, const std::string& path,
                                                       const std::string& prefix, IniInvalidWording wording)
{
    // The document belongs to the caller and owns the element returned here, so it must outlive
    // every use of that pointer. A null result has already been logged and has set the failure
    // mode, and the caller only needs to stop.
    const tinyxml2::XMLError loaded = Filesystem::LoadXmlFile(doc, path);
    // A file that exists but cannot be opened is reported like a missing one. What remains for the
    // next test is a file that was opened but could not be read as XML.
    if (loaded == tinyxml2::XML_ERROR_FILE_NOT_FOUND || loaded == tinyxml2::XML_ERROR_FILE_COULD_NOT_BE_OPENED) {
        ReportIniFault(prefix, "could not find robot ini file: " + path, "51 Robot Ini not found");
        return nullptr;
    }
    if (loaded != tinyxml2::XML_SUCCESS) {
        ReportIniFault(prefix, "could not read robot ini file correctly: " + path,
                       wording == IniInvalidWording::NotValid ? "52 Robot Ini not valid" : "52 Robot Ini not correct");
        return nullptr;
    }
    return RequireIniElement(&doc, "Robot", prefix, "53 Robot Ini not complete");
}

// A null parent counts as a missing child. Lookups can thus be chained without a test in between,
// though each level that fails makes its own report.
tinyxml2::XMLElement* RobotKinematic::RequireIniElement(tinyxml2::XMLNode* parent, const char* name,
                                                        const std::string& prefix, const std::string& reason)
{
    tinyxml2::XMLElement* element = parent != nullptr ? parent->FirstChildElement(name) : nullptr;
    if (element == nullptr)
        ReportIniFault(prefix, std::string("line ") + name + " not found in robot ini file!", reason);
    return element;
}

// Common end of the ini faults: the log gets the detailed text with the kind's prefix, the
// operation mode the short numbered reason.
void RobotKinematic::ReportIniFault(const std::string& prefix, const std::string& text, const std::string& reason)
{
    Log::addFatal(prefix + ": " + text);
    StateSingleton::SetOpModeSeriousFail(reason);
}

// Reads as double first, so a value beyond the float range, such as 1e39, can be recognised and
// refused instead of turning infinite. On false the target keeps its value, and that is how
// defaults survive a missing or faulty attribute.
bool RobotKinematic::QueryIniAttribute(const tinyxml2::XMLElement* element, const char* name, float& value)
{
    double parsed = 0.0;
    if (!QueryIniAttribute(element, name, parsed))
        return false;
    if (std::fabs(parsed) > static_cast<double>(std::numeric_limits<float>::max()))
        return false;
    value = static_cast<float>(parsed);
    return true;
}

bool RobotKinematic::QueryIniAttribute(const tinyxml2::XMLElement* element, const char* name, double& value)
{
    std::string_view text;
    double parsed = 0.0;
    // The test for finite values is needed because std::from_chars also accepts "inf" and "nan" as
    // numbers.
    if (!AttributeText(element, name, text) || !ParseWhole(text, parsed) || !std::isfinite(parsed))
        return false;
    value = parsed;
    return true;
}

bool RobotKinematic::QueryIniAttribute(const tinyxml2::XMLElement* element, const char* name, int& value)
{
    return element != nullptr && name != nullptr &&
           StringUtils::QueryIntegerAttribute(*element, name, value) == StringUtils::IntegerRead::Read;
}

bool RobotKinematic::QueryIniAttribute(const tinyxml2::XMLElement* element, const char* name, unsigned int& value)
{
    return element != nullptr && name != nullptr &&
           StringUtils::QueryIntegerAttribute(*element, name, value) == StringUtils::IntegerRead::Read;
}

// The return value says only that the attribute exists. Text other than "true" or "1", in any case
// of letters, reads as false: "yes" returns true with value set to false.
bool RobotKinematic::QueryIniAttribute(const tinyxml2::XMLElement* element, const char* name, bool& value)
{
    std::string_view text;
    if (!AttributeText(element, name, text))
        return false;
    std::string lower(text);
    // The cast to unsigned char is required: std::tolower is undefined for a negative char, as
    // bytes beyond ASCII can be.
    for (char& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    value = lower == "true" || lower == "1";
    return true;
}

// Stores the numbers as written, with no direction or offset applied. SetMinMaxValues accepts
// jointLimits as its own input, which allows the conversion in place afterwards. A limit that is
// absent keeps its old value, and count is cut to the nine slots.
void RobotKinematic::ReadSoftwareMinMax(const tinyxml2::XMLElement* softwareMinMax, unsigned int count)
{
    const unsigned int n = std::min(count, static_cast<unsigned int>(kSlots));
    char name[16];
    for (unsigned int j = 1; j <= n; ++j) {
        std::snprintf(name, sizeof(name), "A%uMin", j);
        QueryIniAttribute(softwareMinMax, name, jointLimits[j - 1][0]);
        std::snprintf(name, sizeof(name), "A%uMax", j);
        QueryIniAttribute(softwareMinMax, name, jointLimits[j - 1][1]);
    }
}

// Reads offsets and directions of the robot joints only, at most six; external slots keep theirs.
// A direction has to be 1 or -1 because InternalToUser multiplies by it where an inverse would
// divide, and the two agree only for these values.
void RobotKinematic::ReadManufacturerJointConfig(const tinyxml2::XMLElement* manufacturerJointConfig,
                                                 unsigned int count, const std::string& prefix)
{
    QueryIniAttribute(manufacturerJointConfig, "zOffset", brandTrafoZOffset);
    const unsigned int n = std::min(count, static_cast<unsigned int>(kFirstExternalSlot));
    char name[16];
    for (unsigned int j = 1; j <= n; ++j) {
        std::snprintf(name, sizeof(name), "A%uOffset", j);
        QueryIniAttribute(manufacturerJointConfig, name, brandTrafoJointOffsets[j - 1]);

        std::snprintf(name, sizeof(name), "A%uDir", j);
        double direction = 0.0;
        if (!QueryIniAttribute(manufacturerJointConfig, name, direction))
            continue;
        // Values within the tolerance are set to exactly 1 or -1. UserToInternal compares the bits
        // of the direction, so 0.9999999 kept as read would miss its quick path.
        if (std::fabs(direction - 1.0) <= kDirectionTolerance) {
            brandTrafoJointDirections[j - 1] = 1.0f;
        } else if (std::fabs(direction + 1.0) <= kDirectionTolerance) {
            brandTrafoJointDirections[j - 1] = -1.0f;
        } else {
            LogAt(Logging::ERROR, "%s: ManufacturerJointConfig %s must be 1 or -1, found %g; keeping %.0f",
                  prefix, name, direction, brandTrafoJointDirections[j - 1]);
        }
    }
}

// Limits are printed as stored, in internal form. The styles differ in spacing and in whether the
// acceleration is shown. External axes are listed up to the span, so a gap between two numbers
// gets a line too.
void RobotKinematic::LogJointLines(JointLineStyle style) const
{
    const unsigned int n = std::min(nrOfJoints, static_cast<unsigned int>(kSlots));
    for (unsigned int j = 0; j < n; ++j) {
        const int joint = static_cast<int>(j);
        switch (style) {
        case JointLineStyle::Plain:
            LogAt(Logging::INFO, "   Joint %d: Min %.1lf Max %.1lf MaxVel %.1lf JointOffset %.1lf JointDirection %.1lf",
                  joint, jointLimits[j][0], jointLimits[j][1], maxJointVelocities[j], brandTrafoJointOffsets[j],
                  brandTrafoJointDirections[j]);
            break;
        case JointLineStyle::WithAcceleration:
            LogAt(Logging::INFO,
                  "   Joint %d: Min %.1lf Max %.1lf MaxVel %.1lf MaxAcc %.1lf JointOffset %.1lf JointDirection %.1lf",
                  joint, jointLimits[j][0], jointLimits[j][1], maxJointVelocities[j], maxJointAccelerations[j],
                  brandTrafoJointOffsets[j], brandTrafoJointDirections[j]);
            break;
        case JointLineStyle::WithAccelerationWide:
            LogAt(Logging::INFO,
                  "   Joint %d:  Min %.1lf  Max %.1lf   MaxVel %.1lf   MaxAcc %.1lf   JointOffset %.1lf   JointDirection %.1lf",
                  joint, jointLimits[j][0], jointLimits[j][1], maxJointVelocities[j], maxJointAccelerations[j],
                  brandTrafoJointOffsets[j], brandTrafoJointDirections[j]);
            break;
        }
    }
    const int externals = std::clamp(nrOfExternalAxes, 0, 3);
    for (int k = 0; k < externals; ++k) {
        const int slot = kFirstExternalSlot + k;
        LogAt(Logging::INFO, "   ExtJoint %d: Min %.1lf Max %.1lf MaxVel %.1lf JointOffset %.1lf JointDirection %.1lf", k,
              jointLimits[slot][0], jointLimits[slot][1], maxJointVelocities[slot], brandTrafoJointOffsets[slot],
              brandTrafoJointDirections[slot]);
    }
}

// Puts off the conversion to angles until somebody asks for them, so a cycle that reads none does
// not pay for it. Code that changes pose directly must set the flag as well, or the old angles
// stay in use.
void RobotKinematic::StorePose(const Matrix44& newPose)
{
    pose = newPose;
    orientationAnglesStale = true;
}

// Writes the cached angles from a const method. Two threads reading the same object therefore need
// a lock around it, even if both only ask for the pose.
void RobotKinematic::RefreshOrientationAngles() const
{
    if (!orientationAnglesStale)
        return;
    pose.GetABCDeg(&poseA, &poseB, &poseC);
    orientationAnglesStale = false;
}

float RobotKinematic::PoseA() const
{
    RefreshOrientationAngles();
    return poseA;
}

float RobotKinematic::PoseB() const
{
    RefreshOrientationAngles();
    return poseB;
}

float RobotKinematic::PoseC() const
{
    RefreshOrientationAngles();
    return poseC;
}

// Ends a step: the joints stored here are what the next CheckJoints measures its change from. They
// must be in internal form and already checked.
void RobotKinematic::StorePoseAndJoints(const Matrix44& newPose, const JointArray& internalJoints)
{
    StorePose(newPose);
    joints = internalJoints;
}

void RobotKinematic::UserToInternal(const JointArray& user, JointArray& internal) const
{
    // With directions of 1, -1 or 0 the product is exact, so the plain sum
    // rounds once as the fused multiply-add does; it spares a library call
    // per slot on machines without the instruction. The directions are
    // tested on their bits (magnitude that of 1 or of 0), all slots at once.
    const auto directionBits = std::bit_cast<std::array<std::uint32_t, kSlots>>(brandTrafoJointDirections);
    std::uint32_t inexact = 0;
    for (int i = 0; i < kSlots; ++i) {
        const std::uint32_t magnitude = directionBits[static_cast<std::size_t>(i)] & 0x7fffffffu;
        inexact |= magnitude != 0x3f800000u && magnitude != 0u ? ~0u : 0u;
    }
    if (inexact == 0) {
        // Both arrays may be the same one, as in KinAdaptorToInternalFormat, because a slot is
        // read before it is written and no other slot is involved. A user value of 30 with
        // direction -1 and offset 90 becomes 60.
        for (int i = 0; i < kSlots; ++i)
            internal[i] = user[i] * brandTrafoJointDirections[i] + brandTrafoJointOffsets[i];
        return;
    }
    // For other directions the product may need rounding, and the fused form keeps the total at
    // one rounding, in line with SetMinMaxValues.
    for (int i = 0; i < kSlots; ++i)
        internal[i] = std::fma(user[i], brandTrafoJointDirections[i], brandTrafoJointOffsets[i]);
}

// The reverse of UserToInternal for directions of 1 and -1: 60 with offset 90 and direction -1
// gives (60 - 90) * -1 = 30. A direction of 0 yields 0 here without a division, whatever the
// internal value is.
void RobotKinematic::InternalToUser(const JointArray& internal, JointArray& user) const
{
    for (int i = 0; i < kSlots; ++i)
        user[i] = (internal[i] - brandTrafoJointOffsets[i]) * brandTrafoJointDirections[i];
}

void RobotKinematic::LogInfo(const std::string& text) { Log::addInfo(text); }

// Warns once and then stays quiet, so a target sent in every cycle does not fill the log.
// ResetLastJoints allows the next warning, and TakeMotionState carries the flag over to the object
// that takes its place.
void RobotKinematic::WarnCartesianTargetIgnored()
{
    if (cartesianTargetWarned)
        return;
    cartesianTargetWarned = true;
    Log::addWarn(kinematicName + ": cartesian target ignored, this kinematic has no inverse");
}

} // namespace Velkor::Kinematic
