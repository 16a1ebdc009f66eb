#include "master/Shutdown.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <exception>
#include <functional>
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
// Set during start-up, run by the shutdown; both on the main thread.
std::function<void()> stopAppsStep;

// The apps end before the variables and the project are saved; a failure is
// logged so that the saves still run.
void StopApps()
{
    if (!stopAppsStep)
        return;
    try {
        stopAppsStep();
    } catch (const std::exception& e) {
        Log::instance()->addInternal(Logging::ERROR, "Shutdown: could not stop the apps: %s", e.what());
    } catch (...) {
        Log::addError("Shutdown: could not stop the apps: unknown exception");
    }
}

// Stop, reset and settle of the robot; a failure is logged so that the saves
// still run.
void StopRobot(RobotMaster& master)
{
    try {
        master.StopProgram(Programs::IPO::SHUTDOWN);
        master.Reset();
    } catch (const std::exception& e) {
        Log::instance()->addInternal(Logging::ERROR, "Shutdown: could not stop and reset the robot: %s", e.what());
    } catch (...) {
        Log::addError("Shutdown: could not stop and reset the robot: unknown exception");
    }
    // The product in float, truncated to whole milliseconds.
    const int settleMs = static_cast<int>(5.0f * static_cast<float>(master.m_cycleTimeMS));
    if (settleMs > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(settleMs));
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
    std::cout.flush();
    std::cerr.flush();
    // Not fflush(nullptr): that waits for the lock of standard input, which the
    // console thread holds while it waits for a line.
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(exitCode);
}

void Shutdown::SetExitRoutine(ExitRoutine routine) { exitRoutine = routine != nullptr ? routine : &FlushAndExit; }

void Shutdown::SetStopAppsStep(std::function<void()> step) { stopAppsStep = std::move(step); }

void Shutdown::WriteConfiguration()
{
    const std::shared_ptr<RobotMaster> master = robotMaster.lock();
    if (!master) {
        Log::addError("Shutdown: Could not write configuration, no robot master");
        return;
    }
    const std::shared_ptr<ProjectManager> manager = projectManager.lock();
    if (!manager) {
        Log::addError("Shutdown: Could not write configuration, no project manager");
        return;
    }
    manager->UpdateConfiguration(master, true);
}

void Shutdown::ShutdownInternal(bool writeConfiguration)
{
    if (const std::shared_ptr<RobotMaster> master = robotMaster.lock())
        StopRobot(*master);
    StopApps();
    StateSingleton::m_Instance.WriteVariablesToStorage(true);
    if (writeConfiguration)
        WriteConfiguration();
}

void Shutdown::ShutdownSoftware(bool writeConfiguration)
{
    Log::addInfo("Software shutdown...");
    ShutdownInternal(writeConfiguration);
    Log::addInfo("Shutdown complete");
    exitRoutine.load()(0);
    // An installed routine that returns still ends the process.
    FlushAndExit(0);
}

void Shutdown::ShutdownSystem(bool writeConfiguration) noexcept
{
    ShutdownRequest::RequestSystemShutdown(writeConfiguration);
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
        ShutdownSoftware(request.writeConfiguration);
    case ShutdownRequest::EXIT:
        break;
    }
    exitRoutine.load()(request.exitCode);
    FlushAndExit(request.exitCode);
}

} // namespace Velkor
