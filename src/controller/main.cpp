// The controller's program: start-up from "StartUp.xml", the command line and
// the project, then the main loop on the main thread until the controller is
// ended. The process ends only through EndProcess, on the main thread.

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <functional>
#include <future>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "foundation/CycleNotices.h"
#include "foundation/FormatBounded.h"
#include "foundation/Log.h"
#include "foundation/OperationMode.h"
#include "foundation/ParseInteger.h"
#include "foundation/RealTimeMemory.h"
#include "foundation/RobotState.h"
#include "foundation/StateSingleton.h"
#include "foundation/SystemSupport.h"
#include "foundation/ThreadName.h"
#include "foundation/UserFramesSingleton.h"
#include "foundation/Version.h"
#include "path/PathGenerator.h"
#include "programs/ProgramElementTable.h"
#include "apps/AppManager.h"
#include "apps/CRIAppRegistryAdapter.h"
#include "apps/CommandApp.h"
#include "apps/ProjectAppList.h"
#include "camera/CameraManager.h"
#include "camera/RegisterCameraCommands.h"
#include "canopen/CanOpenProtocolBuilder.h"
#include "hardware/CrashStop.h"
#include "cri/CRIServer.h"
#include "cri/CRIServerManager.h"
#include "master/CommandTable.h"
#include "master/ConsoleReports.h"
#include "master/KeyboardInput.h"
#include "master/MainLoopSteps.h"
#include "master/ProjectManager.h"
#include "master/ProtocolBuilders.h"
#include "master/RobotMaster.h"
#include "master/Shutdown.h"
#include "master/ShutdownRequest.h"
#include "master/StartupConfig.h"
#include "plant/Display4DS.h"
#include "plant/ModbusServer.h"
#include "plant/MqttClient.h"

using namespace std::chrono_literals;
using namespace Velkor;

namespace {

// Stop request of the main loop (SIGTERM and the other ending signals): the
// loop ends without the shutdown steps; the end of the process still stops
// the drives and writes a queued project save.
std::atomic<bool> flagStop{false};
// Which signal arrived; the main loop logs it (a handler only stores). Of the
// ending signals the first one counts: a later one changes nothing, the end
// under way goes on.
std::atomic<bool> sigintReceived{false};
std::atomic<int> endingSignal{0};
// The shutdown steps being served save the project themselves (and say a
// failure); main thread.
std::atomic<bool> shutdownSaveRan{false};

// The master, for the end of the process; main thread.
std::weak_ptr<RobotMaster> processMaster;

// How long the end of the process waits for each server.
constexpr auto SERVER_STOP_TIMEOUT = 2s;
// The Modbus listener notices a stop within its 1 s wait at the latest.
constexpr auto MODBUS_STOP_TIMEOUT = 1500ms;
constexpr auto PASS_SLEEP = 25ms;
constexpr auto PUBLICATION_GAP = 1ms;
// A serious failure is shown and logged this often (its passes keep the
// publication's period); the CAN bridge mode's passes pause this long.
constexpr auto FAILURE_PASS_SLEEP = 2000ms;
constexpr auto CAN_CONNECT_PAUSE = 1000ms;
constexpr int CAN_CONNECT_ATTEMPTS = 5;

// The ports searched for the front-panel display when the configured one
// gives none: VELKOR_DISPLAY_PORTS when set (paths apart by ':', empty for
// none: a machine whose serial devices are no display's, as in the test
// suites), else the usual ones.
std::vector<std::string> DisplayCandidatePorts()
{
    const char* text = std::getenv("VELKOR_DISPLAY_PORTS");
    if (text == nullptr)
        return Display4DS::DefaultCandidatePorts();
    std::vector<std::string> ports;
    std::string_view rest(text);
    while (!rest.empty()) {
        const std::size_t end = std::min(rest.find(':'), rest.size());
        if (end > 0)
            ports.emplace_back(rest.substr(0, end));
        rest.remove_prefix(std::min(end + 1, rest.size()));
    }
    return ports;
}

} // namespace

// ---- process-wide objects of the start-up module (static initialisation) ----
// Opens nothing until Connect; searches DisplayCandidatePorts().
Display4DS disp(DisplayCandidatePorts());
// Its reader thread starts here, before main.
KeyboardInput keys;
// The merged jog values handed to the master each pass; main thread.
std::array<float, 9> jogValues{};

// Writes the project file when a save is queued. Only once the project was
// read (Shutdown::Init); never throws. A save that fails is said (ERROR,
// naming the file and that its unsaved changes are lost) unless the shutdown
// steps' own save ran before: they have said it, this is their retry.
void SaveQueuedConfiguration()
{
    const std::shared_ptr<RobotMaster> master = processMaster.lock();
    const std::shared_ptr<ProjectManager> manager = Shutdown::GetProjectManager().lock();
    if (!master || !manager)
        return;
    try {
        if (shutdownSaveRan.load())
            manager->UpdateConfiguration(master, true);
        else
            (void)Shutdown::WriteConfiguration();
    } catch (const std::exception& e) {
        Log::instance()->addInternal(Logging::ERROR, "Could not save the project before the end: %s", e.what());
    } catch (...) {
        Log::addError("Could not save the project before the end: unknown exception");
    }
}

// The only way the process ends: stop the drives (the bus keeps its clock
// meanwhile, bounded), stop the servers, hold and stop the control cycle,
// flush the standard streams, _exit. Main thread. Detached threads
// (console, clients) end with the process; no static destructor runs.
[[noreturn]] void EndProcess(int exitCode)
{
    // No Modbus coil command (a reset, the motors on) starts from here on;
    // the one under way ends with the Modbus server's stop below.
    (void)Modbus::ModbusServer::Instance()->EndCoilOperations(std::chrono::milliseconds(0));
    // Whatever ends the process (a signal, the console's exit, a shutdown,
    // a fatal start-up, an exception), no drive is left powered by a master
    // that is gone.
    if (const std::shared_ptr<RobotMaster> master = processMaster.lock()) {
        try {
            (void)master->StopDevicesForExit(RobotMaster::EXIT_STOP_BOUND);
        } catch (const std::exception& e) {
            Log::instance()->addInternal(Logging::ERROR, "Could not stop the drives before the end: %s", e.what());
        } catch (...) {
            Log::addError("Could not stop the drives before the end: unknown exception");
        }
    }
    // Servers in this order, each bounded: the CRI server; then the app
    // registry with its gRPC server; the Modbus listener.
    try {
        if (!CRIServerManager::Instance().Stop(SERVER_STOP_TIMEOUT))
            Log::addError("CRI server did not stop within 2 s");
    } catch (const std::exception& e) {
        Log::instance()->addInternal(Logging::ERROR, "CRI server did not stop: %s", e.what());
    } catch (...) {
        Log::addError("CRI server did not stop: unknown exception");
    }
    // The app registry's end: its server, then every app's executables get
    // SIGTERM. On a thread of its own, so that a stuck end cannot hold the
    // process; after the bound the process ends without it.
    try {
        if (Apps::AppManager* apps = Apps::AppManager::ExistingInstance()) {
            std::packaged_task<void()> end([apps] {
                SetThreadName(ThreadNames::SERVERS_END);
                apps->EndProcessSteps();
            });
            std::future<void> ended = end.get_future();
            std::thread(std::move(end)).detach();
            if (ended.wait_for(SERVER_STOP_TIMEOUT) == std::future_status::ready)
                ended.get();
            else
                Log::addError("App registry did not stop within 2 s");
        }
    } catch (const std::exception& e) {
        Log::instance()->addInternal(Logging::ERROR, "App registry did not stop: %s", e.what());
    } catch (...) {
        Log::addError("App registry did not stop: unknown exception");
    }
    // The listener and a coil command under way end within one bound.
    Modbus::ModbusServer* const modbus = Modbus::ModbusServer::Instance();
    const auto modbusDeadline = std::chrono::steady_clock::now() + MODBUS_STOP_TIMEOUT;
    modbus->Stop();
    const bool listenerEnded = modbus->WaitForListenerEnd(MODBUS_STOP_TIMEOUT);
    const auto modbusLeft = std::max(modbusDeadline - std::chrono::steady_clock::now(),
                                     std::chrono::steady_clock::duration::zero());
    if (!modbus->EndCoilOperations(std::chrono::duration_cast<std::chrono::milliseconds>(modbusLeft)) ||
        !listenerEnded)
        Log::addError("Modbus: The server did not stop within 1.5 s");
    // With the servers stopped no client changes the configuration any more:
    // a change whose deferred save is still queued (a client's "SetCamera"
    // just before a SIGTERM) is written now. After a shutdown that saved,
    // nothing is queued and nothing is written.
    SaveQueuedConfiguration();
    if (const std::shared_ptr<RobotMaster> master = processMaster.lock()) {
        master->HoldCycle();
        if (master->m_timer)
            master->m_timer->Stop();
    }
    // With the cycle stopped no plan is posted any more: the interpreters'
    // planning threads finish what they plan and end before the process does.
    Velkor::Programs::PathGenerator::EndAllPlanningThreads();
    // A user frame copied by the last cycles is still on its way to the file.
    if (!UserFramesSingleton::Instance().FlushStorage(SERVER_STOP_TIMEOUT))
        Log::addError("User frames were not written to their file within 2 s");
    Shutdown::FlushAndExit(exitCode);
}

// Zeroes the jog values of every source and the merged ones. Main thread.
void ResetJogValues()
{
    keys.ResetJogValues();
    disp.ResetJogValues();
    CRIServerManager::Instance().CallResetJogValues();
    jogValues.fill(0.0f);
}

// Requests the orderly software shutdown, which the main loop runs at the
// top of its next pass. Any thread; the master argument is not used.
void ShutdownApplication(std::shared_ptr<RobotMaster>)
{
    Log::addInfo("Shutdown requested...");
    ShutdownRequest::RequestSoftwareShutdown();
}

// Only flags: the main loop logs and runs the shutdown at the top of its next pass.
void SIGINT_Handler(int)
{
    sigintReceived.store(true);
    ShutdownRequest::RequestSoftwareShutdown();
}

// SIGTERM and every other signal that would end the process where it stands
// (a closed terminal's SIGHUP, SIGQUIT, SIGUSR1, ...): the main loop ends at
// its next test and the end of the process stops the drives. Only flags.
void SIGTERM_Handler(int signalNumber)
{
    int none = 0;
    endingSignal.compare_exchange_strong(none, signalNumber);
    flagStop.store(true, std::memory_order_release);
}

namespace {

bool InstallSignalHandler(int signalNumber, void (*handler)(int))
{
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    return sigaction(signalNumber, &action, nullptr) == 0;
}

// "SIGHUP", "SIGRTMIN+3", ...: the name a line gives a signal.
std::string SignalName(int signalNumber)
{
    if (signalNumber >= SIGRTMIN && signalNumber <= SIGRTMAX)
        return "SIGRTMIN+" + std::to_string(signalNumber - SIGRTMIN);
    const char* name = ::sigabbrev_np(signalNumber);
    return name != nullptr ? std::string("SIG") + name : "signal " + std::to_string(signalNumber);
}

// The signals besides SIGINT and SIGTERM whose default action ends the
// process (with or without a core) and that may come from outside while it
// runs: each ends it as SIGTERM does. Not SIGPIPE (ignored), not the crash
// signals (their own stop), not SIGTRAP (a debugger's). The realtime signals
// follow.
constexpr int ENDING_SIGNALS[] = {SIGHUP,  SIGQUIT, SIGUSR1, SIGUSR2,   SIGALRM, SIGVTALRM, SIGPROF,
                                  SIGXCPU, SIGXFSZ, SIGPOLL, SIGSTKFLT, SIGPWR,  SIGSYS};

// Installs the ending handler for each ending signal that still has its
// default action: a library that handles one itself keeps it.
void InstallEndingSignalHandlers()
{
    std::vector<int> signals(std::begin(ENDING_SIGNALS), std::end(ENDING_SIGNALS));
    for (int n = SIGRTMIN; n <= SIGRTMAX; ++n)
        signals.push_back(n);
    for (const int signalNumber : signals) {
        struct sigaction current {};
        if (sigaction(signalNumber, nullptr, &current) != 0 || current.sa_handler != SIG_DFL ||
            (current.sa_flags & SA_SIGINFO) != 0)
            continue;
        if (!InstallSignalHandler(signalNumber, &SIGTERM_Handler))
            Log::addError("Could not install " + SignalName(signalNumber) + " signal handler");
    }
}

struct Controller {
    std::shared_ptr<RobotMaster> master;
    std::shared_ptr<Cloud::MqttClient> cloud;
    std::shared_ptr<ProjectManager> projectManager;
};

// The first port the app service tries: VELKOR_APP_SERVICE_PORT when it
// holds a port number (several controllers on one machine, as the test
// suites run them), else the default.
int AppServicePort()
{
    const char* text = std::getenv("VELKOR_APP_SERVICE_PORT");
    if (text == nullptr)
        return Apps::AppManager::DEFAULT_SERVICE_PORT;
    const std::optional<int> port = StringUtils::ParseInteger<int>(text);
    return port && *port >= 1 && *port <= 65535 ? *port : Apps::AppManager::DEFAULT_SERVICE_PORT;
}

// Start-up steps 4 to 36 (1 to 3 are main's own).
Controller StartUp(const Configuration::StartupConfig& config, int argc, char** argv)
{
    // The maker's motor modules on the board's CAN link "can0".
    ProtocolBuilders::Register(ProtocolBuilders::Family::KelmCAN, ProtocolBuilders::KelmCanBuilder());
    ProtocolBuilders::Register(ProtocolBuilders::Family::CANopen, CanOpenProtocolBuilder());
    // The program elements "Camera" and "CameraTrigger".
    Camera::RegisterCameraCommands();
    // The modules' shutdown request only posts a system shutdown for the main loop.
    Shutdown::InstallSystemShutdownHook();
    // A crash stops the drives by the frames their owners keep ready.
    Hardware::CrashStop::Install();

    PrintPlatformInfo();
    PrintAvailableFeatures();
    PrintCommandLineArguments(argc, argv);
    config.PrintConfiguration();
    Log::addInfo("");

    Controller controller;
    controller.master = std::make_shared<RobotMaster>(config.m_velocitySetting, config.m_simulation);
    processMaster = controller.master;
    // Also without Shutdown::Init (a failed project read): "-s" never reboots
    // or powers the machine off.
    Shutdown::SetSimulation(config.m_simulation);
    RobotMaster& master = *controller.master;
    controller.cloud = std::make_shared<Cloud::MqttClient>(controller.master);
    StateSingleton::m_Instance.m_OperationMode = operationMode::Normal;

    const std::filesystem::path root = std::filesystem::current_path();
    StateSingleton::m_Instance.m_RootPath = root;
    UserFramesSingleton::SetRootPath(root / "Data");
    Log::addInfo("");

    controller.projectManager =
        std::make_shared<ProjectManager>(std::string(ProjectManager::PROJECTS_FOLDER) + config.m_projectFile);
    ProjectManager& projectManager = *controller.projectManager;
    // The camera manager is never destroyed: the pointer does not own it.
    Camera::CameraManager* const cameras = Camera::CameraManager::Instance();
    cameras->SetProjectManager(controller.projectManager);
    projectManager.SetCameraManager(std::shared_ptr<Camera::ICameraManager>(cameras, [](Camera::ICameraManager*) {}));
    projectManager.SetCloud(controller.cloud);
    // The reader sets the server's port and limit. The singleton is never
    // destroyed: the pointer does not own it.
    projectManager.SetModbusServer(
        std::shared_ptr<Modbus::IModbusServer>(Modbus::ModbusServer::Instance(), [](Modbus::IModbusServer*) {}));
    const int projectResult = projectManager.ReadProjectFile(controller.master);

    // The robot configuration's dead zone; without one the display keeps its own.
    if (master.m_jogBias)
        Display4DS::jogBias = *master.m_jogBias;
    disp.Connect(master.m_displayPort);

    CRIServerManager& cri = CRIServerManager::Instance();
    cri.Init(controller.master, controller.projectManager, controller.cloud, config.m_criPort,
             config.m_autodetectPort);
    cri.SetCameraManager(projectManager.GetCameraManager());
    // Set before the listener runs, which tests it at once.
    cri.SetStopWhenUnused(config.m_stopWhenUnused);
    cri.Start();

    Modbus::ModbusServer* const modbus = Modbus::ModbusServer::Instance();
    modbus->Init(controller.master, controller.projectManager);
    // The cycle takes the external axes' velocities from the holding registers.
    master.SetExternalJointVelocitySource(modbus);
    if (projectManager.m_modbusEnabled.load())
        modbus->Start();

    if (projectResult == 0) {
        if (config.m_debug)
            master.EnableDebugMode(true);
        if (config.m_ignoreReferencing || config.m_simulation)
            master.SetReferencingMandatory(false);
        std::this_thread::sleep_for(50ms);

        Log::addInfo("");
        Log::addInfo("");
        Log::addInfo("********************* APPS *********************************");
        Apps::AppManager& apps = Apps::AppManager::Instance();
        apps.LoadApps();
        // Program elements "App" call app functions; installed before the first program load.
        Programs::ProgramElementTable::SetCreator(
            "App", [&apps](Programs::IPO&) { return std::make_shared<Programs::CommandApp>(apps); });
        apps.StartGrpcServer(
            "0.0.0.0", AppServicePort(),
            [&master](DataTypes::RobotState& state) { return master.UpdateRobotState(state); },
            [&master](std::uint64_t lastSeen) { return master.WaitForNewRobotState(lastSeen); },
            [&master](std::string_view name) { return master.m_programMemory.GetVariable(name); });
        // The project lists the apps users enabled, also after the shutdown stopped them.
        projectManager.SetAppManager(std::make_shared<Apps::ProjectAppList>(apps));
        apps.m_ProjectSaveCallback = [projectManager = controller.projectManager] {
            projectManager->QueueUpdateProjectFile();
        };
        apps.m_RegisterAppCallback = [&cri](const std::string& name) { cri.CallRegisterApp(name); };
        apps.m_UnregisterAppCallback = [&cri](const std::string& name) { cri.CallUnregisterApp(name); };
        cri.SetAppRegistry(std::make_shared<Apps::CRIAppRegistryAdapter>(apps));
        for (const auto& [name, entry] : projectManager.GetApps()) {
            if (entry.enabled)
                apps.EnableApp(name);
            if (const std::shared_ptr<Apps::App> app = apps.GetApp(name))
                app->SetSplitScreen(entry.splitscreen);
        }
        // The control cycle applies the variable writes of apps once per tick.
        master.SetProgramMemoryUpdateHook(
            [&apps](Programs::ProgramMemory& memory) { apps.UpdateProgramMemory(memory); });
        // Each applied write is reported to the CRI clients: the writes wait
        // while the cycle's hand-over has no room for their reports.
        apps.SetReportRoom([&cri] { return cri.CycleVariableRoom(); });
        Shutdown::SetStopAppsStep([&apps] { apps.StopAllApps(); });
        std::this_thread::sleep_for(500ms);

        Log::addInfo("");
        Log::addInfo("");
        Log::addInfo("");
        Log::addInfo("********************* PERSISTENT VARIABLES *********************************");
        Log::addInfo("");
        StateSingleton::m_Instance.ReadVariablesFromStorage();
        Log::addInfo("");

        PrintErrorCodes();
        KeyboardInput::PrintHelp();
        jogValues.fill(0.0f);
        StateSingleton::DisplayAndServerSetMessage("Velkor " + Version::GetVersionMajorMinorPatch());

        master.FinishInit();

        master.m_ipo.OffsetReset();
        if (!projectManager.m_programFile.empty())
            master.m_ipo.LoadProgramAsync(projectManager.m_programFile, false);
        master.m_override = projectManager.m_overridePercent;
        master.m_ipo.m_ReplayMode = projectManager.m_programRepeat ? Programs::IPO::REPEAT : Programs::IPO::SINGLE;

        if (!projectManager.m_logicFile.empty()) {
            // Loaded on this thread, so the start never meets a load in progress.
            master.m_logicIpo.OffsetReset();
            master.m_logicIpo.LoadProgramSynchronous(projectManager.m_logicFile, false);
            master.m_logicIpo.m_ReplayMode = Programs::IPO::REPEAT;
            if (master.m_logicIpo.IsProgramLoaded())
                master.m_logicIpo.Start();
        }

        Shutdown::Init(controller.projectManager, controller.master);
        Log::addInfo("");
        if (master.m_simulation)
            master.EnableMotors(true);
    }

    flagStop.store(false, std::memory_order_release);
    if (!InstallSignalHandler(SIGINT, &SIGINT_Handler))
        Log::addError("Could not install SIGINT signal handler");
    if (!InstallSignalHandler(SIGTERM, &SIGTERM_Handler))
        Log::addError("Could not install SIGTERM signal handler");
    InstallEndingSignalHandlers();
    return controller;
}

// Serves a shutdown request; returns only when none is pending.
void ServeShutdownRequest()
{
    const ShutdownRequest::Request request = ShutdownRequest::Pending();
    if (request.kind == ShutdownRequest::SOFTWARE_SHUTDOWN && sigintReceived.load())
        Log::addInfo("SIGINT received.");
    if (request.kind == ShutdownRequest::SOFTWARE_SHUTDOWN ||
        ((request.kind == ShutdownRequest::SYSTEM_SHUTDOWN || request.kind == ShutdownRequest::RESTART) &&
         request.writeConfiguration))
        shutdownSaveRan = true;
    // An exit runs EndProcess, the installed exit routine.
    Shutdown::ServeRequest(request);
    shutdownSaveRan = false; // a reboot that runs later: the controller goes on
}

// A serious-failure pass: the failure shown and logged when it is new or
// FAILURE_PASS_SLEEP after it was last (with the deferred saves while a
// client is there), a jog a client holds refused with a message once per
// press; the stop and close the cycle asked of the main loop is served.
// The pass then pauses as a normal one, so STATUS keeps its period.
void FailurePass(Controller& controller, std::chrono::steady_clock::time_point& shownAt, bool& jogRefused)
{
    RobotMaster& master = *controller.master;
    CRIServerManager& cri = CRIServerManager::Instance();
    const auto now = std::chrono::steady_clock::now();
    const CRIServerManager::Connection active = cri.GetActiveServer();
    if (shownAt == std::chrono::steady_clock::time_point() || now - shownAt >= FAILURE_PASS_SLEEP) {
        shownAt = now;
        const std::string reason = StateSingleton::m_Instance.GetSeriousFailReason();
        StateSingleton::DisplayAndServerSetMessage(StringUtils::FormatBounded(512, "ERROR: %s", reason.c_str()));
        Log::addFatal(reason);
        if (active) {
            controller.projectManager->UpdateConfiguration(controller.master, false);
            master.UpdateConfiguration();
        }
    }
    JogArray held{};
    if (active)
        active->GetJogValues(held);
    const bool jogging = std::any_of(held.begin(), held.end(), [](float value) { return value != 0.0f; });
    if (jogging && !jogRefused)
        StateSingleton::DisplayAndServerSetMessage("Cannot jog, serious failure");
    jogRefused = jogging;
    master.ServeDisconnectRequest();
    std::this_thread::sleep_for(PASS_SLEEP);
}

// The main loop; returns when flagStop ends it.
void RunMainLoop(Controller& controller)
{
    RobotMaster& master = *controller.master;
    ProjectManager& projectManager = *controller.projectManager;
    CRIServerManager& cri = CRIServerManager::Instance();
    DataTypes::RobotState state;
    int connectAttemptsLeft = CAN_CONNECT_ATTEMPTS;
    static int slowCnt = PASS_COUNTER_START;
    std::chrono::steady_clock::time_point failureShownAt{};
    bool failureJogRefused = false;
    CommandTable commands(master, {
                                      &ResetJogValues,
                                      [&projectManager] { projectManager.QueueUpdateProjectFile(); },
                                      [&controller] { ShutdownApplication(controller.master); },
                                  });

    for (;;) {
        // What announced a shutdown ("PLC: Shutdown") reaches the clients
        // and the display before the shutdown begins.
        if (ShutdownRequest::Pending().kind != ShutdownRequest::NONE) {
            // The cycle hands its lines and messages over (the PLC's among them).
            CycleNotices::Deliver();
            disp.update();
            cri.SendServerMessages();
            cri.CallSendServerMessage();
        }
        ServeShutdownRequest();
        if (flagStop.load(std::memory_order_acquire)) {
            if (const int signalNumber = endingSignal.load())
                Log::addInfo(SignalName(signalNumber) + " received.");
            return;
        }
        WriteRequestedCanDump(*master.m_protocol);
        master.ServeDisconnectRequest();
        CycleNotices::Deliver();
        // The control cycle's statistics copy this cached value; it never reads the file.
        Hardware::SystemSupport::RefreshCPUTemperature();

        disp.update();
        master.UpdateRobotState(state);

        cri.CallSetCurrentPos(state);
        cri.CallPublishData();
        std::this_thread::sleep_for(PUBLICATION_GAP);
        cri.CallSendServerMessage();
        std::this_thread::sleep_for(PUBLICATION_GAP);
        cri.CallPublishLogMessage();

        const operationMode mode = StateSingleton::m_Instance.m_OperationMode.load();
        if (mode == operationMode::SeriousFail) {
            FailurePass(controller, failureShownAt, failureJogRefused);
            continue;
        }
        failureShownAt = {};
        if (mode == operationMode::CANBridge) {
            StateSingleton::DisplayAndServerSetMessage("CAN Bridge Mode");
            Log::addInfo("CAN Bridge Mode");
            std::this_thread::sleep_for(FAILURE_PASS_SLEEP);
            continue;
        }

        // A bus start that waits for its nodes runs beside the main loop:
        // the clients' publication keeps its period meanwhile.
        if (!master.m_protocol->Connecting() && !master.m_protocol->GetConnectionStatus() &&
            connectAttemptsLeft > 0) {
            Log::addInfo("***************** Connecting CAN bus... ******************");
            --connectAttemptsLeft;
            master.m_protocol->StartConnect(master.m_simulation ? std::chrono::milliseconds(0) : CAN_CONNECT_PAUSE);
        }

        disp.SetValues(state);

        const CRIServerManager::Connection active = cri.GetActiveServer();
        std::function<void(JogArray&)> clientJog;
        if (active)
            clientJog = [&active](JogArray& values) { active->GetJogValues(values); };
        jogValues = MergeJogValues(keys.m_jogValues.Get(), disp.m_jogValues.Get(), clientJog);
        master.SetJogValues(jogValues);

        PendingCommand criCommand;
        if (active) {
            const auto taken = active->TakePendingCommand();
            criCommand = {taken.code, taken.integer, taken.number};
        }
        const PendingCommand consoleCommand = keys.m_command.Take();
        const PendingCommand displayCommand = disp.GetCommand();
        const PendingCommand command = SelectCommand(criCommand, consoleCommand, displayCommand);
        if (command.code != 0)
            commands.Execute(command, state);

        switch (AdvancePassCounter(slowCnt)) {
        case PeriodicWork::SAVES: {
            projectManager.UpdateConfiguration(controller.master, false);
            master.UpdateConfiguration();
            const std::shared_ptr<Camera::ICameraManager> cameras = projectManager.GetCameraManager();
            PrintStatusLine(master, state, cameras.get());
            break;
        }
        case PeriodicWork::STATISTICS:
            PrintRobotStateFrequencyStatus(master);
            PrintHardwareStatus(master, state);
            StateSingleton::m_Instance.WriteVariablesToStorage();
            break;
        case PeriodicWork::NONE:
            break;
        }

        std::this_thread::sleep_for(PASS_SLEEP);
    }
}

} // namespace

int main(int argc, char** argv)
{
    // This thread's own name (ps -L); the command line stays "velkor ...".
    SetThreadName(ThreadNames::MAIN);
    // Memory freed by any thread goes back to the system, with the memory
    // locked or not; nor does a crowd of clients leave an arena per thread.
    SetUpAllocator();
    // A reader that goes away (a console piped into "tee", a client, an app's
    // pipe) is an error of the write that meets it, handled there; it never
    // ends the controller.
    std::signal(SIGPIPE, SIG_IGN);
    Shutdown::SetExitRoutine(&EndProcess);
    Log::addInfo("****************** Velkor robot control ******************");
    Log::addInfo(Version::GetVersionMajorMinorPatch());
    Log::addInfo("");

    Controller controller;
    try {
        Configuration::StartupConfig config;
        config.ReadFromFile(Configuration::StartupConfig::FILE_NAME);
        if (!config.ReadFromCommandlineArgs(argc, argv))
            EndProcess(0); // help, version or "-w": the log files stay as they are
        // The controller starts: the log files rotate, and the entries so far
        // go into the new one.
        Log::instance()->StartFileLog();
        // No page of the control cycle is faulted in or paged out during a tick.
        LockProcessMemory();
        controller = StartUp(config, argc, argv);
    } catch (const std::exception& e) {
        Log::instance()->StartFileLog();
        Log::instance()->addInternal(Logging::FATAL, "Exception during initialization: %s", e.what());
        EndProcess(255);
    } catch (...) {
        Log::instance()->StartFileLog();
        Log::addFatal("Exception during initialization: unknown exception");
        EndProcess(255);
    }

    try {
        RunMainLoop(controller);
    } catch (const std::exception& e) {
        Log::instance()->addInternal(Logging::FATAL, "MAIN LOOP EXCEPTION: %s", e.what());
        std::cerr << "Exception in Main Loop: " << e.what() << std::endl;
        EndProcess(255);
    } catch (...) {
        Log::addFatal("MAIN LOOP EXCEPTION: unknown exception");
        std::cerr << "Exception in Main Loop: unknown exception" << std::endl;
        EndProcess(255);
    }
    Log::addInfo("Velkor: Exiting...");
    EndProcess(0);
}
