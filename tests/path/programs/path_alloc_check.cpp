// Checks that sampling planned path elements, as the control cycle does every
// tick, allocates nothing: GetPosition, IsTimeInRange, GetDuration and GetVel
// of every element kind, inside, before and after its time range. Replaces
// the global operator new to count, so it runs apart from the test
// executable. Prints one line per kind; exit code 0 when nothing was
// allocated, 1 when something was, 2 when an element could not be planned.

#include <cstdio>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "../../support/AllocationCounter.h"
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

struct Kind {
    const char* name;
    std::function<std::unique_ptr<PathElement>()> plan;
};

template <typename Element, typename... Args>
std::unique_ptr<PathElement> PlanMain(const RobotState& start, const RobotState& target, float velocity,
                                      Args&&... args)
{
    auto element = std::make_unique<Element>(0, 1, std::forward<Args>(args)...);
    PathTest::Plan(*element, start, target, velocity, 10, 10);
    return element;
}

std::unique_ptr<PathElement> PlanBlend(std::unique_ptr<PathElementSplineBase> blend, bool fourPoints)
{
    PathTest::Apply(*blend);
    const RobotState p0 = CartState({0, 0, 0}, 0, 0, 0, {0, 0, 0});
    const RobotState p1 = CartState({50, 0, 0}, 30, 10, 0, {5, 0, 0});
    const RobotState p2 = CartState({60, 20, 0}, 30, 10, 0, {5, 0, 0});
    const RobotState p3 = CartState({50, 50, 10}, 60, 20, 5, {10, 0, 0});
    if (fourPoints)
        static_cast<PathElementSpline&>(*blend).InitSpline(p0, p1, p2, p3, 100, 80, 120, 0, 0, 0);
    else
        blend->InitSpline(p0, p1, p3, 100, 80, 120, 0, 0, 0);
    blend->PrepareAcceleration();
    return blend;
}

std::unique_ptr<PathElement> PlanJointBlend()
{
    auto blend = std::make_unique<PathElementSpline6>(0, 1);
    PathTest::Apply(*blend);
    blend->InitSpline(JointState({0, 0, 0, 0, 0, 0, 0, 0, 0}), JointState({20, 5, 0, 0, 0, 0, 0, 0, 2}),
                      JointState({20, 25, -10, 0, 0, 0, 0, 0, 4}), 1, 1, 0.5f, 0, 0, 0);
    blend->PrepareAcceleration();
    return blend;
}

} // namespace

int main()
{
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
            element = kind.plan();
        } catch (const std::exception& e) {
            std::printf("%s could not be planned: %s\n", kind.name, e.what());
            return 2;
        }
        const PathElement& sampled = *element;
        RobotState state;
        long samples = 0;
        double sum = 0.0; // keeps the calls from being optimised away
        const long allocations = VelkorTest::CountAllocations([&] {
            const float end = sampled.GetDuration() + 10.0f;
            for (float t = -5.0f; t <= end; t += 0.25f) {
                sum += sampled.IsTimeInRange(t) ? 1.0 : 0.0;
                sum += sampled.GetPosition(t, state) ? 1.0 : 0.0;
                sum += sampled.GetDuration() + sampled.GetVel();
                ++samples;
            }
        });
        std::printf("%s: %ld allocations in %ld samples (%.1f)\n", kind.name, allocations, samples, sum);
        allocated = allocated || allocations != 0;
    }
    return allocated ? 1 : 0;
}
