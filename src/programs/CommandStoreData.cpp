/*
 * Stores a number or a position under a variable name in the program memory. ReadXML turns the
 * element into a name, a type and literal values; Interpolate brings these, or the current robot
 * state, into m_Record and hands the record to the memory. The record is built once and refilled
 * on each call. When the memory is busy the step returns -1 and is tried again, otherwise the
 * program goes on with successor [0].
 */
#include "programs/CommandStoreData.h"

#include <cmath>
#include <cstdio>
#include <stdexcept>

#include <tinyxml2.h>

#include "foundation/FormatBounded.h"
#include "foundation/Log.h"
#include "foundation/RobotState.h"
#include "programs/Finite.h"
#include "programs/IPO.h"
#include "programs/MemoryPosition.h"
#include "programs/ProgramMemory.h"
#include "programs/ToLowerCase.h"

namespace Velkor::Programs {

namespace {

// Six numbers separated by white space; false when there are fewer or one is
// not finite.
bool ReadSix(const char* text, std::array<float, 6>& out)
{
    // Parsing goes into a local array, so out changes only on full success. "1 2 3" gives a count
    // of 3 and fails; "nan" is accepted by sscanf and is caught by IsFinite. Text after the last
    // number needed is ignored.
    std::array<float, 6> v{};
    if (text == nullptr || std::sscanf(text, "%f %f %f %f %f %f", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]) != 6 ||
        !IsFinite(v))
        return false;
    out = v;
    return true;
}

// Follows the same rules as ReadSix, for the nine joint values.
bool ReadNine(const char* text, std::array<float, 9>& out)
{
    std::array<float, 9> v{};
    if (text == nullptr ||
        std::sscanf(text, "%f %f %f %f %f %f %f %f %f", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6], &v[7],
                    &v[8]) != 9 ||
        !IsFinite(v))
        return false;
    out = v;
    return true;
}

} // namespace

CommandStoreData::CommandStoreData() : Command(Logic) { m_CommandName = "CommandStoreData"; }

void CommandStoreData::ReadXML(tinyxml2::XMLElement* element, bool)
{
    try {
        if (element == nullptr)
            throw std::invalid_argument("no element");
        const tinyxml2::XMLElement& e = *element;
        const int32_t nr = QueryInt(e, "Nr", 0);
        const char* type = e.Attribute("Type");
        const char* name = e.Attribute("Name");
        if (type == nullptr || name == nullptr) {
            m_Valid = false;
            Log::addError("Could not read CommandStoreData, incomplete arguments");
            return;
        }
        // Tested before any value is taken over, so a refused name leaves the earlier values in
        // place.
        if (!AllowsCreatedVariables("StoreData command", {name})) {
            m_Valid = false;
            return;
        }
        const std::string typeText = type;
        if (typeText == "number") {
            m_NumberValue = QueryFloat(e, "Value", 0.0f);
        } else if (typeText == "position") {
            m_NumberValue = 0.0f;
            // A missing or unreadable "Value" is no error: it selects the current position.
            // "ValueJoints" is looked at only when the six pose values were read, and without nine
            // good numbers there the joints become 0.
            m_CurrentPosition = !ReadSix(e.Attribute("Value"), m_Pose);
            if (!m_CurrentPosition && !ReadNine(e.Attribute("ValueJoints"), m_Joints))
                m_Joints.fill(0.0f);
        } else {
            Log::addError("ERROR: could not read StoreData cmd, wrong type!");
            m_Valid = false;
            return;
        }
        // Names are kept in lower case, so "Pos1" and "pos1" mean the same variable.
        m_VariableName = ToLowerCase(name);
        m_TypeText = ToLowerCase(typeText);

        Log& log = *Log::instance();
        if (m_TypeText == "number") {
            log.addInternal(Logging::INFO, "   Nr. %d: Store number Variable: %s Value: %lf", nr, m_VariableName,
                            m_NumberValue);
        } else if (m_CurrentPosition) {
            log.addInternal(Logging::INFO, "   Nr. %d: Store position Variable: %s Value: current position", nr,
                            m_VariableName);
        } else {
            const std::array<float, 6>& p = m_Pose;
            const std::array<float, 9>& j = m_Joints;
            log.addInternal(Logging::INFO,
                            "   Nr. %d: Store position Variable: %s Value: X=%.1lf Y=%.1lf Z=%.1lf A=%.1lf B=%.1lf "
                            "C=%.1lf A1=%.1lf A2=%.1lf A3=%.1lf A4=%.1lf A5=%.1lf A6=%.1lf E1=%.1lf E2=%.1lf "
                            "E3=%.1lf",
                            nr, m_VariableName, p[0], p[1], p[2], p[3], p[4], p[5], j[0], j[1], j[2], j[3], j[4], j[5],
                            j[6], j[7], j[8]);
        }
        m_Valid = true;
    } catch (const std::exception& error) {
        m_Valid = false;
        Log::instance()->addInternal(Logging::ERROR, "Could not read StoreData command: %s", error.what());
    }
}

// True only for a command linked to the logic interpreter; without a link it is false.
bool CommandStoreData::IsStatic() const { return m_Ipo != nullptr && m_Ipo->m_Type == IPO::LOGIC; }

int32_t CommandStoreData::Interpolate(int, float, DataTypes::RobotState* state)
{
    ProgramMemory& memory = RequireMemory();
    const bool number = m_TypeText == "number";
    // A number needs no robot state, so a null state is refused for positions only.
    if (!number && state == nullptr)
        throw std::invalid_argument("CommandStoreData: no robot state");
    // Building the record on the first call only spares later steps from constructing it, name
    // included, again.
    if (!m_Record) {
        if (number)
            m_Record.emplace(m_VariableName, static_cast<double>(m_NumberValue), IsStatic());
        else
            m_Record.emplace(m_VariableName, *state, IsStatic());
    }
    MemoryPosition& variable = *m_Record;
    variable.isStatic = IsStatic();
    if (number) {
        variable.value = static_cast<double>(m_NumberValue);
    } else {
        DataTypes::RobotState& p = variable.position;
        // The whole state is copied first, so whatever the literal values below do not cover comes
        // from the robot.
        p = *state;
        if (!m_CurrentPosition) {
            // The translation sits in column 3 of the pose matrix, with x, y and z in rows 0 to 2.
            p.pose(0, 3) = m_Pose[0];
            p.pose(1, 3) = m_Pose[1];
            p.pose(2, 3) = m_Pose[2];
            p.angleA = m_Pose[3];
            p.angleB = m_Pose[4];
            p.angleC = m_Pose[5];
            p.jointsSetPoint = m_Joints;
        }
    }
    // The attempt does not wait for the other thread. As the record is refilled on each call, a
    // current position stored on a later step is the one of that step, not of the first try.
    if (!memory.TrySetVariable(variable, number ? StoreContentType::NUMBER : StoreContentType::BOTH))
        return -1; // another thread is in the program memory: stored on the next step
    return m_Successor[0];
}

std::string CommandStoreData::ToString() const
{
    return StringUtils::FormatBounded(1024, "Command Store %s - Pre: %d - Succ: %d %d %d", m_VariableName.c_str(),
                                      m_Predecessor, m_Successor[0], m_Successor[1], m_Successor[2]);
}

} // namespace Velkor::Programs
