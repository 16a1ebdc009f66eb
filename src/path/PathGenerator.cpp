#include "path/PathGenerator.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "foundation/Log.h"
#include "foundation/StateSingleton.h"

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

PathGenerator::PathGenerator(int lookAhead_)
    : lookAhead(ClampLookAhead(lookAhead_))
    , commands(static_cast<std::size_t>(lookAhead) + 1)
    , commandIndices(static_cast<std::size_t>(lookAhead) + 1, 0)
    , successorIndices(static_cast<std::size_t>(lookAhead) + 1, 0)
{
}

PathGenerator::~PathGenerator()
{
    WaitForPlanningThread();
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
}

void PathGenerator::ComputePathStartThread()
{
    static const char* const ALREADY_RUNNING =
        "PathGen: Could not start compute thread, already running. This should never happen.";
    std::unique_lock<std::recursive_mutex> lock(mutex, std::try_to_lock);
    if (!lock.owns_lock() || computing) {
        Log::addError(ALREADY_RUNNING);
        return;
    }
    computing = true;
    optimize = StateSingleton::m_Instance.m_PathOptimize.load();
    try {
        std::thread started = StartPlanningThread();
        // The thread before it cleared `computing` as its last access to the
        // generator: it needs no one to wait for it.
        if (planningThread.joinable())
            planningThread.detach();
        planningThread = std::move(started);
    } catch (const std::exception& e) {
        computing = false;
        const std::string text = std::string("PathGen: Could not start compute thread: ") + e.what();
        ReportFailure(text, text);
    }
}

void PathGenerator::ThreadPathGeneration()
{
    computing = true;
    {
        std::unique_lock<std::recursive_mutex> lock(mutex, std::defer_lock);
        while (!lock.try_lock())
            std::this_thread::sleep_for(PLANNING_POLL_INTERVAL); // resumed after a signal
        pathAvailable = false;
        pathError = false;
        SetErrorText({});
        try {
            ComputePath();
        } catch (const std::invalid_argument& e) {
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

std::string PathGenerator::GetErrorText() const
{
    const std::lock_guard<std::mutex> lock(errorTextMutex);
    return errorText;
}

std::unique_lock<std::recursive_mutex> PathGenerator::LockWindow()
{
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
    if (commandCount < 0 || commandCount >= lookAhead || static_cast<std::size_t>(commandCount) >= commands.size())
        return false;
    const auto slot = static_cast<std::size_t>(commandCount);
    commands[slot] = std::move(command);
    commandIndices[slot] = commandIndex;
    successorIndices[slot] = successorIndex;
    ++commandCount;
    return true;
}

std::thread PathGenerator::StartPlanningThread()
{
    return std::thread([this] { ThreadPathGeneration(); });
}

void PathGenerator::WaitForPlanningThread()
{
    if (planningThread.joinable() && planningThread.get_id() != std::this_thread::get_id())
        planningThread.join();
}

void PathGenerator::ReportFailure(const std::string& logLine, const std::string& text)
{
    Log::addError(logLine);
    SetErrorText(text);
    pathAvailable = false;
    pathError = true;
    if (!errorCallback)
        return;
    try {
        errorCallback("PathGen ERROR: " + text);
    } catch (const std::exception& e) {
        Log::instance()->addInternal(Logging::ERROR, "PathGen: error callback failed: %s", e.what());
    } catch (...) {
        Log::addError("PathGen: error callback failed: unknown exception");
    }
}

void PathGenerator::SetErrorText(const std::string& text)
{
    const std::lock_guard<std::mutex> lock(errorTextMutex);
    errorText = text;
}

} // namespace Velkor::Programs
