#pragma once

#include <array>
#include <string>

#include "foundation/RobotState.h"
#include "programs/Command.h"
#include "programs/MemoryAccess.h"
#include "programs/ProgramOffsets.h"

namespace Velkor::Programs {

// A joint-interpolated motion to nine absolute joint values (A1 to A6, E1 to
// E3), given literally or by a position variable whose target joints are
// taken. Element "Joint"; kind JointSpace, name "CommandJoint".
//
// The path generator asks GetTargetPosition on its planning thread (no offset
// applied there); the motion interpreters test the abort condition with
// InterpolateLogic; the logic interpreter moves the joints itself with
// Interpolate, applying the interpreter's joint offsets as they are at the
// first call (one snapshot of the set). At the first call the variable form
// only tries the program memory's lock: while another thread holds it the
// step answers -1 and starts on a later step. After the first call
// Interpolate neither allocates nor logs.
class CommandJoint : public Command {
public:
    // The loader's constructor, with the interpreter's offsets (null: no
    // offsets).
    explicit CommandJoint(const ProgramOffsets* offsets);
    // A command the interpreter builds itself, with its target joints.
    CommandJoint(const ProgramOffsets* offsets, const JointArray& joints);

    void ReadXML(tinyxml2::XMLElement* element, bool quiet) override;
    // Self-interpolation: the joint furthest from its goal (in time) moves
    // velocity percent x its maximum x override per second, the others in
    // proportion, all arrive together. Throws std::invalid_argument at the
    // first call for a target that is not finite, a joint velocity of 0 or
    // below with distance to cover, or an existing joint without maximum
    // velocity that must move.
    int32_t Interpolate(int cycleMs, float overridePercent, DataTypes::RobotState* state) override;
    int32_t InterpolateLogic(int cycleMs, float overridePercent, DataTypes::RobotState* state) override;
    // The target record (the variable's whole record in the variable form),
    // non-existent joint slots zeroed. Throws std::invalid_argument for a
    // target that is not finite, and the variable errors.
    void GetTargetPosition(DataTypes::RobotState* current, DataTypes::RobotState* target, float& cartVelocity,
                           float& jointVelocityPercent, float& accelerationPercent, float& smoothingPercent) override;
    std::string ToString() const override;

    // ---- members, in this order ----
    std::string m_AbortCondition = "false";
    DataTypes::RobotState m_Target;               // target joints: literal, or the variable's at the first call
    DataTypes::RobotState m_Goal;                 // target joints: target plus joint offsets
    float m_StepFraction = 0.0f;                  // s: velocity percent x cycle x override of this cycle
    std::array<float, 9> m_JointTimes{};          // s: remaining distance / joint maximum velocity
    float m_MaxTime = 0.0f;                       // s: largest |m_JointTimes|
    const ProgramOffsets* m_Offsets = nullptr;    // not owned; the joint offsets used
    std::string m_Source;                         // "variable", else literal
    std::string m_VariableName;                   // lower case

private:
    bool IsVariableForm() const { return m_Source == "variable"; }
    // The first call: target resolved (the variable form's from m_Variable),
    // offsets applied, the motion checked.
    void Start(const DataTypes::RobotState& state);
    // Adds the interpreter's joint offsets as they are now to all nine joints.
    void AddJointOffsets(JointArray& joints) const;

    VariableCopy m_Variable; // the variable form's target as read at the first call
};

} // namespace Velkor::Programs
