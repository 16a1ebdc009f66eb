#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <semaphore>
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
// plans one timed path from them on a planning thread of its own, and hands
// the control cycle one joint set-point per cycle from that path.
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
// `mutex` held. At most one plan runs per generator.
//
// The planning thread is started with the generator and sleeps until
// ComputePathStartThread posts a plan to it (a semaphore: the cycle neither
// waits nor allocates). It ends, and is joined, when the generator goes or
// when EndAllPlanningThreads ends every generator's thread before the process
// ends. Destruction (never on the cycle) waits for a running plan; a concrete
// generator calls EndPlanningThread() first in its own destructor, so that
// the plan never outlives the members it works on.
class PathGenerator {
public:
    using ErrorCallback = std::function<void(const std::string&)>;

    // Look-ahead limits: a configured value below 0 is taken as 0, one above
    // MAX_LOOK_AHEAD as MAX_LOOK_AHEAD (ERROR line).
    static constexpr int MAX_LOOK_AHEAD = 1000;

    // The empty window: lookAhead + 1 entries in each of the three vectors;
    // starts the planning thread (one that cannot be started is logged at
    // ERROR and tried again by the next ComputePathStartThread).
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
    // Posts one plan to the planning thread. Refused with an ERROR line while
    // a plan runs or another thread holds `mutex`. When the generator's
    // planning thread could not be started it tries again; a thread that
    // cannot be started, or one that has been ended, is reported like a
    // failed plan ("PathGen: Could not start compute thread: ..."). Never
    // waits; allocates only when it starts a thread.
    void ComputePathStartThread();
    // One plan, as the planning thread runs it: waits for `mutex` (polling),
    // clears the flags, runs ComputePath and reports its failure.
    void ThreadPathGeneration();
    // Ends and joins the planning thread of every generator alive; a
    // generator then plans no more (ComputePathStartThread reports it). For
    // the end of the process, once the control cycle has stopped: a plan
    // running or posted is finished first. Never on the cycle or a planning
    // thread.
    static void EndAllPlanningThreads();
    // A copy of the text of the last planning failure; empty when there is
    // none. Any thread; takes a small lock held only to copy or assign.
    std::string GetErrorText() const;
    // The kinematic error code of the last planning failure when a kinematic
    // exception caused it (a target outside the joint limits or out of
    // reach); 0 for any other failure and when there is none. Any thread;
    // never blocks or allocates.
    int GetErrorCode() const;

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
    // Starts a thread that runs body; the generator's one way to start its
    // planning thread. May throw (std::system_error).
    using ThreadStarter = std::function<std::thread(std::function<void()>)>;
    PathGenerator(int lookAhead, ThreadStarter starter);

    // Locks `mutex` without waiting; throws std::logic_error "tried to define
    // new path but the pathgen is still running" when another thread holds it.
    std::unique_lock<std::recursive_mutex> LockWindow();
    // Throws std::invalid_argument "PathGen: no command given" for null.
    static void RequireCommand(const PathCommand* command);
    // Appends to the window while commandCount < lookAhead; false when full.
    bool AppendCommand(std::shared_ptr<PathCommand> command, int commandIndex, int successorIndex);
    // Ends the planning thread after the plan running or posted and joins
    // it; the generator plans no more. Idempotent. Off the cycle only.
    void EndPlanningThread();

private:
    class Generators;

    // Error text, flags, ERROR line and the callback of a failed plan.
    void ReportFailure(const std::string& logLine, const std::string& text, int kinematicCode = 0);
    void SetErrorText(const std::string& text);
    // The planning thread's body: one plan per post until it is ended.
    void PlanningLoop();
    // Starts the planning thread; threadMutex held. May throw.
    void StartThreadLocked();
    // Tries to start a missing planning thread from ComputePathStartThread;
    // false, reported like a failed plan, when it cannot.
    bool StartMissingThread();

    mutable std::mutex errorTextMutex;
    std::string errorText;
    // Set before pathError, so that a reader seeing pathError sees the code.
    std::atomic<int> errorCode{0};

    enum class ThreadState { NOT_STARTED, RUNNING, ENDED };
    ThreadStarter threadStarter;
    // Guards the start and the end of planningThread; never taken on the
    // cycle (ComputePathStartThread only tries it).
    std::mutex threadMutex;
    std::thread planningThread;
    std::atomic<ThreadState> threadState{ThreadState::NOT_STARTED};
    // Set before the last post: the planning thread leaves its loop.
    std::atomic<bool> endRequested{false};
    // One release per posted plan, one for the end.
    std::counting_semaphore<> wake{0};
};

} // namespace Velkor::Programs
