// The cycle's supervision: operation modes, the reaction to a new error
// text, the statistics every 50th cycle and the position log. The test
// thread is the cycle thread; the clock moves by hand.
#include <array>
#include <cstdio>
#include <chrono>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "OperationsTestSupport.h"
#include "foundation/FormatBounded.h"
#include "foundation/SystemSupport.h"
#include "foundation/SystemVar.h"
#include "support/BoundedThread.h"
#include "support/RunProgram.h"

namespace {

using namespace VelkorTest;
using namespace std::chrono_literals;
using Velkor::DOutTargetState;
using Velkor::RobotMaster;
using Velkor::StateSingleton;
using Velkor::SystemVar;
using Velkor::Logging::INFO;

class SupervisionTest : public OperationsTest {
protected:
    void SetUp() override
    {
        OperationsTest::SetUp();
        ManualClock::Install();
    }

    // A reference-all sequence that waits 100 s for its first joint.
    void HoldSequenceRunning()
    {
        StateSingleton::m_Instance.m_PLCJointToRef[0] = 0;
        StateSingleton::m_Instance.m_PLCRefDelay[0] = 100;
        master->m_referencingAllStepTime = StateSingleton::m_Instance.Now();
        master->m_referencingAllJoint = 0;
        master->m_referencingAll = RobotMaster::REFERENCING_ALL_RUNNING;
    }

    int LogCount(const std::string& text) { return LogCapture::Count(log.Take(), INFO, text); }

    LogCapture log;
};

TEST_F(SupervisionTest, OperationModesFollowTheirInputsAndLogEachChangeOnce)
{
    MakeRobot();
    calls->reportInputs = true;
    master->m_opModesActive = true;
    master->m_opModeDInAuto = 4;
    master->m_opModeDInEnableManualMotion = 5;
    master->m_ipo.SetVelocityLimit(7.0);
    master->m_moveToIpo.SetVelocityLimit(7.0);
    log.Take();
    Tick(2);
    EXPECT_TRUE(LogCapture::Texts(log.Take(), INFO).empty()) << "no motion from the start: no change";

    const std::string notLimited = "Operation mode changed to not limited";
    const std::string limited = "Operation mode changed to velocity limited (250.0 mm/s)";
    const std::string noMotion = "Operation mode changed to no motion";
    calls->SetInput(4, true);
    calls->SetInput(5, true);
    Tick(2);
    EXPECT_EQ(LogCount(notLimited), 1);
    EXPECT_EQ(master->m_opMode.load(), 0);
    EXPECT_EQ(master->m_ipo.m_VelocityLimit, -1.0);
    EXPECT_EQ(master->m_moveToIpo.m_VelocityLimit, -1.0);

    calls->SetInput(4, false);
    Tick(2);
    EXPECT_EQ(LogCount(limited), 1);
    EXPECT_EQ(master->m_ipo.m_VelocityLimit, 250.0);
    EXPECT_EQ(master->m_moveToIpo.m_VelocityLimit, 250.0);

    calls->SetInput(5, false);
    Tick(); // the cycle acts on the inputs it read in the previous one
    const auto joints = master->m_state.jointsSetPoint;
    master->SetJogValues({50, 0, 0, 0, 0, 0, 0, 0, 0});
    Tick(3);
    EXPECT_EQ(LogCount(noMotion), 1);
    EXPECT_EQ(master->m_ipo.m_VelocityLimit, 250.0) << "no motion keeps the limit";
    EXPECT_EQ(master->m_state.jointsSetPoint, joints) << "no set-point";

    // Both inputs unconfigured: limited; automatic 100, manual unconfigured: no
    // motion.
    master->m_opModeDInAuto = -1;
    master->m_opModeDInEnableManualMotion = -1;
    Tick();
    EXPECT_EQ(master->m_opMode.load(), 1);
    master->m_opModeDInAuto = 100;
    Tick();
    EXPECT_EQ(master->m_opMode.load(), 2);
    EXPECT_EQ(LogCount(noMotion), 1);

    // A change while the joints are referenced resets the robot.
    HoldSequenceRunning();
    calls->Clear();
    master->m_opModeDInAuto = 4;
    calls->SetInput(4, true);
    Tick(2);
    ASSERT_TRUE(TickUntilCycleOperationsRun());
    EXPECT_EQ(LogCount("Resetting since operation mode changed while referencing "
                       "is in progress"),
              1);
    EXPECT_EQ(calls->Count("ResetError"), 1);
    EXPECT_FALSE(master->IsReferencingAll());
}

TEST_F(SupervisionTest, ALagErrorWhileReferencingCountsOnlyIfItOutlastsIt)
{
    MakeRobot();
    master->m_dOutOnError[20] = DOutTargetState::True;
    HoldSequenceRunning();
    const std::string resetLine = "RobotMaster: Resetting DOuts on error (main "
                                  "loop), error state: _MNE_LAG";
    record->InjectError("_MNE_LAG");
    Tick(3);
    EXPECT_FALSE(Output(20));
    EXPECT_EQ(LogCount(resetLine), 0);

    master->m_referencingAll = RobotMaster::REFERENCING_ALL_IDLE;
    Tick(3);
    EXPECT_TRUE(Output(20));
    EXPECT_EQ(LogCount(resetLine), 1);
}

TEST_F(SupervisionTest, NewErrorTextsOutsideTheListResetTheOutputsOnce)
{
    MakeRobot(Options().Brake());
    master->m_dOutOnError[20] = DOutTargetState::True;
    const struct {
        const char* text;
        bool resets;
    } cases[] = {{"switched_on", false}, {"_MNE", false}, {"Homing", false}, {"MNE", true}, {"_MNE_LAG", true}};
    // Each text arises while the motors are on, which stops motion until a
    // Reset: the stop of the case before is cleared by one.
    for (const auto& c : cases) {
        ASSERT_TRUE(master->Reset());
        master->m_state.digitalOutputs[20] = false;
        master->m_state.digitalOutputs[BRAKE] = true;
        master->m_referencingAll = RobotMaster::REFERENCING_ALL_IDLE;
        record->InjectError("NoError");
        Tick(2);
        HoldSequenceRunning();
        if (c.resets)
            master->m_referencingAll = RobotMaster::REFERENCING_ALL_IDLE; // "_MNE_LAG" counts outside
                                                                          // referencing
        log.Take();
        record->InjectError(c.text);
        Tick(3);
        const std::string line = std::string("RobotMaster: Resetting DOuts on "
                                             "error (main loop), error state: ") +
            c.text;
        EXPECT_EQ(LogCount(line), c.resets ? 1 : 0) << c.text;
        EXPECT_EQ(Output(20), c.resets) << c.text;
        EXPECT_EQ(Output(BRAKE), !c.resets) << c.text << ": the brake applied";
    }

    // Any other text ends a running sequence.
    ASSERT_TRUE(master->Reset());
    record->InjectError("NoError");
    Tick(2);
    HoldSequenceRunning();
    record->InjectError("_ERROR_X");
    Tick(2);
    EXPECT_FALSE(master->IsReferencingAll());
}

class StatisticsTest : public SupervisionTest {
protected:
    // The 50th cycle: the statistics run.
    void Run()
    {
        master->m_statisticsCounter = 49;
        Tick();
    }
    // Moves A1 by setting the kinematic's joints, which the cycle reads back.
    void MoveA1(float value)
    {
        std::array<float, 9> joints = START;
        joints[0] = value;
        master->m_state.jointsSetPoint = joints;
        {
            const std::lock_guard lock(master->m_kinematicMutex);
            master->m_kinematic->SetJoints(joints, true);
        }
    }
    static long long Ms(SystemVar var)
    {
        StateSingleton& s = StateSingleton::m_Instance;
        switch (var) {
        case SystemVar::UpTimeComplete:
            return s.GetSystemVar(var) * 60000LL + s.m_MsUpTimeComplete.load();
        case SystemVar::UpTimeEnabled:
            return s.GetSystemVar(var) * 60000LL + s.m_MsUpTimeEnabled.load();
        default:
            return s.GetSystemVar(var) * 60000LL + s.m_MsUpTimeMotion.load();
        }
    }
    struct Counters {
        long long complete, enabled, motion;
        int changes;
    };
    static Counters Now()
    {
        return {Ms(SystemVar::UpTimeComplete), Ms(SystemVar::UpTimeEnabled), Ms(SystemVar::UpTimeMotion),
                StateSingleton::m_Instance.GetSystemVar(SystemVar::JointDirChangesJ1)};
    }
};

TEST_F(StatisticsTest, UpTimesAndDirectionChangesGrowFromTheSecondRun)
{
    MakeRobot();
    record->InjectError("NoError");
    MoveA1(0.0f);
    Tick();
    Counters before = Now();
    Run(); // the first run only takes the time
    Counters after = Now();
    EXPECT_EQ(after.complete, before.complete);
    EXPECT_EQ(after.enabled, before.enabled);

    // A baseline run, then no motion: complete and enabled time only.
    ManualClock::Advance(10s);
    Run();
    before = Now();
    ManualClock::Advance(10s);
    Run();
    after = Now();
    EXPECT_EQ(after.complete - before.complete, 10000);
    EXPECT_EQ(after.enabled - before.enabled, 10000);
    EXPECT_EQ(after.motion, before.motion);

    // Up by 0.5 (a change of direction from rest), down by 0.3 (one more), an
    // oscillation of 0.05 (none).
    const struct {
        float a1;
        int changes;
        bool motion;
    } steps[] = {{0.5f, 1, true}, {0.2f, 1, true}, {0.25f, 0, false}, {0.2f, 0, false}, {0.25f, 0, false}};
    for (const auto& step : steps) {
        MoveA1(step.a1);
        Tick();
        before = Now();
        ManualClock::Advance(1s);
        Run();
        after = Now();
        EXPECT_EQ(after.changes - before.changes, step.changes) << step.a1;
        EXPECT_EQ(after.motion - before.motion, step.motion ? 1000 : 0) << step.a1;
    }

    // A disabled robot: complete time only; a gap over 50 s: nothing.
    record->InjectError("switched_on");
    Tick();
    before = Now();
    ManualClock::Advance(2s);
    Run();
    after = Now();
    EXPECT_EQ(after.complete - before.complete, 2000);
    EXPECT_EQ(after.enabled, before.enabled);
    ManualClock::Advance(50s);
    Run();
    EXPECT_EQ(Now().complete, after.complete);
}

TEST_F(StatisticsTest, LoadAndTemperatureComeWithTheRun)
{
    MakeRobot(Options().CycleTime(10));
    const auto temperature = tmp.Write("temp", "42500\n");
    Velkor::Hardware::SystemSupport::SetSources(Velkor::Hardware::SystemSupport::ISSUE_PATH, temperature.string(),
                                                nullptr);
    Velkor::Hardware::SystemSupport::RefreshCPUTemperature();
    Velkor::Hardware::SystemSupport::ResetSources();
    Run();
    ManualClock::Advance(1s);
    master->m_cycleBusyTime = 25000.0f; // µs the last 50 cycles worked
    Run();
    EXPECT_FLOAT_EQ(master->m_cycleLoad.load(), 25000.0f / (50000.0f * 10.0f));
    EXPECT_FLOAT_EQ(master->m_state.cpuTemperature, 42.5f);
    EXPECT_EQ(master->m_cycleBusyTime, 0.0f);
    Velkor::Hardware::SystemSupport::RefreshCPUTemperature();
}

class PositionLogTest : public SupervisionTest {
protected:
    std::vector<std::string> Lines()
    {
        std::istringstream in(TempDir::Read(file));
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }
    static int Fields(const std::string& line)
    {
        int fields = 1;
        for (const char c : line)
            fields += c == ';' ? 1 : 0;
        return fields;
    }
    std::filesystem::path file = tmp / "positionLog.csv";
};

TEST_F(PositionLogTest, EachStartWritesAFreshFileFromTimeZero)
{
    MakeRobot();
    master->m_positionLogFile = file.string();
    Tick();
    EXPECT_FALSE(std::filesystem::exists(file));

    master->StartPositionLogging();
    Tick();
    ManualClock::Advance(2500ms);
    Tick();
    // The writer thread writes the lines while the log runs.
    ASSERT_TRUE(WaitUntil([&] { return Lines().size() == 3; })) << TempDir::Read(file);
    std::vector<std::string> lines = Lines();
    EXPECT_EQ(lines[0],
              "time (s);X (mm);Y (mm);Z (mm);A (degrees);B (degrees);C "
              "(degrees);A1 target;A1 actual;"
              "A2 target;A2 actual;A3 target;A3 actual;A4 target;A4 "
              "actual;A5 target;A5 actual;"
              "A6 target;A6 actual");
    EXPECT_EQ(lines[1].rfind("0,000000;", 0), 0u) << lines[1];
    EXPECT_EQ(Fields(lines[1]), 19);
    // The second line: 2.5 s, then X of the pose the cycle logged, with a decimal
    // comma.
    std::string x = StringUtils::FormatBounded(64, "%f", static_cast<double>(master->m_state.pose.GetTranslation().x));
    Velkor::Logging::CSVLogger::ReplaceDecimalSeparator(x, ',');
    EXPECT_EQ(lines[2].rfind("2,500000;" + x + ";", 0), 0u) << lines[2];
    EXPECT_EQ(lines[2].find('.'), std::string::npos);

    master->StopPositionLogging();
    EXPECT_FALSE(master->m_positionLogger.IsOpen());
    Tick();
    EXPECT_EQ(Lines().size(), 3u);

    // Two starts in a row: a fresh file at time 0.
    master->StartPositionLogging();
    Tick();
    ManualClock::Advance(1s);
    master->StartPositionLogging();
    Tick();
    master->StopPositionLogging();
    lines = Lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1].rfind("0,000000;", 0), 0u) << lines[1];
}

// Each log holds a header and one line per tick, in order, 10 ms apart: more
// ticks than the ring holds, so the writer must keep up (a line it had no
// room for is counted, never silently lost); a stop right after a tick still
// ends the file with that tick's line.
TEST_F(PositionLogTest, EveryTakenLineReachesTheFileInOrder)
{
    MakeRobot();
    master->m_positionLogFile = file.string();
    for (const int ticks : {1, 7, 3000}) {
        SCOPED_TRACE(ticks);
        log.Take();
        master->StartPositionLogging();
        for (int i = 0; i < ticks; ++i) {
            Tick();
            ManualClock::Advance(10ms);
        }
        master->StopPositionLogging();

        std::size_t dropped = 0;
        for (const std::string& warning : log.Texts(Velkor::Logging::WARN)) {
            if (warning.find("position log") != std::string::npos) {
                EXPECT_EQ(std::sscanf(warning.c_str(), "RobotMaster: %zu position log lines dropped", &dropped), 1)
                    << warning;
            }
        }
        const std::vector<std::string> lines = Lines();
        ASSERT_EQ(lines.size() + dropped, static_cast<std::size_t>(ticks) + 1);
        EXPECT_EQ(lines[0].rfind("time (s);X (mm);", 0), 0u);
        EXPECT_EQ(lines[1].rfind("0,000000;", 0), 0u) << lines[1];
        long last = -1;
        for (std::size_t i = 1; i < lines.size(); ++i) {
            ASSERT_EQ(Fields(lines[i]), 19) << lines[i];
            int seconds = 0;
            int micro = 0;
            ASSERT_EQ(std::sscanf(lines[i].c_str(), "%d,%6d;", &seconds, &micro), 2) << lines[i];
            const long time = seconds * 1'000'000L + micro;
            EXPECT_EQ(time % 10'000, 0) << lines[i];
            ASSERT_GT(time, last) << lines[i];
            last = time;
        }
    }
}

// While the writer cannot write (another thread holds the file), the ring
// fills: the lines it had no room for are counted in one WARN at the stop,
// and every line it held is written.
TEST_F(PositionLogTest, LinesTheRingHadNoRoomForAreCounted)
{
    MakeRobot();
    master->m_positionLogFile = file.string();
    constexpr std::size_t ticks = RobotMaster::POSITION_LOG_CAPACITY + 50;
    {
        const std::unique_lock held(master->m_positionLogger.GetMutex());
        master->StartPositionLogging();
        for (std::size_t i = 0; i < ticks; ++i) {
            Tick();
            ManualClock::Advance(10ms);
        }
    }
    master->StopPositionLogging();

    std::vector<std::string> warnings;
    for (const std::string& warning : log.Texts(Velkor::Logging::WARN))
        if (warning.find("position log") != std::string::npos)
            warnings.push_back(warning);
    ASSERT_EQ(warnings.size(), 1u);
    std::size_t dropped = 0;
    ASSERT_EQ(std::sscanf(warnings[0].c_str(),
                          "RobotMaster: %zu position log lines dropped, the log writer fell behind", &dropped),
              1)
        << warnings[0];
    // One more line fits when the writer took the first off the ring before the ring filled.
    EXPECT_GE(dropped, 49u);
    EXPECT_LE(dropped, 50u);
    EXPECT_EQ(Lines().size() + dropped, ticks + 1);
}

} // namespace

namespace {

// Clients change the triggers, reference and switch the position log while
// the timer runs the cycle with the PLC interface, two triggers and the
// operation modes active.
TEST_F(SupervisionTest, TriggersReferencingAndLogChangeWhileTheTimerRuns)
{
    MakeRobot();
    StateSingleton& s = StateSingleton::m_Instance;
    s.m_PLCInEnableNumber = 10;
    s.m_PLCOutNoFaultNumber = 20;
    s.m_PLCInterfaceActive = true;
    master->m_opModesActive = true;
    master->m_opModeDInAuto = 4;
    master->m_positionLogFile = (tmp / "positionLog.csv").string();
    WriteProgram("wait.xml", LONG_WAIT);
    using Trigger = Velkor::PLCTrigger::PLCInterfaceTrigger;

    const int before = calls->Count("SetJoints");
    StartTimer();
    ASSERT_TRUE(WaitUntil([&] { return calls->Count("SetJoints") >= before + 3; }));

    std::atomic<bool> stop{false};
    std::atomic<int> clientRounds{0};
    std::atomic<int> operationRounds{0};
    VelkorTest::BoundedThread client([&] {
        for (bool high = false; !stop; high = !high) {
            master->ClearPLCTriggers();
            master->AddPLCTrigger(Trigger(true, Trigger::DIn, 3, Trigger::Program, "wait.xml"));
            master->AddPLCTrigger(Trigger(true, Trigger::GSig, 5, Trigger::Mission, "m.xml"));
            master->SetGlobalSignal(5, high);
            ++clientRounds;
            std::this_thread::sleep_for(1ms);
        }
    });
    VelkorTest::BoundedThread operations([&] {
        while (!stop) {
            master->ReferenceAllJoints(false);
            master->StartPositionLogging();
            std::this_thread::sleep_for(5ms);
            master->StopPositionLogging();
            ++operationRounds;
        }
    });
    // Rounds of both beside a running timer, as many as about a second gives
    // an idle machine (no timing is checked).
    const int ticks = calls->Count("SetJoints");
    EXPECT_TRUE(WaitUntil(
        [&] {
            return clientRounds.load() >= 500 && operationRounds.load() >= 100 &&
                   calls->Count("SetJoints") >= ticks + 100;
        },
        120s));
    stop = true;
    client.join();
    operations.join();

    EXPECT_EQ(master->GetPLCTriggers().size(), 2u);
    const int after = calls->Count("SetJoints");
    EXPECT_TRUE(WaitUntil([&] { return calls->Count("SetJoints") > after; })) << "the cycle still runs";
}

} // namespace

namespace {

// The helper program replaces operator new to count.
TEST(PLCCycleAllocationTest, TheSteadyCycleWithPLCTriggersAndOperationModesAllocatesNothing)
{
    const TempDir dir;
    const ProgramResult run = RunProgram("plc_cycle_alloc_check", {}, dir.Path());
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
}

TEST(PLCCycleAllocationTest, TheSteadyCycleWithThePositionLogOnAllocatesNothing)
{
    const TempDir dir;
    const ProgramResult run = RunProgram("plc_cycle_alloc_check", {"--position-log"}, dir.Path());
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
}

} // namespace
