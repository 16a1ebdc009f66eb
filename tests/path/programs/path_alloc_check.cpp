// Checks that sampling planned path elements, as the control cycle does every
// tick, allocates nothing: GetPosition, IsTimeInRange, GetDuration and GetVel
// of every element kind, inside, before and after its time range; and the
// path generator's GetJointPosition over whole planned paths, with and
// without a tool speed limit. Replaces
// the global operator new to count, so it runs apart from the test
// executable. Prints one line per kind; exit code 0 when nothing was
// allocated, 1 when something was, 2 when an element could not be planned.

#include <cstdio>
#include <exception>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "../../support/AllocationCounter.h"
#include "../PathGeneratorTestSupport.h"
#include "../PathTestSupport.h"
#include "path/CircleParameters.h"
#include "path/PathElementCircular.h"
#include "path/PathElementJointSet.h"
#include "path/PathElementLine.h"
#include "path/PathElementSpline.h"
#include "path/PathElementSpline6.h"

namespace {

using DataTypes::RobotState;
using DataTypes::Vector3;
using PathTest::CartState;
using PathTest::JointState;
using namespace Velkor::Programs;

// Pairs the printed name with a deferred factory. Planning runs only when plan is called, so main
// can catch a planning exception for each kind and keep planning's own allocations out of the
// count.
struct Kind {
    const char* name;
    std::function<std::unique_ptr<PathElement>()> plan;
};

// Builds any main element: the constructor gets 0 and 1 first, then the extra arguments, such as
// the circle parameters that only the circular element takes. The cut states that Plan returns are
// dropped, because only the element is sampled.
template <typename Element, typename... Args>
std::unique_ptr<PathElement> PlanMain(const RobotState& start, const RobotState& target, float velocity,
                                      Args&&... args)
{
    auto element = std::make_unique<Element>(0, 1, std::forward<Args>(args)...);
    // The cuts of 10 at both ends make the element run on a shortened path, as it would between
    // two blends, rather than over the full start to target.
    PathTest::Plan(*element, start, target, velocity, 10, 10);
    return element;
}

// Takes ownership of an unplanned blend and hands it back planned. The points change position,
// orientation and the first external axis together, so sampling has to work on all three.
std::unique_ptr<PathElement> PlanBlend(std::unique_ptr<PathElementSplineBase> blend, bool fourPoints)
{
    PathTest::Apply(*blend);
    const RobotState p0 = CartState({0, 0, 0}, 0, 0, 0, {0, 0, 0});
    const RobotState p1 = CartState({50, 0, 0}, 30, 10, 0, {5, 0, 0});
    const RobotState p2 = CartState({60, 20, 0}, 30, 10, 0, {5, 0, 0});
    const RobotState p3 = CartState({50, 50, 10}, 60, 20, 5, {10, 0, 0});
    // The four-point InitSpline is called on PathElementSpline, and the static_cast checks
    // nothing, so fourPoints may be true only when blend really is that type. The three-point call
    // goes through the base class and leaves p2 unused.
    if (fourPoints)
        static_cast<PathElementSpline&>(*blend).InitSpline(p0, p1, p2, p3, 100, 80, 120, 0, 0, 0);
    else
        blend->InitSpline(p0, p1, p3, 100, 80, 120, 0, 0, 0);
    // Has to follow InitSpline, the same order PlanBlended uses.
    blend->PrepareAcceleration();
    return blend;
}

// Separate from PlanBlend because this blend is given joint states, not poses. The middle state is
// the corner: the first joint moves only before it and the third only after it.
std::unique_ptr<PathElement> PlanJointBlend()
{
    auto blend = std::make_unique<PathElementSpline6>(0, 1);
    PathTest::Apply(*blend);
    blend->InitSpline(JointState({0, 0, 0, 0, 0, 0, 0, 0, 0}), JointState({20, 5, 0, 0, 0, 0, 0, 0, 2}),
                      JointState({20, 25, -10, 0, 0, 0, 0, 0, 4}), 1, 1, 0.5f, 0, 0, 0);
    blend->PrepareAcceleration();
    return blend;
}

// A planned generator, or null when planning failed (printed).
std::unique_ptr<PathGenerator_02Linear> PlanGenerator(const std::vector<std::shared_ptr<PathCommand>>& window)
{
    auto generator = PathGenTest::MakeGenerator(20.0f, 10.0f);
    RobotState start;
    // Only the first command brings a start state; the later ones are chained behind it. Command i
    // is passed with i and i + 1, so the third gets 2 and 3.
    for (std::size_t i = 0; i < window.size(); ++i) {
        const int index = static_cast<int>(i);
        if (i == 0)
            generator->SetFirstCmd(window[i], &start, index, index + 1);
        else
            generator->SetNextCmd(window[i], index, index + 1);
    }
    try {
        // The guard lives inside the try block, so the mutex is released before the handler runs,
        // even when ComputePath throws.
        const std::lock_guard<std::recursive_mutex> lock(generator->mutex); // as the planning thread holds it
        generator->ComputePath();
    } catch (const std::exception& e) {
        std::printf("generator could not plan: %s\n", e.what());
        return nullptr;
    }
    return generator;
}

// Samples the whole path as the interpreter does, with the given speed
// limit; returns the allocations, counting the calls in samples.
long SampleGenerator(PathGenerator_02Linear& generator, double velocityLimit, long& samples)
{
    // The first call has now and next both at 0; from the second call on, next lies 4000 ahead of
    // now.
    std::int64_t now = 0;
    std::int64_t next = 0;
    int result = -1;
    RobotState current;
    std::array<float, 9> joints{};
    return VelkorTest::CountAllocations([&] {
        // A result of -1 means keep sampling. The cap on samples ends the loop even if the
        // generator never reports another result.
        while (result == -1 && samples < 1000000) {
            int command = 0;
            std::int64_t advanced = 0;
            result = generator.GetJointPosition(now, next, 4, current, velocityLimit, joints.data(), command,
                                                advanced);
            // Feeds the first three output values back as the position for the next call, for
            // joint windows too; the orientation keeps its initial value.
            current.pose.SetTranslation(joints[0], joints[1], joints[2]);
            // Time moves on by what the generator reports as advanced, not by a fixed step, so the
            // number of samples depends on the generator.
            now += advanced;
            next = now + 4000;
            ++samples;
        }
    });
}

} // namespace

// Checks the single elements first, then whole generator paths. A planning failure ends the run at
// once with 2, whereas an allocation is only remembered, so the remaining kinds are still measured
// and printed.
int main()
{
    // All three points lie 100 from the origin, and the outer two match the start and target
    // positions of the Circular entry below, which must stay in step with them.
    const auto halfCircle =
        std::make_shared<const CircleParameters>(Vector3(100, 0, 0), Vector3(0, 100, 0), Vector3(-100, 0, 0));
    const std::vector<Kind> kinds = {
        {"Line",
         [] {
             return PlanMain<PathElementLine>(CartState({0, 0, 0}), CartState({200, 50, 0}, 60, 10, 0, {30, 0, 0}),
                                              100);
         }},
        {"Circular",
         [&] {
             return PlanMain<PathElementCircular>(CartState({100, 0, 0}), CartState({-100, 0, 0}, 45, 0, 0, {0, 20, 0}),
                                                  100, halfCircle);
         }},
        {"Joint",
         [] { return PlanMain<PathElementJointSet>(JointState({}), JointState({30, -20, 10, 5, 0, 0, 0, 0, 3}), 1); }},
        {"Spline", [] { return PlanBlend(std::make_unique<PathElementSpline>(0, 1), false); }},
        {"Spline four points", [] { return PlanBlend(std::make_unique<PathElementSpline>(0, 1), true); }},
        {"Spline6", [] { return PlanJointBlend(); }},
    };

    bool allocated = false;
    for (const Kind& kind : kinds) {
        std::unique_ptr<PathElement> element;
        try {
            // Planning may allocate freely, so it happens before counting starts.
            element = kind.plan();
        } catch (const std::exception& e) {
            std::printf("%s could not be planned: %s\n", kind.name, e.what());
            return 2;
        }
        // The const reference limits the sampling below to the element's const methods.
        const PathElement& sampled = *element;
        RobotState state;
        long samples = 0;
        double sum = 0.0; // keeps the calls from being optimised away
        const long allocations = VelkorTest::CountAllocations([&] {
            // Runs from 5 before the start to 10 past the end, which covers all three cases. With
            // a duration of 100, t goes from -5 to 110 in steps of 0.25, giving 461 samples.
            const float end = sampled.GetDuration() + 10.0f;
            for (float t = -5.0f; t <= end; t += 0.25f) {
                sum += sampled.IsTimeInRange(t) ? 1.0 : 0.0;
                sum += sampled.GetPosition(t, state) ? 1.0 : 0.0;
                sum += sampled.GetDuration() + sampled.GetVel();
                ++samples;
            }
        });
        // Printing sum is what makes the results of the sampled calls observable.
        std::printf("%s: %ld allocations in %ld samples (%.1f)\n", kind.name, allocations, samples, sum);
        allocated = allocated || allocations != 0;
    }

    using PathGenTest::Circular;
    using PathGenTest::Joint;
    using PathGenTest::Linear;
    struct Window {
        const char* name;
        double limit; // mm/s, about a quarter of the path's speed
        std::vector<std::shared_ptr<PathCommand>> commands;
    };
    const std::vector<Window> windows = {
        {"Generator cartesian", 50.0,
         {Linear({100, 0, 0}, 200, 100, 50, {0, 0, 0}), Circular({150, 50, 0}, {200, 0, 0}, 200, 100, 50),
          Linear({200, -100, 20}, 200, 100, 50, {30, 0, 0}), Linear({0, -100, 20}, 200, 100, 0, {30, 0, 0})}},
        {"Generator joints", 2.5,
         {Joint({20, 0, 0, 0, 0, 0, 0, 0, 0}, 100, 100, 50), Joint({20, 20, 0, 10, 0, 0, 0, 0, 0}, 100, 100, 50),
          Joint({0, 20, 10, 10, 0, 0, 0, 0, 0}, 100, 100, 0)}},
    };
    for (const Window& window : windows) {
        // A negative limit stands for no limit, as the printed label shows. Each pass plans a new
        // generator, because SampleGenerator starts again at time 0 and takes the generator as
        // non-const.
        for (const double limit : {-1.0, window.limit}) {
            const std::unique_ptr<PathGenerator_02Linear> generator = PlanGenerator(window.commands);
            if (!generator)
                return 2;
            long samples = 0;
            const long allocations = SampleGenerator(*generator, limit, samples);
            std::printf("%s, %s: %ld allocations in %ld samples\n", window.name, limit < 0 ? "no limit" : "limited",
                        allocations, samples);
            allocated = allocated || allocations != 0;
        }
    }
    return allocated ? 1 : 0;
}
