#pragma once

#include <string>
#include <string_view>

#include "foundation/RobotState.h"

namespace Velkor::Programs {

// Kind of a program variable. NONE only answers GetVariableType for a name
// that is not stored.
enum class VariableType : int {
    NONE = 0,
    POSITION = 1,
    NUMBER = 2,
};

// Which part of a position a writer supplies, and so which part the store
// computes: JOINTS gives the joints (pose by forward kinematics), CARTESIAN the
// pose (joints by inverse kinematics), BOTH and NUMBER convert nothing. Any
// other value behaves as NUMBER.
enum class StoreContentType : int {
    NUMBER = 0,
    JOINTS = 1,
    CARTESIAN = 2,
    BOTH = 3,
};

// One program variable: a number, or a position (pose in mm with A, B, C in
// degrees, and the nine target joints in position.jointsSetPoint). A plain
// copyable record; the constructors store the name lower-cased.
class MemoryPosition {
public:
    // Tolerances of the change rules: numbers, coordinates, angles and joints
    // change beyond VALUE_TOLERANCE, pose matrix elements beyond POSE_TOLERANCE.
    static constexpr double VALUE_TOLERANCE = 0.01;
    static constexpr float POSE_TOLERANCE = 0.0001f;

    std::string name;
    VariableType type = VariableType::NUMBER;
    DataTypes::RobotState position;
    double value = 0.0;
    bool isStatic = false;

    // A POSITION variable holding a copy of the whole record; value 0.0.
    MemoryPosition(std::string_view name, const DataTypes::RobotState& position, bool isStatic);
    // A NUMBER variable with a default robot state.
    MemoryPosition(std::string_view name, double value, bool isStatic);

    // Same type and name, and for NUMBER values within VALUE_TOLERANCE; for
    // POSITION A, B, C within VALUE_TOLERANCE and the pose within
    // POSE_TOLERANCE per element (not finite: unequal). Joints are not compared.
    bool operator==(const MemoryPosition& other) const;

    // The change rule of one value: true unless |stored - given| <= VALUE_TOLERANCE
    // (the stored float widened to double; a NaN on either side is a change).
    static bool ValueChanged(double stored, double given);
};

} // namespace Velkor::Programs
