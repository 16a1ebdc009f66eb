/*
 * Arithmetic by which cartesian motion commands build a target, shift it and measure the way to
 * it. A RobotState holds its orientation twice, as the angles A, B, C and as the rotation in the
 * pose matrix, so the routines that change one bring the other in line. The external axes travel
 * beside the pose in joint slots 6 to 8.
 */
#include "programs/CartesianTarget.h"

#include <algorithm>

#include "foundation/FormatBounded.h"
#include "programs/Command.h"

namespace Velkor::Programs {

using DataTypes::RobotState;
using DataTypes::Vector3;

Vector3 Externals(const RobotState& state)
{
    return {state.jointsSetPoint[6], state.jointsSetPoint[7], state.jointsSetPoint[8]};
}

void SetExternals(RobotState& state, const Vector3& externals)
{
    state.jointsSetPoint[6] = externals.x;
    state.jointsSetPoint[7] = externals.y;
    state.jointsSetPoint[8] = externals.z;
}

void SplitWay(const Vector3& toGo, float atGoal, float& distance, Vector3& direction)
{
    distance = toGo.Length();
    direction = Vector3();
    // At or below atGoal the way counts as done, which with atGoal of 0 or more also keeps a zero
    // length out of the division. For toGo (3, 4, 0) and atGoal 0.1 the distance is 5 and the
    // direction (0.6, 0.8, 0).
    if (distance > atGoal)
        direction = toGo * (1.0 / distance);
    else
        distance = 0.0f;
}

void SetLiteralPose(RobotState& position, const Vector3& xyz, const Vector3& abc, const float* external)
{
    position.pose.SetTranslation(xyz);
    position.angleA = abc.x;
    position.angleB = abc.y;
    position.angleC = abc.z;
    position.UpdateMatrixFromABC();
    position.pose(3, 3) = 1.0f;
    std::copy(external, external + 3, position.jointsSetPoint.begin() + 6);
}

void PoseToBase(const DataTypes::UserFrame& frame, const DataTypes::Matrix44& pose, RobotState& target)
{
    Vector3 position;
    Vector3 abc;
    frame.GetInversePose(pose, position, abc);
    target.pose.SetRotationABCDeg(abc.x, abc.y, abc.z);
    target.pose.SetTranslation(position);
    target.angleA = abc.x;
    target.angleB = abc.y;
    target.angleC = abc.z;
    target.UpdateABC();
}

void ApplyProgramOffsets(const ProgramOffsets* offsets, RobotState& target)
{
    if (offsets == nullptr)
        return;
    const ProgramOffsets::Values values = offsets->Get();
    const ProgramOffsets::CartOffsets& cart = values.cart;
    // The offset is added along the axes the pose is given in, not along the target's own rotated
    // axes.
    target.pose.SetTranslation(target.pose.GetTranslation() + Vector3(cart[0], cart[1], cart[2]));
    // Angles are added one by one, not composed as rotations: B of 10 with an offset of 5 gives
    // 15. The matrix must be rebuilt after all three.
    target.angleA += cart[3];
    target.angleB += cart[4];
    target.angleC += cart[5];
    target.UpdateMatrixFromABC();
    for (std::size_t k = 6; k < 9; ++k)
        target.jointsSetPoint[k] += values.joint[k];
}

bool HasProgramOffsets(const ProgramOffsets* offsets)
{
    return offsets != nullptr && offsets->Get() != ProgramOffsets::Values{};
}

std::string FormatPoseCommand(const char* name, const RobotState& position, const Command& command, const char* gap)
{
    const Vector3 t = position.pose.GetTranslation();
    const auto& j = position.jointsSetPoint;
    return StringUtils::FormatBounded(
        256, "Command %s Pos %1.1f %1.1f %1.1f Ori %1.1f %1.1f %1.1f Ext %1.1f %1.1f %1.1f%s- Pre: %d - Succ: %d %d %d",
        name, static_cast<double>(t.x), static_cast<double>(t.y), static_cast<double>(t.z),
        static_cast<double>(position.angleA), static_cast<double>(position.angleB),
        static_cast<double>(position.angleC), static_cast<double>(j[6]), static_cast<double>(j[7]),
        static_cast<double>(j[8]), gap, command.m_Predecessor, command.m_Successor[0], command.m_Successor[1],
        command.m_Successor[2]);
}

} // namespace Velkor::Programs
