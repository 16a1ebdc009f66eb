#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tinyxml2.h>

#include "master/IAppManager.h"
#include "master/ICameraManager.h"
#include "master/ICloudClient.h"
#include "master/IModbusServer.h"

namespace Velkor {

class RobotMaster;

// The active project file ("Data/Projects/<name>.prj"): reads it once at
// start-up and hands every value to the component that uses it (robot master,
// state singleton, camera manager, Modbus server, cloud client), keeps the
// settings that have no other owner, and writes the file back, deferred, when
// something changed.
//
// Saving: every change only queues a save (QueueUpdateProjectFile); the
// periodic check UpdateConfiguration writes the file once more than 3 s have
// passed since the last request or more than 15 s since the first one, or at
// once when forced. The writer updates the file on disk in place, so what it
// does not write (robot name, type and home position, the referencing
// sequence, operation modes, unknown elements) stays as it is, and replaces
// the file atomically through "<file>_tmp". A project that was not read
// completely is never written.
//
// Threads: ReadProjectFile runs once on the main thread before the control
// cycle starts. The setters, the getters and QueueUpdateProjectFile may be
// called from any thread; they hold the settings mutex only to copy or change
// members, never during a save. One save runs at a time (m_mutex); the save
// snapshots the settings and then calls the master, the cameras, the apps and
// the cloud client without the settings mutex, so those may queue saves from
// their own threads. Nothing here may be called from the control cycle: saves
// sleep, read and write files.
//
// Cameras, Modbus server, app manager and cloud client live in higher
// libraries and are reached through the interfaces of this library. Until
// they are installed, stand-ins keep what was read (the "Cameras" element
// verbatim, port and maximum, the cloud values, the enabled apps of m_apps)
// and hand it back to the writer, so that a save never loses these sections.
class ProjectManager {
public:
    using Clock = std::chrono::steady_clock;
    // The clock of the save rules; shaped like StateSingleton::SetClock.
    using ClockFunction = Clock::time_point (*)();

    static constexpr int INPUT_COUNT = 64;
    static constexpr int OUTPUT_COUNT = 64;
    static constexpr int GSIG_COUNT = 100;
    static constexpr int HOME_POSITION_SLOTS = 9;
    // Folder of the project files below the root folder; main passes it
    // followed by the project file name.
    static constexpr const char* PROJECTS_FOLDER = "Data/Projects/";
    // Appended to the project file's path to name the temporary file of a save.
    static constexpr const char* TEMPORARY_SUFFIX = "_tmp";

    // The settings of one app of the project's "Apps" section.
    struct AppConfigEntries {
        bool enabled = false;
        bool splitscreen = false;

        bool operator==(const AppConfigEntries&) const = default;
    };

    // The ground plate clients show, in mm.
    struct GroundPlate {
        double xMin = 0.0;
        double xMax = 0.0;
        double yMin = 0.0;
        double yMax = 0.0;

        bool operator==(const GroundPlate&) const = default;
    };

    // projectFile: the path relative to the root folder ("Data/Projects/"
    // followed by the name); ReadProjectFile makes it the full path.
    explicit ProjectManager(std::string projectFile);
    ProjectManager(const ProjectManager&) = delete;
    ProjectManager& operator=(const ProjectManager&) = delete;

    // ---- neighbours; install before ReadProjectFile (main thread) ----
    // The cloud client the project configures and the writer reads. Null
    // installs a fresh stand-in.
    void SetCloud(std::shared_ptr<Cloud::ICloudClient> cloud);
    // The camera manager, Modbus server and app manager. Null installs the
    // stand-in again (for the app manager: the project's own app table).
    void SetCameraManager(std::shared_ptr<Camera::ICameraManager> cameraManager);
    // The camera manager in use (never null), for the CRI server's camera lines.
    std::shared_ptr<Camera::ICameraManager> GetCameraManager() const;
    void SetModbusServer(std::shared_ptr<Modbus::IModbusServer> modbusServer);
    void SetAppManager(std::shared_ptr<Apps::IAppManager> appManager);
    std::shared_ptr<Cloud::ICloudClient> GetCloud() const;
    std::shared_ptr<Modbus::IModbusServer> GetModbusServer() const;

    // ---- reading (main thread, once, before the control cycle runs) ----
    // Reads the project and configures the master (Init builds its kinematic
    // and protocol), the state singleton and the neighbours. 0 on success,
    // else the failure number (1 name or file, 2 not XML, 3 no root, 4 no
    // Robot, 5 no robot name, 6 no robot type or an external axis without
    // type), after the failure was logged, its reason stored and operation
    // mode 1 set. std::invalid_argument for a null master.
    int ReadProjectFile(const std::shared_ptr<RobotMaster>& master);

    // ---- saving ----
    // Queues a deferred save. Any thread; never waits for a running save.
    void QueueUpdateProjectFile();
    // The deferred-save check: writes the file when a save is pending and due
    // (more than 15 s after the first or more than 3 s after the last
    // request); with force whenever one is pending. The periodic check
    // (force false) returns at once while another save runs; a forced call
    // waits for it and then checks again. Nothing is ever written unless
    // ReadProjectFile returned 0. Blocks for the save (100 ms settle time
    // plus the file work). Returns why a save that was due did not write the
    // file (the file on disk stays as it was), empty when it wrote or nothing
    // was due. A failed deferred save (force false) is also sent to the
    // clients as an error message ("ErrorMsg <text>"); a forced one is left
    // to the caller to report.
    std::string UpdateConfiguration(const std::shared_ptr<RobotMaster>& master, bool force);
    // True once after each save, then false until the next one. Waits for a
    // running save.
    bool IsProjectFileUpdateNotificationScheduled();

    // ---- settings changed by clients (any thread; each queues a save) ----
    // The first 64 names; the rest of the 64 entries become empty.
    void SetInputNames(const std::vector<std::string>& names);
    void SetOutputNames(const std::vector<std::string>& names);
    // The first 100 names; the rest of the 100 entries become empty.
    void SetGSigNames(const std::vector<std::string>& names);
    // Stores the corners in order (min, max per axis) and logs them.
    void SetGroundPlate(double x1, double x2, double y1, double y2);
    // Nothing (no log, no save) when the value does not change.
    void SetRobotName(const std::string& name);
    void SetConfigAuthor(const std::string& author);
    void SetShowGripperButtons(bool show);

    // ---- settings (copies; any thread) ----
    std::array<std::string, INPUT_COUNT> GetInputNames() const;
    std::array<std::string, OUTPUT_COUNT> GetOutputNames() const;
    std::array<std::string, GSIG_COUNT> GetGSigNames() const;
    GroundPlate GetGroundPlate() const;
    std::map<std::string, AppConfigEntries> GetApps() const;
    std::string GetProjectRobotName() const;
    std::string GetConfigAuthor() const;
    bool GetShowGripperButtons() const;
    // The project file's path: as constructed until ReadProjectFile has
    // passed its name checks, the full path after that. Not changed later.
    const std::string& GetProjectFile() const { return m_projectFile; }
    // Whether ReadProjectFile returned 0.
    bool IsProjectRead() const { return m_projectRead.load(); }

    // The text of a tinyxml2 error; true (and the empty text) only for success.
    static bool TranslateXmlError(tinyxml2::XMLError error, std::string& text);

    // Replaces the steady clock of the save rules (tests); nullptr restores
    // std::chrono::steady_clock::now.
    void SetClock(ClockFunction clock);

    // ---- read once by main after ReadProjectFile (main thread) ----
    std::string m_programFile;      // motion program to load at start
    std::string m_logicFile;        // logic program to load and start
    float m_overridePercent = 40.0f;
    bool m_programRepeat = false;   // REPEAT (true) or SINGLE for the motion interpreter
    // Start the Modbus server; read at start, changed by the CRI server.
    std::atomic<bool> m_modbusEnabled{false};

    // Pause before each save (a client may still be writing the file);
    // tests shorten it before saving.
    std::chrono::milliseconds m_saveSettleTime{100};

private:
    // What a save writes of the manager's own settings, and the neighbours it
    // asks, copied under the settings mutex.
    struct SettingsSnapshot {
        std::array<std::string, INPUT_COUNT> inputNames;
        std::array<std::string, OUTPUT_COUNT> outputNames;
        std::array<std::string, GSIG_COUNT> gsigNames;
        GroundPlate groundPlate;
        std::string projectRobotName;
        std::string configAuthor;
        bool showGripperButtons = false;
        bool modbusEnabled = false;
        std::shared_ptr<Cloud::ICloudClient> cloud;
        std::shared_ptr<Camera::ICameraManager> cameraManager;
        std::shared_ptr<Modbus::IModbusServer> modbusServer;
        std::shared_ptr<Apps::IAppManager> appManager; // the stand-in over m_apps when none is installed
    };
    // The sections of ReadProjectFile after the root and of the save's
    // document update (ProjectManagerReader.cpp, ProjectManagerWriter.cpp).
    class Reader;
    class Writer;

    // The time of the installed clock.
    Clock::time_point Now() const;
    // Writes the project file from the live state; 0 after a completed write,
    // after a write that failed (logged, and the save queued again) and when
    // the printed project would not read back (logged, nothing written), 1
    // when the file on disk is no XML, 2 when it has no root (serious
    // failures), -1 when the project was not read completely (nothing done).
    // Called with m_mutex held. failure gets the reason whenever the file
    // was not written.
    int UpdateProjectFile(const std::shared_ptr<RobotMaster>& master, std::string& failure);
    // Replaces the file with the printed project through "<file>_tmp";
    // throws std::runtime_error with the text to log.
    void SaveText(std::string_view content) const;
    SettingsSnapshot TakeSnapshot() const;

    std::string m_projectFile;
    std::chrono::nanoseconds m_maxSaveDelay = std::chrono::seconds(15);
    std::chrono::nanoseconds m_saveQuietTime = std::chrono::seconds(3);
    std::atomic<bool> m_projectRead{false};
    std::atomic<ClockFunction> m_clock{nullptr}; // nullptr: the steady clock

    // The save: one at a time; also guards m_notificationScheduled.
    std::mutex m_mutex;
    bool m_notificationScheduled = false;
    // The project as last read or written; a save that finds the file
    // missing starts from it. Guarded by m_mutex.
    std::string m_lastProjectText;

    // Held only to copy or change the members below.
    mutable std::mutex m_settingsMutex;
    std::optional<Clock::time_point> m_firstSaveRequest;
    std::optional<Clock::time_point> m_lastSaveRequest;
    std::array<std::string, INPUT_COUNT> m_inputNames;
    std::array<std::string, OUTPUT_COUNT> m_outputNames;
    std::array<std::string, GSIG_COUNT> m_gsigNames;
    GroundPlate m_groundPlate;
    std::map<std::string, AppConfigEntries> m_apps;
    std::string m_projectRobotName;
    std::string m_configAuthor;
    bool m_showGripperButtons = false;
    std::shared_ptr<Cloud::ICloudClient> m_cloud;
    std::shared_ptr<Camera::ICameraManager> m_cameraManager;
    std::shared_ptr<Modbus::IModbusServer> m_modbusServer;
    std::shared_ptr<Apps::IAppManager> m_appManager; // null: the project's own app table
};

// The attribute's int value when the element and the attribute exist and it
// converts, else defaultValue.
int QueryIntAttribOrDefault(const tinyxml2::XMLElement* element, const char* name, int defaultValue);

} // namespace Velkor
