#pragma once

// Helpers of the articulated arm tests.

#include <cmath>
#include <exception>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "KinematicTestSupport.h"

namespace VelkorTest {

// Fixture of an articulated arm's tests: the arm, Init from a configuration
// text (cycle 4 ms) and the process log.
template <typename Arm>
class ArmTest : public KinematicTest {
protected:
    void Init(Arm& kin, const std::string& ini)
    {
        kin.Init("robot", "type", tmp.Write("robot.xml", ini).string(), 0);
        kin.cycleTimeMs = 4.0;
    }

    // INFO texts logged since the last Take.
    std::vector<std::string> Infos() { return LogCapture::Texts(log.Take(), Velkor::Logging::INFO); }

    Arm arm;
    LogCapture log;
};

// SetPosition of the kind's own pose, started from user, gives user back in
// slots 0 to 5 (within tolerance); reports a failure and answers false when not.
inline bool SolvesBack(Velkor::Kinematic::RobotKinematic& kin, const Velkor::Kinematic::JointArray& user,
                       float tolerance)
{
    Velkor::Kinematic::JointArray start = user;
    try {
        kin.SetPosition(kin.pose, start);
    } catch (const std::exception& e) {
        ADD_FAILURE() << Text(user) << ": " << e.what();
        return false;
    }
    const Velkor::Kinematic::JointArray solved = UserJoints(kin);
    for (int j = 0; j < 6; ++j) {
        if (std::fabs(solved[j] - user[j]) > tolerance) {
            ADD_FAILURE() << Text(user) << " came back as " << Text(solved);
            return false;
        }
    }
    return true;
}

// For the four- and five-axis arms after SetJoints: the wrist point keeps clear
// of the centre square, of full reach and of the folded arm, and the tool point
// keeps 10 mm off the base axis (the orientation limit takes the arm plane
// from the tool point's direction from that axis).
template <typename Arm>
bool ClearOfMargins(const Arm& arm)
{
    const DataTypes::Vector3 w = arm.wristPoint;
    const float shoulderHeight = arm.lz0 + arm.lz1;
    const float reach = arm.lz2 + arm.lz3 - arm.singularityEllbow;
    const float d = std::sqrt(w.x * w.x + w.y * w.y + (w.z - shoulderHeight) * (w.z - shoulderHeight));
    const float margin = arm.singularityCenter + 1.0f;
    return !((std::fabs(w.x) < margin && std::fabs(w.y) < margin) || d > reach - 1.0f ||
             d < std::fabs(arm.lz3 - arm.lz2) + 5.0f || std::hypot(arm.pose(0, 3), arm.pose(1, 3)) < 10.0f);
}

} // namespace VelkorTest
