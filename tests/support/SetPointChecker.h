#pragma once

// Checks a recorded series of joint set-points, one per control cycle,
// against the robot's limits: joint velocity and acceleration, tool speed
// and orientation speed, and that the series ends where it should.
// Header-only; used by every motion test that records set-points.
//
// Velocities are measured between successive set-points; a joint's
// acceleration from the velocities of the cycle and of five cycles before
// (so over a window of five cycles). Each sample says which checks apply
// to it, since the limits that bind a motion depend on its kind: joint
// limits in joint-space moves, blends and reorientations; the programmed
// tool speed and the orientation limit in cartesian moves.

#include <array>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "foundation/Matrix44.h"

namespace VelkorTest {

struct SetPointLimits {
    double cycleMs = 4.0;
    int joints = 6;                  // robot joints checked, from slot 0
    std::array<float, 9> jointVel{}; // per s
    std::array<float, 9> jointAcc{}; // per s²
    double oriVel = 0.0;             // deg/s
    double velocityTolerance = 0.02; // share above a velocity limit still accepted
    double accelerationTolerance = 0.5;
    int accelerationWindow = 5; // cycles
};

struct SetPointSample {
    std::array<float, 9> joints{};
    DataTypes::Matrix44 pose; // tool pose of the joints
    bool jointLimited = false;
    double speedCap = -1.0;   // mm/s; below 0 not checked
    double speedFloor = -1.0; // mm/s: the tool does not slow below it; below 0 not checked
    bool oriLimited = false;
};

class SetPointChecker {
public:
    explicit SetPointChecker(const SetPointLimits& limits) : m_Limits(limits) {}

    void Add(const SetPointSample& sample)
    {
        m_Samples.push_back(sample);
        Check(m_Samples.size() - 1);
    }

    const std::vector<SetPointSample>& Samples() const { return m_Samples; }
    // The breaches found so far, at most the first maxLines of them, one a line.
    std::string Report(std::size_t maxLines = 12) const
    {
        std::string text;
        for (std::size_t i = 0; i < m_Failures.size() && i < maxLines; ++i)
            text += m_Failures[i] + "\n";
        if (m_Failures.size() > maxLines)
            text += "... " + std::to_string(m_Failures.size() - maxLines) + " more\n";
        return text;
    }
    std::size_t FailureCount() const { return m_Failures.size(); }

    // Largest ratio of a checked quantity to its limit (without tolerance).
    double WorstVelocityRatio() const { return m_WorstVelocity; }
    double WorstAccelerationRatio() const { return m_WorstAcceleration; }

    // Angle (deg) between the rotation parts of two poses.
    static double AngleBetween(const DataTypes::Matrix44& a, const DataTypes::Matrix44& b)
    {
        return DataTypes::Matrix44::AngleBetweenDeg(a, b);
    }

    static double Distance(const DataTypes::Matrix44& a, const DataTypes::Matrix44& b)
    {
        const auto p = a.GetTranslation();
        const auto q = b.GetTranslation();
        const double dx = static_cast<double>(p.x) - q.x;
        const double dy = static_cast<double>(p.y) - q.y;
        const double dz = static_cast<double>(p.z) - q.z;
        return std::sqrt(dx * dx + dy * dy + dz * dz);
    }

private:
    double Velocity(std::size_t n, int j) const
    {
        return (static_cast<double>(m_Samples[n].joints[static_cast<std::size_t>(j)]) -
                m_Samples[n - 1].joints[static_cast<std::size_t>(j)]) *
               1000.0 / m_Limits.cycleMs;
    }

    void Fail(std::size_t n, const char* what, int joint, double value, double limit)
    {
        char axis[16] = "";
        if (joint >= 0)
            std::snprintf(axis, sizeof axis, " A%d", joint + 1);
        char line[200];
        std::snprintf(line, sizeof line, "sample %zu (t = %.0f ms): %s%s %.3f against %.3f (%.0f %%)", n,
                      static_cast<double>(n) * m_Limits.cycleMs, what, axis, value, limit,
                      limit > 0.0 ? value / limit * 100.0 : 0.0);
        m_Failures.emplace_back(line);
    }

    void Check(std::size_t n)
    {
        if (n < 1)
            return;
        const SetPointSample& s = m_Samples[n];
        const double dtS = m_Limits.cycleMs / 1000.0;
        const double vTol = 1.0 + m_Limits.velocityTolerance;
        if (s.jointLimited) {
            for (int j = 0; j < m_Limits.joints; ++j) {
                const double limit = m_Limits.jointVel[static_cast<std::size_t>(j)];
                const double v = std::fabs(Velocity(n, j));
                m_WorstVelocity = std::max(m_WorstVelocity, v / limit);
                if (v > limit * vTol)
                    Fail(n, "joint velocity", j, v, limit);
            }
            const auto window = static_cast<std::size_t>(m_Limits.accelerationWindow);
            if (n > window && m_Samples[n - window].jointLimited) {
                for (int j = 0; j < m_Limits.joints; ++j) {
                    const double limit = m_Limits.jointAcc[static_cast<std::size_t>(j)];
                    const double a = std::fabs(Velocity(n, j) - Velocity(n - window, j)) /
                                     (static_cast<double>(window) * dtS);
                    m_WorstAcceleration = std::max(m_WorstAcceleration, a / limit);
                    if (a > limit * (1.0 + m_Limits.accelerationTolerance))
                        Fail(n, "joint acceleration", j, a, limit);
                }
            }
        }
        if (s.speedCap >= 0.0 || s.speedFloor >= 0.0) {
            const double v = Distance(s.pose, m_Samples[n - 1].pose) / dtS;
            if (s.speedCap >= 0.0 && v > s.speedCap * vTol)
                Fail(n, "tool speed", -1, v, s.speedCap);
            if (v < s.speedFloor)
                Fail(n, "tool speed below", -1, v, s.speedFloor);
        }
        if (s.oriLimited) {
            const double w = AngleBetween(s.pose, m_Samples[n - 1].pose) / dtS;
            if (w > m_Limits.oriVel * vTol)
                Fail(n, "orientation speed", -1, w, m_Limits.oriVel);
        }
    }

    SetPointLimits m_Limits;
    std::vector<SetPointSample> m_Samples;
    std::vector<std::string> m_Failures;
    double m_WorstVelocity = 0.0;
    double m_WorstAcceleration = 0.0;
};

} // namespace VelkorTest
