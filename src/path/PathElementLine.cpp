/*
 * Plans and samples a straight move of the tool centre point. PrepareGeometry finds the direction
 * and length, moves both ends inwards by the cuts and passes the result to motion, which handles
 * the orientation, the external axes and the timing. After PrepareAcceleration, GetPosition asks
 * motion for the progress at a time and StateAtProgress places the point along the direction.
 */
#include "path/PathElementLine.h"

#include <optional>

namespace Velkor::Programs {

using DataTypes::RobotState;
using DataTypes::Vector3;

namespace {
constexpr const char* OWNER = "PathElementLine";
// Below this the two end points coincide (mm).
constexpr float SAME_POINT = 1e-4f;

Vector3 UnitOrZero(const Vector3& v)
{
    // A zero vector lets a move without travel go through the same arithmetic: any distance along
    // it adds nothing.
    return v.Normalized().value_or(Vector3());
}
} // namespace

void PathElementLine::Init(const RobotState& target, float velocity, float velStart_, float velEnd_, float accFactor,
                           float, float)
{
    motion.Init(*this, target, velocity, velStart_, velEnd_, accFactor);
}

float PathElementLine::GetDurationTranslation()
{
    const Vector3 d = motion.endState.pose.GetTranslation() - motion.startState.pose.GetTranslation();
    // PrepareGeometry needs this direction to place the cut ends, so the duration is computed
    // before the cuts are applied.
    direction = UnitOrZero(d);
    return motion.TravelDuration(d.Length(), OWNER, "travel");
}

float PathElementLine::GetDurationOri()
{
    return motion.OrientationDuration(OWNER);
}

float PathElementLine::GetDurationExt(int i)
{
    return motion.AxisDuration(i, OWNER);
}

void PathElementLine::PrepareGeometry(RobotState& start, float cutAtStart, float cutAtEnd, RobotState& end)
{
    motion.Begin(start);
    motion.durations[CartesianMotion::TRAVEL] = GetDurationTranslation();
    motion.MeasureAndChooseLeading(OWNER);

    const float travel = motion.lengths[CartesianMotion::TRAVEL];
    const CartesianMotion::Fractions fractions = motion.LimitCuts(cutAtStart, cutAtEnd);
    // On a 100 mm line, cuts of 10 and 20 put p0 at 10 mm and p1 at 80 mm, which leaves 70 mm.
    const Vector3 p0 = motion.startState.pose.GetTranslation() + direction * cutAtStart;
    const Vector3 p1 = motion.endState.pose.GetTranslation() - direction * cutAtEnd;
    const bool samePoint = (p1 - p0).Length() <= SAME_POINT;
    startDirection = UnitOrZero(p1 - p0);
    endDirection = startDirection;
    // Ends that coincide get a length of exactly 0, so a rounding remainder is not planned as
    // travel.
    motion.Finish(start, end, fractions, p0, p1, samePoint ? 0.0f : travel - cutAtStart - cutAtEnd);
}

void PathElementLine::PrepareAcceleration()
{
    motion.PrepareAcceleration();
}

bool PathElementLine::GetPosition(float tMs, RobotState& state) const
{
    float s = 1.0f;
    const bool inRange = motion.Progress(tMs, s);
    StateAtProgress(s, state);
    return !inRange;
}

void PathElementLine::StateAtProgress(float s, RobotState& state) const
{
    // s is the progress of the leading component, and the travel follows it even when the
    // orientation or an external axis leads. A length of 70 mm at s = 0.5 gives 35 mm.
    const float travelled = motion.curves[CartesianMotion::TRAVEL].length * s;
    motion.WriteSample(s, motion.startState.pose.GetTranslation() + direction * travelled, state, sampleAngles);
}

float PathElementLine::GetVel() const
{
    return motion.GetVel();
}

float PathElementLine::GetDuration() const
{
    return motion.GetDuration();
}

bool PathElementLine::IsTimeInRange(float tMs) const
{
    return motion.IsTimeInRange(tMs);
}

std::string PathElementLine::ToString() const
{
    return "PathElementLine from " + motion.startState.pose.GetTranslation().ToString() + " to " +
           motion.endState.pose.GetTranslation().ToString();
}

} // namespace Velkor::Programs
