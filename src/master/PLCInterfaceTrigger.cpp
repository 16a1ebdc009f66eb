/*
 * Brings a PLC trigger's fields into a usable form as it is built. Validate checks the channel and
 * the file name, and rewrites the path only when both pass. A trigger that fails is kept with
 * Active cleared instead of being rejected, and Validate does not set Active again.
 */
#include "master/PLCInterfaceTrigger.h"

#include <algorithm>
#include <utility>

namespace Velkor::PLCTrigger {

namespace {

// Removes everything up to and including the first occurrence of folder.
void CutThrough(std::string& fileName, const std::string& folder)
{
    // The folder must have a slash on both sides, so "Programs/demo.xml" stays as it is.
    const std::size_t at = fileName.find(folder);
    if (at != std::string::npos)
        fileName.erase(0, at + folder.size());
}

} // namespace

char OpReplaceBackslashWithSlash(char c)
{
    return c == '\\' ? '/' : c;
}

PLCInterfaceTrigger::PLCInterfaceTrigger(bool active, enum SignalType signalType, int channel,
                                         enum TargetType targetType, std::string fileName)
    : Active(active), SignalType(signalType), Channel(channel), TargetType(targetType), FileName(std::move(fileName))
{
    Validate();
}

void PLCInterfaceTrigger::Validate()
{
    const int maxChannel = SignalType == GSig ? MAX_GSIG_CHANNEL : MAX_DIN_CHANNEL;
    if (Channel < 0 || Channel > maxChannel) {
        Active = false;
        return;
    }
    if (FileName.empty()) {
        Active = false;
        return;
    }
    // Slashes come first, because the cuts search for them: "C:\Data\Programs\cell\demo.xml" ends
    // as "cell/demo.xml".
    std::transform(FileName.begin(), FileName.end(), FileName.begin(), OpReplaceBackslashWithSlash);
    CutThrough(FileName, "/Programs/");
    CutThrough(FileName, "/Missions/");
}

std::string PLCInterfaceTrigger::ToString() const
{
    return std::string("Active=") + (Active ? "True" : "False") + ", SignalType=" + (SignalType == GSig ? "GSig" : "DIn") +
           ", Channel=" + std::to_string(Channel) + ", TargetType=" + (TargetType == Mission ? "Mission" : "Program") +
           ", FileName=" + FileName;
}

} // namespace Velkor::PLCTrigger
