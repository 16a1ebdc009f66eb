// CRIServer: the CMD commands that switch the robot's motors, reset and
// reference its joints, set outputs, inputs and global signals, change the
// override, the jog motion type, zero-torque mode and the gripper, save the
// project, and report or change whether the connection is the active one.
// They run on the connection's reader thread; the master and the project
// manager lock themselves.

#include <algorithm>
#include <array>
#include <string>

#include "cri/CRIFieldScan.h"
#include "cri/CRIMessage.h"
#include "cri/CRIServer.h"
#include "foundation/Log.h"
#include "foundation/StateSingleton.h"
#include "foundation/StringUtils.h"
#include "hardware/HardwareProtocol.h"
#include "kinematics/AxisType.h"
#include "master/MotionType.h"
#include "master/PendingCommandSlot.h"
#include "master/ProjectManager.h"
#include "master/RobotMaster.h"
#include "programs/IPO.h"

namespace Velkor {

namespace {

// The interface generation this server speaks.
constexpr int CRI_INTERFACE_VERSION = 17;
// Highest output and input (0-based), highest global signal.
constexpr unsigned LAST_DIGITAL_IO = RobotMaster::DIGITAL_IO_COUNT - 1;
constexpr unsigned LAST_GLOBAL_SIGNAL = RobotMaster::GLOBAL_SIGNAL_COUNT - 1;
// Axis values of GetReferencingInfo: robot axes and external axes written.
constexpr unsigned REFERENCING_INFO_AXES = 6;

// A channel as the log lines show it: one-based, without overflow.
long long Shown(int channel)
{
    return static_cast<long long>(channel) + 1;
}

// One axis of GetReferencingInfo: 2 while it references, plus 1 when it is referenced.
int ReferencingValue(const Hardware::AxisModule& axis)
{
    return (axis.m_IsReferencing.load() ? 2 : 0) + (axis.m_IsReferenced.load() ? 1 : 0);
}

void SetMotionType(RobotMaster& master, MotionType mode, const char* name)
{
    Log::instance()->addInternal(Logging::INFO, "CRI-Server: Set motion type to: %s", name);
    master.SetMotionMode(mode);
}

// The commands that drive the hardware need the master's protocol: without
// one they are refused.
bool RequireProtocol(CRIServer& connection, const RobotMaster& master, int counter)
{
    if (master.m_protocol != nullptr)
        return true;
    connection.LogRefusal(Logging::ERROR, "CRI-Server: No hardware protocol, command refused");
    connection.SendCmdError(counter, "hardware protocol not available");
    return false;
}

// A reset or enable the master refused in a serious failure (the cycle
// stands, the bus may be closed) is answered with its reason.
bool AnsweredSeriousFailure(CRIServer& connection, int counter)
{
    if (StateSingleton::m_Instance.m_OperationMode.load() != operationMode::SeriousFail)
        return false;
    connection.SendCmdError(counter, StateSingleton::m_Instance.GetSeriousFailReason());
    return true;
}

// The error answer of a robot operation that did not reach its state: the
// serious failure's reason, or `what` with the module the hardware names
// ("could not disable motors, joint 0x04 reports operation_enabled").
void AnswerOperationFailed(CRIServer& connection, const RobotMaster& master, int counter, const std::string& what)
{
    if (AnsweredSeriousFailure(connection, counter))
        return;
    const std::string failure = master.m_protocol->OperationFailure();
    connection.SendCmdError(counter, failure.empty() ? what : what + ", " + failure);
}

// What DOUT, DIN and GSIG share: "CRISTART %d CMD <word> %i %s CRIEND",
// the name in the log lines and replies, the highest number and the master's
// setter.
struct ChannelKind {
    const char* format;
    const char* name;
    unsigned last;
    bool replyNamesNumber; // the invalid-number reply names the number
    void (RobotMaster::*set)(int channel, bool on);
};

constexpr ChannelKind DIGITAL_OUT { "CRISTART %d CMD DOUT %i %s CRIEND", "DOut", LAST_DIGITAL_IO, false,
                                    &RobotMaster::SetManualDOut };
constexpr ChannelKind DIGITAL_IN { "CRISTART %d CMD DIN %i %s CRIEND", "DIn", LAST_DIGITAL_IO, true,
                                   &RobotMaster::SetSimulatedDIn };
constexpr ChannelKind GLOBAL_SIGNAL { "CRISTART %d CMD GSIG %i %s CRIEND", "GSig", LAST_GLOBAL_SIGNAL, false,
                                      &RobotMaster::SetGlobalSignal };

struct ChannelRequest {
    bool read = false; // all three items
    int channel = 0;
    std::string state;
};

ChannelRequest ScanChannelRequest(const CRIMessage& message, const ChannelKind& kind)
{
    ChannelRequest request;
    int counter = 0;
    request.read = CRIFieldScan::Scan(message.Text(), kind.format, &counter, &request.channel, &request.state) == 3;
    return request;
}

// The number, taken as unsigned, within the kind's range; else the log line
// and the error reply.
bool ChannelInRange(CRIServer& connection, const ChannelKind& kind, const ChannelRequest& request, int counter)
{
    if (static_cast<unsigned>(request.channel) <= kind.last)
        return true;
    connection.LogRefusal(Logging::ERROR, "CRI-Server: Invalid %s number %lld!", kind.name, Shown(request.channel));
    connection.SendCmdError(counter, std::string("invalid ") + kind.name + " number"
                                         + (kind.replyNamesNumber ? " " + std::to_string(request.channel) : ""));
    return false;
}

// Only the exact word "true" switches on: logs, sets, acknowledges.
void SetChannel(CRIServer& connection, RobotMaster& master, const ChannelKind& kind, const ChannelRequest& request,
                int counter)
{
    const bool on = request.state == "true";
    Log::instance()->addInternal(Logging::INFO, "CRI-Server: Setting %s%lld to %s", kind.name, Shown(request.channel),
                                 on ? "TRUE" : "FALSE");
    (master.*kind.set)(request.channel, on);
    connection.SendCmdAck(counter);
}

} // namespace

// ---------------------------------------------------------------------------
// Connection and project

void CRIServer::CmdSaveConfig(CRIMessage& /*message*/, int counter)
{
    const std::shared_ptr<ProjectManager> project = m_ProjectManager.lock();
    if (project == nullptr) {
        SendCmdError(counter, "project manager not available");
        return;
    }
    Log::addInfo("CRI-Server: Saving configuration on request");
    if (const std::string failure = project->UpdateConfiguration(m_Master, true); !failure.empty()) {
        SendCmdError(counter, failure);
        return;
    }
    SendCmdAck(counter);
}

void CRIServer::CmdConnect(CRIMessage& /*message*/, int counter)
{
    LogRefusal(Logging::ERROR, "CRI-Server: Connect command not available");
    SendCmdError(counter, "not available");
}

void CRIServer::CmdDisconnect(CRIMessage& /*message*/, int counter)
{
    LogRefusal(Logging::ERROR, "CRI-Server: Disconnect command not available");
    SendCmdError(counter, "not available");
}

void CRIServer::CmdGetVersion(CRIMessage& /*message*/, int /*counter*/)
{
    SendToClient("INFO Version Velkor " + std::to_string(CRI_INTERFACE_VERSION));
}

void CRIServer::CmdGetActive(CRIMessage& /*message*/, int /*counter*/)
{
    PublishActiveState();
}

void CRIServer::CmdSetActive(CRIMessage& message, int /*counter*/)
{
    const std::uint64_t reports = m_RoleReports.load(std::memory_order_acquire);
    if (StateSingleton::m_Instance.m_OperationMode.load() != operationMode::CANBridge)
        RequestActivate(StringUtils::ToLower(std::string(message.NextWord())) == "true");
    // A change of role has told the client already: one line per take.
    if (m_RoleReports.load(std::memory_order_acquire) == reports)
        PublishActiveState();
}

// ---------------------------------------------------------------------------
// Outputs, inputs, global signals

void CRIServer::CmdDigitalOut(CRIMessage& message, int counter)
{
    const ChannelRequest request = ScanChannelRequest(message, DIGITAL_OUT);
    if (!request.read) {
        LogRefusal(Logging::ERROR, "CRI-Server: Could not parse CMD DOUT message: '%s'",
                   message.Text());
        SendCmdError(counter, "could not parse command");
        return;
    }
    if (!ChannelInRange(*this, DIGITAL_OUT, request, counter))
        return;
    if (m_Master->m_ipo.m_Running.load()) {
        SendCmdError(counter, "can not set DOut while program is running");
        return;
    }
    SetChannel(*this, *m_Master, DIGITAL_OUT, request, counter);
}

void CRIServer::CmdDigitalIn(CRIMessage& message, int counter)
{
    const ChannelRequest request = ScanChannelRequest(message, DIGITAL_IN);
    if (!request.read) {
        LogRefusal(Logging::ERROR, "CRI-Server: Could not parse CMD DIN message");
        SendCmdError(counter, "could not parse command");
        return;
    }
    if (!m_Master->m_simulation) {
        LogRefusal(Logging::ERROR, "CRI-Server: Tried to set digital input. This is only allowed in simulation mode!");
        SendCmdError(counter, "only allowed in simulation mode");
        return;
    }
    if (ChannelInRange(*this, DIGITAL_IN, request, counter))
        SetChannel(*this, *m_Master, DIGITAL_IN, request, counter);
}

void CRIServer::CmdGlobalSignal(CRIMessage& message, int counter)
{
    const ChannelRequest request = ScanChannelRequest(message, GLOBAL_SIGNAL);
    if (!request.read) {
        LogRefusal(Logging::ERROR, "CRI-Server: Could not parse CMD GSIG message");
        SendCmdError(counter, "could not parse command");
        return;
    }
    if (ChannelInRange(*this, GLOBAL_SIGNAL, request, counter))
        SetChannel(*this, *m_Master, GLOBAL_SIGNAL, request, counter);
}

// ---------------------------------------------------------------------------
// Replay mode, motors, referencing

void CRIServer::CmdProgramReplayMode(CRIMessage& message, int counter)
{
    // Read into the pending argument: without a number the last one decides.
    int mode = m_PendingCommand.Integer();
    int scannedCounter = 0;
    CRIFieldScan::Scan(message.Text(), "CRISTART %d CMD ProgramReplayMode %i CRIEND", &scannedCounter, &mode);
    static constexpr const char* MODE_LINES[] = {
        "CRI-Server: Replay Mode set to Single",
        "CRI-Server: Replay Mode set to Repeat",
        "CRI-Server: Replay Mode set to Step",
    };
    const bool known = mode >= Programs::IPO::SINGLE && mode <= Programs::IPO::STEP;
    m_PendingCommand.SetInteger(mode);
    if (!known) {
        LogRefusal(Logging::ERROR, "CRI-Server: Replay Mode not recongnized!");
        SendCmdError(counter, "invalid replay mode");
        return;
    }
    Log::addInfo(MODE_LINES[mode]);
    SetPendingCommand(PendingCode::REPLAY_SINGLE + mode);
    SendCmdAck(counter);
}

void CRIServer::CmdReset(CRIMessage& /*message*/, int counter)
{
    if (!RequireProtocol(*this, *m_Master, counter))
        return;
    Log::addInfo("CRI-Server: Reset joints");
    if (!m_Master->Reset()) {
        AnswerOperationFailed(*this, *m_Master, counter, "could not reset");
        return;
    }
    SendCmdAck(counter);
}

void CRIServer::CmdEnable(CRIMessage& /*message*/, int counter)
{
    if (!RequireProtocol(*this, *m_Master, counter))
        return;
    Log::addInfo("CRI-Server: Enable joints");
    if (!m_Master->Reset() || !m_Master->EnableMotors(true)) {
        AnswerOperationFailed(*this, *m_Master, counter, "could not enable motors");
        return;
    }
    SendCmdAck(counter);
}

void CRIServer::CmdDisable(CRIMessage& /*message*/, int counter)
{
    if (!RequireProtocol(*this, *m_Master, counter))
        return;
    Log::addInfo("CRI-Server: Disable joints");
    if (!m_Master->EnableMotors(false)) {
        AnswerOperationFailed(*this, *m_Master, counter, "could not disable motors");
        return;
    }
    SendCmdAck(counter);
}

void CRIServer::CmdSetJointsToZero(CRIMessage& /*message*/, int counter)
{
    if (!RequireProtocol(*this, *m_Master, counter))
        return;
    Log::addInfo("CRI-Server: Set joints to zero");
    const bool zeroed = m_Master->ResetAllJointsToZero();
    const bool reset = m_Master->Reset();
    if (!zeroed) {
        SendCmdError(counter, "could not set every joint to zero");
        return;
    }
    if (!reset) {
        AnswerOperationFailed(*this, *m_Master, counter, "could not reset");
        return;
    }
    SendCmdAck(counter);
}

void CRIServer::CmdReferenceAllJoints(CRIMessage& /*message*/, int counter)
{
    Log::addInfo("CRI-Server: Reference all joints");
    SetPendingCommand(PendingCode::REFERENCE_ALL);
    SendCmdAck(counter);
}

void CRIServer::CmdReferenceSingleJoint(CRIMessage& message, int counter)
{
    int scannedCounter = 0;
    char letter = '\0';
    int index = 0;
    if (CRIFieldScan::Scan(message.Text(), "CRISTART %d CMD ReferenceSingleJoint %c%d CRIEND", &scannedCounter,
                           &letter, &index)
        < 3) {
        LogRefusal(Logging::ERROR, "CRI-Server: Could not parse ReferenceSingleJoint command: '%s'",
                   message.Text());
        SendCmdError(counter, "could not parse command");
        return;
    }
    Log::instance()->addInternal(Logging::INFO, "CRI-Server: Reference Joint %c%lld", letter, Shown(index));
    Kinematic::AxisType kind {};
    switch (letter) {
    case 'A':
        kind = Kinematic::AxisType::Robot;
        break;
    case 'E':
        kind = Kinematic::AxisType::External;
        break;
    case 'T':
        kind = Kinematic::AxisType::Tool;
        break;
    case 'P':
        kind = Kinematic::AxisType::Platform;
        break;
    default:
        LogRefusal(Logging::ERROR, "CRI-Server: Invalid axis type for referencing");
        SendCmdError(counter, "invalid axis type");
        return;
    }
    if (!RequireProtocol(*this, *m_Master, counter))
        return;
    // A negative index lies past every kind's axes: the master does nothing.
    m_Master->ReferenceJoint(kind, static_cast<unsigned>(index));
    SendCmdAck(counter);
}

void CRIServer::CmdReferenceWithProg(CRIMessage& /*message*/, int counter)
{
    // A refusal reaches every client as an error message too.
    Log::addInfo("CRI-Server: Reference all joints with program");
    if (!RequireProtocol(*this, *m_Master, counter))
        return;
    const std::string refusal = m_Master->ReferenceAllWithProgram();
    if (refusal.empty())
        SendCmdAck(counter);
    else
        SendCmdError(counter, refusal);
}

void CRIServer::CmdGetReferencingInfo(CRIMessage& /*message*/, int /*counter*/)
{
    const bool referencingWithProgram = m_Master->m_referencingWithProgram.IsRunning();
    int overall = 0;
    bool mandatory = false;
    // Robot axes 1 to 6, then external axes 1 to 6; 0 for a missing axis.
    std::array<int, 2 * REFERENCING_INFO_AXES> axes {};
    if (Hardware::HardwareProtocol* protocol = m_Master->m_protocol.get()) {
        const Hardware::HardwareProtocol::ModuleLock modules = protocol->LockModules();
        overall = (protocol->IsReferencing() ? 2 : 0) + (protocol->IsReferenced() && !referencingWithProgram ? 1 : 0);
        const unsigned robotAxes = std::min(protocol->GetRobotAxisCount(), REFERENCING_INFO_AXES);
        for (unsigned i = 0; i < robotAxes; ++i)
            axes[i] = ReferencingValue(*protocol->GetRobotAxis(i));
        // External axes under their number (E1 is 0).
        for (unsigned i = 0; i < protocol->GetExternalAxisCount(); ++i) {
            const std::shared_ptr<Hardware::AxisModule> axis = protocol->GetExternalAxis(i);
            if (static_cast<unsigned>(axis->m_ExternalNumber) < REFERENCING_INFO_AXES)
                axes[REFERENCING_INFO_AXES + static_cast<unsigned>(axis->m_ExternalNumber)] = ReferencingValue(*axis);
        }
        mandatory = protocol->m_ReferencingMandatory.load();
    }
    std::string info = "INFO ReferencingInfo " + std::to_string(overall) + " Joints";
    for (const int value : axes)
        info += " " + std::to_string(value);
    info += "Mandatory " + std::to_string(mandatory ? 1 : 0);
    info += " RefWithProg " + std::to_string(m_Master->m_runReferencingProgramAfterRefAll.load() ? 1 : 0) + " "
        + std::to_string(referencingWithProgram ? 1 : 0);
    SendToClient(info);
}

// ---------------------------------------------------------------------------
// Override, jog motion type, zero torque, gripper

void CRIServer::CmdOverride(CRIMessage& message, int counter)
{
    int scannedCounter = 0;
    float value = 0.0f;
    if (CRIFieldScan::Scan(message.Text(), "CRISTART %d CMD Override %f CRIEND", &scannedCounter, &value) < 2) {
        SendCmdError(counter, "could not parse command");
        return;
    }
    value = std::clamp(value, 0.0f, 100.0f);
    if (m_Master->m_override.load() != value) {
        Log::instance()->addInternal(Logging::INFO, "CRI-Server: Changing override to %.0f%%",
                                     static_cast<double>(value));
        m_Master->m_override.store(value);
        SaveProjectConfig();
    }
    SendCmdAck(counter);
}

void CRIServer::CmdMotionTypeJoint(CRIMessage& /*message*/, int counter)
{
    SetMotionType(*m_Master, ROBOT_JOINT, "Joint");
    SendCmdAck(counter);
}

void CRIServer::CmdMotionTypeCartBase(CRIMessage& /*message*/, int counter)
{
    SetMotionType(*m_Master, ROBOT_CART_BASE, "CartBase");
    SendCmdAck(counter);
}

void CRIServer::CmdMotionTypeCartTool(CRIMessage& /*message*/, int counter)
{
    SetMotionType(*m_Master, ROBOT_CART_TOOL, "CartTool");
    SendCmdAck(counter);
}

void CRIServer::CmdMotionTypePlatform(CRIMessage& /*message*/, int counter)
{
    SetMotionType(*m_Master, PLATFORM, "Platform");
    SendCmdAck(counter);
}

void CRIServer::CmdZeroTorque(CRIMessage& message, int /*counter*/)
{
    // A passive connection, or one that sends no word, only asks; so does
    // every connection while the master has no protocol.
    const std::string_view word = message.NextWord();
    if (!word.empty() && word != "CRIEND" && IsActive() && m_Master->m_protocol != nullptr)
        m_Master->SetZeroTorqueMode(StringUtils::ToLower(std::string(word)) == "true");
    SendToClient(std::string("CMD ZeroTorque") + (m_Master->IsZeroTorqueAllowed() ? " True" : " False")
                 + (m_Master->m_zeroTorqueActive.load() ? " True" : " False"));
}

void CRIServer::CmdGripper(CRIMessage& message, int counter)
{
    int scannedCounter = 0;
    float position = 0.0f;
    if (CRIFieldScan::Scan(message.Text(), "CRISTART %d CMD Gripper %f CRIEND", &scannedCounter, &position) < 2) {
        SendCmdError(counter, "could not parse command");
        return;
    }
    // Ignored unless every interpreter is stopped.
    m_Master->SetGripperPosition(position);
    SendCmdAck(counter);
}

} // namespace Velkor
