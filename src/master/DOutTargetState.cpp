#include "master/DOutTargetState.h"

#include "foundation/StringUtils.h"

namespace Velkor {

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
