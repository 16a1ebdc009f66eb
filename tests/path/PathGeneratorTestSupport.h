#pragma once

// Stand-ins and builders of the path generator tests and helper programs.
// Header-only, without GoogleTest.

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <stdexcept>

#include <tinyxml2.h>

#include "PathTestSupport.h"
#include "foundation/FormatBounded.h"
#include "foundation/RobotState.h"
#include "path/PathCommand.h"
#include "path/PathGenerator.h"
#include "path/PathGenerator_02Linear.h"
#include "programs/CommandCircular.h"
#include "programs/CommandJoint.h"
#include "programs/CommandLinear.h"
#include "../support/TestKinematic.h"

namespace PathGenTest {

using DataTypes::RobotState;
using Velkor::Programs::PathCommand;
using Velkor::Programs::PathGenerator;
using Velkor::Programs::PathGenerator_02Linear;

// A motion command with a fixed target and fixed settings, for tests that
// steer the planning thread: onTarget runs on it before the target is
// handed out (it may wait, count or throw).
class FakeCommand : public PathCommand {
public:
    FakeCommand(CommandType type_, const RobotState& target_, float cartVelocity_ = 100.0f,
                float jointVelocityPercent_ = 50.0f, float accelerationPercent_ = 100.0f,
                float smoothingPercent_ = 0.0f)
        : type(type_)
        , name(type_ == JointSpace ? "CommandJoint" : "CommandLinear")
        , target(target_)
        , cartVelocity(cartVelocity_)
        , jointVelocityPercent(jointVelocityPercent_)
        , accelerationPercent(accelerationPercent_)
        , smoothingPercent(smoothingPercent_)
    {
    }

    CommandType GetCommandType() const override { return type; }
    const std::string& GetCommandName() const override { return name; }
    void GetTargetPosition(RobotState*, RobotState* out, float& cart, float& joint, float& acc,
                           float& smooth) override
    {
        if (onTarget)
            onTarget();
        *out = target;
        cart = cartVelocity;
        joint = jointVelocityPercent;
        acc = accelerationPercent;
        smooth = smoothingPercent;
    }

    CommandType type;
    std::string name;
    RobotState target;
    float cartVelocity;
    float jointVelocityPercent;
    float accelerationPercent;
    float smoothingPercent;
    std::function<void()> onTarget;
};

inline std::shared_ptr<FakeCommand> FakeLine(const DataTypes::Vector3& to, float smoothingPercent = 0.0f,
                                             float velocity = 100.0f)
{
    return std::make_shared<FakeCommand>(PathCommand::Cartesian, PathTest::CartState(to), velocity, 50.0f, 100.0f,
                                         smoothingPercent);
}

inline std::shared_ptr<FakeCommand> FakeJoint(const std::array<float, 9>& to, float smoothingPercent = 0.0f)
{
    return std::make_shared<FakeCommand>(PathCommand::JointSpace, PathTest::JointState(to), 100.0f, 50.0f, 100.0f,
                                         smoothingPercent);
}

// A program command read quietly from its element, as the loader builds it;
// an invalid one throws std::runtime_error.
template <typename Kind, typename... Args>
std::shared_ptr<Kind> ReadCommand(const std::string& xml, Args&&... args)
{
    tinyxml2::XMLDocument document;
    if (document.Parse(xml.c_str()) != tinyxml2::XML_SUCCESS)
        throw std::runtime_error("test element does not parse: " + xml);
    auto command = std::make_shared<Kind>(std::forward<Args>(args)...);
    command->ReadXML(document.RootElement(), true);
    if (!command->m_Valid)
        throw std::runtime_error("test command is invalid: " + xml);
    return command;
}

// Literal motion commands in "#base"; "acc" is left out when acc < 0.
inline std::shared_ptr<Velkor::Programs::CommandLinear> Linear(const DataTypes::Vector3& to, float vel, float acc,
                                                              float smooth, const DataTypes::Vector3& abc = {})
{
    std::string xml = StringUtils::FormatBounded(
        512, "<Linear x=\"%g\" y=\"%g\" z=\"%g\" a=\"%g\" b=\"%g\" c=\"%g\" vel=\"%g\" smooth=\"%g\"", to.x, to.y,
        to.z, abc.x, abc.y, abc.z, vel, smooth);
    if (acc >= 0.0f)
        xml += StringUtils::FormatBounded(64, " acc=\"%g\"", acc);
    xml += " AbortCondition=\"false\"/>";
    return ReadCommand<Velkor::Programs::CommandLinear>(xml, nullptr, "#base");
}

inline std::shared_ptr<Velkor::Programs::CommandJoint> Joint(const std::array<float, 9>& to, float velPercent,
                                                            float acc, float smooth)
{
    std::string xml = "<Joint";
    static const char* const names[9] = {"a1", "a2", "a3", "a4", "a5", "a6", "e1", "e2", "e3"};
    for (std::size_t j = 0; j < to.size(); ++j)
        xml += StringUtils::FormatBounded(64, " %s=\"%g\"", names[j], to[j]);
    xml += StringUtils::FormatBounded(128, " velPercent=\"%g\" acc=\"%g\" smooth=\"%g\" AbortCondition=\"false\"/>",
                                      velPercent, acc, smooth);
    return ReadCommand<Velkor::Programs::CommandJoint>(xml, nullptr);
}

// An arc from where the previous motion ends through helper to end.
inline std::shared_ptr<Velkor::Programs::CommandCircular> Circular(const DataTypes::Vector3& helper,
                                                                  const DataTypes::Vector3& end, float vel,
                                                                  float acc, float smooth)
{
    const std::string xml = StringUtils::FormatBounded(
        512,
        "<Circular AbortCondition=\"false\" Nr=\"0\" vel=\"%g\" acc=\"%g\" smooth=\"%g\" useAngle=\"false\" "
        "angle=\"0\" Source=\"numerical\" p1x=\"%g\" p1y=\"%g\" p1z=\"%g\" p2x=\"%g\" p2y=\"%g\" p2z=\"%g\" "
        "a=\"0\" b=\"0\" c=\"0\" e1=\"0\" e2=\"0\" e3=\"0\"/>",
        vel, acc, smooth, helper.x, helper.y, helper.z, end.x, end.y, end.z);
    return ReadCommand<Velkor::Programs::CommandCircular>(xml, "#base");
}

// The six-joint test kinematic (slots 0 to 2 = x, y, z, 3 to 5 = A, B, C)
// counting its inverse solutions; failAtSolve > 0 makes that solution (1 =
// the first) throw OutOfReachException.
class CountingKinematic : public VelkorTest::TestKinematic {
public:
    CountingKinematic() : TestKinematic(true) {}
    CountingKinematic* clone() const override { return new CountingKinematic(*this); }

    void SetPosition(const DataTypes::Matrix44& target, JointArray& joints) override
    {
        ++solves;
        if (failAtSolve > 0 && solves == failAtSolve)
            throw Velkor::Kinematic::OutOfReachException('x', 0);
        TestKinematic::SetPosition(target, joints);
    }

    int solves = 0;
    int failAtSolve = 0;
};

// Limits of the generator tests: the element tests' limits with a faster
// cartesian travel.
inline PathTest::Limits GeneratorLimits()
{
    PathTest::Limits limits;
    limits.cartVel = 1000.0f;
    limits.cartAcc = 2000.0f;
    limits.cartAccInc = 10000.0f;
    return limits;
}

// Limits of cartesian windows: the test kinematic's joints are the tool's
// coordinates and angles, so its joints move as fast as the tool.
inline PathTest::Limits CartesianLimits()
{
    PathTest::Limits limits = GeneratorLimits();
    limits.jointVel.fill(1000.0f);
    limits.jointAcc.fill(100000.0f);
    limits.jointAccInc.fill(1000000.0f);
    return limits;
}

inline void ApplyLimits(PathGenerator& generator, const PathTest::Limits& limits = GeneratorLimits())
{
    generator.InitVelAcc(limits.jointVel.data(), limits.jointAcc.data(), limits.jointAccInc.data(), limits.cartVel,
                         limits.cartAcc, limits.cartAccInc, limits.oriVel, limits.oriAcc, limits.oriAccInc);
}

// A quiet generator with the test limits and a CountingKinematic.
inline std::unique_ptr<PathGenerator_02Linear> MakeGenerator(float smoothDistCart = 20.0f,
                                                             float smoothDistJoint = 10.0f, int lookAhead = 10)
{
    auto generator = std::make_unique<PathGenerator_02Linear>(smoothDistCart, smoothDistJoint, lookAhead);
    generator->kinematic = std::make_unique<CountingKinematic>();
    generator->Init(false, 50, true);
    ApplyLimits(*generator);
    return generator;
}

inline CountingKinematic& KinematicOf(PathGenerator& generator)
{
    return static_cast<CountingKinematic&>(*generator.kinematic);
}

// Polls until done() holds or the timeout passed; returns done().
inline bool WaitUntil(const std::function<bool()>& done,
                      std::chrono::milliseconds timeout = std::chrono::milliseconds(10000))
{
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!done() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    return done();
}

// Starts a plan on the planning thread and waits until it has ended.
inline bool PlanAndWait(PathGenerator& generator)
{
    generator.ComputePathStartThread();
    return WaitUntil([&] { return !generator.computing.load(); });
}

// Opens a window with the commands (indices 0, 1, … unless given) from start
// and plans it on the planning thread; true when the plan ended.
inline bool PlanWindow(PathGenerator& generator, const std::vector<std::shared_ptr<PathCommand>>& window,
                       RobotState start = {}, int firstIndex = 0, int successorOfLast = -2)
{
    for (std::size_t i = 0; i < window.size(); ++i) {
        const int index = firstIndex + static_cast<int>(i);
        const int successor = i + 1 < window.size() ? index + 1 : successorOfLast;
        if (i == 0)
            generator.SetFirstCmd(window[i], &start, index, successor);
        else
            generator.SetNextCmd(window[i], index, successor);
    }
    return PlanAndWait(generator);
}

} // namespace PathGenTest
