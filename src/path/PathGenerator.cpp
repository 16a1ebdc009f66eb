/*
 * Keeps a window of motion commands and passes it to one long-lived worker, which plans it through
 * the virtual ComputePath. Callers fill the window under `mutex`; a start request then sets
 * `computing` and releases the semaphore, and the worker wakes, takes the same mutex, plans, and
 * clears `computing` last. Outcomes travel back through atomic flags, an atomic code and a
 * separately locked error text. A second mutex covers starting and ending the worker, and a
 * process-wide registry lets all workers be ended together.
 */
#include "path/PathGenerator.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "foundation/Log.h"
#include "foundation/StateSingleton.h"
#include "kinematics/KinematicError.h"
#include "foundation/ThreadName.h"

namespace Velkor::Programs {

namespace {

constexpr auto PLANNING_POLL_INTERVAL = std::chrono::milliseconds(5);

int ClampLookAhead(int lookAhead)
{
    const int clamped = std::clamp(lookAhead, 0, PathGenerator::MAX_LOOK_AHEAD);
    if (clamped != lookAhead)
        Log::instance()->addInternal(Logging::ERROR, "PathGen: look-ahead %d out of range 0 to %d, using %d",
                                     lookAhead, PathGenerator::MAX_LOOK_AHEAD, clamped);
    return clamped;
}

} // namespace

// Every generator alive, for EndAllPlanningThreads. Never destroyed, so that
// generators destroyed during the process's own teardown still find it.
class PathGenerator::Generators {
public:
    static void Add(PathGenerator* generator)
    {
        Registry& registry = Instance();
        const std::lock_guard<std::mutex> lock(registry.mutex);
        registry.generators.push_back(generator);
    }
    static void Remove(PathGenerator* generator)
    {
        Registry& registry = Instance();
        const std::lock_guard<std::mutex> lock(registry.mutex);
        std::erase(registry.generators, generator);
    }
    static void EndAll()
    {
        Registry& registry = Instance();
        // Held across all the joins: a destructor on another thread blocks in Remove until this
        // loop is done, so no pointer in the list dangles meanwhile.
        const std::lock_guard<std::mutex> lock(registry.mutex);
        for (PathGenerator* generator : registry.generators)
            generator->EndPlanningThread();
    }

private:
    struct Registry {
        std::mutex mutex;
        std::vector<PathGenerator*> generators;
    };
    static Registry& Instance()
    {
        static Registry* const registry = new Registry;
        return *registry;
    }
};

PathGenerator::PathGenerator(int lookAhead_)
    : PathGenerator(lookAhead_, [](std::function<void()> body) {
          // The new thread names itself before entering body, because body returns only when
          // planning ends.
          return std::thread([body = std::move(body)] {
              SetThreadName(ThreadNames::PATH_PLANNER);
              body();
          });
      })
{
}

PathGenerator::PathGenerator(int lookAhead_, ThreadStarter starter)
    : lookAhead(ClampLookAhead(lookAhead_))
    , commands(static_cast<std::size_t>(lookAhead) + 1)
    , commandIndices(static_cast<std::size_t>(lookAhead) + 1, 0)
    , successorIndices(static_cast<std::size_t>(lookAhead) + 1, 0)
    , threadStarter(std::move(starter))
{
    Generators::Add(this);
    const std::lock_guard<std::mutex> lock(threadMutex);
    try {
        // The worker may start before a derived constructor has run, since it only sleeps on
        // `wake` and reaches the virtual ComputePath after the first post.
        StartThreadLocked();
    } catch (const std::exception& e) {
        Log::instance()->addInternal(Logging::ERROR, "PathGen: Could not start compute thread: %s", e.what());
    }
}

PathGenerator::~PathGenerator()
{
    // Joins before unregistering; an EndAll in between finds the thread no longer joinable and
    // returns at once.
    EndPlanningThread();
    Generators::Remove(this);
}

void PathGenerator::SetNextCmd(std::shared_ptr<PathCommand> command, int commandIndex, int successorIndex)
{
    RequireCommand(command.get());
    const auto lock = LockWindow();
    if (!AppendCommand(std::move(command), commandIndex, successorIndex))
        Log::instance()->addInternal(Logging::ERROR, "PathGen: Could not set Position, look-ahead is limited to %d",
                                     lookAhead);
}

void PathGenerator::SetLookAhead(int newLookAhead)
{
    const auto lock = LockWindow();
    lookAhead = ClampLookAhead(newLookAhead);
    // Commands already in the window survive a lower limit: with five held and a new limit of 2,
    // the size is max(3, 5) = 5, and further appends are refused.
    const std::size_t size = std::max(static_cast<std::size_t>(lookAhead) + 1,
                                      static_cast<std::size_t>(std::max(commandCount, 0)));
    commands.resize(size);
    commandIndices.resize(size, 0);
    successorIndices.resize(size, 0);
}

void PathGenerator::SetPathUnavailable()
{
    pathAvailable = false;
    pathError = false;
    SetErrorText({});
    errorCode = 0;
}

void PathGenerator::ComputePathStartThread()
{
    static const char* const ALREADY_RUNNING =
        "PathGen: Could not start compute thread, already running. This should never happen.";
    std::unique_lock<std::recursive_mutex> lock(mutex, std::try_to_lock);
    // `computing` is tested as well as the lock because `mutex` is free between the post and the
    // moment the worker takes it.
    if (!lock.owns_lock() || computing) {
        Log::addError(ALREADY_RUNNING);
        return;
    }
    if (threadState != ThreadState::RUNNING && !StartMissingThread())
        return;
    // Must precede the release: a worker that woke and found `computing` false would skip the plan
    // and go back to sleep.
    computing = true;
    optimize = StateSingleton::m_Instance.m_PathOptimize.load();
    wake.release();
}

void PathGenerator::ThreadPathGeneration()
{
    computing = true;
    {
        std::unique_lock<std::recursive_mutex> lock(mutex, std::defer_lock);
        // The worker can wake while ComputePathStartThread still holds `mutex`, so a failed first
        // attempt is normal.
        while (!lock.try_lock())
            std::this_thread::sleep_for(PLANNING_POLL_INTERVAL); // resumed after a signal
        pathAvailable = false;
        pathError = false;
        SetErrorText({});
        errorCode = 0;
        try {
            // Success is published by ComputePath itself through pathAvailable; only failures are
            // recorded here.
            ComputePath();
        } catch (const Kinematic::KinematicException& e) {
            ReportFailure(std::string("Exception during path generation: ") + e.what(), e.what(), e.GetErrorCode());
        } catch (const std::invalid_argument& e) {
            // Handlers are tried in order, so this one has to stand before std::exception, its
            // base class.
            ReportFailure(std::string("Invalid argument during path generation: ") + e.what(), e.what());
        } catch (const std::exception& e) {
            ReportFailure(std::string("Exception during path generation: ") + e.what(), e.what());
        } catch (...) {
            ReportFailure("Exception during path generation: unknown exception", "unknown exception");
        }
    }
    // After the unlock: the last access to the generator, which the next
    // start and the destructor rely on.
    computing = false;
}

void PathGenerator::EndAllPlanningThreads()
{
    Generators::EndAll();
}

std::string PathGenerator::GetErrorText() const
{
    const std::lock_guard<std::mutex> lock(errorTextMutex);
    return errorText;
}

int PathGenerator::GetErrorCode() const
{
    return errorCode.load();
}

std::unique_lock<std::recursive_mutex> PathGenerator::LockWindow()
{
    // The mutex is recursive, so a thread that already holds it gets through. The caller must keep
    // the returned lock for as long as it touches the window.
    std::unique_lock<std::recursive_mutex> lock(mutex, std::try_to_lock);
    if (!lock.owns_lock())
        throw std::logic_error("tried to define new path but the pathgen is still running");
    return lock;
}

void PathGenerator::RequireCommand(const PathCommand* command)
{
    if (command == nullptr)
        throw std::invalid_argument("PathGen: no command given");
}

bool PathGenerator::AppendCommand(std::shared_ptr<PathCommand> command, int commandIndex, int successorIndex)
{
    // With a look-ahead of 3, slots 0 to 2 can be filled and a fourth command is refused; with 0,
    // nothing can be appended.
    if (commandCount < 0 || commandCount >= lookAhead || static_cast<std::size_t>(commandCount) >= commands.size())
        return false;
    const auto slot = static_cast<std::size_t>(commandCount);
    commands[slot] = std::move(command);
    commandIndices[slot] = commandIndex;
    successorIndices[slot] = successorIndex;
    ++commandCount;
    return true;
}

void PathGenerator::EndPlanningThread()
{
    const std::lock_guard<std::mutex> lock(threadMutex);
    // Set even when no thread exists, so that StartMissingThread cannot start one later.
    threadState = ThreadState::ENDED;
    if (!planningThread.joinable())
        return;
    // The flag goes up before the release, so the wake-up it causes finds it. A repeated call
    // returns above, as a joined or detached thread is not joinable.
    endRequested = true;
    wake.release();
    if (planningThread.get_id() == std::this_thread::get_id())
        planningThread.detach(); // ended from its own plan: it leaves after that plan
    else
        planningThread.join();
}

void PathGenerator::PlanningLoop()
{
    // A plan posted before the end is still carried out: its poster set
    // `computing` before the post.
    for (;;) {
        // With a plan posted and then the end, the count is 2: the first pass plans and clears
        // `computing`, the second sees endRequested and returns.
        wake.acquire();
        if (computing)
            ThreadPathGeneration();
        else if (endRequested)
            return;
    }
}

void PathGenerator::StartThreadLocked()
{
    planningThread = threadStarter([this] { PlanningLoop(); });
    threadState = ThreadState::RUNNING;
}

bool PathGenerator::StartMissingThread()
{
    std::string reason = "planning has ended";
    {
        // Only tried, since EndPlanningThread holds this mutex while it joins, which can last a
        // whole plan. A failed try is reported with the default reason.
        std::unique_lock<std::mutex> lock(threadMutex, std::try_to_lock);
        if (lock.owns_lock() && threadState == ThreadState::NOT_STARTED) {
            try {
                StartThreadLocked();
                return true;
            } catch (const std::exception& e) {
                reason = e.what();
            }
        }
    }
    const std::string text = "PathGen: Could not start compute thread: " + reason;
    ReportFailure(text, text);
    return false;
}

void PathGenerator::ReportFailure(const std::string& logLine, const std::string& text, int kinematicCode)
{
    Log::addError(logLine);
    SetErrorText(text);
    // The default argument of 0 also wipes the code of an earlier kinematic failure.
    errorCode = kinematicCode;
    pathAvailable = false;
    // The report goes out before the step learns of the failure: the clients
    // hear it before the program stops, whose stop then says nothing more.
    if (errorCallback) {
        // An exception let out of the callback would skip setting pathError and, on the worker,
        // leave `computing` set.
        try {
            errorCallback("PathGen ERROR: " + text);
        } catch (const std::exception& e) {
            Log::instance()->addInternal(Logging::ERROR, "PathGen: error callback failed: %s", e.what());
        } catch (...) {
            Log::addError("PathGen: error callback failed: unknown exception");
        }
    }
    pathError = true;
}

void PathGenerator::SetErrorText(const std::string& text)
{
    const std::lock_guard<std::mutex> lock(errorTextMutex);
    errorText = text;
}

} // namespace Velkor::Programs
