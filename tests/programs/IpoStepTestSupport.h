#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "IpoTestSupport.h"
#include "foundation/RobotState.h"
#include "programs/Command.h"
#include "programs/CycleThread.h"

namespace ProgramsTest {

using Velkor::Programs::Command;

// A command with a scripted step: Interpolate returns `result` (default its
// first successor) and InterpolateLogic `logicResult`; both throw
// std::runtime_error(throwText) when that is set. Counts its calls.
class ScriptedCommand : public Command {
public:
    explicit ScriptedCommand(std::string name = "CommandScripted", CommandType type = Logic, bool combinable = true)
        : Command(type)
    {
        m_CommandName = std::move(name);
        m_Combinable = combinable;
    }

    void ReadXML(tinyxml2::XMLElement*, bool) override { m_Valid = true; }

    int32_t Interpolate(int, float, DataTypes::RobotState*) override
    {
        ++calls;
        if (!throwText.empty())
            throw std::runtime_error(throwText);
        return result.value_or(m_Successor[0]);
    }

    int32_t InterpolateLogic(int, float, DataTypes::RobotState*) override
    {
        ++logicCalls;
        if (!throwText.empty())
            throw std::runtime_error(throwText);
        return logicResult;
    }

    // The planning thread asks it: throws std::runtime_error(targetThrowText)
    // when that is set, else the current state as target.
    void GetTargetPosition(DataTypes::RobotState* current, DataTypes::RobotState* target, float& cartVelocity,
                           float& jointVelocityPercent, float& accelerationPercent, float& smoothingPercent) override
    {
        if (!targetThrowText.empty())
            throw std::runtime_error(targetThrowText);
        *target = *current;
        cartVelocity = m_CartVelocity;
        jointVelocityPercent = m_VelocityPercent;
        accelerationPercent = m_AccelerationPercent;
        smoothingPercent = m_SmoothingPercent;
    }

    std::string ToString() const override { return "Command Scripted " + m_CommandName; }

    std::optional<int> result;
    int logicResult = -1;
    std::string throwText;
    std::string targetThrowText;
    int calls = 0;
    int logicCalls = 0;
};

// Appends a program of these commands, each followed by the next and the last
// ending the program; returns its index.
inline int AddProgram(IPO& ipo, const std::string& fileName, const std::vector<std::shared_ptr<Command>>& commands)
{
    RobotProgram program;
    program.fileName = fileName;
    for (std::size_t i = 0; i < commands.size(); ++i) {
        commands[i]->m_Successor[0] = i + 1 < commands.size() ? static_cast<int>(i + 1) : -2;
        commands[i]->m_Ipo = &ipo;
        program.commands.push_back(commands[i]);
    }
    const std::unique_lock list(ipo.m_ProgramMutex);
    ipo.m_Programs.push_back(std::move(program));
    return static_cast<int>(ipo.m_Programs.size()) - 1;
}

// count scripted logic commands named s0, s1, ...
inline std::vector<std::shared_ptr<ScriptedCommand>> Scripted(int count, bool combinable = true)
{
    std::vector<std::shared_ptr<ScriptedCommand>> commands;
    for (int i = 0; i < count; ++i)
        commands.push_back(std::make_shared<ScriptedCommand>("s" + std::to_string(i), Command::Logic, combinable));
    return commands;
}

template <typename T>
std::vector<std::shared_ptr<Command>> AsCommands(const std::vector<std::shared_ptr<T>>& commands)
{
    return {commands.begin(), commands.end()};
}

// Interpreter tests that drive the cycle step on the test's thread, marked as
// the cycle's (a stop does not sleep there).
class IpoStepTest : public IpoTest {
protected:
    void SetUp() override
    {
        IpoTest::SetUp();
        Velkor::Programs::CycleThread::SetCurrent(true);
    }
    void TearDown() override
    {
        Velkor::Programs::CycleThread::SetCurrent(false);
        IpoTest::TearDown();
    }

    using ProgramSpec = std::pair<std::string, std::vector<std::shared_ptr<Command>>>;

    // An interpreter of that type and replay mode, with these programs (the
    // first is the main program), started at its first command; what the
    // start reported and logged is dropped.
    std::unique_ptr<IPO> Running(IPO::IpoType type, IPO::ReplayMode mode, const std::vector<ProgramSpec>& programs)
    {
        std::unique_ptr<IPO> ipo = MakeIpo(type);
        ipo->m_ReplayMode = mode;
        for (const auto& [fileName, commands] : programs)
            AddProgram(*ipo, fileName, commands);
        ipo->Start();
        TakeEvents();
        TakeMessages();
        log.Take();
        return ipo;
    }

    // One step at a 4 ms cycle and 100 %.
    int Step(IPO& ipo, int cycleMs = 4, float overridePercent = 100.0f)
    {
        return ipo.GetNextPosition(cycleMs, overridePercent, &state);
    }

    DataTypes::RobotState state;
};

} // namespace ProgramsTest
