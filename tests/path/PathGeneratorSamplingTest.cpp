// How the interpreter samples a planned path: the element of a path time,
// the joints through the generator's kinematic, the command reported, the
// end of the path, the back-off under a tool speed limit and the errors.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "PathGeneratorTestSupport.h"
#include "foundation/LogLevel.h"
#include "foundation/StateSingleton.h"
#include "kinematics/KinematicError.h"
#include "support/LogCapture.h"
#include "support/TestSeed.h"
#include "support/ThrownText.h"

namespace {

using DataTypes::RobotState;
using DataTypes::Vector3;
using PathGenTest::Joint;
using PathGenTest::KinematicOf;
using PathGenTest::Linear;
using PathGenTest::MakeGenerator;
using PathGenTest::PlanWindow;
using Velkor::Logging::ERROR;
using Velkor::Logging::WARN;
using Velkor::Programs::PathCommand;
using Velkor::Programs::PathElement;
using Velkor::Programs::PathGenerator_02Linear;
using VelkorTest::LogCapture;

// The tool on the x axis at x0 + speed · t (mm, ms), for figures that must
// come out exactly.
class SteadyElement : public PathElement {
public:
    SteadyElement(int command, float x0_, float speed_, float duration_)
        : PathElement(command, command + 1)
        , x0(x0_)
        , speed(speed_)
        , duration(duration_)
    {
    }
    std::string GetType() const override { return "Line"; }
    void PrepareAcceleration() override {}
    bool GetPosition(float tMs, RobotState& state) const override
    {
        if (!failure.empty())
            throw std::runtime_error(failure);
        const float t = std::clamp(tMs, 0.0f, duration);
        state.pose.SetTranslation(x0 + speed * t, 0.0f, 0.0f);
        return !IsTimeInRange(tMs);
    }
    float GetVel() const override { return speed * 1000.0f; }
    float GetDuration() const override { return duration; }
    std::string ToString() const override { return "SteadyElement"; }

    float x0;
    float speed;
    float duration;
    std::string failure; // thrown by GetPosition when set
};

// A generator whose path is the given steady elements, laid end to end.
std::unique_ptr<PathGenerator_02Linear> SteadyPath(const std::vector<std::shared_ptr<SteadyElement>>& pieces)
{
    auto generator = MakeGenerator();
    double end = 0.0;
    for (const auto& piece : pieces) {
        generator->elements.push_back(piece);
        end += piece->GetDuration();
        generator->endTimes.push_back(end);
    }
    generator->firstCommandType = PathCommand::Cartesian;
    generator->pathAvailable = true;
    return generator;
}

RobotState At(const Vector3& position)
{
    RobotState state;
    state.pose.SetTranslation(position);
    return state;
}

// One call of the interpreter's sampling.
struct Sample {
    int result = 0;
    int commandIndex = -99;
    std::int64_t advancedUs = -99;
    std::array<float, 9> joints{};
};

Sample Take(PathGenerator_02Linear& generator, std::int64_t tNowUs, std::int64_t tNextUs, const RobotState& current,
            double velocityLimit = -1.0, std::int64_t cycleMs = 4)
{
    Sample sample;
    sample.result = generator.GetJointPosition(tNowUs, tNextUs, cycleMs, current, velocityLimit, sample.joints.data(),
                                               sample.commandIndex, sample.advancedUs);
    return sample;
}

class PathGeneratorSamplingTest : public ::testing::Test {
protected:
    void SetUp() override { Velkor::StateSingleton::m_Instance.ResetForTest(); }
    void TearDown() override { Velkor::StateSingleton::m_Instance.ResetForTest(); }
};

TEST_F(PathGeneratorSamplingTest, SamplingWithoutAPathIsRefused)
{
    constexpr const char* TEXT = "PGLinear: Tried to get position but path is not available";
    auto generator = MakeGenerator();
    LogCapture log;
    EXPECT_EQ(VelkorTest::ThrownText<std::runtime_error>([&] { Take(*generator, 0, 4000, {}); }), TEXT);
    EXPECT_EQ(log.Texts(ERROR), std::vector<std::string>{TEXT});
}

TEST_F(PathGeneratorSamplingTest, ReportsTheCommandOfTheSampledElementAndTheEndOfThePath)
{
    auto generator = MakeGenerator(20.0f);
    PathGenTest::ApplyLimits(*generator, PathGenTest::CartesianLimits());
    ASSERT_TRUE(PlanWindow(*generator, {Linear({100, 0, 0}, 100, 100, 50), Linear({100, 100, 0}, 100, 100, 0)}, {}, 4,
                           9));
    KinematicOf(*generator).solves = 0; // the plan's own checks solved poses too
    ASSERT_EQ(generator->elements.size(), 3u);
    const auto us = [](double ms) { return static_cast<std::int64_t>(ms * 1000.0); };
    const std::vector<double>& ends = generator->endTimes;

    // a zero step: the position at t0, nothing covered, no speed check
    const std::int64_t inLine = us(ends[0] / 2);
    const Sample still = Take(*generator, inLine, inLine, At({0, 0, 0}), 1e-3);
    RobotState expected;
    generator->elements[0]->GetPosition(static_cast<float>(inLine / 1000.0), expected);
    EXPECT_EQ(still.result, -1);
    EXPECT_EQ(still.advancedUs, 0);
    EXPECT_EQ(still.commandIndex, 4);
    EXPECT_FLOAT_EQ(still.joints[0], expected.pose.GetTranslation().x);
    EXPECT_EQ(KinematicOf(*generator).solves, 1);

    // in the blend between commands 4 and 5: command 5
    const std::int64_t inBlend = us((ends[0] + ends[1]) / 2);
    const Sample blend = Take(*generator, inBlend - 4000, inBlend, {});
    EXPECT_EQ(blend.result, -1);
    EXPECT_EQ(blend.commandIndex, 5);
    EXPECT_EQ(generator->currentElement, 1);

    // past the end: the last target, the window's successor, its last command
    const std::int64_t past = us(ends[2]) + 50000;
    const Sample end = Take(*generator, past - 4000, past, {});
    EXPECT_EQ(end.result, 9);
    EXPECT_EQ(end.commandIndex, 5);
    EXPECT_EQ(end.advancedUs, 4000);
    EXPECT_NEAR(end.joints[0], 100.0f, 1e-3f);
    EXPECT_NEAR(end.joints[1], 100.0f, 1e-3f);
    EXPECT_EQ(Take(*generator, past, past + 4000, {}).result, 9); // and it stays there
}

TEST_F(PathGeneratorSamplingTest, JointPathGivesTheJointsAndCarriesTheToolPoseIntoTheSpeedCheck)
{
    auto generator = MakeGenerator();
    ASSERT_TRUE(PlanWindow(*generator, {Joint({30, 0, 0, 0, 0, 0, 0, 0, 0}, 100, 100, 0)}));
    const std::int64_t middle = static_cast<std::int64_t>(generator->endTimes[0] * 500.0);
    const Sample there = Take(*generator, middle, middle, {});
    const Sample unlimited = Take(*generator, middle, middle + 100000, {});
    RobotState expected;
    generator->elements[0]->GetPosition(static_cast<float>((middle + 100000) / 1000.0), expected);
    EXPECT_EQ(unlimited.joints, expected.jointsSetPoint);
    EXPECT_EQ(unlimited.advancedUs, 100000);

    // joints 0 to 2 are the tool's x, y, z: the 100 ms step moves it about 1 mm in one 4 ms cycle
    const Sample held = Take(*generator, middle, middle + 100000, At({there.joints[0], 0, 0}), 10.0);
    EXPECT_LT(held.advancedUs, 10000);
    EXPECT_LE((held.joints[0] - there.joints[0]) * 1000.0f / 4.0f, 10.0f * (1 + 1e-4f));
}

// Limit 250 mm/s, cycle 4 ms: a 4 ms step that would move the tool 1.5 mm
// is sampled again at t0 + 4 × 250/375 ms.
TEST_F(PathGeneratorSamplingTest, TooFastStepIsRetriedShorterByTheRatioOfTheSpeeds)
{
    auto generator = SteadyPath({std::make_shared<SteadyElement>(3, 0.0f, 0.375f, 100.0f)});
    const Sample sample = Take(*generator, 0, 4000, At({0, 0, 0}), 250.0);
    EXPECT_EQ(sample.advancedUs, 2666);
    EXPECT_FLOAT_EQ(sample.joints[0], 1.0f);
    EXPECT_EQ(sample.result, -1);
    EXPECT_EQ(KinematicOf(*generator).solves, 2);

    KinematicOf(*generator).solves = 0;
    EXPECT_EQ(Take(*generator, 0, 4000, At({0, 0, 0}), -1.0).advancedUs, 4000); // no limit: no retry
    EXPECT_EQ(KinematicOf(*generator).solves, 1);
}

// A tool standing 1.005 mm off a path that holds still: every retry is 1 %
// shorter and still 251.25 mm/s against a limit of 250.
std::unique_ptr<PathGenerator_02Linear> PathOutOfReachOfTheLimit()
{
    return SteadyPath({std::make_shared<SteadyElement>(3, 0.0f, 0.0f, 100.0f)});
}
const RobotState OFF_THE_PATH = At({-1.005f, 0, 0});

TEST_F(PathGeneratorSamplingTest, LimitTooLowForTenRetriesWarnsAndTakesTheTenthRetry)
{
    auto generator = PathOutOfReachOfTheLimit();
    LogCapture log;
    const Sample sample = Take(*generator, 0, 4000, OFF_THE_PATH, 250.0);
    EXPECT_EQ(sample.advancedUs, static_cast<std::int64_t>(4000 * std::pow(0.99, 10))); // 3617
    EXPECT_EQ(sample.joints[0], 0.0f);
    EXPECT_EQ(KinematicOf(*generator).solves, 11);
    const std::vector<std::string> warnings = log.Texts(WARN);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].rfind("PathGen could not find position, recursion exceeded: VelMax = 250.000000, "
                                "VelActual = 251.2",
                                0),
              0u)
        << warnings[0];
}

TEST_F(PathGeneratorSamplingTest, ErrorWhileSamplingIsLoggedAndRaisedOncePerRetryLevel)
{
    const std::string reach = Velkor::Kinematic::OutOfReachException('x', 0).what();
    {
        SCOPED_TRACE("on the first try");
        auto generator = SteadyPath({std::make_shared<SteadyElement>(3, 0.0f, 0.375f, 100.0f)});
        KinematicOf(*generator).failAtSolve = 1;
        LogCapture log;
        const std::string text = "PGLinear exception: '" + reach + "'";
        EXPECT_EQ(VelkorTest::ThrownText<std::runtime_error>([&] { Take(*generator, 0, 4000, {}, 250.0); }), text);
        EXPECT_EQ(log.Texts(ERROR), std::vector<std::string>{text});
    }
    {
        SCOPED_TRACE("on the tenth retry");
        auto generator = PathOutOfReachOfTheLimit();
        KinematicOf(*generator).failAtSolve = 11;
        LogCapture log;
        std::vector<std::string> expected{"PGLinear exception: '" + reach + "', PG watchdog was at 0"};
        while (expected.size() < 11)
            expected.push_back("PGLinear exception: '" + expected.back() + "'");
        EXPECT_EQ(VelkorTest::ThrownText<std::runtime_error>([&] { Take(*generator, 0, 4000, OFF_THE_PATH, 250.0); }),
                  expected.back());
        EXPECT_EQ(log.Texts(ERROR), expected);
    }
    {
        SCOPED_TRACE("a long text is cut to 1023 characters");
        const auto element = std::make_shared<SteadyElement>(3, 0.0f, 0.375f, 100.0f);
        element->failure = std::string(2000, 'e');
        auto generator = SteadyPath({element});
        const std::string text = VelkorTest::ThrownText<std::runtime_error>([&] { Take(*generator, 0, 4000, {}); });
        EXPECT_EQ(text, "PGLinear exception: '" + std::string(1023 - 21, 'e'));
    }
}

// The truncated advance of a retry that crossed into the next element leaves
// the path clock just before that element's start; a step of 0 (override 0)
// then samples the element's start instead of skipping the rest of the path.
TEST_F(PathGeneratorSamplingTest, ClockJustBeforeTheElementReachedSamplesItsStart)
{
    auto generator = SteadyPath({std::make_shared<SteadyElement>(3, 0.0f, 1.0f, 10.0004f),
                                 std::make_shared<SteadyElement>(4, 10.0004f, 2.0f, 100.0f)});
    // the full step (to 12 ms) would go at about 1500 mm/s: the retry lands at 10.0008 ms
    const Sample crossed = Take(*generator, 8000, 12000, At({8, 0, 0}), 750.25);
    ASSERT_EQ(generator->currentElement, 1);
    ASSERT_EQ(crossed.advancedUs, 2000); // the clock reads 10.000 ms, before element 1's start
    const std::int64_t now = 8000 + crossed.advancedUs;

    const Sample held = Take(*generator, now, now, At({crossed.joints[0], 0, 0}));
    EXPECT_EQ(held.result, -1);
    EXPECT_EQ(held.commandIndex, 4);
    EXPECT_EQ(held.advancedUs, 0);
    EXPECT_NEAR(held.joints[0], crossed.joints[0], 1e-3f);
    EXPECT_EQ(generator->currentElement, 1);
}

TEST_F(PathGeneratorSamplingTest, LongPathTimesStayMicrosecondExact)
{
    auto generator = MakeGenerator();
    ASSERT_TRUE(PlanWindow(*generator, {Linear({3000, 0, 0}, 100, 100, 0)}));
    ASSERT_GT(generator->endTimes[0], 25000.0);
    std::int64_t now = 16'500'001;
    for (int cycle = 0; cycle < 1000; ++cycle) {
        const Sample sample = Take(*generator, now, now + 4001, {});
        ASSERT_EQ(sample.advancedUs, 4001) << "at " << now;
        now += sample.advancedUs;
    }
    const std::int64_t hour = 3'600'000'000;
    EXPECT_EQ(Take(*generator, hour, hour + 1, {}).advancedUs, 1);
}

// Under a speed limit the interpreter's loop moves the tool no faster than
// the limit per cycle, but where ten retries were not enough (WARN line, the
// slowest retry taken), and still reaches the end of the path.
TEST_F(PathGeneratorSamplingTest, LimitedSamplingKeepsToTheLimitAndReachesTheEnd)
{
    const std::uint32_t seed = VelkorTest::TestSeed();
    SCOPED_TRACE(VelkorTest::SeedText(seed));
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> limitOf(20.0, 400.0);
    std::uniform_int_distribution<int> cycleOf(1, 8);
    for (int round = 0; round < 6; ++round) {
        const bool joints = round % 2 == 1;
        const double limit = limitOf(random) / (joints ? 50.0 : 1.0); // joints move at most 10 mm/s here
        const int cycleMs = cycleOf(random);
        SCOPED_TRACE("limit " + std::to_string(limit) + ", cycle " + std::to_string(cycleMs) +
                     (joints ? ", joint window" : ", cartesian window"));
        auto generator = MakeGenerator(20.0f, 10.0f);
        if (joints)
            ASSERT_TRUE(PlanWindow(*generator, {Joint({60, 0, 0, 0, 0, 0, 0, 0, 0}, 100, 100, 50),
                                                Joint({60, 60, 0, 0, 0, 0, 0, 0, 0}, 100, 100, 0)}));
        else
            ASSERT_TRUE(PlanWindow(*generator, {Linear({150, 0, 0}, 300, 100, 50), Linear({150, 150, 0}, 300, 100, 0)}));
        ASSERT_TRUE(generator->pathAvailable) << generator->GetErrorText();
        // At most the corner path's length (120 or 300) at the limit, twice
        // over, beside what the path's own profile takes.
        const double length = joints ? 120.0 : 300.0;
        const int maxCycles = 200000 + static_cast<int>(2.0 * length / (limit * cycleMs / 1000.0));
        LogCapture log;
        RobotState current;
        std::int64_t now = 0;
        std::int64_t next = 0;
        int result = -1;
        int cycles = 0;
        int tooFast = 0;
        for (; result == -1 && cycles < maxCycles; ++cycles) {
            Sample sample = Take(*generator, now, next, current, limit, cycleMs);
            result = sample.result;
            RobotState reached;
            reached.pose.SetTranslation(sample.joints[0], sample.joints[1], sample.joints[2]);
            const double speed = (reached.pose.GetTranslation() - current.pose.GetTranslation()).Length() * 1000.0 / cycleMs;
            tooFast += result == -1 && speed > limit * (1 + 1e-4) ? 1 : 0;
            ASSERT_GE(sample.advancedUs, 0);
            current = reached;
            now += sample.advancedUs;
            next = now + cycleMs * 1000;
        }
        EXPECT_EQ(result, -2);
        const auto warnings = static_cast<int>(log.Texts(WARN).size());
        EXPECT_LE(tooFast, warnings);
        EXPECT_LE(warnings, cycles / 100);
    }
}

} // namespace
