/*
 * Converts between the angle fields and the rotation in pose, which stay independent until one
 * method is called.
 */
#include "foundation/RobotState.h"

namespace DataTypes {

RobotState::RobotState() = default;

void RobotState::UpdateMatrixFromABC()
{
    pose.SetRotationABCDeg(static_cast<double>(angleA), static_cast<double>(angleB),
                           static_cast<double>(angleC));
}

void RobotState::UpdateABC()
{
    pose.GetABCDeg(&angleA, &angleB, &angleC);
}

} // namespace DataTypes
