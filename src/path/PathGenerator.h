#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kinematics/RobotKinematic.h"
#include "path/PathCommand.h"

namespace DataTypes {
class RobotState;
} // namespace DataTypes

namespace Velkor::Programs {

// The planning half of a program interpreter: it takes the motion command
// about to run and the motion commands that follow it (the look-ahead window),
// plans one timed path from them on a short-lived thread of its own, and
// hands the control cycle one joint set-point per cycle from that path.
//
// Calling order (the owning interpreter): install errorCallback, assign
// kinematic (a private clone, owned from then on); Init and InitVelAcc
// whenever the limits are (re)loaded; per path SetFirstCmd, SetNextCmd for
// each following command, ComputePathStartThread; every cycle read the three
// flags and call GetJointPosition only while pathAvailable is set;
// SetPathUnavailable forces a new plan.
//
// Threads: the interpreter's thread (for the motion interpreter the control
// cycle) calls everything but ThreadPathGeneration and never waits: the
// window operations and ComputePathStartThread only try `mutex`,
// GetJointPosition and SetPathUnavailable take no lock. Only the planning
// thread waits for `mutex`, polling every 5 ms; ComputePath runs on it with
// `mutex` held. At most one planning thread exists per generator.
//
// Destruction (never on the cycle) waits for a running plan; a concrete
// generator calls WaitForPlanningThread() first in its own destructor, so
// that the plan never outlives the members it works on.
class PathGenerator {
public:
    using ErrorCallback = std::function<void(const std::string&)>;

    // Look-ahead limits: a configured value below 0 is taken as 0, one above
    // MAX_LOOK_AHEAD as MAX_LOOK_AHEAD (ERROR line).
    static constexpr int MAX_LOOK_AHEAD = 1000;

    // The empty window: lookAhead + 1 entries in each of the three vectors.
    explicit PathGenerator(int lookAhead);
    PathGenerator(const PathGenerator&) = delete;
    PathGenerator& operator=(const PathGenerator&) = delete;

    // ---- virtual operations, in slot order ----
    virtual ~PathGenerator();
    // Writes the nine joint set-points for path time tNextUs (µs since the
    // path's start), reports the command whose element is active and the path
    // time covered (µs); returns -1 while the path runs, else the successor
    // index of the window. Cycle thread; no lock, no allocation.
    virtual int GetJointPosition(std::int64_t tNowUs, std::int64_t tNextUs, std::int64_t cycleMs,
                                 const DataTypes::RobotState& current, double velocityLimit, float* joints,
                                 int& commandIndex, std::int64_t& advancedUs) = 0;
    // Motion limits: three arrays of nine (joint units per s, s², s³), the
    // cartesian (mm) and orientation (deg) limits per s, s², s³.
    virtual void InitVelAcc(const float* jointVel, const float* jointAcc, const float* jointAccInc, double cartVel,
                            double cartAcc, double cartAccInc, double oriVel, double oriAcc, double oriAccInc) = 0;
    virtual void Init(bool optimize, int slicingMs, bool quiet) = 0;
    // Opens a new window with command (its program index and successor).
    virtual void SetFirstCmd(std::shared_ptr<PathCommand> command, DataTypes::RobotState* start, int commandIndex,
                             int successorIndex) = 0;
    // Appends to the window; a full window logs ERROR "PathGen: Could not set
    // Position, look-ahead is limited to %d" and stays as it is. Throws
    // std::logic_error while a plan holds `mutex`.
    virtual void SetNextCmd(std::shared_ptr<PathCommand> command, int commandIndex, int successorIndex);
    // Plans the path of the window; planning thread, `mutex` held. Throws on
    // failure; the planning thread reports it.
    virtual void ComputePath() = 0;

    // ---- non-virtual operations ----
    // New limit (clamped as in the constructor); the three vectors take
    // limit + 1 entries, never fewer than commandCount. Throws
    // std::logic_error while a plan holds `mutex`.
    void SetLookAhead(int lookAhead);
    // Clears pathAvailable and pathError and empties the error text; a
    // running plan goes on. No lock of `mutex`; any thread.
    void SetPathUnavailable();
    // Starts one planning thread. Refused with an ERROR line while a plan
    // runs or another thread holds `mutex`. A thread that cannot be started
    // is reported like a failed plan. Never waits.
    void ComputePathStartThread();
    // The body of the planning thread.
    void ThreadPathGeneration();
    // A copy of the text of the last planning failure; empty when there is
    // none. Any thread; takes a small lock held only to copy or assign.
    std::string GetErrorText() const;

    // ---- fields ----
    int lookAhead;
    ErrorCallback errorCallback;
    std::unique_ptr<Velkor::Kinematic::RobotKinematic> kinematic;
    int commandCount = 0;
    std::vector<std::shared_ptr<PathCommand>> commands;
    std::vector<int> commandIndices;
    std::vector<int> successorIndices;
    bool quiet = true;
    bool debug = false;
    bool optimize = false;
    // Guards the window and everything the concrete generator plans.
    std::recursive_mutex mutex;
    // A planning thread has been started and has not finished with the generator.
    std::atomic<bool> computing{false};
    // A complete path may be sampled.
    std::atomic<bool> pathAvailable{false};
    // The last plan failed; the interpreter clears it after reporting.
    std::atomic<bool> pathError{false};

protected:
    // Locks `mutex` without waiting; throws std::logic_error "tried to define
    // new path but the pathgen is still running" when another thread holds it.
    std::unique_lock<std::recursive_mutex> LockWindow();
    // Throws std::invalid_argument "PathGen: no command given" for null.
    static void RequireCommand(const PathCommand* command);
    // Appends to the window while commandCount < lookAhead; false when full.
    bool AppendCommand(std::shared_ptr<PathCommand> command, int commandIndex, int successorIndex);
    // Starts the thread that runs ThreadPathGeneration; may throw.
    virtual std::thread StartPlanningThread();
    // Waits until the last planning thread has ended. Off the cycle only.
    void WaitForPlanningThread();

private:
    // Error text, flags, ERROR line and the callback of a failed plan.
    void ReportFailure(const std::string& logLine, const std::string& text);
    void SetErrorText(const std::string& text);

    mutable std::mutex errorTextMutex;
    std::string errorText;
    std::thread planningThread;
};

} // namespace Velkor::Programs
