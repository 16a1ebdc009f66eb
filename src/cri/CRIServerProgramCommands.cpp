// CRIServer: the CMD commands that load, start, pause, stop and delete the
// robot's programs and report what is loaded. They run on the connection's
// reader thread; the interpreters and the master lock themselves.

#include <algorithm>
#include <array>
#include <exception>
#include <string>
#include <tuple>

#include "cri/CRIFieldScan.h"
#include "cri/CRIMessage.h"
#include "cri/CRIServer.h"
#include "foundation/Log.h"
#include "master/RobotMaster.h"
#include "programs/IPO.h"

namespace Velkor {

namespace {

using Programs::IPO;

// "INFO <kind> <main> <active> <count> <current>" of an interpreter.
std::string ProgramInfo(const char* kind, IPO& ipo)
{
    const std::string main = ipo.getMainProgramFile();
    const std::string active = ipo.getActiveProgramFile();
    return std::string("INFO ") + kind + " " + (main.empty() ? "none" : main) + " " +
        (active.empty() ? "none" : active) + " " + std::to_string(ipo.getActiveProgramCommandCount()) + " " +
        std::to_string(ipo.getCurrentCommand());
}

// The program name of "CRISTART %d CMD <command> %s CRIEND"; false when the
// scan reads fewer than both items or the name is missing (the end word in
// its place).
bool ScanProgramName(const CRIMessage& message, const std::string& format, std::string& name)
{
    int counter = 0;
    return CRIFieldScan::Scan(message.Text(), format, &counter, &name) == 2 && name != CRIMessage::END_WORD;
}

} // namespace

// The start commands wait for a load under way (bounded) and answer CMDACK
// once the program runs; a refused start gets CMDERROR with its reason, the
// text of the message every client gets ("Cannot start, not enabled!", "No
// Program loaded", ...). A start whose bytes came while the load before it
// was under way, and that load failed, is refused so. The offsets change
// only when the program starts from its first command: a running or a
// paused program keeps those it runs with.
void CRIServer::CmdStartProgram(CRIMessage& /*message*/, int counter)
{
    StartProgramWithOffsets({}, counter);
}

void CRIServer::CmdStartProgramWithOffset(CRIMessage& message, int counter)
{
    // Nine joint offsets, then x, y, z, a, b, c. The scan ends at the first
    // value that is no finite number: it and the later ones stay 0.
    std::array<float, 15> values {};
    int scannedCounter = 0;
    std::apply(
        [&](auto&... value) {
            CRIFieldScan::Scan(message.Text(),
                               "CRISTART %d CMD StartProgramWithOffset %f %f %f %f %f %f %f %f %f %f %f %f %f %f %f "
                               "CRIEND",
                               &scannedCounter, &value...);
        },
        values);
    Programs::ProgramOffsets::Values offsets;
    std::copy_n(values.begin(), offsets.joint.size(), offsets.joint.begin());
    std::copy_n(values.begin() + offsets.joint.size(), offsets.cart.size(), offsets.cart.begin());
    StartProgramWithOffsets(offsets, counter);
}

void CRIServer::StartProgramWithOffsets(const Programs::ProgramOffsets::Values& offsets, int counter)
{
    Programs::IPO::StartAsked asked = m_Master->m_ipo.AskStart();
    asked.loadsEnded = std::min<Programs::LoadOrder::Ticket>(asked.loadsEnded, m_LoadsEndedAtRead);
    std::string refusal;
    if (m_Master->StartProgram({ asked, offsets, &refusal }))
        SendCmdAck(counter);
    else
        SendCmdError(counter, refusal.empty() ? "program not started" : refusal);
}

void CRIServer::CmdPauseProgram(CRIMessage& /*message*/, int counter)
{
    m_Master->PauseProgram(IPO::USER);
    SendCmdAck(counter);
}

void CRIServer::CmdStopProgram(CRIMessage& /*message*/, int counter)
{
    m_Master->StopProgram(IPO::USER);
    SendCmdAck(counter);
}

void CRIServer::CmdDeleteProgram(CRIMessage& /*message*/, int counter)
{
    m_Master->DeleteProgram();
    SaveProjectConfig();
    SendCmdAck(counter);
}

void CRIServer::CmdDeleteLogicProgram(CRIMessage& /*message*/, int counter)
{
    m_Master->DeleteLogicProgram();
    SaveProjectConfig();
    SendCmdAck(counter);
}

void CRIServer::CmdDeleteProgramFromFileSystem(CRIMessage& message, int counter)
{
    std::string name;
    if (!ScanProgramName(message, "CRISTART %d CMD DeleteProgramFromFileSystem %s CRIEND", name)) {
        SendCmdError(counter, "invalid command");
        return;
    }
    if (m_Master->m_ipo.DeleteProgramFile(name))
        SendCmdAck(counter);
    else
        SendCmdError(counter, "Could not delete program");
}

void CRIServer::CmdLoadProgram(CRIMessage& message, int counter)
{
    std::string name;
    if (!ScanProgramName(message, "CRISTART %d CMD LoadProgram %s CRIEND", name)) {
        SendCmdError(counter, "invalid command");
        return;
    }
    // Answered once the load has ended, after the loads asked for before it:
    // CMDACK when the program is loaded (the project then names it), else
    // CMDERROR with why; every client gets the failure's messages.
    std::string failure;
    switch (m_Master->LoadProgram(name, RobotMaster::LoadWait::UntilEnded, &failure)) {
    case RobotMaster::ProgramLoad::Loaded:
        SaveProjectConfig();
        SendCmdAck(counter);
        break;
    case RobotMaster::ProgramLoad::Folder:
        SendCmdAck(counter);
        break;
    case RobotMaster::ProgramLoad::Failed:
    case RobotMaster::ProgramLoad::Queued:
        SendCmdError(counter, failure.empty() ? "could not load program" : failure);
        break;
    }
}

void CRIServer::CmdLoadLogicProgram(CRIMessage& message, int counter)
{
    std::string name;
    if (!ScanProgramName(message, "CRISTART %d CMD LoadLogicProgram %s CRIEND", name)) {
        SendCmdError(counter, "invalid command");
        return;
    }
    Log::instance()->addInternal(Logging::INFO, "CRI-Server: Loading logic program %s", name);
    // Answered once the load has ended: CMDACK when the program loaded and
    // runs, else CMDERROR with why; the logic program that ran goes on then.
    std::string failure;
    if (m_Master->LoadLogicProgram(name, &failure) != RobotMaster::ProgramLoad::Loaded) {
        SendCmdError(counter, failure.empty() ? "could not load logic program" : failure);
        return;
    }
    SaveProjectConfig();
    SendCmdAck(counter);
}

void CRIServer::CmdStartAt(CRIMessage& message, int counter)
{
    int scannedCounter = 0;
    std::string name;
    int command = 0;
    if (CRIFieldScan::Scan(message.Text(), "CRISTART %d CMD StartAt %s %d", &scannedCounter, &name, &command) != 3) {
        SendCmdError(counter, "invalid command");
        return;
    }
    try {
        m_Master->m_ipo.StartAt(name, command);
    } catch (const std::exception& e) {
        SendCmdError(counter, e.what());
        return;
    }
    SendCmdAck(counter);
}

void CRIServer::CmdGetProgramInfo(CRIMessage& /*message*/, int /*counter*/)
{
    SendToClient(ProgramInfo("ProgramInfo", m_Master->m_ipo));
}

void CRIServer::CmdGetLogicProgramInfo(CRIMessage& /*message*/, int /*counter*/)
{
    SendToClient(ProgramInfo("LogicProgramInfo", m_Master->m_logicIpo));
}

} // namespace Velkor
