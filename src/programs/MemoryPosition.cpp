/*
 * Builds program variables and decides whether two of them count as equal. The constructors
 * lower-case the name, so spellings that differ only in case compare equal, and both the number
 * and the angle comparisons go through ValueChanged.
 */
#include "programs/MemoryPosition.h"

#include <cmath>

#include "programs/ToLowerCase.h"

namespace Velkor::Programs {

MemoryPosition::MemoryPosition(std::string_view name_, const DataTypes::RobotState& position_, bool isStatic_)
    : name(ToLowerCase(name_)), type(VariableType::POSITION), position(position_), isStatic(isStatic_)
{
}

MemoryPosition::MemoryPosition(std::string_view name_, double value_, bool isStatic_)
    : name(ToLowerCase(name_)), type(VariableType::NUMBER), value(value_), isStatic(isStatic_)
{
}

bool MemoryPosition::ValueChanged(double stored, double given)
{
    // Any ordered comparison with NaN is false, so the negated <= reports NaN as changed where a
    // plain > would not.
    return !(std::abs(stored - given) <= VALUE_TOLERANCE);
}

bool MemoryPosition::operator==(const MemoryPosition& other) const
{
    if (type != other.type || name != other.name)
        return false;
    if (type == VariableType::NUMBER)
        return !ValueChanged(value, other.value);
    // The angle differences are taken in single precision.
    const auto angleEqual = [](float a, float b) { return !ValueChanged(a - b, 0.0); };
    return angleEqual(position.angleA, other.position.angleA) && angleEqual(position.angleB, other.position.angleB) &&
           angleEqual(position.angleC, other.position.angleC) &&
           position.pose.Equals(other.position.pose, POSE_TOLERANCE);
}

} // namespace Velkor::Programs
