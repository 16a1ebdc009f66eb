// The control cycle never waits for the program memory: while another thread
// holds its mutex a Store, a condition and the run-state mirror are put off
// to the next step, and nothing is lost or decided wrongly.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "IpoStepTestSupport.h"
#include "programs/CommandIf.h"
#include "programs/CommandLinear.h"
#include "programs/CommandLoop.h"
#include "programs/CommandStoreData.h"
#include "programs/CommandWait.h"

namespace {

using namespace ProgramsTest;
using Velkor::Programs::CommandIf;
using Velkor::Programs::CommandLinear;
using Velkor::Programs::CommandLoop;
using Velkor::Programs::CommandStoreData;
using Velkor::Programs::CommandWait;
using Velkor::Programs::MemoryPosition;
using Velkor::Programs::ProgramMemory;

// Holds the memory's mutex on a thread of its own, inside the change handler
// of the variable "holder" that it writes, until Release (at the latest after
// 10 s, so that a cycle path that waits fails instead of hanging).
class MemoryHolder {
public:
    explicit MemoryHolder(ProgramMemory& memory) : m_Memory(memory)
    {
        std::shared_future<void> release = m_Release.get_future().share();
        memory.m_VariableChangedCallback = [this, release](std::shared_ptr<const MemoryPosition> variable) {
            if (variable->name != "holder")
                return;
            m_Held.set_value();
            release.wait_for(std::chrono::seconds(10));
        };
        std::future<void> held = m_Held.get_future();
        m_Thread = std::thread([&memory] { memory.SetVariableSingle("holder", 1, true); });
        held.wait();
    }
    ~MemoryHolder() { Release(); }

    void Release()
    {
        if (!m_Thread.joinable())
            return;
        m_Release.set_value();
        m_Thread.join();
        m_Memory.m_VariableChangedCallback = nullptr;
    }

private:
    ProgramMemory& m_Memory;
    std::promise<void> m_Held;
    std::promise<void> m_Release;
    std::thread m_Thread;
};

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

TEST_F(IpoStepTest, AHeldMemoryDelaysAConditionalWaitAndAStoreByAStep)
{
    memory.SetVariableSingle("n1", 5, true);
    auto wait = WaitFor("n1 = 5");
    auto store = StoreNumber("n2", 7);
    std::unique_ptr<IPO> ipo = Running(IPO::LOGIC, IPO::SINGLE, {{"main.xml", {wait, store}}});
    for (const auto& command : std::vector<std::shared_ptr<Command>>{wait, store})
        command->m_Memory = &memory;

    for (int held = 0; held < 2; ++held) {
        MemoryHolder holder(memory);
        Step(*ipo);
        holder.Release();
        EXPECT_EQ(ipo->getCurrentCommand(), 0) << "the condition holds but could not be read";
    }
    Step(*ipo);
    EXPECT_EQ(ipo->getCurrentCommand(), 1);

    {
        MemoryHolder holder(memory);
        Step(*ipo);
        holder.Release();
    }
    EXPECT_EQ(ipo->getCurrentCommand(), 1);
    EXPECT_FALSE(memory.HasVariable("n2"));
    Step(*ipo);
    EXPECT_EQ(Variable("n2"), 7.0);
    EXPECT_EQ(ipo->GetRunState(), IPO::STOPPED);
    EXPECT_TRUE(errorCalls.empty());
}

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
        auto command = std::make_shared<CommandLinear>(nullptr, nullptr, "#base");
        command->m_AbortCondition = "n1 = 5";
        return command;
    };
    const struct {
        std::shared_ptr<Command> command;
        bool motion;     // the abort test of a moving command
        int whenDecided; // the answer once the memory is free
    } cases[] = {
        {makeIf(), false, 4},
        {makeLoop(), false, 9},
        {makeLinear(), true, 9},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command->GetCommandName());
        c.command->m_Memory = &memory;
        c.command->m_Successor[0] = 9;
        c.command->m_Successor[1] = 4;
        c.command->m_Successor[2] = 6;
        const auto step = [&] {
            return c.motion ? c.command->InterpolateLogic(4, 100.0f, &state)
                            : c.command->Interpolate(4, 100.0f, &state);
        };
        {
            MemoryHolder holder(memory);
            EXPECT_EQ(step(), -1);
            EXPECT_EQ(step(), -1);
        }
        EXPECT_EQ(step(), c.whenDecided);
    }
}

TEST_F(IpoStepTest, ARunStateTheCycleCouldNotWriteIsWrittenByItsNextStep)
{
    std::unique_ptr<IPO> ipo = Running(IPO::MOTION, IPO::SINGLE, {{"main.xml", AsCommands(Scripted(1))}});
    ipo->SetReplayRunning(true);
    EXPECT_EQ(Variable("#programrunning"), 1.0);
    {
        MemoryHolder holder(memory);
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
    ipo->SetReplayRunning(true);
    EXPECT_EQ(Variable("#programrunning"), 1.0);
}

} // namespace
