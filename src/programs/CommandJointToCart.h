#pragma once

#include <array>
#include <string>

#include "foundation/RobotState.h"
#include "programs/Command.h"
#include "programs/MemoryAccess.h"
#include "programs/ProgramOffsets.h"

namespace Velkor::Programs {

// A joint-interpolated motion to a cartesian target: the pose (x, y, z in mm,
// A, B, C in degrees, E1 to E3) is given literally or by a position variable,
// in a named user frame; its joints come from the inverse kinematics of the
// robot's kinematic (through the linked RobotKinematicSource, on a private
// copy), and the robot moves there in joint space. Element "JointToCart";
// kind JointSpace, name "CommandJointToCart".
//
// The path generator asks GetTargetPosition on its planning thread (no offset
// applied there); the motion interpreters test the abort condition with
// InterpolateLogic; the logic interpreter moves the joints itself with
// Interpolate, with the program offsets as they are at the first call (one
// snapshot of the set: cartesian ones on the pose, joint slots 6 to 8 on E1 to
// E3). The first call only tries the program memory's lock (variable form)
// and the kinematic source: while either is busy the step answers -1 and
// starts on a later step. After the first call a step neither allocates nor
// logs.
class CommandJointToCart : public Command {
public:
    // The loader's constructor, with the interpreter's offsets (null: no
    // offsets) and "#base".
    CommandJointToCart(const ProgramOffsets* offsets, const std::string& userFrame);

    void ReadXML(tinyxml2::XMLElement* element, bool quiet) override;
    // Self-interpolation to the joints of the target pose plus the offsets:
    // the joint furthest from its goal (in time) moves velocity percent x its
    // maximum x override per second, all arrive together. Throws at the first
    // call: std::invalid_argument for a value that is not finite, a joint
    // velocity of 0 or below with way to go, or an existing joint without
    // maximum velocity that must move; std::runtime_error without a linked
    // kinematic source; the frame, variable and kinematic errors pass.
    int32_t Interpolate(int cycleMs, float overridePercent, DataTypes::RobotState* state) override;
    int32_t InterpolateLogic(int cycleMs, float overridePercent, DataTypes::RobotState* state) override;
    // The target in base coordinates (the variable form's whole record, else
    // the literal one) with its joints 0 to 5 solved, E1 to E3 as given;
    // non-existent joint slots zeroed. Throws UserFrameNotFoundException, the
    // variable errors, std::invalid_argument for a target that is not finite,
    // std::runtime_error without a linked kinematic source (or, on the
    // control cycle, while it is busy) and the kinematic's errors (a pose out
    // of reach: KinematicException).
    void GetTargetPosition(DataTypes::RobotState* current, DataTypes::RobotState* target, float& cartVelocity,
                           float& jointVelocityPercent, float& accelerationPercent, float& smoothingPercent) override;
    std::string ToString() const override;

    // ---- members, in this order ----
    const ProgramOffsets* m_Offsets = nullptr; // not owned; cartesian x, y, z, A, B, C and joint slots 6 to 8 used
    std::string m_AbortCondition = "false";
    std::string m_Source = "numerical"; // "numerical" or "variable"
    std::string m_VariableName;         // lower case
    std::string m_UserFrame;            // as written
    DataTypes::RobotState m_Position;   // literal target in the user frame (A, B, C; E1 to E3 in slots 6 to 8)
    DataTypes::RobotState m_Target;     // self-interpolation: base pose with offsets and its nine joints
    float m_StepFraction = 0.0f;        // s: velocity percent x cycle x override of this cycle
    std::array<float, 9> m_JointTimes{}; // s: remaining distance / joint maximum velocity
    float m_MaxTime = 0.0f;             // s: largest |m_JointTimes|

private:
    bool IsVariableForm() const { return m_Source == "variable"; }
    // target := position converted from the user frame into base coordinates
    // (rotation rebuilt from A, B, C) and its joints 0 to 5 solved from the
    // robot's joints; false while the kinematic source is busy (control cycle).
    bool Resolve(const DataTypes::RobotState& position, DataTypes::RobotState& target);
    // The first call: target, offsets and goal joints; false while busy.
    bool Start(const DataTypes::RobotState& state);

    VariableCopy m_Variable; // the variable form's target as read at the first call
};

} // namespace Velkor::Programs
