#include "kinematics/ArticulatedArmSolution.h"

#include <cmath>

#include "foundation/FastTrig.h"
#include "foundation/Log.h"
#include "kinematics/KinematicError.h"

namespace Velkor::Kinematic {

bool ArticulatedArmSolution::Solved(const std::array<float, 9>& q)
{
    return !std::isnan(q[0]) && !std::isnan(q[1]) && !std::isnan(q[2]);
}

void ArticulatedArmSolution::ThrowOutOfReach(bool& errorReported)
{
    if (!errorReported) {
        Log::addInfo("InvKin: OutofReach");
        errorReported = true;
    }
    throw OutOfReachException();
}

void ArticulatedArmSolution::ThrowCenterSingularity(bool& errorReported, float wx, float wy, float center)
{
    if (!errorReported) {
        Log::instance()->addInternal(Logging::INFO, "Kinematic Error: too close to center axis! %.1lf %1.lf %1.lf",
                                     wx, wy, center);
        errorReported = true;
    }
    throw CenterSingularityException();
}

void ArticulatedArmSolution::Solve(const DataTypes::Matrix44& flange, bool front, bool elbow, bool& errorReported,
                                   std::array<float, 9>& q) const
{
    // Wrist point: back from the flange along its tool axis.
    const float wx = flange(0, 3) - flangeToWrist * flange(0, 2);
    const float wy = flange(1, 3) - flangeToWrist * flange(1, 2);
    const float wz = flange(2, 3) - flangeToWrist * flange(2, 2);
    const float h = wz - shoulderHeight;

    if (std::fabs(wx) < centerMargin && std::fabs(wy) < centerMargin)
        ThrowCenterSingularity(errorReported, wx, wy, centerMargin);

    float r = std::sqrt(wx * wx + wy * wy);
    r = front ? r - shoulderOffset : r + shoulderOffset;
    const float d = std::sqrt(h * h + r * r);
    if (reach - elbowMargin < d)
        ThrowOutOfReach(errorReported);

    // Triangle shoulder - elbow - wrist point.
    const float L = forearm;
    const float u = upperArm;
    // The base angle; the elevation of the wrist point seen from the A2 axis
    // (the angle whose sine is h / d), taken by atan2 so that it stays precise
    // when the point stands nearly straight above or below the shoulder; and
    // the triangle's angles at the shoulder and the elbow, as
    // acos(c) = atan2(sqrt((1 - c)(1 + c)), c). All four at once.
    const double cosAlpha = static_cast<double>((d * d - L * L + u * u) / (2.0f * d * u));
    const double cosGamma = static_cast<double>((L * L - d * d + u * u) / (2.0f * L * u));
    std::array<double, 4> angles;
    DataTypes::FastTrig::Atan2(
        std::array<double, 4>{static_cast<double>(wy), static_cast<double>(h),
                              std::sqrt((1.0 - cosAlpha) * (1.0 + cosAlpha)),
                              std::sqrt((1.0 - cosGamma) * (1.0 + cosGamma))},
        std::array<double, 4>{static_cast<double>(wx), std::fabs(static_cast<double>(r)), cosAlpha, cosGamma},
        angles);
    const double a1 = angles[0];
    const double beta = angles[1];
    const double alpha = angles[2];
    const double gamma = angles[3];
    const double phi = forearmAngle;
    constexpr double k = RadToDeg;

    double q0 = a1 * k;
    double q1 = 0.0;
    double q2 = elbow ? 180.0 - (gamma - phi) * k : (gamma + phi) * k - 180.0;
    if (r > 0.0f || !shoulderBehindRule) {
        q1 = elbow ? 90.0 - (alpha + beta) * k : 90.0 + (alpha - beta) * k;
    } else {
        // The line to the wrist point leans backwards, (beta - 90) degrees from
        // the vertical; the upper arm lies alpha above (elbow flag set) or
        // below it.
        q1 = elbow ? -90.0 + (beta - alpha) * k : -90.0 + (beta + alpha) * k;
    }
    // The upper arm's angle from the vertical, as a joint value in (-180, 180].
    if (q1 <= -180.0)
        q1 += 360.0;
    else if (q1 > 180.0)
        q1 -= 360.0;

    if (!front) {
        // Back configuration: the mirror image of the front solution. The
        // forearm offset is not mirrored with it, so the elbow turns by twice
        // its angle to keep the wrist point in place.
        q0 += 180.0;
        if (q0 > 180.0)
            q0 -= 360.0;
        q1 = -q1;
        q2 = -q2 + 2.0 * phi * k;
    }

    q[0] = static_cast<float>(q0);
    q[1] = static_cast<float>(q1);
    q[2] = static_cast<float>(q2);
}

void ArticulatedArmSolution::ForwardInLine(const std::array<float, 9>& q, float lz0, float lz1, float lz2,
                                           float lz3, DataTypes::Matrix44& arm)
{
    using DataTypes::Matrix44;
    Matrix44 base;
    base.SetRotationDeg(Matrix44::Z, q[0]);
    base.SetTranslation(0.0f, 0.0f, lz0);
    Matrix44 shoulder;
    shoulder.SetRotationDeg(Matrix44::Y, q[1]);
    shoulder.SetTranslation(0.0f, 0.0f, lz1);
    Matrix44 elbow;
    elbow.SetRotationDeg(Matrix44::Y, q[2]);
    elbow.SetTranslation(0.0f, 0.0f, lz2);
    Matrix44 forearm;
    forearm.SetTranslation(0.0f, 0.0f, lz3);
    arm = forearm * elbow * shoulder * base;
}

} // namespace Velkor::Kinematic
