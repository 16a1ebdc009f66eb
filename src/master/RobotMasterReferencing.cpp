// Referencing by the robot master: single joints by axis, by kind and index
// or by the sequence's numbering, and the reference-all sequence that the
// control cycle steps through.
#include <chrono>
#include <memory>
#include <string>

#include "foundation/Log.h"
#include "foundation/RealTimeSection.h"
#include "foundation/StateSingleton.h"
#include "master/CycleHold.h"
#include "master/RobotMaster.h"
#include "programs/CycleThread.h"
#include "programs/LogFromCycle.h"

namespace Velkor {

namespace {

// Entries of the state singleton's reference sequence.
constexpr int SEQUENCE_LENGTH = StateSingleton::JOINT_COUNT;
// Cycles a joint of the sequence waits for its module error to clear.
constexpr int SEQUENCE_ERROR_WAIT = 9;

std::string JointName(char letter, unsigned index) { return letter + std::to_string(index + 1); }

} // namespace

void RobotMaster::ReferenceAllJoints(bool withProgram)
{
    if (HandToCycleOperations(CycleOperationWorker::Operation::ReferenceAll, withProgram))
        return;
    // At the bus's pace however the machine is loaded (off the cycle).
    const RealTimeSection pace;
    if (!MotorsEnabled())
        return;
    StateSingleton::DisplayAndServerSetMessage(withProgram ? "Ref All Joints with Program" : "Ref All Joints");
    if (m_enableBeforeRefAll.load()) {
        ReferenceJointsReset();
        EnableMotors(true);
    }
    // The cycle starts the sequence from its first entry at its next step.
    m_referencingAll.store(REFERENCING_ALL_RESTART);
    if (withProgram && m_runReferencingProgramAfterRefAll.load())
        m_referencingProgramPending = true;
}

void RobotMaster::ReferenceJointsReset()
{
    // At the bus's pace however the machine is loaded (off the cycle).
    const RealTimeSection pace;
    StopMotionForReferencing();
    const CycleHold hold(*this);
    CycleHold::Sleep(10);
    m_protocol->ReferenceReset();
    CycleHold::Sleep(10);
}

void RobotMaster::ReferenceJoint(std::shared_ptr<Hardware::AxisModule> axis, const std::string& name)
{
    ReferenceAxis(std::move(axis), name, true);
}

void RobotMaster::ReferenceAxis(std::shared_ptr<Hardware::AxisModule> axis, const std::string& name, bool checkBrake)
{
    StateSingleton::DisplayAndServerSetMessage("Ref Joint " + name);
    if (checkBrake && BrakeApplied()) {
        StateSingleton::DisplayAndServerSetMessage("Can not reference, brake active!");
        Log::instance()->addInternal(Logging::ERROR, "Can not reference joint %s, brake active", name);
        return;
    }
    // At the bus's pace however the machine is loaded (off the cycle).
    const RealTimeSection pace;
    StopMotionForReferencing();
    const CycleHold hold(*this);
    CycleHold::Sleep(10);
    m_protocol->ReferenceSingleJoint(std::move(axis));
    CycleHold::Sleep(10);
}

void RobotMaster::ReferenceJoint(Kinematic::AxisType kind, unsigned index)
{
    std::shared_ptr<Hardware::AxisModule> axis;
    {
        const Hardware::HardwareProtocol::ModuleLock modules = m_protocol->LockModules();
        switch (kind) {
        case Kinematic::AxisType::Robot:
            if (index < m_protocol->GetRobotAxisCount())
                axis = m_protocol->GetRobotAxis(index);
            break;
        case Kinematic::AxisType::External: // by its number: E1 is 0
            axis = m_protocol->FindExternalAxis(static_cast<int>(index));
            break;
        case Kinematic::AxisType::Tool:
            if (index < m_protocol->GetToolAxisCount())
                axis = m_protocol->GetToolAxis(index);
            break;
        case Kinematic::AxisType::Platform:
            if (index < m_protocol->GetPlatformAxisCount())
                axis = m_protocol->GetPlatformAxis(index);
            break;
        }
    }
    if (axis)
        ReferenceJoint(std::move(axis), Kinematic::AxisName(kind, index));
}

void RobotMaster::ReferenceJoint(int index)
{
    ReferenceSequenceJoint(index, true);
}

void RobotMaster::ReferenceSequenceJoint(int index, bool checkBrake)
{
    if (index < 0)
        return;
    std::shared_ptr<Hardware::AxisModule> axis;
    std::string name;
    {
        // The cycle never waits for the module lists. The lists are let go
        // before the referencing: it holds the cycle and sleeps, and the
        // cycle's bus clock needs them meanwhile.
        const Hardware::HardwareProtocol::ModuleLock modules =
            Programs::CycleThread::IsCurrent() ? m_protocol->TryLockModules() : m_protocol->LockModules();
        if (!modules.owns_lock())
            return;
        const int robot = static_cast<int>(m_protocol->GetRobotAxisCount());
        const int tool = static_cast<int>(m_protocol->GetToolAxisCount());
        // External axes are numbered after the robot and the tool axes, by their number (E1 is 0).
        const int n = index - robot - tool;
        if (index < robot) {
            axis = m_protocol->GetRobotAxis(static_cast<unsigned>(index));
            name = JointName('A', static_cast<unsigned>(index));
        } else if (n >= 0 && n < EXTERNAL_AXES) {
            axis = m_protocol->FindExternalAxis(n);
            name = JointName('E', static_cast<unsigned>(n));
        }
    }
    if (axis)
        ReferenceAxis(std::move(axis), name, checkBrake);
}

void RobotMaster::ReferenceJointAlt(int index)
{
    if (index >= 0 && index < EXTERNAL_SLOT)
        ReferenceJoint(Kinematic::AxisType::Robot, static_cast<unsigned>(index));
    else if (index >= EXTERNAL_SLOT && index < JOINT_SLOTS)
        ReferenceJoint(Kinematic::AxisType::External, static_cast<unsigned>(index - EXTERNAL_SLOT));
}

void RobotMaster::StopMotionForReferencing()
{
    if (m_ipo.m_Running.load())
        StopProgram(Programs::IPO::REFERENCING);
    if (m_moveToIpo.m_Running.load())
        m_moveToIpo.Stop(Programs::IPO::REFERENCING, "");
}

std::string RobotMaster::ReferenceAllWithProgram()
{
    m_referencingProgramPending = false;
    return m_referencingWithProgram.Start();
}

bool RobotMaster::IsReferencingAll() const { return m_referencingAll.load() != REFERENCING_ALL_IDLE; }

void RobotMaster::StopReferencingAll() { m_referencingAll.store(REFERENCING_ALL_IDLE); }

void RobotMaster::StepReferencingAll()
{
    // A joint handed to the worker: the sequence waits for the end of its
    // referencing (the next entry's delay counts from the tick that handed
    // it over, the start of its referencing).
    if (m_referencingAllJointPosted) {
        if (m_cycleOperations.Pending() != 0)
            return;
        m_referencingAllJointPosted = false;
    }
    int state = m_referencingAll.load();
    if (state == REFERENCING_ALL_IDLE)
        return;
    // The operations that the cycle asked for before run first (a reset,
    // the reset and enable of ReferenceAllJoints).
    if (m_cycleOperations.Pending() != 0)
        return;
    if (state == REFERENCING_ALL_RESTART) {
        // A restart that meets a stop or another restart waits for the next cycle.
        if (!m_referencingAll.compare_exchange_strong(state, REFERENCING_ALL_RUNNING))
            return;
        m_referencingAllJoint = 0;
        m_referencingAllWait = 0;
    }
    // The last joint's referencing has ended.
    if (m_referencingAllJoint >= SEQUENCE_LENGTH) {
        EndReferencingAll();
        return;
    }
    if (BrakeApplied())
        return;

    const StateSingleton& shared = StateSingleton::m_Instance;
    const auto entry = static_cast<std::size_t>(m_referencingAllJoint);
    const auto delay = std::chrono::seconds(shared.m_PLCRefDelay[entry].load());
    if (m_referencingAllStepTime.has_value() && m_cycleStart - *m_referencingAllStepTime < delay)
        return;

    const Hardware::HardwareProtocol::ModuleLock modules = m_protocol->TryLockModules();
    if (!modules.owns_lock())
        return; // the module lists are being changed: the sequence waits
    const int joint = shared.m_PLCJointToRef[entry].load();
    if (joint < 0 || joint >= static_cast<int>(m_protocol->GetAllAxisCount())) {
        EndReferencingAll();
        return;
    }
    const Hardware::JointErrorCode code = m_protocol->GetAxis(static_cast<unsigned>(joint))->m_ErrorCode.load();
    if (m_referencingAllWait > SEQUENCE_ERROR_WAIT) {
        Programs::LogFromCycle(Logging::INFO, "Referencing joint %d despite error code 0x%x", joint,
                               static_cast<unsigned>(code));
    } else if (code == Hardware::JointErrorCode{}) {
        Programs::LogFromCycle(Logging::INFO, "Referencing joint %d", joint);
    } else {
        ++m_referencingAllWait; // the module may clear its error within a few cycles
        return;
    }
    // The joint's referencing holds the cycle and waits for the modules:
    // the worker runs it, and the cycle goes on ticking meanwhile.
    if (!m_cycleOperations.Post({CycleOperationWorker::Operation::ReferenceJoint, false, false, joint}))
        return; // the master stops
    m_referencingAllJointPosted = true;
    ++m_referencingAllJoint;
    m_referencingAllStepTime = m_cycleStart;
    m_referencingAllWait = 0;
}

void RobotMaster::EndReferencingAll()
{
    // A restart requested meanwhile is kept.
    int running = REFERENCING_ALL_RUNNING;
    m_referencingAll.compare_exchange_strong(running, REFERENCING_ALL_IDLE);
    m_referencingAllJoint = 0;
    // The referencing program follows a sequence that ends at an unused
    // entry as well as one whose nine entries are all axes.
    if (m_runReferencingProgramAfterRefAll.load() && m_referencingProgramPending.exchange(false))
        m_referencingWithProgram.StartWhileReferencing();
}

} // namespace Velkor
