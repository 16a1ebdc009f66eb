/*
 * Turns a numeric command code into calls on the robot master, its program interpreter and the
 * hooks. Execute first resets the jog values where the code asks for it, then Run picks the action
 * in one switch; longer actions have their own methods. Commands that change what the project
 * stores end in QueueProjectSave, which only requests the save. The teaching codes append a
 * command to the interpreter from the state copy passed in, not from live values.
 */
#include "master/CommandTable.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <string>
#include <utility>

#include "foundation/Log.h"
#include "foundation/Matrix44.h"
#include "foundation/RobotState.h"
#include "foundation/UserFrame.h"
#include "foundation/UserFrameNotFoundException.h"
#include "foundation/UserFramesSingleton.h"
#include "foundation/Vector3.h"
#include "hardware/CANInterface.h"
#include "hardware/HardwareProtocol.h"
#include "master/MotionType.h"
#include "master/RobotMaster.h"
#include "master/Shutdown.h"
#include "programs/IPO.h"

namespace Velkor {

namespace {

using Programs::IPO;

// Command numbers of the commands the display teaches.
constexpr int TAUGHT_LINEAR = 4;
constexpr int TAUGHT_JOINT = 5;
constexpr int TAUGHT_WAIT = 7;
constexpr int TAUGHT_GRIPPER = 8;
constexpr int TAUGHT_OUTPUT = 9;
constexpr long TAUGHT_WAIT_MS = 1000;
// The frame a position is taught in, and the one used when it is not stored.
constexpr const char* TEACH_FRAME = "";
constexpr const char* BASE_FRAME = "#base";
// The file name code 83 would write.
constexpr const char* STORAGE_FILE = "storage01.xml";

} // namespace

CommandTable::CommandTable(RobotMaster& master, Hooks hooks) : m_master(master), m_hooks(std::move(hooks)) {}

// This list is separate from the switch in Run, so a new code that has to stop jogging must be
// entered in both.
bool CommandTable::ResetsJogValues(int code)
{
    switch (code) {
    case 2: case 3: case 4: case 5: case 7: case 8: case 9: case 10: case 11: case 12: case 13: case 14: case 15:
    case 16: case 17: case 21: case 22: case 23: case 24: case 50: case 51: case 52: case 53: case 54: case 55:
    case 56: case 57: case 61: case 62: case 80: case 81: case 82: case 83: case 84: case 99:
        return true;
    default:
        return false;
    }
}

void CommandTable::Execute(const PendingCommand& command, const DataTypes::RobotState& state)
{
    // Done before Run because the action may block, and old jog values would stay in force
    // meanwhile. Calling an empty std::function would throw, hence the test.
    if (ResetsJogValues(command.code) && m_hooks.resetJogValues)
        m_hooks.resetJogValues();
    Run(command, state);
}

void CommandTable::Run(const PendingCommand& command, const DataTypes::RobotState& state)
{
    RobotMaster& master = m_master;
    IPO& ipo = master.m_ipo;
    switch (command.code) {
    case 2:
        master.StartProgramWhenLoaded();
        break;
    case 3:
        master.PauseProgram(IPO::USER);
        break;
    case 4:
        master.StopProgram(IPO::USER);
        break;
    case 5:
        master.DeleteProgram();
        QueueProjectSave();
        break;
    case 7:
    case 8:
    case 9:
        // Codes 7, 8 and 9 become modes 0, 1 and 2; choosing the mode already set requests no
        // save.
        if (SetReplayMode(command.code - 7))
            QueueProjectSave();
        break;
    case 10:
        master.Reset();
        break;
    case 11:
        master.Reset();
        master.EnableMotors(true);
        break;
    case 12:
        master.EnableMotors(false);
        break;
    case 13:
        master.ResetAllJointsToZero();
        master.Reset();
        break;
    case 14:
        master.ToggleMotionMode();
        break;
    case 15:
        master.ReferenceJointAlt(command.integer);
        break;
    case 16:
        ReferenceAll();
        break;
    case 17:
        master.AlignMotors();
        break;
    case 21:
    case 22:
    case 23:
    case 24:
        // Codes 21 to 24 map to the MotionType values 0 to 3, so the order of that enumeration
        // matters here.
        master.SetMotionMode(static_cast<MotionType>(command.code - 21));
        break;
    case 31:
        master.SetManualDOut(command.integer, true);
        break;
    case 32:
        master.SetManualDOut(command.integer, false);
        break;
    case 33:
        SetOverride(command.number);
        break;
    case 50:
        TeachLinear(state);
        break;
    case 52:
        // The taught velocity is half the current override: 80 gives 40.
        ipo.AddCommandJoint(TAUGHT_JOINT, 6, state.jointsSetPoint, master.m_override.load() / 2.0f);
        break;
    case 54:
        ipo.AddCommandWait(TAUGHT_WAIT, TAUGHT_WAIT_MS);
        break;
    case 55:
        ipo.AddCommandGripper(TAUGHT_GRIPPER, state.toolSetPoint);
        break;
    case 56:
        ipo.AddCommandDIO(TAUGHT_OUTPUT, 0, state.digitalOutputs[0]);
        break;
    case 61:
    case 62:
        // The mode is set before the start, so the program begins with it.
        SetReplayMode(command.code == 61 ? IPO::SINGLE : IPO::REPEAT);
        master.StartProgramWhenLoaded();
        break;
    case 80:
        // The counter moves first, so the name sent is that of the newly selected entry.
        ipo.ProgShowCntIncrease();
        ipo.SendCurrentProgShowName();
        break;
    case 81:
        ipo.ProgShowCntDecrease();
        ipo.SendCurrentProgShowName();
        break;
    // A save is requested only for a load that was queued; with another result the project is left
    // alone.
    case 82:
        // The load takes its place in line; the main loop goes on meanwhile.
        if (master.LoadProgram(ipo.GetCurrentProgShowName(), RobotMaster::LoadWait::None) ==
            RobotMaster::ProgramLoad::Queued)
            QueueProjectSave();
        break;
    case 83:
        ipo.WriteXMLFile(0, STORAGE_FILE);
        break;
    case 84:
        ipo.SendCurrentProgShowName();
        break;
    case 99:
        ShutdownByArgument(command.integer);
        break;
    case 100:
        CanDump();
        break;
    case 101:
        master.StartPositionLogging();
        break;
    case 102:
        master.StopPositionLogging();
        break;
    default:
        // 51, 53 and 57 only reset the jog values; the others do nothing.
        break;
    }
}

void CommandTable::QueueProjectSave()
{
    if (m_hooks.queueProjectSave)
        m_hooks.queueProjectSave();
}

// The exchange sets the mode and fetches the old one in a single atomic step, so the answer holds
// even if another thread sets it too.
bool CommandTable::SetReplayMode(int mode)
{
    const auto replayMode = static_cast<IPO::ReplayMode>(mode);
    return m_master.m_ipo.m_ReplayMode.exchange(replayMode) != replayMode;
}

void CommandTable::ReferenceAll()
{
    // The comparison is exact, including case; an empty or unknown text ends in
    // ReferenceAllJoints.
    const std::string& method = m_master.m_functionButtonRefAll;
    if (method == "settozero")
        m_master.ResetAllJointsToZero();
    else if (method == "alignmotors")
        m_master.AlignMotors();
    else
        m_master.ReferenceAllJoints(true);
}

void CommandTable::SetOverride(float value)
{
    // std::clamp would let NaN through, as its comparisons are all false, and the override would
    // then be NaN.
    if (!std::isfinite(value)) {
        Log::addWarn("Override not changed: the value is not a number");
        return;
    }
    // Values outside the range are limited, not refused: 130 becomes 100 and -5 becomes 0.
    m_master.m_override = std::clamp(value, 0.0f, 100.0f);
    QueueProjectSave();
}

void CommandTable::TeachLinear(const DataTypes::RobotState& state)
{
    // The pose is put together from the three angles and the translation in the fourth column of
    // the state's matrix.
    DataTypes::Matrix44 pose;
    pose.SetRotationABCDeg(state.angleA, state.angleB, state.angleC);
    pose.SetTranslation(state.pose(0, 3), state.pose(1, 3), state.pose(2, 3));

    UserFramesSingleton& frames = UserFramesSingleton::Instance();
    std::string frameName = TEACH_FRAME;
    // The lambda lets frame be const while the fallback also changes frameName, so the taught
    // command names the frame its numbers were computed in. If the fallback frame is missing too,
    // the exception goes to the caller.
    const DataTypes::UserFrame frame = [&] {
        try {
            return frames.GetUserFrame(frameName);
        } catch (const UserFrameNotFoundException&) {
            Log::instance()->addInternal(Logging::WARN,
                                         "Teaching: no user frame named \"\", the position is taught in \"%s\"",
                                         BASE_FRAME);
            frameName = BASE_FRAME;
            return frames.GetUserFrame(frameName);
        }
    }();
    DataTypes::Vector3 position;
    DataTypes::Vector3 abc;
    // The base pose expressed in the frame, which the motion turns back into the base.
    frame.GetPose(pose, position, abc);
    // Elements 6 to 8 of the joint set points are stored along with the pose, and the velocity
    // comes from the state, not from m_override as for code 52.
    m_master.m_ipo.AddCommandLinear(TAUGHT_LINEAR, position.x, position.y, position.z, abc.x, abc.y, abc.z,
                                    state.jointsSetPoint[6], state.jointsSetPoint[7], state.jointsSetPoint[8],
                                    state.velocityOverride, frameName);
}

void CommandTable::ShutdownByArgument(int argument)
{
    // The argument acts as a second key: code 99 with a value not listed here does nothing.
    switch (argument) {
    case 99:
        Log::addInfo("Shutdown requested");
        if (m_hooks.shutdownApplication)
            m_hooks.shutdownApplication();
        break;
    case 100:
        Log::addInfo("System shutdown requested");
        Shutdown::ShutdownSystem(true);
        break;
    case 101:
        Log::addInfo("Module restart requested");
        m_master.Reset();
        m_master.m_protocol->RestartModules();
        break;
    default:
        break;
    }
}

void CommandTable::CanDump()
{
    // The copied shared pointer keeps the link alive until the end of the method, even if the
    // protocol lets go of it.
    const std::shared_ptr<Hardware::CANInterface> link = m_master.m_protocol->m_CanInterface;
    if (!link) {
        Log::addWarn("CAN dump requested: the hardware protocol has no CAN link");
        return;
    }
    // Size 0 means that no dump has been set up. The first request sets the size and writes
    // nothing; a later one writes what was recorded since.
    if (link->GetCanDumpSize() == 0) {
        Log::addInfo("CAN dump requested: initializing. Please call again!");
        link->SetCanDumpSize(CAN_DUMP_SIZE);
    } else {
        Log::addInfo("CAN dump requested:");
        link->WriteCanDump();
    }
}

} // namespace Velkor
