#pragma once

#include <cstdint>
#include <string>

#include "programs/Command.h"

namespace Velkor::Programs {

// Sets one digital output or one global signal of the robot state record on
// or off: element "Output", and the controller's single output requests.
// Logic kind, name "CommandDIO", combinable; it writes only into the record
// the interpreter hands to the step. Cycle thread; a step neither allocates
// nor logs unless its index lies outside the record's arrays.
class CommandDIO : public Command {
public:
    // Channel numbers of a program, counted from 1.
    static constexpr long long FIRST_CHANNEL = 1;

    // Output index 0, off.
    CommandDIO();
    // channel counted from 0 (output 0..63, signal 0..99); taken as given, an
    // index outside the array is refused when the command is stepped.
    CommandDIO(int channel, bool value, bool globalSignal);

    // Attributes "Nr", "Channel" (a four-character prefix and the channel
    // number from 1: prefix "GSig" or "gsig" a global signal 1..100, any other
    // prefix a digital output 1..64; the number read as std::stoi does) and
    // "State" ("True" or "true": on, any other text: off). Anything else makes
    // the command invalid with an ERROR line.
    void ReadXML(tinyxml2::XMLElement* element, bool quiet) override;
    // Writes the value into the output or signal and answers successor [0]. An
    // index outside the array writes nothing and logs an ERROR.
    int32_t Interpolate(int cycleMs, float overridePercent, DataTypes::RobotState* state) override;
    // "Command DIO %d to %d - Pre: ..." or "Command GSig %d to %d - Pre: ...",
    // with the index counted from 0.
    std::string ToString() const override;

    // ---- members, in this order ----
    int m_Channel = 0; // index counted from 0
    bool m_Value = false;
    bool m_GlobalSignal = false;

private:
    // The channel index of a "Channel" text; throws with the reason.
    static int ParseChannel(const std::string& text, bool globalSignal);
};

} // namespace Velkor::Programs
