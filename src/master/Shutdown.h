#pragma once

#include <functional>
#include <memory>

#include "master/ShutdownRequest.h"

namespace Velkor {

class ProjectManager;
class RobotMaster;

// The orderly end of the controller: stop the running program, reset the
// robot, let the control cycle settle, stop the apps, store the persistent
// variables, save a queued project change, then end the process through the
// installed exit routine; a system shutdown then powers the machine off, a
// restart reboots it (neither outside simulation). main initialises it with
// weak references to the project manager and the master, so that neither is
// kept alive by it.
//
// Threads: requesters only set the ShutdownRequest (ShutdownSystem and
// RestartSystem post one and return at once); the main loop serves the first
// request on the main thread (ServeRequest), which ends the process, except
// after a reboot was issued or failed: then the restart's request is
// withdrawn and the controller goes on. Init, SetSimulation, SetExitRoutine,
// SetCommandRunner and SetStopAppsStep run on the main thread during
// start-up, before any request can be served. Every step but the exit may
// block (sleeps, file writes, the shell command).
class Shutdown {
public:
    // How the process ends: never returns. The default is FlushAndExit.
    using ExitRoutine = void (*)(int exitCode);
    // Runs a shell command and answers as std::system does: negative when the
    // command could not be run. The default is std::system.
    using CommandRunner = int (*)(const char* command);

    static constexpr const char* REBOOT_COMMAND = "systemctl reboot";
    static constexpr const char* POWER_OFF_COMMAND = "systemctl poweroff";

    // Writes the queued log lines (Log::Flush, bounded), flushes standard
    // output and error and ends the process at once with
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
    // Installs the runner of the reboot and power-off commands; nullptr
    // restores the default.
    static void SetCommandRunner(CommandRunner runner);
    // The start-up's simulate flag: with it set the machine is never
    // rebooted or powered off, with or without a master.
    static void SetSimulation(bool simulation);
    // Installs the step that stops the apps (the app registry lies above this
    // library); empty: none. Main thread, during start-up.
    static void SetStopAppsStep(std::function<void()> step);

    // Saves a queued project change now (the project manager's forced check:
    // nothing is written when no save is queued). Without master or project
    // manager: an ERROR line, nothing else. False when a queued change could
    // not be written: then an ERROR line names the project file and the reason.
    static bool WriteConfiguration();
    // The common steps, each on its own: with the master, stop the program
    // (reason SHUTDOWN), reset, wait five cycle times; then the installed
    // stop-apps step; then store the persistent variables, even when they
    // were written less than 300 s ago; with writeConfiguration,
    // WriteConfiguration. A step that throws is logged (ERROR) and the next
    // one runs; nothing is thrown. False when the project save failed (a
    // queued change is lost).
    static bool ShutdownInternal(bool writeConfiguration);
    // "Software shutdown...", the common steps, "Shutdown complete", then the
    // exit routine with 0, or with 1 when the project save failed (as the
    // other shutdowns that end the process). Main thread (the main loop's
    // shutdown request).
    [[noreturn]] static void ShutdownSoftware(bool writeConfiguration);
    // Post a system-shutdown or a restart request for the main loop and
    // return at once; ignored after an earlier request. Any thread, the
    // control cycle included: lock-free, never block or allocate.
    static void ShutdownSystem(bool writeConfiguration) noexcept;
    static void RestartSystem(bool writeConfiguration) noexcept;
    // Points the hardware's system-shutdown hook at ShutdownSystem(true).
    // Start-up, before the control cycle runs.
    static void InstallSystemShutdownHook();
    // Runs a request on the main thread:
    //  - software shutdown: ShutdownSoftware;
    //  - system shutdown: "Shutting down the system...", the common steps;
    //    in simulation "System shutdown prevented due to simulation mode!"
    //    (WARN), else the power-off command ("Could not execute power-off",
    //    ERROR, when it cannot be run); then the exit routine with 0;
    //  - restart: "Rebooting the system...", the common steps; in simulation
    //    the same warning and the exit routine with 0; else the reboot
    //    command ("Could not execute reboot", ERROR, when it cannot be run),
    //    then the request is withdrawn and it returns;
    //  - exit: the exit routine with the request's code.
    // Returns for NONE and after a restart's reboot.
    static void ServeRequest(const ShutdownRequest::Request& request);

private:
    [[noreturn]] static void EndProcess(int exitCode);
    // The master runs in simulation, or the start-up's simulate flag is set.
    static bool InSimulation();
    [[noreturn]] static void SystemShutdownSteps(bool writeConfiguration);
    static void RestartSteps(const ShutdownRequest::Request& request);

    static std::weak_ptr<ProjectManager> projectManager;
    static std::weak_ptr<RobotMaster> robotMaster;
};

} // namespace Velkor
