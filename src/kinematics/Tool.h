#pragma once

#include <array>
#include <string>

#include "foundation/Matrix44.h"

namespace Velkor {

// The gripper or tool mounted on the robot. The kinematic holds one by value
// and applies its tool frame (pose of the tool centre point relative to the
// flange) and the inverse of it; a default tool has both frames identity.
//
// Its value (`joint`) is a percentage from 0 to 100 that Update moves towards
// the target value by the motion velocity per control cycle; the hardware
// position is motion min + scale × value. A tool is described by the file
// "Data/Tools/<name>" below the state singleton's root folder.
//
// A plain value type: every kinematic copy carries its own tool. Whoever
// writes a tool serialises with its readers (the robot master does). No
// operation throws; Init and ReadConfigFile read the file and log, the others
// neither allocate nor block.
class Tool {
public:
    static constexpr const char* TOOLS_FOLDER = "Data/Tools";
    static constexpr const char* DIGITAL = "digital"; // interface protocol of a tool on two outputs
    static constexpr const char* BUS = "bus";         // interface protocol of a tool axis module

    std::string name;              // tool name = file name in "Data/Tools"
    std::string motion;            // lower-case Motion of the file; "none" when missing
    std::string interfaceProtocol; // lower-case Protocol of the file; "none" when missing
    // OffsetX, OffsetY, OffsetZ (mm), OffsetA, OffsetB, OffsetC (degrees).
    std::array<float, 6> offsets{};
    DataTypes::Matrix44 toolFrame;        // flange -> tool centre point
    DataTypes::Matrix44 inverseToolFrame; // inverse of toolFrame
    int mode = 1;
    int busId = -1;          // CAN identifier of the tool module (bus interface)
    float gearScale = 0.0f;  // bus interface
    float gearZero = 0.0f;   // bus interface
    int channelEnable = -1;    // 0-based output enabling the gripper (digital interface)
    int channelOpenClose = -1; // 0-based output, high while the value is above 50 (digital interface)
    float targetValue = 0.0f; // 0..100
    float joint = 0.0f;       // the tool value (gripper opening), 0..100
    float motionVel = 0.0f;   // step of the value per control cycle
    float motionMin = 0.0f;   // hardware position at value 0
    float motionMax = 0.0f;   // hardware position at value 100
    float hwPosition = 0.0f;  // motionMin + scale × value
    float scale = 1.0f;       // (motionMax - motionMin) / 100 after Init, 0 after InitEmpty

    // Sets the name and the initial values, reads "Data/Tools/<name>"
    // (ReadConfigFile), then computes the frame, its inverse and the scale
    // even after a fault. A name that is absolute or has a ".." component is
    // not read: it counts as a missing file (fault 41). Faults of the file are
    // serious failures (log, reason, operation mode 1), never thrown.
    void Init(const std::string& toolName);
    // No tool: the initial values, identity frames, scale 0. Name, motion
    // kind and interface protocol stay.
    void InitEmpty();
    // Reads the tool file at path into the members; a fault stops the reading
    // at once (what was read stays). A NaN or infinite number counts as missing.
    void ReadConfigFile(const std::string& path);
    // Whether "Data/Tools/<toolName>" below the root folder is a regular file
    // that can be opened; false for absolute names and ".." components.
    static bool CheckConfigFileExists(const std::string& toolName);
    // "<root>/Data/Tools/<toolName>".
    static std::string ConfigFilePath(const std::string& toolName);

    // The target becomes value clamped to 0..100; a non-finite value is ignored.
    void SetTargetValue(float value);
    // One control cycle: the value moves towards the target by |motionVel|
    // (the target itself once it is closer than that), then the hardware
    // position follows.
    void Update();
    // The hardware position from the value, which does not move.
    void UpdateNoVel();
    // The measured hardware position; with a scale above 0 value and target
    // follow it. A non-finite position is ignored.
    void SetHWPosition(float position);
    // The target moves by motionVel × jog, clamped to 0..100; non-finite ignored.
    void JogGripper(float jog);

    float GetJoint() const { return joint; }
    float GetHWPosition() const { return hwPosition; }
    bool IsDigital() const { return interfaceProtocol == DIGITAL; }
    bool IsBus() const { return interfaceProtocol == BUS; }

private:
    // The values Init and InitEmpty start from.
    void SetInitialValues();
    // Logs the fault's text at ERROR, stores the reason, operation mode 1.
    static void Fault(const std::string& text, const std::string& reason);
};

} // namespace Velkor
