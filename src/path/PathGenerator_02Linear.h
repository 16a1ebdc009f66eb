#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "foundation/RobotState.h"
#include "path/PathCommand.h"
#include "path/PathElement.h"
#include "path/PathElementSpline.h"
#include "path/PathGenerator.h"

namespace Velkor::Programs {

// The path generator of the interpreters. A window holds joint-space commands
// only or cartesian commands only; each command becomes one main element
// (joint move, line or arc), every corner between two of them is cut by a
// blend spline, and the elements are laid end to end on one time axis:
// n commands give M0, B1, M1, …, Bn−1, Mn−1 (2n − 1 elements; a blend carries
// the command it leads into).
//
// Units: path times µs (std::int64_t) towards the interpreter, ms (double)
// on the path's time axis, ms (float) inside an element; lengths mm, angles
// deg, joint values in their joint units.
//
// Threads as PathGenerator. Sampling (GetJointPosition) reads elements,
// endTimes and the kinematic without a lock while pathAvailable is set, and
// allocates nothing on its normal path.
class PathGenerator_02Linear : public PathGenerator {
public:
    // Sampling tries: the first evaluation and this many slower retries.
    static constexpr int SPEED_RETRIES = 10;

    // Smoothing distances at 100 % smoothing (mm, joint units).
    PathGenerator_02Linear(float smoothDistCart, float smoothDistJoint, int lookAhead);
    ~PathGenerator_02Linear() override;

    // The joint set-point for path time tNextUs (see PathGenerator). The
    // tool's speed over one cycle against current is held to velocityLimit
    // (mm/s; below 0 no limit) by sampling at most SPEED_RETRIES times
    // earlier; advancedUs is the path time reached (the truncation of the
    // sampled step in µs). Errors: ERROR line and std::runtime_error.
    int GetJointPosition(std::int64_t tNowUs, std::int64_t tNextUs, std::int64_t cycleMs,
                         const DataTypes::RobotState& current, double velocityLimit, float* joints,
                         int& commandIndex, std::int64_t& advancedUs) override;
    // Copies the limits (narrowed to float); unless quiet, logs them at INFO.
    void InitVelAcc(const float* jointVel, const float* jointAcc, const float* jointAccInc, double cartVel,
                    double cartAcc, double cartAccInc, double oriVel, double oriAcc, double oriAccInc) override;
    // Stores optimize and quiet (slicingMs is not used); unless quiet, logs
    // "PGLinear: Optimize: %d LookAhead: %d".
    void Init(bool optimize, int slicingMs, bool quiet) override;
    // Opens a new window (drops the old path) and hands the start's target
    // joints to the kinematic. std::logic_error while a plan holds `mutex`;
    // a null command or start std::invalid_argument.
    void SetFirstCmd(std::shared_ptr<PathCommand> command, DataTypes::RobotState* start, int commandIndex,
                     int successorIndex) override;
    // Offers the next command: one of the other kind closes the window for
    // good; a full window logs ERROR "PGLinear::Could not set Position,
    // look-ahead is limited". std::logic_error while a plan holds `mutex`.
    void SetNextCmd(std::shared_ptr<PathCommand> command, int commandIndex, int successorIndex) override;
    // Plans the window; sets pathAvailable as its last step.
    void ComputePath() override;

    // Empties elements and endTimes; waits (after an ERROR line) when another
    // thread holds `mutex`.
    void DeleteElements();
    // The recursive worker of GetJointPosition: samples t1Ms (ms on the
    // path's time axis) from element on; true when t1Ms lies beyond the path.
    // dtMs returns the step actually sampled, elementOut the element reached.
    bool CalculatePosition(const DataTypes::RobotState& current, int element, double t0Ms, double t1Ms,
                           double cycleMs, double velocityLimit, float* joints, int& elementOut, double& dtMs,
                           int triesLeft) const;
    // Cartesian (type 1): joints of the state's pose into its target joints;
    // else the pose of its target joints into the state's pose. The state's
    // A, B, C are not written: neither planning nor sampling reads them.
    void TransformPosition(PathCommand::CommandType type, DataTypes::RobotState& state) const;

    float smoothDistCart;
    float smoothDistJoint;
    std::array<float, 9> jointVel{};
    std::array<float, 9> jointAcc{};
    std::array<float, 9> jointAccInc{};
    float cartVel = 0.0f;
    float cartAcc = 0.0f;
    float cartAccInc = 0.0f;
    float oriVel = 0.0f;
    float oriAcc = 0.0f;
    float oriAccInc = 0.0f;
    std::vector<std::shared_ptr<PathElement>> elements;
    // End of element k on the path's time axis (ms).
    std::vector<double> endTimes;
    int currentElement = 0;
    DataTypes::RobotState startState;
    PathCommand::CommandType firstCommandType = PathCommand::Cartesian;
    bool windowClosed = false;

private:
    // What a window command asks for, read once per plan.
    struct WindowMove {
        DataTypes::RobotState target;
        float velocity = 0.0f; // mm/s, or a fraction of the joint maxima
        float accFactor = 0.0f;
        float smoothing = 0.0f; // cut distance at the corner after the command
    };

    // The kinematic; std::logic_error when none has been assigned.
    Velkor::Kinematic::RobotKinematic& Kinematic() const;
    // Asks each window command for its target and motion settings.
    std::vector<WindowMove> ReadWindow();
    // Refuses, with the kinematic's exception, a target outside the joint
    // limits or out of reach of the inverse kinematics.
    void CheckTargets(const std::vector<WindowMove>& moves);
    // What a cartesian blend is built from (see BuildPath).
    struct BlendInputs {
        float speedBefore = 0.0f;
        float speedAfter = 0.0f;
        char roundedBefore = 0;
        char rounded = 0;
        char roundedAfter = 0;
        bool operator==(const BlendInputs&) const = default;
    };
    // Of the last build of the plan, by corner.
    std::vector<BlendInputs> builtBlends;
    // What a cartesian main element is built from besides its command (see
    // BuildPath), and the cut start and end its geometry gave.
    struct MainInputs {
        float speed = 0.0f;
        bool roundedBefore = false;
        bool roundedAfter = false;
        bool operator==(const MainInputs&) const = default;
    };
    struct BuiltMain {
        bool built = false;
        MainInputs inputs;
        DataTypes::RobotState start;
        DataTypes::RobotState cutEnd;
    };
    // Of the last build of the plan, by move.
    std::vector<BuiltMain> builtMains;
    // Builds and times the elements. rounded[i]: the corner before move i
    // is cut by a blend (else both moves stop there); speed[i] scales move
    // i's velocities (accelerations by its square, jerks by its cube).
    void BuildPath(const std::vector<WindowMove>& moves, const std::vector<char>& rounded,
                   const std::vector<float>& speed);
    // A cartesian move whose travel does not lead (a reorientation, or a
    // move of the external axes) is not cut: its corners are cleared in
    // rounded. True when one was.
    bool KeepCornersOfStillMoves(std::vector<char>& rounded) const;
    // Samples each blend and reorientation through the kinematic and lowers
    // the speed of the moves where a joint velocity or acceleration, the
    // orientation speed or (in a blend) the tool speed of its faster
    // neighbour would be exceeded. A corner that would need its neighbours
    // slowed to less than half is not rounded at all: they stop there
    // instead (rounded). True when something changed.
    // checked keeps, per element, what its last look found and what the
    // path looked like there: an element whose neighbourhood did not change
    // since is not sampled again.
    struct LimitRatios;
    struct CheckedElement;
    struct MeasureScratch;
    bool LowerSpeedsOverLimits(const std::vector<WindowMove>& moves, std::vector<float>& speed,
                               std::vector<char>& rounded, std::vector<CheckedElement>& checked,
                               MeasureScratch& scratch) const;
    // Largest ratios to their limits of the joint velocities and
    // accelerations, the orientation speed and the tool speed (travelLimit,
    // mm/s; 0: not measured) on the planned path from `from` to `to` (ms):
    // first from set-points at a coarse step, and then from set-points at the
    // close step (a closeStride-th of it) around the coarse steps that come
    // near a limit (where the coarse look is over a limit already, near its
    // largest ratio); all 0 when the coarse look stays well below every
    // limit. The close set-points get joints only where the joint ratios
    // call for them, poses elsewhere; a cartesian blend's joints come from
    // its nodes (BlendJoints).
    struct LimitRatios {
        double velocity = 0.0;
        double acceleration = 0.0;
        double orientation = 0.0;
        double travel = 0.0;
    };
    struct CheckedElement {
        bool measured = false;
        std::size_t firstMove = 0; // speeds[0] and rounded[0] are those of this move
        std::vector<float> speeds;
        std::vector<char> rounded;
        LimitRatios ratios;
        // Looked at in the last round: the span was solved on the path as
        // it was then built.
        bool lookedAtLast = false;
    };
    // The joints along a cartesian blend's curve: solved once per curve (its
    // control points) at evenly spread curve parameters (nodes), so
    // that every look at the blend in a plan, whatever its speeds, takes its
    // joints from the cubic through the four nodes around a parameter.
    // Not usable when a node cannot be solved or a joint moves far between
    // two nodes (another branch or turn of the solution): the looks solve
    // each set-point then.
    struct BlendJoints {
        bool built = false;
        bool usable = false;
        std::array<DataTypes::Vector3, 16> controlPoints{};
        std::vector<std::array<float, 9>> nodes;
    };
    // Builds memo's nodes for blend unless they were built for its control
    // points already; whether they are usable. A node that cannot be solved
    // makes them unusable (its exception is not passed on).
    bool BlendNodesUsable(const PathElementSpline& blend, BlendJoints& memo) const;
    // The joints at curve parameter u from usable nodes.
    static void BlendJointsAt(const BlendJoints& memo, float u, std::array<float, 9>& joints);
    // Buffers of MeasureRatios, kept through a plan, and the joints along
    // its blends (by element / 2).
    struct MeasureScratch {
        std::vector<BlendJoints> blendJoints;
        std::vector<char> nodesAsked; // by element: 0 not yet, 1 not usable, 2 usable
        std::vector<const PathElementSpline*> blends; // by element: the cartesian blends
        std::vector<std::array<float, 9>> q;
        std::vector<DataTypes::Matrix44> poses;
        std::vector<char> sampled;
        std::vector<LimitRatios> coarse;
        std::vector<char> nearJoints;
        std::vector<char> nearPoses;
        std::vector<char> closeJoints;
        std::vector<char> closePoses;
        DataTypes::RobotState state;
    };
    // closeStride: close steps per coarse step.
    LimitRatios MeasureRatios(double from, double to, double travelLimit, std::size_t closeStride,
                              MeasureScratch& scratch) const;
    // Samples the whole of a cartesian path at a coarse step (ReachShare in
    // the source): a pose out of reach throws the kinematic's exception.
    // solved[k]: the limit checks already solved element k on this path (a
    // blend at its nodes, else its span every coarse step).
    void CheckReach(const std::vector<char>& solved) const;
    // The joints (and pose) of the planned path at tMs, mapped as sampling does.
    void PathStateAt(double tMs, DataTypes::RobotState& pos) const;
    // The element at tMs (the last one beyond the path) and tMs on its own
    // time axis (clamped to it).
    std::size_t ElementAt(double tMs) const;
    float LocalTime(std::size_t k, double tMs) const;
};

} // namespace Velkor::Programs
