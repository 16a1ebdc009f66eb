#pragma once

#include <string>

#include "foundation/Matrix44.h"
#include "foundation/RobotState.h"
#include "foundation/UserFrame.h"
#include "foundation/Vector3.h"
#include "programs/ProgramOffsets.h"

namespace Velkor::Programs {

class Command;

// Routines the cartesian motion commands share for their target pose. Plain
// arithmetic on the caller's records: no lock, no I/O, no allocation (except
// FormatPoseCommand, which builds its string).

// E1 to E3 (joint slots 6 to 8) as one vector, and back.
DataTypes::Vector3 Externals(const DataTypes::RobotState& state);
void SetExternals(DataTypes::RobotState& state, const DataTypes::Vector3& externals);

// A straight move's remaining way: distance := |toGo| and direction := toGo
// scaled to length 1 while the distance lies above atGoal; else both 0.
void SplitWay(const DataTypes::Vector3& toGo, float atGoal, float& distance, DataTypes::Vector3& direction);

// position := a literal target: translation xyz (mm), A, B, C from abc
// (degrees) with the rotation rebuilt from them, E1 to E3 from external[0..2]
// in joint slots 6 to 8; the other fields stay as they are.
void SetLiteralPose(DataTypes::RobotState& position, const DataTypes::Vector3& xyz, const DataTypes::Vector3& abc,
                    const float* external);

// target's pose and A, B, C := pose (given in frame) converted into base
// coordinates, the rotation rebuilt from A, B, C; the other fields stay as
// they are. pose may not be a part of target.
void PoseToBase(const DataTypes::UserFrame& frame, const DataTypes::Matrix44& pose, DataTypes::RobotState& target);

// target moved by the interpreter's offsets as they are now (one snapshot of
// the set; null: unchanged): cartesian x, y, z onto the position, A, B, C onto
// the angles (the rotation rebuilt from them), joint slots 6 to 8 onto E1 to
// E3. May block briefly on the offsets' lock.
void ApplyProgramOffsets(const ProgramOffsets* offsets, DataTypes::RobotState& target);
// Whether any of the 15 offsets is not 0 (null: false).
bool HasProgramOffsets(const ProgramOffsets* offsets);

// "Command <name> Pos x y z Ori A B C Ext E1 E2 E3<gap>- Pre: p - Succ: s0 s1 s2"
// from position and the command's links, each value with one decimal.
std::string FormatPoseCommand(const char* name, const DataTypes::RobotState& position, const Command& command,
                              const char* gap = " ");

} // namespace Velkor::Programs
