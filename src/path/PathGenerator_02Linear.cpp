#include "path/PathGenerator_02Linear.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <stdexcept>
#include <string>
#include <utility>

#include "foundation/FormatBounded.h"
#include "foundation/Log.h"
#include "foundation/Vector3.h"
#include "path/PathElementCircular.h"
#include "path/PathElementJointSet.h"
#include "path/PathElementLine.h"
#include "path/PathElementMainBase.h"
#include "path/PathElementSpline.h"
#include "path/PathElementSpline6.h"
#include "path/PathElementSplineBase.h"

namespace Velkor::Programs {

namespace {

using DataTypes::RobotState;

constexpr const char* NOT_AVAILABLE = "PGLinear: Tried to get position but path is not available";
// Longest exception text of the sampling, with its terminating NUL.
constexpr std::size_t EXCEPTION_TEXT_CAPACITY = 1024;
// Distance of the inner control points of a blend next to an arc from its
// end points, as a share of the blend's chord.
constexpr float TANGENT_SHARE = 0.3f;

// A cut distance: below 0 or not finite counts as 0.
float UsableSmoothing(float distance)
{
    return std::isfinite(distance) && distance > 0.0f ? distance : 0.0f;
}

// " %.1f" for each of the nine values.
std::string NineValues(const std::array<float, 9>& values)
{
    std::string text;
    for (const float value : values)
        text += StringUtils::FormatBounded(64, " %.1f", static_cast<double>(value));
    return text;
}

} // namespace

PathGenerator_02Linear::PathGenerator_02Linear(float smoothDistCart_, float smoothDistJoint_, int lookAhead_)
    : PathGenerator(lookAhead_)
    , smoothDistCart(smoothDistCart_)
    , smoothDistJoint(smoothDistJoint_)
{
    elements.reserve(2 * (static_cast<std::size_t>(lookAhead) + 1));
}

PathGenerator_02Linear::~PathGenerator_02Linear()
{
    EndPlanningThread();
}

void PathGenerator_02Linear::Init(bool optimize_, int, bool quiet_)
{
    quiet = quiet_;
    optimize = optimize_;
    if (!quiet)
        Log::instance()->addInternal(Logging::INFO, "PGLinear: Optimize: %d LookAhead: %d", optimize ? 1 : 0,
                                     lookAhead);
}

void PathGenerator_02Linear::InitVelAcc(const float* jointVel_, const float* jointAcc_, const float* jointAccInc_,
                                        double cartVel_, double cartAcc_, double cartAccInc_, double oriVel_,
                                        double oriAcc_, double oriAccInc_)
{
    if (jointVel_ == nullptr || jointAcc_ == nullptr || jointAccInc_ == nullptr)
        throw std::invalid_argument("PGLinear: joint limits missing");
    std::copy_n(jointVel_, jointVel.size(), jointVel.begin());
    std::copy_n(jointAcc_, jointAcc.size(), jointAcc.begin());
    std::copy_n(jointAccInc_, jointAccInc.size(), jointAccInc.begin());
    cartVel = static_cast<float>(cartVel_);
    cartAcc = static_cast<float>(cartAcc_);
    cartAccInc = static_cast<float>(cartAccInc_);
    oriVel = static_cast<float>(oriVel_);
    oriAcc = static_cast<float>(oriAcc_);
    oriAccInc = static_cast<float>(oriAccInc_);
    if (quiet)
        return;
    Log::addInfo("");
    Log::addInfo("PGLinear - Motion base parameters:");
    Log::addInfo("JointVel:   " + NineValues(jointVel));
    Log::addInfo("JointAcc:   " + NineValues(jointAcc));
    Log::addInfo("JointAccInc:" + NineValues(jointAccInc));
    Log::instance()->addInternal(Logging::INFO, "Cart -  Vel: %.1f  Acc: %.1f  AccInc: %.1f", cartVel, cartAcc,
                                 cartAccInc);
    Log::instance()->addInternal(Logging::INFO, "Ori  -  Vel: %.1f  Acc: %.1f  AccInc: %.1f", oriVel, oriAcc,
                                 oriAccInc);
    Log::addInfo("");
}

void PathGenerator_02Linear::SetFirstCmd(std::shared_ptr<PathCommand> command, DataTypes::RobotState* start,
                                         int commandIndex, int successorIndex)
{
    RequireCommand(command.get());
    if (start == nullptr)
        throw std::invalid_argument("PGLinear: no start state given");
    const auto lock = LockWindow();
    SetPathUnavailable();
    windowClosed = false;
    const PathCommand::CommandType type = command->GetCommandType();
    // Entry 0 exists whatever the look-ahead.
    commands[0] = std::move(command);
    commandIndices[0] = commandIndex;
    successorIndices[0] = successorIndex;
    commandCount = 1;
    DeleteElements();
    currentElement = 0;
    startState = *start;
    if (kinematic)
        kinematic->SetJoints(start->jointsSetPoint, false);
    firstCommandType = type;
}

void PathGenerator_02Linear::SetNextCmd(std::shared_ptr<PathCommand> command, int commandIndex, int successorIndex)
{
    RequireCommand(command.get());
    const auto lock = LockWindow();
    if (command->GetCommandType() != firstCommandType) {
        windowClosed = true;
        return;
    }
    if (windowClosed)
        return;
    if (!AppendCommand(std::move(command), commandIndex, successorIndex))
        Log::addError("PGLinear::Could not set Position, look-ahead is limited");
}

void PathGenerator_02Linear::DeleteElements()
{
    std::unique_lock<std::recursive_mutex> lock(mutex, std::try_to_lock);
    if (!lock.owns_lock()) {
        Log::addError("PGLinear: Requested to delete elements but elements are locked by a different thread. "
                      "This should never happen.");
        lock.lock();
    }
    elements.clear();
    endTimes.clear();
}

void PathGenerator_02Linear::ComputePath()
{
    const std::lock_guard<std::recursive_mutex> lock(mutex);
    RobotState start = startState;  // start of the next main element
    RobotState cutEnd = startState; // cut end of the last main element
    RobotState blendStart;
    RobotState corner;
    RobotState blendEnd;
    RobotState target = startState;
    RobotState previousTarget = startState;
    DeleteElements();
    if (commandCount < 0 || static_cast<std::size_t>(commandCount) > commands.size()) {
        Log::instance()->addInternal(Logging::ERROR,
                                     "PathGen Error in ComputePath(): nrOfSetPoints > setPoints.size(): %d > %d",
                                     commandCount, static_cast<int>(commands.size()));
        return;
    }
    Kinematic(); // sampling needs it: fail the plan now rather than the cycle later

    const bool cartesian = firstCommandType == PathCommand::Cartesian;
    const int count = commandCount;
    float previousVelocity = 0.0f;
    float previousSmoothing = 0.0f;
    const PathElement* previousMain = nullptr;
    bool previousCircular = false;
    const auto prepare = [this](PathElement& element) {
        element.SetMotionParameter(jointVel.data(), jointAcc.data(), jointAccInc.data(), cartVel, cartAcc,
                                   cartAccInc, oriVel, oriAcc, oriAccInc);
        element.SetDebugFlag(debug);
    };

    for (int i = 0; i < count; ++i) {
        PathCommand& command = *commands[static_cast<std::size_t>(i)];
        const int index = commandIndices[static_cast<std::size_t>(i)];
        const int successor = successorIndices[static_cast<std::size_t>(i)];

        previousTarget = target;
        RobotState next;
        float cartVelocity = 0.0f;
        float jointVelocityPercent = 0.0f;
        float accelerationPercent = 0.0f;
        float smoothingPercent = 0.0f;
        command.GetTargetPosition(&previousTarget, &next, cartVelocity, jointVelocityPercent, accelerationPercent,
                                  smoothingPercent);
        target = next;

        const float accFactor = accelerationPercent / 100.0f;
        const float velocity = cartesian ? cartVelocity : jointVelocityPercent / 100.0f;
        const float smoothing =
            UsableSmoothing((cartesian ? smoothDistCart : smoothDistJoint) * smoothingPercent / 100.0f);

        std::shared_ptr<PathElementSplineBase> blend;
        if (i > 0) {
            if (cartesian)
                blend = std::make_shared<PathElementSpline>(index, successor);
            else
                blend = std::make_shared<PathElementSpline6>(index, successor);
            prepare(*blend);
            elements.push_back(blend);
        }

        std::shared_ptr<PathElementMainBase> main;
        const bool circular = cartesian && command.GetCommandName() == "CommandCircular";
        if (!cartesian)
            main = std::make_shared<PathElementJointSet>(index, successor);
        else if (circular)
            main = std::make_shared<PathElementCircular>(index, successor, command.GetCircle());
        else
            main = std::make_shared<PathElementLine>(index, successor);
        prepare(*main);
        const bool first = i == 0;
        const bool last = i == count - 1;
        main->Init(target, velocity, first ? 0.0f : velocity, last ? 0.0f : velocity, accFactor, 0.0f, 0.0f);
        main->PrepareGeometry(start, first ? 0.0f : previousSmoothing, last ? 0.0f : smoothing, cutEnd);
        elements.push_back(main);

        if (i > 0) {
            blendEnd = start;
            if (cartesian && (circular || previousCircular)) {
                // Next to an arc the blend leaves and meets the elements along their tangents.
                const DataTypes::Vector3 from = blendStart.pose.GetTranslation();
                const DataTypes::Vector3 to = blendEnd.pose.GetTranslation();
                const float arm = TANGENT_SHARE * (to - from).Length();
                RobotState second = corner;
                second.pose.SetTranslation(from + previousMain->endDirection * arm);
                RobotState third = second;
                third.pose.SetTranslation(to - main->startDirection * arm);
                static_cast<PathElementSpline&>(*blend).InitSpline(blendStart, second, third, blendEnd, velocity,
                                                                   previousVelocity, velocity, accFactor, 0.0f, 0.0f);
            } else {
                blend->InitSpline(blendStart, corner, blendEnd, velocity, previousVelocity, velocity, accFactor,
                                  0.0f, 0.0f);
            }
        }
        blendStart = cutEnd;
        corner = target;
        start = target;
        previousVelocity = velocity;
        previousSmoothing = smoothing;
        previousMain = main.get();
        previousCircular = circular;
    }

    // Timing: each element on its own, then each blend from the velocity of
    // the element before it to that of the element after it.
    const std::size_t m = elements.size();
    std::vector<float> velocities(m);
    for (std::size_t k = 0; k < m; ++k) {
        elements[k]->PrepareAcceleration();
        velocities[k] = elements[k]->GetVel();
    }
    for (std::size_t k = 1; k + 1 < m; k += 2) {
        elements[k]->velStart = velocities[k - 1];
        elements[k]->velEnd = velocities[k + 1];
        elements[k]->PrepareAcceleration();
    }
    endTimes.resize(m);
    double end = 0.0;
    for (std::size_t k = 0; k < m; ++k) {
        end += elements[k]->GetDuration();
        endTimes[k] = end;
    }
    pathAvailable = true;
}

int PathGenerator_02Linear::GetJointPosition(std::int64_t tNowUs, std::int64_t tNextUs, std::int64_t cycleMs,
                                             const DataTypes::RobotState& current, double velocityLimit,
                                             float* joints, int& commandIndex, std::int64_t& advancedUs)
{
    if (!pathAvailable) {
        Log::addError(NOT_AVAILABLE);
        throw std::runtime_error(NOT_AVAILABLE);
    }
    if (joints == nullptr)
        throw std::invalid_argument("PGLinear: no joint array given");
    const double t0 = static_cast<double>(tNowUs) / 1000.0;
    const double t1 = static_cast<double>(tNextUs) / 1000.0;
    const double requested = t1 - t0;
    double dt = requested;
    const bool done = CalculatePosition(current, currentElement, t0, t1, static_cast<double>(cycleMs), velocityLimit,
                                        joints, currentElement, dt, SPEED_RETRIES);
    // The full step is taken exactly; a shortened one is truncated to whole µs.
    advancedUs = dt == requested ? tNextUs - tNowUs : static_cast<std::int64_t>(dt * 1000.0);
    if (done) {
        const PathElement& last = *elements.back();
        commandIndex = last.commandIndex;
        return last.successorIndex;
    }
    commandIndex = elements[static_cast<std::size_t>(currentElement)]->commandIndex;
    return -1;
}

bool PathGenerator_02Linear::CalculatePosition(const DataTypes::RobotState& current, int element, double t0Ms,
                                               double t1Ms, double cycleMs, double velocityLimit, float* joints,
                                               int& elementOut, double& dtMs, int triesLeft) const
{
    try {
        RobotState pos;
        elementOut = element;
        const double dt = t1Ms - t0Ms;
        const int count = static_cast<int>(elements.size());
        const int firstSearched = std::max(element, 0);
        if (firstSearched < count) {
            double offset = firstSearched < 1 ? 0.0 : endTimes[static_cast<std::size_t>(firstSearched - 1)];
            for (int k = firstSearched; k < count; ++k) {
                const PathElement& candidate = *elements[static_cast<std::size_t>(k)];
                float local = static_cast<float>(t1Ms - offset);
                // The path clock may lag a sample that crossed into this element
                // by the truncation of advancedUs: that time is its start.
                if (k == firstSearched && local < 0.0f)
                    local = 0.0f;
                if (!candidate.IsTimeInRange(local)) {
                    offset = endTimes[static_cast<std::size_t>(k)];
                    elementOut = k + 1;
                    continue;
                }
                const bool outside = candidate.GetPosition(local, pos);
                TransformPosition(firstCommandType, pos);
                dtMs = dt;
                const double speed = cycleMs > 0.0 ? static_cast<double>((pos.pose.GetTranslation() -
                                                                          current.pose.GetTranslation())
                                                                             .Length()) *
                                                         1000.0 / cycleMs
                                                   : 0.0;
                if (dt == 0.0 || !(velocityLimit >= 0.0) || speed <= velocityLimit) {
                    std::copy_n(pos.jointsSetPoint.begin(), pos.jointsSetPoint.size(), joints);
                    return outside;
                }
                if (triesLeft <= 0) {
                    Log::instance()->addInternal(
                        Logging::WARN, "PathGen could not find position, recursion exceeded: VelMax = %f, VelActual = %f",
                        velocityLimit, speed);
                    std::copy_n(pos.jointsSetPoint.begin(), pos.jointsSetPoint.size(), joints);
                    return outside;
                }
                const double share = std::isfinite(speed) ? std::min(velocityLimit / speed, 0.99) : 0.0;
                return CalculatePosition(current, element, t0Ms, t0Ms + dt * share, cycleMs, velocityLimit, joints,
                                         elementOut, dtMs, triesLeft - 1);
            }
        }
        // Beyond the path: the end of the last element.
        if (elements.empty())
            throw std::runtime_error("PGLinear: the path has no elements");
        const PathElement& last = *elements.back();
        last.GetPosition(last.GetDuration(), pos);
        TransformPosition(firstCommandType, pos);
        std::copy_n(pos.jointsSetPoint.begin(), pos.jointsSetPoint.size(), joints);
        dtMs = dt;
        return true;
    } catch (const std::exception& e) {
        const std::string text =
            triesLeft <= 0
                ? StringUtils::FormatBounded(EXCEPTION_TEXT_CAPACITY, "PGLinear exception: '%s', PG watchdog was at %d",
                                             e.what(), triesLeft)
                : StringUtils::FormatBounded(EXCEPTION_TEXT_CAPACITY, "PGLinear exception: '%s'", e.what());
        Log::addError(text);
        throw std::runtime_error(text);
    }
}

void PathGenerator_02Linear::TransformPosition(PathCommand::CommandType type, DataTypes::RobotState& state) const
{
    Velkor::Kinematic::RobotKinematic& kin = Kinematic();
    if (type == PathCommand::Cartesian) {
        kin.SetPosition(state.pose, state.jointsSetPoint);
        kin.GetJoints(state.jointsSetPoint);
    } else {
        kin.SetJoints(state.jointsSetPoint, false);
        kin.GetPosition(state);
    }
}

Velkor::Kinematic::RobotKinematic& PathGenerator_02Linear::Kinematic() const
{
    if (!kinematic)
        throw std::logic_error("PGLinear: no kinematic assigned");
    return *kinematic;
}

} // namespace Velkor::Programs
