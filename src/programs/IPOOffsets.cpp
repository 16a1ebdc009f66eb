// The program offsets of the interpreter, which its motion commands add to
// their targets.
#include "foundation/Log.h"
#include "programs/IPO.h"

namespace Velkor::Programs {

// Both sets are replaced together, so a caller that wants to change only one has to pass the
// current values of the other.
void IPO::OffsetSet(const std::array<float, 9>& jointOffsets, const std::array<float, 6>& cartOffsets)
{
    m_Offsets.Set(jointOffsets, cartOffsets);
    LogOffsets("Offset defined", {jointOffsets, cartOffsets});
}

// Logs a default set of values instead of reading the offsets back.
void IPO::OffsetReset()
{
    m_Offsets.Reset();
    LogOffsets("Offset reset", {});
}

// Interpreters of another type change their offsets without a log line.
void IPO::LogOffsets(const char* what, const ProgramOffsets::Values& offsets) const
{
    if (m_Type != MOTION)
        return;
    // The casts match the %lf placeholders and give std::array the unsigned index it expects.
    const auto j = [&offsets](int i) { return static_cast<double>(offsets.joint[static_cast<std::size_t>(i)]); };
    const auto c = [&offsets](int i) { return static_cast<double>(offsets.cart[static_cast<std::size_t>(i)]); };
    Log::instance()->addInternal(Logging::INFO,
                                 "%s: %s: joint %0.1lf %0.1lf %0.1lf   %0.1lf %0.1lf %0.1lf   %0.1lf "
                                 "%0.1lf %0.1lf   cart %0.1lf %0.1lf %0.1lf   %0.1lf %0.1lf %0.1lf ",
                                 GetName(), what, j(0), j(1), j(2), j(3), j(4), j(5), j(6), j(7), j(8), c(0), c(1),
                                 c(2), c(3), c(4), c(5));
}

} // namespace Velkor::Programs
