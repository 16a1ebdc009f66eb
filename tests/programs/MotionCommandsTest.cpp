// What the three motion commands share: the abort condition and the planning
// thread's view of a command the cycle is testing.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "MotionCommandTestSupport.h"
#include "programs/CommandCircular.h"
#include "programs/CommandJoint.h"
#include "programs/CommandLinear.h"
#include "support/WaitUntil.h"

namespace {

using namespace ProgramsTest;
using DataTypes::RobotState;
using Velkor::Programs::Command;
using Velkor::Programs::CommandCircular;
using Velkor::Programs::CommandJoint;
using Velkor::Programs::CommandLinear;
using VelkorTest::WaitUntil;

// Runs each check on a joint, a linear and a circular command, so that the three cannot drift
// apart in how they treat the condition.
class MotionCommandsTest : public MotionCommandTest {
protected:
    // One command of each kind with the given abort condition, successor 4.
    std::vector<std::shared_ptr<Command>> Commands(const std::string& condition)
    {
        const std::string circular =
            R"(<Circular AbortCondition=")" + condition + R"(" Nr="1" vel="100" acc="0" smooth="0" useAngle="false"
            angle="0" Source="numerical" p1x="0" p1y="100" p1z="0" p2x="-100" p2y="0" p2z="0" a="0" b="0" c="0"
            e1="0" e2="0" e3="0"/>)";
        std::vector<std::shared_ptr<Command>> commands = {std::make_shared<CommandJoint>(nullptr),
                                                          std::make_shared<CommandLinear>(nullptr, "#base"),
                                                          std::make_shared<CommandCircular>("#base")};
        // Same order as `commands`, since the loop below pairs the two by index.
        const std::vector<std::string> elements = {
            R"(<Joint velPercent="50" a1="10" AbortCondition=")" + condition + R"("/>)",
            R"(<Linear x="10" vel="100" AbortCondition=")" + condition + R"("/>)", circular};
        for (std::size_t i = 0; i < commands.size(); ++i) {
            XmlElement e(elements[i]);
            commands[i]->ReadXML(e.get(), true);
            EXPECT_TRUE(commands[i]->m_Valid) << elements[i];
            // Attached after reading: variable names are looked up when the condition is
            // evaluated, so even a condition on an unknown variable reads as valid.
            commands[i]->m_Memory = memory.get();
            // The answer of InterpolateLogic when the condition is met; -1 means that the command
            // goes on.
            commands[i]->m_Successor[0] = 4;
        }
        return commands;
    }
};

TEST_F(MotionCommandsTest, TheAbortConditionIsEvaluatedAfreshEveryCycle)
{
    memory->SetVariableSingle("count", 0, true);
    RobotState state;
    for (const std::shared_ptr<Command>& c : Commands("false")) {
        EXPECT_EQ(c->InterpolateLogic(10, 100, &state), -1) << c->GetCommandName();
        EXPECT_FALSE(c->IsCombinable());
    }
    // Either half must be enough: count 0 with the input off gives -1, count 3 meets `>= 3` and
    // gives 4, and count 0 with DIn2 on gives 4 again. DIn2 is digitalInputs[1], as the names
    // count from one. The return to 0 in between shows that no earlier result is kept.
    for (const std::shared_ptr<Command>& c : Commands("count >= 3 or DIn2")) {
        SCOPED_TRACE(c->GetCommandName());
        memory->SetVariableSingle("count", 0, false);
        EXPECT_EQ(c->InterpolateLogic(10, 100, &state), -1);
        memory->SetVariableSingle("count", 3, false);
        EXPECT_EQ(c->InterpolateLogic(10, 100, &state), 4);
        memory->SetVariableSingle("count", 0, false);
        state.digitalInputs[1] = true;
        EXPECT_EQ(c->InterpolateLogic(10, 100, &state), 4);
        // The three commands share `state`; left on, the input would make the next command's first
        // check answer 4 instead of -1.
        state.digitalInputs[1] = false;
    }
    // An unknown variable surfaces as an exception in the cycle, not as a condition that is
    // silently false.
    for (const std::shared_ptr<Command>& c : Commands("nope > 1"))
        EXPECT_THROW(c->InterpolateLogic(10, 100, &state), std::invalid_argument) << c->GetCommandName();
}

// The planning thread asks the target while the cycle tests the condition (a
// ThreadSanitizer build shows whether they share anything unguarded).
TEST_F(MotionCommandsTest, PlanningThreadAndCycleMayUseTheSameCommand)
{
    // The variable must exist before the first cycle, or evaluating the condition would throw.
    memory->SetVariableSingle("count", 0, true);
    DefineShiftedFrame("Shelf", 100, 0, 0);
    for (const std::shared_ptr<Command>& c : Commands("count > 5")) {
        SCOPED_TRACE(c->GetCommandName());
        std::atomic<bool> stop{false};
        // Counts finished passes of the planner, which lets the cycle loop wait for real progress
        // instead of sleeping.
        std::atomic<int> planned{0};
        std::thread planner([&] {
            RobotState current;
            current.pose.SetTranslation(100, 0, 0);
            while (!stop) {
                RobotState target;
                float v = 0, j = 0, a = 0, s = 0;
                c->GetTargetPosition(&current, &target, v, j, a, s);
                // Also reads the circle, the type and the name, so more of the command than its
                // target is used while the other thread evaluates the condition.
                if (c->GetCircle() != nullptr || c->GetCommandType() != Command::Cartesian ||
                    c->GetCommandName() == "CommandLinear")
                    ++planned;
            }
        });
        // The cycle goes on only once the planner has planned again, every
        // 500 cycles, so the two overlap however the threads are scheduled.
        RobotState state;
        bool planning = true;
        // Waits at cycles 0, 500, 1000 and 1500. If one of them times out, `planning` turns false
        // and the loop ends after that cycle.
        for (int cycle = 0; cycle < 2000 && planning; ++cycle) {
            if (cycle % 500 == 0) {
                const int seen = planned.load();
                planning = WaitUntil([&] { return planned.load() > seen; });
            }
            memory->SetVariableSingle("count", cycle % 10, false);
            // The remainders 6 to 9 meet `count > 5` and give 4, while 0 to 5 give -1, so the
            // answer keeps switching. EXPECT matters here: a fatal ASSERT would return with the
            // thread unjoined, which terminates the process.
            EXPECT_EQ(c->InterpolateLogic(10, 100, &state), cycle % 10 > 5 ? 4 : -1);
        }
        // The planner uses `c` and locals of this pass by reference, so it must have ended before
        // the loop moves to the next command.
        stop = true;
        planner.join();
        EXPECT_TRUE(planning) << "the planner did not plan while the cycle ran";
    }
}

} // namespace
