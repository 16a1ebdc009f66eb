// The main loop's command table on the operations' six-axis robot: which
// codes reset the jog values, what each code does, and the codes that do
// nothing at all.

#include "master/CommandTable.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/UserFrame.h"
#include "foundation/UserFramesSingleton.h"
#include "master/ShutdownRequest.h"
#include "path/PathGenerator.h"
#include "programs/CommandDIO.h"
#include "programs/CommandGripper.h"
#include "programs/CommandJoint.h"
#include "programs/CommandLinear.h"
#include "programs/CommandWait.h"
#include "support/FakeCanInterface.h"
#include "support/ThreadHold.h"
#include "OperationsTestSupport.h"

using Velkor::CommandTable;
using Velkor::PendingCommand;
using Velkor::ShutdownRequest;
using Velkor::Logging::LogLevel;
using Velkor::Programs::IPO;

namespace VelkorTest {
namespace {

// Feeds command codes to the table one at a time and checks their effect on the master, on the
// recorded protocol calls and on the log. MakeTable builds the robot and a table whose three hooks
// just count, so jog resets, saves and shutdowns show up as numbers. Run passes a code with its
// arguments and a copy of the robot state to Execute and returns the lines logged meanwhile. The
// counters start at 0 for each test and often run on through it, so a total at the end covers the
// codes run before it; adding or removing a Run changes that total.
class CommandTableTest : public OperationsTest {
protected:
    void SetUp() override
    {
        OperationsTest::SetUp();
        // The pending request is static and outlives a test, so it is cleared before and after.
        ShutdownRequest::ResetForTest();
    }
    void TearDown() override
    {
        // The table was built on the master and its hooks point into this fixture, so it goes
        // before the base class tears the robot down.
        table.reset();
        ShutdownRequest::ResetForTest();
        OperationsTest::TearDown();
    }

    // Builds the robot and a table whose hooks count their calls.
    void MakeTable(const Options& options = Options{})
    {
        MakeRobot(options);
        table = std::make_unique<CommandTable>(*master, CommandTable::Hooks{
                                                            [this] { ++jogResets; },
                                                            [this] { ++saves; },
                                                            [this] { ++shutdowns; },
                                                        });
    }

    // Runs one command on the published state; returns what it logged.
    std::vector<LogCapture::Entry> Run(int code, int integer = 0, float number = 0.0f)
    {
        // The state is fetched before the capture in the other overload begins, so lines logged
        // while publishing are not counted as the command's.
        return Run(Published(), code, integer, number);
    }
    // Taking the state as an argument lets a test alter the copy, or hand the same one to several
    // commands.
    std::vector<LogCapture::Entry> Run(const DataTypes::RobotState& state, int code, int integer = 0,
                                       float number = 0.0f)
    {
        LogCapture capture;
        table->Execute(PendingCommand{code, integer, number}, state);
        return capture.Take();
    }
    DataTypes::RobotState Published()
    {
        DataTypes::RobotState state;
        master->UpdateRobotState(state);
        return state;
    }
    // The motion interpreter's main program's commands.
    const std::vector<std::shared_ptr<Velkor::Programs::Command>>& Commands()
    {
        // Static, so that the returned reference stays valid when no program is loaded. With a
        // program the reference points into the interpreter's own list, so it should be fetched
        // anew after anything that changes the programs.
        static const std::vector<std::shared_ptr<Velkor::Programs::Command>> none;
        return master->m_ipo.m_Programs.empty() ? none : master->m_ipo.m_Programs[0].commands;
    }
    // Starts the motion program and ticks until it stops (bounded), waiting for each plan.
    void RunProgramToItsEnd()
    {
        IPO& ipo = master->m_ipo;
        ipo.m_ReplayMode = IPO::SINGLE;
        ipo.Start();
        for (int i = 0; i < 20000 && ipo.GetRunState() == IPO::RUNNING; ++i) {
            Tick();
            // Planning goes on beside the ticks. Waiting here keeps the limit of 20000 a count of
            // cycles, independent of how long a plan takes to compute.
            ASSERT_TRUE(WaitUntil([&] { return !ipo.m_PathGenerator->computing.load(); }));
        }
        ASSERT_EQ(ipo.GetRunState(), IPO::STOPPED);
        Tick();
    }

    std::unique_ptr<CommandTable> table;
    int jogResets = 0;
    int saves = 0;
    int shutdowns = 0;
};

// Sorts the codes from -2 to 110 into three groups: those that reset the jog values, those that
// act but keep them, and the rest, which must have no effect at all. A new code has to be entered
// in one of the two sets.
TEST_F(CommandTableTest, JogResetColumnAndTheCodesThatDoNothingAtAll)
{
    MakeTable();
    const std::set<int> resetting = {2,  3,  4,  5,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16, 17, 21, 22, 23,
                                     24, 50, 51, 52, 53, 54, 55, 56, 57, 61, 62, 80, 81, 82, 83, 84, 99};
    const std::set<int> keeping = {31, 32, 33, 100, 101, 102};
    for (int code = -2; code <= 110; ++code) {
        SCOPED_TRACE(code);
        jogResets = 0;
        // Stands before the skip, so the reset column is checked for the acting codes too.
        EXPECT_EQ(CommandTable::ResetsJogValues(code), resetting.count(code) == 1);
        if (resetting.count(code) == 1 || keeping.count(code) == 1)
            continue;
        // Nothing: no jog reset, no save, no protocol call, no line.
        calls->Clear();
        // The arguments are not zero, so that a code which wrongly made use of them would be more
        // likely to show.
        EXPECT_EQ(Run(code, 99, 50.0f), std::vector<LogCapture::Entry>{});
        EXPECT_EQ(jogResets, 0);
        EXPECT_EQ(saves, 0);
        EXPECT_EQ(shutdowns, 0);
        EXPECT_TRUE(calls->Calls().empty());
    }
    // 51 and 53 (no sender) and 57 only reset the jog values.
    for (const int code : {51, 53, 57}) {
        jogResets = 0;
        calls->Clear();
        EXPECT_EQ(Run(code), std::vector<LogCapture::Entry>{}) << code;
        EXPECT_EQ(jogResets, 1) << code;
        EXPECT_TRUE(calls->Calls().empty()) << code;
    }
    // The outputs keep the jog values.
    jogResets = 0;
    Run(31, 7);
    // The output is looked at after a tick, when the cycle has taken up the change.
    Tick();
    EXPECT_TRUE(Output(7));
    Run(32, 7);
    Tick();
    EXPECT_FALSE(Output(7));
    EXPECT_EQ(jogResets, 0);
}

// Values outside 0 to 100 are limited and still saved: 150 becomes 100 and -5 becomes 0. A value
// that is not finite is refused with one warning and no save.
TEST_F(CommandTableTest, OverrideIsLimitedAndSavedAndANonNumberChangesNothing)
{
    MakeTable();
    struct Case {
        float value;
        float expected;
    };
    // The order matters: 33.5 comes last because the refused values below are checked against it.
    for (const Case c : {Case{50.0f, 50.0f}, Case{150.0f, 100.0f}, Case{-5.0f, 0.0f}, Case{33.5f, 33.5f}}) {
        saves = 0;
        Run(33, 0, c.value);
        EXPECT_EQ(master->m_override.load(), c.expected) << c.value;
        EXPECT_EQ(saves, 1) << c.value;
    }
    // Infinity is not treated as a large number, which would have been limited to 100.
    for (const float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
        saves = 0;
        const auto entries = Run(33, 0, bad);
        EXPECT_EQ(master->m_override.load(), 33.5f);
        EXPECT_EQ(saves, 0);
        EXPECT_EQ(LogCapture::Texts(entries, LogLevel::WARN).size(), 1u);
    }
    EXPECT_EQ(jogResets, 0);
}

// Codes 7, 8 and 9 set SINGLE, REPEAT and STEP and ask for a save when the mode differs from the
// present one. Codes 61 and 62 set a mode and start the program, and leave the count of saves
// where it was.
TEST_F(CommandTableTest, ReplayModesSaveOnlyAChangeAndTheStartingModesStartWithoutASave)
{
    MakeTable();
    // Set by hand so that code 7 meets the mode it asks for.
    master->m_ipo.m_ReplayMode = IPO::SINGLE;
    Run(7);
    EXPECT_EQ(saves, 0); // already SINGLE
    EXPECT_EQ(jogResets, 1);
    Run(8);
    EXPECT_EQ(master->m_ipo.m_ReplayMode.load(), IPO::REPEAT);
    Run(9);
    EXPECT_EQ(master->m_ipo.m_ReplayMode.load(), IPO::STEP);
    EXPECT_EQ(saves, 2);

    WriteProgram("long.xml", LONG_WAIT);
    ASSERT_EQ(master->m_ipo.LoadProgramSynchronous("long.xml", true), 0);
    struct Case {
        int code;
        IPO::ReplayMode mode;
    };
    for (const Case c : {Case{61, IPO::SINGLE}, Case{62, IPO::REPEAT}}) {
        // Stops the program of the previous round, so that RUNNING is the work of this round's
        // code.
        master->StopProgram(IPO::USER);
        Run(c.code);
        EXPECT_EQ(master->m_ipo.m_ReplayMode.load(), c.mode) << c.code;
        EXPECT_EQ(master->m_ipo.GetRunState(), IPO::RUNNING) << c.code;
    }
    EXPECT_EQ(saves, 2);
}

// The console's start while a load is under way: the main loop goes on, the
// program starts once the load is done.
TEST_F(CommandTableTest, AStartDuringALoadRunsOnceTheLoadIsDone)
{
    MakeTable();
    WriteProgram("long.xml", LONG_WAIT);
    ASSERT_EQ(master->m_ipo.LoadProgramSynchronous("long.xml", true), 0);
    // Another thread holds the lock on the program list, as a load would, until Release. Run(2)
    // has to return while the lock is taken; if it waited for it, the test would never reach the
    // Release below.
    ThreadHold loader([this](const ThreadHold::Keep& keep) {
        const std::lock_guard list(master->m_ipo.m_ProgramMutex);
        keep();
    });
    Run(2);
    loader.Release();
    // The start completes at some time after the lock is free, so it is waited for and not checked
    // at once.
    EXPECT_TRUE(WaitUntil([&] { return master->m_ipo.GetRunState() == IPO::RUNNING; }));
}

TEST_F(CommandTableTest, ProgramAndRobotOperations)
{
    MakeTable();
    WriteProgram("long.xml", LONG_WAIT);
    // The synchronous load makes sure that the program is there before code 2 starts it.
    ASSERT_EQ(master->m_ipo.LoadProgramSynchronous("long.xml", true), 0);
    Run(2);
    EXPECT_EQ(master->m_ipo.GetRunState(), IPO::RUNNING);
    Run(3);
    EXPECT_EQ(master->m_ipo.GetRunState(), IPO::PAUSED);
    EXPECT_EQ(master->m_ipo.m_LastStopReason.load(), IPO::USER);
    Run(4);
    EXPECT_EQ(master->m_ipo.GetRunState(), IPO::STOPPED);
    Run(5);
    EXPECT_FALSE(master->m_ipo.IsProgramLoaded());
    EXPECT_EQ(saves, 1);

    // 13: the joints become zero, then the reset clears the errors.
    calls->Clear();
    Run(13);
    const std::vector<OperationsRecord::Call> zeroing = calls->Calls();
    std::vector<std::string> names;
    // Other calls may lie between these two kinds, so they are filtered out before the order is
    // judged.
    for (const OperationsRecord::Call& call : zeroing)
        if (call.name == "SetToZeroPos" || call.name == "ResetError")
            names.push_back(call.name);
    ASSERT_FALSE(names.empty());
    // One call for each of the six joints, and the error reset must be the last of the filtered
    // calls.
    EXPECT_EQ(std::count(names.begin(), names.end(), "SetToZeroPos"), 6);
    EXPECT_EQ(names.back(), "ResetError");

    // 10 and 11: reset, and reset with enabling; 12 disables.
    calls->Clear();
    Run(11);
    EXPECT_EQ(calls->Count("ResetError"), 1);
    EXPECT_EQ(calls->Count("EnableMotors(true)"), 1);
    Run(12);
    EXPECT_EQ(calls->Count("EnableMotors(false)"), 1);
    Run(10);
    // The count runs on from the Clear above: one reset from code 11, one from code 10, and none
    // added by code 12.
    EXPECT_EQ(calls->Count("ResetError"), 2);

    // 14 toggles the motion mode, 21 to 24 set it.
    master->SetMotionMode(Velkor::ROBOT_JOINT);
    Run(14);
    EXPECT_EQ(master->m_motionMode.load(), Velkor::ROBOT_CART_BASE);
    for (int code = 21; code <= 24; ++code) {
        Run(code);
        // The codes map directly to the numbers of the motion modes: 21 gives 0 and 24 gives 3.
        EXPECT_EQ(static_cast<int>(master->m_motionMode.load()), code - 21);
    }
    // Thirteen commands ran, 2 to 5, 10 to 14 and 21 to 24, and each reset the jog values once.
    EXPECT_EQ(jogResets, 13);
}

// Code 16 does what the robot's configured method says: zero the six joints, align the motors, or
// start referencing. Each part also checks that the calls of the other methods are absent.
TEST_F(CommandTableTest, ReferenceAllFollowsTheRobotsMethod)
{
    MakeTable();
    master->m_functionButtonRefAll = "settozero";
    calls->Clear();
    Run(16);
    EXPECT_EQ(calls->Count("SetToZeroPos"), 6);
    EXPECT_EQ(calls->Count("AlignMotors"), 0);

    master->m_functionButtonRefAll = "alignmotors";
    calls->Clear();
    Run(16);
    EXPECT_EQ(calls->Count("AlignMotors"), 1);
    EXPECT_EQ(calls->Count("SetToZeroPos"), 0);

    // Setting to zero left the motors off; referencing needs them on.
    master->EnableMotors(true);
    master->m_functionButtonRefAll = "refall";
    calls->Clear();
    // Collects the messages shown from here on, so it must exist before the command runs.
    ShownMessages shown;
    Run(16);
    EXPECT_EQ(shown.Take(), std::vector<std::string>{"Ref All Joints with Program"});
    EXPECT_EQ(calls->Count("ReferenceReset"), 1);
    EXPECT_EQ(calls->Count("AlignMotors"), 0);
    EXPECT_EQ(calls->Count("SetToZeroPos"), 0);
    EXPECT_TRUE(master->IsReferencingAll());
    EXPECT_EQ(jogResets, 3);
}

TEST_F(CommandTableTest, TeachingAppendsNumberedCommandsFromTheStateCopy)
{
    MakeTable();
    master->m_override = 60.0f;
    // The tool values and the output are changed in this copy alone. Finding them in the taught
    // commands shows that teaching reads the state it was given and not the master's.
    DataTypes::RobotState state = Published();
    state.toolSetPoint = {10.0f, 20.0f, 30.0f};
    state.digitalOutputs[0] = true;
    for (const int code : {52, 54, 55, 56})
        Run(state, code);
    EXPECT_EQ(master->m_ipo.getMainProgramFile(), "new.xml");
    // Has to hold before the commands are indexed below.
    ASSERT_EQ(Commands().size(), 4u);

    const auto joint = std::dynamic_pointer_cast<Velkor::Programs::CommandJoint>(Commands()[0]);
    ASSERT_NE(joint, nullptr);
    // The expected numbers 5, 7, 8 and 9 are not places in the list, which has just four entries.
    EXPECT_EQ(joint->m_Number, 5);
    EXPECT_EQ(joint->m_Target.jointsSetPoint, state.jointsSetPoint);
    EXPECT_EQ(joint->m_VelocityPercent, 30.0f); // half the override
    const auto wait = std::dynamic_pointer_cast<Velkor::Programs::CommandWait>(Commands()[1]);
    ASSERT_NE(wait, nullptr);
    EXPECT_EQ(wait->m_Number, 7);
    EXPECT_EQ(wait->m_DurationMs, 1000);
    const auto gripper = std::dynamic_pointer_cast<Velkor::Programs::CommandGripper>(Commands()[2]);
    ASSERT_NE(gripper, nullptr);
    EXPECT_EQ(gripper->m_Number, 8);
    EXPECT_EQ(gripper->m_Values, state.toolSetPoint);
    const auto output = std::dynamic_pointer_cast<Velkor::Programs::CommandDIO>(Commands()[3]);
    ASSERT_NE(output, nullptr);
    EXPECT_EQ(output->m_Number, 9);
    EXPECT_EQ(output->m_Channel, 0);
    // The output command takes its value from the copy, where output 0 is on.
    EXPECT_TRUE(output->m_Value);
    EXPECT_EQ(jogResets, 4);
}

TEST_F(CommandTableTest, ALinearIsTaughtAtThePoseInTheFrameOfTheEmptyNameElseInTheBase)
{
    MakeTable();
    // Points the frames to this test's own data folder, before any frame is looked up.
    Velkor::UserFramesSingleton::SetRootPath(tmp.Path() / "Data");
    // A program offset, which the taught motion must not take.
    master->m_ipo.OffsetSet({}, {0.0f, 0.0f, 10.0f, 0.0f, 0.0f, 0.0f});
    const DataTypes::RobotState state = Published();
    const DataTypes::Vector3 at = state.pose.GetTranslation();

    // No frame of the empty name: a warning, the base, and the loop goes on.
    auto entries = Run(state, 50);
    EXPECT_EQ(LogCapture::Texts(entries, LogLevel::WARN).size(), 1u);
    ASSERT_EQ(Commands().size(), 1u);
    auto linear = std::dynamic_pointer_cast<Velkor::Programs::CommandLinear>(Commands().back());
    ASSERT_NE(linear, nullptr);
    EXPECT_EQ(linear->m_Number, 4);
    EXPECT_EQ(linear->m_UserFrame, "#base");
    const DataTypes::Vector3 taught = linear->m_Position.pose.GetTranslation();
    EXPECT_NEAR(taught.x, at.x, 1e-3);
    EXPECT_NEAR(taught.y, at.y, 1e-3);
    EXPECT_NEAR(taught.z, at.z, 1e-3);
    // The motion was taught at the pose where the robot stands, so running it must leave the
    // joints where they were. Had teaching or running shifted the target by the 10 mm, the joints
    // would differ.
    RunProgramToItsEnd();
    for (std::size_t i = 0; i < 6; ++i)
        EXPECT_NEAR(master->m_state.jointsSetPoint[i], state.jointsSetPoint[i], 1e-3) << i;

    // A stored frame of the empty name, 100 mm along x: taught in it.
    Velkor::UserFramesSingleton::Instance().DefineUserFrame("", DataTypes::UserFrame({100, 0, 0}, {101, 0, 0},
                                                                                    {100, 1, 0}));
    entries = Run(state, 50);
    EXPECT_EQ(LogCapture::Texts(entries, LogLevel::WARN), std::vector<std::string>{});
    linear = std::dynamic_pointer_cast<Velkor::Programs::CommandLinear>(Commands().back());
    ASSERT_NE(linear, nullptr);
    EXPECT_EQ(linear->m_UserFrame, "");
    EXPECT_NEAR(linear->m_Position.pose.GetTranslation().x, at.x - 100.0f, 1e-3);
    // The program now holds both motions, one in the base and one in the new frame. Both lead to
    // the same place, so the 100 mm must be added back when the second one runs.
    RunProgramToItsEnd();
    for (std::size_t i = 0; i < 6; ++i)
        EXPECT_NEAR(master->m_state.jointsSetPoint[i], state.jointsSetPoint[i], 1e-3) << i;
    // The frames live in a singleton that outlasts the test; a frame of the empty name left there
    // would be found by tests that expect none.
    Velkor::UserFramesSingleton::Instance().DeleteUserFrame("");
    EXPECT_EQ(jogResets, 2);
}

// Code 84 shows the selection, 80 moves it on, 81 moves it back, and 82 opens it, which means
// loading a program or entering a folder.
TEST_F(CommandTableTest, TheBrowserCodesMoveShowAndLoadTheSelection)
{
    MakeTable();
    WriteProgram("b.xml", WAIT);
    WriteProgram("A.xml", WAIT);
    WriteProgram("sub/c.xml", WAIT);
    // Keeps the lines that announce the selection and cuts their fixed start, leaving the index
    // and the name, such as "1: A.xml".
    const auto shown = [](const std::vector<LogCapture::Entry>& entries) {
        std::vector<std::string> names;
        for (const std::string& text : LogCapture::Texts(entries, LogLevel::INFO))
            if (text.starts_with("IPO:     Sending selected filename "))
                names.push_back(text.substr(std::string("IPO:     Sending selected filename ").size()));
        return names;
    };
    // The listing: "sub/", "A.xml", "b.xml".
    EXPECT_EQ(shown(Run(84)), std::vector<std::string>{"0: sub/"});
    EXPECT_EQ(shown(Run(80)), std::vector<std::string>{"1: A.xml"});
    EXPECT_EQ(shown(Run(80)), std::vector<std::string>{"2: b.xml"});
    EXPECT_EQ(shown(Run(81)), std::vector<std::string>{"1: A.xml"});

    // A program: it loads, then the running one stops (USER) and a save is queued.
    WriteProgram("long.xml", LONG_WAIT);
    ASSERT_EQ(master->m_ipo.LoadProgramSynchronous("long.xml", true), 0);
    master->m_ipo.Start();
    Run(82);
    // The load goes on after Run has returned, so both the new program and the stop that follows
    // it are waited for.
    EXPECT_TRUE(WaitUntil([&] { return master->m_ipo.getMainProgramFile() == "A.xml"; }));
    EXPECT_TRUE(WaitUntil([&] { return master->m_ipo.m_LastStopReason.load() == IPO::USER; }));
    EXPECT_EQ(saves, 1);

    // A folder: entered and shown, nothing stopped or saved.
    Run(81);
    // A program must be running here, otherwise the test could not tell that entering a folder
    // leaves it alone.
    master->m_ipo.Start();
    const auto entries = Run(82);
    EXPECT_EQ(shown(entries), std::vector<std::string>{"0: ../"});
    EXPECT_EQ(master->m_ipo.GetRunState(), IPO::RUNNING);
    EXPECT_EQ(saves, 1);

    // 83 only logs.
    EXPECT_TRUE(LogCapture::Contains(Run(83), LogLevel::ERROR, "IPO: Writing program not implemented!"));
    EXPECT_EQ(jogResets, 8);
}

// Code 99 chooses by its integer: 99 calls the shutdown hook, 100 requests a system shutdown and
// 101 restarts the modules. Another number such as 5 does none of these, but still resets the jog
// values, hence 4 at the end.
TEST_F(CommandTableTest, ShutdownCodesRequestByTheirArgument)
{
    MakeTable();
    auto entries = Run(99, 99);
    EXPECT_TRUE(LogCapture::Contains(entries, LogLevel::INFO, "Shutdown requested"));
    EXPECT_EQ(shutdowns, 1);
    EXPECT_EQ(ShutdownRequest::Pending().kind, ShutdownRequest::NONE); // the hook requests

    entries = Run(99, 100);
    EXPECT_TRUE(LogCapture::Contains(entries, LogLevel::INFO, "System shutdown requested"));
    EXPECT_EQ(ShutdownRequest::Pending().kind, ShutdownRequest::SYSTEM_SHUTDOWN);
    // Clears the request just checked, so that the last case can show that it makes none.
    ShutdownRequest::ResetForTest();

    calls->Clear();
    entries = Run(99, 101);
    EXPECT_TRUE(LogCapture::Contains(entries, LogLevel::INFO, "Module restart requested"));
    const std::vector<OperationsRecord::Call> restart = calls->Calls();
    const auto reset = std::find_if(restart.begin(), restart.end(),
                                    [](const OperationsRecord::Call& call) { return call.name == "ResetError"; });
    const auto modules = std::find_if(restart.begin(), restart.end(),
                                      [](const OperationsRecord::Call& call) { return call.name == "RestartModules"; });
    ASSERT_NE(modules, restart.end());
    // The errors are reset before the modules restart. This also proves that a reset took place,
    // since a missing one would give the end of the list, which is not before the restart.
    EXPECT_LT(reset, modules);

    calls->Clear();
    EXPECT_EQ(Run(99, 5), std::vector<LogCapture::Entry>{});
    EXPECT_TRUE(calls->Calls().empty());
    EXPECT_EQ(shutdowns, 1);
    EXPECT_EQ(ShutdownRequest::Pending().kind, ShutdownRequest::NONE);
    EXPECT_EQ(jogResets, 4);
}

// The first call of code 100 sets up the dump and asks for a second one; that second call writes
// what has arrived since.
TEST_F(CommandTableTest, CanDumpInitialisesFirstThenWritesAndWithoutALinkOnlyLogs)
{
    MakeTable();
    const std::shared_ptr<Velkor::Hardware::CANInterface> link = master->m_protocol->m_CanInterface;
    ASSERT_NE(link, nullptr); // the simulated protocol has one too
    auto entries = Run(100);
    EXPECT_EQ(LogCapture::Texts(entries, LogLevel::INFO),
              (std::vector<std::string>{"CAN dump requested: initializing. Please call again!",
                                        "Setting CAN Dump size to 50 messages"}));
    // The message is handed to the link directly between the two calls, so the dump holds a known
    // entry: id 0x21 with two bytes.
    link->ConsumeReceivedMessage(FakeCanInterface::Frame(Velkor::Hardware::CanId(0x21), {0x05, 0x07}));
    entries = Run(100);
    const std::vector<std::string> lines = LogCapture::Texts(entries, LogLevel::INFO);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "CAN dump requested:");
    EXPECT_NE(lines[1].find("ID: 0x21 DLC: 2 MSG: 05 07"), std::string::npos) << lines[1];
    EXPECT_EQ(link->GetCanDumpSize(), CommandTable::CAN_DUMP_SIZE);

    // A protocol without a link: one line, nothing else.
    master->m_protocol->m_CanInterface.reset();
    entries = Run(100);
    master->m_protocol->m_CanInterface = link;
    EXPECT_EQ(entries.size(), 1u);
    EXPECT_EQ(LogCapture::Texts(entries, LogLevel::WARN).size(), 1u);
    EXPECT_EQ(jogResets, 0);
}

TEST_F(CommandTableTest, PositionLogStartsAndStops)
{
    MakeTable();
    const std::filesystem::path file = tmp / "positionLog.csv";
    // The file has to be named before code 101 starts the log.
    master->m_positionLogFile = file.string();
    Run(101);
    Tick(3);
    Run(102);
    // A tick after the stop must add no line: the file ends up with the header and the three
    // cycles between the two codes.
    Tick();
    const std::string text = TempDir::Read(file);
    std::size_t lineCount = 0;
    for (const char c : text)
        lineCount += c == '\n' ? 1 : 0;
    EXPECT_EQ(lineCount, 4u) << text; // the header and three cycles
    Tick(2);
    // Compares the whole text, so later ticks may neither append to the file nor rewrite it.
    EXPECT_EQ(TempDir::Read(file), text);
    EXPECT_EQ(jogResets, 0);
}

} // namespace
} // namespace VelkorTest
