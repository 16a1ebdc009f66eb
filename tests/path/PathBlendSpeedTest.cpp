// The speed through a blend: it carries on from the move before to the move
// after without a dip at its exit, where the last, short step of its table
// lasts only its share of 5 ms, nor inside its 5 ms steps where a short side
// meets a long one: never below 80 % of the slower neighbour's speed, never
// above the programmed speed.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "PathGeneratorTestSupport.h"
#include "support/SetPointChecker.h"

namespace {

using DataTypes::RobotState;
using DataTypes::Vector3;
using PathGenTest::FakeLine;
using PathGenTest::MakeGenerator;
using PathGenTest::PlanWindow;
using VelkorTest::SetPointChecker;
using VelkorTest::SetPointLimits;
using VelkorTest::SetPointSample;

struct BlendCase {
    const char* label;
    std::vector<Vector3> corners; // line ends, from the origin
    float speed;                  // mm/s, every line
};

class PathBlendSpeedTest : public ::testing::TestWithParam<BlendCase> {};

TEST_P(PathBlendSpeedTest, KeepsTheSpeedOfItsNeighbours)
{
    const BlendCase& c = GetParam();
    auto generator = MakeGenerator(20.0f);
    PathGenTest::ApplyLimits(*generator, PathGenTest::CartesianLimits());
    std::vector<std::shared_ptr<Velkor::Programs::PathCommand>> window;
    for (std::size_t i = 0; i < c.corners.size(); ++i)
        window.push_back(FakeLine(c.corners[i], i + 1 < c.corners.size() ? 100.0f : 0.0f, c.speed));
    ASSERT_TRUE(PlanWindow(*generator, window)) << generator->GetErrorText();
    ASSERT_EQ(generator->elements.size(), 2 * c.corners.size() - 1);

    // Every 1 ms, as a 1 ms cycle samples; the tool's position is joints 0 to 2.
    SetPointLimits limits;
    limits.cycleMs = 1.0;
    SetPointChecker checker(limits);
    const std::vector<double>& ends = generator->endTimes;
    RobotState current;
    for (std::int64_t us = 0; us <= static_cast<std::int64_t>(ends.back() * 1000.0) + 1000; us += 1000) {
        float joints[9] = {};
        int command = 0;
        std::int64_t advanced = 0;
        generator->GetJointPosition(us, us, 1, current, -1.0, joints, command, advanced);
        SetPointSample sample;
        sample.pose.SetTranslation(joints[0], joints[1], joints[2]);
        current.pose = sample.pose;
        sample.speedCap = c.speed;
        // Through each blend and out of it.
        const double t = static_cast<double>(us) / 1000.0;
        for (std::size_t k = 1; k + 1 < ends.size(); k += 2)
            if (t > ends[k - 1] && t <= ends[k] + 1.0)
                sample.speedFloor = 0.8 * std::min(generator->elements[k - 1]->GetVel(),
                                                   generator->elements[k + 1]->GetVel());
        checker.Add(sample);
    }
    EXPECT_EQ(checker.FailureCount(), 0u) << checker.Report();
}

INSTANTIATE_TEST_SUITE_P(
    Blends, PathBlendSpeedTest,
    ::testing::Values(BlendCase{"ShallowCorner", {{100, 0, 0}, {200, 10, 0}}, 100.0f},
                      BlendCase{"RightAngle", {{100, 0, 0}, {100, 100, 0}}, 100.0f},
                      BlendCase{"Fast", {{100, 0, 0}, {150, 80, 0}, {250, 80, 0}}, 250.0f},
                      // A short move meets a long one, on either side of the blend.
                      BlendCase{"ShortIntoLongShallow", {{3, 0, 0}, {190.94f, 68.40f, 0}}, 100.0f},
                      BlendCase{"ShortIntoLongSharp", {{3, 0, 0}, {-138.42f, 141.42f, 0}}, 250.0f},
                      BlendCase{"LongIntoShort", {{200, 0, 0}, {212, 0, 5}, {212, 200, 5}}, 100.0f}),
    [](const ::testing::TestParamInfo<BlendCase>& info) { return std::string(info.param.label); });

} // namespace
