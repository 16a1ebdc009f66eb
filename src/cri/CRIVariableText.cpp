#include "cri/CRIVariableText.h"

#include <sstream>

#include "programs/MemoryPosition.h"

namespace Velkor {

bool CRIVariableText::Append(std::string& text, const Programs::MemoryPosition& variable)
{
    return AppendAs(text, variable, variable.type);
}

bool CRIVariableText::AppendAs(std::string& text, const Programs::MemoryPosition& variable,
                               Programs::VariableType kind)
{
    std::ostringstream entry;
    entry.imbue(std::locale::classic());
    switch (kind) {
    case Programs::VariableType::NUMBER:
        entry << "ValueNrVariable " << variable.name << ' ' << variable.value;
        break;
    case Programs::VariableType::POSITION: {
        const DataTypes::RobotState& position = variable.position;
        entry << "ValuePosVariable " << variable.name;
        for (int row = 0; row < 3; ++row)
            entry << ' ' << static_cast<double>(position.pose(row, 3));
        entry << ' ' << static_cast<double>(position.angleA) << ' ' << static_cast<double>(position.angleB) << ' '
              << static_cast<double>(position.angleC);
        for (const float joint : position.jointsSetPoint)
            entry << ' ' << static_cast<double>(joint);
        break;
    }
    default:
        return false;
    }
    text += entry.str();
    return true;
}

} // namespace Velkor
