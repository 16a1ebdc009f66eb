// Commands the controller builds one by one and the move requests, on
// interpreters with the real path generator and the six-axis arm.

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "IpoPathTestSupport.h"
#include "IpoStepTestSupport.h"
#include "programs/CommandDIO.h"
#include "programs/CommandGripper.h"
#include "programs/CommandJoint.h"
#include "programs/CommandLinear.h"
#include "programs/CommandRelative.h"
#include "programs/CommandWait.h"
#include "support/BlockedCall.h"
#include "support/LogCapture.h"
#include "support/ThreadHold.h"
#include "support/WaitUntil.h"

namespace {

using namespace ProgramsTest;
using Velkor::EXECACK;
using Velkor::EXECEND;
using Velkor::Logging::ERROR;
using Velkor::Logging::INFO;
using Velkor::Programs::CommandDIO;
using Velkor::Programs::CommandGripper;
using Velkor::Programs::CommandJoint;
using Velkor::Programs::CommandLinear;
using Velkor::Programs::CommandRelative;
using Velkor::Programs::CommandWait;
using VelkorTest::ThreadHold;
using VelkorTest::WaitUntil;

// NaN and infinity are kept apart because they slip past checks differently: every ordered
// comparison with NaN is false, while infinity passes any plain lower bound.
constexpr float NaN = std::numeric_limits<float>::quiet_NaN();
constexpr float INF = std::numeric_limits<float>::infinity();
// Nine different values, one per axis slot, so a copy that shifts, swaps or drops an axis cannot
// compare equal.
const std::array<float, 9> JOINT_VELOCITIES{90, 91, 92, 93, 94, 95, 96, 97, 98};

// Fixture with two interpreters: the inherited ipo, which the builder calls append to, and moveTo,
// on which each move request replaces whatever is loaded. Both get path generation and the same
// cartesian limit, so expected values can be compared between the two ways of making a command.
class BuiltCommandsTest : public IpoPathTest {
protected:
    // The base SetUp has to run first, because ipo is used directly after it. The log is emptied
    // last, so whatever the preparation logged cannot show up in the exact log comparisons of the
    // tests.
    void SetUp() override
    {
        IpoPathTest::SetUp();
        // The limit behind the capped values in the tests: a relative linear motion asked for at
        // 500 is stored with 100, one asked for at 20 keeps 20.
        ipo->m_MaxCartVelocity = 100.0;
        // RunToTheEnd needs a program that ends by itself, hence a single pass and no repetition.
        ipo->m_ReplayMode = IPO::SINGLE;
        moveTo = MakeIpo(IPO::MOVE_TO);
        SetUpPathGeneration(*moveTo);
        moveTo->m_MaxCartVelocity = 100.0;
        moveTo->m_ReplayMode = IPO::SINGLE;
        log.Take();
    }

    // Steps on the test's thread until the interpreter stops (bounded),
    // waiting for each plan.
    void RunToTheEnd(IPO& interpreter)
    {
        // The bound turns a program that never ends into a failed check below instead of a test
        // that hangs.
        for (int i = 0; i < 100000 && interpreter.GetRunState() == IPO::RUNNING; ++i) {
            interpreter.GetNextPosition(4, 100.0f, &state);
            // The next step must not come while the generator is still computing, or the number of
            // steps taken would depend on how fast the planning thread happens to run.
            ASSERT_TRUE(WaitUntil([&] { return !interpreter.m_PathGenerator->computing.load(); }));
        }
        // A fatal assertion leaves only this helper, not the test that called it, so callers still
        // check the reached position and the events themselves.
        ASSERT_EQ(interpreter.GetRunState(), IPO::STOPPED);
    }

    // Returns the one command of the one loaded program. The size checks do not stop the test, but
    // at() throws on an empty list instead of reading past it. The reference is good only until
    // the next request replaces the program.
    static const Command& Only(const IPO& interpreter)
    {
        EXPECT_EQ(interpreter.m_Programs.size(), 1u);
        EXPECT_EQ(interpreter.m_Programs.at(0).commands.size(), 1u);
        return *interpreter.m_Programs.at(0).commands.at(0);
    }

    // Copies into a std::array so that EXPECT_EQ compares element by element. The copy is bounded
    // by the source alone, so the command must not hold more than nine velocities.
    static std::array<float, 9> JointVelocities(const Command& command)
    {
        std::array<float, 9> velocities{};
        std::copy(std::begin(command.m_JointMaxVelocities), std::end(command.m_JointMaxVelocities),
                  velocities.begin());
        return velocities;
    }

    std::unique_ptr<IPO> moveTo;
};

// The first builder call on an empty interpreter creates the program, the second appends to it and
// links the two commands. Running the result shows that the links lead from the wait through the
// joint motion to the end.
TEST_F(BuiltCommandsTest, AppendedCommandsFormAProgramNamedNewThatRuns)
{
    ipo->AddCommandWait(3, 500);
    EXPECT_EQ(ipo->getMainProgramFile(), "new.xml");
    ASSERT_EQ(Commands().size(), 1u);
    EXPECT_EQ(Commands()[0]->GetCommandName(), "CommandWait");
    EXPECT_EQ(Commands()[0]->m_Number, 3);
    EXPECT_EQ(Commands()[0]->m_Memory, &memory);
    // Reading the log also empties it: the comparison after the joint command expects that
    // command's message alone, without this one.
    EXPECT_EQ(log.Texts(INFO), std::vector<std::string>{"IPO:     Added CommandWait 500 ms"});

    const std::array<float, 9> target{10, -30, 110, 0, 30, 0, 0, 0, 0};
    ipo->AddCommandJoint(4, 9, target, 50.0f);
    ASSERT_EQ(Commands().size(), 2u);
    // Appending links in both directions. Command 0 now leads to 1 and command 1 points back to 0,
    // while the new last command keeps -2 in its three successor slots, as nothing follows it.
    EXPECT_EQ(Commands()[0]->m_Successor[0], 1);
    EXPECT_EQ(Commands()[1]->m_Predecessor, 0);
    EXPECT_EQ((std::array<int, 3>{Commands()[1]->m_Successor[0], Commands()[1]->m_Successor[1],
                                  Commands()[1]->m_Successor[2]}),
              (std::array<int, 3>{-2, -2, -2}));
    EXPECT_EQ(log.Texts(INFO), std::vector<std::string>{"IPO:     Added joint motion 10.0 -30.0 110.0 0.0 30.0 0.0 "
                                                        "ext 0.0 0.0 0.0"});

    ipo->Start();
    RunToTheEnd(*ipo);
    // Only the six robot joints are compared; the last three entries of the target belong to the
    // external axes.
    for (std::size_t i = 0; i < 6; ++i)
        EXPECT_NEAR(state.jointsSetPoint[i], target[i], 1e-3) << i;
    const std::vector<IpoEvent> events = TakeEvents();
    ASSERT_FALSE(events.empty());
    // Reason PLAN with command -1 is the report of a program that ran out by itself, in contrast
    // to a stop by the user.
    EXPECT_EQ(events.back(), (IpoEvent{EXECEND, -1, 0, "new.xml", "PLAN"}));
}

// The builders store a joint velocity of 250 percent as given but limit a cartesian 500 to the
// interpreter's maximum of 100. The move requests differ here: they limit the joint percentage as
// well.
TEST_F(BuiltCommandsTest, BuiltMotionsCarryTheirVelocitiesCappedOnlyWhenCartesian)
{
    // Loaded first: the builders append to it.
    AddFakeProgram(*ipo, "loaded.xml", 1);
    ipo->AddCommandJoint(1, 9, {1, 2, 3, 4, 5, 6, 7, 8, 9}, 250.0f);
    // The last of the nine values is the third external axis, so 2.5 must appear at the end of the
    // log line and at index 8 of the stored offset.
    ipo->AddCommandRelativeJoint(2, 9, {-1, 0, 0, 0, 0, 0, 0, 0, 2.5f}, 250.0f);
    ipo->AddCommandLinear(3, 100, 200, 300, 10, 20, 30, 1, 2, 3, 50.0f, "uf1");
    ipo->AddCommandLinear(4, 1, 2, 3, 4, 5, 6, 7, 8, 9, 100.0f, "#base");
    ipo->AddCommandRelativeLinear(5, 1, 2, 3, 500.0f, "uf2");
    ipo->AddCommandRelativeTool(6, 4, 5, 6, 500.0f);
    ipo->AddCommandRelativeLinear(7, 7, 8, 9, 20.0f, "#base");
    EXPECT_EQ(log.Texts(INFO),
              (std::vector<std::string>{
                  "IPO:     Added joint motion 1.0 2.0 3.0 4.0 5.0 6.0 ext 7.0 8.0 9.0",
                  "IPO:     Added relative joint motion -1.0 0.0 0.0 0.0 0.0 0.0 ext 0.0 0.0 2.5",
                  "IPO:     Added Command Linear: 100.0 200.0 300.0 --  10.0 20.0 30.0  with 75.0 mm/s",
                  "IPO:     Added Command Linear: 1.0 2.0 3.0 --  4.0 5.0 6.0  with 100.0 mm/s",
                  "IPO:     Added relative linear motion 1.0 2.0 3.0",
                  "IPO:     Added relative linear motion 4.0 5.0 6.0",
                  "IPO:     Added relative linear motion 7.0 8.0 9.0",
              }));
    EXPECT_EQ(ipo->getMainProgramFile(), "loaded.xml");
    // One command came with the loaded program and seven were built, so the built ones sit at
    // indices 1 to 7, and each index equals the number passed to its builder.
    ASSERT_EQ(Commands().size(), 8u);

    // Both velocities are checked for every command. The one that does not belong to the kind must
    // stay untouched: 30 percent in cartesian commands, 10 in joint commands.
    struct Expected {
        std::string name;
        float velocityPercent; // joint kinds
        float cartVelocity;    // cartesian kinds
    };
    const Expected expected[] = {
        {"CommandJoint", 250.0f, 10.0f},     {"CommandRelative", 250.0f, 10.0f}, {"CommandLinear", 30.0f, 75.0f},
        {"CommandLinear", 30.0f, 100.0f},    {"CommandRelative", 30.0f, 100.0f}, {"CommandRelative", 30.0f, 100.0f},
        {"CommandRelative", 30.0f, 20.0f},
    };
    // For i = 0 this looks at command 1, expects number 1 and predecessor 0, and expects command
    // 0, the loaded one, to lead to it. The chain is therefore checked across the seam between
    // loaded and built commands too.
    for (int i = 0; i < 7; ++i) {
        SCOPED_TRACE(i + 1);
        const Command& command = *Commands()[static_cast<std::size_t>(i + 1)];
        EXPECT_EQ(command.GetCommandName(), expected[i].name);
        EXPECT_EQ(command.m_Number, i + 1);
        EXPECT_EQ(command.m_Predecessor, i);
        EXPECT_EQ(Commands()[static_cast<std::size_t>(i)]->m_Successor[0], i + 1);
        EXPECT_EQ(command.m_VelocityPercent, expected[i].velocityPercent);
        EXPECT_EQ(command.m_CartVelocity, expected[i].cartVelocity);
        // The builders' own acceleration and smoothing, 40 and 20; commands made by a move request
        // carry 30 and 30.
        EXPECT_EQ(command.m_AccelerationPercent, 40.0f);
        EXPECT_EQ(command.m_SmoothingPercent, 20.0f);
        EXPECT_EQ(JointVelocities(command), JOINT_VELOCITIES);
        EXPECT_EQ(command.m_Memory, &memory);
        // The builders keep the default joint counts, whatever the kinematic.
        EXPECT_EQ(command.m_NrRobotJoints, 6);
        EXPECT_EQ(command.m_NrExternalJoints, 3);
    }
    // The casts below are unchecked and depend on the order of the builder calls above. When a
    // call is added or moved, these indices and the expected table have to change with it.
    const auto& relativeJoint = static_cast<const CommandRelative&>(*Commands()[2]);
    EXPECT_EQ(relativeJoint.m_RelMoType, CommandRelative::Joint);
    EXPECT_EQ(relativeJoint.m_Offset.jointsSetPoint[8], 2.5f);
    const auto& linear = static_cast<const CommandLinear&>(*Commands()[3]);
    EXPECT_EQ(linear.m_UserFrame, "uf1");
    EXPECT_EQ(linear.m_Offsets, nullptr); // no program offset applies to it
    const auto& base = static_cast<const CommandRelative&>(*Commands()[5]);
    EXPECT_EQ(base.m_RelMoType, CommandRelative::CartBase);
    EXPECT_EQ(base.m_UserFrame, "uf2");
    const auto& tool = static_cast<const CommandRelative&>(*Commands()[6]);
    EXPECT_EQ(tool.m_RelMoType, CommandRelative::CartTool);
    // The tool motion takes no frame argument and is stored with "#base" here, whereas the same
    // motion made by a move request carries "#tool".
    EXPECT_EQ(tool.m_UserFrame, "#base");
    // The joint command points at the interpreter's own offsets instead of holding a copy, so the
    // address is what is compared.
    EXPECT_EQ(static_cast<const CommandJoint&>(*Commands()[1]).m_Offsets, &ipo->m_Offsets);
}

// Neither command is run here; the test covers what is stored, what is logged and the link between
// the two.
TEST_F(BuiltCommandsTest, OutputAndGripperCommands)
{
    ipo->AddCommandDIO(9, 0, true);
    ipo->AddCommandGripper(8, {50.0f, 1.25f, -2.0f});
    // The message shows one decimal, and 1.25 lies exactly between two of them, so it prints as
    // 1.2, the even digit. The command itself must keep 1.25, which is checked below.
    EXPECT_EQ(log.Texts(INFO), (std::vector<std::string>{"IPO:     Added CommandDIO ch: 0 state: 1",
                                                         "IPO:     Added CommandGripper 50.0 1.2 -2.0"}));
    ASSERT_EQ(Commands().size(), 2u);
    const auto& output = static_cast<const CommandDIO&>(*Commands()[0]);
    EXPECT_EQ(output.GetCommandName(), "CommandDIO");
    EXPECT_EQ(output.m_Number, 9);
    EXPECT_EQ(output.m_Channel, 0);
    EXPECT_TRUE(output.m_Value);
    EXPECT_FALSE(output.m_GlobalSignal);
    const auto& gripper = static_cast<const CommandGripper&>(*Commands()[1]);
    EXPECT_EQ(gripper.m_Number, 8);
    EXPECT_EQ(gripper.m_Values, (std::array<float, 3>{50.0f, 1.25f, -2.0f}));
    EXPECT_EQ(gripper.m_Memory, &memory);
    EXPECT_EQ(Commands()[0]->m_Successor[0], 1);
}

// A builder given a non-finite argument must not create a program, and a refused move request must
// also drop the request made before it. Either way exactly one error names the operation.
TEST_F(BuiltCommandsTest, NonFiniteArgumentsBuildNothing)
{
    const std::array<float, 9> joints{};
    const DataTypes::Vector3 zero;
    const DataTypes::Vector3 bad(0, NaN, 0);
    // Each row spoils a single argument and leaves the others finite, so a missing check on that
    // argument cannot be hidden by another one. The operation string is the name expected in the
    // error message.
    const struct {
        std::string operation;
        std::function<void()> build;
    } builders[] = {
        {"AddCommandGripper", [&] { ipo->AddCommandGripper(1, {0, INF, 0}); }},
        {"AddCommandJoint", [&] { ipo->AddCommandJoint(1, 9, {0, 0, 0, 0, 0, 0, 0, 0, NaN}, 10); }},
        {"AddCommandJoint", [&] { ipo->AddCommandJoint(1, 9, joints, NaN); }},
        {"AddCommandRelativeJoint", [&] { ipo->AddCommandRelativeJoint(1, 9, {-INF}, 10); }},
        {"AddCommandRelativeLinear", [&] { ipo->AddCommandRelativeLinear(1, 0, 0, NaN, 10, "#base"); }},
        {"AddCommandRelativeTool", [&] { ipo->AddCommandRelativeTool(1, 0, 0, 0, INF); }},
        {"AddCommandLinear", [&] { ipo->AddCommandLinear(1, 0, 0, 0, 0, 0, 0, 0, 0, NaN, 50, "#base"); }},
        {"AddCommandLinear", [&] { ipo->AddCommandLinear(1, 0, 0, 0, 0, 0, 0, 0, 0, 0, NaN, "#base"); }},
    };
    for (const auto& c : builders) {
        SCOPED_TRACE(c.operation);
        c.build();
        // Nothing was built before the loop, so a program being loaded here could only come from
        // the refused call.
        EXPECT_FALSE(ipo->IsProgramLoaded());
        EXPECT_EQ(log.Texts(ERROR),
                  std::vector<std::string>{"IPO: " + c.operation + " refused, an argument is not a finite number"});
    }

    // The same idea for the move requests, with the bad value placed in turn in the joints, the
    // velocity, the position, the orientation and the external axes.
    const struct {
        std::string operation;
        std::function<void()> move;
    } moves[] = {
        {"MoveJoint", [&] { moveTo->MoveJoint({NaN}, 10); }},
        {"MoveJoint", [&] { moveTo->MoveJoint(joints, NaN); }},
        {"MoveRelativeJoint", [&] { moveTo->MoveRelativeJoint(joints, INF); }},
        {"MoveLinear", [&] { moveTo->MoveLinear(bad, zero, {}, 10, "#base"); }},
        {"MoveLinear", [&] { moveTo->MoveLinear(zero, zero, {0, 0, INF}, 10, "#base"); }},
        {"MoveRelativeBase", [&] { moveTo->MoveRelativeBase(zero, bad, {}, 10, "#base"); }},
        {"MoveRelativeTool", [&] { moveTo->MoveRelativeTool(zero, zero, {}, NaN); }},
    };
    for (const auto& c : moves) {
        SCOPED_TRACE(c.operation);
        moveTo->MoveJoint(joints, 10); // a request the refused one replaces
        // Without this check, the absence of a program after the refused call would prove nothing.
        ASSERT_TRUE(moveTo->IsProgramLoaded());
        c.move();
        EXPECT_FALSE(moveTo->IsProgramLoaded());
        // The move interpreter logs its refusals with the prefix "MoveToIPO", the builders'
        // interpreter with "IPO".
        EXPECT_EQ(log.Texts(ERROR), std::vector<std::string>{"MoveToIPO: " + c.operation +
                                                             " refused, an argument is not a finite number"});
    }
}

// Every request has to leave exactly one command, however many requests came before it. A joint
// velocity of 250 is limited to 100 percent and a cartesian 500 to 100, while the slow values, 20
// and 0.5, pass unchanged.
TEST_F(BuiltCommandsTest, MoveRequestsLeaveOneCommandWithTheKinematicsJointCounts)
{
    const DataTypes::Vector3 position(100, 200, 300);
    const DataTypes::Vector3 orientation(10, 20, 30);
    const std::array<float, 3> external{1, 2, 3};
    const struct {
        std::string label;
        std::function<void()> move;
        std::string name;
        float velocityPercent;
        float cartVelocity;
    } cases[] = {
        {"joint", [&] { moveTo->MoveJoint({1, 2, 3, 4, 5, 6, 7, 8, 9}, 250.0f); }, "CommandJoint", 100.0f, 10.0f},
        {"relative joint", [&] { moveTo->MoveRelativeJoint({1}, 250.0f); }, "CommandRelative", 100.0f, 10.0f},
        {"joint slow", [&] { moveTo->MoveJoint({1}, 20.0f); }, "CommandJoint", 20.0f, 10.0f},
        {"linear", [&] { moveTo->MoveLinear(position, orientation, external, 500.0f, "uf"); }, "CommandLinear",
         30.0f, 100.0f},
        {"linear slow", [&] { moveTo->MoveLinear(position, orientation, external, 0.5f, "uf"); }, "CommandLinear",
         30.0f, 0.5f},
        {"base", [&] { moveTo->MoveRelativeBase(position, orientation, external, 500.0f, "uf"); },
         "CommandRelative", 30.0f, 100.0f},
        {"tool", [&] { moveTo->MoveRelativeTool(position, orientation, external, 500.0f); }, "CommandRelative",
         30.0f, 100.0f},
    };
    ASSERT_NE(kinematic->nrOfExternalAxes, 3); // the counts below are the kinematic's, not the defaults
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        c.move();
        EXPECT_EQ(moveTo->m_Programs.at(0).fileName, "");
        const Command& command = Only(*moveTo);
        EXPECT_EQ(command.GetCommandName(), c.name);
        // A move request takes no command number, so its command carries -1.
        EXPECT_EQ(command.m_Number, -1);
        EXPECT_EQ(command.m_VelocityPercent, c.velocityPercent);
        EXPECT_EQ(command.m_CartVelocity, c.cartVelocity);
        EXPECT_EQ(command.m_AccelerationPercent, 30.0f);
        EXPECT_EQ(command.m_SmoothingPercent, 30.0f);
        EXPECT_EQ(JointVelocities(command), JOINT_VELOCITIES);
        EXPECT_EQ(command.m_Memory, &memory);
        // Unlike the builders, which keep 6 and 3, a move request takes its joint counts from the
        // kinematic.
        EXPECT_EQ(command.m_NrRobotJoints, static_cast<int>(kinematic->nrOfJoints));
        EXPECT_EQ(command.m_NrExternalJoints, kinematic->nrOfExternalAxes);
    }
    // The last case of the loop was the tool motion and its command is still loaded, so it is the
    // tool type and frame that are expected here.
    const auto& base = static_cast<const CommandRelative&>(Only(*moveTo));
    EXPECT_EQ(base.m_RelMoType, CommandRelative::CartTool);
    EXPECT_EQ(base.m_UserFrame, "#tool");
    // This request replaces the command that the reference above points to, so that reference must
    // not be read from here on. The remaining checks fetch the command anew.
    moveTo->MoveRelativeBase(position, orientation, external, 10.0f, "uf");
    EXPECT_EQ(static_cast<const CommandRelative&>(Only(*moveTo)).m_RelMoType, CommandRelative::CartBase);
    EXPECT_EQ(static_cast<const CommandRelative&>(Only(*moveTo)).m_UserFrame, "uf");
    moveTo->MoveLinear(position, orientation, external, 10.0f, "uf");
    EXPECT_EQ(static_cast<const CommandLinear&>(Only(*moveTo)).m_UserFrame, "uf");

    // Before the kinematic is known the defaults stand.
    const std::unique_ptr<IPO> early = MakeIpo(IPO::MOVE_TO);
    // This interpreter never went through SetUpPathGeneration, which is what sets it apart from
    // moveTo.
    early->MoveJoint({1}, 10.0f);
    EXPECT_EQ(Only(*early).m_NrRobotJoints, 6);
    EXPECT_EQ(Only(*early).m_NrExternalJoints, 3);

    // Too slow: nothing to start, and nothing logged but the refusal of the start.
    for (const float velocity : {0.0005f, 0.0f, -5.0f}) {
        SCOPED_TRACE(velocity);
        moveTo->MoveLinear(position, orientation, external, velocity, "uf");
        // The first pass also shows that a request which is too slow removes its predecessor: the
        // linear motion made above was still loaded until then.
        EXPECT_FALSE(moveTo->IsProgramLoaded());
    }
    EXPECT_TRUE(log.Take().empty());
    // Drops earlier messages so that the answer to the start stands alone.
    TakeMessages();
    moveTo->Start();
    EXPECT_EQ(TakeMessages(), std::vector<std::string>{"No Program loaded"});
}

// The whole path of a move request: it takes the place of a program loaded from a file, runs to
// its target and reports its end.
TEST_F(BuiltCommandsTest, AMoveRequestReplacesTheLoadedProgramAndRunsToItsTarget)
{
    WriteProgram("moveto.xml", Program(Joint(1) + Joint(2)));
    // The load is checked on its own, so that the empty file name further down can only come from
    // the request.
    ASSERT_EQ(moveTo->LoadProgramSynchronous("moveto.xml", true), 0);
    ASSERT_EQ(moveTo->getMainProgramFile(), "moveto.xml");

    const std::array<float, 9> target{-10, -25, 115, 5, 35, 10, 0, 0, 0};
    moveTo->MoveJoint(target, 60.0f);
    EXPECT_EQ(moveTo->getMainProgramFile(), "");
    EXPECT_EQ(Only(*moveTo).m_Number, -1);
    // Events and log entries of the load and the request are dropped, because the events of the
    // run are compared as a complete list.
    TakeEvents();
    log.Take();

    moveTo->Start();
    RunToTheEnd(*moveTo);
    for (std::size_t i = 0; i < 6; ++i)
        EXPECT_NEAR(state.jointsSetPoint[i], target[i], 1e-3) << i;
    // One acknowledgement for command 0, then the end. Both carry an empty file name, since the
    // program of a request comes from no file.
    EXPECT_EQ(TakeEvents(), (std::vector<IpoEvent>{{EXECACK, 0, 0, "", ""}, {EXECEND, -1, 0, "", "PLAN"}}));
    EXPECT_TRUE(VelkorTest::Contains(log.Texts(INFO), "IPO: MoveTo done"));
}

// What a load does to the list: it holds the list exclusively, and once let
// go on, leaves its program (or none) before it releases the list.
class LoadInProgress : public ThreadHold {
public:
    // The thread takes the lock before it calls keep(), which holds it there until Release. The
    // program is added after that but still under the lock, so a waiting call sees either the
    // finished result of the load or no program at all. The interpreter is captured by reference
    // and must outlive this object.
    LoadInProgress(IPO& interpreter, bool leavesAProgram)
        : ThreadHold([&interpreter, leavesAProgram](const Keep& keep) {
              const std::unique_lock list(interpreter.m_ProgramMutex);
              keep();
              if (leavesAProgram)
                  AddFakeProgram(interpreter, "loaded.xml", 2); // re-entrant on this thread
          })
    {
    }
};

// A request that arrives during a load must neither fail nor be lost. It waits for the list and
// then acts on what the load left behind.
TEST_F(BuiltCommandsTest, BuildersAndMoveRequestsWaitForALoadInProgress)
{
    // The order matters: the call is first seen to be waiting, then the load is let go, and only
    // then is the call's result fetched. Fetching it before the release would wait for a call that
    // cannot finish.
    const auto waitsThenRuns = [](LoadInProgress& load, const std::function<void()>& request) {
        VelkorTest::BlockedCall call(request);
        EXPECT_TRUE(call.Waits());
        load.Release();
        call.Get();
    };
    {
        LoadInProgress load(*ipo, true);
        waitsThenRuns(load, [&] { ipo->AddCommandWait(1, 10); });
    }
    EXPECT_EQ(ipo->getMainProgramFile(), "loaded.xml");
    // Two commands from the load plus the appended one. The new command got index 2 and the loaded
    // command 1 leads to it, so it was linked to the finished program.
    ASSERT_EQ(Commands().size(), 3u);
    EXPECT_EQ(Commands()[2]->m_Number, 1);
    EXPECT_EQ(Commands()[1]->m_Successor[0], 2);

    // The second case needs an empty interpreter and a load that leaves nothing, so that the
    // builder has to create the program itself.
    ipo->DeleteAll();
    {
        LoadInProgress load(*ipo, false);
        waitsThenRuns(load, [&] { ipo->AddCommandDIO(2, 5, false); });
    }
    EXPECT_EQ(ipo->getMainProgramFile(), "new.xml");
    EXPECT_EQ(ipo->getActiveProgramCommandCount(), 1);

    {
        // A move request does not append: the program that the load has just left is replaced.
        LoadInProgress load(*moveTo, true);
        waitsThenRuns(load, [&] { moveTo->MoveJoint({1}, 10.0f); });
    }
    EXPECT_EQ(moveTo->getMainProgramFile(), "");
    EXPECT_EQ(Only(*moveTo).GetCommandName(), "CommandJoint");
}

// A logic command that keeps its program at it until opened; counts its steps.
class GateCommand : public Command {
public:
    void ReadXML(tinyxml2::XMLElement*, bool) override {}
    // While shut, -1 keeps the program at this command. The successor is read at each step, so a
    // link written by an append during the wait is followed once the gate opens.
    int32_t Interpolate(int, float, DataTypes::RobotState*) override
    {
        // Counting each step lets the cycle thread tell a tick that reached this command from one
        // that was skipped.
        ++steps;
        return open.load() ? m_Successor[0] : -1;
    }
    std::string ToString() const override { return "Command Gate"; }

    // Written by the test's thread and read by the cycle thread, hence atomic.
    std::atomic<bool> open{false};
    std::atomic<int> steps{0};
};

// One thread steps the program while another appends 200 commands. A tick may be skipped while an
// append holds the list, but not otherwise, and in the end every appended command must have run
// exactly once and in order.
TEST_F(BuiltCommandsTest, AppendingWhileTheProgramRunsOnItsCycleLosesNoCommand)
{
    // This thread does the appending and must not count as the cycle; the stepping thread below
    // marks itself.
    Velkor::Programs::CycleThread::SetCurrent(false);
    const auto gate = std::make_shared<GateCommand>();
    // The test keeps its own share of the gate, to open it and to read its counter while the
    // program runs.
    AddProgram(*ipo, "run.xml", {gate});
    ipo->Start();
    TakeEvents();

    constexpr int APPENDS = 200;
    std::atomic<bool> appending{false};
    std::atomic<int> appended{0};
    int skipped = 0;
    int strayGaps = 0;
    std::thread cycle([&] {
        Velkor::Programs::CycleThread::SetCurrent(true);
        DataTypes::RobotState cycleState;
        for (int i = 0; i < 200000 && ipo->GetRunState() == IPO::RUNNING; ++i) {
            // All three are read before the tick. An append that ends during the tick then shows
            // as a changed count, and a gate already open is left out, because its counter may
            // rightly stand still once the program has moved on.
            const int before = gate->steps.load();
            const int appendedBefore = appended.load();
            const bool gateOpen = gate->open.load();
            ipo->GetNextPosition(4, 100.0f, &cycleState);
            if (!gateOpen && gate->steps.load() == before) {
                // A step skipped: only while an append holds the list, and at
                // most once per append (the next tick comes after the hold).
                ++skipped;
                // Suppose five appends are done when the tick begins and the sixth makes it skip.
                // Afterwards either the flag is still up or the count reads 6 instead of 5; if
                // neither holds, the tick was skipped without cause.
                strayGaps += appending.load() || appended.load() != appendedBefore ? 0 : 1;
                WaitUntil([&] { return appended.load() != appendedBefore; });
            }
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        Velkor::Programs::CycleThread::SetCurrent(false);
    });
    // Counted before the flag falls: a tick that the append held back sees
    // one or the other, however long this thread is kept from running.
    for (int i = 0; i < APPENDS; ++i) {
        appending = true;
        ipo->AddCommandWait(i, 0);
        ++appended;
        appending = false;
    }
    // Opened only after the last append. Opened earlier, the program could reach its end while
    // commands were still being added.
    gate->open = true;
    // skipped and strayGaps are plain integers written by the cycle thread, so they may be read
    // only after the join.
    cycle.join();

    EXPECT_EQ(ipo->GetRunState(), IPO::STOPPED);
    EXPECT_EQ(strayGaps, 0);
    EXPECT_LE(skipped, APPENDS);
    // Guards against an empty success: the gate must really have been stepped.
    EXPECT_GT(gate->steps.load(), 0);
    // Every appended command ran, in order, and the program ended after the last.
    const std::vector<IpoEvent> events = TakeEvents();
    // One acknowledgement for each of the 200 waits plus the final end, 201 events.
    ASSERT_EQ(events.size(), static_cast<std::size_t>(APPENDS + 1));
    for (int i = 0; i < APPENDS; ++i)
        EXPECT_EQ(events[static_cast<std::size_t>(i)], (IpoEvent{EXECACK, i + 1, 0, "run.xml", ""}));
    // The gate has index 0, so the wait appended first is acknowledged as command 1. Events carry
    // this index, not the number given to AddCommandWait, which started at 0.
    EXPECT_EQ(events.back(), (IpoEvent{EXECEND, -1, 0, "run.xml", "PLAN"}));
}

} // namespace
