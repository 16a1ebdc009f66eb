/*
 * Maps the words of an incoming CRI message to the member functions of CRIServer that handle them.
 * Lookup has two stages: FindType turns the leading word into a message type, and for the families
 * with a table of their own FindCommand then turns the next word into a command entry. Both return
 * pointers into constant tables and call no handler themselves, so dispatch and refusal of
 * active-only commands are left to the caller. The tables are constexpr and never change, so
 * lookups share no mutable state and the two stages can be called in either order.
 */
#include "cri/CRICommandTable.h"

#include <array>
#include <span>

#include "cri/CRIServer.h"

namespace Velkor {

namespace {

// Value for the second field of a command row: the command is open to connections without the
// active role. It does not promise that everything behind the word is open, since a handler may
// check the role again, as noted at ZeroTorque.
constexpr bool PASSIVE = true;
// Marks a row as reserved for the active connection. The row is still found by FindCommand; the
// flag only informs the caller.
constexpr bool ACTIVE_ONLY = false;

// Tested in this order; the first match decides.
constexpr std::array MESSAGE_TYPES {
    CRIMessageType { "ALIVEJOG", true, false, CRIMessageKind::AliveJog, nullptr },
    CRIMessageType { "CMD", true, false, CRIMessageKind::Cmd, nullptr },
    CRIMessageType { "VAR", true, false, CRIMessageKind::Var, nullptr },
    CRIMessageType { "SYSTEM", true, false, CRIMessageKind::System, nullptr },
    CRIMessageType { "CANBridge", true, false, CRIMessageKind::CanBridge, nullptr },
    CRIMessageType { "PROG", true, true, CRIMessageKind::Prog, &CRIServer::ProgBuildCommand },
    CRIMessageType { "APP", false, false, CRIMessageKind::App, &CRIServer::CmdApp },
    CRIMessageType { "CONFIG", false, false, CRIMessageKind::Config, &CRIServer::ConfigMessage },
    CRIMessageType { "KINEMATIC", false, false, CRIMessageKind::Kinematic, &CRIServer::KinematicRequest },
    CRIMessageType { "INFO", false, false, CRIMessageKind::Info, &CRIServer::InfoRequest },
    CRIMessageType { "QUIT", false, false, CRIMessageKind::Quit, nullptr },
};

// The array size is deduced from the rows, so a command is added by writing its row and no count
// has to be kept in step. The grouping under the comments is for the reader only: the flag in each
// row decides who may use it, so a row moved between the groups needs its flag changed too.
// GetActive and SetActive carry PASSIVE, which keeps them within reach of a connection that does
// not hold the active role.
constexpr std::array CMD_COMMANDS {
    // Open to passive connections.
    CRICommand { "SaveConfig", PASSIVE, &CRIServer::CmdSaveConfig },
    CRICommand { "ListFiles", PASSIVE, &CRIServer::CmdListFiles },
    CRICommand { "GetVersion", PASSIVE, &CRIServer::CmdGetVersion },
    CRICommand { "GSIG", PASSIVE, &CRIServer::CmdGlobalSignal },
    CRICommand { "ProgramReplayMode", PASSIVE, &CRIServer::CmdProgramReplayMode },
    CRICommand { "GetReferencingInfo", PASSIVE, &CRIServer::CmdGetReferencingInfo },
    // The query is open; switching the mode checks the active role itself.
    CRICommand { "ZeroTorque", PASSIVE, &CRIServer::CmdZeroTorque },
    CRICommand { "GetProgramInfo", PASSIVE, &CRIServer::CmdGetProgramInfo },
    CRICommand { "GetLogicProgramInfo", PASSIVE, &CRIServer::CmdGetLogicProgramInfo },
    CRICommand { "GetActive", PASSIVE, &CRIServer::CmdGetActive },
    CRICommand { "SetActive", PASSIVE, &CRIServer::CmdSetActive },
    CRICommand { "DownloadFile", PASSIVE, &CRIServer::CmdDownloadFile },
    // Answered to a passive connection only for the upload its loss of the
    // active role ended; otherwise dropped as an active-only command.
    CRICommand { "UploadFileFinish", PASSIVE, &CRIServer::CmdUploadFileFinish },
    CRICommand { "RequestUserFrames", PASSIVE, &CRIServer::CmdRequestUserFrames },
    // Active only.
    CRICommand { "Connect", ACTIVE_ONLY, &CRIServer::CmdConnect },
    CRICommand { "Disconnect", ACTIVE_ONLY, &CRIServer::CmdDisconnect },
    CRICommand { "DOUT", ACTIVE_ONLY, &CRIServer::CmdDigitalOut },
    CRICommand { "DIN", ACTIVE_ONLY, &CRIServer::CmdDigitalIn },
    CRICommand { "Reset", ACTIVE_ONLY, &CRIServer::CmdReset },
    CRICommand { "Enable", ACTIVE_ONLY, &CRIServer::CmdEnable },
    CRICommand { "Disable", ACTIVE_ONLY, &CRIServer::CmdDisable },
    CRICommand { "SetJointsToZero", ACTIVE_ONLY, &CRIServer::CmdSetJointsToZero },
    CRICommand { "ReferenceAllJoints", ACTIVE_ONLY, &CRIServer::CmdReferenceAllJoints },
    CRICommand { "ReferenceSingleJoint", ACTIVE_ONLY, &CRIServer::CmdReferenceSingleJoint },
    CRICommand { "ReferenceWithProg", ACTIVE_ONLY, &CRIServer::CmdReferenceWithProg },
    CRICommand { "Override", ACTIVE_ONLY, &CRIServer::CmdOverride },
    CRICommand { "MotionTypeJoint", ACTIVE_ONLY, &CRIServer::CmdMotionTypeJoint },
    CRICommand { "MotionTypeCartBase", ACTIVE_ONLY, &CRIServer::CmdMotionTypeCartBase },
    CRICommand { "MotionTypeCartTool", ACTIVE_ONLY, &CRIServer::CmdMotionTypeCartTool },
    CRICommand { "MotionTypePlatform", ACTIVE_ONLY, &CRIServer::CmdMotionTypePlatform },
    CRICommand { "StartProgram", ACTIVE_ONLY, &CRIServer::CmdStartProgram },
    CRICommand { "StartProgramWithOffset", ACTIVE_ONLY, &CRIServer::CmdStartProgramWithOffset },
    CRICommand { "PauseProgram", ACTIVE_ONLY, &CRIServer::CmdPauseProgram },
    CRICommand { "StopProgram", ACTIVE_ONLY, &CRIServer::CmdStopProgram },
    CRICommand { "DeleteProgram", ACTIVE_ONLY, &CRIServer::CmdDeleteProgram },
    CRICommand { "DeleteLogicProgram", ACTIVE_ONLY, &CRIServer::CmdDeleteLogicProgram },
    CRICommand { "DeleteProgramFromFileSystem", ACTIVE_ONLY, &CRIServer::CmdDeleteProgramFromFileSystem },
    CRICommand { "Gripper", ACTIVE_ONLY, &CRIServer::CmdGripper },
    CRICommand { "LoadProgram", ACTIVE_ONLY, &CRIServer::CmdLoadProgram },
    CRICommand { "LoadLogicProgram", ACTIVE_ONLY, &CRIServer::CmdLoadLogicProgram },
    CRICommand { "StartAt", ACTIVE_ONLY, &CRIServer::CmdStartAt },
    CRICommand { "UploadFileInit", ACTIVE_ONLY, &CRIServer::CmdUploadFileInit },
    CRICommand { "UploadFileLine", ACTIVE_ONLY, &CRIServer::CmdUploadFileLine },
    CRICommand { "UploadFileChunk", ACTIVE_ONLY, &CRIServer::CmdUploadFileChunk },
    CRICommand { "Move", ACTIVE_ONLY, &CRIServer::CmdMove },
    CRICommand { "TriggerCamera", ACTIVE_ONLY, &CRIServer::CmdTriggerCamera },
    CRICommand { "DefineUserFrame", ACTIVE_ONLY, &CRIServer::CmdDefineUserFrame },
    CRICommand { "DeleteUserFrame", ACTIVE_ONLY, &CRIServer::CmdDeleteUserFrame },
    CRICommand { "SelectUserFrame", ACTIVE_ONLY, &CRIServer::CmdSelectUserFrame },
};

// The Get words are open to passive connections, the Set words are not. Names here may begin alike
// because commands are compared whole: "GetNrVariableList" does not stop at the earlier
// "GetNrVariable" row, as it would under the prefix test used for some message types.
constexpr std::array VAR_COMMANDS {
    CRICommand { "GetNrVariable", PASSIVE, &CRIServer::VarGetNrVariable },
    CRICommand { "GetPosVariable", PASSIVE, &CRIServer::VarGetPosVariable },
    CRICommand { "GetNrVariableList", PASSIVE, &CRIServer::VarGetNrVariableList },
    CRICommand { "GetPosVariableList", PASSIVE, &CRIServer::VarGetPosVariableList },
    CRICommand { "GetSystemVariable", PASSIVE, &CRIServer::VarGetSystemVariable },
    CRICommand { "GetPersistentNrVariable", PASSIVE, &CRIServer::VarGetPersistentNrVariable },
    CRICommand { "SetVariableSingle", ACTIVE_ONLY, &CRIServer::VarSetVariableSingle },
    CRICommand { "SetVariablePosCart", ACTIVE_ONLY, &CRIServer::VarSetVariablePosCart },
    CRICommand { "SetVariablePosJoint", ACTIVE_ONLY, &CRIServer::VarSetVariablePosJoint },
};

// Shutdown is the one active-only word here. Like the other tables this one is a compile-time
// constant, so it is ready before any dynamic initialisation runs and does not depend on the order
// in which source files are initialised.
constexpr std::array SYSTEM_COMMANDS {
    CRICommand { "GetBoardTemp", PASSIVE, &CRIServer::SysGetBoardTemp },
    CRICommand { "GetMotorTemp", PASSIVE, &CRIServer::SysGetMotorTemp },
    CRICommand { "GetDataDirectory", PASSIVE, &CRIServer::SysGetDataDirectory },
    CRICommand { "GetProjectFile", PASSIVE, &CRIServer::SysGetProjectFile },
    CRICommand { "GetPlatform", PASSIVE, &CRIServer::SysGetPlatform },
    CRICommand { "Shutdown", ACTIVE_ONLY, &CRIServer::SysShutdown },
};

// All rows are active-only, yet a passive connection's word is still found here, so the caller can
// tell a known but closed command from an unknown one.
constexpr std::array CAN_BRIDGE_COMMANDS {
    CRICommand { "SwitchOn", ACTIVE_ONLY, &CRIServer::CanBridgeSwitchOn },
    CRICommand { "SwitchOff", ACTIVE_ONLY, &CRIServer::CanBridgeSwitchOff },
    CRICommand { "Msg", ACTIVE_ONLY, &CRIServer::CanBridgeMsg },
};

// CONFIG subcommands: every Get request is open to passive connections, of
// the Set requests only those marked so; a word not open is ignored silently.
constexpr std::array CONFIG_COMMANDS {
    // Robot and I/O configuration.
    CRICommand { "GetAxes", PASSIVE, &CRIServer::ConfigGetAxes },
    CRICommand { "GetDIOModules", PASSIVE, &CRIServer::ConfigGet<&CRIServer::SendDIOModulesConfig> },
    CRICommand { "SetDIOModules", ACTIVE_ONLY, &CRIServer::ConfigSetDIOModules },
    CRICommand { "GetDOutDefaults", PASSIVE, &CRIServer::ConfigGet<&CRIServer::SendDOutDefaults> },
    CRICommand { "SetDOutDefaults", ACTIVE_ONLY, &CRIServer::ConfigSetDOutDefaults },
    CRICommand { "GetInputNames", PASSIVE, &CRIServer::ConfigGet<&CRIServer::SendInputNames> },
    CRICommand { "GetOutputNames", PASSIVE, &CRIServer::ConfigGet<&CRIServer::SendOutputNames> },
    CRICommand { "GetGSigNames", PASSIVE, &CRIServer::ConfigGet<&CRIServer::SendGlobalSignalNames> },
    CRICommand { "SetInputNames", ACTIVE_ONLY, &CRIServer::ConfigSetInputNames },
    CRICommand { "SetOutputNames", ACTIVE_ONLY, &CRIServer::ConfigSetOutputNames },
    CRICommand { "SetGSigNames", ACTIVE_ONLY, &CRIServer::ConfigSetGSigNames },
    CRICommand { "GetKinematicLimits", PASSIVE, &CRIServer::ConfigGet<&CRIServer::SendKinematicLimits> },
    CRICommand { "SetKinematicLimits", ACTIVE_ONLY, &CRIServer::ConfigSetKinematicLimits },
    CRICommand { "GetGantryLength", PASSIVE, &CRIServer::ConfigGet<&CRIServer::SendGantryLengths> },
    CRICommand { "SetGantryLength", PASSIVE, &CRIServer::ConfigSetGantryLength },
    CRICommand { "GetBrake", PASSIVE, &CRIServer::ConfigGet<&CRIServer::SendBrakeConfig> },
    CRICommand { "SetBrake", PASSIVE, &CRIServer::ConfigSetBrake },
    CRICommand { "GetProgramDefaultState", PASSIVE, &CRIServer::ConfigGet<&CRIServer::SendProgramDefaultState> },
    CRICommand { "SetProgramDefaultState", ACTIVE_ONLY, &CRIServer::ConfigSetProgramDefaultState },
    CRICommand { "GetTool", PASSIVE, &CRIServer::ConfigGet<&CRIServer::SendToolConfig> },
    CRICommand { "SetTool", ACTIVE_ONLY, &CRIServer::ConfigSetTool },
    CRICommand { "GetReferencingProgram", PASSIVE, &CRIServer::ConfigGet<&CRIServer::PublishReferencingProgramConfig> },
    CRICommand { "SetReferencingProgram", ACTIVE_ONLY, &CRIServer::ConfigSetReferencingProgram },
    CRICommand { "GetVBox", PASSIVE, &CRIServer::ConfigGet<&CRIServer::SendVirtualBoxConfig> },
    CRICommand { "SetVBox", ACTIVE_ONLY, &CRIServer::ConfigSetVBox },
    CRICommand { "GetExternalAxes2", PASSIVE, &CRIServer::ConfigGet<&CRIServer::SendExternalAxesConfig> },
    CRICommand { "SetExternalAxis", PASSIVE, &CRIServer::ConfigSetExternalAxis },
    // PLC interface.
    CRICommand { "GetPLCInterface", PASSIVE, &CRIServer::ConfigGet<&CRIServer::SendPLCInterfaceConfig> },
    CRICommand { "SetPLCInterface", ACTIVE_ONLY, &CRIServer::ConfigSetPLCInterface },
    CRICommand { "GetPLCInterfaceEnabled", PASSIVE, &CRIServer::ConfigGet<&CRIServer::SendPLCInterfaceEnabled> },
    CRICommand { "SetPLCInterfaceEnabled", ACTIVE_ONLY, &CRIServer::ConfigSetPLCInterfaceEnabled },
    CRICommand { "GetPLCTriggers", PASSIVE, &CRIServer::ConfigGet<&CRIServer::SendPLCTriggers> },
    CRICommand { "ClearPLCTriggers", ACTIVE_ONLY, &CRIServer::ConfigClearPLCTriggers },
    CRICommand { "AddPLCTrigger", ACTIVE_ONLY, &CRIServer::ConfigAddPLCTrigger },
    // Cameras, Modbus server and cloud link.
    CRICommand { "SetCamera", ACTIVE_ONLY, &CRIServer::ConfigSetCamera },
    CRICommand { "GetCameras", PASSIVE, &CRIServer::ConfigGet<&CRIServer::SendCameraConfig> },
    CRICommand { "ClearCameras", ACTIVE_ONLY, &CRIServer::ConfigClearCameras },
    CRICommand { "GetModbus", PASSIVE, &CRIServer::ConfigGet<&CRIServer::SendModbusConfig> },
    CRICommand { "SetModbus", ACTIVE_ONLY, &CRIServer::ConfigSetModbus },
    CRICommand { "SetCloudConnection", ACTIVE_ONLY, &CRIServer::ConfigSetCloudConnection },
    CRICommand { "SetCloudInfo", PASSIVE, &CRIServer::ConfigSetCloudInfo },
    CRICommand { "GetCloud", PASSIVE, &CRIServer::ConfigGet<&CRIServer::PublishCloudInfo> },
};

// Selects the command table of a message family. The tables differ in length and therefore in
// type; the span gives them one common view without copying. It refers to arrays with static
// storage, so it stays valid for the whole run of the program.
std::span<const CRICommand> FamilyCommands(CRIMessageKind family)
{
    switch (family) {
    case CRIMessageKind::Cmd:
        return CMD_COMMANDS;
    case CRIMessageKind::Var:
        return VAR_COMMANDS;
    case CRIMessageKind::System:
        return SYSTEM_COMMANDS;
    case CRIMessageKind::CanBridge:
        return CAN_BRIDGE_COMMANDS;
    // CONFIG has a handler in the type table as well as a command table, unlike the other four
    // families listed here, whose type rows hold a null handler.
    case CRIMessageKind::Config:
        return CONFIG_COMMANDS;
    // Families without subcommands, such as App or Quit, get an empty span, so a search in them
    // simply finds nothing. A new family with its own table needs a case above; without one it
    // lands here and all its words look unknown.
    default:
        return {};
    }
}

} // namespace

// Public access to the same tables that FindCommand searches. An empty result means the family has
// no command table and is not an error.
std::span<const CRICommand> CRICommandTable::Commands(CRIMessageKind family) { return FamilyCommands(family); }

// Returns the first matching row, or null. The row's handler can itself be null, as for CMD or
// QUIT, so a caller must test it before calling through it.
const CRIMessageType* CRICommandTable::FindType(std::string_view typeWord, bool passive)
{
    // No word in the table is currently the start of another, so order does not yet change a
    // result. It would once a longer word such as "PROGX" were added: it has to stand before the
    // prefix row "PROG" to be reached.
    for (const CRIMessageType& type : MESSAGE_TYPES) {
        // Skipping comes before the comparison, so a hidden type does not end the search and later
        // rows still get their chance. For a passive connection "PROG" matches no other row and
        // ends as null.
        if (passive && type.skippedForPassive)
            continue;
        // Prefix rows accept trailing characters, so "CMD1" matches "CMD", while "QUIT1" does not
        // match the exact row "QUIT". Both tests are case-sensitive, and an empty word matches
        // neither kind because no table word is empty.
        if (type.prefix ? typeWord.starts_with(type.word) : typeWord == type.word)
            return &type;
    }
    // An unknown word and a type hidden from passive connections give the same null, so the caller
    // cannot tell them apart from this result.
    return nullptr;
}

// Finds a command by its exact, case-sensitive name within one family; the same word in another
// family is not considered. The passive flag is not checked here, so the caller must read it from
// the returned row before invoking the handler. The pointer refers to the table and not to the
// word, so the text that was searched for need not outlive the call.
const CRICommand* CRICommandTable::FindCommand(CRIMessageKind family, std::string_view word)
{
    // A linear scan in which the first equal name wins; a second row with the same name in one
    // table would never be reached.
    for (const CRICommand& command : FamilyCommands(family))
        if (command.name == word)
            return &command;
    // Reached for an unknown word and also for a family without a table, where the loop runs zero
    // times.
    return nullptr;
}

} // namespace Velkor
