/*
 * Converts an external axis record's settings to and from text, compares records and prints a
 * one-line summary. Parsing goes through Lower, so case is ignored, and unknown text falls back to
 * a default instead of failing.
 */
#include "kinematics/ExternalAxis.h"

#include <cctype>
#include <sstream>

namespace Velkor::Hardware {

namespace {

// tolower is undefined for negative values other than EOF, so each char passes through unsigned
// char first.
std::string Lower(const std::string& text)
{
    std::string result = text;
    for (char& c : result)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return result;
}

} // namespace

ExternalAxis::ExternalAxisKinematic ExternalAxis::KinematicFromString(const std::string& text)
{
    return Lower(text) == "independent" ? Independent : Dependent;
}

std::string ExternalAxis::KinematicToString(ExternalAxisKinematic kinematic)
{
    return kinematic != Dependent ? "Independent" : "Dependent";
}

// Surrounding spaces are not trimmed: " velocity" matches nothing and gives Position.
ExternalAxis::JointMode ExternalAxis::MotionModeFromString(const std::string& text)
{
    const std::string lower = Lower(text);
    if (lower == "velocity")
        return Velocity;
    if (lower == "torque")
        return Torque;
    return Position;
}

std::string ExternalAxis::MotionModeToString(JointMode mode)
{
    switch (mode) {
    case Velocity: return "Velocity";
    case Torque: return "Torque";
    // Also catches numbers cast to JointMode that have no enumerator.
    default: return "Position";
    }
}

bool ExternalAxis::operator==(const ExternalAxis& other) const
{
    return Number == other.Number && Type == other.Type && Kinematic == other.Kinematic &&
           MotionMode == other.MotionMode && ID == other.ID && GearScale == other.GearScale &&
           Min == other.Min && Max == other.Max && VelMax == other.VelMax && Acc == other.Acc &&
           AccInc == other.AccInc && UseName == other.UseName && Name == other.Name &&
           DirectionAngleToY == other.DirectionAngleToY && lz0 == other.lz0 && Dir == other.Dir &&
           Offset == other.Offset;
}

// "ID" shows Number, while "CAN-ID" shows the field ID. The limits appear in position mode only;
// torque mode ends after the two identifiers.
std::string ExternalAxis::ToString() const
{
    std::ostringstream out;
    out << "ID=" << Number << ", CAN-ID=" << ID;
    if (MotionMode == Velocity) {
        out << ", Mode=Velocity";
    } else if (MotionMode == Position) {
        out << ", Mode=Position, Type=" << (Kinematic != Dependent ? "Independent" : "Dependent")
            << ", Min=" << Min << ", Max=" << Max;
    }
    return out.str();
}

} // namespace Velkor::Hardware
