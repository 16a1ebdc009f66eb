/*
 * Solves the triangle of shoulder, elbow and wrist point with the law of cosines, in double, and
 * rounds to float when the result is written. SolveOrThrow turns a failed Solve into the exception
 * and passes the caller's flag on, so a run of failures logs one line.
 */
#include "kinematics/PlanarTwoLinkSolution.h"

#include <cmath>

#include "foundation/Log.h"
#include "kinematics/KinematicError.h"

namespace Velkor::Kinematic {

bool PlanarTwoLinkSolution::Solve(float wx, float wy, float shoulderX, float link1, float link2, bool elbow,
                                  float& first, float& second)
{
    const double dx = static_cast<double>(wx) - shoulderX;
    const double dy = wy;
    const double r1 = link1;
    const double r2 = link2;
    const double d = std::sqrt(dx * dx + dy * dy);
    const double reach = static_cast<double>(link1) + link2 - ReachMargin;

    // d of 0 (on the shoulder axis) leaves alpha undefined, a NaN point
    // everything; both end here without dividing by zero.
    if (!(d > 0.0) || reach < d)
        return false;

    const double alpha = std::acos((r2 * r2 - d * d - r1 * r1) / (-2.0 * d * r1)) * RadToDeg;
    const double beta = std::atan2(dy, dx) * RadToDeg;
    const double gamma = std::acos((d * d - r1 * r1 - r2 * r2) / (-2.0 * r1 * r2)) * RadToDeg;
    // The reach test leaves points too close to the shoulder to this one: acos of an argument
    // outside -1 to 1 is NaN. Links of 300 and 100 with d = 150 give 77500 / 60000 = 1.29 for
    // gamma.
    if (std::isnan(alpha) || std::isnan(beta) || std::isnan(gamma - 180.0))
        return false;

    // Links of 100 and 100 with the wrist 100 along x and 100 along y of the shoulder give alpha
    // 45, beta 45, gamma 90: 90 and -90 with the flag set, 0 and 90 without.
    if (elbow) {
        first = static_cast<float>(alpha + beta);
        second = static_cast<float>(gamma - 180.0);
    } else {
        first = static_cast<float>(beta - alpha);
        second = static_cast<float>(180.0 - gamma);
    }
    return true;
}

void PlanarTwoLinkSolution::SolveOrThrow(float wx, float wy, float shoulderX, float link1, float link2, bool elbow,
                                         bool& reachReported, float& first, float& second)
{
    if (!Solve(wx, wy, shoulderX, link1, link2, elbow, first, second))
        ThrowOutOfReach(reachReported);
}

void PlanarTwoLinkSolution::ThrowOutOfReach(bool& reachReported)
{
    if (!reachReported) {
        Log::addInfo("InvKin: OutofReach");
        reachReported = true;
    }
    throw OutOfReachException();
}

DataTypes::Matrix44 PlanarTwoLinkSolution::Link(float x, float y, float z, DataTypes::Matrix44::Axis axis,
                                                double angleDeg)
{
    DataTypes::Matrix44 m;
    m.SetRotationDeg(axis, angleDeg);
    m.SetTranslation(x, y, z);
    return m;
}

} // namespace Velkor::Kinematic
