#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>

#include "foundation/IToolPoseSource.h"
#include "foundation/UserFrame.h"

namespace Velkor {

// The process-wide registry of named user frames, with the built-in frames
// "#base" (the robot base) and "#tool" (the current tool frame) and the name
// of the active frame. Names are case-insensitive: keys are lower case. Every
// define, delete and copy rewrites "userFrames.xml" in the storage folder and
// calls the change notifier.
//
// Locking: m_Mutex guards only the map, the active name and the storage
// folder; file access runs under m_FileMutex, so lookups never wait for a
// write. The tool-pose source is called under the shared side of
// m_MasterMutex and never with m_Mutex held.
//
// A copy made from the control cycle (TryCopyUserFrame) only tries the locks
// and leaves the file write and the notification to the registry's writer
// thread, which is woken through an atomic and joined by the destructor after
// its last write. Other threads' define, delete and copy write themselves.
class UserFramesSingleton {
public:
    using FrameMap = std::map<std::string, DataTypes::UserFrame>;

    static constexpr const char* FILE_NAME = "userFrames.xml";
    // How long SetRootPath waits for earlier changes to reach their file.
    static constexpr std::chrono::milliseconds FLUSH_LIMIT{2000};

    static UserFramesSingleton& Instance();

    // Sets the folder of the frames file, reads the file and writes it back in
    // the registry's own form. Earlier changes are flushed to the old folder
    // first (FLUSH_LIMIT). An existing file that cannot be used is moved aside
    // to "userFrames.xml.bad" first; while that fails nothing is written, and
    // every later write tries the move again before it writes (ERROR line;
    // the change stays in memory). Starts the writer thread.
    static void SetRootPath(const std::filesystem::path& folder);

    // Links the source of the "#tool" pose (the robot master, at construction).
    void SetRobotMaster(IToolPoseSource& master);
    // Unlinks master when it is the linked source. Returns only when no call
    // into it runs any more; call it before taking any lock of the source's own.
    void UnlinkRobotMaster(IToolPoseSource& master);

    // Called after every define, delete and copy, without any registry lock
    // held (so it may read the registry). An empty function sends nothing.
    void SetChangeNotifier(std::function<void()> notifier);

    std::string GetActiveFrame() const;
    // Throws UserFrameNotFoundException for a name that is neither stored nor
    // built in; the active frame then stays.
    void SetActiveFrame(const std::string& name);
    // The active frame; its name goes to activeName. Throws
    // UserFrameNotFoundException.
    DataTypes::UserFrame GetActiveUserFrame(std::string& activeName) const;
    // For the control cycle: never waits. False when the registry (or the
    // tool-pose link) is busy right now; frame is then unchanged and the caller
    // keeps its previous frame for this tick. Allocates nothing on success.
    bool TryGetActiveUserFrame(DataTypes::UserFrame& frame) const;
    // A frame by name: "#base", "#tool" or a stored one. Throws
    // UserFrameNotFoundException.
    DataTypes::UserFrame GetUserFrame(const std::string& name) const;
    // A copy of the stored frames (the built-in frames are not in it).
    FrameMap CloneFrames() const;

    // Stores frame under the lower-cased name (any name), writes, notifies.
    void DefineUserFrame(const std::string& name, const DataTypes::UserFrame& frame);
    // Removes a stored frame; "#base" and "#tool" are ignored. Deleting the
    // active frame makes "#base" active. Throws UserFrameNotFoundException.
    void DeleteUserFrame(const std::string& name);
    // Copies source (stored first, then built in) to target. Throws
    // UserFrameNotFoundException and CannotOverwriteBuiltInUserFrameException.
    void CopyUserFrame(const std::string& source, const std::string& target);
    // CopyUserFrame for the control cycle: never waits. False when the
    // registry (for a "#tool" source also the tool-pose link) is busy right
    // now: nothing changed, try again later. Otherwise the copy follows
    // CopyUserFrame's rules, exceptions and log line, and returns true; the
    // file write and the notification follow on the writer thread. Allocates.
    bool TryCopyUserFrame(const std::string& source, const std::string& target);
    // Waits at most limit until the latest define, delete or copy is written
    // to the file (or its failure logged); true when it is. Never on the cycle.
    bool FlushStorage(std::chrono::milliseconds limit);

    bool IsUserFrameDefined(const std::string& name) const;
    // The same for callers that already hold the registry lock.
    bool IsUserFrameDefinedNoLock(const std::string& name) const;

    // The "#tool" frame: origin at the tool centre point, axes along the tool's
    // x and y axes. Throws UserFrameNotFoundException for "#tool" when no
    // source is linked.
    DataTypes::UserFrame CreateToolFrame() const;

    // Writes the registry to the file (failures are logged, the registry keeps
    // its state). A snapshot older than the one already on disk is skipped.
    void WriteToStorage();
    // Replaces the stored frames with those of the file; reports through the log.
    void ReadFromStorage();

    // Test hook: runs inside every file write, with the file lock held.
    void SetFileStepHook(std::function<void()> hook);
    // Test hooks: the registry lock, or the tool-pose link exclusively, held
    // while the returned lock lives.
    std::unique_lock<std::mutex> HoldRegistryForTest();
    std::unique_lock<std::shared_mutex> HoldToolLinkForTest();

    static inline const DataTypes::UserFrame m_EmptyFrame{
        DataTypes::Vector3(0.0f, 0.0f, 0.0f), DataTypes::Vector3(1.0f, 0.0f, 0.0f),
        DataTypes::Vector3(0.0f, 1.0f, 0.0f)};

    static UserFramesSingleton m_Instance;

    UserFramesSingleton(const UserFramesSingleton&) = delete;
    UserFramesSingleton& operator=(const UserFramesSingleton&) = delete;

private:
    UserFramesSingleton() = default;
    // Lets the writer thread finish its last write, then joins it.
    ~UserFramesSingleton();

    // Reads the file; true when it may be rewritten now.
    bool LoadFromStorage();
    DataTypes::UserFrame BuildToolFrame(const DataTypes::Matrix44& pose) const;
    void Notify() const;
    // The copy itself, m_Mutex held: keys s and t, source as the caller wrote
    // it, the "#tool" frame when it was taken. Returns the log line.
    std::string CopyLocked(const std::string& s, const std::string& source, const std::string& t,
                           const std::optional<DataTypes::UserFrame>& toolFrame);
    // Records that the state of version is on disk or its failure logged.
    void MarkHandled(std::uint64_t version);
    // False (ERROR line) while an unreadable file is in the way of the write.
    bool MoveAsideBadFile(const std::string& path);
    // Starts the writer thread once; false (ERROR line) when it cannot start.
    bool StartWriter();
    // Wakes the writer thread; takes no lock once the thread runs.
    void RequestWrite();
    void WriterLoop();

    mutable std::mutex m_Mutex;
    FrameMap m_Frames;
    std::string m_ActiveFrame = "#base";
    std::filesystem::path m_StorageFolder;
    std::uint64_t m_Version = 0;       // raised by every change of m_Frames
    std::uint64_t m_ChangeVersion = 0; // m_Version of the latest define, delete or copy

    mutable std::shared_mutex m_MasterMutex;
    IToolPoseSource* m_RobotMaster = nullptr;

    std::mutex m_FileMutex;
    std::uint64_t m_WrittenVersion = 0; // snapshot last stored in the file
    std::function<void()> m_FileStepHook;
    std::filesystem::path m_BadFile; // an unreadable file to move aside before any write

    std::mutex m_FlushMutex;
    std::condition_variable m_FlushCondition;
    std::uint64_t m_HandledVersion = 0; // under m_FlushMutex

    std::mutex m_WriterStartMutex;
    std::atomic<bool> m_WriterStarted{false};
    std::atomic<std::uint64_t> m_WriterSignal{0};  // raised by every request and by the stop
    std::atomic<std::uint64_t> m_WriteRequests{0}; // raised by every request
    std::atomic<bool> m_WriterStop{false};
    std::thread m_Writer;

    mutable std::mutex m_NotifierMutex;
    std::function<void()> m_ChangeNotifier;
};

} // namespace Velkor
