// CRIServer: the SYSTEM commands (shutdown and restart, temperatures, folders,
// platform) and the CANBridge commands, which hand the CAN bus to the client
// while the control cycle stands still. They run on the connection's reader
// thread and never answer with CMDACK or CMDERROR: a refusal is a log line.
// A shutdown is only requested here; the main loop runs it.

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>

#include "cri/CRIFieldScan.h"
#include "cri/CRIMessage.h"
#include "cri/CRIServer.h"
#include "foundation/FormatBounded.h"
#include "foundation/Log.h"
#include "foundation/StateSingleton.h"
#include "foundation/StringUtils.h"
#include "foundation/SystemSupport.h"
#include "hardware/CANInterface.h"
#include "hardware/HardwareProtocol.h"
#include "master/ProjectManager.h"
#include "master/RobotMaster.h"
#include "master/Shutdown.h"
#include "master/ShutdownRequest.h"

namespace Velkor {

namespace {

// The number a client writes after Shutdown picks the action in SysShutdown, so a changed value
// changes what existing clients trigger: "CRISTART 7 SYSTEM Shutdown 101 CRIEND" restarts the
// system.
constexpr int SOFTWARE_SHUTDOWN = 99;
constexpr int SYSTEM_SHUTDOWN = 100;
constexpr int SYSTEM_RESTART = 101;
constexpr int MODULE_RESTART = 102;

// Highest identifier of a standard CAN frame, which has 11 bits: 2^11 - 1 = 2047. CanBridgeMsg
// accepts 0 up to and including this value.
constexpr int MAX_CAN_ID = 2047;
// A classic CAN frame carries at most 8 data bytes. The arrays in CanBridgeMsg have the same size,
// so raising this alone would let length exceed them.
constexpr int MAX_CAN_LENGTH = 8;

std::string ForwardSlashes(const std::string& path)
{
    return StringUtils::Replace(path, "\\", "/");
}

} // namespace

// Sends all sixteen values in one line, each with six decimals and a blank after it: 25.5 becomes
// "25.500000 ". The bound of 64 fits any finite float, whose longest form takes 48 characters with
// sign and blank.
void CRIServer::SendTemperatures(const char* kind, const std::array<float, 16>& values)
{
    std::string reply = std::string("INFO ") + kind + " ";
    for (const float value : values)
        reply += StringUtils::FormatBounded(64, "%f ", static_cast<double>(value));
    SendToClient(reply);
}

void CRIServer::SysGetBoardTemp(CRIMessage& /*message*/, int /*counter*/)
{
    std::array<float, 16> values;
    {
        // The lock covers just the copy; formatting and sending use the local array, so a slow
        // send cannot hold up other users of m_CurrentState.
        const std::lock_guard lock(m_CurrentStateMutex);
        values = m_CurrentState.temperaturesBoard;
    }
    SendTemperatures("BoardTemp", values);
}

void CRIServer::SysGetMotorTemp(CRIMessage& /*message*/, int /*counter*/)
{
    std::array<float, 16> values;
    {
        const std::lock_guard lock(m_CurrentStateMutex);
        values = m_CurrentState.temperaturesMotor;
    }
    SendTemperatures("MotorTemp", values);
}

void CRIServer::SysGetDataDirectory(CRIMessage& /*message*/, int /*counter*/)
{
    const std::filesystem::path data = StateSingleton::m_Instance.m_RootPath / "Data";
    SendToClient("INFO DataDirectory " + ForwardSlashes(data.string()));
}

void CRIServer::SysGetProjectFile(CRIMessage& /*message*/, int /*counter*/)
{
    SetCurrentClient();
    // The project manager is held weakly: lock() keeps it alive for the call, and when it is gone
    // the client gets no reply.
    if (const std::shared_ptr<ProjectManager> project = m_ProjectManager.lock())
        SendToClient("INFO ProjectFile " + ForwardSlashes(project->GetProjectFile()));
}

void CRIServer::SysGetPlatform(CRIMessage& /*message*/, int /*counter*/)
{
    SendToClient("INFO Platform Linux " + Hardware::SystemSupport::SystemTypeToString(Hardware::SystemSupport::GetSystemType()));
}

void CRIServer::SysShutdown(CRIMessage& message, int /*counter*/)
{
    int scannedCounter = 0;
    int code = 0;
    // Both the counter and the code must be read, hence 2; a message without a code is refused
    // here and never reaches the switch.
    if (CRIFieldScan::Scan(message.Text(), "CRISTART %d SYSTEM Shutdown %d CRIEND", &scannedCounter, &code) < 2) {
        LogRefusal(Logging::ERROR, "CRI-Server: Incomplete or incorrect shutdown command");
        return;
    }
    switch (code) {
    case SOFTWARE_SHUTDOWN:
        Log::addInfo("CRI-Server: Received software shutdown request");
        ShutdownRequest::RequestSoftwareShutdown();
        return;
    case SYSTEM_SHUTDOWN:
        Log::addInfo("CRI-Server: Received system shutdown request");
        Shutdown::ShutdownSystem(true);
        return;
    case SYSTEM_RESTART:
        Log::addInfo("CRI-Server: Received system restart request");
        Shutdown::RestartSystem(true);
        return;
    case MODULE_RESTART:
        Log::addInfo("CRI-Server: Received module restart request");
        if (m_Master->m_protocol == nullptr) {
            LogRefusal(Logging::ERROR, "CRI-Server: Can not restart the modules, no hardware protocol");
            return;
        }
        m_Master->m_protocol->RestartModules();
        return;
    default:
        LogRefusal(Logging::ERROR, "CRI-Server: Unknown shutdown code %d", code);
        return;
    }
}

void CRIServer::CanBridgeSwitchOn(CRIMessage& /*message*/, int /*counter*/)
{
    std::atomic<operationMode>& mode = StateSingleton::m_Instance.m_OperationMode;
    // A serious failure stays: the cycle must not run on a failed configuration.
    if (mode.load() == operationMode::SeriousFail) {
        LogRefusal(Logging::ERROR, "CRI-Server: Can not switch on CANBridge during serious failure");
        return;
    }
    // Without a protocol there are neither motors to disable nor a bus.
    if (m_Master->m_protocol == nullptr) {
        LogRefusal(Logging::ERROR, "CRI-Server: Can not switch on CANBridge, no hardware protocol");
        return;
    }
    // Motors are disabled before the mode changes, so this has been asked for by the time
    // CanBridgeMsg starts to accept frames.
    m_Master->EnableMotors(false);
    Log::addInfo("CRI-Server: Switching on CANBridge");
    // The exchange succeeds only from Normal, so a failure raised since the check above is not
    // overwritten. On a mismatch expected receives the actual mode: CANBridge means the bridge was
    // already on, which is no refusal.
    operationMode expected = operationMode::Normal;
    if (!mode.compare_exchange_strong(expected, operationMode::CANBridge) && expected != operationMode::CANBridge)
        LogRefusal(Logging::ERROR, "CRI-Server: Can not switch on CANBridge during serious failure");
}

void CRIServer::CanBridgeSwitchOff(CRIMessage& /*message*/, int /*counter*/)
{
    Log::addInfo("CRI-Server: Switching off CANBridge");
    // Only CANBridge is replaced by Normal, so a SeriousFail stays and a repeated command changes
    // nothing. The motors are not enabled again here.
    operationMode expected = operationMode::CANBridge;
    StateSingleton::m_Instance.m_OperationMode.compare_exchange_strong(expected, operationMode::Normal);
}

void CRIServer::CanBridgeMsg(CRIMessage& message, int /*counter*/)
{
    if (StateSingleton::m_Instance.m_OperationMode.load() != operationMode::CANBridge) {
        LogRefusal(Logging::ERROR, "Request to send CAN message: switch to CANBridge mode first!");
        return;
    }
    int scannedCounter = 0;
    // -1 lies outside both accepted ranges, so an identifier or length the scan leaves untouched
    // fails the check below.
    int id = -1;
    int length = -1;
    std::array<int, 8> data {};
    // std::apply spreads the array into eight references, one for each Data field. The result also
    // counts the counter, ID and Len, so 3 is a complete head without data; data values not
    // scanned stay 0.
    const int read = std::apply(
        [&](auto&... value) {
            return CRIFieldScan::Scan(message.Text(),
                                      "CRISTART %d CANBridge Msg ID %d Len %d Data %d %d %d %d %d %d %d %d CRIEND",
                                      &scannedCounter, &id, &length, &value...);
        },
        data);
    if (read < 3 || id < 0 || id > MAX_CAN_ID || length < 0 || length > MAX_CAN_LENGTH) {
        LogRefusal(Logging::ERROR,
                   "CRI-Server: CANBridge message refused, identifier %d or length %d invalid", id,
                                     length);
        return;
    }
    Hardware::HardwareProtocol* protocol = m_Master->m_protocol.get();
    if (protocol == nullptr || protocol->m_CanInterface == nullptr) {
        LogRefusal(Logging::ERROR, "CRI-Server: CANBridge message refused, no CAN link");
        return;
    }
    // Only the low eight bits of each value are kept: 300 becomes 44 and -1 becomes 255. All eight
    // are converted; length is passed along separately.
    std::array<std::uint8_t, 8> bytes {};
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<std::uint8_t>(data[i] & 0xFF);
    protocol->m_CanInterface->WriteMessage(Hardware::CanId(id), length, bytes.data());
}

} // namespace Velkor
