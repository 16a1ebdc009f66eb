/*
 * Takes an axis and a velocity from an element and, when stepped, writes the limited velocity into
 * the robot state, finishing in that same call. ReadXML keeps the values in members, Velocity and
 * Acceleration read them back, and only Interpolate changes the state. The limits come from
 * m_JointMaxVelocities, which must be filled before the step.
 */
#include "programs/CommandSetVelocity.h"

#include <stdexcept>

#include <tinyxml2.h>

#include "foundation/FormatBounded.h"
#include "foundation/Log.h"
#include "foundation/RobotState.h"

namespace Velkor::Programs {

namespace {

// Number of slots before the external axes in a joint array.
constexpr int FIRST_EXTERNAL_SLOT = 6;
constexpr int EXTERNAL_AXES = 3;

// Reads a required attribute into value; false (value unchanged) when it is
// missing or not readable.
template <typename T, typename Read>
bool ReadInto(T& value, Read read)
{
    // A throwing read never reaches the assignment, which is why value keeps its old content.
    // Exceptions of other types pass on to the handler in ReadXML.
    try {
        value = read();
        return true;
    } catch (const XMLException&) {
        return false;
    }
}

} // namespace

CommandSetVelocity::CommandSetVelocity() : Command(Logic) { m_CommandName = "CommandSetVelocity"; }

void CommandSetVelocity::ReadXML(tinyxml2::XMLElement* element, bool quiet)
{
    try {
        if (element == nullptr)
            throw std::invalid_argument("no element");
        const tinyxml2::XMLElement& e = *element;
        m_Valid = true;
        int32_t nr = 0;
        // Starting from the present values means that a missing "Vel" or "Acc" leaves the member
        // as it was.
        float velocity = m_OrientationVelocity;
        float acceleration = m_AccelerationPercent;
        // Each missing attribute invalidates the command; the others are still read.
        m_Valid = ReadInto(nr, [&] { return ReadInt(e, "Nr"); }) && m_Valid;
        // ReadInto stands left of && so that it runs even when m_Valid is already false; the other
        // way round, the short circuit would skip the read.
        m_Valid = ReadInto(m_ExternalAxis, [&] { return ReadInt(e, "Joint"); }) && m_Valid;
        m_Valid = ReadInto(velocity, [&] { return ReadFloat(e, "Vel"); }) && m_Valid;
        m_Valid = ReadInto(acceleration, [&] { return ReadFloat(e, "Acc"); }) && m_Valid;
        m_OrientationVelocity = velocity;
        m_AccelerationPercent = acceleration;
        // The member already holds the bad number at this point, so Interpolate has to test the
        // range again.
        if (m_ExternalAxis < 0 || m_ExternalAxis >= EXTERNAL_AXES)
            throw std::runtime_error("invalid joint number");
        if (!quiet)
            Log::instance()->addInternal(Logging::INFO, "   Nr. %d: SetVelocity joint %d vel %0.1f acc %0.1f", nr,
                                         m_ExternalAxis, velocity, acceleration);
    } catch (const std::exception& error) {
        m_Valid = false;
        Log::instance()->addInternal(Logging::ERROR, "Error: Could not read SetVelocity command: %s", error.what());
    }
}

int32_t CommandSetVelocity::Interpolate(int, float, DataTypes::RobotState* state)
{
    if (m_ExternalAxis < 0 || m_ExternalAxis >= EXTERNAL_AXES)
        return m_Successor[0]; // refused by ReadXML; never writes outside the array
    const int slot = FIRST_EXTERNAL_SLOT + m_ExternalAxis;
    const float limit = m_JointMaxVelocities[slot];
    float v = Velocity();
    // With a limit of 50, a velocity of 80 becomes 50 and -80 becomes -50; with a limit of 0 the
    // axis gets 0.
    if (v > limit)
        v = limit;
    if (v < -limit)
        v = -limit;
    state->jointVelocitiesSetPoint[static_cast<std::size_t>(slot)] = v;
    return m_Successor[0];
}

int32_t CommandSetVelocity::InterpolateLogic(int, float, DataTypes::RobotState*) { return m_Successor[0]; }

std::string CommandSetVelocity::ToString() const
{
    // Axis 0 is shown as E1, and the velocity as it was read, before the limit.
    return StringUtils::FormatBounded(256,
                                      "Command SetVelocity: E%d to %0.1f units/s, accel %f - Pre: %d - Succ: %d %d %d",
                                      m_ExternalAxis + 1, static_cast<double>(Velocity()),
                                      static_cast<double>(Acceleration()), m_Predecessor, m_Successor[0],
                                      m_Successor[1], m_Successor[2]);
}

} // namespace Velkor::Programs
