#pragma once

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include "kinematics/CreateKinematic.h"
#include "kinematics/RobotKinematic.h"
#include "programs/RobotKinematicSource.h"
#include "support/RobotIniFixtures.h"
#include "support/TempDir.h"

namespace ProgramsTest {

// "x=.. y=.. z=.. a=.. b=.. c=.." of a pose, shifted by (dx, 0, 0).
inline std::string PoseAttributes(const DataTypes::Matrix44& pose, float dx = 0.0f)
{
    float a = 0, b = 0, c = 0;
    pose.GetABCDeg(&a, &b, &c);
    char text[200];
    std::snprintf(text, sizeof text, R"(x="%.5f" y="%.5f" z="%.5f" a="%.5f" b="%.5f" c="%.5f")",
                  static_cast<double>(pose(0, 3) + dx), static_cast<double>(pose(1, 3)),
                  static_cast<double>(pose(2, 3)), static_cast<double>(a), static_cast<double>(b),
                  static_cast<double>(c));
    return text;
}

// A robot's kinematic behind the JointToCart commands' source, linked for
// the holder's life: each solve works on a clone standing at `robot`, as the
// robot master's copy does. `busy` makes it answer as while refreshed.
class FakeKinematicSource : public Velkor::Programs::RobotKinematicSource {
public:
    // The six-axis arm, initialised from a configuration file with these
    // attributes (for example {"ManufacturerJointConfig", "zOffset=\"10\""}).
    explicit FakeKinematicSource(const std::map<std::string, std::string>& attributes = {})
    {
        const std::string ini = m_Dir.Write("robot.xml", VelkorTest::RobotIniText(attributes)).string();
        kinematic = Velkor::Kinematic::CreateKinematic("ArticulatedArm6Axis");
        kinematic->Init("Arm", "ArticulatedArm6Axis", ini, 0);
        kinematic->cycleTimeMs = 4.0;
        Link(*this);
    }
    ~FakeKinematicSource() override { Unlink(*this); }

    bool SolveJoints(const DataTypes::Matrix44& pose, JointArray& joints, Seed seed) override
    {
        ++calls;
        if (busy)
            return false;
        std::unique_ptr<Velkor::Kinematic::RobotKinematic> copy(kinematic->clone());
        copy->SetJoints(robot, false);
        JointArray start = seed == Seed::GivenJoints ? joints : robot;
        copy->SetPosition(pose, start);
        JointArray solution{};
        copy->GetJoints(solution);
        std::copy(solution.begin(), solution.begin() + 6, joints.begin());
        return true;
    }

    // The tool pose of these joints.
    DataTypes::Matrix44 PoseOf(const JointArray& joints) const
    {
        std::unique_ptr<Velkor::Kinematic::RobotKinematic> copy(kinematic->clone());
        copy->SetJoints(joints, true);
        return copy->pose;
    }

    static constexpr JointArray START{10, 20, -30, 10, -40, 25, 0, 0, 0};
    std::unique_ptr<Velkor::Kinematic::RobotKinematic> kinematic;
    JointArray robot = START;
    bool busy = false;
    int calls = 0;

private:
    VelkorTest::TempDir m_Dir;
};

} // namespace ProgramsTest
