#pragma once

#include <array>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "hardware/AxisModuleSimulation.h"
#include "hardware/DigitalIOModuleSimulation.h"
#include "hardware/HardwareProtocol.h"

namespace tinyxml2 {
class XMLDocument;
}

namespace Velkor::Hardware {

// The hardware of a controller without robot: the same module lists as a real
// protocol, built from the robot configuration and the master's external-axis,
// tool, platform and digital I/O set-up, but no frame is ever sent. An axis in
// position control reports its last set-point as measured position; enabling,
// errors and referencing change only module fields; digital I/O is ignored.
//
// The protocol owns its own simulated link (2048 identifiers), whatever link
// it is handed. All five lists are guarded by the base's module mutex; the
// counts are lock-free copies that change only together with their lists.
class HardwareProtocolSimulation : public HardwareProtocol {
public:
    // The argument is ignored (it may be empty).
    explicit HardwareProtocolSimulation(std::shared_ptr<CANInterface> link = nullptr);
    ~HardwareProtocolSimulation() override;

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

    void Init(const std::string& robotName, const std::string& robotType, const std::string& configFile) override;

    // At most three external and three tool axes; a further append is refused.
    void AddExternalJoint(const ExternalAxis& axis, int index) override;
    void AddTool(CanId id, float gearScale, float gearZero, int index) override;
    // Creates the platform axes anew; std::out_of_range above 4.
    void AddPlatform(int count) override;
    void AddDIOModule(CanId id, int index) override;
    void RemoveExternalJoint(int index) override;
    void RemoveTool(int index) override;
    void RemoveDIOModule(int index) override;

    void Connect() override;
    void Disconnect() override;
    bool GetConnectionStatus() const override;

    void GetError(std::string& text, std::string& shortText) override;
    void ResetError() override;
    void EnableMotors(bool enable) override;
    // Every axis without error code (true without axes); digital I/O modules do not count.
    bool IsMotorsEnabled() override;
    // The axis must be one of this protocol's axes; it becomes referenced at 0.
    void ReferenceSingleJoint(std::shared_ptr<AxisModule> axis) override;
    void SetToZeroPos(std::shared_ptr<AxisModule> axis) override;
    void SetPlatformJointsToZeroPos() override;
    void SetJoints(const DataTypes::RobotState& state) override;
    void GetJoints(DataTypes::RobotState* state) override;
    void SetDigitalOutputs(const std::array<bool, DIGITAL_IO_COUNT>& outputs) override;
    void GetDigitalInputs(std::array<bool, DIGITAL_IO_COUNT>& inputs) const override;

    // Reads the file's bus configuration; faults become serious-failure reasons.
    void ReadConfigFile(const std::string& path);
    void ReadConfig(tinyxml2::XMLDocument& document);
    // Logs when "every robot and external axis is referenced" changed.
    void CheckReferencingStatus();
    // First input and first output of the module at list position j := 20 + 10 j.
    void ReconfigureDIONumbers();

    // One set-point by the axis's control mode.
    static void WriteAxis(AxisModule& axis, double position, double velocity, double overridePercent);
    static void WriteAxisPosition(AxisModule& axis, double position);
    static void WriteAxisVelocity(AxisModule& axis, double velocity, double overridePercent);

private:
    using AxisList = std::vector<std::shared_ptr<AxisModuleSimulation>>;

    // Robot axes 7 to 9 and the external axes share joint slots 6 to 8.
    void WarnSharedJointSlots();
    // The list of this protocol's axes that holds `axis`, or nullptr.
    const AxisList* FindAxisList(const AxisModule* axis) const;
    // Marks the axis referenced at position 0 (the two referencing operations).
    void ReferenceAxis(const std::shared_ptr<AxisModule>& axis, const char* text);
    bool MotorsEnabledLocked() const;
    // Copies the list sizes into the counts; call after every list change.
    void UpdateCounts();

    AxisList m_RobotAxes;
    AxisList m_ExternalAxes;
    AxisList m_ToolAxes;
    AxisList m_PlatformAxes;
    std::vector<std::shared_ptr<DigitalIOModuleSimulation>> m_DIOModules;
    bool m_RobotReferenced = false; // last logged referencing summary, under the module mutex

    std::atomic<unsigned> m_RobotAxisCount{0};
    std::atomic<unsigned> m_ExternalAxisCount{0};
    std::atomic<unsigned> m_ToolAxisCount{0};
    std::atomic<unsigned> m_PlatformAxisCount{0};
    std::atomic<unsigned> m_DIOModuleCount{0};
    std::atomic<bool> m_LastMotorsEnabled{true}; // repeated by GetError while the lists are busy
};

} // namespace Velkor::Hardware
