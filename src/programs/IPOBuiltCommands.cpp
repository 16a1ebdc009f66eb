// Commands the controller builds itself: single commands appended to the main
// program (console and CRI "PROG") and the one-command programs of move
// requests (CRI "Move", Modbus).
#include <algorithm>
#include <cmath>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "foundation/Log.h"
#include "foundation/Vector3.h"
#include "programs/CommandDIO.h"
#include "programs/CommandGripper.h"
#include "programs/CommandJoint.h"
#include "programs/CommandLinear.h"
#include "programs/CommandRelative.h"
#include "programs/CommandWait.h"
#include "programs/Finite.h"
#include "programs/IPO.h"

namespace Velkor::Programs {

namespace {

// The name of a program the controller builds command by command.
constexpr const char* BUILT_PROGRAM_NAME = "new.xml";
// Acceleration and smoothing in percent of the commands built one by one.
constexpr float BUILT_ACCELERATION_PERCENT = 40.0f;
// Only PrepareBuiltMotion applies these two percentages. A command built by ReplaceByMove keeps
// whatever acceleration and smoothing its own constructor gave it.
constexpr float BUILT_SMOOTHING_PERCENT = 20.0f;
// AddCommandLinear's velocity is a percentage of this cartesian velocity (mm/s).
constexpr float BUILT_LINEAR_FULL_VELOCITY = 150.0f;
// A move request at this velocity or below moves nothing (compared as double).
constexpr double MOVE_MIN_VELOCITY = 0.001;
// Cap for the joint move requests: MoveJoint or MoveRelativeJoint called with 250 stores 100,
// while 30 stays 30.
constexpr float MAX_JOINT_VELOCITY_PERCENT = 100.0f;

// One NaN or infinity among the values makes the result false, so a caller can refuse the whole
// command before it builds anything.
bool AllFinite(std::initializer_list<float> values)
{
    return std::all_of(values.begin(), values.end(), [](float v) { return std::isfinite(v); });
}

// The arguments go on to a printf-style format, so their number and types must match its
// placeholders: %ld for a long, %d for an int or bool.
template <typename... Args>
void LogInfo(const std::string& format, const Args&... args)
{
    Log::instance()->addInternal(Logging::INFO, format, args...);
}

} // namespace

// ---- commands built one by one ----

void IPO::PrepareBuiltCommand(Command& command, int number) const
{
    command.m_Number = number;
    command.m_Memory = m_Memory;
}

// Leaves the speed open: the caller sets m_VelocityPercent for a joint motion or m_CartVelocity
// for a cartesian one, and must do so before the append.
void IPO::PrepareBuiltMotion(Command& command, int number) const
{
    PrepareBuiltCommand(command, number);
    command.InitJointMaxVelocities(JointMaxVelocities().data());
    command.m_AccelerationPercent = BUILT_ACCELERATION_PERCENT;
    command.m_SmoothingPercent = BUILT_SMOOTHING_PERCENT;
}

// The command must be complete when it comes in, since other threads can reach it as soon as the
// lock is released. It always goes to the end of the first program, which is created if the list
// is empty.
void IPO::AppendBuiltCommand(const std::shared_ptr<Command>& command)
{
    // Only the append and the link hold the list, as a changer that only
    // appends: a path the cycle is following goes on meanwhile.
    m_ProgramMutex.LockForAppend();
    // adopt_lock takes over the mutex already locked above instead of locking it again, so it is
    // released on every way out, also when a push_back throws.
    const std::unique_lock list(m_ProgramMutex, std::adopt_lock);
    if (m_Programs.empty()) {
        RobotProgram program;
        program.fileName = BUILT_PROGRAM_NAME;
        m_Programs.push_back(std::move(program));
    }
    std::vector<std::shared_ptr<Command>>& commands = m_Programs[0].commands;
    commands.push_back(command);
    // Links both ways by index. With two commands present, the third gets index 2: the command at
    // 1 has successor 2, and the new one has predecessor 1. A first command has no neighbour and
    // keeps its initial links.
    if (commands.size() >= 2) {
        const int index = static_cast<int>(commands.size()) - 1;
        commands[commands.size() - 2]->m_Successor[0] = index;
        command->m_Predecessor = index - 1;
    }
}

// Shared by the appended commands and the move requests; operation is the name of the refused call
// as it appears in the log.
void IPO::LogNotFinite(const char* operation) const
{
    Log::instance()->addInternal(Logging::ERROR, "%s: %s refused, an argument is not a finite number", GetName(),
                                 operation);
}

// The constructor takes a placeholder of 0 and the real duration is written to the member
// afterwards.
void IPO::AddCommandWait(int number, long milliseconds)
{
    auto command = std::make_shared<CommandWait>(0);
    command->m_DurationMs = milliseconds; // the whole long, also beyond int
    PrepareBuiltCommand(*command, number);
    AppendBuiltCommand(command);
    LogInfo("IPO:     Added CommandWait %ld ms", milliseconds);
}

void IPO::AddCommandDIO(int number, int channel, bool state)
{
    auto command = std::make_shared<CommandDIO>(channel, state, false);
    PrepareBuiltCommand(*command, number);
    AppendBuiltCommand(command);
    LogInfo("IPO:     Added CommandDIO ch: %d state: %d", channel, state);
}

// A refused call leaves the program as it was: the check comes before the command is made, so no
// number or link is used up.
void IPO::AddCommandGripper(int number, const std::array<float, 3>& values)
{
    if (!IsFinite(values)) {
        LogNotFinite("AddCommandGripper");
        return;
    }
    auto command = std::make_shared<CommandGripper>(values[0], values[1], values[2]);
    PrepareBuiltCommand(*command, number);
    AppendBuiltCommand(command);
    LogInfo("IPO:     Added CommandGripper %.1lf %.1lf %.1lf", values[0], values[1], values[2]);
}

// The first six values are the robot joints and the last three the external ones, as the log line
// splits them. The unnamed int parameter has no effect.
void IPO::AddCommandJoint(int number, int, const std::array<float, 9>& joints, float velocity)
{
    if (!IsFinite(joints) || !std::isfinite(velocity)) {
        LogNotFinite("AddCommandJoint");
        return;
    }
    auto command = std::make_shared<CommandJoint>(&m_Offsets, joints);
    PrepareBuiltMotion(*command, number);
    command->m_VelocityPercent = velocity;
    AppendBuiltCommand(command);
    LogInfo("IPO:     Added joint motion %.1lf %.1lf %.1lf %.1lf %.1lf %.1lf ext %.1lf %.1lf %.1lf", joints[0],
            joints[1], joints[2], joints[3], joints[4], joints[5], joints[6], joints[7], joints[8]);
}

// Takes the same nine-slot layout as AddCommandJoint, but as distances to move instead of targets.
void IPO::AddCommandRelativeJoint(int number, int, const std::array<float, 9>& offsets, float velocity)
{
    if (!IsFinite(offsets) || !std::isfinite(velocity)) {
        LogNotFinite("AddCommandRelativeJoint");
        return;
    }
    auto command = std::make_shared<CommandRelative>(&m_Offsets, offsets);
    PrepareBuiltMotion(*command, number);
    command->m_VelocityPercent = velocity;
    AppendBuiltCommand(command);
    LogInfo("IPO:     Added relative joint motion %.1lf %.1lf %.1lf %.1lf %.1lf %.1lf ext %.1lf %.1lf %.1lf",
            offsets[0], offsets[1], offsets[2], offsets[3], offsets[4], offsets[5], offsets[6], offsets[7],
            offsets[8]);
}

// Translation only: external offsets are zero and the rotation is a default vector. The velocity
// is taken directly in mm/s, not as a percentage as in AddCommandLinear.
void IPO::AddCommandRelativeLinear(int number, float x, float y, float z, float velocity, const std::string& frame)
{
    if (!AllFinite({x, y, z, velocity})) {
        LogNotFinite("AddCommandRelativeLinear");
        return;
    }
    auto command = std::make_shared<CommandRelative>(&m_Offsets, DataTypes::Vector3(x, y, z), DataTypes::Vector3(),
                                                     std::array<float, 3>{}, CommandRelative::CartBase, frame);
    PrepareBuiltMotion(*command, number);
    // Limits the request to the interpreter's cartesian maximum; a lower value passes unchanged.
    command->m_CartVelocity = std::min(velocity, static_cast<float>(MaxCartVelocity()));
    AppendBuiltCommand(command);
    LogInfo("IPO:     Added relative linear motion %.1lf %.1lf %.1lf", x, y, z);
}

void IPO::AddCommandRelativeTool(int number, float x, float y, float z, float velocity)
{
    if (!AllFinite({x, y, z, velocity})) {
        LogNotFinite("AddCommandRelativeTool");
        return;
    }
    auto command = std::make_shared<CommandRelative>(&m_Offsets, DataTypes::Vector3(x, y, z), DataTypes::Vector3(),
                                                     std::array<float, 3>{}, CommandRelative::CartTool, "#base");
    PrepareBuiltMotion(*command, number);
    command->m_CartVelocity = std::min(velocity, static_cast<float>(MaxCartVelocity()));
    AppendBuiltCommand(command);
    LogInfo("IPO:     Added relative linear motion %.1lf %.1lf %.1lf", x, y, z);
}

// x, y, z are the position, a, b, c the orientation and e1 to e3 the external joints. All ten
// numbers must be finite, otherwise nothing is appended.
void IPO::AddCommandLinear(int number, float x, float y, float z, float a, float b, float c, float e1, float e2,
                           float e3, float velocity, const std::string& frame)
{
    if (!AllFinite({x, y, z, a, b, c, e1, e2, e3, velocity})) {
        LogNotFinite("AddCommandLinear");
        return;
    }
    auto command = std::make_shared<CommandLinear>(&m_Offsets, DataTypes::Vector3(x, y, z), DataTypes::Vector3(a, b, c),
                                                   std::array<float, 3>{e1, e2, e3}, frame);
    PrepareBuiltMotion(*command, number);
    // Percent to mm/s, then the cap: 50 gives 0.5 * 150 = 75 mm/s and 200 gives 300 mm/s, unless
    // MaxCartVelocity is lower. The log below shows this final value, not the percentage asked
    // for.
    const float mmPerSecond =
        std::min(velocity / 100.0f * BUILT_LINEAR_FULL_VELOCITY, static_cast<float>(MaxCartVelocity()));
    command->m_CartVelocity = mmPerSecond;
    AppendBuiltCommand(command);
    LogInfo("IPO:     Added Command Linear: %.1lf %.1lf %.1lf --  %.1lf %.1lf %.1lf  with %.1lf mm/s", x, y, z, a, b,
            c, mmPerSecond);
}

// ---- move requests ----

void IPO::ReplaceByMove(const char* operation, bool finite, float velocity,
                        const std::function<std::shared_ptr<Command>()>& make)
{
    RobotProgram program;
    // Testing finite first keeps make from ever seeing NaN or infinity. The float nearest to 0.001
    // widens to slightly more than the double 0.001 and therefore passes.
    if (finite && static_cast<double>(velocity) > MOVE_MIN_VELOCITY) {
        // The command is made and filled in before the lock is taken, which keeps the locked part
        // short. If make throws, the old programs are still there.
        std::shared_ptr<Command> command = make();
        // The joint counts tell which of the nine slots exist; RequireMovableJoints, for one,
        // skips the slots beyond them.
        command->m_NrRobotJoints = GetNrRobotJoints();
        command->m_NrExternalJoints = GetNrExternalJoints();
        command->InitJointMaxVelocities(JointMaxVelocities().data());
        command->m_Memory = m_Memory;
        program.commands.push_back(std::move(command));
    }
    {
        // Deleting and adding under one lock means that no other holder of the list sees the gap
        // between the old program and the new one.
        const std::unique_lock list(m_ProgramMutex);
        DeleteAll(); // passes: this thread holds the list
        if (!program.commands.empty())
            m_Programs.push_back(std::move(program));
    }
    // Logged after the lock is released, so writing the message does not hold up users of the
    // list.
    if (!finite)
        LogNotFinite(operation);
}

// The lambda may capture by reference because ReplaceByMove calls it, at most once, before it
// returns.
void IPO::MoveJoint(const std::array<float, 9>& joints, float velocity)
{
    ReplaceByMove("MoveJoint", IsFinite(joints) && std::isfinite(velocity), velocity, [&] {
        auto command = std::make_shared<CommandJoint>(&m_Offsets, joints);
        command->m_VelocityPercent = std::min(velocity, MAX_JOINT_VELOCITY_PERCENT);
        return command;
    });
}

// The offsets are distances per joint slot; all nine are checked, including slots the robot may
// not have.
void IPO::MoveRelativeJoint(const std::array<float, 9>& offsets, float velocity)
{
    ReplaceByMove("MoveRelativeJoint", IsFinite(offsets) && std::isfinite(velocity), velocity, [&] {
        auto command = std::make_shared<CommandRelative>(&m_Offsets, offsets);
        // Capped like MoveJoint: a request never exceeds the axes' limits.
        command->m_VelocityPercent = std::min(velocity, MAX_JOINT_VELOCITY_PERCENT);
        return command;
    });
}

namespace {

// Overload for the cartesian move requests; the argument types keep it apart from the list version
// above.
bool AllFinite(const DataTypes::Vector3& a, const DataTypes::Vector3& b, const std::array<float, 3>& external,
               float velocity)
{
    return IsFinite(a) && IsFinite(b) && IsFinite(external) && std::isfinite(velocity);
}

} // namespace

// The velocity is in mm/s here, so a request of 50 means 50 mm/s, where AddCommandLinear would
// make 75 of it.
void IPO::MoveLinear(const DataTypes::Vector3& position, const DataTypes::Vector3& orientation,
                     const std::array<float, 3>& external, float velocity, const std::string& frame)
{
    ReplaceByMove("MoveLinear", AllFinite(position, orientation, external, velocity), velocity, [&] {
        auto command = std::make_shared<CommandLinear>(&m_Offsets, position, orientation, external, frame);
        command->m_CartVelocity = std::min(static_cast<float>(MaxCartVelocity()), velocity);
        return command;
    });
}

// Unlike AddCommandRelativeLinear, this also passes on a rotation and external joint offsets, and
// it replaces the program instead of extending it.
void IPO::MoveRelativeBase(const DataTypes::Vector3& translation, const DataTypes::Vector3& rotation,
                           const std::array<float, 3>& external, float velocity, const std::string& frame)
{
    ReplaceByMove("MoveRelativeBase", AllFinite(translation, rotation, external, velocity), velocity, [&] {
        auto command = std::make_shared<CommandRelative>(&m_Offsets, translation, rotation, external,
                                                         CommandRelative::CartBase, frame);
        // Only velocities above MOVE_MIN_VELOCITY get here, so the cap is the one limit left to
        // apply.
        command->m_CartVelocity = std::min(static_cast<float>(MaxCartVelocity()), velocity);
        return command;
    });
}

// Differs from MoveRelativeBase in the CartTool mode and in the fixed frame name, which the caller
// cannot choose.
void IPO::MoveRelativeTool(const DataTypes::Vector3& translation, const DataTypes::Vector3& rotation,
                           const std::array<float, 3>& external, float velocity)
{
    ReplaceByMove("MoveRelativeTool", AllFinite(translation, rotation, external, velocity), velocity, [&] {
        auto command = std::make_shared<CommandRelative>(&m_Offsets, translation, rotation, external,
                                                         CommandRelative::CartTool, "#tool");
        command->m_CartVelocity = std::min(static_cast<float>(MaxCartVelocity()), velocity);
        return command;
    });
}

} // namespace Velkor::Programs
