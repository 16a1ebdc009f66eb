// The control cycle never waits for the program memory: while another thread
// holds its mutex a Store, a condition, the variable and grid commands, the
// first step of a motion to a variable and the run-state mirror are put off
// to the next step, and nothing is lost or decided wrongly.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "IpoStepTestSupport.h"
#include "programs/CommandCircular.h"
#include "programs/CommandIf.h"
#include "programs/CommandJoint.h"
#include "programs/CommandLinear.h"
#include "programs/CommandLoop.h"
#include "programs/CommandMathFunction.h"
#include "programs/CommandMatrix.h"
#include "programs/CommandMatrixDefinition.h"
#include "programs/CommandMatrixQuery.h"
#include "programs/CommandStoreData.h"
#include "programs/CommandWait.h"

namespace {

using namespace ProgramsTest;
using Velkor::Programs::CommandCircular;
using Velkor::Programs::CommandIf;
using Velkor::Programs::CommandJoint;
using Velkor::Programs::CommandLinear;
using Velkor::Programs::CommandLoop;
using Velkor::Programs::CommandMathFunction;
using Velkor::Programs::CommandMatrix;
using Velkor::Programs::CommandMatrixDefinition;
using Velkor::Programs::CommandMatrixQuery;
using Velkor::Programs::MatrixDefinition;
using Velkor::Programs::CommandStoreData;
using Velkor::Programs::CommandWait;
using Velkor::Programs::MemoryPosition;
using Velkor::Programs::ProgramMemory;

// Holds the memory's mutex on a thread of its own, inside the change handler
// of the variable "holder" that it writes, until Release (at the latest after
// 10 s, so that a cycle path that waits fails instead of hanging).
class MemoryHolder {
public:
    // Returns only after the handler has signalled m_Held, so whatever the test does next meets a
    // mutex that is already taken. Without that wait the cycle could get to the memory first and
    // the test would prove nothing.
    explicit MemoryHolder(ProgramMemory& memory) : m_Memory(memory)
    {
        // The handler captures its future by copy, which a plain std::future does not allow; a
        // shared_future does.
        std::shared_future<void> release = m_Release.get_future().share();
        memory.m_VariableChangedCallback = [this, release](std::shared_ptr<const MemoryPosition> variable) {
            // A promise can be satisfied only once and a second set_value throws, so changes of
            // other variables must leave before m_Held is touched.
            if (variable->name != "holder")
                return;
            m_Held.set_value();
            release.wait_for(std::chrono::seconds(10));
        };
        std::future<void> held = m_Held.get_future();
        m_Thread = std::thread([&memory] { memory.SetVariableSingle("holder", 1, true); });
        held.wait();
    }
    // Covers a scope left without an explicit Release: destroying a std::thread that is still
    // joinable would end the whole test program.
    ~MemoryHolder() { Release(); }

    // May be called again: after the first join the thread is no longer joinable, so the
    // destructor's call returns before it could set m_Release a second time.
    void Release()
    {
        if (!m_Thread.joinable())
            return;
        m_Release.set_value();
        m_Thread.join();
        // Removed only after the join, when the holder thread can no longer be inside the handler,
        // which uses this object through the captured this.
        m_Memory.m_VariableChangedCallback = nullptr;
    }

private:
    ProgramMemory& m_Memory;
    // Set by the holder thread from inside the handler, waited for by the constructor.
    std::promise<void> m_Held;
    // Set by Release and waited for by the handler; it serves one hold, so each hold needs a new
    // MemoryHolder.
    std::promise<void> m_Release;
    std::thread m_Thread;
};

// Leaves m_Memory alone, as WaitFor does; the test sets it before the first step.
std::shared_ptr<CommandStoreData> StoreNumber(const std::string& name, float value)
{
    auto store = std::make_shared<CommandStoreData>();
    store->m_VariableName = name;
    store->m_TypeText = "number";
    store->m_NumberValue = value;
    return store;
}

std::shared_ptr<CommandWait> WaitFor(const std::string& condition)
{
    auto wait = std::make_shared<CommandWait>();
    wait->m_Mode = CommandWait::CONDITIONAL;
    wait->m_Condition = condition;
    return wait;
}

// The wait is command 0 and the Store command 1, so the current command shows which of them was
// put off. The condition is true from the start, which leaves the held mutex as the reason for
// standing still.
TEST_F(IpoStepTest, AHeldMemoryDelaysAConditionalWaitAndAStoreByAStep)
{
    memory.SetVariableSingle("n1", 5, true);
    auto wait = WaitFor("n1 = 5");
    auto store = StoreNumber("n2", 7);
    std::unique_ptr<IPO> ipo = Running(IPO::LOGIC, IPO::SINGLE, {{"main.xml", {wait, store}}});
    for (const auto& command : std::vector<std::shared_ptr<Command>>{wait, store})
        command->m_Memory = &memory;

    // Holding twice in a row shows that one failed attempt does not make the next one give up or
    // pass.
    for (int held = 0; held < 2; ++held) {
        MemoryHolder holder(memory);
        Step(*ipo);
        holder.Release();
        EXPECT_EQ(ipo->getCurrentCommand(), 0) << "the condition holds but could not be read";
    }
    // With the memory free the condition is read and the program moves to command 1. The Store
    // itself has its turn only in a later step, which the next block delays.
    Step(*ipo);
    EXPECT_EQ(ipo->getCurrentCommand(), 1);

    {
        MemoryHolder holder(memory);
        Step(*ipo);
        holder.Release();
    }
    // The Store is still current and n2 does not exist, so the command was neither skipped nor
    // half done.
    EXPECT_EQ(ipo->getCurrentCommand(), 1);
    EXPECT_FALSE(memory.HasVariable("n2"));
    // The repeated Store writes 7 and, as the last command in SINGLE mode, ends the program.
    Step(*ipo);
    EXPECT_EQ(Variable("n2"), 7.0);
    EXPECT_EQ(ipo->GetRunState(), IPO::STOPPED);
    // An access that was put off is not reported as an error.
    EXPECT_TRUE(errorCalls.empty());
}

// If, Loop and the abort test of a Linear motion share one rule: a condition that cannot be read
// answers -1, meaning stay on this command, and never counts as false or true.
TEST_F(IpoStepTest, AHeldMemoryLeavesEveryConditionUndecidedUntilTheNextStep)
{
    memory.SetVariableSingle("n1", 5, true);
    auto makeIf = [] {
        auto command = std::make_shared<CommandIf>();
        command->m_Condition = "n1 = 5";
        return command;
    };
    auto makeLoop = [] {
        auto command = std::make_shared<CommandLoop>();
        command->m_Mode = CommandLoop::CONDITIONAL;
        command->m_Condition = "n1 = 5";
        return command;
    };
    auto makeLinear = [] {
        auto command = std::make_shared<CommandLinear>(nullptr, "#base");
        command->m_AbortCondition = "n1 = 5";
        return command;
    };
    const struct {
        std::shared_ptr<Command> command;
        bool motion;     // the abort test of a moving command
        // The condition is true in all three cases. The If then answers its successor 1, which is
        // 4, while the Loop and the aborted motion answer successor 0, which is 9.
        int whenDecided; // the answer once the memory is free
    } cases[] = {
        {makeIf(), false, 4},
        {makeLoop(), false, 9},
        {makeLinear(), true, 9},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command->GetCommandName());
        c.command->m_Memory = &memory;
        // The successors differ from each other and from -1, so the answer alone tells which way
        // the command went.
        c.command->m_Successor[0] = 9;
        c.command->m_Successor[1] = 4;
        c.command->m_Successor[2] = 6;
        // The abort condition of the Linear is tested through InterpolateLogic, the other two
        // decide in Interpolate.
        const auto step = [&] {
            return c.motion ? c.command->InterpolateLogic(4, 100.0f, &state)
                            : c.command->Interpolate(4, 100.0f, &state);
        };
        {
            // The end of the block releases the memory and joins the holder thread, so the call
            // after it finds the mutex free.
            MemoryHolder holder(memory);
            EXPECT_EQ(step(), -1);
            EXPECT_EQ(step(), -1);
        }
        EXPECT_EQ(step(), c.whenDecided);
    }
}

// Operands are texts that may name a variable ("n"), a component ("p1.x") or a number ("2"). The
// tests below find the result in the first operand.
std::shared_ptr<CommandMathFunction> Math(const std::string& function, const std::string& first,
                                          const std::string& second)
{
    auto math = std::make_shared<CommandMathFunction>();
    math->m_Function = function;
    math->m_FirstOperand = first;
    math->m_SecondOperand = second;
    return math;
}

// Each command is called twice while the memory is held and once afterwards. Its done check must
// fail before that third call and hold after it, which shows that the work was put off, not lost.
TEST_F(IpoStepTest, AHeldMemoryDelaysVariableGridAndMotionCommandsByAStep)
{
    const auto position = [&](const std::string& name, double x, double y) {
        memory.SetVariablePosCart(name, x, y, 0, 0, 0, 0, 0, 0, 0, true);
    };
    // The -1 stands for a missing cx, so the check can run before the command has written it; 0
    // and 1 are real results.
    const auto commandsX = [&] { return memory.HasVariable("cx") ? Variable("cx") : -1.0; };
    auto joint = std::make_shared<CommandJoint>(nullptr);
    joint->m_Source = "variable";
    joint->m_VariableName = "j";
    auto linear = std::make_shared<CommandLinear>(nullptr, "#base");
    linear->m_Source = "variable";
    linear->m_VariableName = "p2";
    auto circular = std::make_shared<CommandCircular>("#base");
    circular->m_FromVariables = true;
    circular->m_HelperVariableName = "p2";
    circular->m_EndVariableName = "p3";
    const auto twoByTwo = [](auto& command) {
        command.m_VarPointA = "p1";
        command.m_VarPointB = "p2";
        command.m_VarPointC = "p3";
        command.m_CntX = 2;
        command.m_CntY = 2;
    };
    auto grid = std::make_shared<CommandMatrixDefinition>();
    twoByTwo(*grid);
    // Looked up as "tray" below, so the case of the name must not matter.
    grid->m_Name = "Tray";
    auto cells = std::make_shared<CommandMatrix>();
    twoByTwo(*cells);
    cells->m_VarCntX = "cx";
    auto query = std::make_shared<CommandMatrixQuery>();
    query->m_Name = "given";
    query->m_VarIndex = "n";
    query->m_VarCntX = "cx";
    // With n = 1, p1 = (10, 0) and p2 = (10, 10), the sums are n = 1 + 2 = 3, p1.x = 10 + 1 = 11
    // and the y of p1 = 0 + 10 = 10. The three motions answer -1 even with the memory free,
    // because they have only begun; for them done is what tells a first step from a delayed one.
    const struct {
        std::shared_ptr<Command> command;
        int whenDone;                  // the answer once the memory is free
        std::function<bool()> done;    // what the step did then
    } cases[] = {
        {Math("add", "n", "2"), 9, [&] { return Variable("n") == 3.0; }},
        {Math("add", "p1.x", "n"), 9, [&] { return memory.GetVariable("p1").position.pose(0, 3) == 11.0f; }},
        {Math("add", "p1", "p2"), 9, [&] { return memory.GetVariable("p1").position.pose(1, 3) == 10.0f; }},
        {grid, 9, [&] { return memory.HasMatrixDefinition("tray"); }},
        {query, 9, [&] { return commandsX() == 1.0 && memory.HasVariable("mytargetpos"); }},
        {cells, 4, [&] { return commandsX() == 0.0 && memory.HasVariable("mytargetpos"); }},
        {joint, -1, [&] { return !joint->m_FirstCall && state.jointsSetPoint[0] > 0.0f; }},
        {linear, -1, [&] { return !linear->m_FirstCall && state.pose(1, 3) > 0.0f; }},
        {circular, -1, [&] { return !circular->m_StartFlag && state.pose(1, 3) > 0.0f; }},
    };
    // The variables, the grid "given" and the robot state are set up again for each case, because
    // the cases change them: p1 alone is the target of two additions.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command->GetCommandName() + " " + c.command->ToString());
        memory.Clear();
        memory.SetVariableSingle("n", 1, true);
        position("p1", 10, 0);
        position("p2", 10, 10);
        position("p3", 20, 0);
        memory.SetVariablePosJoint("j", 30, 0, 0, 0, 0, 0, 0, 0, 0, true);
        MatrixDefinition given;
        given.SetCounts(2, 2);
        memory.SetMatrixDefinition("given", given, false);
        state = DataTypes::RobotState();
        c.command->m_Memory = &memory;
        c.command->m_Successor[0] = 9;
        c.command->m_Successor[1] = 4;
        {
            MemoryHolder holder(memory);
            EXPECT_EQ(c.command->Interpolate(4, 100.0f, &state), -1);
            EXPECT_EQ(c.command->Interpolate(4, 100.0f, &state), -1);
        }
        // Checked after the block because done reads the memory itself.
        EXPECT_FALSE(c.done()) << "a step that could not reach the memory did nothing";
        EXPECT_EQ(c.command->Interpolate(4, 100.0f, &state), c.whenDone);
        EXPECT_TRUE(c.done());
    }
}

// The variable #programrunning mirrors the run state. A change made while the mutex is taken stays
// pending, and the next step writes the latest state.
TEST_F(IpoStepTest, ARunStateTheCycleCouldNotWriteIsWrittenByItsNextStep)
{
    std::unique_ptr<IPO> ipo = Running(IPO::MOTION, IPO::SINGLE, {{"main.xml", AsCommands(Scripted(1))}});
    ipo->SetReplayRunning(true);
    EXPECT_EQ(Variable("#programrunning"), 1.0);
    {
        MemoryHolder holder(memory);
        // Three changes fall into one hold. The variable keeps its 1 throughout, and of false,
        // true, false only the last one is written, as 0.
        ipo->SetReplayRunning(false); // returns at once on the cycle
        ipo->SetReplayRunning(true);
        ipo->SetReplayRunning(false);
        holder.Release();
    }
    EXPECT_EQ(Variable("#programrunning"), 1.0);
    Step(*ipo); // a stopped interpreter steps nothing else
    EXPECT_EQ(Variable("#programrunning"), 0.0) << "the last state asked for";

    // Off the cycle the mirror waits for the mutex as before.
    Velkor::Programs::CycleThread::SetCurrent(false);
    // No step follows this call, so the value must be in the memory by the time it returns.
    ipo->SetReplayRunning(true);
    EXPECT_EQ(Variable("#programrunning"), 1.0);
}

} // namespace
