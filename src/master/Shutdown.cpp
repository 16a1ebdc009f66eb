#include "master/Shutdown.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <iostream>
#include <thread>
#include <utility>
#include <unistd.h>

#include "foundation/Log.h"
#include "foundation/StateSingleton.h"
#include "hardware/SystemShutdownHook.h"
#include "master/ProjectManager.h"
#include "master/RobotMaster.h"

namespace Velkor {

std::weak_ptr<ProjectManager> Shutdown::projectManager;
std::weak_ptr<RobotMaster> Shutdown::robotMaster;

namespace {

std::atomic<Shutdown::ExitRoutine> exitRoutine{&Shutdown::FlushAndExit};
std::atomic<Shutdown::CommandRunner> commandRunner{nullptr};
std::atomic<bool> startupSimulation{false};
// Set during start-up, run by the shutdown; both on the main thread.
std::function<void()> stopAppsStep;

// One step of the shutdown: a failure is logged so that the next step still runs.
template <typename Step>
void RunStep(const char* what, Step&& step)
{
    try {
        step();
    } catch (const std::exception& e) {
        Log::instance()->addInternal(Logging::ERROR, "Shutdown: could not %s: %s", what, e.what());
    } catch (...) {
        Log::instance()->addInternal(Logging::ERROR, "Shutdown: could not %s: unknown exception", what);
    }
}

// Stop, reset and settle of the robot. The motors go off before the reset:
// from here to the end of the process nothing powers a drive, so the reset
// only clears the errors and takes the measured joints as the targets.
void StopRobot(RobotMaster& master)
{
    RunStep("stop the program", [&master] { master.StopProgram(Programs::IPO::SHUTDOWN); });
    RunStep("switch the drives off", [&master] { master.SwitchOffDrives(); });
    RunStep("reset the robot", [&master] { master.Reset(); });
    // The product in float, truncated to whole milliseconds.
    const int settleMs = static_cast<int>(5.0f * static_cast<float>(master.m_cycleTimeMS));
    if (settleMs > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(settleMs));
    // The process ends without the master's end: the position log gets its last lines now.
    RunStep("end the position log", [&master] { master.StopPositionLogging(); });
}

// A shell command of the system steps; false when it could not be run.
bool RunCommand(const char* command)
{
    const Shutdown::CommandRunner runner = commandRunner.load();
    return (runner != nullptr ? runner(command) : std::system(command)) >= 0;
}

} // namespace

void Shutdown::Init(std::weak_ptr<ProjectManager> manager, std::weak_ptr<RobotMaster> master)
{
    projectManager = std::move(manager);
    robotMaster = std::move(master);
}

std::weak_ptr<ProjectManager> Shutdown::GetProjectManager() { return projectManager; }

void Shutdown::FlushAndExit(int exitCode)
{
    // The log lines still queued for the console and the log file, bounded:
    // a console that does not read must not hold the end.
    Log::instance()->Flush(Log::EXIT_FLUSH_TIMEOUT);
    std::cout.flush();
    std::cerr.flush();
    // Not fflush(nullptr): that waits for the lock of standard input, which the
    // console thread holds while it waits for a line.
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(exitCode);
}

void Shutdown::SetExitRoutine(ExitRoutine routine) { exitRoutine = routine != nullptr ? routine : &FlushAndExit; }

void Shutdown::SetCommandRunner(CommandRunner runner) { commandRunner = runner; }

void Shutdown::SetSimulation(bool simulation) { startupSimulation = simulation; }

void Shutdown::SetStopAppsStep(std::function<void()> step) { stopAppsStep = std::move(step); }

bool Shutdown::WriteConfiguration()
{
    const std::shared_ptr<RobotMaster> master = robotMaster.lock();
    if (!master) {
        Log::addError("Shutdown: Could not write configuration, no robot master");
        return true;
    }
    const std::shared_ptr<ProjectManager> manager = projectManager.lock();
    if (!manager) {
        Log::addError("Shutdown: Could not write configuration, no project manager");
        return true;
    }
    const std::string failure = manager->UpdateConfiguration(master, true);
    if (failure.empty())
        return true;
    // The last chance to save: what is lost is said, with the reason.
    constexpr std::string_view PREFIX = "Project file not saved: ";
    const std::string reason = failure.starts_with(PREFIX) ? failure.substr(PREFIX.size()) : failure;
    Log::instance()->addInternal(Logging::ERROR,
                                 "Shutdown: the project file \"%s\" was not saved, its unsaved changes are lost: %s",
                                 manager->GetProjectFile(), reason);
    return false;
}

bool Shutdown::ShutdownInternal(bool writeConfiguration)
{
    if (const std::shared_ptr<RobotMaster> master = robotMaster.lock())
        StopRobot(*master);
    if (stopAppsStep)
        RunStep("stop the apps", stopAppsStep);
    RunStep("store the persistent variables", [] { StateSingleton::m_Instance.WriteVariablesToStorage(true); });
    bool saved = true;
    if (writeConfiguration)
        RunStep("save the project", [&saved] {
            saved = false; // unless the save returns
            saved = WriteConfiguration();
        });
    // Last, whatever the steps before did: no drive is left powered.
    if (const std::shared_ptr<RobotMaster> master = robotMaster.lock())
        RunStep("switch the drives off", [&master] { master->SwitchOffDrives(); });
    return saved;
}

void Shutdown::EndProcess(int exitCode)
{
    exitRoutine.load()(exitCode);
    // An installed routine that returns still ends the process.
    FlushAndExit(exitCode);
}

void Shutdown::ShutdownSoftware(bool writeConfiguration)
{
    Log::addInfo("Software shutdown...");
    const bool saved = ShutdownInternal(writeConfiguration);
    Log::addInfo("Shutdown complete");
    EndProcess(saved ? 0 : 1);
}

bool Shutdown::InSimulation()
{
    if (startupSimulation.load())
        return true;
    const std::shared_ptr<RobotMaster> master = robotMaster.lock();
    return master && master->m_simulation;
}

void Shutdown::SystemShutdownSteps(bool writeConfiguration)
{
    Log::addInfo("Shutting down the system...");
    const bool saved = ShutdownInternal(writeConfiguration);
    if (InSimulation()) {
        Log::addWarn("System shutdown prevented due to simulation mode!");
    } else if (!RunCommand(POWER_OFF_COMMAND)) {
        Log::addError("Could not execute power-off");
    }
    EndProcess(saved ? 0 : 1);
}

void Shutdown::RestartSteps(const ShutdownRequest::Request& request)
{
    Log::addInfo("Rebooting the system...");
    const bool saved = ShutdownInternal(request.writeConfiguration);
    if (InSimulation()) {
        Log::addWarn("System shutdown prevented due to simulation mode!");
        EndProcess(saved ? 0 : 1);
    }
    if (!RunCommand(REBOOT_COMMAND))
        Log::addError("Could not execute reboot");
    // The controller goes on (the operating system ends it once the reboot
    // runs); a later request counts again.
    ShutdownRequest::Withdraw(request);
}

void Shutdown::ShutdownSystem(bool writeConfiguration) noexcept
{
    ShutdownRequest::RequestSystemShutdown(writeConfiguration);
}

void Shutdown::RestartSystem(bool writeConfiguration) noexcept
{
    ShutdownRequest::RequestRestart(writeConfiguration);
}

void Shutdown::InstallSystemShutdownHook()
{
    Hardware::SystemShutdownHook::Install([] { ShutdownSystem(true); });
}

void Shutdown::ServeRequest(const ShutdownRequest::Request& request)
{
    switch (request.kind) {
    case ShutdownRequest::NONE:
        return;
    case ShutdownRequest::SOFTWARE_SHUTDOWN:
        ShutdownSoftware(true);
    case ShutdownRequest::SYSTEM_SHUTDOWN:
        SystemShutdownSteps(request.writeConfiguration);
    case ShutdownRequest::RESTART:
        RestartSteps(request);
        return;
    case ShutdownRequest::EXIT:
        break;
    }
    EndProcess(request.exitCode);
}

} // namespace Velkor
