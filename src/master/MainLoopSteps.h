#pragma once

#include <array>
#include <functional>

#include "master/PendingCommandSlot.h"

namespace Velkor {

namespace Hardware {
class HardwareProtocol;
}

// The steps of one main-loop pass that depend on nothing but their inputs:
// where the jog values come from, which pending command runs, which periodic
// work is due, and the CAN dump the cycle asked for. Main thread; no
// allocation but in the dump.

using JogArray = std::array<float, 9>;

// Console plus display, slot by slot. When all nine sums are 0 and a CRI
// client is active (activeClient not empty), the client's values replace them:
// activeClient is called only then (fetching them counts the client's jog
// watchdog down). A non-zero sum on any slot keeps the client out on every slot.
JogArray MergeJogValues(const JogArray& console, const JogArray& display,
                        const std::function<void(JogArray&)>& activeClient);

// The command that runs this pass: the display's before the console's before
// the active CRI client's; the others are discarded. Code 0: none.
PendingCommand SelectCommand(const PendingCommand& cri, const PendingCommand& console, const PendingCommand& display);

// Periodic work of a pass.
enum class PeriodicWork {
    NONE,
    SAVES,      // deferred project and robot configuration saves (and the status line)
    STATISTICS, // cycle statistics, hardware report, persistent variables
};

// The pass counter's start value: the first saves run on pass 80.
inline constexpr int PASS_COUNTER_START = 80;

// Advances the pass counter by one: a multiple of 160 is due for the saves;
// otherwise above 749 the counter restarts at 0 and the statistics are due.
// From 80: saves on passes 80, 240, 400 and 560, statistics on pass 670, then
// the same every 750 passes.
PeriodicWork AdvancePassCounter(int& counter);

// Writes the CAN dump that the control cycle asked the protocol's link for
// (one INFO line per recorded frame) and says whether it did; nothing for a
// protocol without a link. Main thread, every pass; may block on the log.
bool WriteRequestedCanDump(Hardware::HardwareProtocol& protocol);

} // namespace Velkor
