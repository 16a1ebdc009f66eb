// The PLC interface's status outputs and operation inputs and the PLC
// triggers, as the control cycle evaluates them. The test thread is the
// cycle thread; inputs come from the protocol double.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "OperationsTestSupport.h"
#include "foundation/CycleNotices.h"
#include "master/ShutdownRequest.h"
#include "support/ThreadHold.h"

namespace {

using namespace VelkorTest;
using Velkor::ShutdownRequest;
using Velkor::StateSingleton;
using Velkor::Logging::ERROR;
using Velkor::Logging::INFO;
using Velkor::PLCTrigger::PLCInterfaceTrigger;
using Velkor::Programs::IPO;

// Channels of the interface.
constexpr int ENABLE = 10, PLAY = 11, PAUSE = 12, REFERENCE = 13, SHUTDOWN = 14, ALT_START = 15, ALT_STOP = 16;
// Inputs sit on channels 10 to 16 and outputs on 20 to 24, so no number is used for both and a
// mix-up of the two shows as a failed check.
constexpr int NO_FAULT = 20, FAULT = 21, RUNNING = 22, NOT_RUNNING = 23, REFERENCED = 24;

// Tests drive the interface one cycle at a time: an input is changed in the protocol double,
// Tick() evaluates it, and the effect is read from the output channels, the recorded calls, the
// shown messages or the log. The channel numbers live in the StateSingleton, so MakePLCRobot
// writes them after the robot has been made.
class PLCInterfaceTest : public OperationsTest {
protected:
    // The pending shutdown request is static and outlives a test. It is cleared on both sides of
    // each test, so that neither an earlier test's request is seen here nor this test's request by
    // a later one.
    void SetUp() override
    {
        OperationsTest::SetUp();
        ShutdownRequest::ResetForTest();
    }
    void TearDown() override
    {
        ShutdownRequest::ResetForTest();
        OperationsTest::TearDown();
    }

    // The robot with the interface active and every input low for one cycle.
    void MakePLCRobot(const Options& options = Options())
    {
        MakeRobot(options);
        // Called for its side effect: it creates the message recorder now, so that messages shown
        // from the setup cycle onwards are caught.
        Shown();
        StateSingleton& s = StateSingleton::m_Instance;
        s.m_PLCInEnableNumber = ENABLE;
        s.m_PLCInPlayNumber = PLAY;
        s.m_PLCInPauseNumber = PAUSE;
        s.m_PLCInRequestReferenceNumber = REFERENCE;
        s.m_PLCInShutdownNumber = SHUTDOWN;
        s.m_PLCInAltStartNumber = ALT_START;
        s.m_PLCInAltStopNumber = ALT_STOP;
        s.m_PLCOutNoFaultNumber = NO_FAULT;
        s.m_PLCOutFaultNumber = FAULT;
        s.m_PLCOutProgramRunningNumber = RUNNING;
        s.m_PLCOutProgramNotRunningNumber = NOT_RUNNING;
        s.m_PLCOutRobotIsReferenced = REFERENCED;
        s.m_PLCInterfaceActive = true;
        calls->reportInputs = true;
        // This cycle sees each input low, which is the level a later rising edge starts from. The
        // calls and messages it produced are then dropped, so a test begins with empty records.
        Tick();
        calls->Clear();
        Shown().Take();
    }

    // A rising edge on the input, one cycle, the input low again, one cycle;
    // then cycles until the operations they asked for have run.
    void Press(int channel)
    {
        // The input is high for one cycle and low for the next, so two calls of Press in a row
        // give two separate edges. The low cycle must stay, or the second press would look like an
        // input held high.
        calls->SetInput(channel, true);
        Tick();
        calls->SetInput(channel, false);
        Tick();
        // The operations an input asks for may need further cycles. Without this wait a test could
        // read the run state or the calls before the operation has taken effect.
        EXPECT_TRUE(TickUntilCycleOperationsRun());
    }

    // LONG_WAIT keeps the program busy, so that it is still running when a test presses the next
    // input. A failed ASSERT here leaves only this helper, not the calling test.
    void LoadWaitProgram()
    {
        WriteProgram("wait.xml", LONG_WAIT);
        ASSERT_EQ(master->m_ipo.LoadProgramSynchronous("wait.xml", true), 0);
    }

    // The names of the calls recorded since the last Clear, in order.
    std::vector<std::string> CallNames()
    {
        std::vector<std::string> names;
        // The joint exchange is filtered out, so positions in this list don't match those in
        // calls->Calls(). A test that needs a call's data, such as its outputs, has to search the
        // full list instead.
        for (const auto& call : calls->Calls())
            if (call.name != "SetJoints" && call.name != "GetJoints")
                names.push_back(call.name);
        return names;
    }

    // The interface's own messages shown since the last call (the
    // operations it calls show theirs as well), once the main loop has
    // delivered what the cycle handed over (`deliver`).
    std::vector<std::string> PLCMessages(bool deliver = true)
    {
        // With `deliver` false only messages already shown are looked at, which proves that the
        // cycle itself sent none. Either way Take() empties the list, so each call reports only
        // what came after the one before.
        if (deliver)
            Velkor::CycleNotices::Deliver();
        std::vector<std::string> own;
        // rfind with position 0 matches only at the start of the text, so it works as a prefix
        // test: "PLC: Play" is kept, while "Starting Program" is dropped. The reference-all notice
        // has no prefix and is therefore named in full.
        for (const std::string& text : Shown().Take())
            if (text.rfind("PLC: ", 0) == 0 || text == "RefAll already running")
                own.push_back(text);
        return own;
    }

    // The recorder is created on the first call, so messages shown before that call are not in it.
    // Tests that don't use MakePLCRobot have to call this once before the cycles they want to
    // watch.
    ShownMessages& Shown()
    {
        if (!m_shown)
            m_shown = std::make_unique<ShownMessages>();
        return *m_shown;
    }

private:
    // Belongs to the fixture object, so it still exists while TearDown runs and goes only when the
    // fixture is destroyed.
    std::unique_ptr<ShownMessages> m_shown;
};

// NoFault and Fault are checked as opposites, but Running and NotRunning are not: with a fault on
// a stopped program NotRunning is low although nothing runs. A PLC program therefore can't derive
// one from the other.
TEST_F(PLCInterfaceTest, StatusOutputsFollowFaultRunAndReferencing)
{
    MakePLCRobot();
    record->InjectError("NoError");
    Tick(2);
    EXPECT_TRUE(Output(NO_FAULT));
    EXPECT_FALSE(Output(FAULT));
    EXPECT_FALSE(Output(RUNNING));
    EXPECT_TRUE(Output(NOT_RUNNING));
    // Compared with the protocol's own answer and not with a fixed value, so the check holds
    // whatever referencing state MakeRobot leaves.
    EXPECT_EQ(Output(REFERENCED), master->m_protocol->IsReferenced());

    record->InjectError("_MNE_LAG");
    Tick(2);
    EXPECT_FALSE(Output(NO_FAULT));
    EXPECT_TRUE(Output(FAULT));
    EXPECT_FALSE(Output(NOT_RUNNING)) << "a fault clears NotRunning while stopped";

    // The fault arose while the motors were on: a program starts after a Reset and an Enable.
    record->InjectError("NoError");
    Tick();
    ASSERT_TRUE(master->Reset());
    master->EnableMotors(true);
    Tick(2);
    LoadWaitProgram();
    master->StartProgram();
    Tick(2);
    EXPECT_TRUE(Output(RUNNING));
    EXPECT_FALSE(Output(NOT_RUNNING));

    // Channels outside 0..63 are never written.
    StateSingleton::m_Instance.m_PLCOutRobotIsReferenced = 64;
    // 64 and -1 are the first values beyond each end of the channel range. With both set, the
    // cycle has to complete and the Running output, whose channel is still valid, has to keep its
    // level.
    StateSingleton::m_Instance.m_PLCOutFaultNumber = -1;
    Tick();
    EXPECT_TRUE(Output(RUNNING));
}

TEST_F(PLCInterfaceTest, InputsActOnRisingEdgesAfterTwoConnectedCycles)
{
    // An input high from the start acts only after it was low once.
    MakeRobot();
    // The setup is done by hand because MakePLCRobot runs a cycle with the inputs low. That cycle
    // would already supply the low level whose absence is tested here.
    Shown();
    StateSingleton::m_Instance.m_PLCInEnableNumber = ENABLE;
    StateSingleton::m_Instance.m_PLCInterfaceActive = true;
    calls->reportInputs = true;
    calls->SetInput(ENABLE, true);
    // With the motors reported as enabled the Enable input asks for a reset only, hence the single
    // "PLC: Reset" expected at the end.
    calls->motorsEnabled = 1;
    Tick(3);
    EXPECT_TRUE(PLCMessages().empty());
    calls->SetInput(ENABLE, false);
    Tick();
    calls->SetInput(ENABLE, true);
    // The input stays high for three cycles. An evaluation of the level instead of the edge would
    // show the message more than once.
    Tick(3);
    EXPECT_EQ(PLCMessages(), std::vector<std::string>{"PLC: Reset"}) << "one edge, one action";
}

// The same input has two meanings, chosen by the motor state the protocol double reports: motors
// on gives a reset only, motors off gives a reset followed by an enable.
TEST_F(PLCInterfaceTest, EnableResetsOrResetsAndEnables)
{
    MakePLCRobot(Options().Brake());
    calls->motorsEnabled = 1;
    LogCapture log;
    Press(ENABLE);
    // The cycle hands its message over: the main loop sends it.
    EXPECT_TRUE(PLCMessages(false).empty());
    EXPECT_EQ(PLCMessages(), std::vector<std::string>{"PLC: Reset"});
    EXPECT_TRUE(LogCapture::Contains(log.Take(), INFO, "PLCInterface: Reset"));
    EXPECT_EQ(calls->Count("EnableMotors(true)"), 0);
    // The reset has a cycle send the outputs with the brake applied ahead of its reset frames.
    auto names = CallNames();
    const auto reset = std::find(names.begin(), names.end(), "ResetError");
    ASSERT_NE(reset, names.end());
    const auto all = calls->Calls();
    // The full call list is searched again because the names alone don't carry the output bits
    // that were sent.
    const auto resetCall =
        std::find_if(all.begin(), all.end(), [](const auto& call) { return call.name == "ResetError"; });
    // A reverse iterator made from resetCall starts at the element just before it. The search
    // therefore runs backwards from the reset and finds the last outputs sent ahead of it, not
    // some earlier set.
    const auto sent = std::find_if(std::make_reverse_iterator(resetCall), all.rend(),
                                   [](const auto& call) { return call.name == "SetDigitalOutputs"; });
    ASSERT_NE(sent, all.rend());
    // Shifting by the brake's channel brings its bit to position 0. A 0 there means the brake is
    // applied, as its output is high only when released.
    EXPECT_FALSE((sent->outputs >> BRAKE) & 1u) << "brake low";

    // The first press left a ResetError in the list. Without clearing it, the order check below
    // could be met by that old reset.
    calls->Clear();
    calls->motorsEnabled = 0;
    Press(ENABLE);
    EXPECT_EQ(PLCMessages(), std::vector<std::string>{"PLC: Enable"});
    names = CallNames();
    const auto resetAgain = std::find(names.begin(), names.end(), "ResetError");
    const auto enable = std::find(names.begin(), names.end(), "EnableMotors(true)");
    ASSERT_NE(enable, names.end());
    // Both iterators point into `names`, so the comparison is one of order. If no reset was
    // recorded, resetAgain is names.end(), which is not less than `enable`, and the check fails as
    // well.
    EXPECT_LT(resetAgain, enable);
}

// Play and Pause both act as toggles on the run state. Play starts a stopped program and stops a
// running one; Pause pauses a running one, continues a paused one and leaves a stopped one alone.
// The presses walk through these states in turn, so each step relies on the one before.
TEST_F(PLCInterfaceTest, PlayPauseAndReference)
{
    MakePLCRobot();
    LoadWaitProgram();
    Press(PAUSE);
    EXPECT_TRUE(PLCMessages().empty()) << "pause on a stopped program does nothing";

    Press(PLAY);
    EXPECT_EQ(PLCMessages(), std::vector<std::string>{"PLC: Play"});
    EXPECT_TRUE(master->m_ipo.m_Running.load());
    Press(PAUSE);
    EXPECT_EQ(PLCMessages(), std::vector<std::string>{"PLC: Pause"});
    EXPECT_EQ(master->m_ipo.GetRunState(), IPO::PAUSED);
    Press(PAUSE);
    EXPECT_EQ(PLCMessages(), std::vector<std::string>{"PLC: Continue"});
    EXPECT_EQ(master->m_ipo.GetRunState(), IPO::RUNNING);
    Press(PLAY);
    EXPECT_EQ(PLCMessages(), std::vector<std::string>{"PLC: Stop"});
    EXPECT_EQ(master->m_ipo.GetRunState(), IPO::STOPPED);

    StateSingleton::m_Instance.m_PLCJointToRef[0] = 0;
    // The program is running when the reference input rises, so that the STOPPED state checked
    // below shows that the reference request has ended it.
    master->StartProgram();
    Tick();
    LogCapture log;
    // Drops the calls of the earlier presses, so the count of ReferenceSingleJoint below belongs
    // to this press alone.
    calls->Clear();
    Press(REFERENCE);
    EXPECT_EQ(PLCMessages(), std::vector<std::string>{"PLC: RefAll"});
    EXPECT_TRUE(LogCapture::Contains(log.Take(), INFO, "PLCInterface: Starting Reference All Joints"));
    EXPECT_EQ(master->m_ipo.GetRunState(), IPO::STOPPED);
    EXPECT_GE(calls->Count("ReferenceSingleJoint"), 1) << "the sequence runs";
}

// Each press of AltStart takes the next step that is still needed: reset and enable, then
// reference, then start. While the sequence runs it only says so, and with the program running it
// does nothing. AltStop goes the other way, from pause to stop to reset. The test sets the motor
// and referencing states between presses to move the walk along.
TEST_F(PLCInterfaceTest, AltStartAndAltStopWalkThroughTheirStates)
{
    MakePLCRobot();
    master->m_protocol->m_ReferencingMandatory = true;
    // With referencing mandatory and no axis referenced, AltStart on enabled motors has to choose
    // the reference sequence over the program start.
    for (unsigned k = 0; k < master->m_protocol->GetRobotAxisCount(); ++k)
        master->m_protocol->GetRobotAxis(k)->m_IsReferenced = false;
    // The sequence references A1, then waits 100 s for A2.
    StateSingleton::m_Instance.m_PLCJointToRef[0] = 0;
    StateSingleton::m_Instance.m_PLCJointToRef[1] = 1;
    StateSingleton::m_Instance.m_PLCRefDelay[0] = 0;
    StateSingleton::m_Instance.m_PLCRefDelay[1] = 100;
    LoadWaitProgram();

    calls->motorsEnabled = 0;
    Press(ALT_START);
    EXPECT_EQ(PLCMessages(), std::vector<std::string>{"PLC: Reset/Enable"});
    calls->motorsEnabled = 1;
    LogCapture log;
    Press(ALT_START);
    EXPECT_EQ(PLCMessages(), std::vector<std::string>{"PLC: RefAll"});
    EXPECT_TRUE(LogCapture::Contains(log.Take(), INFO, "PLCInterface: AltStart - RefAll"));
    // The next press is only meaningful while the sequence is still under way, which the long
    // delay before A2 ensures. Hence an ASSERT and not an EXPECT.
    ASSERT_TRUE(master->IsReferencingAll());
    Press(ALT_START);
    EXPECT_EQ(PLCMessages(), std::vector<std::string>{"RefAll already running"});

    // The sequence ends with a reset; the robot is referenced.
    master->Reset();
    master->EnableMotors(true);
    for (unsigned k = 0; k < master->m_protocol->GetRobotAxisCount(); ++k)
        master->m_protocol->GetRobotAxis(k)->m_IsReferenced = true;
    Tick();
    // The result is dropped on purpose: the call delivers and removes whatever messages are left,
    // so the next check sees only those of its own press.
    PLCMessages();
    Press(ALT_START);
    EXPECT_EQ(PLCMessages(), std::vector<std::string>{"PLC: Start"});
    EXPECT_EQ(master->m_ipo.GetRunState(), IPO::RUNNING);
    Press(ALT_START);
    EXPECT_TRUE(PLCMessages().empty()) << "running: nothing";

    log.Take();
    // The three presses are read back together, so the order of the messages shows the walk from
    // running to paused to stopped and then to the reset.
    Press(ALT_STOP);
    Press(ALT_STOP);
    Press(ALT_STOP);
    EXPECT_EQ(PLCMessages(), (std::vector<std::string>{"PLC: Pause", "PLC: Stop", "PLC: Reset"}));
    const auto texts = LogCapture::Texts(log.Take(), INFO);
    for (const char* text : {"PLCInterface: AltStop - Pause", "PLCInterface: AltStart - StopProgram",
                             "PLCInterface: AltStart - Reset"})
        EXPECT_NE(std::find(texts.begin(), texts.end(), text), texts.end()) << text;
}

// Outside simulation a detected emergency stop makes the six operating inputs log a refusal
// without showing a message. Shutdown passes this gate, but the cycle only leaves a request behind
// for others to carry out, so the cycle itself has to keep running afterwards.
TEST_F(PLCInterfaceTest, EmergencyStopRefusesAllButShutdownWhichOnlyPostsItsRequest)
{
    MakePLCRobot(Options().EStop());
    master->m_simulation = false; // the emergency-stop input is low: detected
    Tick();
    LogCapture log;
    for (const int channel : {ENABLE, PLAY, PAUSE, REFERENCE, ALT_START, ALT_STOP})
        Press(channel);
    // The refusals appear in the log only. A message shown here would mean that an action had been
    // announced despite the emergency stop.
    EXPECT_TRUE(PLCMessages().empty());
    const auto texts = LogCapture::Texts(log.Take(), INFO);
    for (const char* text :
         {"PLCInterface: Enable requested but E-Stop detected", "PLCInterface: Play requested but E-Stop detected",
          "PLCInterface: Pause requested but E-Stop detected",
          "PLCInterface: Reference all requested but E-Stop detected",
          "PLCInterface: AltStart requested but E-Stop detected",
          "PLCInterface: AltStop requested but E-Stop detected"})
        EXPECT_NE(std::find(texts.begin(), texts.end(), text), texts.end()) << text;

    Press(SHUTDOWN);
    EXPECT_EQ(PLCMessages(), std::vector<std::string>{"PLC: Shutdown"});
    EXPECT_TRUE(LogCapture::Contains(log.Take(), INFO, "PLCInterface: Shutting down the system"));
    const ShutdownRequest::Request request = ShutdownRequest::Pending();
    EXPECT_EQ(request.kind, ShutdownRequest::SYSTEM_SHUTDOWN);
    EXPECT_TRUE(request.writeConfiguration);
    // The cycle goes on: the next ticks still run and publish.
    const int before = master->m_statisticsCounter;
    Tick(2);
    // The counter rises by one for each cycle, so two ticks give exactly `before` + 2. A cycle
    // that stopped at the shutdown request would leave it behind.
    EXPECT_EQ(master->m_statisticsCounter, before + 2);

    // In simulation the gate lets them through.
    master->m_simulation = true;
    // The emergency-stop input has not changed; only the simulation flag has. No program is loaded
    // in this test, so the message is checked and not the run state.
    Press(PLAY);
    EXPECT_EQ(PLCMessages(), std::vector<std::string>{"PLC: Play"});
}

TEST_F(PLCInterfaceTest, BusyModuleListsDelayTheInputsWithoutLosingTheEdge)
{
    MakePLCRobot();
    LoadWaitProgram();
    // The input rises before any cycle has seen it, so the first cycle to meet this edge is the
    // one that finds the module lists locked.
    calls->SetInput(PLAY, true);
    {
        // The lock is taken on another thread because the test thread is the cycle thread. It is
        // held until the block ends, and the Tick inside has to return without waiting for it.
        const ThreadHold modules([&](const ThreadHold::Keep& keep) {
            const auto lock = master->m_protocol->LockModules();
            keep();
        });
        Tick();
        EXPECT_TRUE(PLCMessages().empty());
    }
    // The input is still high. The edge is found now only because the skipped cycle did not store
    // the high level as the last one seen.
    Tick();
    EXPECT_EQ(PLCMessages(), std::vector<std::string>{"PLC: Play"});
}

// Covers the triggers held by the master, which load and start a program when their signal rises.
// They work apart from the interface's own inputs, so no test here sets m_PLCInterfaceActive.
class PLCTriggerCycleTest : public OperationsTest {
protected:
    // The `enum` keyword is needed because PLCInterfaceTrigger also has a data member called
    // SignalType, which hides the type of that name. The target comes last here to allow a
    // default, whereas the constructor takes it before the file name.
    void Add(bool active, enum PLCInterfaceTrigger::SignalType type, int channel, const std::string& file,
             enum PLCInterfaceTrigger::TargetType target = PLCInterfaceTrigger::Program)
    {
        master->AddPLCTrigger(PLCInterfaceTrigger(active, type, channel, target, file));
    }
};

TEST_F(PLCTriggerCycleTest, ARisingSignalStartsTheProgramOnce)
{
    MakeRobot();
    WriteProgram("wait.xml", LONG_WAIT);
    calls->reportInputs = true;
    Add(true, PLCInterfaceTrigger::DIn, 3, "wait.xml");
    Add(true, PLCInterfaceTrigger::GSig, 120, "wait.xml"); // deactivated by its channel
    Add(true, PLCInterfaceTrigger::DIn, 4, "mission.xml", PLCInterfaceTrigger::Mission);
    LogCapture log;
    // A new trigger takes its last level as high, so it needs one cycle with the input low before
    // a rise counts as an edge. Without this Tick the signals set next would start nothing.
    Tick(); // the last levels start high
    calls->SetInput(3, true);
    calls->SetInput(4, true);
    Tick(3);
    const auto entries = log.Take();
    EXPECT_EQ(LogCapture::Count(entries, INFO, "RobotMaster: PLC-Interface - Trigger 0 detected!"), 1);
    // The refused trigger keeps its place in the storage, which is why the mission trigger is
    // number 2 in the log and not number 1.
    EXPECT_EQ(LogCapture::Count(entries, INFO, "RobotMaster: PLC-Interface - Trigger 1 detected!"), 0);
    EXPECT_EQ(LogCapture::Count(entries, INFO, "RobotMaster: PLC-Interface - Trigger 2 detected!"), 1);
    // Loading and starting is not finished when the cycle returns, so the run state is waited for
    // and not checked at once.
    EXPECT_TRUE(WaitUntil([&] { return master->m_ipo.GetRunState() == IPO::RUNNING; }));

    // The interface need not be active; a refused file name starts nothing.
    master->StopProgram(IPO::USER);
    master->ClearPLCTriggers();
    Add(true, PLCInterfaceTrigger::GSig, 7, "../x.xml");
    Tick();
    // One cycle with the signal low and one with it high form the edge. Setting both levels
    // without a Tick between them would hide the low level from the trigger.
    master->SetGlobalSignal(7, false);
    Tick();
    master->SetGlobalSignal(7, true);
    Tick();
    EXPECT_TRUE(WaitUntil([&] {
        return LogCapture::Contains(log.Take(), ERROR, "RobotMaster: Could not load program '../x.xml'");
    }));
    EXPECT_EQ(master->m_ipo.GetRunState(), IPO::STOPPED);
}

// A trigger's program replaces the program that runs only once it has
// loaded: a file that does not parse, or none, leaves that program running,
// loaded and named (the interpreter says why); one that loads stops it as a
// stop does (its EXECEND) and runs in its place.
TEST_F(PLCTriggerCycleTest, ATriggerProgramReplacesTheRunningProgramOnlyOnceItHasLoaded)
{
    MakeRobot();
    WriteProgram("pa.xml", LONG_WAIT);
    WriteProgram("pb.xml", LONG_WAIT);
    // The tags are left open, so this file exists but can't be parsed. "nosuch.xml" is never
    // written and covers the missing file.
    tmp.Write("Data/Programs/broken.xml", "<Program><Wait");
    ResultEvents::Clear();
    master->m_ipo.m_ResultCallback = &ResultEvents::Record;
    ASSERT_EQ(master->LoadProgram("pa.xml", Velkor::RobotMaster::LoadWait::UntilEnded),
              Velkor::RobotMaster::ProgramLoad::Loaded);
    ASSERT_TRUE(master->StartProgram());
    const std::vector<std::string> files{"broken.xml", "nosuch.xml", "pb.xml"};
    // Each file gets its own signal, numbered from 1: "broken.xml" on 1, "nosuch.xml" on 2,
    // "pb.xml" on 3. A pass of the loop below raises one signal and so fires one trigger.
    for (std::size_t i = 0; i < files.size(); ++i)
        Add(true, PLCInterfaceTrigger::GSig, static_cast<int>(i) + 1, files[i]);
    Tick(); // the last levels start high
    for (std::size_t i = 0; i < files.size(); ++i) {
        SCOPED_TRACE(files[i]);
        ShownMessages shown;
        const int signal = static_cast<int>(i) + 1;
        master->SetGlobalSignal(signal, false);
        Tick();
        master->SetGlobalSignal(signal, true);
        Tick();
        // The flag is cleared once the load has ended, whether it succeeded or not. Checking the
        // run state earlier could pass merely because the load was still going on.
        ASSERT_TRUE(WaitUntil([&] { return !master->m_loadAndStartPending.load(); }));
        Tick();
        const std::vector<std::string> messages = shown.Take();
        // The valid file comes last and has the opposite outcome, so it leaves the loop and is
        // checked below. The checks that follow here apply to the two failing files only.
        if (files[i] == "pb.xml")
            break;
        EXPECT_NE(std::find(messages.begin(), messages.end(), "Error in loading"), messages.end())
            << testing::PrintToString(messages);
        EXPECT_EQ(master->m_ipo.GetRunState(), IPO::RUNNING);
        EXPECT_EQ(master->m_ipo.getMainProgramFile(), "pa.xml");
        EXPECT_EQ(ResultEvents::Texts(Velkor::EXECEND), std::vector<std::string>{});
    }
    // Exactly one end event for the whole test: the failed loads reported none, and the successful
    // one ended "pa.xml" once.
    EXPECT_EQ(ResultEvents::Texts(Velkor::EXECEND), std::vector<std::string>{"USER"});
    EXPECT_EQ(master->m_ipo.GetRunState(), IPO::RUNNING);
    EXPECT_EQ(master->m_ipo.getMainProgramFile(), "pb.xml");
    // The callback is removed before the static event list is cleared, so that nothing recorded
    // afterwards reaches the next test.
    master->m_ipo.m_ResultCallback = nullptr;
    ResultEvents::Clear();
}

TEST_F(PLCTriggerCycleTest, AnInvalidChannelIsReportedOnceThenCountedAndABusyStorageKeepsTheEdge)
{
    MakeRobot();
    WriteProgram("wait.xml", LONG_WAIT);
    Add(true, PLCInterfaceTrigger::DIn, 2, "wait.xml");
    {
        const std::lock_guard lock(master->m_plcTriggerMutex);
        // Written straight into the storage because the constructor deactivates a trigger whose
        // digital input is beyond 63. Only this way does an active trigger with channel 70 reach
        // the cycle.
        master->m_plcTriggers[0].Channel = 70; // as a CRI client could leave it
    }
    LogCapture log;
    Tick(50);
    int infos = 0;
    for (const auto& text : LogCapture::Texts(log.Take(), INFO))
        infos += text.find("Trigger 0") != std::string::npos && text.find("70") != std::string::npos ? 1 : 0;
    EXPECT_EQ(infos, 1) << "said once, then counted";

    {
        const std::lock_guard lock(master->m_plcTriggerMutex);
        master->m_plcTriggers[0].Channel = 2;
    }
    master->SetSimulatedDIn(2, false);
    Tick();
    // The low level has been seen by the cycle before this, so the edge is now due. The next Tick
    // would normally report it, but finds the storage locked.
    master->SetSimulatedDIn(2, true);
    {
        const ThreadHold client([&](const ThreadHold::Keep& keep) {
            const std::lock_guard lock(master->m_plcTriggerMutex);
            keep();
        });
        Tick(); // the storage is busy: skipped, level kept
    }
    // Take() also empties the log, so the count after the next Tick covers that cycle alone.
    EXPECT_EQ(LogCapture::Count(log.Take(), INFO, "RobotMaster: PLC-Interface - Trigger 0 detected!"), 0);
    Tick();
    EXPECT_EQ(LogCapture::Count(log.Take(), INFO, "RobotMaster: PLC-Interface - Trigger 0 detected!"), 1);
}

} // namespace
