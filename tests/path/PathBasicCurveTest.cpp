// Jerk-limited profiles: the figures of the planning cases, the refused
// inputs, and seeded random profiles checked for the properties every plan
// must have (monotonic, complete, never faster than its set-point).

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>

#include "path/PathBasicCurve.h"
#include "support/LogCapture.h"
#include "support/TestSeed.h"
#include "support/ThrownText.h"

namespace {

using Velkor::Logging::ERROR;
using Velkor::Logging::INFO;
using Velkor::Programs::PathBasicCurve;
using Velkor::Programs::PathBasicCurveAcc;
using Velkor::Programs::PathBasicCurveConst;
using VelkorTest::LogCapture;
using VelkorTest::ThrownText;

// Fills in the inputs and plans nothing; the caller runs PrepareAcceleration. With the default
// limits the acceleration takes 1000 / 3000 = 0.3333 s to build up, the ramp time found in many of
// the figures below.
PathBasicCurve Profile(float vel, float velStart, float velEnd, float length, float acc = 1000.0f,
                       float accInc = 3000.0f)
{
    PathBasicCurve curve;
    curve.vel = vel;
    curve.velStart = velStart;
    curve.velEnd = velEnd;
    curve.length = length;
    curve.acc = acc;
    curve.accInc = accInc;
    return curve;
}

// Expected figures of one acceleration phase (rounded as the cases state them).
struct PhaseFigures {
    // One of the two equal ramps, in which the acceleration builds up or dies away. A phase lasts
    // 2 * ramp + constant, for example 2 * 0.33333 + 0.16667 = 0.83333 s.
    float ramp;       // s
    float constant;   // s
    // A phase is symmetric, so between rest and its velocity it covers velocity * duration / 2:
    // 500 * 0.83333 / 2 = 208.33.
    float length;     // units
    float velocity;   // units/s
    float durationMs; // ms
};

void ExpectPhase(const PathBasicCurveAcc& phase, const PhaseFigures& expected)
{
    // The parts are in seconds but durationInMs is in milliseconds, so 1e-4 here allows 0.1 ms
    // while the total below is held to 0.01 ms.
    EXPECT_NEAR(phase.duration0, expected.ramp, 1e-4);
    EXPECT_NEAR(phase.duration1, expected.constant, 1e-4);
    EXPECT_NEAR(phase.lengthReached, expected.length, 0.01);
    EXPECT_NEAR(phase.velocityReached, expected.velocity, 0.01);
    EXPECT_NEAR(phase.durationInMs, expected.durationMs, 0.01);
}

// One row of the table: the inputs, then the plan expected from them. The acceleration limits are
// the defaults of Profile.
struct FigureCase {
    const char* name;
    float vel, velStart, velEnd, length;
    PhaseFigures acc;  // the acceleration phase, unused phases all 0
    PhaseFigures dec;  // the deceleration phase
    float constLength; // units
    float totalMs;
};

class PathBasicCurveFigures : public testing::TestWithParam<FigureCase> {};

TEST_P(PathBasicCurveFigures, PlansThePhasesOfTheCase)
{
    const FigureCase& c = GetParam();
    PathBasicCurve curve = Profile(c.vel, c.velStart, c.velEnd, c.length);
    // The return value is 0 here and also for a profile too short to plan, so it does not tell
    // whether phases were planned; the figures below do.
    EXPECT_EQ(curve.PrepareAcceleration(), 0.0f);
    ExpectPhase(curve.accCurve, c.acc);
    ExpectPhase(curve.decCurve, c.dec);
    // A deceleration is planned as an acceleration and run backwards. Without such a phase the
    // flag must stay clear.
    EXPECT_EQ(curve.decCurve.mirrored, c.dec.durationMs > 0.0f);
    EXPECT_NEAR(curve.constCurve.length, c.constLength, 0.01);
    EXPECT_NEAR(curve.GetDurationInMs(), c.totalMs, 0.01);
    // The velocity really reached comes from whichever ramp exists, and can lie below the
    // set-point: 256.50 instead of 500 in the case of ramps only. Without a ramp it is the
    // set-point.
    const float reached = c.acc.durationMs > 0.0f   ? c.acc.velocity
                          : c.dec.durationMs > 0.0f ? c.dec.velocity
                                                    : c.vel;
    EXPECT_NEAR(curve.velReached, reached, 0.01);
    EXPECT_NEAR(curve.constCurve.vel, reached, 0.01);
    // Times before the start are held at 0.
    EXPECT_EQ(curve.GetValue(-0.5f), 0.0f);
    // Compared exactly: at the end the curve must give the length itself, not a sum of three
    // rounded phases.
    EXPECT_EQ(curve.GetValue(curve.GetDurationInMs()), c.length);
}

// Stands for a phase that is not there; its duration of 0 is also what the test looks at to choose
// the expected velocity.
constexpr PhaseFigures NONE{0, 0, 0, 0, 0};
constexpr PhaseFigures FULL_500{0.33333f, 0.16667f, 208.33f, 500.0f, 833.33f};

// Rest to rest over 2000: 2000 - 2 * 208.33 = 1583.33 units at 500 take 3166.67 ms, plus twice
// 833.33 ms gives 4833.33 ms. Over 400 each phase may use 200 units: a constant part of 0.1567 s
// would need 201.75, one step less needs 195.23 and fits. Over 150 each phase has 75 units, so the
// ramp is the cube root of 75 / 3000, 0.2924 s.
INSTANTIATE_TEST_SUITE_P(
    Cases, PathBasicCurveFigures,
    testing::Values(
        FigureCase{"RestToRest", 500, 0, 0, 2000, FULL_500, FULL_500, 1583.33f, 4833.33f},
        // The root 0.2867 s is shortened by fourteen 10 ms steps to 0.1467 s.
        FigureCase{"ShortenedConstantAcceleration", 500, 0, 0, 400,
                   {0.33333f, 0.14672f, 195.23f, 480.05f, 813.38f},
                   {0.33333f, 0.14672f, 195.23f, 480.05f, 813.38f}, 9.54f, 1646.63f},
        FigureCase{"RampsOnly", 500, 0, 0, 150, {0.29240f, 0, 75.0f, 256.50f, 584.80f},
                   {0.29240f, 0, 75.0f, 256.50f, 584.80f}, 0.0f, 1169.60f},
        FigureCase{"SlowRampsMeet", 10, 0, 0, 20, {0.05774f, 0, 0.5774f, 10.0f, 115.47f},
                   {0.05774f, 0, 0.5774f, 10.0f, 115.47f}, 18.85f, 2115.47f},
        FigureCase{"RestToFullSpeed", 500, 0, 500, 2000, FULL_500, NONE, 1791.67f, 4416.67f},
        FigureCase{"FullSpeedToRest", 500, 500, 0, 2000, NONE, FULL_500, 1791.67f, 4416.67f},
        FigureCase{"FullSpeedThrough", 500, 500, 500, 2000, NONE, NONE, 2000.0f, 4000.0f},
        // The steps would stop above 0.01 s with the phase still too long: the
        // two ramps alone instead.
        FigureCase{"RootBelowTenMilliseconds", 500, 0, 0, 224, {0.33333f, 0, 111.11f, 333.33f, 666.67f},
                   {0.33333f, 0, 111.11f, 333.33f, 666.67f}, 1.78f, 1338.67f}),
    [](const testing::TestParamInfo<FigureCase>& info) { return info.param.name; });

TEST(PathBasicCurveTest, TextsOfTheProfileAndItsPhases)
{
    // The curve prints two decimals, its phases two significant digits, so 208.33 appears as
    // 2.1e+02 and 1583.33 as 1.6e+03.
    PathBasicCurve curve = Profile(500, 0, 0, 2000);
    curve.PrepareAcceleration();
    EXPECT_EQ(curve.ToString(), "PathBasicCurve from 0 to 2000.00 with 500.00 units/s in 4833.33 ms");
    EXPECT_EQ(curve.accCurve.ToString(), "From 0 to 2.1e+02 with 5e+02 units/s in 8.3e+02 ms");
    EXPECT_EQ(curve.constCurve.ToString(), "From 0 to 1.6e+03 with 5e+02 units/s in 3.2e+03 ms");

    // The constant part also works alone: 120 units at 50 units/s last 2.4 s.
    PathBasicCurveConst constant;
    constant.vel = 50;
    constant.length = 120;
    constant.PrepareAcceleration();
    EXPECT_EQ(constant.ToString(), "From 0 to 1.2e+02 with 50 units/s in 2.4e+03 ms");
}

TEST(PathBasicCurveTest, ErrorLineOnlyWhenTheRootItselfIsAtMostTenMilliseconds)
{
    // The debug flag must make no difference to the ERROR lines.
    for (const bool debug : {false, true}) {
        SCOPED_TRACE(debug ? "debug" : "no debug");
        LogCapture log;
        PathBasicCurve tight = Profile(500, 0, 0, 224);
        tight.SetDebugFlag(debug);
        tight.PrepareAcceleration();
        // Exactly one line is expected, although the profile has two phases with ramps.
        const std::vector<std::string> errors = log.Texts(ERROR);
        // The deceleration phase, planned for the lower velocity, fits at once.
        EXPECT_EQ(errors,
                  std::vector<std::string>{"PathBasicCurveAcc::PrepareAcceleration : duration1Acc = 0.005251 <= 0.01f"});

        // Length 400: the steps reach 0.1467 s, the root was 0.2867 s.
        PathBasicCurve shortened = Profile(500, 0, 0, 400);
        shortened.SetDebugFlag(debug);
        shortened.PrepareAcceleration();
        // The same capture already gave out the line of the tight profile, so this check relies on
        // Texts returning only what was logged since it was last read.
        EXPECT_TRUE(log.Texts(ERROR).empty());
    }
}

TEST(PathBasicCurveTest, StartOrEndVelocityOtherThanRestOrSetPointIsRefused)
{
    // With a set-point of 100 only 0 and 100 can be planned as start or end velocity. The pairs
    // put the odd value 50 on either side, with the other side at rest or at full speed.
    for (const auto& [velStart, velEnd] : {std::pair{50.0f, 0.0f}, {0.0f, 50.0f}, {100.0f, 50.0f}, {50.0f, 100.0f}}) {
        LogCapture log;
        PathBasicCurve curve = Profile(100, velStart, velEnd, 500);
        EXPECT_EQ(ThrownText<std::runtime_error>([&] { curve.PrepareAcceleration(); }),
                  "PathBasicCurve: not planned motion type!");
        // This refusal leaves an INFO line and throws a runtime_error, unlike unusable limits,
        // which throw invalid_argument.
        EXPECT_EQ(log.Lines(), std::vector<std::string>{"INFO PathBasicCurve::PrepareAcceleration: Not planned element sequence!"});
    }
}

TEST(PathBasicCurveTest, AccIncZeroIsRefusedFirstWithoutLogAndChangesNothing)
{
    // Planned once with good values, so that there are results which a refused second call could
    // spoil.
    PathBasicCurve curve = Profile(500, 0, 0, 2000);
    curve.PrepareAcceleration();
    const float before = curve.GetDurationInMs();
    const PathBasicCurveAcc accBefore = curve.accCurve;

    LogCapture log;
    curve.accInc = 0;
    // The length changes as well: a plan made in spite of the refusal would then show in the
    // duration.
    curve.length = 300;
    EXPECT_EQ(ThrownText<std::invalid_argument>([&] { curve.PrepareAcceleration(); }),
              "PathBasicCurveAcc: accInc must not be 0!");
    // A motion without acceleration settings (acc and accInc 0, other values odd too).
    PathBasicCurve noAcc = Profile(0, 0, 0, -50, 0, 0);
    // The velocity is 0 and the length negative too, yet the text names accInc, so that check has
    // to come before the others.
    EXPECT_EQ(ThrownText<std::invalid_argument>([&] { noAcc.PrepareAcceleration(); }),
              "PathBasicCurveAcc: accInc must not be 0!");
    // A phase checks accInc itself, for callers that plan it without the curve around it.
    PathBasicCurveAcc phase = accBefore;
    phase.accInc = 0;
    EXPECT_EQ(ThrownText<std::invalid_argument>([&] { phase.PrepareAcceleration(); }),
              "PathBasicCurveAcc: accInc must not be 0!");
    // Covers the three refusals above together: they only throw and log nothing.
    EXPECT_TRUE(log.Lines().empty());
    EXPECT_EQ(curve.GetDurationInMs(), before);
    EXPECT_EQ(curve.accCurve.durationInMs, accBefore.durationInMs);
    EXPECT_EQ(phase.lengthReached, accBefore.lengthReached);

    // Passing through at full speed plans no ramp: accInc 0 is fine then.
    PathBasicCurve through = Profile(500, 500, 500, 2000, 0, 0);
    // Start, end and set-point are equal, so just the constant part is planned: 2000 / 500 = 4 s.
    through.PrepareAcceleration();
    EXPECT_FLOAT_EQ(through.GetDurationInMs(), 4000.0f);
}

TEST(PathBasicCurveTest, LimitsWithoutAUsableProfileAreRefusedAndChangeNothing)
{
    constexpr float NaN = std::numeric_limits<float>::quiet_NaN();
    constexpr float INF = std::numeric_limits<float>::infinity();
    // Holds the inputs only; the loop plans a copy, whose results are still at their initial
    // values.
    struct Case {
        PathBasicCurve curve;
        const char* text;
    };
    // The rows also fix the order of the checks: velocity 0 together with accInc 0 reports accInc,
    // and velocity 0 together with acc 0 reports the velocity. In the rows with 1e-38 each limit
    // is positive, but 100 / 1e-38 = 1e40 is above the float maximum, so the planned duration
    // becomes infinite.
    const Case cases[] = {
        {Profile(0, 0, 0, 100), "PathBasicCurve: velocity must be greater than 0!"},
        {Profile(-5, 0, 0, 100), "PathBasicCurve: velocity must be greater than 0!"},
        {Profile(0, 0, 0, 100, 0, 0), "PathBasicCurveAcc: accInc must not be 0!"},
        {Profile(NaN, 0, 0, 100), "PathBasicCurve: velocity must be finite!"},
        {Profile(INF, 0, 0, 100), "PathBasicCurve: velocity must be finite!"},
        {Profile(0, 0, 0, 100, 1000, 0), "PathBasicCurveAcc: accInc must not be 0!"},
        {Profile(500, 0, 0, 100, 0), "PathBasicCurve: acc must be greater than 0!"},
        {Profile(500, 0, 500, 100, -10), "PathBasicCurve: acc must be greater than 0!"},
        {Profile(500, 500, 0, 100, INF), "PathBasicCurve: acc must be finite!"},
        {Profile(500, 0, 0, 100, 1000, -3000), "PathBasicCurve: accInc must not be negative!"},
        {Profile(500, 0, 0, 100, 1000, NaN), "PathBasicCurve: accInc must be finite!"},
        {Profile(500, 0, 0, -5), "PathBasicCurve: length must not be negative!"},
        {Profile(500, 0, 0, NaN), "PathBasicCurve: length must be finite!"},
        {Profile(500, 500, 500, INF), "PathBasicCurve: length must be finite!"},
        {Profile(0, 0, 0, 100, 0, 1), "PathBasicCurve: velocity must be greater than 0!"},
        // Passing "<= 0", but a duration beyond any float.
        {Profile(1e-38f, 0, 0, 100), "PathBasicCurveConst: planned duration is not finite!"},
        {Profile(1e-38f, 1e-38f, 1e-38f, 100), "PathBasicCurveConst: planned duration is not finite!"},
        {Profile(500, 0, 0, 100, 1e-38f), "PathBasicCurveAcc: planned duration is not finite!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        PathBasicCurve curve = c.curve;
        EXPECT_EQ(ThrownText<std::invalid_argument>([&] { curve.PrepareAcceleration(); }), c.text);
        // No phase may keep a partial result, not even when a planned duration is what gets
        // refused, as in the last three rows.
        EXPECT_EQ(curve.GetDurationInMs(), 0.0f);
        EXPECT_EQ(curve.accCurve.lengthReached, 0.0f);
        EXPECT_EQ(curve.constCurve.length, 0.0f);
        EXPECT_FALSE(curve.decCurve.mirrored);
    }

    // Used alone, a phase makes the same kind of checks but puts its own class name in the text.
    PathBasicCurveConst constant;
    constant.length = 10;
    constant.vel = 0;
    EXPECT_EQ(ThrownText<std::invalid_argument>([&] { constant.PrepareAcceleration(); }),
              "PathBasicCurveConst: velocity must be greater than 0!");
    PathBasicCurveAcc phase;
    phase.maxLength = 10;
    phase.acc = -1;
    EXPECT_EQ(ThrownText<std::invalid_argument>([&] { phase.PrepareAcceleration(); }),
              "PathBasicCurveAcc: acc must be greater than 0!");
}

TEST(PathBasicCurveTest, TooShortProfileIsNotPlannedAndKeepsItsDurations)
{
    // Below 0.01 units nothing is planned and nothing is refused.
    PathBasicCurve curve = Profile(500, 0, 0, 0.005f);
    EXPECT_EQ(curve.PrepareAcceleration(), 0.0f);
    EXPECT_EQ(curve.GetDurationInMs(), 0.0f);
    EXPECT_EQ(curve.GetValue(-0.001f), 0.0f);
    // With a duration of 0 the movement is over at time 0, so the value jumps straight to the
    // length.
    EXPECT_EQ(curve.GetValue(0.0f), 0.005f);
    EXPECT_EQ(curve.GetValue(100.0f), 0.005f);

    // Planned once, then shortened below 0.01: the old phases stay.
    PathBasicCurve replanned = Profile(500, 0, 0, 2000);
    replanned.PrepareAcceleration();
    // A length this close to 0 counts as too short even when negative, whereas -5 is refused with
    // an exception.
    replanned.length = -0.009f;
    replanned.PrepareAcceleration();
    // The duration is still that of the plan for 2000 units. A caller that shortens a planned
    // curve like this gets the old timing back.
    EXPECT_NEAR(replanned.GetDurationInMs(), 4833.33f, 0.01f);
}

TEST(PathBasicCurveTest, MirroredPhaseRunsFromZeroToItsLength)
{
    PathBasicCurve curve = Profile(500, 500, 0, 2000);
    curve.PrepareAcceleration();
    const PathBasicCurveAcc& dec = curve.decCurve;
    // Without the flag the checks below would look at an ordinary acceleration, so the test stops
    // here.
    ASSERT_TRUE(dec.mirrored);
    // Although the phase is run backwards in time, its distance still counts up from 0, so that it
    // can be added to the parts before it.
    EXPECT_EQ(dec.GetValue(0.0f), 0.0f);
    EXPECT_EQ(dec.GetValue(dec.durationInMs), dec.lengthReached);
    // Leaves at full speed: the first millisecond covers about 0.5 units.
    EXPECT_NEAR(dec.GetValue(1.0f), 0.5f, 1e-3f);
}

// ---- Properties of random profiles ----

// Length that the two ramps of a phase need: j·T1³.
double RampLength(double vel, double acc, double accInc)
{
    // Each ramp ends when the acceleration limit is reached or, for a low velocity, when half the
    // velocity is gained. For 500 with the default limits: min(0.333, 0.408) = 0.333 s and 111.11
    // units; for 10: min(0.333, 0.0577) = 0.0577 s and 0.577 units.
    const double t1 = std::min(acc / accInc, std::sqrt(vel / accInc));
    return accInc * t1 * t1 * t1;
}

TEST(PathBasicCurveTest, RandomProfilesAreMonotonicCompleteAndWithinTheirVelocity)
{
    const std::uint32_t seed = VelkorTest::TestSeed();
    SCOPED_TRACE(VelkorTest::SeedText(seed));
    std::mt19937 random(seed);
    // Uniform in the logarithm, so small and large limits come up equally often.
    const auto logUniform = [&random](double low, double high) {
        return std::exp(std::uniform_real_distribution<double>(std::log(low), std::log(high))(random));
    };
    LogCapture log; // the tight cases log ERROR lines

    for (int n = 0; n < 400; ++n) {
        const float vel = static_cast<float>(logUniform(1, 2000));
        const float acc = static_cast<float>(logUniform(10, 10000));
        const float accInc = static_cast<float>(logUniform(10, 100000));
        // Bit 0 starts the profile at full speed and bit 1 ends it there: 0 is rest to rest, 3
        // passes straight through. As 3 and 4 share no factor, every kind meets both ways of
        // choosing the length below.
        const int kind = n % 4;
        const float velStart = (kind & 1) ? vel : 0.0f;
        const float velEnd = (kind & 2) ? vel : 0.0f;
        float length;
        if (n % 3 == 0) {
            // Just above what the ramps need: the cases that shorten the
            // constant-acceleration part.
            const double ramps = RampLength(vel, acc, accInc) * (kind == 0 ? 2.0 : 1.0);
            // Between 0.01 % and 50 % more than the ramps need, which leaves little room for
            // constant acceleration. The floor of 0.02 keeps clear of the 0.01 below which nothing
            // is planned.
            length = static_cast<float>(std::max(0.02, ramps * (1.0 + logUniform(1e-4, 0.5))));
        } else {
            length = static_cast<float>(logUniform(0.02, 5000));
        }
        SCOPED_TRACE(testing::Message() << "profile " << n << ": vel " << vel << " from " << velStart << " to "
                                        << velEnd << ", acc " << acc << ", accInc " << accInc << ", length "
                                        << length);
        PathBasicCurve curve = Profile(vel, velStart, velEnd, length, acc, accInc);
        ASSERT_NO_THROW(curve.PrepareAcceleration());

        const float total = curve.GetDurationInMs();
        // Stops the test if the duration is unusable, since the sampling loop below takes its step
        // and its end from it.
        ASSERT_TRUE(std::isfinite(total) && total > 0.0f);
        // The three parts must add up to the whole length, or the final value would hide a jump.
        // The tolerance grows with the length, as float rounding does.
        EXPECT_NEAR(curve.accCurve.lengthReached + curve.constCurve.length + curve.decCurve.lengthReached, length,
                    1e-5 * length + 1e-4);
        EXPECT_EQ(curve.GetValue(total), length);
        EXPECT_EQ(curve.GetValue(total * 2.0f), length);
        EXPECT_EQ(curve.GetValue(-1.0f), 0.0f);
        EXPECT_LE(curve.velReached, vel * (1.0f + 1e-5f));

        // Samples 0.5 ms apart or 4000 over the profile, whichever is coarser.
        const double step = std::max(0.5, static_cast<double>(total) / 4000.0);
        // Allowance for float rounding in a single position, used for both the backward steps and
        // the speed.
        const double rounding = 1e-5 * length + 1e-4;
        double previous = 0.0;
        double worstDrop = 0.0;
        double worstSpeed = 0.0;
        // Runs one step past the end, so that the change from the last phase to the fixed final
        // value is sampled as well.
        for (double t = step; t <= static_cast<double>(total) + step; t += step) {
            const double value = curve.GetValue(static_cast<float>(t));
            worstDrop = std::max(worstDrop, previous - value);
            // The distance covered in one step, less the rounding, divided by the step in seconds.
            // Without that deduction, rounding over a step of 0.5 ms would look like extra speed.
            worstSpeed = std::max(worstSpeed, (value - previous - rounding) / (step / 1000.0));
            previous = value;
        }
        // Only the worst values are judged, after the loop, so a bad profile gives at most two
        // messages here instead of thousands.
        EXPECT_LE(worstDrop, rounding);
        EXPECT_LE(worstSpeed, vel * 1.0001);
    }
}

} // namespace
