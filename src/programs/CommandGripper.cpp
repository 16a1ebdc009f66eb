/*
 * Carries three tool values from the program text or from the constructor into the robot state.
 * ReadXML changes only the first value, and Interpolate then copies all three into the state in a
 * single step and names the successor. No first-call flag is used, so stepping the command again
 * just writes the same values again.
 */
#include "programs/CommandGripper.h"

#include <algorithm>
#include <exception>

#include <tinyxml2.h>

#include "foundation/FormatBounded.h"
#include "foundation/Log.h"
#include "foundation/RobotState.h"

namespace Velkor::Programs {

CommandGripper::CommandGripper() { m_CommandName = "CommandGripper"; }

CommandGripper::CommandGripper(float position, float second, float third) : CommandGripper()
{
    m_Values = {position, second, third};
}

void CommandGripper::ReadXML(tinyxml2::XMLElement* element, bool)
{
    try {
        int32_t nr = 0;
        if (element != nullptr) {
            nr = QueryInt(*element, "Nr", 0);
            m_Values[0] = QueryFloat(*element, "Position", m_Values[0]);
        }
        // The clamp also runs when there was no element, so whatever value was held ends up in
        // range: 120 becomes 100, -5 becomes 0.
        m_Values[0] = std::clamp(m_Values[0], 0.0f, 100.0f);
        Log::instance()->addInternal(Logging::INFO, "   Nr. %d: Gripper Position %.1lf", nr,
                                     static_cast<double>(m_Values[0]));
        m_Valid = true;
    } catch (const std::exception& error) {
        Log::instance()->addInternal(Logging::ERROR, "Could not read gripper command: %s", error.what());
    }
}

int32_t CommandGripper::Interpolate(int, float, DataTypes::RobotState* state)
{
    // The state is dereferenced without a check, so the caller must pass a record.
    state->toolSetPoint = m_Values;
    return m_Successor[0];
}

std::string CommandGripper::ToString() const
{
    return StringUtils::FormatBounded(256, "Command Gripper position: %f %f %f - Pre: %d - Succ: %d %d %d",
                                      static_cast<double>(m_Values[0]), static_cast<double>(m_Values[1]),
                                      static_cast<double>(m_Values[2]), m_Predecessor, m_Successor[0],
                                      m_Successor[1], m_Successor[2]);
}

} // namespace Velkor::Programs
