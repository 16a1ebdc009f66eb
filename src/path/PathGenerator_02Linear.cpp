#include "path/PathGenerator_02Linear.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <exception>
#include <stdexcept>
#include <string>
#include <utility>

#include "foundation/FormatBounded.h"
#include "foundation/Log.h"
#include "foundation/Matrix44.h"
#include "foundation/Vector3.h"
#include "path/CartesianMotion.h"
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

// Attempts at lowering the speeds of a window until its limits hold.
constexpr int SPEED_ATTEMPTS = 8;
// The checks of a plan sample it at a close step, from CHECK_MARGIN_MS
// before to CHECK_MARGIN_MS after what they check; a joint's acceleration is
// measured over ACCELERATION_WINDOW such steps.
constexpr double CHECK_MARGIN_MS = 10.0;
constexpr std::size_t ACCELERATION_WINDOW = 2;
// The first look at an element samples it every COARSE_STEP_MS (a joint's
// acceleration over one such step). Below these shares of every limit there
// the element cannot reach one between its samples: the velocity between
// them differs from their mean by at most the acceleration times half a
// step, and an acceleration peak would have to be twice what the coarse
// window shows.
constexpr double COARSE_STEP_MS = 10.0;
// The close step is COARSE_STEP_MS / stride: 2.5 ms (stride 4) in short
// elements, longer where the element still gets MIN_CLOSE_STEPS of them
// (3.3 ms, 5 ms). What the checks measure follows the element's profile and
// curve, which change over the element's whole duration: a difference
// quotient over a twentieth of it or less comes within a fraction of a
// percent of the peak it samples, well inside SPEED_MARGIN.
constexpr std::size_t MAX_CLOSE_STRIDE = 4;
constexpr std::size_t MIN_CLOSE_STRIDE = 2;
constexpr double MIN_CLOSE_STEPS = 20.0;
constexpr double COARSE_SHARE = 0.8;
constexpr double COARSE_ACCELERATION_SHARE = 0.5;
// A lowered speed keeps this distance below the limit it was lowered for.
constexpr double SPEED_MARGIN = 0.97;
// A corner that would need its neighbours slower than this share of their
// speed is not rounded: they stop there instead.
constexpr float MIN_BLEND_SPEED_FACTOR = 0.5f;
// No move is slowed below this share of its programmed speed.
constexpr float MIN_SPEED_FACTOR = 0.01f;
// Nodes along a cartesian blend's curve whose joints the checks solve (from
// MIN_BLEND_NODES, doubled up to MAX_BLEND_NODES until the cubic through
// them stands for the solutions in between), the most a joint may move
// between two of them, and the most their fourth differences may be: float
// noise of the solutions (deg or mm) or a share of their second differences.
constexpr std::size_t MIN_BLEND_NODES = 8;
constexpr std::size_t MAX_BLEND_NODES = 64;
constexpr double MAX_NODE_STEP = 30.0;
constexpr double NODE_NOISE = 5e-4;
constexpr double NODE_SHARE = 0.01;
// Step of the reach test along a cartesian path (ms): at most this, and
// along a line or an arc as far as the fastest move the limits allow covers
// in it (see ReachShare).
constexpr double REACH_STEP_MS = 20.0;

// The tool's travel leads a cartesian main element (not a reorientation or
// a move of the external axes alone); joint-space elements always count.
bool TravelLeads(const PathElement& element)
{
    if (const auto* line = dynamic_cast<const PathElementLine*>(&element))
        return line->motion.leadingCurve == CartesianMotion::TRAVEL &&
               line->motion.durations[CartesianMotion::TRAVEL] > 0.0f;
    if (const auto* arc = dynamic_cast<const PathElementCircular*>(&element))
        return arc->motion.leadingCurve == CartesianMotion::TRAVEL &&
               arc->motion.durations[CartesianMotion::TRAVEL] > 0.0f;
    return true;
}

// The largest share of a line or an arc (of its leading profile's progress)
// in which it cannot move further (along its travel, its orientation change
// or an external axis) than the limits let any move go in REACH_STEP_MS; 0
// where a component has length but no limit.
double ReachShare(const CartesianMotion& motion, double travelLimit, double orientationLimit,
                  const std::array<float, 9>& jointLimit)
{
    double share = 1.0;
    const auto bound = [&](double length, double limit) {
        if (length > 0.0)
            share = limit > 0.0 ? std::min(share, limit * REACH_STEP_MS / 1000.0 / length) : 0.0;
    };
    bound(motion.lengths[CartesianMotion::TRAVEL], travelLimit);
    bound(motion.rotationAngle, orientationLimit);
    for (int i = 0; i < CartesianMotion::AXES; ++i)
        bound(motion.lengths[static_cast<std::size_t>(CartesianMotion::FIRST_AXIS + i)],
              jointLimit[static_cast<std::size_t>(CartesianMotion::FIRST_AXIS_SLOT + i)]);
    return share;
}

// The rotation parts of a and b are equal value for value.
bool SameRotation(const DataTypes::Matrix44& a, const DataTypes::Matrix44& b)
{
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            if (a(r, c) != b(r, c))
                return false;
    return true;
}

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
    DeleteElements();
    if (commandCount < 0 || static_cast<std::size_t>(commandCount) > commands.size()) {
        Log::instance()->addInternal(Logging::ERROR,
                                     "PathGen Error in ComputePath(): nrOfSetPoints > setPoints.size(): %d > %d",
                                     commandCount, static_cast<int>(commands.size()));
        return;
    }
    Velkor::Kinematic::RobotKinematic& kin = Kinematic(); // sampling needs it: fail the plan now, not the cycle later

    const std::vector<WindowMove> moves = ReadWindow();
    const std::size_t count = moves.size();
    std::vector<char> rounded(count, 1);
    std::vector<float> speed(count, 1.0f);
    try {
        CheckTargets(moves);
        BuildPath(moves, rounded, speed);
        if (firstCommandType == PathCommand::Cartesian && KeepCornersOfStillMoves(rounded))
            BuildPath(moves, rounded, speed);
        int attempt = 0;
        std::vector<CheckedElement> checked;
        MeasureScratch scratch;
        for (; attempt < SPEED_ATTEMPTS && LowerSpeedsOverLimits(moves, speed, rounded, checked, scratch);
             ++attempt)
            BuildPath(moves, rounded, speed);
        // The last look found nothing to change: its set-points are those of
        // the path as it stands, and the reach test need not solve them again.
        std::vector<char> solved(elements.size(), 0);
        if (attempt == SPEED_ATTEMPTS)
            Log::addWarn("PGLinear: speeds lowered " + std::to_string(SPEED_ATTEMPTS) +
                         " times, the path may still exceed a joint or orientation limit");
        else
            for (std::size_t k = 0; k < solved.size() && k < checked.size(); ++k)
                solved[k] = checked[k].lookedAtLast ? 1 : 0;
        if (firstCommandType == PathCommand::Cartesian)
            CheckReach(solved);
    } catch (...) {
        kin.SetJoints(startState.jointsSetPoint, false);
        throw;
    }
    // The checks moved the kinematic along the path: sampling starts where the window does.
    kin.SetJoints(startState.jointsSetPoint, false);
    // Published only once the planner is done with the kinematic: from here
    // on the cycle samples with it.
    pathAvailable = true;
}

std::vector<PathGenerator_02Linear::WindowMove> PathGenerator_02Linear::ReadWindow()
{
    const bool cartesian = firstCommandType == PathCommand::Cartesian;
    std::vector<WindowMove> moves(static_cast<std::size_t>(commandCount));
    RobotState target = startState;
    for (std::size_t i = 0; i < moves.size(); ++i) {
        RobotState previousTarget = target;
        RobotState next;
        float cartVelocity = 0.0f;
        float jointVelocityPercent = 0.0f;
        float accelerationPercent = 0.0f;
        float smoothingPercent = 0.0f;
        commands[i]->GetTargetPosition(&previousTarget, &next, cartVelocity, jointVelocityPercent,
                                       accelerationPercent, smoothingPercent);
        target = next;
        WindowMove& move = moves[i];
        move.target = target;
        move.accFactor = accelerationPercent / 100.0f;
        move.velocity = cartesian ? cartVelocity : jointVelocityPercent / 100.0f;
        move.smoothing =
            UsableSmoothing((cartesian ? smoothDistCart : smoothDistJoint) * smoothingPercent / 100.0f);
    }
    return moves;
}

void PathGenerator_02Linear::CheckTargets(const std::vector<WindowMove>& moves)
{
    Velkor::Kinematic::RobotKinematic& kin = Kinematic();
    kin.SetJoints(startState.jointsSetPoint, false);
    Velkor::Kinematic::JointArray joints = startState.jointsSetPoint;
    for (const WindowMove& move : moves) {
        if (firstCommandType == PathCommand::Cartesian) {
            for (std::size_t slot = CartesianMotion::FIRST_AXIS_SLOT; slot < joints.size(); ++slot)
                joints[slot] = move.target.jointsSetPoint[slot];
            kin.SetPosition(move.target.pose, joints);
            kin.GetJoints(joints);
        } else {
            // The limit test refuses a joint moving further outside its range.
            kin.SetJoints(joints, false);
            joints = move.target.jointsSetPoint;
            kin.SetJoints(joints, true);
        }
    }
}

void PathGenerator_02Linear::BuildPath(const std::vector<WindowMove>& moves, const std::vector<char>& rounded,
                                       const std::vector<float>& speed)
{
    RobotState start = startState;  // start of the next main element
    RobotState cutEnd = startState; // cut end of the last main element
    RobotState blendStart;
    RobotState corner;
    RobotState blendEnd;
    // The blends of the last build: a corner whose geometry did not change
    // keeps its measured arc length.
    const std::vector<std::shared_ptr<PathElement>> previous = elements;
    DeleteElements();
    // A cartesian blend follows from the speeds of the two moves it joins
    // and the corners at their ends (their cuts and their speeds at the
    // joins): where these are those of the last build of this plan, that
    // blend is taken over as it is, timing table included.
    std::vector<BlendInputs> blendInputs(moves.size());
    std::vector<char> takenOver(2 * moves.size(), 0);
    if (previous.empty())
        builtBlends.clear();
    if (previous.empty() || builtMains.size() != moves.size())
        builtMains.assign(moves.size(), BuiltMain{});

    const bool cartesian = firstCommandType == PathCommand::Cartesian;
    const int count = static_cast<int>(moves.size());
    float previousVelocity = 0.0f;
    float previousSmoothing = 0.0f;
    const PathElement* previousMain = nullptr;
    bool previousCircular = false;
    const auto prepare = [this](PathElement& element, float factor) {
        // A slower move keeps its shape: velocities scale by the factor,
        // accelerations by its square and their increments by its cube.
        const float f2 = factor * factor;
        const float f3 = f2 * factor;
        std::array<float, 9> vel = jointVel;
        std::array<float, 9> acc = jointAcc;
        std::array<float, 9> accInc = jointAccInc;
        for (std::size_t j = 0; j < vel.size(); ++j) {
            vel[j] *= factor;
            acc[j] *= f2;
            accInc[j] *= f3;
        }
        element.SetMotionParameter(vel.data(), acc.data(), accInc.data(), cartVel, cartAcc * f2, cartAccInc * f3,
                                   oriVel * factor, oriAcc * f2, oriAccInc * f3);
        element.SetDebugFlag(debug);
        element.sampleAngles = false;
    };

    for (int i = 0; i < count; ++i) {
        const WindowMove& move = moves[static_cast<std::size_t>(i)];
        PathCommand& command = *commands[static_cast<std::size_t>(i)];
        const int index = commandIndices[static_cast<std::size_t>(i)];
        const int successor = successorIndices[static_cast<std::size_t>(i)];
        const float factor = speed[static_cast<std::size_t>(i)];
        const float velocity = cartesian ? move.velocity * factor : move.velocity;
        const float smoothing = move.smoothing;

        std::shared_ptr<PathElementSplineBase> blend;
        if (i > 0) {
            const auto at = static_cast<std::size_t>(i);
            const BlendInputs inputs{speed[at - 1], speed[at], at > 1 ? rounded[at - 1] : char{0}, rounded[at],
                                     i + 1 < count ? rounded[at + 1] : char{0}};
            blendInputs[at] = inputs;
            if (cartesian && elements.size() < previous.size() && at < builtBlends.size() &&
                builtBlends[at] == inputs) {
                blend = std::dynamic_pointer_cast<PathElementSplineBase>(previous[elements.size()]);
                takenOver[elements.size()] = blend ? 1 : 0;
            }
        }
        if (i > 0 && !blend) {
            if (cartesian)
                blend = std::make_shared<PathElementSpline>(index, successor);
            else
                blend = std::make_shared<PathElementSpline6>(index, successor);
            prepare(*blend, 1.0f);
            if (elements.size() < previous.size())
                if (const auto* before = dynamic_cast<const PathElementSplineBase*>(previous[elements.size()].get()))
                    blend->ShareArcLengthOf(*before);
        }
        if (blend)
            elements.push_back(blend);

        std::shared_ptr<PathElementMainBase> main;
        const bool circular = cartesian && command.GetCommandName() == "CommandCircular";
        const bool roundedBefore = i > 0 && rounded[static_cast<std::size_t>(i)] != 0;
        const bool roundedAfter = i < count - 1 && rounded[static_cast<std::size_t>(i) + 1] != 0;
        // A cartesian move follows from its command, its speed and whether
        // its corners are rounded: where these are those of the last build of
        // this plan, its element is taken over as it is, timing included,
        // with the cut start and end it gave.
        const MainInputs mainInputs{factor, roundedBefore, roundedAfter};
        BuiltMain& built = builtMains[static_cast<std::size_t>(i)];
        if (cartesian && elements.size() < previous.size() && built.built && built.inputs == mainInputs)
            main = std::dynamic_pointer_cast<PathElementMainBase>(previous[elements.size()]);
        if (main) {
            takenOver[elements.size()] = 1;
            start = built.start;
            cutEnd = built.cutEnd;
        } else {
            if (!cartesian)
                main = std::make_shared<PathElementJointSet>(index, successor);
            else if (circular)
                main = std::make_shared<PathElementCircular>(index, successor, command.GetCircle());
            else
                main = std::make_shared<PathElementLine>(index, successor);
            prepare(*main, factor);
            main->Init(move.target, velocity, roundedBefore ? velocity : 0.0f, roundedAfter ? velocity : 0.0f,
                       move.accFactor, 0.0f, 0.0f);
            main->PrepareGeometry(start, roundedBefore ? previousSmoothing : 0.0f, roundedAfter ? smoothing : 0.0f,
                                  cutEnd);
            built.built = cartesian;
            built.inputs = mainInputs;
            built.start = start;
            built.cutEnd = cutEnd;
        }
        elements.push_back(main);

        if (i > 0 && takenOver[elements.size() - 2] == 0) {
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
                                                                   previousVelocity, velocity, move.accFactor,
                                                                   0.0f, 0.0f);
            } else {
                blend->InitSpline(blendStart, corner, blendEnd, velocity, previousVelocity, velocity,
                                  move.accFactor, 0.0f, 0.0f);
            }
        }
        blendStart = cutEnd;
        corner = move.target;
        start = move.target;
        previousVelocity = velocity;
        previousSmoothing = smoothing;
        previousMain = main.get();
        previousCircular = circular;
    }

    // Timing: each main element on its own, then each blend from the
    // velocity of the element before it to that of the element after it. A
    // joint-space blend meets its neighbours at the speed they really have
    // there. (A blend timed on its own first would be timed again here from
    // scratch: its first table would go unused.)
    const std::size_t m = elements.size();
    std::vector<float> velocities(m);
    for (std::size_t k = 0; k < m; k += 2) {
        if (takenOver[k] == 0)
            elements[k]->PrepareAcceleration();
        velocities[k] = elements[k]->GetVel();
    }
    for (std::size_t k = 1; k + 1 < m; k += 2) {
        if (takenOver[k] != 0)
            continue;
        elements[k]->velStart = velocities[k - 1];
        elements[k]->velEnd = velocities[k + 1];
        if (cartesian)
            static_cast<PathElementSpline&>(*elements[k]).timedByParameter = true;
        else
            static_cast<PathElementSpline6&>(*elements[k])
                .SetJoinSpeeds(rounded[(k + 1) / 2] != 0
                                   ? static_cast<const PathElementJointSet&>(*elements[k - 1]).JoinSpeed()
                                   : 0.0,
                               rounded[(k + 1) / 2] != 0
                                   ? static_cast<const PathElementJointSet&>(*elements[k + 1]).JoinSpeed()
                                   : 0.0);
        elements[k]->PrepareAcceleration();
    }
    builtBlends = std::move(blendInputs);
    endTimes.resize(m);
    double end = 0.0;
    for (std::size_t k = 0; k < m; ++k) {
        end += elements[k]->GetDuration();
        endTimes[k] = end;
    }
}

bool PathGenerator_02Linear::KeepCornersOfStillMoves(std::vector<char>& rounded) const
{
    bool changed = false;
    for (std::size_t k = 0; k < elements.size(); k += 2) {
        const std::size_t i = k / 2;
        if (TravelLeads(*elements[k]))
            continue;
        for (const std::size_t corner : {i, i + 1}) {
            if (corner >= 1 && corner < rounded.size() && rounded[corner] != 0) {
                rounded[corner] = 0;
                changed = true;
            }
        }
    }
    return changed;
}

PathGenerator_02Linear::LimitRatios PathGenerator_02Linear::MeasureRatios(double from, double to,
                                                                          double travelLimit,
                                                                          std::size_t closeStride,
                                                                          MeasureScratch& scratch) const
{
    const double closeStepMs = COARSE_STEP_MS / static_cast<double>(closeStride);
    const bool cartesian = firstCommandType == PathCommand::Cartesian;
    const std::size_t joints = std::min<std::size_t>(Kinematic().nrOfJoints, 6);
    const auto fineSteps = static_cast<std::size_t>(std::ceil((to - from) / closeStepMs));
    const auto coarseSteps = static_cast<std::size_t>(std::ceil((to - from) / COARSE_STEP_MS));
    const std::size_t count = std::max(fineSteps, coarseSteps * closeStride) + 1;
    // Set-points every closeStepMs as the cycle would sample them; the
    // coarse look takes every closeStride-th, the close one the rest. A
    // sample holds the pose (POSE) or the pose and its joints (JOINTS): the
    // orientation and the tool speed need the pose only.
    constexpr char POSE = 1;
    constexpr char JOINTS = 2;
    std::vector<std::array<float, 9>>& q = scratch.q;
    std::vector<DataTypes::Matrix44>& poses = scratch.poses;
    std::vector<char>& sampled = scratch.sampled;
    q.resize(count);
    poses.resize(count);
    sampled.assign(count, 0);
    RobotState& pos = scratch.state;
    if (cartesian)
        scratch.blendJoints.resize(elements.size() / 2);
    std::vector<char>& nodesAsked = scratch.nodesAsked;
    nodesAsked.assign(elements.size(), 0);
    scratch.blends.assign(elements.size(), nullptr);
    if (cartesian)
        for (std::size_t k = 1; k < elements.size(); k += 2)
            scratch.blends[k] = dynamic_cast<const PathElementSpline*>(elements[k].get());
    const auto sample = [&](std::size_t n, char kind) {
        if (sampled[n] >= kind)
            return;
        // Each set-point starts from the seed a fresh state has.
        pos.jointsSetPoint = {};
        const double t = from + static_cast<double>(n) * closeStepMs;
        const std::size_t k = ElementAt(t);
        const float local = LocalTime(k, t);
        const PathElementSpline* blend = scratch.blends[k];
        if (blend != nullptr) {
            const float u = blend->CurveParameterAt(local);
            blend->StateAtParameter(u, pos);
            if (kind == JOINTS) {
                // Whether the nodes fit this blend is asked once per look.
                BlendJoints& memo = scratch.blendJoints[k / 2];
                if (nodesAsked[k] == 0)
                    nodesAsked[k] = BlendNodesUsable(*blend, memo) ? 2 : 1;
                if (nodesAsked[k] == 2)
                    BlendJointsAt(memo, u, pos.jointsSetPoint);
                else
                    TransformPosition(firstCommandType, pos);
            }
        } else {
            elements[k]->GetPosition(local, pos);
            if (kind == JOINTS)
                TransformPosition(firstCommandType, pos);
        }
        q[n] = pos.jointsSetPoint;
        poses[n] = pos.pose;
        sampled[n] = kind;
    };
    // Reciprocals of the limits (0: not checked), so that a step's ratios
    // take products only.
    std::array<double, 9> perVelocity{};
    std::array<double, 9> perAcceleration{};
    for (std::size_t j = 0; j < joints; ++j) {
        perVelocity[j] = jointVel[j] > 0.0f ? 1.0 / static_cast<double>(jointVel[j]) : 0.0;
        perAcceleration[j] = jointAcc[j] > 0.0f ? 1.0 / static_cast<double>(jointAcc[j]) : 0.0;
    }
    const double perOrientation = cartesian && oriVel > 0.0f ? 1.0 / static_cast<double>(oriVel) : 0.0;
    const double perTravel = travelLimit > 0.0 ? 1.0 / travelLimit : 0.0;
    // Ratios of the step n (from sample (n - 1) stride to n stride) and, when
    // window steps lie before it, of the acceleration over them; what lacks
    // its samples is left out (the joint ratios need the joints of the step's
    // samples, the others their poses).
    const auto ratiosOfStep = [&](std::size_t n, std::size_t stride, std::size_t window) {
        LimitRatios ratios;
        const auto have = [&](std::size_t step, char kind) {
            return sampled[step * stride] >= kind && sampled[(step - 1) * stride] >= kind;
        };
        if (!have(n, POSE))
            return ratios;
        const double perStep = 1000.0 / (static_cast<double>(stride) * closeStepMs); // 1/s
        if (have(n, JOINTS)) {
            // A joint's change over a step (its velocity times the step).
            const auto change = [&](std::size_t step, std::size_t j) {
                return static_cast<double>(q[step * stride][j]) - q[(step - 1) * stride][j];
            };
            const bool accelerated = n > window && have(n - window, JOINTS);
            double velocity = 0.0;
            double acceleration = 0.0;
            for (std::size_t j = 0; j < joints; ++j) {
                const double now = change(n, j);
                velocity = std::max(velocity, std::fabs(now) * perVelocity[j]);
                if (accelerated)
                    acceleration =
                        std::max(acceleration, std::fabs(now - change(n - window, j)) * perAcceleration[j]);
            }
            ratios.velocity = velocity * perStep;
            ratios.acceleration = acceleration * perStep * perStep / static_cast<double>(window);
        }
        const DataTypes::Matrix44& before = poses[(n - 1) * stride];
        const DataTypes::Matrix44& now = poses[n * stride];
        // Equal rotations are 0 apart (the angle's sine comes out exactly 0).
        if (perOrientation > 0.0 && !SameRotation(before, now))
            ratios.orientation = DataTypes::Matrix44::AngleBetweenDeg(before, now) * perStep * perOrientation;
        if (perTravel > 0.0)
            ratios.travel = static_cast<double>((now.GetTranslation() - before.GetTranslation()).Length()) *
                            perStep * perTravel;
        return ratios;
    };
    const auto keepLarger = [](LimitRatios& into, const LimitRatios& step) {
        into.velocity = std::max(into.velocity, step.velocity);
        into.acceleration = std::max(into.acceleration, step.acceleration);
        into.orientation = std::max(into.orientation, step.orientation);
        into.travel = std::max(into.travel, step.travel);
    };

    // A first look at a coarse step. A coarse step that stays well below
    // every limit, and whose neighbours do, cannot reach one between its
    // samples: only the others are looked at closely. Where the coarse look
    // is over a limit already, what counts is the largest ratio: a step
    // that stays as far below the largest coarse ratio cannot hold it (the
    // close steps of a coarse step average to its ratio, so the largest close
    // ratio is at least the largest coarse one). The joints are solved only
    // where the joint ratios call for the close look.
    std::vector<char>& closeJoints = scratch.closeJoints;
    std::vector<char>& closePoses = scratch.closePoses;
    closeJoints.assign(coarseSteps + 2, 1); // coarse steps 1 .. coarseSteps
    closePoses.assign(coarseSteps + 2, 1);
    LimitRatios largest; // of the coarse look
    if (coarseSteps >= 2) {
        for (std::size_t c = 0; c <= coarseSteps; ++c)
            sample(c * closeStride, JOINTS);
        std::vector<LimitRatios>& coarse = scratch.coarse;
        coarse.assign(coarseSteps + 1, LimitRatios{});
        for (std::size_t c = 1; c <= coarseSteps; ++c) {
            coarse[c] = ratiosOfStep(c, closeStride, 1);
            keepLarger(largest, coarse[c]);
        }
        const double velocityShare = COARSE_SHARE * std::max(1.0, largest.velocity);
        const double accelerationShare = COARSE_ACCELERATION_SHARE * std::max(1.0, largest.acceleration);
        const double orientationShare = COARSE_SHARE * std::max(1.0, largest.orientation);
        const double travelShare = COARSE_SHARE * std::max(1.0, largest.travel);
        std::vector<char>& nearJoints = scratch.nearJoints;
        std::vector<char>& nearPoses = scratch.nearPoses;
        nearJoints.assign(coarseSteps + 2, 0);
        nearPoses.assign(coarseSteps + 2, 0);
        for (std::size_t c = 1; c <= coarseSteps; ++c) {
            if (coarse[c].velocity >= velocityShare)
                nearJoints[c] = 1;
            if (coarse[c].acceleration >= accelerationShare)
                nearJoints[c] = nearJoints[c - 1] = 1;
            if (coarse[c].orientation >= orientationShare || coarse[c].travel >= travelShare)
                nearPoses[c] = 1;
        }
        bool any = false;
        for (std::size_t c = 1; c <= coarseSteps; ++c) {
            closeJoints[c] = nearJoints[c - 1] != 0 || nearJoints[c] != 0 || nearJoints[c + 1] != 0 ? 1 : 0;
            closePoses[c] = nearPoses[c - 1] != 0 || nearPoses[c] != 0 || nearPoses[c + 1] != 0 ? 1 : 0;
            any = any || closeJoints[c] != 0 || closePoses[c] != 0;
        }
        if (!any)
            return LimitRatios{};
    }
    if (fineSteps < 2)
        return LimitRatios{};
    // Sample m serves the close steps m .. m + ACCELERATION_WINDOW + 1 with
    // its joints (the step that ends there and the acceleration windows
    // that reach back to it), and the steps m and m + 1 with its pose.
    const auto coarseOf = [&](std::size_t n) { return (n - 1) / closeStride + 1; };
    for (std::size_t m = 0; m <= fineSteps; ++m) {
        const std::size_t last = std::min(m + ACCELERATION_WINDOW + 1, fineSteps);
        char kind = 0;
        for (std::size_t n = std::max<std::size_t>(m, 1); n <= last; ++n) {
            if (closeJoints[coarseOf(n)] != 0) {
                kind = JOINTS;
                break;
            }
            if (n <= m + 1 && closePoses[coarseOf(n)] != 0)
                kind = POSE;
        }
        if (kind != 0)
            sample(m, kind);
    }
    LimitRatios ratios;
    for (std::size_t n = 1; n <= fineSteps; ++n)
        keepLarger(ratios, ratiosOfStep(n, 1, ACCELERATION_WINDOW));
    // A close look focused on a ratio the coarse look found over its limit
    // reports at least that.
    const auto over = [](double ratio) { return ratio > 1.0 ? ratio : 0.0; };
    keepLarger(ratios, LimitRatios{over(largest.velocity), over(largest.acceleration), over(largest.orientation),
                                   over(largest.travel)});
    return ratios;
}

bool PathGenerator_02Linear::LowerSpeedsOverLimits(const std::vector<WindowMove>& moves,
                                                   std::vector<float>& speed, std::vector<char>& rounded,
                                                   std::vector<CheckedElement>& checked,
                                                   MeasureScratch& scratch) const
{
    checked.resize(elements.size());
    for (CheckedElement& memo : checked)
        memo.lookedAtLast = false;
    const bool cartesian = firstCommandType == PathCommand::Cartesian;
    std::vector<float> needed(speed.size(), 1.0f);
    bool stopped = false;
    const std::size_t m = elements.size();
    for (std::size_t k = 0; k < m; ++k) {
        const bool blend = k % 2 == 1;
        if (!blend && !(cartesian && !TravelLeads(*elements[k])))
            continue;
        const double from = (k == 0 ? 0.0 : endTimes[k - 1]) - CHECK_MARGIN_MS;
        const double to = endTimes[k] + CHECK_MARGIN_MS;
        const std::size_t after = (k + 1) / 2;
        const double travelLimit =
            blend && cartesian ? std::max(moves[after - 1].velocity, moves[after].velocity) : 0.0;
        // What the samples depend on: the speeds and corners of the moves
        // whose elements the span touches. Unchanged since the last look,
        // the same samples would come out.
        std::size_t first = k;
        while (first > 0 && endTimes[first - 1] > from)
            --first;
        std::size_t last = k;
        while (last + 1 < m && endTimes[last] < to)
            ++last;
        // A line or an arc follows from its own speed and its two corners, a
        // cartesian blend from its two neighbours: the moves of the span
        // and the corner after the last of them. A joint move's speed at a
        // join depends on its neighbours as well: one more move each side.
        const std::size_t lowMove = cartesian || first / 2 == 0 ? first / 2 : first / 2 - 1;
        const std::size_t highMove = std::min((last + 1) / 2 + 1, speed.size() - 1);
        CheckedElement& memo = checked[k];
        const bool same = memo.measured && memo.firstMove == lowMove &&
                          memo.speeds.size() == highMove - lowMove + 1 &&
                          std::equal(memo.speeds.begin(), memo.speeds.end(), speed.begin() + static_cast<long>(lowMove)) &&
                          std::equal(memo.rounded.begin(), memo.rounded.end(),
                                     rounded.begin() + static_cast<long>(lowMove));
        memo.lookedAtLast = true;
        LimitRatios ratios = memo.ratios;
        if (!same) {
            // The longest close step that puts MIN_CLOSE_STEPS into the element.
            const double duration = endTimes[k] - (k == 0 ? 0.0 : endTimes[k - 1]);
            std::size_t stride = MIN_CLOSE_STRIDE;
            while (stride < MAX_CLOSE_STRIDE &&
                   duration < MIN_CLOSE_STEPS * COARSE_STEP_MS / static_cast<double>(stride))
                ++stride;
            ratios = MeasureRatios(from, to, travelLimit, stride, scratch);
            memo.measured = true;
            memo.firstMove = lowMove;
            memo.speeds.assign(speed.begin() + static_cast<long>(lowMove), speed.begin() + static_cast<long>(highMove) + 1);
            memo.rounded.assign(rounded.begin() + static_cast<long>(lowMove),
                                rounded.begin() + static_cast<long>(highMove) + 1);
            memo.ratios = ratios;
        }
        double factor = 1.0;
        if (ratios.velocity > 1.0)
            factor = std::min(factor, 1.0 / ratios.velocity);
        if (ratios.acceleration > 1.0)
            factor = std::min(factor, 1.0 / std::sqrt(ratios.acceleration));
        if (ratios.orientation > 1.0)
            factor = std::min(factor, 1.0 / ratios.orientation);
        if (ratios.travel > 1.0)
            factor = std::min(factor, 1.0 / ratios.travel);
        if (factor >= 1.0)
            continue;
        const auto f = static_cast<float>(factor * SPEED_MARGIN);
        if (blend && rounded[after] != 0 && f < MIN_BLEND_SPEED_FACTOR) {
            rounded[after] = 0;
            stopped = true;
            continue;
        }
        needed[after] = std::min(needed[after], f);
        if (blend)
            needed[after - 1] = std::min(needed[after - 1], f);
    }
    bool lowered = stopped;
    for (std::size_t i = 0; i < speed.size(); ++i) {
        if (needed[i] < 1.0f && speed[i] > MIN_SPEED_FACTOR) {
            speed[i] = std::max(speed[i] * needed[i], MIN_SPEED_FACTOR);
            lowered = true;
        }
    }
    return lowered;
}

void PathGenerator_02Linear::CheckReach(const std::vector<char>& solved) const
{
    const double end = endTimes.empty() ? 0.0 : endTimes.back();
    RobotState pos;
    double t = 0.0;
    for (std::size_t k = 0; k < elements.size(); ++k) {
        if (k < solved.size() && solved[k] != 0) {
            // The checks solved it: a blend at its nodes (at most a reach
            // step apart) or, without them, every COARSE_STEP_MS from
            // CHECK_MARGIN_MS before the element to CHECK_MARGIN_MS after it.
            t = std::max(t, endTimes[k] + CHECK_MARGIN_MS);
            continue;
        }
        // A line or an arc is solved at evenly spread progresses of its
        // leading profile, at most a reach share apart (its slow parts need
        // no more set-points than its fast ones). Its end is where the next
        // element starts.
        const auto* line = dynamic_cast<const PathElementLine*>(elements[k].get());
        const auto* arc = line == nullptr ? dynamic_cast<const PathElementCircular*>(elements[k].get()) : nullptr;
        const CartesianMotion* motion = line != nullptr ? &line->motion : arc != nullptr ? &arc->motion : nullptr;
        const double share = motion != nullptr ? ReachShare(*motion, cartVel, oriVel, jointVel) : 0.0;
        if (share > 0.0 && std::isfinite(share)) {
            const auto steps = static_cast<std::size_t>(std::min(std::ceil(1.0 / share), 1e6));
            for (std::size_t i = 0; i < steps; ++i) {
                const auto s = static_cast<float>(static_cast<double>(i) / static_cast<double>(steps));
                if (line != nullptr)
                    line->StateAtProgress(s, pos);
                else
                    arc->StateAtProgress(s, pos);
                TransformPosition(firstCommandType, pos);
            }
            t = std::max(t, endTimes[k]);
            continue;
        }
        // Elsewhere (a blend the checks did not solve, a component without
        // a limit) every REACH_STEP_MS.
        for (; t < endTimes[k]; t += REACH_STEP_MS)
            PathStateAt(t, pos);
    }
    PathStateAt(end, pos);
}

void PathGenerator_02Linear::PathStateAt(double tMs, DataTypes::RobotState& pos) const
{
    const std::size_t k = ElementAt(tMs);
    elements[k]->GetPosition(LocalTime(k, tMs), pos);
    TransformPosition(firstCommandType, pos);
}

std::size_t PathGenerator_02Linear::ElementAt(double tMs) const
{
    if (elements.empty())
        throw std::runtime_error("PGLinear: the path has no elements");
    // The first element that ends after tMs (the last one for times beyond).
    const auto after = std::upper_bound(endTimes.begin(), endTimes.end(), tMs);
    return std::min(static_cast<std::size_t>(after - endTimes.begin()), elements.size() - 1);
}

float PathGenerator_02Linear::LocalTime(std::size_t k, double tMs) const
{
    const double offset = k == 0 ? 0.0 : endTimes[k - 1];
    return static_cast<float>(std::clamp(tMs - offset, 0.0, static_cast<double>(elements[k]->GetDuration())));
}

bool PathGenerator_02Linear::BlendNodesUsable(const PathElementSpline& blend, BlendJoints& memo) const
{
    if (memo.built) {
        bool same = true;
        for (std::size_t i = 0; i < memo.controlPoints.size() && same; ++i) {
            const DataTypes::Vector3& a = memo.controlPoints[i];
            const DataTypes::Vector3& b = blend.controlPoints[i];
            same = a.x == b.x && a.y == b.y && a.z == b.z;
        }
        if (same)
            return memo.usable;
    }
    memo.built = true;
    memo.usable = false;
    memo.controlPoints = blend.controlPoints;
    RobotState node;
    const auto solve = [&](std::size_t i, std::size_t count) {
        node.jointsSetPoint = {};
        blend.StateAtParameter(static_cast<float>(static_cast<double>(i) / static_cast<double>(count)), node);
        TransformPosition(firstCommandType, node);
        return node.jointsSetPoint;
    };
    try {
        // A blend whose curves all stand still (a corner not cut) has one
        // pose: one solution stands for every node.
        const auto still = [](const DataTypes::BezierCasteljau& curve) {
            const std::vector<float>& values = curve.GetControlValues();
            const auto dimension = static_cast<std::size_t>(curve.GetDimension());
            for (std::size_t i = dimension; i < values.size(); ++i)
                if (!(values[i] == values[i - dimension]))
                    return false;
            return true;
        };
        if (still(blend.positionCurve) && still(blend.xAxisCurve) && still(blend.zAxisCurve) &&
            still(blend.externalCurve)) {
            memo.nodes.assign(4, solve(0, 1));
            memo.usable = true;
            return true;
        }
        // At least as close as the reach test's step: the nodes stand for the
        // blend's reach test. The curve runs at most its degree times its
        // longest leg per unit of its parameter.
        std::size_t count = MIN_BLEND_NODES;
        const std::vector<float>& points = blend.positionCurve.GetControlValues();
        const auto dimension = static_cast<std::size_t>(blend.positionCurve.GetDimension());
        double longestLeg = 0.0;
        for (std::size_t i = dimension; dimension > 0 && i + dimension <= points.size(); i += dimension) {
            double squared = 0.0;
            for (std::size_t d = 0; d < dimension; ++d) {
                const double leg = static_cast<double>(points[i + d]) - points[i + d - dimension];
                squared += leg * leg;
            }
            longestLeg = std::max(longestLeg, std::sqrt(squared));
        }
        const double degree = dimension > 0 ? static_cast<double>(points.size() / dimension) - 1.0 : 0.0;
        const double reachDistance = static_cast<double>(cartVel) * REACH_STEP_MS / 1000.0;
        if (reachDistance > 0.0 && std::isfinite(degree * longestLeg / reachDistance))
            count = std::max(count, static_cast<std::size_t>(std::min(std::ceil(degree * longestLeg / reachDistance), 1e6)));
        const std::size_t most = std::max(MAX_BLEND_NODES, count);
        memo.nodes.resize(count + 1);
        for (std::size_t i = 0; i <= count; ++i)
            memo.nodes[i] = solve(i, count);
        for (;;) {
            // Good enough when no joint moves far between two nodes and the
            // fourth differences (the cubic's error, times about 40) stay
            // within float noise or a hundredth of the second differences
            // (the joint's own curvature, which the accelerations follow).
            bool fine = true;
            for (std::size_t j = 0; j < 6 && fine; ++j) {
                double curvature = 0.0;
                double fourth = 0.0;
                for (std::size_t i = 0; i <= count; ++i) {
                    const auto q = [&](std::size_t n) { return static_cast<double>(memo.nodes[n][j]); };
                    if (i > 0 && !(std::fabs(q(i) - q(i - 1)) <= MAX_NODE_STEP))
                        fine = false;
                    if (i >= 2)
                        curvature = std::max(curvature, std::fabs(q(i) - 2.0 * q(i - 1) + q(i - 2)));
                    if (i >= 4)
                        fourth = std::max(fourth,
                                          std::fabs(q(i) - 4.0 * q(i - 1) + 6.0 * q(i - 2) - 4.0 * q(i - 3) + q(i - 4)));
                }
                if (fourth > std::max(NODE_NOISE, NODE_SHARE * curvature))
                    fine = false;
            }
            if (fine) {
                memo.usable = true;
                return true;
            }
            if (count >= most)
                return false;
            // Twice as many: the nodes so far are every second one.
            memo.nodes.resize(2 * count + 1);
            for (std::size_t i = count + 1; i-- > 0;)
                memo.nodes[2 * i] = memo.nodes[i];
            count *= 2;
            for (std::size_t i = 1; i < count; i += 2)
                memo.nodes[i] = solve(i, count);
        }
    } catch (const std::exception&) {
        // The looks solve this blend's set-points themselves and meet the
        // failure where a set-point has it.
        return false;
    }
}

void PathGenerator_02Linear::BlendJointsAt(const BlendJoints& memo, float u, std::array<float, 9>& joints)
{
    // The cubic through the four nodes around u (at the ends, the first or
    // last four).
    const std::size_t count = memo.nodes.size() - 1;
    const double x = std::clamp(static_cast<double>(u), 0.0, 1.0) * static_cast<double>(count);
    const std::size_t i = std::min(static_cast<std::size_t>(x), count - 1);
    const std::size_t first = std::clamp<std::size_t>(i, 1, count - 2) - 1;
    const double f = x - static_cast<double>(first); // from node `first`, in node steps
    const double w0 = -(f - 1.0) * (f - 2.0) * (f - 3.0) / 6.0;
    const double w1 = f * (f - 2.0) * (f - 3.0) / 2.0;
    const double w2 = -f * (f - 1.0) * (f - 3.0) / 2.0;
    const double w3 = f * (f - 1.0) * (f - 2.0) / 6.0;
    for (std::size_t j = 0; j < joints.size(); ++j)
        joints[j] = static_cast<float>(w0 * memo.nodes[first][j] + w1 * memo.nodes[first + 1][j] +
                                       w2 * memo.nodes[first + 2][j] + w3 * memo.nodes[first + 3][j]);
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
        // The pose only: planning and sampling read no A, B, C.
        state.pose = kin.pose;
    }
}

Velkor::Kinematic::RobotKinematic& PathGenerator_02Linear::Kinematic() const
{
    if (!kinematic)
        throw std::logic_error("PGLinear: no kinematic assigned");
    return *kinematic;
}

} // namespace Velkor::Programs
