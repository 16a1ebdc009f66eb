/*
 * Carries a line of program text that has no effect on the motion: ReadXML stores and logs it, and
 * stepping goes straight to the successor without touching the state.
 */
#include "programs/CommandComment.h"

#include <exception>
#include <stdexcept>

#include <tinyxml2.h>

#include "foundation/FormatBounded.h"
#include "foundation/Log.h"

namespace Velkor::Programs {

CommandComment::CommandComment() : Command(Logic) { m_CommandName = "CommandComment"; }

void CommandComment::ReadXML(tinyxml2::XMLElement* element, bool quiet)
{
    try {
        if (element == nullptr)
            throw std::invalid_argument("no element");
        const int32_t nr = QueryInt(*element, "Nr", 0);
        const char* description = element->Attribute("Descr");
        // Set before the text is looked at, so a comment without Descr still counts as valid;
        // m_Description then keeps what it held.
        m_Valid = true;
        if (description == nullptr) {
            Log::addError("Could not read CommandComment, incomplete arguments");
            Log::instance()->addInternal(Logging::INFO, "  Nr. %d: Comment", nr);
            return;
        }
        m_Description = description;
        if (!quiet)
            Log::instance()->addInternal(Logging::INFO, "   Nr. %d: Comment %s", nr, m_Description);
    } catch (const std::exception&) {
        Log::addError("ERROR - IPO: Could not read comment command");
    }
}

// None of the arguments is used, so the step gives the same answer for a null state.
int32_t CommandComment::Interpolate(int, float, DataTypes::RobotState*) { return m_Successor[0]; }

std::string CommandComment::ToString() const
{
    return StringUtils::FormatBounded(256, "Command Comment \"%s\" - Pre: %d - Succ: %d %d %d", m_Description.c_str(),
                                      m_Predecessor, m_Successor[0], m_Successor[1], m_Successor[2]);
}

} // namespace Velkor::Programs
