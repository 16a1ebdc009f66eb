#pragma once

#include <string>

namespace Velkor::PLCTrigger {

// One PLC trigger: a rising digital input or global signal starts a program
// (or, for platforms, a mission). Plain value; the robot master keeps up to
// ten of them and the control cycle evaluates them every cycle.
//
// The fields SignalType and TargetType carry the names of their types: name
// the enumerators as PLCInterfaceTrigger::DIn etc., and the types, where
// needed, as "enum PLCInterfaceTrigger::SignalType".
class PLCInterfaceTrigger {
public:
    enum SignalType {
        DIn = 0,  // digital input 0..63
        GSig = 1, // global signal 0..99
    };

    enum TargetType {
        Program = 0,
        Mission = 1,
    };

    static constexpr int MAX_DIN_CHANNEL = 63;
    static constexpr int MAX_GSIG_CHANNEL = 99;

    // Stores the values with the last level high (so a signal already high
    // at start does not fire) and calls Validate.
    PLCInterfaceTrigger(bool active, enum SignalType signalType, int channel, enum TargetType targetType,
                        std::string fileName);

    // A channel below 0 or above the signal type's range, or an empty file
    // name, clears Active. Otherwise backslashes in the file name become
    // slashes and everything up to and including the first "/Programs/", then
    // the first "/Missions/", is cut off, so the name is relative to the
    // programs folder.
    void Validate();

    // "Active=True, SignalType=DIn, Channel=3, TargetType=Program, FileName=demo.xml"
    std::string ToString() const;

    bool operator==(const PLCInterfaceTrigger&) const = default;

    bool m_LastLevel = true; // the signal in the previous evaluation
    bool Active;
    enum SignalType SignalType;
    int Channel;
    enum TargetType TargetType;
    std::string FileName; // relative to the programs folder
};

// A backslash becomes a slash; every other character stays.
char OpReplaceBackslashWithSlash(char c);

} // namespace Velkor::PLCTrigger
