/*
 * Sets one digital output or one global signal in the robot state and moves on to the successor.
 * ReadXML turns a channel text into a zero-based index through ParseChannel, with the first four
 * characters choosing between the two arrays; Interpolate writes the stored value at that index.
 * m_GlobalSignal says which array m_Channel belongs to, so the two must be changed together.
 */
#include "programs/CommandDIO.h"

#include <cstddef>
#include <exception>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <tuple>

#include <tinyxml2.h>

#include "foundation/FormatBounded.h"
#include "foundation/Log.h"
#include "foundation/ParseInteger.h"
#include "foundation/RobotState.h"

namespace Velkor::Programs {

namespace {

constexpr std::size_t PREFIX_LENGTH = 4;
// Taken from the arrays themselves, so the channel limits follow when their sizes change.
constexpr int OUTPUTS = static_cast<int>(std::tuple_size_v<decltype(DataTypes::RobotState::digitalOutputs)>);
constexpr int SIGNALS = static_cast<int>(std::tuple_size_v<decltype(DataTypes::RobotState::globalSignals)>);

// Exactly these two spellings select global signals; another one, such as GSIG, leaves the channel
// a digital output.
bool IsGlobalSignalPrefix(const std::string& channel)
{
    const std::string prefix = channel.substr(0, PREFIX_LENGTH);
    return prefix == "GSig" || prefix == "gsig";
}

} // namespace

CommandDIO::CommandDIO() : Command(Logic) { m_CommandName = "CommandDIO"; }

// The channel is already the index here, not the number from a channel text, and it is not checked
// until Interpolate.
CommandDIO::CommandDIO(int channel, bool value, bool globalSignal) : CommandDIO()
{
    m_Channel = channel;
    m_Value = value;
    m_GlobalSignal = globalSignal;
}

int CommandDIO::ParseChannel(const std::string& text, bool globalSignal)
{
    // At least one character must follow the four of the prefix: DOut alone is refused, while
    // DOut3 leaves 3 to be parsed.
    if (text.size() <= PREFIX_LENGTH)
        throw std::invalid_argument("invalid channel name in DIO command");
    // A whole decimal number of the int range, with std::stoi's texts
    // ("stoi"); "DOut3.7" or "DOut3x" name no channel. The range and the index
    // are taken in 64 bits, so no channel number can overflow.
    const std::optional<long long> read =
        StringUtils::ParseInteger<long long>(std::string_view(text).substr(PREFIX_LENGTH));
    if (!read)
        throw std::invalid_argument("stoi");
    if (*read < std::numeric_limits<int>::min() || *read > std::numeric_limits<int>::max())
        throw std::out_of_range("stoi");
    const long long number = *read;
    const long long last = globalSignal ? SIGNALS : OUTPUTS;
    if (number < FIRST_CHANNEL || number > last)
        throw std::out_of_range(StringUtils::FormatBounded(
            128, "%s channel %lld is outside %lld to %lld", globalSignal ? "global signal" : "digital output", number,
            FIRST_CHANNEL, last));
    // FIRST_CHANNEL becomes index 0. The limits were checked above, so the narrowing to int loses
    // nothing.
    return static_cast<int>(number - FIRST_CHANNEL);
}

void CommandDIO::ReadXML(tinyxml2::XMLElement* element, bool quiet)
{
    try {
        if (element == nullptr)
            throw std::invalid_argument("no element");
        const int32_t nr = QueryInt(*element, "Nr", 0);
        const char* channel = element->Attribute("Channel");
        const char* state = element->Attribute("State");
        if (channel == nullptr || state == nullptr) {
            m_Valid = false;
            Log::addError("Could not read CommandDIO, incomplete arguments");
            return;
        }
        const std::string channelText = channel;
        const std::string stateText = state;
        const bool globalSignal = IsGlobalSignalPrefix(channelText);
        // Parsed before any member is assigned, so a refused text leaves channel, kind and value
        // as they were.
        m_Channel = ParseChannel(channelText, globalSignal);
        m_GlobalSignal = globalSignal;
        // Any other text, 1 or TRUE included, means off and raises no error.
        m_Value = stateText == "True" || stateText == "true";
        if (!quiet)
            Log::instance()->addInternal(Logging::INFO,
                                         m_GlobalSignal ? "   Nr. %d: GSig channel %d state %d"
                                                        : "   Nr. %d: DOut channel %d state %d",
                                         nr, m_Channel, m_Value ? 1 : 0);
        m_Valid = true;
    } catch (const std::exception& e) {
        m_Valid = false;
        Log::instance()->addInternal(Logging::ERROR, "Error: could not read Digital-Out command: %s", e.what());
    }
}

int32_t CommandDIO::Interpolate(int, float, DataTypes::RobotState* state)
{
    const int size = m_GlobalSignal ? SIGNALS : OUTPUTS;
    // Guards against indexes that did not come through ParseChannel, such as those from the
    // constructor. The program still moves on, with one ERROR line per step.
    if (m_Channel < 0 || m_Channel >= size) {
        Log::instance()->addInternal(Logging::ERROR, "CommandDIO: %s index %d is outside 0 to %d, nothing set",
                                     m_GlobalSignal ? "global signal" : "digital output", m_Channel, size - 1);
        return m_Successor[0];
    }
    // Without a state nothing is written, yet the step counts as done.
    if (state != nullptr) {
        const auto index = static_cast<std::size_t>(m_Channel);
        if (m_GlobalSignal)
            state->globalSignals[index] = m_Value;
        else
            state->digitalOutputs[index] = m_Value;
    }
    return m_Successor[0];
}

std::string CommandDIO::ToString() const
{
    return StringUtils::FormatBounded(1024,
                                      m_GlobalSignal ? "Command GSig %d to %d - Pre: %d - Succ: %d %d %d"
                                                     : "Command DIO %d to %d - Pre: %d - Succ: %d %d %d",
                                      m_Channel, m_Value ? 1 : 0, m_Predecessor, m_Successor[0], m_Successor[1],
                                      m_Successor[2]);
}

} // namespace Velkor::Programs
