// The robot master's tool (gripper): loading and distributing it, its target
// from clients and outputs, and its steps in the control cycle. The tool lives
// in m_kinematic and in each copy of it.
#include <bit>
#include <cmath>
#include <cstdint>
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
        if (ConfigurationKinematic()->tool.name == name)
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
        if (m_configKinematic)
            m_configKinematic->tool = tool;
        if (m_solveKinematic)
            m_solveKinematic->tool = tool;
        // A set handed over before carries the old tool: the cycle gets the new one with it.
        HandOverKinematic();
        // The cycle's own kinematic: outside its steps (the working state held).
        const std::unique_lock state = LockWorkingState();
        m_kinematic->tool = tool;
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

namespace {

constexpr std::uint64_t TOOL_REQUEST_PENDING = std::uint64_t{1} << 63;

} // namespace

void RobotMaster::RequestToolTarget(float value, int channel)
{
    if (Programs::CycleThread::IsCurrent()) {
        ApplyToolTarget(value, channel);
        return;
    }
    const std::uint64_t channelBits = static_cast<std::uint64_t>(static_cast<std::uint32_t>(channel + 1) & 0x7FFFFFFFu);
    m_toolTargetRequest.store(TOOL_REQUEST_PENDING | channelBits << 32 | std::bit_cast<std::uint32_t>(value));
}

void RobotMaster::TakeToolTargetRequest()
{
    const std::uint64_t request = m_toolTargetRequest.exchange(0);
    if ((request & TOOL_REQUEST_PENDING) == 0)
        return;
    const int channel = static_cast<int>((request & ~TOOL_REQUEST_PENDING) >> 32) - 1;
    ApplyToolTarget(std::bit_cast<float>(static_cast<std::uint32_t>(request)), channel);
}

void RobotMaster::ApplyToolTarget(float value, int channel)
{
    Tool& tool = m_kinematic->tool;
    if (channel >= 0 && (!tool.IsDigital() || tool.channelOpenClose != channel))
        return;
    tool.SetTargetValue(value);
    tool.UpdateNoVel();
}

void RobotMaster::SetGripperPosition(float value)
{
    if (!std::isfinite(value) || !AllInterpretersStopped())
        return;
    RequestToolTarget(value, -1);
}

void RobotMaster::DriveToolFromOutput(int channel, bool high)
{
    if (channel < 0 || channel != m_toolOpenCloseChannel.load() || !AllInterpretersStopped())
        return;
    RequestToolTarget(high ? 100.0f : 0.0f, channel);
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
    m_state.gripperValue = tool.GetJoint();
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
