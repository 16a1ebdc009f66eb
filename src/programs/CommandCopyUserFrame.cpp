/*
 * Copies one named user frame onto another when the program reaches this step. ReadXML keeps the
 * two names; Interpolate hands them to the shared frame registry and stays on the step until the
 * registry has accepted the copy.
 */
#include "programs/CommandCopyUserFrame.h"

#include <exception>
#include <stdexcept>

#include <tinyxml2.h>

#include "foundation/FormatBounded.h"
#include "foundation/Log.h"
#include "foundation/UserFramesSingleton.h"

namespace Velkor::Programs {

CommandCopyUserFrame::CommandCopyUserFrame() : Command(Logic) { m_CommandName = "CommandCopyUserFrame"; }

void CommandCopyUserFrame::ReadXML(tinyxml2::XMLElement* element, bool)
{
    try {
        if (element == nullptr)
            throw std::invalid_argument("no element");
        const int32_t nr = QueryInt(*element, "Nr", 0);
        const char* source = element->Attribute("Source");
        const char* destination = element->Attribute("Destination");
        // Both names are checked before either is stored, so an incomplete element leaves the
        // earlier names untouched.
        if (source == nullptr || destination == nullptr) {
            m_Valid = false;
            Log::addError("Could not read CopyUserFrame, incomplete arguments");
            return;
        }
        m_SourceFrame = source;
        m_DestinationFrame = destination;
        Log::instance()->addInternal(Logging::INFO, "   Nr. %d: CopyUserFrame Source: %s Destination: %s", nr,
                                     m_SourceFrame, m_DestinationFrame);
        m_Valid = true;
    } catch (const std::exception& e) {
        m_Valid = false;
        Log::instance()->addInternal(Logging::ERROR, "Could not read CopyUserFrame: %s", e.what());
    }
}

int32_t CommandCopyUserFrame::Interpolate(int, float, DataTypes::RobotState*)
{
    // False means nothing was copied; answering -1 keeps the program here, so the same copy is
    // tried on a later call. The names are looked up only now, so an unknown frame shows up at run
    // time, not in ReadXML.
    if (!UserFramesSingleton::Instance().TryCopyUserFrame(m_SourceFrame, m_DestinationFrame))
        return -1;
    return m_Successor[0];
}

std::string CommandCopyUserFrame::ToString() const
{
    return StringUtils::FormatBounded(1024,
                                      "Command CopyUserFrame Source: %s Destination: %s - Pre: %d - Succ: %d %d %d",
                                      m_SourceFrame.c_str(), m_DestinationFrame.c_str(), m_Predecessor,
                                      m_Successor[0], m_Successor[1], m_Successor[2]);
}

} // namespace Velkor::Programs
