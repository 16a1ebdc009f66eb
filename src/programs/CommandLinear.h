#pragma once

#include <array>
#include <string>

#include "foundation/RobotState.h"
#include "foundation/Vector3.h"
#include "programs/Command.h"
#include "programs/MemoryAccess.h"
#include "programs/ProgramOffsets.h"

namespace Velkor::Programs {

// A straight-line motion of the tool centre point to a target pose (x, y, z in
// mm, A, B, C in degrees), E1 to E3 moving along; given literally or by a
// position variable, in a named user frame that is resolved whenever the
// target is asked for. Element "Linear"; kind Cartesian, name "CommandLinear".
//
// The path generator asks GetTargetPosition on its planning thread (no offset
// applied there); the motion interpreters test the abort condition with
// InterpolateLogic; the logic interpreter moves the pose and E1 to E3 itself
// with Interpolate (program offsets as they are at the first call, one
// snapshot of the set; neither A, B, C nor joints 0 to 5 are written). After
// the first call Interpolate neither allocates nor logs, except when the
// override changes. At the first call the variable form only tries the
// program memory's lock: while another thread holds it the step answers -1
// and starts on a later step.
class CommandLinear : public Command {
public:
    // The loader's constructor, with the interpreter's offsets (null: no
    // offsets) and "#base".
    CommandLinear(const ProgramOffsets* offsets, const std::string& userFrame);
    // A command the interpreter builds itself: a literal target; the offsets
    // are not kept, so no program offset applies.
    CommandLinear(const ProgramOffsets* offsets, const DataTypes::Vector3& position, const DataTypes::Vector3& abc,
                  std::array<float, 3> external, const std::string& userFrame);

    void ReadXML(tinyxml2::XMLElement* element, bool quiet) override;
    // Self-interpolation along the line; re-planned from the state when the
    // override changes. Throws std::invalid_argument at the first call for a
    // target that is not finite or a leading velocity of 0 or below while
    // there is way to go, and at planning for external axes that must move
    // while none of them has a maximum velocity; the frame and variable errors
    // pass.
    int32_t Interpolate(int cycleMs, float overridePercent, DataTypes::RobotState* state) override;
    int32_t InterpolateLogic(int cycleMs, float overridePercent, DataTypes::RobotState* state) override;
    // The target in base coordinates (pose, A, B, C, E1 to E3; the variable
    // form's whole record, else the caller's other fields), non-existent
    // joint slots zeroed. Throws UserFrameNotFoundException, the variable
    // errors and std::invalid_argument for a target that is not finite.
    void GetTargetPosition(DataTypes::RobotState* current, DataTypes::RobotState* target, float& cartVelocity,
                           float& jointVelocityPercent, float& accelerationPercent, float& smoothingPercent) override;
    std::string ToString() const override;

    // ---- members, in this order ----
    const ProgramOffsets* m_Offsets = nullptr; // not owned; cartesian x, y, z, A, B, C and joint slots 6 to 8 used
    std::string m_AbortCondition = "false";
    std::string m_Source = "numerical"; // "numerical" or "variable"
    std::string m_VariableName;         // lower case
    std::string m_UserFrame;            // as written
    DataTypes::RobotState m_Target;     // self-interpolation: base coordinates, offsets applied
    DataTypes::RobotState m_Position;   // literal target in the user frame
    float m_LastOverride = 0.0f;        // percent the steps were planned for
    float m_TransStep = 0.0f;           // mm per cycle
    float m_RotStep = 0.0f;             // degrees per cycle
    float m_ExtStep = 0.0f;             // axis units per cycle
    DataTypes::Vector3 m_RotAxis;       // base coordinates
    float m_RotAngle = 0.0f;            // degrees still to turn

private:
    VariableCopy m_Variable; // the variable form's target as read at the first call

private:
    bool IsVariableForm() const { return m_Source == "variable"; }
    // GetTargetPosition's target from the variable's record (the variable
    // form; changed: its rotation rebuilt from A, B, C) or the literal one.
    void TargetFrom(DataTypes::RobotState* variable, DataTypes::RobotState* target) const;
    void Plan(int cycleMs, float overridePercent, const DataTypes::RobotState& state);
    // One cycle's move; the successor index on arrival, else -1.
    int32_t Move(DataTypes::RobotState& state);
};

} // namespace Velkor::Programs
