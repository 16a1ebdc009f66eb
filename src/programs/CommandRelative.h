#pragma once

#include <array>
#include <string>

#include "foundation/RobotState.h"
#include "foundation/Vector3.h"
#include "programs/Command.h"
#include "programs/ProgramOffsets.h"

namespace Velkor::Programs {

// A motion by an offset from where the preceding motion ends: element
// "Relative", and the relative moves the interpreter builds itself. Name
// "CommandRelative"; kind JointSpace for RelMoType Joint (the nine offsets
// added to the joints), Cartesian for the others (a straight line: CartBase
// along the axes of m_UserFrame, CartTool along the axes of the tool at the
// start; E1 to E3 offsets added). The orientation never changes: an
// orientation offset is kept but not applied. No program offset applies.
//
// The path generator asks GetTargetPosition on its planning thread, relative
// to the target of the preceding motion; the motion interpreters test the
// abort condition with InterpolateLogic; the logic interpreter moves the
// state itself with Interpolate, the target resolved from the state at the
// first call. After the first call a step allocates nothing and logs nothing.
class CommandRelative : public Command {
public:
    enum RelMoType {
        Joint = 0,
        CartBase = 1,
        CartTool = 2,
    };

    // The loader's constructor (offsets kept, not used; "#base"): CartBase,
    // all offsets 0.
    CommandRelative(const ProgramOffsets* offsets, const std::string& userFrame);
    // A relative joint motion by nine offsets.
    CommandRelative(const ProgramOffsets* offsets, const JointArray& joints);
    // A relative cartesian motion (CartBase or CartTool); abc is kept but never
    // applied. Joint throws std::logic_error.
    CommandRelative(const ProgramOffsets* offsets, const DataTypes::Vector3& position, const DataTypes::Vector3& abc,
                    std::array<float, 3> external, RelMoType type, const std::string& userFrame);

    void ReadXML(tinyxml2::XMLElement* element, bool quiet) override;
    // InterpolateJoint for Joint, else InterpolateLinear.
    int32_t Interpolate(int cycleMs, float overridePercent, DataTypes::RobotState* state) override;
    int32_t InterpolateLogic(int cycleMs, float overridePercent, DataTypes::RobotState* state) override;
    // current moved by the offset into target (the whole record); offsets of
    // joints the robot lacks become 0 in the command for good. Throws
    // UserFrameNotFoundException (CartBase) and std::invalid_argument for an
    // offset or a result that is not finite.
    void GetTargetPosition(DataTypes::RobotState* current, DataTypes::RobotState* target, float& cartVelocity,
                           float& jointVelocityPercent, float& accelerationPercent, float& smoothingPercent) override;
    std::string ToString() const override;

    // Joint-space self-interpolation: the joint furthest from its goal (in
    // time) moves velocity percent x its maximum x override per second, the
    // others in proportion. Throws std::invalid_argument at the first call for
    // a value that is not finite, a joint velocity of 0 with way to go, or an
    // existing joint without maximum velocity that must move.
    int32_t InterpolateJoint(int cycleMs, float overridePercent, DataTypes::RobotState* state);
    // Straight-line self-interpolation of the position and E1 to E3;
    // re-planned from the state when the override changes. Throws
    // std::invalid_argument for a value that is not finite, a cartesian
    // velocity of 0 with way to go, and external axes that must move while
    // none of them has a maximum velocity; the frame errors pass.
    int32_t InterpolateLinear(int cycleMs, float overridePercent, DataTypes::RobotState* state);

    // ---- members, in this order ----
    const ProgramOffsets* m_Offsets = nullptr; // not owned; kept, not used
    std::string m_AbortCondition = "false";
    RelMoType m_RelMoType = CartBase;
    DataTypes::RobotState m_Offset; // translation, A, B, C (unused) and joint offsets
    DataTypes::RobotState m_Target; // the self-interpolation's target
    float m_LastOverride = 0.0f;    // percent the steps were planned for
    float m_TransStep = 0.0f;       // mm per cycle
    float m_ExtStep = 0.0f;         // axis units per cycle
    std::string m_UserFrame = "#base";

private:
    // w := current moved by the position and external offsets (the cartesian
    // kinds); the rotation of w is left to the caller.
    void MoveCartesian(const DataTypes::RobotState& current, DataTypes::RobotState& w) const;
    // The offsets the robot can use, checked to be finite.
    void PrepareOffsets();
    void Plan(int cycleMs, float overridePercent, const DataTypes::RobotState& state);
};

} // namespace Velkor::Programs
