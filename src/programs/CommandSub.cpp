/*
 * Reads a sub-program call from its XML element and, when stepped, passes the target's list index
 * to IPO::HandleResult packed into a negative result.
 */
#include "programs/CommandSub.h"

#include <algorithm>
#include <exception>
#include <stdexcept>

#include <tinyxml2.h>

#include "foundation/FormatBounded.h"
#include "foundation/Log.h"
#include "foundation/StateSingleton.h"

namespace Velkor::Programs {

CommandSub::CommandSub() : Command(Logic) { m_CommandName = "CommandSub"; }

void CommandSub::ReadXML(tinyxml2::XMLElement* element, bool quiet)
{
    try {
        if (element == nullptr)
            throw std::invalid_argument("no element");
        const int32_t nr = QueryInt(*element, "Nr", 0);
        const char* file = element->Attribute("File");
        if (file == nullptr) {
            m_Valid = false;
            Log::addError("Could not read CommandSub, incomplete arguments");
            return;
        }
        m_FileName = file;
        std::replace(m_FileName.begin(), m_FileName.end(), '\\', '/');
        if (!quiet)
            Log::instance()->addInternal(Logging::INFO, "   Nr. %d: Sub file %s", nr, m_FileName);
        m_Valid = true;
    } catch (const std::exception& e) {
        m_Valid = false;
        Log::instance()->addInternal(Logging::ERROR, "Could not read Sub command: %s", e.what());
    }
}

int32_t CommandSub::Interpolate(int, float, DataTypes::RobotState*)
{
    StateSingleton::DisplayAndServerSetMessage("Subprog nr " + std::to_string(m_TargetProgram) + ": " + m_FileName);
    // The offset of 10 keeps calls apart from the other negative results, -1 for staying on a
    // command and -2 for the end of a program. Target 3 gives -13, and HandleResult gets the 3
    // back as -10 - (-13). Without the offset, targets 1 and 2 would read as those two codes.
    return -m_TargetProgram - 10;
}

std::string CommandSub::ToString() const
{
    return StringUtils::FormatBounded(1024, "Command Sub %s - Pre: %d - Succ: %d %d %d", m_FileName.c_str(),
                                      m_Predecessor, m_Successor[0], m_Successor[1], m_Successor[2]);
}

} // namespace Velkor::Programs
