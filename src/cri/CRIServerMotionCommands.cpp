// CRIServer: the CMD commands that move the robot to a single target without
// a program, trigger a camera, and define, delete, select and list the user
// frames. They run on the connection's reader thread; the move-to interpreter
// and the user-frame registry lock themselves, the control cycle runs the
// motion.

#include <array>
#include <locale>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <tuple>

#include "cri/CRIFieldScan.h"
#include "cri/CRIMessage.h"
#include "cri/CRIServer.h"
#include "cri/CRIServerManager.h"
#include "foundation/Log.h"
#include "foundation/StateSingleton.h"
#include "foundation/UserFramesSingleton.h"
#include "hardware/HardwareProtocol.h"
#include "master/ICameraManager.h"
#include "master/RobotMaster.h"
#include "programs/IPO.h"

namespace Velkor {

namespace {

using Programs::IPO;

enum class MoveKind { Joint, RelativeJoint, Cart, RelativeBase, RelativeTool };

struct MoveRequest {
    std::string_view word;
    MoveKind kind;
    // Absolute targets need a referenced robot.
    bool absolute;
    // Cart and RelativeBase end with the name of a user frame.
    bool frame;
};

constexpr std::array MOVE_KINDS {
    MoveRequest { "Joint", MoveKind::Joint, true, false },
    MoveRequest { "RelativeJoint", MoveKind::RelativeJoint, false, false },
    MoveRequest { "Cart", MoveKind::Cart, true, true },
    MoveRequest { "RelativeBase", MoveKind::RelativeBase, false, true },
    MoveRequest { "RelativeTool", MoveKind::RelativeTool, false, false },
};

// The frame word's longest form; a longer word fails the request.
constexpr const char* FRAME_FIELD = " %1024s";
constexpr int MOVE_ITEMS = 11; // the counter, nine values and the velocity

// Numbers of the USERFRAMES line: six significant digits (1.5, 100, 1e-07).
void AppendNumber(std::ostringstream& line, float value)
{
    line << ' ' << static_cast<double>(value);
}

void AppendPoint(std::ostringstream& line, const DataTypes::Vector3& point)
{
    AppendNumber(line, point.x);
    AppendNumber(line, point.y);
    AppendNumber(line, point.z);
}

} // namespace

void CRIServer::CmdMove(CRIMessage& message, int counter)
{
    const std::string_view kindWord = message.NextWord();
    if (kindWord == "Stop") {
        m_Master->m_moveToIpo.Stop(IPO::USER, "");
        SendCmdAck(counter);
        return;
    }
    const MoveRequest* request = nullptr;
    for (const MoveRequest& candidate : MOVE_KINDS)
        if (candidate.word == kindWord)
            request = &candidate;
    if (request == nullptr) {
        LogRefusal(Logging::ERROR, "CRI-Server: Invalid Move command");
        SendCmdError(counter, "invalid move command");
        return;
    }

    // Nine values, the velocity and, for the kinds in a user frame, its name.
    std::array<float, 10> v {};
    std::string frame;
    int scannedCounter = 0;
    const std::string format = "CRISTART %d CMD Move " + std::string(request->word) +
        " %f %f %f %f %f %f %f %f %f %f" + (request->frame ? FRAME_FIELD : "") + " CRIEND";
    const int read = std::apply(
        [&](auto&... value) {
            return request->frame
                ? CRIFieldScan::Scan(message.Text(), format, &scannedCounter, &value..., &frame)
                : CRIFieldScan::Scan(message.Text(), format, &scannedCounter, &value...);
        },
        v);
    // The frame word is always there: without a name the end word takes its
    // place. One too long for its field fails the scan, and the request is
    // incomplete: it never falls back to the base.
    if (read < MOVE_ITEMS + (request->frame ? 1 : 0)) {
        LogRefusal(Logging::ERROR, "CRI-Server: Incomplete Move %s command", request->word);
        SendCmdError(counter, "incomplete move command");
        return;
    }
    if (frame == "CRIEND")
        frame = "#base";

    if (request->absolute && !RobotReferencedForMove()) {
        LogRefusal(Logging::ERROR, "CRI-Server: Move %s refused, robot not referenced",
                   request->word);
        SendCmdError(counter, "robot not referenced");
        return;
    }

    // Refused at once what the master cannot run now (a serious failure, an
    // error stop that waits for its Reset, motors that are off), never started.
    if (const MotionGate::Refusal refusal = m_Master->MotionRefusal()) {
        LogRefusal(Logging::ERROR, "CRI-Server: Move %s refused: %s", request->word, refusal.text);
        SendCmdError(counter, refusal.text);
        return;
    }

    IPO& ipo = m_Master->m_moveToIpo;
    const std::array<float, 9> joints { v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8] };
    const DataTypes::Vector3 position(v[0], v[1], v[2]);
    const DataTypes::Vector3 orientation(v[3], v[4], v[5]);
    const std::array<float, 3> external { v[6], v[7], v[8] };
    const float velocity = v[9];
    switch (request->kind) {
    case MoveKind::Joint:
        ipo.MoveJoint(joints, velocity);
        break;
    case MoveKind::RelativeJoint:
        ipo.MoveRelativeJoint(joints, velocity);
        break;
    case MoveKind::Cart:
        ipo.MoveLinear(position, orientation, external, velocity, frame);
        break;
    case MoveKind::RelativeBase:
        ipo.MoveRelativeBase(position, orientation, external, velocity, frame);
        break;
    case MoveKind::RelativeTool:
        ipo.MoveRelativeTool(position, orientation, external, velocity);
        break;
    }
    ipo.Start();
    SendCmdAck(counter);
}

bool CRIServer::RobotReferencedForMove()
{
    Hardware::HardwareProtocol* protocol = m_Master->m_protocol.get();
    if (protocol == nullptr)
        return false;
    return !protocol->m_ReferencingMandatory.load() || protocol->IsReferenced();
}

void CRIServer::CmdTriggerCamera(CRIMessage& message, int counter)
{
    int scannedCounter = 0;
    std::string name;
    if (CRIFieldScan::Scan(message.Text(), "CRISTART %d CMD TriggerCamera %255s CRIEND", &scannedCounter, &name) !=
        2) {
        SendCmdError(counter, "invalid TriggerCamera command");
        return;
    }
    const std::shared_ptr<Camera::ICameraManager> cameras = CRIServerManager::Instance().GetCameraManager();
    if (cameras == nullptr || !cameras->TriggerCamera(name)) {
        SendCmdError(counter, "could not find camera");
        return;
    }
    SendCmdAck(counter);
}

namespace {

// The frame name of "CRISTART %d CMD <command> %s CRIEND"; false when the scan
// reads fewer than both items.
bool ScanFrameName(const CRIMessage& message, const std::string& command, std::string& name)
{
    int counter = 0;
    return CRIFieldScan::Scan(message.Text(), "CRISTART %d CMD " + command + " %s CRIEND", &counter, &name) == 2;
}

DataTypes::Vector3 TaughtPoint(Programs::ProgramMemory& memory, std::string_view name)
{
    return memory.GetVariable(name).position.pose.GetTranslation();
}

} // namespace

void CRIServer::CmdDefineUserFrame(CRIMessage& message, int counter)
{
    std::string name;
    if (!ScanFrameName(message, "DefineUserFrame", name)) {
        SendCmdError(counter, "could not parse command");
        return;
    }
    Log::addInfo("CRI-Server: handling DefineUserFrame command...");
    Programs::ProgramMemory& memory = m_Master->m_programMemory;
    const DataTypes::UserFrame frame(TaughtPoint(memory, "#userframe-a"), TaughtPoint(memory, "#userframe-b"),
                                     TaughtPoint(memory, "#userframe-c"));
    UserFramesSingleton::Instance().DefineUserFrame(name, frame);
    SendCmdAck(counter);
}

void CRIServer::CmdDeleteUserFrame(CRIMessage& message, int counter)
{
    std::string name;
    if (!ScanFrameName(message, "DeleteUserFrame", name)) {
        SendCmdError(counter, "could not parse command");
        return;
    }
    Log::addInfo("CRI-Server: handling DeleteUserFrame command...");
    UserFramesSingleton::Instance().DeleteUserFrame(name);
    SendCmdAck(counter);
}

void CRIServer::CmdSelectUserFrame(CRIMessage& message, int counter)
{
    std::string name;
    if (!ScanFrameName(message, "SelectUserFrame", name)) {
        SendCmdError(counter, "could not parse command");
        return;
    }
    Log::addInfo("CRI-Server: handling SelectUserFrame command...");
    UserFramesSingleton::Instance().SetActiveFrame(name);
    SendCmdAck(counter);
}

void CRIServer::CmdRequestUserFrames(CRIMessage& /*message*/, int /*counter*/)
{
    SendUserFrames();
}

void CRIServer::SendUserFrames()
{
    const UserFramesSingleton& registry = UserFramesSingleton::Instance();
    std::ostringstream line;
    line.imbue(std::locale::classic());
    line << "USERFRAMES " << registry.GetActiveFrame();
    // The map's keys are the lower-cased names, in ascending order.
    for (const auto& [name, frame] : registry.CloneFrames()) {
        line << ' ' << name;
        AppendPoint(line, frame.PointA());
        AppendPoint(line, frame.PointB());
        AppendPoint(line, frame.PointC());
        const DataTypes::Matrix44& matrix = frame.GetMatrixBaseToUser();
        for (int row = 0; row < 4; ++row)
            for (int column = 0; column < 4; ++column)
                AppendNumber(line, matrix(row, column));
    }
    SendToClient(line.str());
}

} // namespace Velkor
