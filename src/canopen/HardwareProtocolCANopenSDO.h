#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "canopen/AxisModuleCanOpen.h"
#include "canopen/CanOpenModule.h"
#include "canopen/DigitalIOModuleCanOpen.h"
#include "canopen/SDOparameter.h"
#include "foundation/LogRateLimiter.h"
#include "hardware/CANInterface.h"

namespace Velkor::Hardware {

// The SDO side of the CANopen master: the object table, upload requests and
// expedited downloads (one 8-byte frame each, to 0x600 + node ID; no wait
// for an answer, no retry, no range check of the node ID: the link refuses
// identifiers it can not send), and the decoding of what the nodes send back:
// SDO answers, status words and emergencies.
//
// Threads: requests and downloads from any thread (the table is fixed after
// construction). The decoders run on the CAN receive thread and write module
// fields (atomics) and the module text (SetErrorText); lastErrorClass is that
// thread's alone. Nothing here waits; decoding allocates only to log.
class HardwareProtocolCANopenSDO {
public:
    HardwareProtocolCANopenSDO(std::shared_ptr<CANInterface> link, bool verbose);

    // ---- requests ----
    // Upload request for a table object; an object outside the table is logged, nothing sent.
    void RequestSDO(CanId node, int index, int subIndex);
    // Expedited download of `size` bytes (1 to 4; other sizes send nothing).
    void SendSDO(CanId node, int index, int subIndex, int size, std::uint32_t value);
    // Expedited download of a table object in its table width.
    void SendSDO(CanId node, int index, int subIndex, std::uint32_t value);

    // ---- SDO answers ----
    // Decodes a frame of the node's SDO server into the module. An abort is
    // logged and then decodes nothing, except that it shows an I/O node
    // alive and ends the device name or software version at its position.
    // False when the frame was dropped: a position that is no number.
    bool ParseSDOAnswer(const std::shared_ptr<CanOpenModule>& module, const CanMessage& frame);
    void ParseSDOAnswerGeneral(const std::shared_ptr<CanOpenModule>& module, const CanMessage& frame);
    bool ParseSDOAnswerProfileMotors(const std::shared_ptr<AxisModuleCanOpen>& drive, const CanMessage& frame);
    void ParseSDOAnswerProfileIO(const std::shared_ptr<DigitalIOModuleCanOpen>& node, const CanMessage& frame);
    // The abort text with object and node; empty for the device name and software version.
    std::string ParseSDOError(const std::shared_ptr<CanOpenModule>& module, const CanMessage& frame);
    // Stores the status word and its state (the drive counts as alive),
    // supervises homing in profiles 6 and 7; returns the state name. Homing
    // bits count only while the drive reports homing mode (its mode display
    // is 6), and homing attained only in operation enabled after a status
    // word of this run without it: a late frame of the interpolation mode or
    // of an earlier run never references a joint.
    const char* ParseStatusWord(const std::shared_ptr<AxisModuleCanOpen>& drive, long statusWord);

    // ---- errors ----
    // Logs an emergency frame (a repeated one through the rate limit).
    void ParseEmergency(const std::shared_ptr<CanOpenModule>& module, const CanMessage& frame);
    static std::string ParseErrorCode(std::uint16_t code);
    static std::string ParseErrorRegister(std::uint8_t reg);
    // Logs one pre-defined error field entry unless its class text repeats the last one logged.
    void ParsePredefinedErrorField(const std::shared_ptr<CanOpenModule>& module, std::uint8_t number,
                                   std::uint8_t errorNumber, std::uint8_t errorClass, std::uint16_t code);

    // Operating mode value of 0x6060/0x6061 to its profile (0 for any other).
    static AxisModuleCanOpen::CANopenProfile ProfileOfMode(std::uint8_t mode);
    // The operating mode value a profile is set up with (0 for None).
    static int ModeOfProfile(AxisModuleCanOpen::CANopenProfile profile);

    // ---- the maker's objects ----
    // Objects only the maker's drives have (0x2039, 0x3202, 0x3243, 0x3701,
    // 0x4014, 0x6082); a standard CiA 402 drive refuses them, and the master
    // goes on without them.
    static bool IsMakerObject(int index);
    // Says once per node and set-up round (CanOpenModule::missingWarned) that
    // the node goes on without an object, at WARN: `what` names the object
    // and how it failed, `effect` what the master does without it. `bit` is
    // the object's mark (MakerObjectBit, or a transmit PDO's). Any thread.
    static void WarnMissingObject(CanOpenModule& module, unsigned bit, const char* what, const char* effect);
    // The mark of a maker's object for WarnMissingObject (0..5).
    static unsigned MakerObjectBit(int index);

    std::shared_ptr<CANInterface> canInterface;
    std::vector<SDOparameter> parameters; // the object table, fixed after construction
    std::string lastErrorClass;           // CAN receive thread
    bool verbose;

private:
    const SDOparameter* Find(int index, int subIndex) const;
    void HandleAbort(const std::shared_ptr<CanOpenModule>& module, const CanMessage& frame);
    void SuperviseHoming(AxisModuleCanOpen& drive, std::uint16_t statusWord);

    LogRateLimiter m_EmergencyLog; // per node and emergency
};

} // namespace Velkor::Hardware
