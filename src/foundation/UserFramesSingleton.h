#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>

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
class UserFramesSingleton {
public:
    using FrameMap = std::map<std::string, DataTypes::UserFrame>;

    static constexpr const char* FILE_NAME = "userFrames.xml";

    static UserFramesSingleton& Instance();

    // Sets the folder of the frames file, reads the file and writes it back in
    // the registry's own form. An existing file that cannot be used is moved
    // aside to "userFrames.xml.bad" first; when that fails nothing is written.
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

    static inline const DataTypes::UserFrame m_EmptyFrame{
        DataTypes::Vector3(0.0f, 0.0f, 0.0f), DataTypes::Vector3(1.0f, 0.0f, 0.0f),
        DataTypes::Vector3(0.0f, 1.0f, 0.0f)};

    static UserFramesSingleton m_Instance;

    UserFramesSingleton(const UserFramesSingleton&) = delete;
    UserFramesSingleton& operator=(const UserFramesSingleton&) = delete;

private:
    UserFramesSingleton() = default;

    // Reads the file; true when it may be rewritten now.
    bool LoadFromStorage();
    DataTypes::UserFrame BuildToolFrame(const DataTypes::Matrix44& pose) const;
    void Notify() const;

    mutable std::mutex m_Mutex;
    FrameMap m_Frames;
    std::string m_ActiveFrame = "#base";
    std::filesystem::path m_StorageFolder;
    std::uint64_t m_Version = 0; // raised by every change of m_Frames

    mutable std::shared_mutex m_MasterMutex;
    IToolPoseSource* m_RobotMaster = nullptr;

    std::mutex m_FileMutex;
    std::uint64_t m_WrittenVersion = 0; // snapshot last stored in the file
    std::function<void()> m_FileStepHook;

    mutable std::mutex m_NotifierMutex;
    std::function<void()> m_ChangeNotifier;
};

} // namespace Velkor
