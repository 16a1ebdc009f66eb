/*
 * Moves the joints together along a straight line in joint space. Init scales the limits from
 * SetMotionParameter into one curve per joint, PrepareGeometry shortens the move at both ends and
 * sets the curve lengths, and PrepareAcceleration picks the curve that takes longest. GetPosition
 * samples that curve alone and applies its progress to the moved joints, so the other curves serve
 * only to find the slowest one.
 */
#include "path/PathElementJointSet.h"

#include <algorithm>
#include <cmath>

namespace Velkor::Programs {

using DataTypes::RobotState;

namespace {

void CopyJoints(const std::array<float, 9>& from, DataTypes::VectorN& to)
{
    for (std::size_t i = 0; i < from.size(); ++i)
        to[i] = from[i];
}

void CopyJoints(const DataTypes::VectorN& from, std::array<float, 9>& to)
{
    for (std::size_t i = 0; i < to.size(); ++i)
        to[i] = from[i];
}

// Joint slots moved: numJoints, at most the nine slots there are.
std::size_t Moved(int numJoints)
{
    // Negative is tested before the cast, which would turn it into a huge unsigned count.
    return numJoints < 0 ? 0 : std::min<std::size_t>(static_cast<std::size_t>(numJoints), 9);
}

// A negative or non-finite cut counts as 0, a cut beyond limit as limit.
float LimitCut(float cut, double limit)
{
    if (!(std::isfinite(cut) && cut > 0.0f))
        return 0.0f;
    return cut > limit ? static_cast<float>(limit) : cut;
}

} // namespace

void PathElementJointSet::Init(const RobotState& target, float velocity, float velStart_, float velEnd_,
                               float accFactor, float, float)
{
    CopyJoints(target.jointsSetPoint, endJoints);
    vel = velocity;
    velStart = velStart_;
    velEnd = velEnd_;
    for (std::size_t i = 0; i < jointCurves.size(); ++i) {
        PathBasicCurve& curve = jointCurves[i];
        curve.SetDebugFlag(false);
        curve.vel = jointVel[i] * velocity;
        curve.velStart = jointVel[i] * velStart_;
        curve.velEnd = jointVel[i] * velEnd_;
        curve.acc = jointAcc[i] * accFactor;
        curve.accInc = jointAccInc[i];
    }
}

void PathElementJointSet::PrepareGeometry(RobotState& start, float cutAtStart, float cutAtEnd, RobotState& end)
{
    CopyJoints(start.jointsSetPoint, startJoints);
    // jointSigns first holds the difference, then the unit direction for the cuts, and only after
    // the loop below the signs.
    jointSigns = endJoints - startJoints;
    pathLength = jointSigns.Magnitude();
    jointSigns.Normalize();

    // A blend never takes more than a third of the move, so two never meet.
    const double third = pathLength / 3.0;
    cutAtStart = LimitCut(cutAtStart, third);
    cutAtEnd = LimitCut(cutAtEnd, third);
    // On a move of length 30, cuts of 15 and 5 become 10 and 5 and leave 15. endJoints is
    // shortened in place, so Init has to set it again before another call.
    startJoints += jointSigns * cutAtStart;
    endJoints -= jointSigns * cutAtEnd;
    CopyJoints(startJoints, start.jointsSetPoint);
    CopyJoints(endJoints, end.jointsSetPoint);

    jointSigns = endJoints - startJoints;
    pathLength = jointSigns.Magnitude();
    for (std::size_t i = 0; i < Moved(numJoints); ++i) {
        jointCurves[i].length = std::fabs(jointSigns[i]);
        jointSigns[i] = jointSigns[i] >= 0.0f ? 1.0f : -1.0f;
    }
}

void PathElementJointSet::PrepareAcceleration()
{
    float longest = 0.0f;
    leadingJoint = 0;
    for (std::size_t i = 0; i < jointCurves.size(); ++i) {
        jointCurves[i].PrepareAcceleration();
        const float d = std::fabs(jointCurves[i].GetDurationInMs());
        // Strictly longer, so the lowest index wins a tie; if every duration is 0, joint 0 stays
        // the leading one.
        if (d > longest) {
            longest = d;
            leadingJoint = static_cast<int>(i);
        }
    }
    duration = longest;
}

bool PathElementJointSet::GetPosition(float tMs, RobotState& out) const
{
    const bool inRange = IsTimeInRange(tMs);
    // A time outside the range, even a negative one, gives the end of the move. With a duration of
    // 0 no time is in range, so the division by the leading length is not reached.
    float s = 1.0f;
    if (inRange) {
        const PathBasicCurve& lead = jointCurves[static_cast<std::size_t>(leadingJoint)];
        s = lead.GetValue(tMs) / lead.length;
    }
    // A joint that starts at 40 with length 10 and sign -1 stands at 37.5 when s is 0.25.
    for (std::size_t i = 0; i < Moved(numJoints); ++i)
        out.jointsSetPoint[i] = startJoints[i] + s * (jointCurves[i].length * jointSigns[i]);
    return !inRange;
}

double PathElementJointSet::JoinSpeed() const
{
    const PathBasicCurve& lead = jointCurves[static_cast<std::size_t>(leadingJoint)];
    if (!(lead.length > 0.0f) || duration <= 0.0f)
        return 0.0;
    // A leading joint that reaches 80 over its length of 40, in a move with a path length of 50,
    // gives 100.
    return static_cast<double>(lead.velReached) / lead.length * pathLength;
}

bool PathElementJointSet::IsTimeInRange(float tMs) const
{
    return tMs >= 0.0f && tMs < duration;
}

} // namespace Velkor::Programs
