// The project manager's settings, the deferred save and the write-back of the
// project file through its temporary file. Reading is in
// ProjectManagerReader.cpp, the update of the document in ProjectManagerWriter.cpp.
#include "master/ProjectManager.h"

#include <algorithm>
#include <filesystem>
#include <exception>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#include "foundation/Filesystem.h"
#include "foundation/Log.h"
#include "foundation/StateSingleton.h"
#include "foundation/XmlFile.h"
#include "master/AppManagerStandIn.h"
#include "master/CameraManagerStandIn.h"
#include "master/CloudClientStandIn.h"
#include "master/ModbusServerStandIn.h"
#include "master/ProjectManagerWriter.h"
#include "master/RobotMaster.h"
#include "master/XmlAttributes.h"

namespace Velkor {

namespace {

template <typename... Args>
void LogLine(Logging::LogLevel level, const std::string& format, const Args&... args)
{
    Log::instance()->addInternal(level, format, args...);
}

// Copies the first names into entries and empties the rest.
template <std::size_t N>
void CopyNames(const std::vector<std::string>& names, std::array<std::string, N>& entries)
{
    // A longer list is cut at N and a shorter one leaves no old names behind. With N = 4, two
    // names fill entries 0 and 1 and empty 2 and 3, while a fifth name would be dropped.
    for (std::size_t i = 0; i < N; ++i)
        entries[i] = i < names.size() ? names[i] : std::string();
}

} // namespace

ProjectManager::ProjectManager(std::string projectFile)
    : m_projectFile(std::move(projectFile)),
      m_cloud(std::make_shared<Cloud::CloudClientStandIn>()),
      m_cameraManager(std::make_shared<Camera::CameraManagerStandIn>()),
      m_modbusServer(std::make_shared<Modbus::ModbusServerStandIn>())
{
}

// ---------------------------------------------------------------------------
// Neighbours

void ProjectManager::SetCloud(std::shared_ptr<Cloud::ICloudClient> cloud)
{
    if (!cloud)
        cloud = std::make_shared<Cloud::CloudClientStandIn>();
    const std::lock_guard lock(m_settingsMutex);
    m_cloud = std::move(cloud);
}

void ProjectManager::SetCameraManager(std::shared_ptr<Camera::ICameraManager> cameraManager)
{
    if (!cameraManager)
        cameraManager = std::make_shared<Camera::CameraManagerStandIn>();
    const std::lock_guard lock(m_settingsMutex);
    m_cameraManager = std::move(cameraManager);
}

std::shared_ptr<Camera::ICameraManager> ProjectManager::GetCameraManager() const
{
    const std::lock_guard lock(m_settingsMutex);
    return m_cameraManager;
}

void ProjectManager::SetModbusServer(std::shared_ptr<Modbus::IModbusServer> modbusServer)
{
    if (!modbusServer)
        modbusServer = std::make_shared<Modbus::ModbusServerStandIn>();
    const std::lock_guard lock(m_settingsMutex);
    m_modbusServer = std::move(modbusServer);
}

void ProjectManager::SetAppManager(std::shared_ptr<Apps::IAppManager> appManager)
{
    const std::lock_guard lock(m_settingsMutex);
    m_appManager = std::move(appManager);
}

std::shared_ptr<Cloud::ICloudClient> ProjectManager::GetCloud() const
{
    const std::lock_guard lock(m_settingsMutex);
    return m_cloud;
}

std::shared_ptr<Modbus::IModbusServer> ProjectManager::GetModbusServer() const
{
    const std::lock_guard lock(m_settingsMutex);
    return m_modbusServer;
}

// ---------------------------------------------------------------------------
// Settings

void ProjectManager::SetInputNames(const std::vector<std::string>& names)
{
    {
        // The inner block ends the lock before the save is queued, because QueueUpdateProjectFile
        // takes the same mutex itself. Moving the call into the block would lock it twice on one
        // thread. The names are not compared with the old ones, so setting the same list again
        // still queues a save.
        const std::lock_guard lock(m_settingsMutex);
        CopyNames(names, m_inputNames);
    }
    QueueUpdateProjectFile();
}

void ProjectManager::SetOutputNames(const std::vector<std::string>& names)
{
    {
        const std::lock_guard lock(m_settingsMutex);
        CopyNames(names, m_outputNames);
    }
    QueueUpdateProjectFile();
}

void ProjectManager::SetGSigNames(const std::vector<std::string>& names)
{
    {
        const std::lock_guard lock(m_settingsMutex);
        CopyNames(names, m_gsigNames);
    }
    QueueUpdateProjectFile();
}

void ProjectManager::SetGroundPlate(double x1, double x2, double y1, double y2)
{
    // The corners may come in any order: x1 = 300, x2 = -300, y1 = 0, y2 = 500 gives x from -300
    // to 300 and y from 0 to 500.
    const GroundPlate plate{std::min(x1, x2), std::max(x1, x2), std::min(y1, y2), std::max(y1, y2)};
    {
        const std::lock_guard lock(m_settingsMutex);
        m_groundPlate = plate;
    }
    LogLine(Logging::INFO, "Setting ground plate size: x: %f - %f, y: %f - %f", plate.xMin, plate.xMax, plate.yMin,
            plate.yMax);
    QueueUpdateProjectFile();
}

void ProjectManager::SetRobotName(const std::string& name)
{
    {
        const std::lock_guard lock(m_settingsMutex);
        // An unchanged name returns before the log line and the save request, so a client that
        // repeats it causes no file write.
        if (name == m_projectRobotName)
            return;
        m_projectRobotName = name;
    }
    LogLine(Logging::INFO, "Changing robot name to \"%s\"", name);
    QueueUpdateProjectFile();
}

void ProjectManager::SetConfigAuthor(const std::string& author)
{
    {
        const std::lock_guard lock(m_settingsMutex);
        if (author == m_configAuthor)
            return;
        m_configAuthor = author;
    }
    LogLine(Logging::INFO, "Changing configuration author to \"%s\"", author);
    QueueUpdateProjectFile();
}

void ProjectManager::SetShowGripperButtons(bool show)
{
    {
        const std::lock_guard lock(m_settingsMutex);
        if (show == m_showGripperButtons)
            return;
        m_showGripperButtons = show;
    }
    QueueUpdateProjectFile();
}

// Returned by value, as in the getters below: the copy is made under the lock and does not change
// when a setter runs later.
std::array<std::string, ProjectManager::INPUT_COUNT> ProjectManager::GetInputNames() const
{
    const std::lock_guard lock(m_settingsMutex);
    return m_inputNames;
}

std::array<std::string, ProjectManager::OUTPUT_COUNT> ProjectManager::GetOutputNames() const
{
    const std::lock_guard lock(m_settingsMutex);
    return m_outputNames;
}

std::array<std::string, ProjectManager::GSIG_COUNT> ProjectManager::GetGSigNames() const
{
    const std::lock_guard lock(m_settingsMutex);
    return m_gsigNames;
}

ProjectManager::GroundPlate ProjectManager::GetGroundPlate() const
{
    const std::lock_guard lock(m_settingsMutex);
    return m_groundPlate;
}

std::map<std::string, ProjectManager::AppConfigEntries> ProjectManager::GetApps() const
{
    const std::lock_guard lock(m_settingsMutex);
    return m_apps;
}

std::string ProjectManager::GetProjectRobotName() const
{
    const std::lock_guard lock(m_settingsMutex);
    return m_projectRobotName;
}

std::string ProjectManager::GetConfigAuthor() const
{
    const std::lock_guard lock(m_settingsMutex);
    return m_configAuthor;
}

bool ProjectManager::GetShowGripperButtons() const
{
    const std::lock_guard lock(m_settingsMutex);
    return m_showGripperButtons;
}

// Copies the settings under one lock, so the writer gets a set that belongs together and can work
// without holding up the setters. The neighbours are shared pointers: they stay alive for the save
// even if they are replaced meanwhile, but their own values can still change.
ProjectManager::SettingsSnapshot ProjectManager::TakeSnapshot() const
{
    const std::lock_guard lock(m_settingsMutex);
    SettingsSnapshot snapshot;
    snapshot.inputNames = m_inputNames;
    snapshot.outputNames = m_outputNames;
    snapshot.gsigNames = m_gsigNames;
    snapshot.groundPlate = m_groundPlate;
    snapshot.projectRobotName = m_projectRobotName;
    snapshot.configAuthor = m_configAuthor;
    snapshot.showGripperButtons = m_showGripperButtons;
    snapshot.modbusEnabled = m_modbusEnabled.load();
    snapshot.cloud = m_cloud;
    snapshot.cameraManager = m_cameraManager;
    snapshot.modbusServer = m_modbusServer;
    snapshot.appManager = m_appManager;
    if (!snapshot.appManager) {
        std::vector<Apps::AppEntry> apps;
        for (const auto& [name, entries] : m_apps)
            apps.push_back({name, entries.enabled, entries.splitscreen});
        snapshot.appManager = std::make_shared<Apps::AppManagerStandIn>(std::move(apps));
    }
    return snapshot;
}

// ---------------------------------------------------------------------------
// Deferred save

void ProjectManager::SetClock(ClockFunction clock)
{
    m_clock.store(clock);
}

ProjectManager::Clock::time_point ProjectManager::Now() const
{
    // Loaded once into a local, so that a SetClock(nullptr) between the test and the call cannot
    // lead to a call through null. Null selects the real clock.
    const ClockFunction clock = m_clock.load();
    return clock != nullptr ? clock() : Clock::now();
}

void ProjectManager::QueueUpdateProjectFile()
{
    const Clock::time_point now = Now();
    const std::lock_guard lock(m_settingsMutex);
    // The first time stays and the last one moves with every request. UpdateConfiguration measures
    // the longest delay from the first and the quiet time from the last, so a steady stream of
    // changes cannot put off the save for ever.
    if (!m_firstSaveRequest)
        m_firstSaveRequest = now;
    m_lastSaveRequest = now;
}

// Returns the failure text, or an empty one when the file was saved, nothing was due or another
// save is running. force skips the waiting times but still needs a queued request. A null master
// throws before the request is touched, so the request stays queued.
std::string ProjectManager::UpdateConfiguration(const std::shared_ptr<RobotMaster>& master, bool force)
{
    if (!master)
        throw std::invalid_argument("ProjectManager: no robot master to save the project from");
    // m_mutex admits one save at a time and is taken before m_settingsMutex. Code that took the
    // two in the opposite order could deadlock with a save.
    std::unique_lock save(m_mutex, std::defer_lock);
    if (force)
        save.lock(); // a shutdown must not end the process during a save
    else if (!save.try_lock())
        return {};

    const Clock::time_point now = Now();
    {
        const std::lock_guard lock(m_settingsMutex);
        if (!m_firstSaveRequest || !m_lastSaveRequest)
            return {};
        // Waits while both limits hold. If the quiet time were 2 s and the longest delay 10 s, a
        // single request at 0 s would be saved at the first check after 2 s, and requests arriving
        // every second at the first check after 10 s.
        if (!force && now - *m_firstSaveRequest <= m_maxSaveDelay && now - *m_lastSaveRequest <= m_saveQuietTime)
            return {};
        // Cleared before the file is written, so that a setting changed during the save queues a
        // request of its own instead of having it wiped out at the end.
        m_firstSaveRequest.reset();
        m_lastSaveRequest.reset();
    }
    std::string failure;
    // The code alone does not prove a save, since UpdateProjectFile also returns 0 when the text
    // would not read back or could not be written. The empty failure text makes the difference.
    if (UpdateProjectFile(master, failure) >= 0 && failure.empty())
        m_notificationScheduled = true;
    // A deferred save was asked for by a client that has had its answer
    // long ago: the clients learn of the failure as of other failures.
    if (!failure.empty() && !force)
        StateSingleton::ServerSetMessage("ErrorMsg " + failure);
    return failure;
}

bool ProjectManager::IsProjectFileUpdateNotificationScheduled()
{
    const std::lock_guard save(m_mutex);
    // Reads and clears the flag in one step, so one save is reported once. The lock is held for
    // the whole of a save, its settle time included, so this call can block for that long.
    return std::exchange(m_notificationScheduled, false);
}

// Updates the document on disk in place of writing a new one, so content the writer does not touch
// survives. Returns -1 when the project was not read completely, 1 when the XML does not parse, 2
// without the root element and 0 otherwise; failure is set whenever nothing was saved. The caller
// holds m_mutex, and m_settingsMutex must be free because TakeSnapshot and QueueUpdateProjectFile
// take it.
int ProjectManager::UpdateProjectFile(const std::shared_ptr<RobotMaster>& master, std::string& failure)
{
    if (!m_projectRead.load()) {
        Log::addError("ProjectManager: project was not read completely, not saving");
        failure = "Project file not saved: the project was not read completely";
        return -1;
    }
    // The settings are not locked during this wait and the snapshot is taken after it, so changes
    // made meanwhile are still part of this save.
    std::this_thread::sleep_for(m_saveSettleTime); // resumes after a signal

    tinyxml2::XMLDocument document(true, tinyxml2::PRESERVE_WHITESPACE);
    tinyxml2::XMLError loaded = Filesystem::LoadXmlFile(document, m_projectFile);
    if (loaded == tinyxml2::XML_ERROR_FILE_NOT_FOUND) {
        // Deleted while running: written anew from the project as last read
        // or written, so that what the writer does not write is kept.
        LogLine(Logging::WARN, "ProjectManager: project file %s is missing, writing it anew", m_projectFile);
        document.Clear();
        // Overwrites loaded, so the remembered text passes the same checks as a file from disk.
        loaded = document.Parse(m_lastProjectText.data(), m_lastProjectText.size());
    }
    if (loaded != tinyxml2::XML_SUCCESS) {
        std::string text;
        TranslateXmlError(loaded, text);
        Log::addFatal("Updating project: Could not parse project file '" + m_projectFile + "' correctly: " + text);
        // The reason is set before the mode, since MotionGate::Check reads the mode first and then
        // fetches the reason for its refusal. From here on the gate refuses motion.
        StateSingleton::SetSeriousFailReason("10 .prj file corrupt");
        StateSingleton::m_Instance.m_OperationMode = operationMode::SeriousFail;
        failure = "Project file not saved: the file on disk is corrupt (" + text + ")";
        return 1;
    }
    tinyxml2::XMLElement* root = document.FirstChildElement("ProjectFile");
    if (root == nullptr) {
        Log::addFatal("ProjectManager: Line ProjectFile not found in project file!");
        StateSingleton::SetSeriousFailReason("11 .prj file corrupt");
        StateSingleton::m_Instance.m_OperationMode = operationMode::SeriousFail;
        failure = "Project file not saved: the file on disk has no ProjectFile element";
        return 2;
    }

    // The writer changes document through root. The temporary snapshot lives until the end of this
    // statement, which covers the whole of Write.
    Writer(document, root, TakeSnapshot(), *master).Write();
    tinyxml2::XMLPrinter printer;
    document.Print(&printer);
    // CStrSize counts the terminating null: "<a/>" has size 5 and gives a view of 4 characters.
    // The lower bound of 0 keeps a negative number from becoming a huge size. The view points into
    // the printer's buffer, so printer must outlive content.
    const std::string_view content(printer.CStr(), static_cast<std::size_t>(std::max(printer.CStrSize() - 1, 0)));

    // The parser takes some malformed files (text after the root element) that
    // it cannot read again once printed; such a file is left as it is.
    tinyxml2::XMLDocument check(true, tinyxml2::PRESERVE_WHITESPACE);
    const tinyxml2::XMLError reread = check.Parse(content.data(), content.size());
    if (reread != tinyxml2::XML_SUCCESS || check.FirstChildElement("ProjectFile") == nullptr) {
        std::string text = "no root";
        TranslateXmlError(reread, text);
        Log::addError("ProjectManager: Error while updating project file: the updated project would not read back (" +
                      text + "); the file is left as it is");
        failure = "Project file not saved: the updated project would not read back";
        return 0;
    }
    try {
        SaveText(content);
        // Reached only when SaveText did not throw, so the text kept for rebuilding a missing file
        // is one that was written.
        m_lastProjectText.assign(content);
        LogLine(Logging::INFO, "ProjectManager: Project file %s updated", m_projectFile);
    } catch (const std::exception& e) {
        Log::addError(std::string("ProjectManager: Error while updating project file: ") + e.what());
        failure = std::string("Project file not saved: ") + e.what();
        try {
            // Throws the cause that SaveText nested, if there is one. A cause with a system error
            // code adds its message in brackets, as in "Could not write temporary file (No space
            // left on device)"; with any other cause, or none, the text stays as it is. The inner
            // handlers keep the rethrown exception from leaving this function.
            std::rethrow_if_nested(e);
        } catch (const std::system_error& cause) {
            failure += " (" + cause.code().message() + ")";
        } catch (...) {
        }
        // UpdateConfiguration has already cleared the request, so without this the change would
        // wait for the next setter. The waiting times count from now, unless a setter has queued a
        // request meanwhile.
        QueueUpdateProjectFile(); // the next check tries again
    }
    return 0;
}

// Writes the text through a temporary file that then replaces the target, and throws a
// std::runtime_error when either step fails.
void ProjectManager::SaveText(std::string_view content) const
{
    namespace fs = std::filesystem;
    // Beside the file a link leads to, which the save replaces.
    const std::string temporary = Filesystem::ResolveLinks(m_projectFile) + TEMPORARY_SUFFIX;

    // A file left by an interrupted save.
    std::error_code error;
    // symlink_status does not follow links, so a link under the temporary name is found even if
    // its target is gone, and remove deletes the link itself. A failed removal is only logged, and
    // the write is still tried.
    if (fs::symlink_status(temporary, error).type() != fs::file_type::not_found) {
        fs::remove(temporary, error);
        if (error)
            Log::addWarn("Could not remove temporary project file");
    }

    // Keeps an empty text from replacing the project. This error has no nested cause, so the
    // client's text gets no addition in brackets.
    if (content.empty())
        throw std::runtime_error("Temporary project file is empty");
    try {
        Filesystem::WriteFileAtomic(m_projectFile, content, temporary);
    } catch (const Filesystem::AtomicWriteError& e) {
        // The detailed message goes to the log, while the exception thrown below carries a short
        // text. throw_with_nested picks up the exception being handled, so it has to stay inside
        // this handler.
        Log::addError(std::string("ProjectManager: ") + e.what());
        // The cause (a full disk, a missing right) stays within for the client.
        std::throw_with_nested(std::runtime_error(e.GetStep() == Filesystem::AtomicWriteStep::ReplaceTarget
                                                      ? "Could not move temporary project file"
                                                      : "Could not write temporary file"));
    }
}

// ---------------------------------------------------------------------------

bool ProjectManager::TranslateXmlError(tinyxml2::XMLError error, std::string& text)
{
    switch (error) {
    case tinyxml2::XML_SUCCESS:
        text.clear();
        return true;
    case tinyxml2::XML_NO_ATTRIBUTE: text = "no attribute"; break;
    case tinyxml2::XML_WRONG_ATTRIBUTE_TYPE: text = "wrong attribute type"; break;
    case tinyxml2::XML_ERROR_FILE_NOT_FOUND: text = "file not found"; break;
    case tinyxml2::XML_ERROR_FILE_COULD_NOT_BE_OPENED: text = "file could not be opened"; break;
    case tinyxml2::XML_ERROR_FILE_READ_ERROR: text = "file read error"; break;
#if !defined(TINYXML2_MAJOR_VERSION) || TINYXML2_MAJOR_VERSION < 6
    // Compiled only for tinyxml2 below version 6 or without a version macro, because later
    // versions no longer have this enumerator.
    case tinyxml2::XML_ERROR_ELEMENT_MISMATCH: text = "element mismatch"; break;
#endif
    case tinyxml2::XML_ERROR_PARSING_ELEMENT: text = "error parsing element"; break;
    case tinyxml2::XML_ERROR_PARSING_ATTRIBUTE: text = "error parsing attribute"; break;
#if !defined(TINYXML2_MAJOR_VERSION) || TINYXML2_MAJOR_VERSION < 6
    case tinyxml2::XML_ERROR_IDENTIFYING_TAG: text = "error identifiying tag"; break;
#endif
    case tinyxml2::XML_ERROR_PARSING_TEXT: text = "error parsing text"; break;
    case tinyxml2::XML_ERROR_PARSING_CDATA: text = "error parsing data"; break;
    case tinyxml2::XML_ERROR_PARSING_COMMENT: text = "error parsing comment"; break;
    case tinyxml2::XML_ERROR_PARSING_DECLARATION: text = "error parsing declaration"; break;
    case tinyxml2::XML_ERROR_PARSING_UNKNOWN: text = "error parsing unknown"; break;
    case tinyxml2::XML_ERROR_EMPTY_DOCUMENT: text = "empty document"; break;
    case tinyxml2::XML_ERROR_MISMATCHED_ELEMENT: text = "mismatched element"; break;
    case tinyxml2::XML_ERROR_PARSING: text = "error parsing"; break;
    case tinyxml2::XML_CAN_NOT_CONVERT_TEXT: text = "can not convert text"; break;
    case tinyxml2::XML_NO_TEXT_NODE: text = "no text node"; break;
    // Also takes the codes that newer library versions add, so they need no case of their own to
    // compile.
    default: text = "unknown error"; break;
    }
    return false;
}

// Starts from the default, which stands unless QueryInt writes another value. A null element
// returns the default without a query, so a caller can pass the result of a failed element search
// directly.
int QueryIntAttribOrDefault(const tinyxml2::XMLElement* element, const char* name, int defaultValue)
{
    int value = defaultValue;
    if (element != nullptr)
        XmlAttributes::QueryInt(element, name, value);
    return value;
}

} // namespace Velkor
