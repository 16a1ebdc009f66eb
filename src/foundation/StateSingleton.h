#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "foundation/OperationMode.h"
#include "foundation/SystemVar.h"

namespace Velkor {

// The one process-wide record of shared state: root folder, robot name, type and tool from
// the project, operation mode and serious-failure reason, PLC interface channels, path
// settings, operation-mode settings, messages for the PC clients and the front-panel
// display, and the system counters that "variableStorage.xml" carries across restarts.
//
// Reach it as StateSingleton::m_Instance. Most members are public and read or written
// directly. Thread rules:
//  - m_OperationMode: sequentially consistent atomic.
//  - Counters, millisecond accumulators, parts counters, PLC flags and channel numbers and
//    the path settings are atomics; the control cycle reads and advances them lock-free.
//  - The message members (display queue, display file name, serious-failure reason, the
//    server-message callback) and, for threads other than the project's owner, the gripper
//    name, are guarded by one mutex: use the operations below (GetSeriousFailReason,
//    GetRobotGripperCopy, SetRobotGripper, SetServerMessageCallback) rather than touching
//    those members while other threads run.
//  - The storage file is written one writer at a time.
//
// Tests: call StateSingleton::m_Instance.ResetForTest() in SetUp (and TearDown) to get the
// start values back: mode Normal, empty reason, no callback, empty queue, all counters 0,
// PLC joints to reference -1, the real steady clock, storage not yet read. Tests may also
// just store the mode and clear the reason:
//     StateSingleton::m_Instance.m_OperationMode = operationMode::Normal;
//     StateSingleton::SetSeriousFailReason("");
class StateSingleton {
public:
    using Clock = std::chrono::steady_clock;
    using ClockFunction = Clock::time_point (*)();
    using ServerMessageCallback = std::function<void(const std::string&)>;

    static constexpr int JOINT_COUNT = 9;
    static constexpr std::size_t DISPLAY_QUEUE_LENGTH = 10;

    // The only instance, built during static initialisation and never written to disk on
    // destruction.
    static StateSingleton m_Instance;

    StateSingleton();
    StateSingleton(const StateSingleton&) = delete;
    StateSingleton& operator=(const StateSingleton&) = delete;

    // ---- data members, in this order ----
    std::filesystem::path m_RootPath;
    std::string m_StorageFileName = "variableStorage.xml";
    std::string m_RobotName;
    std::string m_RobotType;
    std::string m_RobotGripper; // other threads: GetRobotGripperCopy / SetRobotGripper
    std::atomic<operationMode> m_OperationMode{operationMode::Normal};
    std::string m_SeriousFailReason; // guarded: read with GetSeriousFailReason, write with SetSeriousFailReason

    std::atomic<bool> m_PLCInterfaceActive{false};
    std::atomic<bool> m_PLCInterfaceAutoConnect{false};
    std::atomic<int> m_PLCInRequestReferenceNumber{0};
    std::atomic<int> m_PLCInEnableNumber{0};
    std::atomic<int> m_PLCInPlayNumber{0};
    std::atomic<int> m_PLCInPauseNumber{0};
    std::atomic<int> m_PLCInStartMissionNumber{0};
    std::atomic<int> m_PLCInShutdownNumber{0};
    std::atomic<int> m_PLCInAltStartNumber{0};
    std::atomic<int> m_PLCInAltStopNumber{0};
    std::atomic<int> m_PLCInAddJointNumber{0};
    std::atomic<int> m_PLCInAddLinearNumber{0};
    std::atomic<int> m_PLCOutNoFaultNumber{0};
    std::atomic<int> m_PLCOutRobotIsReferenced{0};
    std::atomic<int> m_PLCOutMissionRunningNumber{0};
    std::atomic<int> m_PLCOutFaultNumber{0};
    std::atomic<int> m_PLCOutProgramNotRunningNumber{0};
    std::atomic<int> m_PLCOutProgramRunningNumber{0};
    std::array<std::atomic<int>, JOINT_COUNT> m_PLCJointToRef; // -1: not configured
    std::array<std::atomic<int>, JOINT_COUNT> m_PLCRefDelay;

    std::atomic<bool> m_PathOptimize{false};
    std::atomic<int> m_PathSlicingMS{0};

    std::string m_DisplayFileName;         // guarded
    bool m_DisplayFileNameChanged = false; // guarded

    int m_StorageWriteIntervalS = 300;
    // The last periodic or forced write; empty until the first one, so the
    // first periodic write comes at the first pass. Guarded by the storage writer.
    std::optional<Clock::time_point> m_LastStorageWrite;

    std::atomic<int> m_UpTimeComplete{0};
    std::atomic<int> m_UpTimeLast{0};
    std::atomic<int> m_UpTimeEnabled{0};
    std::atomic<int> m_UpTimeMotion{0};
    std::atomic<int> m_ProgramStarts{0};
    std::atomic<int> m_ProgramStartsSinceStartup{0};
    std::array<std::atomic<int>, JOINT_COUNT> m_JointDirChanges;

    std::deque<std::string> m_DisplayMessages; // guarded, oldest first, at most 10
    Clock::time_point m_DisplayMessageSince{}; // guarded
    bool m_DisplayFirstFetch = true;           // guarded

    std::atomic<int> m_MsUpTimeComplete{0};
    std::atomic<int> m_MsUpTimeLast{0};
    std::atomic<int> m_MsUpTimeEnabled{0};
    std::atomic<int> m_MsUpTimeMotion{0};

    std::atomic<int> m_PartsGood{0};
    std::atomic<int> m_PartsBad{0};

    bool m_OpModesActive = false;
    float m_ManualMaxVelMMPerSec = 250.0f;
    int m_DInEnableMotionInManualMode = -1;
    int m_DInOpModeAuto = -1;

    // Where texts for the PC clients go; empty until the CRI server manager installs it.
    // Install it with SetServerMessageCallback once other threads may send messages.
    ServerMessageCallback m_ServerMessageCallback;

    // True once ReadVariablesFromStorage has run in this process. Until then
    // WriteVariablesToStorage writes nothing, so stored lifetime counters are never
    // replaced by zeros.
    std::atomic<bool> m_StorageRead{false};

    // ---- messages ----
    // Hands the text to the server-message callback; nothing while none is installed.
    static void ServerSetMessage(const std::string& text);
    // Hands the text to the callback (when installed) and queues it for the display.
    static void DisplayAndServerSetMessage(const std::string& text);
    // Queues the text for the display only.
    static void DisplaySetMessage(const std::string& text);
    // Stores the reason; a non-empty one also goes to the clients as "Serious Failure <reason>".
    // Does not change the operation mode. An empty reason clears the stored one.
    static void SetSeriousFailReason(const std::string& reason);
    // Logs the failure at FATAL, switches to operationMode::SeriousFail and stores the reason.
    static void SetOpModeSeriousFail(const std::string& reason);
    // Copy of the current serious-failure reason.
    std::string GetSeriousFailReason() const;
    // Installs (or, with an empty function, removes) the server-message callback.
    void SetServerMessageCallback(ServerMessageCallback callback);

    // ---- robot names ----
    // The member itself; for the thread that owns the project settings.
    static std::string& GetRobotGripper();
    // Thread-safe copy and setter of the gripper name.
    std::string GetRobotGripperCopy() const;
    void SetRobotGripper(const std::string& gripper);
    // Copies of gripper and robot type without the "MyRobots/<folder>/" prefix.
    static std::string GetRobotGripperNonTemporary();
    static std::string GetRobotTypeNonTemporary();

    // ---- counters (control cycle: lock-free, no allocation) ----
    // Up-time amounts are milliseconds; program starts add the amount; direction changes add 1.
    void IncreaseSystemVariables(SystemVar var, int amount);
    // Value of system variable 0..5 or 10..18, -1 for any other number.
    int GetSystemVar(SystemVar var) const;

    // ---- display ----
    // Fetches the message the display shows now; false (string untouched) when none waits.
    bool DisplayGetMessage(std::string* message);
    void DisplaySetFilename(const std::string& filename);
    // True once per DisplaySetFilename, copying the name; false otherwise.
    bool DisplayGetFilename(std::string* filename);

    // ---- persistent variables file ----
    // Writes m_RootPath / m_StorageFileName when at least m_StorageWriteIntervalS seconds
    // have passed since the last write attempt; force skips the interval (shutdown). A failed
    // write is retried at the next interval; a failed forced write is logged at ERROR.
    // Writes nothing before ReadVariablesFromStorage has run in this process.
    void WriteVariablesToStorage(bool force = false);
    // Reads the counters from the file; reports through the log only. A file that exists
    // but cannot be used is kept as "<file>.bad".
    void ReadVariablesFromStorage();

    // ---- clock ----
    // Replaces the steady clock used by the display queue and the storage interval
    // (tests); nullptr restores std::chrono::steady_clock::now.
    void SetClock(ClockFunction clock);
    // The current time of that clock.
    Clock::time_point Now() const;

    // Restores every start value (see the class comment). For tests only.
    void ResetForTest();

private:
    mutable std::mutex m_MessageMutex;
    std::mutex m_StorageMutex;
    std::atomic<ClockFunction> m_Clock{nullptr}; // nullptr: steady clock
};

// Minutes as "%3.1d days   %.2d h   %.2d min".
std::string GetHourString(int minutes);

} // namespace Velkor
