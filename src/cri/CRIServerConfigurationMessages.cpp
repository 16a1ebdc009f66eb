// CRIServer: the "CONFIG ..." messages of the robot and I/O configuration,
// sent as answers to Get and Set requests. Reader thread; the master, its
// kinematic and protocol and the project manager lock themselves, the
// master's kinematic configuration is read under m_kinematicMutex.

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "cri/CRIServer.h"
#include "foundation/FormatBounded.h"
#include "foundation/StateSingleton.h"
#include "foundation/StringUtils.h"
#include "hardware/AxisModule.h"
#include "hardware/CanModule.h"
#include "hardware/DigitalIOModule.h"
#include "hardware/HardwareProtocol.h"
#include "kinematics/ExternalAxis.h"
#include "kinematics/RobotKinematic.h"
#include "master/DOutTargetState.h"
#include "master/ProjectManager.h"
#include "master/RobotMaster.h"

namespace Velkor {

namespace {

// One number item of a message: a blank and the value.
constexpr std::size_t ITEM_SIZE = 64;

// The CAN identifier of a module, or its index in its group without one.
int ModuleId(const Hardware::HardwareModule* module, unsigned index)
{
    // The cast gives null for a module that is not a CAN module and also for a null pointer, so
    // both cases fall through to the index.
    if (const auto* bus = dynamic_cast<const Hardware::CanModule*>(module))
        return bus->m_CanId.GetId();
    return static_cast<int>(index);
}

// " <letter><n> <id>" and, for robot and external axes, " <min> <max> <maxvel>".
void AddAxisItem(std::string& text, char letter, unsigned number, int id)
{
    // Letter A with number 1 and identifier 16 gives " A1 16". The leading blank lets items be
    // appended one after another without a separator of their own.
    text += StringUtils::FormatBounded(ITEM_SIZE, " %c%u %d", letter, number, id);
}

// The same slot indexes the limits and the velocities, so it must lie within both; SendAxisConfig
// checks the axis number before each call.
void AddLimits(std::string& text, const Kinematic::LimitArray& limits, const Kinematic::RobotKinematic& kinematic,
               unsigned slot)
{
    text += StringUtils::FormatBounded(ITEM_SIZE * 3, " %g %g %g", static_cast<double>(limits[slot][0]),
                                       static_cast<double>(limits[slot][1]),
                                       static_cast<double>(kinematic.maxJointVelocities[slot]));
}

// A name is recognised by its position alone, so empty names are sent too, as a pair of quotes.
// The names "Door" and "" after the head give: head "Door" "". The quotes keep names with blanks
// in one piece.
template <std::size_t COUNT>
std::string NamesMessage(const char* head, const std::array<std::string, COUNT>& names)
{
    std::string text = head;
    for (const std::string& name : names)
        text += " \"" + StringUtils::EscapeBackslash(name) + "\"";
    return text;
}

const char* TrueFalse(bool value) { return value ? "True" : "False"; }

} // namespace

// Builds one line with the robot, external, tool and platform axes, in that order. Without a
// kinematic or a protocol nothing is sent, not even an empty list.
void CRIServer::SendAxisConfig()
{
    Hardware::HardwareProtocol* protocol = m_Master->m_protocol.get();
    if (!m_Kinematic || protocol == nullptr)
        return;
    Kinematic::LimitArray limits {};
    m_Kinematic->GetMinMaxValues(limits);
    std::string text = "CONFIG Axes";
    {
        // The lock covers all four loops, so the axis lists cannot change between a count and the
        // access by index. The block ends before SendToClient, so the modules are not locked while
        // sending.
        const Hardware::HardwareProtocol::ModuleLock lock = protocol->LockModules();
        for (unsigned i = 0; i < protocol->GetRobotAxisCount(); ++i) {
            AddAxisItem(text, 'A', i + 1, ModuleId(protocol->GetRobotAxis(i).get(), i));
            // Robot axes beyond the joint slots have no entry of their own in the limits and are
            // sent with number and identifier only.
            if (i < RobotMaster::JOINT_SLOTS)
                AddLimits(text, limits, *m_Kinematic, i);
        }
        // External axes by their number: E1 is slot 6.
        for (unsigned i = 0; i < protocol->GetExternalAxisCount(); ++i) {
            const std::shared_ptr<Hardware::AxisModule> axis = protocol->GetExternalAxis(i);
            // The cast turns a negative number into a very large one, so the single comparison
            // below drops both unnumbered axes, such as -1, and numbers that are too high.
            const auto number = static_cast<unsigned>(axis->m_ExternalNumber);
            if (number >= static_cast<unsigned>(RobotMaster::EXTERNAL_AXES))
                continue;
            // Number and slot come from the axis, not from the loop index: an axis with number 1
            // is sent as E2 with the limits of slot 7, even if it is the first in the list.
            AddAxisItem(text, 'E', number + 1, ModuleId(axis.get(), number));
            AddLimits(text, limits, *m_Kinematic, RobotMaster::EXTERNAL_SLOT + number);
        }
        for (unsigned i = 0; i < protocol->GetToolAxisCount(); ++i)
            AddAxisItem(text, 'T', i + 1, ModuleId(protocol->GetToolAxis(i).get(), i));
        for (unsigned i = 0; i < protocol->GetPlatformAxisCount(); ++i)
            AddAxisItem(text, 'P', i + 1, ModuleId(protocol->GetPlatformAxis(i).get(), i));
    }
    SendToClient(text);
}

// Sends the module count and then five numbers per module: identifier, inputs, outputs, first
// input, first output. One module with identifier 96 and 8 inputs and 8 outputs from 0 gives
// "CONFIG DIOModules 1 MODULE 96 8 8 0 0".
void CRIServer::SendDIOModulesConfig()
{
    Hardware::HardwareProtocol* protocol = m_Master->m_protocol.get();
    if (protocol == nullptr) {
        SendToClient("CONFIG DIOModules 0");
        return;
    }
    std::string text;
    {
        // Count and modules are read under one lock, so the number at the front matches the MODULE
        // groups that follow.
        const Hardware::HardwareProtocol::ModuleLock lock = protocol->LockModules();
        const unsigned count = protocol->GetDigitalIOModuleCount();
        text = StringUtils::FormatBounded(ITEM_SIZE, "CONFIG DIOModules %u", count);
        for (unsigned i = 0; i < count; ++i) {
            const std::shared_ptr<Hardware::DigitalIOModule> module = protocol->GetDigitalIOModule(i);
            text += StringUtils::FormatBounded(ITEM_SIZE * 2, " MODULE %d %d %d %d %d", ModuleId(module.get(), i),
                                               module->m_InputCount.load(), module->m_OutputCount.load(),
                                               module->m_FirstInput.load(), module->m_FirstOutput.load());
        }
    }
    SendToClient(text);
}

// Packs the states of all outputs into four hexadecimal numbers: on reset for outputs 0 to 31, on
// reset from 32, then the same two halves for the error case.
void CRIServer::SendDOutDefaults()
{
    // Two bits per output, 32 outputs per number.
    std::array<std::uint64_t, 4> words {};
    for (int k = 0; k < RobotMaster::DIGITAL_IO_COUNT; ++k) {
        // Output 33 has shift 2 and goes to the second half, so a state value of 2 adds 8 to
        // words[1] or words[3].
        const unsigned shift = 2U * static_cast<unsigned>(k % 32);
        const std::size_t half = k < 32 ? 0 : 1;
        // The state is widened to 64 bits before the shift, because shifts go up to 62 and would
        // overflow a 32-bit value. A state must fit into two bits, or it would change its
        // neighbour's.
        words[half] |= std::uint64_t { DOutTargetStateToUInt(m_Master->m_dOutOnReset[k].load()) } << shift;
        words[2 + half] |= std::uint64_t { DOutTargetStateToUInt(m_Master->m_dOutOnError[k].load()) } << shift;
    }
    SendToClient(StringUtils::FormatBounded(ITEM_SIZE * 2, "CONFIG DOutDefaults %llx %llx %llx %llx",
                                            static_cast<unsigned long long>(words[0]),
                                            static_cast<unsigned long long>(words[1]),
                                            static_cast<unsigned long long>(words[2]),
                                            static_cast<unsigned long long>(words[3])));
}

// The weak reference is locked for the duration of the call; if the project manager is gone, no
// message is sent. The same holds for the output and global signal names.
void CRIServer::SendInputNames()
{
    if (const std::shared_ptr<ProjectManager> project = m_ProjectManager.lock())
        SendToClient(NamesMessage("CONFIG InputNames", project->GetInputNames()));
}

void CRIServer::SendOutputNames()
{
    if (const std::shared_ptr<ProjectManager> project = m_ProjectManager.lock())
        SendToClient(NamesMessage("CONFIG OutputNames", project->GetOutputNames()));
}

void CRIServer::SendGlobalSignalNames()
{
    if (const std::shared_ptr<ProjectManager> project = m_ProjectManager.lock())
        SendToClient(NamesMessage("CONFIG GSigNames", project->GetGSigNames()));
}

// Sends minimum and maximum per robot joint without numbers, so the position in the line gives the
// joint.
void CRIServer::SendKinematicLimits()
{
    Kinematic::LimitArray limits {};
    unsigned joints = 0;
    {
        // The plain pointer may be used only while this mutex is held, so the values are copied
        // here and the text is built and sent after the block.
        const std::lock_guard lock(m_Master->m_kinematicMutex);
        const Kinematic::RobotKinematic* kinematic = m_Master->ConfigurationKinematic();
        if (!kinematic)
            return;
        kinematic->GetMinMaxValues(limits);
        // The cap keeps joints within the robot's own slots, whatever count the kinematic reports.
        joints = std::min<unsigned>(kinematic->nrOfJoints, RobotMaster::JOINT_SLOTS);
    }
    std::string text = "CONFIG KinematicLimits";
    // Five significant digits are sent, so a limit of 123.456 arrives as 123.46.
    for (unsigned i = 0; i < joints; ++i)
        text += StringUtils::FormatBounded(ITEM_SIZE * 2, " %.5g %.5g", static_cast<double>(limits[i][0]),
                                           static_cast<double>(limits[i][1]));
    SendToClient(text);
}

void CRIServer::SendGantryLengths()
{
    const std::array<double, 3> lengths = m_Master->GetVariableJoints();
    SendToClient(StringUtils::FormatBounded(ITEM_SIZE * 3, "CONFIG GantryLength %f %f %f", lengths[0], lengths[1],
                                            lengths[2]));
}

void CRIServer::SendBrakeConfig()
{
    SendToClient(StringUtils::FormatBounded(ITEM_SIZE * 2, "CONFIG Brake %d %d %d", m_Master->m_brakeDOut.load(),
                                            m_Master->m_brakeDelayMS.load(), m_Master->m_eStopDIn.load()));
}

void CRIServer::SendProgramDefaultState()
{
    SendToClient(StringUtils::FormatBounded(ITEM_SIZE, "CONFIG ProgramDefaultState %d",
                                            m_Master->m_ipo.m_StopOnError.load() ? 1 : 0));
}

// An empty tool name is sent as "none", because an empty one would leave the flag as the only word
// after the head. Without a project manager the buttons are reported as false and the message is
// still sent.
void CRIServer::SendToolConfig()
{
    const std::string tool = StateSingleton::GetRobotGripperNonTemporary();
    const std::shared_ptr<ProjectManager> project = m_ProjectManager.lock();
    const bool buttons = project && project->GetShowGripperButtons();
    SendToClient("CONFIG Tool " + (tool.empty() ? std::string("none") : tool) + (buttons ? " true" : " false"));
}

// "n/a" holds the place of an empty program name, so the flag stays the second word.
void CRIServer::PublishReferencingProgramConfig()
{
    const std::string program = m_Master->GetReferencingProgram();
    SendToClient("CONFIG ReferencingProgram " + (program.empty() ? std::string("n/a") : program) +
                 (m_Master->m_runReferencingProgramAfterRefAll.load() ? " true" : " false"));
}

// Copies flag and corners under the kinematic mutex and sends them afterwards, as
// SendKinematicLimits does. Without a kinematic nothing is sent.
void CRIServer::SendVirtualBoxConfig()
{
    bool active = false;
    DataTypes::Vector3 low;
    DataTypes::Vector3 high;
    {
        const std::lock_guard lock(m_Master->m_kinematicMutex);
        const Kinematic::RobotKinematic* kinematic = m_Master->ConfigurationKinematic();
        if (!kinematic)
            return;
        active = kinematic->virtualBoxActive;
        low = kinematic->virtualBoxMin;
        high = kinematic->virtualBoxMax;
    }
    // Minimum and maximum alternate per axis instead of corner after corner: low (0, -100, 0) and
    // high (500, 100, 800) are sent as 0 500 -100 100 0 800.
    SendToClient(StringUtils::FormatBounded(ITEM_SIZE * 7, "CONFIG VBox %s %g %g %g %g %g %g", TrueFalse(active),
                                            static_cast<double>(low.x), static_cast<double>(high.x),
                                            static_cast<double>(low.y), static_cast<double>(high.y),
                                            static_cast<double>(low.z), static_cast<double>(high.z)));
}

// Sends one message per defined axis, each with the total count and the axis number in front, so a
// client can tell how many lines to expect.
void CRIServer::SendExternalAxesConfig()
{
    const int count = m_Master->GetExternalAxisCount();
    if (count == 0) {
        SendToClient("CONFIG ExternalAxis 0 0");
        return;
    }
    // Each axis under its number (E1 is 0).
    for (int i = 0; i < RobotMaster::EXTERNAL_AXES; ++i) {
        Hardware::ExternalAxis axis;
        try {
            axis = m_Master->GetExternalAxis(i);
        } catch (const std::invalid_argument&) {
            continue; // not defined, or removed meanwhile by another connection
        }
        // An empty type would shift every later field by one word, so "na" takes its place.
        const std::string type = axis.Type.empty() ? std::string("na") : axis.Type;
        // The words of open length are joined as strings; only the eleven numbers go through the
        // size-bounded format.
        SendToClient("CONFIG ExternalAxis " + std::to_string(count) + " " + std::to_string(i) + " " + type + " " +
                     Hardware::ExternalAxis::KinematicToString(axis.Kinematic) + " " +
                     Hardware::ExternalAxis::MotionModeToString(axis.MotionMode) +
                     StringUtils::FormatBounded(ITEM_SIZE * 11, " %d %g %g %g %g %g %g %d %g %g %g", axis.ID,
                                                axis.GearScale, axis.Min, axis.Max, axis.VelMax, axis.Acc,
                                                axis.AccInc, axis.DirectionAngleToY, axis.lz0, axis.Dir,
                                                axis.Offset));
    }
}

} // namespace Velkor
