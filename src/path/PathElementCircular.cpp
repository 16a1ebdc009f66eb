/*
 * Plans and samples a move along a circular arc. PrepareGeometry measures the arc, turns the cuts
 * at both ends into circle angles and hands the cut positions to motion, which also carries the
 * orientation, the external axes and the timing. After PrepareAcceleration, GetPosition turns a
 * time into a progress value, and StateAtProgress turns that into an angle and a point on the
 * circle.
 */
#include "path/PathElementCircular.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace Velkor::Programs {

using DataTypes::RobotState;
using DataTypes::Vector3;

namespace {
constexpr const char* OWNER = "PathElementCircular";
} // namespace

PathElementCircular::PathElementCircular(int commandIndex_, int successorIndex_,
                                         std::shared_ptr<const CircleParameters> circle_)
    : PathElementMainBase(commandIndex_, successorIndex_)
    , circle(std::move(circle_))
{
    // Tests the member, since the parameter has been moved from.
    if (!circle)
        throw std::invalid_argument("PathElementCircular: circle missing");
}

void PathElementCircular::Init(const RobotState& target, float velocity, float velStart_, float velEnd_,
                               float accFactor, float, float)
{
    motion.Init(*this, target, velocity, velStart_, velEnd_, accFactor);
}

float PathElementCircular::GetDurationTranslation()
{
    // The sign of the total angle gives only the direction of travel, so the length uses its
    // magnitude: -2 rad at radius 50 mm is an arc of 100 mm.
    const double arc = std::fabs(circle->GetTotalAngle()) * circle->GetRadius();
    return motion.TravelDuration(static_cast<float>(arc), OWNER, "arc");
}

float PathElementCircular::GetDurationOri()
{
    return motion.OrientationDuration(OWNER);
}

float PathElementCircular::GetDurationExt(int i)
{
    return motion.AxisDuration(i, OWNER);
}

void PathElementCircular::PrepareGeometry(RobotState& start, float cutAtStart, float cutAtEnd, RobotState& end)
{
    motion.Begin(start);
    // This call also sets the travel length that is read below, so it has to come first.
    motion.durations[CartesianMotion::TRAVEL] = GetDurationTranslation();
    motion.MeasureAndChooseLeading(OWNER);

    const float arc = motion.lengths[CartesianMotion::TRAVEL];
    const CartesianMotion::Fractions fractions = motion.LimitCuts(cutAtStart, cutAtEnd);
    const double totalAngle = circle->GetTotalAngle();
    // Fractions of 0.1 at both ends of a 2 rad arc leave the range from 0.2 to 1.8 rad.
    startAngle = totalAngle * fractions.start;
    endAngle = totalAngle * (1.0 - fractions.end);
    startDirection = circle->CalculateDirection(startAngle);
    endDirection = circle->CalculateDirection(endAngle);
    motion.Finish(start, end, fractions, circle->CalculatePosition(startAngle), circle->CalculatePosition(endAngle),
                  arc - cutAtStart - cutAtEnd);
}

void PathElementCircular::PrepareAcceleration()
{
    motion.PrepareAcceleration();
}

bool PathElementCircular::GetPosition(float tMs, RobotState& state) const
{
    float s = 1.0f;
    const bool inRange = motion.Progress(tMs, s);
    StateAtProgress(s, state);
    // Progress reports whether the time is in range; the result here means the opposite.
    return !inRange;
}

void PathElementCircular::StateAtProgress(float s, RobotState& state) const
{
    // Halfway between 0.2 and 1.8 rad this gives 1.0 rad. With a negative total angle the values
    // fall towards the end, so the bound is then a lower one and max replaces min.
    double angle = startAngle + (endAngle - startAngle) * s;
    // Never past the cut end.
    angle = circle->GetTotalAngle() > 0.0 ? std::min(angle, endAngle) : std::max(angle, endAngle);
    motion.WriteSample(s, circle->CalculatePosition(angle), state, sampleAngles);
}

float PathElementCircular::GetVel() const
{
    return motion.GetVel();
}

float PathElementCircular::GetDuration() const
{
    return motion.GetDuration();
}

bool PathElementCircular::IsTimeInRange(float tMs) const
{
    return motion.IsTimeInRange(tMs);
}

std::string PathElementCircular::ToString() const
{
    return "PathElementCircular from " + motion.startState.pose.GetTranslation().ToString() + " to " +
           motion.endState.pose.GetTranslation().ToString();
}

} // namespace Velkor::Programs
