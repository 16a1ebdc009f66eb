// CRIServer: the PLC interface's CONFIG requests: its sixteen signal numbers
// and two flags in the state singleton, and the master's PLC triggers.
// Reader thread; the state singleton's values are atomics the cycle reads.

#include <array>
#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include "cri/CRIConfigTokens.h"
#include "cri/CRIFieldScan.h"
#include "cri/CRIMessage.h"
#include "cri/CRIServer.h"
#include "foundation/Filesystem.h"
#include "foundation/FormatBounded.h"
#include "foundation/Log.h"
#include "foundation/StateSingleton.h"
#include "foundation/StringUtils.h"
#include "master/PLCInterfaceTrigger.h"
#include "master/RobotMaster.h"

namespace Velkor {

namespace {

using PLCTrigger::PLCInterfaceTrigger;

// The sixteen signal numbers in the order of the messages.
constexpr std::array<std::atomic<int> StateSingleton::*, 16> PLC_NUMBERS {
    &StateSingleton::m_PLCInEnableNumber,        &StateSingleton::m_PLCInRequestReferenceNumber,
    &StateSingleton::m_PLCInPlayNumber,          &StateSingleton::m_PLCOutNoFaultNumber,
    &StateSingleton::m_PLCOutProgramRunningNumber, &StateSingleton::m_PLCOutRobotIsReferenced,
    &StateSingleton::m_PLCInPauseNumber,         &StateSingleton::m_PLCInAltStartNumber,
    &StateSingleton::m_PLCInAltStopNumber,       &StateSingleton::m_PLCInStartMissionNumber,
    &StateSingleton::m_PLCInShutdownNumber,      &StateSingleton::m_PLCInAddJointNumber,
    &StateSingleton::m_PLCInAddLinearNumber,     &StateSingleton::m_PLCOutFaultNumber,
    &StateSingleton::m_PLCOutProgramNotRunningNumber, &StateSingleton::m_PLCOutMissionRunningNumber,
};

// The capital T matters: ConfigSetPLCInterfaceEnabled compares with exactly "True", so what is
// sent here can be sent back unchanged.
const char* TrueFalse(bool value) { return value ? "True" : "False"; }

} // namespace

// Replaces all sixteen numbers in one go. A number the scan does not fill in is stored as -1 and
// overwrites the earlier value, so a client that wants to change one signal has to send the others
// too.
void CRIServer::ConfigSetPLCInterface(CRIMessage& message, int /*counter*/)
{
    Log::addInfo("CRI-Server: Setting PLC interface numbers");
    int scannedCounter = 0;
    std::array<int, PLC_NUMBERS.size()> n {};
    // The braces above give zeros; without this fill a missing field would be stored as 0 instead
    // of -1.
    n.fill(-1);
    CRIFieldScan::Scan(message.Text(),
                       "CRISTART %d CONFIG SetPLCInterface %d %d %d %d %d %d %d %d %d %d %d %d %d %d %d %d",
                       &scannedCounter, &n[0], &n[1], &n[2], &n[3], &n[4], &n[5], &n[6], &n[7], &n[8], &n[9], &n[10],
                       &n[11], &n[12], &n[13], &n[14], &n[15]);
    // Position in the message decides the target: the fourth number, n[3], goes to
    // m_PLCOutNoFaultNumber.
    for (std::size_t i = 0; i < PLC_NUMBERS.size(); ++i)
        (StateSingleton::m_Instance.*PLC_NUMBERS[i]).store(n[i]);
    SaveProjectConfig();
}

// Takes the active flag first and the auto connect flag second. Only the exact word "True"
// switches a flag on; "true", any other word or a missing token switches it off. "True" alone
// therefore gives active without auto connect, and an empty message clears both.
void CRIServer::ConfigSetPLCInterfaceEnabled(CRIMessage& message, int /*counter*/)
{
    const std::vector<std::string> tokens = ConfigTokens(message);
    const bool active = !tokens.empty() && tokens[0] == "True";
    const bool autoConnect = tokens.size() >= 2 && tokens[1] == "True";
    Log::addInfo(active ? "CRI-Server: Setting PLC interface enabled" : "CRI-Server: Setting PLC interface disabled");
    StateSingleton::m_Instance.m_PLCInterfaceActive.store(active);
    Log::addInfo(autoConnect ? "CRI-Server: Setting PLC interface auto connect"
                             : "CRI-Server: Setting PLC interface no auto connect");
    StateSingleton::m_Instance.m_PLCInterfaceAutoConnect.store(autoConnect);
    SaveProjectConfig();
}

void CRIServer::ConfigClearPLCTriggers(CRIMessage& /*message*/, int /*counter*/)
{
    m_Master->ClearPLCTriggers();
    Log::addInfo("CIR-Server: PLC triggers cleared");
    // Saved, so that the cleared triggers do not come back with a restart.
    SaveProjectConfig();
}

// Expects five tokens: active, signal type, channel, target type, file name. Both refusals return
// before the master is touched, so a refused message changes neither the trigger list nor the
// saved project.
void CRIServer::ConfigAddPLCTrigger(CRIMessage& message, int /*counter*/)
{
    const std::vector<std::string> tokens = ConfigTokens(message);
    // The size check comes first because it also covers tokens[3] and tokens[4] below. A short
    // message and an unreadable channel both end as an empty optional and share one refusal.
    const std::optional<int> channel = tokens.size() >= 5 ? ConfigInt(tokens[2]) : std::nullopt;
    if (!channel) {
        LogRefusal(Logging::ERROR, "CRI-Server: Received incomplete AddPLCTrigger message");
        return;
    }
    // "none" in any case stands for no file; SendPLCTriggers turns the empty name back into
    // "none".
    const std::string fileName = StringUtils::ToLower(tokens[4]) == "none" ? std::string() : tokens[4];
    // Unknown words are not refused but fall to the second choice: anything but "din" becomes
    // GSig, anything but "program" becomes Mission, anything but "true" makes the trigger
    // inactive.
    const PLCInterfaceTrigger trigger(
        StringUtils::ToLower(tokens[0]) == "true",
        StringUtils::ToLower(tokens[1]) == "din" ? PLCInterfaceTrigger::DIn : PLCInterfaceTrigger::GSig, *channel,
        StringUtils::ToLower(tokens[3]) == "program" ? PLCInterfaceTrigger::Program : PLCInterfaceTrigger::Mission,
        fileName);
    // The name is a program to load: it must stay below the programs folder.
    if (Filesystem::LeavesFolder(trigger.FileName)) {
        LogRefusal(Logging::ERROR,
                   "CRI-Server: PLC-Trigger refused, program '%s' lies outside the programs folder",
                                     trigger.FileName);
        return;
    }
    m_Master->AddPLCTrigger(trigger);
    SaveProjectConfig();
    Log::instance()->addInternal(Logging::INFO, "CRI-Server: PLC-Trigger added: %s", trigger.ToString());
}

// Uses the same array as ConfigSetPLCInterface, so reordering PLC_NUMBERS changes the message
// layout in both directions.
void CRIServer::SendPLCInterfaceConfig()
{
    std::string text = "CONFIG PLCInterface";
    for (std::atomic<int> StateSingleton::*number : PLC_NUMBERS)
        text += " " + std::to_string((StateSingleton::m_Instance.*number).load());
    SendToClient(text);
}

void CRIServer::SendPLCInterfaceEnabled()
{
    SendToClient(std::string("CONFIG PLCInterfaceEnabled ") +
                 TrueFalse(StateSingleton::m_Instance.m_PLCInterfaceActive.load()) + " " +
                 TrueFalse(StateSingleton::m_Instance.m_PLCInterfaceAutoConnect.load()));
}

// Sends one message per trigger, each with its index and the total. The list is held locally, so
// the total stays the same through the loop.
void CRIServer::SendPLCTriggers()
{
    const std::vector<PLCInterfaceTrigger> triggers = m_Master->GetPLCTriggers();
    if (triggers.empty()) {
        // An empty list is still answered, since the loop below would send nothing at all.
        SendToClient("CONFIG PLCTrigger 0 0");
        return;
    }
    for (std::size_t i = 0; i < triggers.size(); ++i) {
        const PLCInterfaceTrigger& trigger = triggers[i];
        // Fields are separated by blanks, so a name with one would read as two. The skipped
        // trigger still counts: with three triggers and the second skipped, the client gets "0 3"
        // and "2 3".
        if (trigger.FileName.find(' ') != std::string::npos)
            continue; // the message cannot carry it
        // The limit of 64 applies only to the fixed fields, for example 44 characters for "CONFIG
        // PLCTrigger 0 3 False GSig 12 Program ". The file name is appended afterwards, so a long
        // one is not cut.
        SendToClient(StringUtils::FormatBounded(64, "CONFIG PLCTrigger %zu %zu %s %s %d %s ", i, triggers.size(),
                                                TrueFalse(trigger.Active),
                                                trigger.SignalType == PLCInterfaceTrigger::DIn ? "DIn" : "GSig",
                                                trigger.Channel,
                                                trigger.TargetType == PLCInterfaceTrigger::Program ? "Program"
                                                                                                   : "Mission") +
                     (trigger.FileName.empty() ? std::string("none") : trigger.FileName));
    }
}

} // namespace Velkor
