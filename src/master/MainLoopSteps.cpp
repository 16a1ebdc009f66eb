/*
 * Settles for one main-loop pass which jog source and command win and which periodic work is due;
 * the pass counter, held by the caller, carries over between passes.
 */
#include "master/MainLoopSteps.h"

#include <algorithm>

#include "hardware/HardwareProtocol.h"

namespace Velkor {

JogArray MergeJogValues(const JogArray& console, const JogArray& display,
                        const std::function<void(JogArray&)>& activeClient)
{
    JogArray merged{};
    for (std::size_t i = 0; i < merged.size(); ++i)
        merged[i] = console[i] + display[i];
    // The sums are tested, not the sources: console +10 and display -10 on one slot cancel, and
    // with the rest zero the client is asked.
    const bool allZero = std::all_of(merged.begin(), merged.end(), [](float value) { return value == 0.0f; });
    if (allZero && activeClient)
        activeClient(merged);
    return merged;
}

PendingCommand SelectCommand(const PendingCommand& cri, const PendingCommand& console, const PendingCommand& display)
{
    if (display.code != 0)
        return display;
    if (console.code != 0)
        return console;
    return cri;
}

PeriodicWork AdvancePassCounter(int& counter)
{
    ++counter;
    if (counter % 160 == 0)
        return PeriodicWork::SAVES;
    // Reached at 750, which is no multiple of 160, so saves and statistics never share a pass.
    if (counter > 749) {
        counter = 0;
        return PeriodicWork::STATISTICS;
    }
    return PeriodicWork::NONE;
}

bool WriteRequestedCanDump(Hardware::HardwareProtocol& protocol)
{
    return protocol.m_CanInterface && protocol.m_CanInterface->WriteRequestedCanDump();
}

} // namespace Velkor
