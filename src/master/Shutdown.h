#pragma once

#include <functional>
#include <memory>

#include "master/ShutdownRequest.h"

namespace Velkor {

class ProjectManager;
class RobotMaster;

// The orderly end of the controller: stop the running program, reset the
// robot, let the control cycle settle, store the persistent variables, save a
// queued project change, then end the process through the installed exit
// routine. main initialises it with weak references to the project manager
// and the master, so that neither is kept alive by it.
//
// Threads: requesters only set the ShutdownRequest (ShutdownSystem posts one);
// the main loop runs the one shutdown on the main thread (ServeRequest), which
// then ends the process. Init
// and SetExitRoutine run on the main thread during start-up, before any
// request can be served. Every step but the exit may block (sleeps, file writes).
class Shutdown {
public:
    // How the process ends: never returns. The default is FlushAndExit.
    using ExitRoutine = void (*)(int exitCode);

    // Flushes standard output and error and ends the process at once with
    // exitCode (_exit: no static destructor runs while detached threads may
    // still use what they would destroy). Any thread.
    [[noreturn]] static void FlushAndExit(int exitCode);

    // Stores both references, replacing earlier ones.
    static void Init(std::weak_ptr<ProjectManager> projectManager, std::weak_ptr<RobotMaster> robotMaster);
    // A copy of the stored project-manager reference (the CRI server reaches
    // the project manager through it).
    static std::weak_ptr<ProjectManager> GetProjectManager();
    // Installs the routine that ends the process; nullptr restores the default.
    static void SetExitRoutine(ExitRoutine routine);
    // Installs the step that stops the apps (the app registry lies above this
    // library); empty: none. Main thread, during start-up.
    static void SetStopAppsStep(std::function<void()> step);

    // Saves a queued project change now (the project manager's forced check:
    // nothing is written when no save is queued). Without master or project
    // manager: an ERROR line, nothing else.
    static void WriteConfiguration();
    // The common steps: with the master, stop the program (reason SHUTDOWN),
    // reset and wait five cycle times (a failure there is logged and the
    // steps go on); then the installed stop-apps step (a failure is logged);
    // then store the persistent variables, even when they were written less
    // than 300 s ago; with writeConfiguration, WriteConfiguration.
    // Exceptions of the two saves pass to the caller.
    static void ShutdownInternal(bool writeConfiguration);
    // "Software shutdown...", the common steps, "Shutdown complete", then the
    // exit routine with 0. Main thread (the main loop's shutdown request).
    [[noreturn]] static void ShutdownSoftware(bool writeConfiguration);
    // Posts a system-shutdown request for the main loop and returns at once;
    // ignored after an earlier request. Any thread, the control cycle
    // included: lock-free, never blocks or allocates. The main loop runs it
    // with the software shutdown's steps (writeConfiguration passed on).
    static void ShutdownSystem(bool writeConfiguration) noexcept;
    // Points the hardware's system-shutdown hook at ShutdownSystem(true).
    // Start-up, before the control cycle runs.
    static void InstallSystemShutdownHook();
    // Runs a request on the main thread: a software or system shutdown, or
    // the exit routine with the request's code. Returns only for NONE.
    static void ServeRequest(const ShutdownRequest::Request& request);

private:
    static std::weak_ptr<ProjectManager> projectManager;
    static std::weak_ptr<RobotMaster> robotMaster;
};

} // namespace Velkor
