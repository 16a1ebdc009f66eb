#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/LogRateLimiter.h"
#include "hardware/AxisModuleCanV2.h"
#include "hardware/DigitalIOModuleCanV2.h"
#include "hardware/HardwareProtocol.h"
#include "hardware/LastUnknownErrorData.h"

namespace tinyxml2 {
class XMLDocument;
}

namespace Velkor::Hardware {

// The hardware protocol of the maker's CAN motor modules, KelmCANv2 in its
// versions 2 and 3 (which differ only in one configuration log line). It
// owns the robot, external, tool and platform axes and the digital I/O
// modules, reads its section of the robot configuration, and sends the
// module commands (ping, enable, reset, align, referencing, zero, restart).
// Frames are built and read only through KelmCANV2Frames.
//
// Locking: every change of the lists and every module command holds the
// base's recursive module mutex for its whole run (sleeps included). After
// each change an immutable snapshot of the five lists is published
// (GetModuleLists, behind a mutex held only to copy or swap one pointer), and
// the counts are copied into atomics. The accessors and IsMotorsEnabled read
// the snapshot and never wait for a command, so the CAN receive thread and
// the reports can walk the lists while a command runs; the control cycle only
// tries the module mutex and then reads the lists themselves.
class HardwareProtocolKelmCANV2 : public HardwareProtocol {
public:
    using AxisList = std::vector<std::shared_ptr<AxisModuleCanV2>>;
    using DIOList = std::vector<std::shared_ptr<DigitalIOModuleCanV2>>;
    // The pause between command frames; the default sleeps the calling thread.
    using SleepFunction = std::function<void(std::chrono::microseconds)>;

    // The five module lists at one moment; never changed once published.
    struct ModuleLists {
        AxisList robot;
        AxisList external;
        AxisList tool;
        AxisList platform;
        DIOList dio;

        unsigned AxisCount() const;
        unsigned ModuleCount() const;
        // The axis with that running index (robot, external, tool, platform), or null.
        std::shared_ptr<AxisModuleCanV2> AxisAt(unsigned index) const;
        // Calls f(axis) for every axis in running-index order.
        template <typename F>
        void ForEachAxis(F&& f) const
        {
            for (const AxisList* list : {&robot, &external, &tool, &platform})
                for (const std::shared_ptr<AxisModuleCanV2>& axis : *list)
                    f(axis);
        }
        // Calls f for every axis, then every I/O module (the module index order).
        template <typename F>
        void ForEachModule(F&& f) const
        {
            ForEachAxis(f);
            for (const std::shared_ptr<DigitalIOModuleCanV2>& module : dio)
                f(module);
        }
    };

    // Highest module identifier whose answers (M+1 to M+3) are still CAN identifiers.
    static constexpr int MAX_MODULE_ID = 2044;
    // Largest GapMS the configuration accepts.
    static constexpr float MAX_GAP_MS = 1000.0f;

    // `version` 2 or 3. The link must not be null (std::invalid_argument).
    HardwareProtocolKelmCANV2(std::shared_ptr<CANInterface> link, int version);
    // Clears its receive callback from the link (another owner's stays); does
    // not disconnect.
    ~HardwareProtocolKelmCANV2() override;

    // ---- overrides, in slot order ----
    std::shared_ptr<AxisModule> GetRobotAxis(unsigned index) override;
    std::shared_ptr<AxisModule> GetExternalAxis(unsigned index) override;
    std::shared_ptr<AxisModule> GetToolAxis(unsigned index) override;
    std::shared_ptr<AxisModule> GetPlatformAxis(unsigned index) override;
    std::shared_ptr<DigitalIOModule> GetDigitalIOModule(unsigned index) override;
    unsigned GetRobotAxisCount() const override;
    unsigned GetExternalAxisCount() const override;
    unsigned GetToolAxisCount() const override;
    unsigned GetPlatformAxisCount() const override;
    unsigned GetDigitalIOModuleCount() const override;

    // Stores name and type, reads the configuration file, installs the receive callback.
    void Init(const std::string& robotName, const std::string& robotType, const std::string& configFile) override;

    // At most three external and three tool axes: a further append is refused
    // before anything changes. An index at or past the end appends.
    void AddExternalJoint(const ExternalAxis& axis, int index) override;
    void AddTool(CanId id, float gearScale, float gearZero, int index) override;
    // Creates the platform axes anew; std::out_of_range above 4 (none left then).
    void AddPlatform(int count) override;
    void AddDIOModule(CanId id, int index) override;
    void RemoveExternalJoint(int index) override;
    void RemoveTool(int index) override;
    void RemoveDIOModule(int index) override;

    // Connects the link when needed and pings every module.
    void Connect() override;
    void Disconnect() override;
    bool GetConnectionStatus() const override;

    void ResetError() override;
    // About 2 s per robot and external axis, the module mutex held throughout.
    void AlignMotors() override;
    void ReferenceSingleJoint(std::shared_ptr<AxisModule> axis) override;
    void EnableMotors(bool enable) override;
    // False without axes, when a module reports an error or an axis is in
    // zero-torque mode. Never waits.
    bool IsMotorsEnabled() override;
    void SetToZeroPos(std::shared_ptr<AxisModule> axis) override;
    void SetPlatformJointsToZeroPos() override;
    using HardwareProtocol::RestartMotorController;
    void RestartModules() override;
    // Long ("Status: ...") and short status text with the tolerance of short
    // error bursts; sets the status LED on a change. Never waits: while another
    // thread reports, the previous texts are given.
    void GetError(std::string& text, std::string& shortText) override;
    // One cycle: a set-point frame to every module, the modules' answers, the
    // silent-bus watch and the slower duties. Skipped while disconnected or
    // while another thread holds the module lists.
    void SetJoints(const DataTypes::RobotState& state) override;
    // Measured positions into the state; skipped while the lists are busy.
    void GetJoints(DataTypes::RobotState* state) override;
    // Output words for the next set-points (outputs 0-9 robot axis 0, 10-19
    // robot axis 3, 20 + 10 j ... I/O module j); skipped while the lists are busy.
    void SetDigitalOutputs(const std::array<bool, DIGITAL_IO_COUNT>& outputs) override;
    // Inputs 20 + 10 j ... 27 + 10 j from I/O modules 0 to 4, the rest false;
    // untouched while the lists are busy.
    void GetDigitalInputs(std::array<bool, DIGITAL_IO_COUNT>& inputs) const override;
    // Sends the frames that carry output words (robot axes 0 and 3 in position
    // control with their last set-points, the I/O modules) with the present
    // frame counter; nothing while the lists are busy.
    void SendDigitalOutputsNow() override;

    // ---- further virtual operation ----
    // Restarts the motor controller of the axis with that running index (two frames).
    virtual void RestartMotorController(unsigned index);

    // ---- configuration ----
    void ReadConfigFile(const std::string& path);
    void ReadConfig(tinyxml2::XMLDocument& document);
    // First input and first output of the I/O module at list position n := 20 + 10 n.
    void ReconfigureDIONumbers();

    // ---- commands ----
    void AlignMotor(const std::shared_ptr<AxisModuleCanV2>& axis);
    void PingModules();
    // Switches the motors off (logging the reason) when they are on.
    void DisableIfEnabled(const std::string& reason);

    // ---- cyclic exchange (control cycle, module mutex held) ----
    // Position plus the gear-play offset (while the hardware is OK).
    double CompensateGearPlay(AxisModuleCanV2& axis, double position);
    // One set-point by the axis's control mode; a value that is not a number
    // keeps the last position or stops the axis (one ERROR per axis).
    void WriteAxis(AxisModuleCanV2& axis, double position, double velocity, double overridePercent);
    void WriteAxisPosition(AxisModuleCanV2& axis, double position);
    void WriteAxisVelocity(AxisModuleCanV2& axis, double velocity, double overridePercent);
    void WriteAxisTorque(AxisModuleCanV2& axis, double torque);
    void WriteDigitalOutputs(DigitalIOModuleCanV2& module);
    void WaitCycleGap();
    // Reads the module's answer; false when there is none under 2 s old.
    bool ReadAxisResponse(AxisModuleCanV2& axis);
    bool ReadDigitalIOResponse(DigitalIOModuleCanV2& module);
    void ReadMainDIO();
    void ReadTemp();
    void CheckReferencingStatus();
    void ReadShutdownMessage();

    // ---- status texts and received frames ----
    // Long and short text of the error bits ("no error" / "NoError" for none),
    // built in place.
    static void DecodeErrorCode(int code, std::string& longText, std::string& shortText);
    // Module-type name of a start-up message's hardware code ("unknown" for others).
    static const char* HardwareTypeName(int code);
    // The link's protocol callback (CAN receive thread). Always true. A frame
    // whose length does not fit its kind is dropped and logged. The lines of
    // known module events, extended error bits and dropped frames are
    // rate-limited (a kind's first line, then its count at most once a
    // second); unknown events keep their series per identifier.
    bool ReceiveCallback(const CanMessage& frame);
    void ParseStartUpMessage(const CanMessage& frame);
    void ParseAdvancedErrorInfo(const CanMessage& frame);
    // Green for no error, orange for "motor not enabled" alone, red otherwise (bus dead ignored).
    void SetLED(int code);
    void SetLED(std::uint8_t red, std::uint8_t green, std::uint8_t blue);

    int GetFrameCounter() const { return m_FrameCounter.load(); }

    // ---- state ----
    int GetVersion() const { return m_Version; }
    float GetGapMS() const { return m_GapMS.load(); }
    // The lists as last published; never waits for a command.
    std::shared_ptr<const ModuleLists> GetModuleLists() const;
    // The same without waiting at all: false while a change swaps the snapshot.
    bool TryGetModuleLists(std::shared_ptr<const ModuleLists>& lists) const;
    // Replaces the pause between command frames (tests record it). Call before use.
    void SetSleepFunction(SleepFunction sleep);

protected:
    void Send(const CanMessage& frame);
    void Pause(std::chrono::microseconds duration);

    std::atomic<bool> m_HardwareOk{false}; // the last status report said no error
    std::atomic<float> m_GapMS{3.0f};      // pause after each set-point frame, ms
    const int m_Version;
    std::atomic<int> m_FrameCounter{0};    // 0 to 254

    // Under the module mutex (control cycle).
    int m_CyclesWithoutResponse = 0;
    int m_CycleCount = 0;
    int m_ShutdownStage = 0;
    int m_ShutdownCountdown = 0;

    // Status report, under m_StatusMutex.
    std::string m_LastStatusText;
    int cntHWError = 0;

private:
    // The newest frame on `id` for `module`; false when there is none or the
    // identifier lies outside the link's buffer (logged once per module).
    bool LastFrame(CanV2Module& module, int id, CanMessage& frame);
    void HandleEvent(const CanMessage& frame);
    void HandleUnknownEvent(const CanMessage& frame, std::uint8_t code, std::uint16_t first, std::uint16_t second);
    // Frames the cycle reads from the link's buffer (responses, temperatures,
    // main board, shutdown request) whose length does not fit their kind:
    // logged here, once per frame; the cycle passes over them.
    void CheckBufferedFrameLength(const CanMessage& frame);
    // Counts and logs (rate-limited) a received frame that does not fit its kind.
    void DropFrame(const CanMessage& frame, int kind);
    // The last well-formed response of the module is still under 2 s old.
    static bool HasFreshResponse(const CanV2Module& module);
    // The texts of a reported code; REPORT_NOT_CONNECTED for "not connected".
    static void StatusTexts(std::int64_t reported, std::string& text, std::string& shortText);
    static constexpr std::int64_t REPORT_NOT_CONNECTED = -1;

    // Publishes the lists as they are now (caller holds the module mutex).
    void Publish();
    void LogSharedJointSlots() const;
    void CheckModuleId(CanId id) const;
    void CheckTotalGap();

    AxisList m_RobotAxes;
    AxisList m_ExternalAxes;
    AxisList m_ToolAxes;
    AxisList m_PlatformAxes;
    DIOList m_DIOModules;
    std::shared_ptr<const ModuleLists> m_Lists; // the snapshot, under m_ListsMutex
    mutable std::mutex m_ListsMutex;
    std::atomic<unsigned> m_RobotAxisCount{0};
    std::atomic<unsigned> m_ExternalAxisCount{0};
    std::atomic<unsigned> m_ToolAxisCount{0};
    std::atomic<unsigned> m_PlatformAxisCount{0};
    std::atomic<unsigned> m_DIOModuleCount{0};

    // One series per CAN identifier, and one shared by the identifiers outside
    // 0..2047; a fixed table (CAN receive thread only).
    std::vector<LastUnknownErrorData> m_LastUnknownErrors;
    // Rate limits of the lines logged on the CAN receive thread.
    LogRateLimiter m_EventLog;         // known events: identifier, code
    LogRateLimiter m_ExtendedErrorLog; // extended error bits: axis number, byte x 8 + bit
    LogRateLimiter m_DropLog;          // frames that do not fit their kind: identifier, kind
    std::mutex m_StatusMutex;                                  // GetError, only tried
    std::string m_StatusLong;                                  // GetError's long text, under m_StatusMutex
    std::atomic<std::int64_t> m_LastReportedCode{REPORT_NOT_CONNECTED}; // texts while GetError is busy
    int m_CycleTimeMS = 0;     // from the configuration, for the gap check (under the module mutex)
    bool m_GapWarned = false;  // under the module mutex
    SleepFunction m_Sleep;
};

} // namespace Velkor::Hardware
