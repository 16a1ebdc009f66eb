/*
 * Plans one component's motion as up to three joined phases (ramp up, constant velocity, ramp
 * down) and tells how far it has moved at a given time. Planning picks the phases from the start
 * and end velocities, sizes the ramps first and gives the constant phase the length they leave.
 * Evaluation only reads the stored phase results, so planning has to come first, and again after a
 * limit or the length changes.
 */
#include "path/PathBasicCurve.h"

#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "foundation/Log.h"
#include "path/PathProfileChecks.h"

namespace Velkor::Programs {

namespace {

constexpr const char* OWNER = "PathBasicCurve";
// Profiles shorter than this are not planned.
constexpr double MIN_LENGTH = 0.01;

// Which phases a profile plans, by its start and end velocity.
enum class Sequence { AccConstDec, AccConst, ConstDec, Const };

} // namespace

float PathBasicCurve::PrepareAcceleration()
{
    // Tested before the limits, so a tiny length returns normally even with unusable ones; a
    // length of -5 gets past this and is refused below.
    if (std::fabs(static_cast<double>(length)) < MIN_LENGTH)
        return 0.0f;

    Sequence sequence;
    // The comparisons are exact, so a velocity other than 0 must hold the very same float as vel.
    if (velStart == 0.0f && velEnd == 0.0f) {
        sequence = Sequence::AccConstDec;
    } else if (velStart == 0.0f && velEnd == vel) {
        sequence = Sequence::AccConst;
    } else if (velStart == vel && velEnd == 0.0f) {
        sequence = Sequence::ConstDec;
    } else if (velStart == vel && velEnd == vel) {
        sequence = Sequence::Const;
    } else {
        Log::addInfo("PathBasicCurve::PrepareAcceleration: Not planned element sequence!");
        throw std::runtime_error("PathBasicCurve: not planned motion type!");
    }

    const bool ramp = sequence != Sequence::Const;
    if (ramp && accInc == 0.0f)
        throw std::invalid_argument(PathBasicCurveAcc::ACC_INC_ZERO_TEXT);
    PathProfileChecks::RequireNotNegative(OWNER, "length", length);
    PathProfileChecks::RequirePositive(OWNER, "velocity", vel);
    if (ramp) {
        PathProfileChecks::RequirePositive(OWNER, "acc", acc);
        PathProfileChecks::RequireNotNegative(OWNER, "accInc", accInc);
    }

    // Planned on copies, so that a refused plan leaves the profile as it was.
    PathBasicCurveAcc accPlan = accCurve;
    PathBasicCurveConst constPlan = constCurve;
    PathBasicCurveAcc decPlan = decCurve;
    float reached = vel;
    const auto planAcc = [this](PathBasicCurveAcc& phase, float velocity, float room) {
        phase.velSetPoint = velocity;
        phase.acc = acc;
        phase.accInc = accInc;
        phase.maxLength = room;
        phase.PrepareAcceleration();
    };
    switch (sequence) {
    case Sequence::AccConstDec:
        // Half the length per ramp keeps the two from overlapping. With vel 100, acc 100, accInc
        // 300 and length 200, each ramp takes about 1.33 s and covers about 66.7, which leaves
        // about 66.7 for the constant phase.
        planAcc(accPlan, vel, length / 2.0f);
        decPlan.mirrored = true;
        planAcc(decPlan, accPlan.velocityReached, length / 2.0f);
        reached = accPlan.velocityReached;
        constPlan.length = length - accPlan.lengthReached - decPlan.lengthReached;
        break;
    case Sequence::AccConst:
        planAcc(accPlan, vel, length);
        reached = accPlan.velocityReached;
        constPlan.length = length - accPlan.lengthReached;
        break;
    case Sequence::ConstDec:
        decPlan.mirrored = true;
        planAcc(decPlan, vel, length);
        reached = decPlan.velocityReached;
        constPlan.length = length - decPlan.lengthReached;
        break;
    case Sequence::Const:
        constPlan.length = length;
        break;
    }
    // A ramp short of room ends below vel; the constant phase takes that lower velocity, otherwise
    // the speed would jump where they join.
    constPlan.vel = reached;
    constPlan.PrepareAcceleration();

    // Stored only once every phase has been planned, because each planning call above may throw.
    accCurve = accPlan;
    constCurve = constPlan;
    decCurve = decPlan;
    velReached = reached;
    if (debug)
        Log::addInfo("PathBasicCurve: planned " + ToString());
    return 0.0f;
}

float PathBasicCurve::GetValue(float tMs) const
{
    const float d1 = accCurve.GetDurationInMs();
    const float d2 = constCurve.GetDurationInMs();
    const float d3 = decCurve.GetDurationInMs();
    // Returning length itself, not the sum of the phases, makes the end exact despite float
    // rounding.
    if (tMs >= d1 + d2 + d3)
        return length;
    // Later phases are tested first, so a phase of zero duration is passed over.
    if (tMs >= d1 + d2)
        return accCurve.lengthReached + constCurve.length + decCurve.GetValue(tMs - d1 - d2);
    if (tMs >= d1)
        return accCurve.lengthReached + constCurve.GetValue(tMs - d1);
    if (tMs >= 0.0f)
        return accCurve.GetValue(tMs);
    return 0.0f;
}

float PathBasicCurve::GetDurationInMs() const
{
    return accCurve.GetDurationInMs() + constCurve.GetDurationInMs() + decCurve.GetDurationInMs();
}

void PathBasicCurve::SetDebugFlag(bool flag)
{
    debug = flag;
    accCurve.debug = flag;
    constCurve.debug = flag;
    decCurve.debug = flag;
}

std::string PathBasicCurve::ToString() const
{
    char text[192];
    std::snprintf(text, sizeof text, "PathBasicCurve from 0 to %.2f with %.2f units/s in %.2f ms",
                  static_cast<double>(length), static_cast<double>(velReached),
                  static_cast<double>(GetDurationInMs()));
    return text;
}

} // namespace Velkor::Programs
