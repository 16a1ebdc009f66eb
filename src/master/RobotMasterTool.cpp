// The robot master's tool (gripper): loading and distributing it, its target
// from clients and outputs, and its steps in the control cycle. The tool lives
// in m_kinematic and in each copy of it.
#include <cmath>
#include <mutex>

#include "foundation/Log.h"
#include "foundation/StateSingleton.h"
#include "kinematics/Tool.h"
#include "master/RobotMaster.h"
#include "path/PathGenerator.h"
#include "programs/CycleThread.h"

namespace Velkor {

using Programs::IPO;

void RobotMaster::InitGripper(const std::string& name)
{
    const std::lock_guard change(m_toolChangeMutex);
    {
        const std::lock_guard lock(m_kinematicMutex);
        if (m_kinematic->tool.name == name)
            return;
    }
    if (m_ipo.IsProgramLoaded()) {
        Log::addInfo("Removing program due to tool change");
        m_ipo.DeleteAll();
    }
    // A move request samples its path with the old tool: it ends first.
    if (m_moveToIpo.m_Running.load())
        m_moveToIpo.Stop(IPO::USER, "");
    Log::addInfo("Gripper initialization:");
    StateSingleton::m_Instance.SetRobotGripper(name);

    Tool tool;
    if (!name.empty()) {
        tool.Init(name);
    } else {
        Log::addInfo("No gripper attached to the robot");
        tool.InitEmpty();
    }
    {
        const std::lock_guard copyLock(m_solveKinematicMutex); // no solve on the copy while it changes
        const std::lock_guard lock(m_kinematicMutex);
        m_kinematic->tool = tool;
        if (m_solveKinematic)
            m_solveKinematic->tool = tool;
    }
    m_toolOpenCloseChannel = tool.IsDigital() ? tool.channelOpenClose : -1;

    if (!name.empty() && tool.IsBus())
        m_protocol->AddTool(tool.busId, tool.gearScale, tool.gearZero, 0);
    else if (m_protocol->GetToolAxisCount() != 0)
        m_protocol->RemoveTool(-1);

    m_programMemory.SetKinematicTool(tool);
    for (IPO* ipo : {&m_ipo, &m_logicIpo, &m_moveToIpo}) {
        Programs::PathGenerator* generator = ipo->m_PathGenerator.get();
        if (generator == nullptr)
            continue;
        // With the program list held no cycle step of this interpreter runs
        // (the cycle samples its path only inside a step), and with the
        // generator's mutex no plan. A move started meanwhile is stopped: its
        // path was planned with the old tool.
        const std::unique_lock<Programs::ProgramListLock> list(ipo->m_ProgramMutex);
        const std::lock_guard plan(generator->mutex);
        if (!generator->kinematic)
            continue;
        if (ipo != &m_logicIpo && ipo->m_Running.load())
            ipo->Stop(IPO::USER, "");
        generator->kinematic->tool = tool;
    }
}

bool RobotMaster::AllInterpretersStopped() const
{
    return m_ipo.GetRunState() == IPO::STOPPED && m_logicIpo.GetRunState() == IPO::STOPPED &&
           m_moveToIpo.GetRunState() == IPO::STOPPED;
}

bool RobotMaster::ChangeTool(const char* what, const std::function<void(Tool&)>& change)
{
    std::unique_lock<std::mutex> lock;
    if (!LockKinematic(lock)) {
        Log::instance()->addInternal(Logging::ERROR, "RobotMaster: %s skipped, the kinematic is busy", what);
        return false;
    }
    change(m_kinematic->tool);
    return true;
}

void RobotMaster::SetGripperPosition(float value)
{
    if (!std::isfinite(value) || !AllInterpretersStopped())
        return;
    ChangeTool("Gripper position", [value](Tool& tool) {
        tool.SetTargetValue(value);
        tool.UpdateNoVel();
    });
}

void RobotMaster::DriveToolFromOutput(int channel, bool high)
{
    if (channel < 0 || channel != m_toolOpenCloseChannel.load() || !AllInterpretersStopped())
        return;
    ChangeTool("Gripper output", [channel, high](Tool& tool) {
        if (tool.IsDigital() && tool.channelOpenClose == channel) {
            tool.SetTargetValue(high ? 100.0f : 0.0f);
            tool.UpdateNoVel();
        }
    });
}

void RobotMaster::TakeToolTarget()
{
    const float target = m_state.toolSetPoint[0];
    if (target >= 0.0f)
        m_kinematic->tool.SetTargetValue(target);
}

void RobotMaster::StepTool()
{
    Tool& tool = m_kinematic->tool;
    tool.Update();
    // The tool's hardware position, which the next cycle sends; its value is Tool::GetJoint.
    m_state.toolSetPoint[0] = tool.GetHWPosition();
}

void RobotMaster::WriteGripperOutputs()
{
    const Tool& tool = m_kinematic->tool;
    if (!tool.IsDigital())
        return;
    auto write = [this](int channel, bool level) {
        if (channel >= 0 && channel < DIGITAL_IO_COUNT)
            m_state.digitalOutputs[static_cast<std::size_t>(channel)] = level;
    };
    write(tool.channelEnable, true);
    write(tool.channelOpenClose, tool.GetJoint() > 50.0f);
}

} // namespace Velkor
