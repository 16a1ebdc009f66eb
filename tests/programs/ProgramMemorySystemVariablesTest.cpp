/*
 * Checks the variables the store manages itself: the Modbus set, the run state flags, and what
 * Clear leaves in place. Switching Modbus on creates static variables; switching it off merely
 * takes the static flag away, so they disappear at the next Clear. That delay is why the order of
 * switch and Clear matters in these tests. Names are compared as ordered lists, and the recorded
 * changes are emptied between steps so that a check sees the latest step alone.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "ProgramMemoryTestSupport.h"
#include "support/LogCapture.h"

namespace {

using namespace ProgramsTest;
using Velkor::Logging::INFO;
using Velkor::Programs::StoreContentType;
using Velkor::Programs::VariableType;
using VelkorTest::LogCapture;

// Lists the names in the order of creation: the four patterns for 1, then the four for 2, up to
// 16, which makes 64. The tests compare order as well as content.
std::vector<std::string> ModbusNames()
{
    std::vector<std::string> names;
    for (int n = 1; n <= 16; ++n)
        for (const char* pattern : {"mb_num_w", "mb_pos_w", "mb_num_r", "mb_pos_r"})
            names.push_back(pattern + std::to_string(n));
    return names;
}

// The expected list when Modbus is switched on in a fresh store: system names first, the Modbus
// names after them.
std::vector<std::string> SystemAndModbusNames()
{
    std::vector<std::string> names = SYSTEM_NAMES;
    for (const std::string& name : ModbusNames())
        names.push_back(name);
    return names;
}

TEST_F(ProgramMemoryTest, ModbusVariablesComeAndGoWithTheSwitch)
{
    memory->SetModbusVariablesEnabled(true);
    EXPECT_EQ(memory->GetVariableNames(), SystemAndModbusNames());
    EXPECT_EQ(changes.TakeNames(), ModbusNames());
    for (const std::string& name : ModbusNames()) {
        const MemoryPosition variable = memory->GetVariable(name);
        EXPECT_TRUE(variable.isStatic) << name;
        // The prefix decides the type: mb_num variables are numbers, mb_pos variables are
        // positions.
        EXPECT_EQ(variable.type, name.starts_with("mb_num") ? VariableType::NUMBER : VariableType::POSITION) << name;
    }

    memory->SetModbusVariablesEnabled(true);
    // Nine system variables and 64 Modbus variables; switching on twice adds and reports nothing.
    EXPECT_EQ(memory->GetVariableNames().size(), 73u);
    EXPECT_TRUE(changes.Take().empty());

    // Off: they stay, no longer static, until the next Clear.
    memory->SetModbusVariablesEnabled(false);
    EXPECT_EQ(memory->GetVariableNames(), SystemAndModbusNames());
    EXPECT_FALSE(memory->GetVariable("MB_POS_R16").isStatic);
    // Without the static flag the variable can still be written until it is cleared.
    EXPECT_TRUE(memory->SetVariableSingle("mb_num_w1", 3, false));
    // Drops the report of that write, so the last check shows that Clear removes variables without
    // notifying.
    changes.Take();
    memory->Clear();
    EXPECT_EQ(memory->GetVariableNames(), SYSTEM_NAMES);
    EXPECT_FALSE(memory->HasVariable("mb_num_w1"));
    EXPECT_TRUE(changes.Take().empty());
}

TEST_F(ProgramMemoryTest, ModbusOffAndOnBeforeClearRecreatesThemAtTheClear)
{
    memory->SetModbusVariablesEnabled(true);
    memory->SetVariableSingle("mb_num_w1", 5, false);
    // The true asks for creation and does not make the variable static, so user is gone after the
    // Clear below.
    memory->SetVariableSingle("user", 1, true);
    memory->SetModbusVariablesEnabled(false);
    changes.Take();

    memory->SetModbusVariablesEnabled(true);
    EXPECT_TRUE(changes.Take().empty()); // they still exist
    // Switching on again does not touch variables that still exist: the value 5 stays and so does
    // the missing static flag.
    EXPECT_EQ(memory->GetVariable("mb_num_w1").value, 5.0);
    EXPECT_FALSE(memory->GetVariable("mb_num_w1").isStatic);

    memory->Clear();
    EXPECT_EQ(memory->GetVariableNames(), SystemAndModbusNames());
    EXPECT_EQ(changes.TakeNames(), ModbusNames()); // re-created, reported as new
    // The value 5 went with the old variable; the new one starts at 0 and is static again.
    EXPECT_EQ(memory->GetVariable("mb_num_w1").value, 0.0);
    EXPECT_TRUE(memory->GetVariable("mb_num_w1").isStatic);

    // Now that they are static, a further Clear keeps them and has nothing to report.
    memory->Clear();
    EXPECT_EQ(memory->GetVariableNames(), SystemAndModbusNames());
    EXPECT_TRUE(changes.Take().empty());
}

TEST_F(ProgramMemoryTest, ClearKeepsTheStaticVariablesAndDefinitionsInTheirOrder)
{
    // Variables to be dropped alternate with ones to be kept, so the remaining order is really
    // tested.
    memory->SetVariableSingle("first", 1, true);
    memory->SetVariable(MemoryPosition("Keep1", 2.0, true), StoreContentType::NUMBER);
    memory->SetVariablePosJoint("second", 1, 2, 3, 4, 5, 6, 7, 8, 9, true);
    memory->SetVariable(MemoryPosition("keep2", DataTypes::RobotState(), true), StoreContentType::BOTH);
    // A value other than the initial one, to see that Clear does not reset it.
    memory->SetVariableSingle("#ProgramRunning", 1, false);
    changes.Take();

    LogCapture log;
    memory->Clear();
    // Eleven are the nine system variables plus keep1 and keep2.
    EXPECT_EQ(log.Texts(INFO),
              (std::vector<std::string>{"Clearing variables...", "ProgramMemory: 11 static variables remained"}));
    std::vector<std::string> expected = SYSTEM_NAMES;
    expected.insert(expected.end(), {"keep1", "keep2"});
    EXPECT_EQ(memory->GetVariableNames(), expected);
    EXPECT_TRUE(changes.Take().empty());
    // System variables keep their values.
    EXPECT_EQ(memory->GetVariable("#programrunning").value, 1.0);
}

TEST_F(ProgramMemoryTest, RunStateIsWrittenOncePerChangeAndNeverFails)
{
    // Pairs each reporting method with the variable it writes, so both go through the same steps.
    const struct {
        void (ProgramMemory::*report)(bool);
        const char* name;
    } variables[] = {{&ProgramMemory::OnProgramRunStateChanged, "#programrunning"},
                     {&ProgramMemory::OnLogicProgramRunStateChanged, "#logicprogramrunning"}};
    for (const auto& [report, name] : variables) {
        SCOPED_TRACE(name);
        (memory.get()->*report)(true);
        EXPECT_EQ(memory->GetVariable(name).value, 1.0);
        (memory.get()->*report)(true);
        // Two equal reports in a row give one notification, because the second changes nothing.
        EXPECT_EQ(changes.TakeNames(), std::vector<std::string>{name});
        (memory.get()->*report)(false);
        EXPECT_EQ(memory->GetVariable(name).value, 0.0);
        (memory.get()->*report)(false);
        EXPECT_EQ(changes.TakeNames(), std::vector<std::string>{name});
        EXPECT_TRUE(memory->GetVariable(name).isStatic);
    }

    // A failing handler does not reach the interpreter; the value is stored.
    memory->m_VariableChangedCallback = [](std::shared_ptr<const MemoryPosition>) {
        throw std::runtime_error("handler failed");
    };
    // Unlike the setters, which pass a handler's exception on to their caller, the run state
    // report keeps it to itself.
    EXPECT_NO_THROW(memory->OnProgramRunStateChanged(true));
    EXPECT_EQ(memory->GetVariable("#programrunning").value, 1.0);
}

} // namespace
