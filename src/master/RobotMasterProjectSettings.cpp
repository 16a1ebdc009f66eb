// The robot master's settings that the project file carries besides the
// robot configuration: the PLC triggers and the referencing program.
#include <mutex>

#include "foundation/Log.h"
#include "master/RobotMaster.h"

namespace Velkor {

// Waits for the mutex, while the cycle only tries it and skips a tick when it is taken.
void RobotMaster::AddPLCTrigger(const PLCTrigger::PLCInterfaceTrigger& trigger)
{
    const std::lock_guard lock(m_plcTriggerMutex);
    if (m_plcTriggerCount >= MAX_PLC_TRIGGERS) {
        Log::instance()->addInternal(Logging::INFO, "Can not add more than %d PLC triggers",
                                     static_cast<int>(MAX_PLC_TRIGGERS));
        return;
    }
    // Slots left over from a clear are reused first: after three triggers and a clear, the next
    // one overwrites slot 0, and the list grows again only with the fourth.
    if (m_plcTriggerCount < m_plcTriggers.size())
        m_plcTriggers[m_plcTriggerCount] = trigger;
    else
        m_plcTriggers.push_back(trigger);
    ++m_plcTriggerCount;
}

void RobotMaster::ClearPLCTriggers()
{
    const std::lock_guard lock(m_plcTriggerMutex);
    // The entries stay in the list; the count alone decides which are valid.
    m_plcTriggerCount = 0;
}

std::vector<PLCTrigger::PLCInterfaceTrigger> RobotMaster::GetPLCTriggers() const
{
    const std::lock_guard lock(m_plcTriggerMutex);
    // Copies only the counted entries, leaving out those from before a clear.
    return {m_plcTriggers.begin(), m_plcTriggers.begin() + m_plcTriggerCount};
}

void RobotMaster::SetReferencingProgram(const std::string& program, bool runAfterRefAll)
{
    Log::instance()->addInternal(Logging::INFO, "Setting referencing program to \"%s\", run after ref all: %s",
                                 program, runAfterRefAll ? "true" : "false");
    m_referencingWithProgram.SetProgramName(program);
    // Read when referencing starts and again when it ends, so clearing it meanwhile keeps the
    // program from running.
    m_runReferencingProgramAfterRefAll = runAfterRefAll;
}

std::string RobotMaster::GetReferencingProgram() const
{
    return m_referencingWithProgram.GetProgramName();
}

} // namespace Velkor
