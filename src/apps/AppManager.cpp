/*
 * Keeps the installed apps by name, loads them from their folders under Data/Apps, starts and
 * stops them, and carries program variables from clients into the program memory. A variable write
 * is checked and queued by SetVariables, applied in the control tick by UpdateProgramMemory, which
 * does not wait for the queue's lock, and freed by the release thread, so that used queue entries
 * are not freed in the tick. m_AppsMutex guards the app map and the project list, m_PendingMutex
 * the two write lists, m_ReleaseMutex the flags of the release thread. EndProcessSteps takes down
 * the server, then the release thread, then the apps.
 */
#include "apps/AppManager.h"
#include "apps/GrpcLogWatch.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <system_error>

#include "apps/GrpcUtils.h"
#include "cri/CRIMessage.h"
#include "foundation/Filesystem.h"
#include "foundation/Log.h"
#include "foundation/UUID.h"
#include "foundation/VariableName.h"
#include "programs/ProgramMemory.h"
#include "foundation/ThreadName.h"

namespace Velkor::Apps {

namespace fs = std::filesystem;

namespace {

// The directory's last component in double quotes, with a backslash before
// each double quote or backslash in it.
std::string QuotedName(const fs::path& directory)
{
    std::string quoted = "\"";
    for (const char c : directory.filename().string()) {
        if (c == '"' || c == '\\')
            quoted += '\\';
        quoted += c;
    }
    return quoted + "\"";
}

// The value is stored as a float: it must stay finite when rounded to one.
// From halfway between FLT_MAX and 2^128 on, rounding gives infinity.
bool FiniteAsFloat(double value)
{
    // FLT_MAX is 2^128 - 2^104, so this is the halfway point. A tie rounds to even, which means
    // infinity here, hence the strict comparison below.
    constexpr double FLOAT_OVERFLOW = 0x1p128 - 0x1p103;
    return std::isfinite(value) && std::fabs(value) < FLOAT_OVERFLOW;
}

// The first count values of values that the application uses.
template <typename Values> bool AllFiniteAsFloat(const Values& values, int count)
{
    // Values past count are ignored, not refused: with ten joint values and a count of nine, the
    // tenth may be infinite. Fewer values than count are no error.
    const int used = std::min(values.size(), count);
    for (int i = 0; i < used; ++i)
        if (!FiniteAsFloat(values.Get(i)))
            return false;
    return true;
}

constexpr int MATRIX_VALUES = 16;
constexpr int JOINT_VALUES = 9;
constexpr int EXTERNAL_VALUES = 3;
constexpr int FIRST_EXTERNAL_SLOT = 6;

// Whether every value the application of variable uses is finite.
bool ValuesAreFinite(const velkorapp::ProgramVariable& variable)
{
    using Position = velkorapp::ProgramVariable::ProgramVariablePosition;
    if (variable.has_number())
        return std::isfinite(variable.number());
    if (!variable.has_position())
        return true;
    const Position& position = variable.position();
    // The external joints are checked whatever the position holds, since ApplyVariable adds them
    // to joint, Cartesian and combined positions alike.
    if (!AllFiniteAsFloat(position.external_joints(), EXTERNAL_VALUES))
        return false;
    switch (position.value_case()) {
    case Position::kRobotJoints:
        return AllFiniteAsFloat(position.robot_joints().joints(), JOINT_VALUES);
    case Position::kCartesian:
        return AllFiniteAsFloat(position.cartesian().data(), MATRIX_VALUES);
    case Position::kBoth:
        return AllFiniteAsFloat(position.both().robot_joints().joints(), JOINT_VALUES) &&
               AllFiniteAsFloat(position.both().cartesian().data(), MATRIX_VALUES);
    default:
        return true;
    }
}

void LogNotFinite(const velkorapp::ProgramVariable& variable)
{
    Log::instance()->addInternal(Logging::ERROR,
                                 "AppManager: Refused write of program variable \"%s\": a value is not finite",
                                 variable.name());
}

// Slots 7 to 9 of joints from the first three external values.
template <typename Values> void SetExternals(std::array<float, 9>& joints, const Values& externals)
{
    // A shorter list leaves the remaining slots alone: one external value changes only index 6.
    const int used = std::min(externals.size(), EXTERNAL_VALUES);
    for (int i = 0; i < used; ++i)
        joints[FIRST_EXTERNAL_SLOT + i] = static_cast<float>(externals.Get(i));
}

// Slots 1 to 9 of joints from the first nine values; the rest stay as they are.
template <typename Values> void SetJoints(std::array<float, 9>& joints, const Values& values)
{
    const int used = std::min(values.size(), JOINT_VALUES);
    for (int i = 0; i < used; ++i)
        joints[i] = static_cast<float>(values.Get(i));
}

// The pose of the matrix with its angles A, B, C.
void SetPose(DataTypes::RobotState& state, const velkorapp::Matrix44& matrix)
{
    Utils::convert_from_grpc_type(matrix, state.pose);
    state.UpdateABC();
}

} // namespace

std::atomic<AppManager*> AppManager::m_instance{nullptr};

// call_once lets one thread build the object while others wait here; if the constructor throws,
// the next call tries again. The apps folder is found from the working directory at the time of
// that first call.
AppManager& AppManager::Instance()
{
    static std::once_flag created;
    std::call_once(created, [] { m_instance.store(new AppManager(fs::current_path())); });
    return *m_instance.load();
}

AppManager::AppManager(const fs::path& root)
    : m_AppsDirectory(root / "Data" / "Apps"), m_TempDirectory(m_AppsDirectory / TEMP_DIR_NAME)
{
    // A failure costs only a warning, because CreateTempUniqueDir makes the base directory again
    // when one is needed.
    try {
        DeleteTempBaseDir();
        CreateTempBaseDir();
    } catch (const std::exception& e) {
        Log::instance()->addInternal(Logging::WARN, "AppManager: Could not reset temporary app directory: %s",
                                     e.what());
    }
    m_ReleaseThread = std::thread([this] { RunReleaseThread(); });
}

// After the shutdown this waits until no counted operation is left, since one could still use the
// object. The count must come back to 0 with a notification of m_Operations.done, or the
// destructor blocks for good.
AppManager::~AppManager()
{
    EndProcessSteps();
    std::unique_lock lock(m_Operations.mutex);
    m_Operations.done.wait(lock, [this] { return m_Operations.count == 0; });
}

// The exchange lets only the first caller through; later calls, such as the destructor's, return
// at once. The server goes first, so that no gRPC handler is still at work while the rest is taken
// down.
void AppManager::EndProcessSteps()
{
    if (!m_Running.exchange(false))
        return;
    if (m_Server) {
        // Calls still open at the deadline (an app that keeps its action
        // stream open, say) are cancelled; Wait returns once every handler,
        // and with it every stream writer, has ended.
        m_Server->Shutdown(std::chrono::system_clock::now() + SERVER_SHUTDOWN_DEADLINE);
        m_Server->Wait();
        m_Server.reset();
        Log::addInfo("Stopped gRPC server.");
    }
    {
        // Set under the mutex, or the release thread could test the flag, miss the change and then
        // sleep through the notification.
        const std::lock_guard lock(m_ReleaseMutex);
        m_ReleaseStop = true;
    }
    m_ReleaseWake.notify_one();
    // A thread cannot join itself, so a call on the release thread skips the join.
    if (m_ReleaseThread.joinable() && m_ReleaseThread.get_id() != std::this_thread::get_id())
        m_ReleaseThread.join();
    m_StreamWatch.Stop();
    if (m_GrpcLogListener != 0)
        GrpcLogWatch::RemoveListener(m_GrpcLogListener);
    LogTooManyPings();
    // What the refusal log still counts is said now.
    m_RefusalLog.Flush(RefusalLog::Clock::now() + m_RefusalLog.GetInterval());
    m_ConnectionLog.Flush(RefusalLog::Clock::now() + m_ConnectionLog.GetInterval());
    const std::lock_guard lock(m_AppsMutex);
    for (const auto& [name, app] : m_Apps) {
        app->Stop();
        Log::instance()->addInternal(Logging::INFO, "Stopped App \"%s\".", name);
    }
}

// ---- lookup ----

std::shared_ptr<App> AppManager::FindLocked(const std::string& name) const
{
    // The caller holds m_AppsMutex. An unknown name gives a null pointer.
    const auto found = m_Apps.find(name);
    return found != m_Apps.end() ? found->second : nullptr;
}

// The returned pointer keeps the app alive after the lock is gone, even when UnloadApp removes it
// meanwhile.
std::shared_ptr<App> AppManager::GetApp(const std::string& name)
{
    const std::lock_guard lock(m_AppsMutex);
    return FindLocked(name);
}

bool AppManager::IsAppEnabled(const std::string& name)
{
    const std::shared_ptr<App> app = GetApp(name);
    return app && app->GetRunFlag();
}

// The function runs with m_AppsMutex held: no other thread can change the map during the loop, but
// a slow function holds up the methods here that take the mutex.
void AppManager::ForEachApp(const AppFunction& function)
{
    const std::lock_guard lock(m_AppsMutex);
    for (const auto& [name, app] : m_Apps)
        function(app);
}

void AppManager::ForEachEnabledApp(const AppFunction& function)
{
    const std::lock_guard lock(m_AppsMutex);
    for (const auto& [name, app] : m_Apps)
        if (app->GetRunFlag())
            function(app);
}

// Goes by the names that EnableApp adds and that DisableApp and UnloadApp remove, not by the run
// flag. StopApp and StopAllApps leave these names as they are.
void AppManager::ForEachProjectEnabledApp(const AppFunction& function)
{
    const std::lock_guard lock(m_AppsMutex);
    for (const auto& [name, app] : m_Apps)
        if (m_ProjectEnabled.contains(name))
            function(app);
}

// Keeps an app when its run flag differs from the argument: false returns the enabled apps, true
// the others.
std::unordered_set<std::shared_ptr<App>> AppManager::GetEnabledApps(bool disabled)
{
    std::unordered_set<std::shared_ptr<App>> apps;
    const std::lock_guard lock(m_AppsMutex);
    for (const auto& [name, app] : m_Apps)
        if (app->GetRunFlag() != disabled)
            apps.insert(app);
    return apps;
}

// ---- loading ----

void AppManager::LoadApps() { LoadApps(CheckFolderForApps(m_AppsDirectory)); }

void AppManager::LoadApps(const std::vector<fs::path>& directories)
{
    for (const fs::path& directory : directories) {
        // LoadApp already turns std::runtime_error into a null result. Other exceptions end here,
        // so one bad folder does not keep the rest from loading.
        try {
            LoadApp(directory);
        } catch (const std::exception& e) {
            std::error_code error;
            const fs::path absolute = fs::absolute(directory, error);
            Log::instance()->addInternal(Logging::ERROR, "Can't load app in folder \"%s\": %s",
                                         (error ? directory : absolute).string(), e.what());
        }
    }
}

// Looks one level deep. The folders made by CreateTempUniqueDir lie one level further down, below
// the temporary directory, so an app inside one of them is not found.
std::vector<fs::path> AppManager::CheckFolderForApps(const fs::path& directory)
{
    Log::instance()->addInternal(Logging::INFO, "Checking %s for apps.", directory.string());
    std::vector<fs::path> found;
    std::error_code error;
    if (!fs::is_directory(directory, error)) {
        Log::instance()->addInternal(Logging::WARN, "Apps folder \"%s\" not found", directory.string());
    } else {
        // The error_code overloads do not throw: a failure while listing ends the loop, and the
        // apps found so far are still returned.
        for (fs::directory_iterator it(directory, error), end; !error && it != end; it.increment(error)) {
            std::error_code entryError;
            if (it->is_directory(entryError) && fs::exists(it->path() / App::CONFIG_FILE_NAME, entryError))
                found.push_back(it->path());
        }
        if (error)
            Log::instance()->addInternal(Logging::ERROR, "Could not list apps folder \"%s\": %s", directory.string(),
                                         error.message());
    }
    if (found.empty()) {
        Log::addInfo("Found no apps.");
    } else {
        Log::instance()->addInternal(Logging::INFO, "Found %d apps:", static_cast<int>(found.size()));
        for (const fs::path& path : found)
            Log::instance()->addInternal(Logging::INFO, "\t%s", QuotedName(path));
    }
    return found;
}

// Gives null silently when the directory is missing, and with a log line when loading fails. The
// catch takes std::runtime_error, which includes file system errors; other exceptions go on to the
// caller.
std::shared_ptr<App> AppManager::LoadApp(const fs::path& directory)
{
    std::error_code error;
    if (!fs::is_directory(directory, error))
        return nullptr;
    try {
        // The app's own files only: a link in their place is not followed.
        const fs::path configFile = directory / App::CONFIG_FILE_NAME;
        if (!fs::is_regular_file(fs::symlink_status(configFile, error)))
            throw std::runtime_error("Did not find \"" + std::string(App::CONFIG_FILE_NAME) + "\".");
        const auto apps =
            Configuration::Configuration::LoadFromXMLFile(configFile, Filesystem::Links::Refuse)->GetSubConfig("App");
        // Its whole text goes to the clients when the app is announced.
        std::string configText;
        if (Filesystem::ReadRegularFile(configFile.string(), configText, Filesystem::MAX_READ_FILE_BYTES,
                                        Filesystem::Links::Refuse) == Filesystem::ReadStatus::Ok &&
            CRIMessage::HoldsFrameWord(configText))
            throw std::runtime_error("\"" + std::string(App::CONFIG_FILE_NAME) +
                                     "\" holds a word reserved by the CRI protocol.");
        if (apps.size() != 1)
            throw std::runtime_error("No \"App\" tag in \"" + std::string(App::CONFIG_FILE_NAME) + "\".");
        std::shared_ptr<App> app = LoadApp(apps.front(), directory);
        if (!app)
            return nullptr;
        // The UI definition; a document that does not parse keeps its error.
        App::UiXmlState state;
        // The path is kept even without a UI file; the document is made only when the file could
        // be read.
        state.path = (directory / APP_UI_FILE_NAME).string();
        std::string text;
        if (fs::is_regular_file(fs::symlink_status(state.path, error)) &&
            Filesystem::ReadRegularFile(state.path, text, Filesystem::MAX_READ_FILE_BYTES, Filesystem::Links::Refuse) ==
                Filesystem::ReadStatus::Ok) {
            if (CRIMessage::HoldsFrameWord(text))
                throw std::runtime_error("\"" + std::string(APP_UI_FILE_NAME) +
                                         "\" holds a word reserved by the CRI protocol.");
            state.document = std::make_shared<tinyxml2::XMLDocument>(true, tinyxml2::PRESERVE_WHITESPACE);
            state.document->Parse(text.c_str(), text.size());
        }
        app->SetUiXmlState(std::move(state));
        return app;
    } catch (const std::runtime_error& e) {
        const fs::path absolute = fs::absolute(directory, error);
        Log::instance()->addInternal(Logging::ERROR, "Can't load app in folder \"%s\": %s",
                                     (error ? directory : absolute).string(), e.what());
        return nullptr;
    }
}

std::shared_ptr<App> AppManager::LoadApp(const std::shared_ptr<Configuration::Configuration>& config,
                                         const fs::path& directory)
{
    const fs::path absolute = fs::absolute(directory);
    std::shared_ptr<App> app;
    try {
        app = App::FromConfig(config, absolute.string());
    } catch (const Configuration::Configuration::ParameterNotFoundException& e) {
        Log::instance()->addInternal(Logging::ERROR, "Could not load app from directory \"%s\": %s",
                                     absolute.string(), e.what());
        return nullptr;
    }
    if (!app) {
        Log::instance()->addInternal(Logging::ERROR, "Could not load app from directory \"%s\".", absolute.string());
        return nullptr;
    }
    // The port is read at each call, not copied now, so an app loaded before the port is known
    // still gets the later value. The lambda holds this, so the manager must outlive its use.
    app->SetPortProvider([this] { return m_ServicePort.load(); });
    const std::lock_guard lock(m_AppsMutex);
    // try_emplace does not replace: the app that already has the name stays in the map.
    if (!m_Apps.try_emplace(app->GetName(), app).second)
        Log::instance()->addInternal(Logging::ERROR,
                                     "Could not load app \"%s\": an app with the same name already exists!",
                                     app->GetName());
    return app;
}

// True means that the name is not loaded any more, so an unknown name succeeds as well. An enabled
// app must be disabled first. Other holders of its pointer keep the object alive after the erase.
bool AppManager::UnloadApp(const std::string& name)
{
    const std::lock_guard lock(m_AppsMutex);
    const std::shared_ptr<App> app = FindLocked(name);
    if (!app)
        return true;
    if (app->GetRunFlag()) {
        Log::instance()->addInternal(Logging::ERROR, "Could not unload app \"%s\", it is enabled", name);
        return false;
    }
    m_Apps.erase(name);
    m_ProjectEnabled.erase(name);
    return true;
}

// ---- enabling ----

void AppManager::EnableApp(const std::string& name)
{
    std::shared_ptr<App> app;
    {
        // Only the lookup and the project list need the lock. Start and the callbacks run without
        // it, so other threads can use the app list meanwhile.
        const std::lock_guard lock(m_AppsMutex);
        app = FindLocked(name);
        if (!app || app->GetRunFlag())
            return;
        m_ProjectEnabled.insert(name);
    }
    // A client that enables and disables in a loop adds a few counted lines.
    if (m_ConnectionLog.Admit("enablings", name, true))
        Log::instance()->addInternal(Logging::INFO, "AppManager: Enabling app \"%s\"...", name);
    app->Start();
    if (m_RegisterAppCallback)
        m_RegisterAppCallback(name);
    if (m_ProjectSaveCallback)
        m_ProjectSaveCallback();
}

// Each app that is newly enabled triggers its own project save; unknown and already enabled names
// are passed over.
void AppManager::EnableApps(const std::set<std::string>& names)
{
    for (const std::string& name : names)
        EnableApp(name);
}

void AppManager::DisableApp(const std::string& name)
{
    std::shared_ptr<App> app;
    {
        const std::lock_guard lock(m_AppsMutex);
        app = FindLocked(name);
        if (!app || !app->GetRunFlag())
            return;
        // Removed before the save callback below, which could otherwise still find the app in the
        // project list.
        m_ProjectEnabled.erase(name);
    }
    if (m_ConnectionLog.Admit("disablings", name, true))
        Log::instance()->addInternal(Logging::INFO, "AppManager: Disabling app \"%s\"...", name);
    app->Stop();
    if (m_UnregisterAppCallback)
        m_UnregisterAppCallback(name);
    if (m_ProjectSaveCallback)
        m_ProjectSaveCallback();
}

void AppManager::StartApp(const std::string& name)
{
    // Brings up an app that is enabled but not running. Unlike EnableApp it neither enters the
    // name in the project list nor calls the callbacks.
    const std::lock_guard lock(m_AppsMutex);
    const std::shared_ptr<App> app = FindLocked(name);
    if (app && app->GetRunFlag() && !app->IsRunning()) {
        Log::instance()->addInternal(Logging::INFO, "Starting App \"%s\".", name);
        app->Start();
    }
}

void AppManager::StopApp(const std::string& name)
{
    const std::lock_guard lock(m_AppsMutex);
    // Stops the app whatever its run flag; unlike DisableApp it leaves the project list alone and
    // calls no callbacks.
    if (const std::shared_ptr<App> app = FindLocked(name)) {
        Log::instance()->addInternal(Logging::INFO, "Stopping App \"%s\".", name);
        app->Stop();
    }
}

void AppManager::StartAllApps()
{
    const std::lock_guard lock(m_AppsMutex);
    for (const auto& [name, app] : m_Apps)
        if (app->GetRunFlag() && !app->IsRunning()) {
            Log::instance()->addInternal(Logging::INFO, "Starting App \"%s\".", name);
            app->Start();
        }
}

void AppManager::StopAllApps()
{
    const std::lock_guard lock(m_AppsMutex);
    for (const auto& [name, app] : m_Apps) {
        Log::instance()->addInternal(Logging::INFO, "Stopping App \"%s\".", name);
        app->Stop();
    }
}

void AppManager::SetSplitScreen(std::string name, bool splitScreen)
{
    const std::lock_guard lock(m_AppsMutex);
    // Turning it on is exclusive: with apps A and B, a call for A sets A and clears B, and an
    // unknown name clears both. Turning it off touches the named app alone.
    if (splitScreen) {
        for (const auto& [appName, app] : m_Apps)
            app->SetSplitScreen(appName == name);
    } else if (const std::shared_ptr<App> app = FindLocked(name)) {
        app->SetSplitScreen(false);
    }
}

// ---- temporary directory ----

fs::path AppManager::CreateTempBaseDir()
{
    if (!fs::exists(m_AppsDirectory))
        fs::create_directories(m_AppsDirectory);
    std::error_code error;
    // symlink_status also sees a link that leads nowhere, which a plain exists would miss.
    // is_directory follows links, so a link to a directory passes.
    if (fs::exists(fs::symlink_status(m_TempDirectory, error)) && !fs::is_directory(m_TempDirectory, error))
        throw std::runtime_error("Failed to create temporary directory: \"" + m_TempDirectory.string() +
                                 "\" exists but is no directory");
    fs::create_directory(m_TempDirectory);
    return m_TempDirectory;
}

fs::path AppManager::CreateTempUniqueDir()
{
    const fs::path base = CreateTempBaseDir();
    // create_directory both tests and claims the name, so two threads that draw the same one
    // cannot both get it. Real failures throw and so leave the loop.
    for (;;) {
        const fs::path candidate = base / uuid::generate_uuid_v4();
        // create_directory is false when the name is taken: draw again.
        if (fs::create_directory(candidate))
            return candidate;
    }
}

// Deletes everything below the directory, including what CreateTempUniqueDir handed out, so nobody
// may still be working there. A failed removal is logged, not thrown.
void AppManager::DeleteTempBaseDir()
{
    std::error_code error;
    // Only a directory is removed: a file in its place stays (CreateTempBaseDir reports it).
    if (!fs::is_directory(fs::symlink_status(m_TempDirectory, error)))
        return;
    Log::instance()->addInternal(Logging::INFO, "AppManager: Removing temporary directory \"%s\"...",
                                 m_TempDirectory.string());
    fs::remove_all(m_TempDirectory, error);
    if (error)
        Log::instance()->addInternal(Logging::ERROR, "AppManager: Failed remove temporary directory: %s",
                                     error.message());
}

// ---- program variables ----

bool AppManager::SetVariable(const velkorapp::ProgramVariable& variable)
{
    // Takes the same path as a whole request. True means that the request was accepted, not that
    // the program memory already holds the value.
    google::protobuf::RepeatedPtrField<velkorapp::ProgramVariable> one;
    *one.Add() = variable;
    return SetVariables(one).ok();
}

bool AppManager::AdmitRefusal(std::string_view kind, const std::string& app)
{
    // An installed app is passed on as known; a name that matches no app is passed with that mark
    // off, so m_RefusalLog can tell the two apart.
    const std::shared_ptr<App> installed = GetApp(app);
    return m_RefusalLog.Admit(kind, installed ? installed->GetName() : app, installed != nullptr);
}

grpc::Status AppManager::SetVariables(const google::protobuf::RepeatedPtrField<velkorapp::ProgramVariable>& variables,
                                      const std::string& app)
{
    // All names and then all values are checked before anything is queued: one bad variable
    // refuses the whole request, and no part of it is applied.
    for (const velkorapp::ProgramVariable& variable : variables)
        if (!VariableName::IsAllowed(variable.name())) {
            const std::string refusal = VariableName::Refusal(variable.name());
            if (AdmitRefusal("refused program variable names", app))
                Log::instance()->addInternal(Logging::ERROR, "AppManager: Refused write: %s", refusal);
            return {grpc::StatusCode::INVALID_ARGUMENT, refusal + ", request refused"};
        }
    for (const velkorapp::ProgramVariable& variable : variables)
        if (!ValuesAreFinite(variable)) {
            if (AdmitRefusal("refused program variable values", app))
                LogNotFinite(variable);
            return {grpc::StatusCode::INVALID_ARGUMENT,
                    "program variable \"" + variable.name() + "\": a value is not finite, request refused"};
        }
    const auto writes = static_cast<std::size_t>(variables.size());
    // The min keeps the unsigned subtraction from wrapping. If the limit were 100, 98 queued
    // writes would leave room for 2, and 120 would leave 0 instead of a huge number.
    const auto fits = [writes](std::size_t queued) {
        return writes <= MAX_PENDING_WRITES - std::min(queued, MAX_PENDING_WRITES);
    };
    // Called only after m_PendingMutex is released: logging and the app lookup under it would make
    // UpdateProgramMemory fail its try at the lock for longer.
    const auto refuse = [this, writes, &app](std::size_t queued) {
        if (AdmitRefusal("refused program variable writes beyond the queue", app))
            Log::instance()->addInternal(
                Logging::ERROR, "AppManager: Refused %d program variable writes: %d are queued, at most %d may be",
                static_cast<int>(writes), static_cast<int>(queued), static_cast<int>(MAX_PENDING_WRITES));
        return grpc::Status{grpc::StatusCode::RESOURCE_EXHAUSTED,
                            "too many program variable writes queued, request refused"};
    };
    std::size_t queued = 0;
    {
        // A request beyond the room is refused before anything is made for it.
        const std::lock_guard lock(m_PendingMutex);
        queued = m_PendingVariables.size();
    }
    if (!fits(queued))
        return refuse(queued);
    // Done without the lock, as it allocates. The queue can grow meanwhile, so the room is tested
    // again in the block that inserts.
    PendingWrites prepared = PrepareWrites(variables);
    if (prepared.empty())
        return grpc::Status::OK;
    {
        const std::lock_guard lock(m_PendingMutex);
        queued = m_PendingVariables.size();
        if (fits(queued))
            QueueLocked(prepared);
    }
    // queued still holds the size from before the insert, so this gives the same answer as the
    // test under the lock.
    if (!fits(queued))
        return refuse(queued);
    // Comes after the insert: woken earlier, the thread could find an empty queue and go back to
    // sleep with these writes still to be freed.
    WakeReleaseThread();
    return grpc::Status::OK;
}

AppManager::PendingWrites
AppManager::PrepareWrites(const google::protobuf::RepeatedPtrField<velkorapp::ProgramVariable>& variables)
{
    PendingWrites prepared;
    for (const velkorapp::ProgramVariable& variable : variables) {
        // Only neighbours with the same name are merged, so the order between different names is
        // kept: A=1, A=2, B=3, A=4 becomes A=2, B=3, A=4.
        if (!prepared.empty() && prepared.back().message.name() == variable.name()) {
            prepared.back().message = variable;
            continue;
        }
        // Made here, off the cycle; freed with the write when the name is stored by then.
        prepared.push_back({variable, Programs::ProgramMemory::PrepareVariable(variable.name())});
    }
    return prepared;
}

void AppManager::QueueLocked(PendingWrites& prepared)
{
    // Needs m_PendingMutex held. Splicing moves list nodes instead of copying them, which keeps
    // the time under the lock short.
    if (prepared.empty())
        return;
    if (!m_PendingVariables.empty() && m_PendingVariables.back().message.name() == prepared.front().message.name()) {
        // The new value takes the last write's place; the old one leaves
        // with the new write's node, in prepared.
        m_PendingVariables.back().message.Swap(&prepared.front().message);
        // With A=1 last in the queue and A=2, B=3 in prepared, the queue now ends with A=2, B=3,
        // and prepared is left with the node that carries A=1. The caller frees it after the
        // unlock.
        PendingWrites merged;
        merged.splice(merged.end(), prepared, prepared.begin());
        m_PendingVariables.splice(m_PendingVariables.end(), prepared);
        prepared.swap(merged);
        return;
    }
    m_PendingVariables.splice(m_PendingVariables.end(), prepared);
}

bool AppManager::ReleaseAppliedWrites()
{
    // Declared outside the locked block, so its contents are freed after the unlock and the tick
    // does not find the mutex taken for that long.
    PendingWrites released;
    bool queued = false;
    {
        const std::lock_guard lock(m_PendingMutex);
        // Read under the same lock as the swap: when it is false, no applied write is left behind
        // either, and the thread may sleep.
        queued = !m_PendingVariables.empty();
        released.swap(m_AppliedWrites);
    }
    // The applied writes (and the variables they did not need) are freed here.
    return queued;
}

void AppManager::WakeReleaseThread()
{
    {
        const std::lock_guard lock(m_ReleaseMutex);
        if (m_ReleaseWanted)
            return;
        m_ReleaseWanted = true;
    }
    m_ReleaseWake.notify_one();
}

// Sleeps until a write is queued, then frees the applied writes once per RELEASE_PERIOD until
// nothing is pending. It polls because UpdateProgramMemory does not notify it.
void AppManager::RunReleaseThread()
{
    SetThreadName(ThreadNames::APP_RELEASE);
    std::unique_lock lock(m_ReleaseMutex);
    for (;;) {
        m_ReleaseWake.wait(lock, [this] { return m_ReleaseStop || m_ReleaseWanted; });
        // Cleared before the polling: a request that arrives during it sets the flag again, and
        // the outer wait then returns at once.
        m_ReleaseWanted = false;
        bool queued = true;
        while (queued) {
            // A stop seen by the outer wait also ends the thread here, because wait_for tests the
            // flag before it sleeps.
            if (m_ReleaseWake.wait_for(lock, RELEASE_PERIOD, [this] { return m_ReleaseStop; }))
                return;
            // Unlocked while freeing, so WakeReleaseThread does not wait for it. After an
            // exception queued is still true, and the next period tries again.
            lock.unlock();
            try {
                queued = ReleaseAppliedWrites();
            } catch (const std::exception& e) {
                Log::instance()->addInternal(Logging::ERROR, "AppManager: Could not free applied variable writes: %s",
                                             e.what());
            }
            lock.lock();
        }
    }
}

// Gives up at once when another thread holds the queue, so the tick does not wait; that false
// tells the caller that writes may remain. True means that the queue is empty.
bool AppManager::UpdateProgramMemory(Programs::ProgramMemory& memory)
{
    const std::unique_lock lock(m_PendingMutex, std::try_to_lock);
    if (!lock.owns_lock())
        return false;
    // A bounded share per call keeps the tick short whatever a client sends;
    // the rest follows in the next calls, in the same order.
    const std::size_t most =
        m_ReportRoom ? std::min(m_ReportRoom(), MAX_VARIABLES_PER_UPDATE) : MAX_VARIABLES_PER_UPDATE;
    // With 5 writes queued and most at 3, this call applies 3 and returns false, and the next
    // applies 2 and returns true. A most of 0 applies nothing.
    for (std::size_t taken = 0; !m_PendingVariables.empty() && taken < most; ++taken) {
        PendingWrite& write = m_PendingVariables.front();
        try {
            // A later write must not overtake this one: it waits first in line.
            if (ApplyVariable(write, memory) == ApplyResult::BUSY)
                break;
        } catch (const std::exception& e) {
            // A write that throws is logged and still leaves the queue below, or it would block
            // the later ones.
            Log::instance()->addInternal(Logging::ERROR, "AppManager: Could not set program variable \"%s\": %s",
                                         write.message.name(), e.what());
        } catch (...) {
            Log::instance()->addInternal(Logging::ERROR,
                                         "AppManager: Could not set program variable \"%s\": unknown exception",
                                         write.message.name());
        }
        // Taken out without freeing: the release thread frees it.
        m_AppliedWrites.splice(m_AppliedWrites.end(), m_PendingVariables, m_PendingVariables.begin());
    }
    return m_PendingVariables.empty();
}

AppManager::ApplyResult AppManager::ApplyVariable(PendingWrite& write, Programs::ProgramMemory& memory)
{
    const velkorapp::ProgramVariable& variable = write.message;
    using Position = velkorapp::ProgramVariable::ProgramVariablePosition;
    using Programs::StoreContentType;
    // BUSY makes UpdateProgramMemory keep the write at the front and try it again in a later call;
    // APPLIED lets it go.
    const auto result = [](bool applied) { return applied ? ApplyResult::APPLIED : ApplyResult::BUSY; };
    if (variable.has_number())
        return result(memory.TrySetVariableSingle(variable.name(), variable.number(), write.created));
    // Nothing to set counts as applied, so an empty write does not stay at the head of the queue.
    if (!variable.has_position())
        return ApplyResult::APPLIED;
    const Position& position = variable.position();
    DataTypes::RobotState state;
    StoreContentType content = StoreContentType::JOINTS;
    switch (position.value_case()) {
    case Position::kRobotJoints:
        SetJoints(state.jointsSetPoint, position.robot_joints().joints());
        break;
    case Position::kCartesian:
        SetPose(state, position.cartesian());
        content = StoreContentType::CARTESIAN;
        break;
    case Position::kBoth:
        SetPose(state, position.both().cartesian());
        SetJoints(state.jointsSetPoint, position.both().robot_joints().joints());
        content = StoreContentType::BOTH;
        break;
    default:
        return ApplyResult::APPLIED;
    }
    // Comes after SetJoints, so external values win in slots 7 to 9: with nine joint values and
    // one external value of 25, index 6 becomes 25, while indices 7 and 8 keep their joint values.
    SetExternals(state.jointsSetPoint, position.external_joints());
    return result(memory.TrySetVariablePos(variable.name(), state, content, write.created));
}

} // namespace Velkor::Apps
