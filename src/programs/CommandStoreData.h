#pragma once

#include <array>
#include <optional>
#include <string>

#include "programs/Command.h"
#include "programs/MemoryPosition.h"

namespace Velkor::Programs {

// Writes a program variable when reached: a number, a fixed position, or the
// robot's current position. Element "Store"; logic kind, name
// "CommandStoreData", combinable.
//
// Variables written by a Store of the logic interpreter are static (they
// survive ProgramMemory::Clear); those of the motion and move-to interpreters
// are not. The loader points the interpreter link at the loading interpreter
// for this. Runs on the cycle thread and only tries the program memory's
// lock: while another thread holds it the Store answers -1 (nothing written)
// and stores on its next step.
class CommandStoreData : public Command {
public:
    CommandStoreData();

    // Attributes "Nr", "Type" ("number" or "position", exact case), "Name",
    // "Value" and "ValueJoints" (see the members). Logs its INFO line whether
    // or not quiet is set. Numbers that are not finite count as not a number.
    void ReadXML(tinyxml2::XMLElement* element, bool quiet) override;
    // Stores the variable (number: content NUMBER; position: a copy of the
    // state, for a fixed position with the pose translation, A, B, C and the
    // target joints replaced, content BOTH); returns successor 0, or -1 while
    // the program memory is busy. The record is built on the first call and
    // then refilled: once the variable exists a Store allocates nothing. The
    // program memory's errors pass.
    int32_t Interpolate(int cycleMs, float overridePercent, DataTypes::RobotState* state) override;
    // "Command Store %s - Pre: %d - Succ: %d %d %d"
    std::string ToString() const override;

    // ---- members, in this order ----
    std::string m_VariableName; // lower case
    std::string m_TypeText;     // "number" or "position"
    bool m_CurrentPosition = false;
    std::array<float, 6> m_Pose{};   // X, Y, Z (mm), A, B, C (degrees) of a fixed position
    std::array<float, 9> m_Joints{}; // A1 to A6, E1 to E3 of a fixed position
    float m_NumberValue = 0.0f;

private:
    bool IsStatic() const;

    std::optional<MemoryPosition> m_Record; // what Interpolate stores
};

} // namespace Velkor::Programs
