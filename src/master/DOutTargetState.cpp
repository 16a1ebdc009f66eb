/*
 * Converts the target state to and from its number and text forms, falling back to NoChange where
 * neither True nor False matches.
 */
#include "master/DOutTargetState.h"

#include "foundation/StringUtils.h"

namespace Velkor {

unsigned int DOutTargetStateToUInt(DOutTargetState state)
{
    // Mapped case by case because the enum's own values differ: True is 0 there but 1 here.
    switch (state) {
    case DOutTargetState::True:
        return 1;
    case DOutTargetState::False:
        return 0;
    case DOutTargetState::NoChange:
        break;
    }
    return 2;
}

DOutTargetState DOutTargetStateFromUInt(unsigned int value)
{
    // The mask drops the higher bits: 5 (binary 101) becomes 1 and gives True.
    switch (value & 3u) {
    case 0:
        return DOutTargetState::False;
    case 1:
        return DOutTargetState::True;
    default:
        return DOutTargetState::NoChange;
    }
}

std::string DOutTargetStateToString(DOutTargetState state)
{
    switch (state) {
    case DOutTargetState::True:
        return "True";
    case DOutTargetState::False:
        return "False";
    case DOutTargetState::NoChange:
        break;
    }
    return "NoChange";
}

DOutTargetState DOutTargetStateFromString(const std::string& text)
{
    const std::string lower = StringUtils::ToLower(text);
    if (lower == "true")
        return DOutTargetState::True;
    if (lower == "false")
        return DOutTargetState::False;
    return DOutTargetState::NoChange;
}

} // namespace Velkor
