// The cycle step with the real path generator, the six-axis arm's kinematic
// and programs read by the loader.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "IpoPathTestSupport.h"
#include "IpoStepTestSupport.h"
#include "kinematics/CreateKinematic.h"
#include "path/PathGenerator.h"
#include "programs/CommandSetVelocity.h"
#include "programs/CommandStop.h"
#include "programs/CommandStoreData.h"
#include "programs/CommandWait.h"
#include "programs/CycleThread.h"
#include "support/LogCapture.h"
#include "support/RobotIniFixtures.h"
#include "support/WaitUntil.h"

namespace {

using namespace ProgramsTest;
using Velkor::EXECACK;
using Velkor::EXECEND;
using Velkor::EXECERROR;
using Velkor::Logging::ERROR;
using Velkor::Logging::INFO;
using Velkor::Programs::CommandSetVelocity;
using Velkor::Programs::CommandStop;
using Velkor::Programs::CommandStoreData;
using Velkor::Programs::CommandWait;
using Velkor::Programs::CycleThread;
using Velkor::Programs::PathGenerator;
using VelkorTest::LogCapture;
using VelkorTest::WaitUntil;

TEST_F(IpoPathTest, MotionFollowsThePathAtTheOverrideAndWritesTheSetPoint)
{
    LoadThreeJoints();
    ipo->Start();
    TakeEvents();
    {
        // While the plan waits for the generator, no set-point is written.
        const std::lock_guard hold(Generator().mutex);
        for (int i = 0; i < 5; ++i) {
            EXPECT_EQ(Step(), 0);
            EXPECT_TRUE(Generator().computing.load());
            EXPECT_FALSE(Generator().pathAvailable.load());
            EXPECT_EQ(state.jointsSetPoint, START);
        }
        EXPECT_EQ(ipo->m_PathStartCommand, 0);
    }
    ASSERT_TRUE(WaitUntil([&] { return !Generator().computing.load(); }));
    ASSERT_TRUE(Generator().pathAvailable.load());

    // The target runs ahead of the reached time by cycle x override.
    struct Phase {
        float overridePercent;
        std::int64_t stepUs;
    };
    const std::vector<Phase> phases = {{50.0f, 2000},
                                       {100.0f, 4000},
                                       {-5.0f, 0},
                                       {std::numeric_limits<float>::quiet_NaN(), 0},
                                       {std::numeric_limits<float>::infinity(), 0},
                                       {100.0f, 4000}};
    for (const Phase& phase : phases) {
        SCOPED_TRACE(phase.overridePercent);
        for (int i = 0; i < 10; ++i) {
            const std::int64_t target = ipo->m_PathTimeTargetUs;
            Step(phase.overridePercent);
            EXPECT_EQ(ipo->m_PathTimeUs, target); // no velocity limit: the target is reached
            EXPECT_EQ(ipo->m_PathTimeTargetUs - ipo->m_PathTimeUs, phase.stepUs);
        }
    }
    EXPECT_GT(state.jointsSetPoint[0], 0.0f);
    EXPECT_LT(state.jointsSetPoint[0], 10.0f);

    for (int i = 0; i < 100000 && ipo->GetRunState() == IPO::RUNNING; ++i)
        Step();
    EXPECT_EQ(ipo->GetRunState(), IPO::STOPPED);
    EXPECT_NEAR(state.jointsSetPoint[0], 30.0f, 1e-3);
    EXPECT_EQ(TakeEvents(), (std::vector<IpoEvent>{{EXECACK, 1, 0, "joints.xml", ""},
                                                  {EXECACK, 2, 0, "joints.xml", ""},
                                                  {EXECEND, -1, 0, "joints.xml", "PLAN"}}));
}

TEST_F(IpoPathTest, PathGeneratorErrorArrivesAtOnceAndStopsAtTheNextStep)
{
    auto failing = std::make_shared<ScriptedCommand>("CommandJoint", Command::JointSpace);
    failing->targetThrowText = "target out of reach";
    AddProgram(*ipo, "main.xml", {failing});
    ipo->Start();
    TakeEvents();
    StepAndWaitForThePlan();
    EXPECT_EQ(TakeEvents(),
              (std::vector<IpoEvent>{{EXECERROR, 0, 0, "main.xml", "PathGen ERROR: target out of reach"}}));
    EXPECT_TRUE(Generator().pathError.load());
    EXPECT_TRUE(errorCalls.empty());

    // The stop sends no second EXECERROR: one failure, one report.
    Step();
    EXPECT_TRUE(TakeEvents().empty());
    EXPECT_EQ(errorCalls, (std::vector<IpoErrorCall>{{ipo.get(), true}}));
    EXPECT_EQ(ipo->GetRunState(), IPO::STOPPED);
    EXPECT_EQ(ipo->m_LastStopReason, IPO::PATHGEN_ERROR);
    EXPECT_FALSE(Generator().pathError.load());
}

TEST_F(IpoPathTest, ReadersNeverMakeTheStepSkipButAChangerDoes)
{
    LoadThreeJoints();
    ipo->Start();
    StepAndWaitForThePlan();
    Step(); // the path's start: its first target is time 0

    std::atomic<bool> done{false};
    std::atomic<int> reads{0};
    std::thread reader([&] {
        while (!done.load()) {
            ipo->IsProgramLoaded();
            ipo->getMainProgramFile();
            ipo->getActiveProgramFile();
            ipo->getActiveProgramCommandCount();
            ipo->getCurrentCommand();
            reads.fetch_add(1);
        }
    });
    std::int64_t reached = ipo->m_PathTimeUs;
    for (int i = 0; i < 200; ++i) {
        // The reader reads between any two steps, and mostly during them.
        const int seen = reads.load();
        ASSERT_TRUE(WaitUntil([&] { return reads.load() > seen; }));
        Step();
        ASSERT_GT(ipo->m_PathTimeUs, reached) << "step " << i;
        reached = ipo->m_PathTimeUs;
    }
    done = true;
    reader.join();

    // A changer holds the list: the step returns at once and changes nothing.
    std::atomic<bool> holding{false};
    std::atomic<bool> release{false};
    std::thread changer([&] {
        const std::unique_lock list(ipo->m_ProgramMutex);
        holding = true;
        while (!release.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    ASSERT_TRUE(WaitUntil([&] { return holding.load(); }));
    const DataTypes::RobotState before = state;
    const std::int64_t target = ipo->m_PathTimeTargetUs;
    const int current = ipo->getCurrentCommand();
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(Step(), 0);
    EXPECT_EQ(ipo->m_PathTimeUs, reached);
    EXPECT_EQ(ipo->m_PathTimeTargetUs, target);
    EXPECT_EQ(ipo->getCurrentCommand(), current);
    EXPECT_EQ(state.jointsSetPoint, before.jointsSetPoint);
    release = true;
    changer.join();
    Step();
    EXPECT_GT(ipo->m_PathTimeUs, reached);
}

TEST_F(IpoPathTest, BesideAnAppendThePathGoesOnAndWhatNeedsTheListFollowsAfter)
{
    // The three joints from start to end; with `held`, an appending changer
    // holds the list from the path's second step until `heldSteps` are made.
    const auto run = [&](bool held, std::size_t heldSteps) {
        state.jointsSetPoint = START;
        LoadThreeJoints();
        ipo->Start();
        TakeEvents();
        StepAndWaitForThePlan();
        // The path's first step: from here on the path is being followed.
        std::vector<std::array<float, 9>> setPoints;
        Step();
        setPoints.push_back(state.jointsSetPoint);
        std::promise<void> holding, release;
        std::thread appender;
        if (held) {
            appender = std::thread([&] {
                ipo->m_ProgramMutex.LockForAppend();
                holding.set_value();
                release.get_future().wait();
                ipo->m_ProgramMutex.unlock();
            });
            holding.get_future().wait();
        }
        while (held ? setPoints.size() < heldSteps : ipo->GetRunState() == IPO::RUNNING && setPoints.size() < 100000) {
            Step();
            setPoints.push_back(state.jointsSetPoint);
        }
        if (held) {
            EXPECT_EQ(ipo->GetRunState(), IPO::RUNNING);
            EXPECT_TRUE(TakeEvents().empty()); // reported once the list is free
            release.set_value();
            appender.join();
        }
        return setPoints;
    };

    const std::vector<std::array<float, 9>> free = run(false, 0);
    const std::vector<IpoEvent> events = TakeEvents();
    ASSERT_EQ(events, (std::vector<IpoEvent>{{EXECACK, 1, 0, "joints.xml", ""},
                                             {EXECACK, 2, 0, "joints.xml", ""},
                                             {EXECEND, -1, 0, "joints.xml", "PLAN"}}));
    ASSERT_GT(free.size(), 100u);
    EXPECT_NEAR(free.back()[0], 30.0f, 1e-3);

    // Held through the whole path and its end: every set-point as without the
    // hold; the commands reached and the end are reported at the next step.
    const std::vector<std::array<float, 9>> besideAppend = run(true, free.size());
    EXPECT_EQ(besideAppend, free);
    Step();
    EXPECT_EQ(state.jointsSetPoint, free.back());
    EXPECT_EQ(ipo->GetRunState(), IPO::STOPPED);
    EXPECT_EQ(TakeEvents(), events);
}

TEST_F(IpoPathTest, LoaderBuildsTheFourLogicCommandsAndTheLogicProgramRunsThem)
{
    auto logic = MakeIpo(IPO::LOGIC);
    logic->m_MainIpo = ipo.get();
    logic->m_JointMaxVelocities = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    logic->m_ReplayMode = IPO::SINGLE;
    WriteProgram("logic.xml", Program("  <SetVel Nr=\"1\" Joint=\"1\" Vel=\"500\" Acc=\"10\"/>\n"
                                      "  <Store Nr=\"2\" Type=\"number\" Name=\"Count\" Value=\"2.5\"/>\n"
                                      "  <Wait Nr=\"3\" Type=\"Time\" Seconds=\"0.01\"/>\n"
                                      "  <Stop Nr=\"4\"/>\n"));
    log.Take();
    ASSERT_EQ(logic->LoadProgramSynchronous("logic.xml", true), 0);
    // Quiet loading still shows the Store line.
    EXPECT_TRUE(LogCapture::Contains(log.Take(), INFO, "   Nr. 2: Store number Variable: count Value: 2.500000"));
    ASSERT_EQ(logic->m_Programs.size(), 1u);
    const auto& commands = logic->m_Programs[0].commands;
    ASSERT_EQ(commands.size(), 4u);
    auto setVel = std::dynamic_pointer_cast<CommandSetVelocity>(commands[0]);
    auto store = std::dynamic_pointer_cast<CommandStoreData>(commands[1]);
    ASSERT_NE(setVel, nullptr);
    ASSERT_NE(store, nullptr);
    ASSERT_NE(std::dynamic_pointer_cast<CommandWait>(commands[2]), nullptr);
    ASSERT_NE(std::dynamic_pointer_cast<CommandStop>(commands[3]), nullptr);
    EXPECT_EQ(setVel->m_JointMaxVelocities[7], 8.0f);
    EXPECT_EQ(setVel->m_Ipo, ipo.get());
    EXPECT_EQ(store->m_Ipo, logic.get()); // the loading interpreter
    EXPECT_EQ(commands[3]->m_Ipo, ipo.get());

    // The motion program runs; the logic program sets, stores, waits and stops it.
    LoadThreeJoints();
    ipo->Start();
    logic->Start();
    DataTypes::RobotState copy;
    logic->GetNextPosition(4, 100.0f, &copy); // SetVel and Store (combinable), then the Wait
    EXPECT_EQ(copy.jointVelocitiesSetPoint[7], 8.0f);
    EXPECT_EQ(memory.GetVariable("count").value, 2.5);
    EXPECT_TRUE(memory.GetVariable("count").isStatic);
    EXPECT_EQ(logic->getCurrentCommand(), 2);
    for (int i = 0; i < 2; ++i) // 8 and 12 ms: the wait of 10 ms is over
        logic->GetNextPosition(4, 100.0f, &copy);
    EXPECT_EQ(logic->getCurrentCommand(), 3);
    EXPECT_EQ(ipo->GetRunState(), IPO::RUNNING);
    logic->GetNextPosition(4, 100.0f, &copy);
    EXPECT_EQ(ipo->GetRunState(), IPO::STOPPED);
    EXPECT_EQ(ipo->m_LastStopReason, IPO::PROGRAM);
    EXPECT_EQ(logic->GetRunState(), IPO::STOPPED);

    // An invalid SetVel refuses the program.
    WriteProgram("bad.xml", Program("  <SetVel Nr=\"1\" Joint=\"3\" Vel=\"5\" Acc=\"10\"/>\n"));
    log.Take();
    logic->LoadProgramSynchronous("bad.xml", true);
    EXPECT_FALSE(logic->IsProgramLoaded());
    EXPECT_TRUE(LogCapture::Contains(
        log.Take(), ERROR, "Could not parse program bad.xml: Unknown or invalid command 'SetVel' in program"));
}

} // namespace

namespace {

TEST_F(IpoPathTest, JointToCartIsPlannedToItsSolvedJointsAndAPoseOutOfReachFailsThePlan)
{
    ProgramsTest::FakeKinematicSource arm;
    const std::array<float, 9> goal{30, 25, -20, 15, -35, 20, 0, 0, 0};
    const DataTypes::Matrix44 pose = arm.PoseOf(goal);
    WriteProgram("cart.xml",
                 Program("  <JointToCart Nr=\"1\" " + ProgramsTest::PoseAttributes(pose) +
                         " velPercent=\"50\" acc=\"50\" AbortCondition=\"false\"/>\n"
                         "  <JointToCart Nr=\"2\" x=\"5000\" z=\"300\" b=\"90\" velPercent=\"50\" acc=\"50\" "
                         "AbortCondition=\"false\"/>\n"));
    ASSERT_EQ(Load("cart.xml"), 0);
    ipo->m_ReplayMode = IPO::SINGLE;
    ipo->Start();
    TakeEvents();
    for (int i = 0; i < 100000 && ipo->getCurrentCommand() == 0 && ipo->GetRunState() == IPO::RUNNING; ++i) {
        Step();
        ASSERT_TRUE(WaitUntil([&] { return !Generator().computing.load(); }));
    }
    EXPECT_TRUE(arm.PoseOf(state.jointsSetPoint).Equals(pose, 1e-3f));

    StepAndWaitForThePlan();
    Step();
    EXPECT_EQ(ipo->GetRunState(), IPO::STOPPED);
    const std::vector<IpoEvent> events = TakeEvents();
    EXPECT_NE(std::find(events.begin(), events.end(), IpoEvent{EXECERROR, 1, 0, "cart.xml", "PathGen ERROR: Out of reach"}),
              events.end())
        << testing::PrintToString(events);
}

} // namespace

namespace {

// A program started with offsets ends its planned moves at the offset
// targets, as the commands' own interpolation does: a joint move, and a
// JointToCart move with a cartesian offset.
TEST_F(IpoPathTest, PlannedMovesEndAtTheOffsetTargets)
{
    WriteProgram("joint.xml", Program("  <Joint Nr=\"1\" AbortCondition=\"false\" velPercent=\"50\" a1=\"10\"/>\n"));
    ASSERT_EQ(Load("joint.xml"), 0);
    ipo->m_ReplayMode = IPO::SINGLE;
    ipo->OffsetSet({5, 0, 0, 0, 0, 0, 0, 0, 0}, {});
    ipo->Start();
    for (int i = 0; i < 100000 && ipo->GetRunState() == IPO::RUNNING; ++i) {
        Step();
        ASSERT_TRUE(WaitUntil([&] { return !Generator().computing.load(); }));
    }
    EXPECT_EQ(ipo->GetRunState(), IPO::STOPPED);
    EXPECT_NEAR(state.jointsSetPoint[0], 15.0f, 1e-3);

    ProgramsTest::FakeKinematicSource arm;
    const std::array<float, 9> goal{30, 25, -20, 15, -35, 20, 0, 0, 0};
    WriteProgram("cart.xml", Program("  <JointToCart Nr=\"1\" " + ProgramsTest::PoseAttributes(arm.PoseOf(goal)) +
                                     " velPercent=\"50\" acc=\"50\" AbortCondition=\"false\"/>\n"));
    ASSERT_EQ(Load("cart.xml"), 0);
    ipo->m_ReplayMode = IPO::SINGLE;
    ipo->OffsetSet({}, {5, 0, -5, 0, 0, 0});
    ipo->Start();
    for (int i = 0; i < 100000 && ipo->GetRunState() == IPO::RUNNING; ++i) {
        Step();
        ASSERT_TRUE(WaitUntil([&] { return !Generator().computing.load(); }));
    }
    EXPECT_EQ(ipo->GetRunState(), IPO::STOPPED);
    DataTypes::Matrix44 offsetPose = arm.PoseOf(goal);
    offsetPose.SetTranslation(offsetPose.GetTranslation() + DataTypes::Vector3(5, 0, -5));
    EXPECT_TRUE(arm.PoseOf(state.jointsSetPoint).Equals(offsetPose, 1e-2f))
        << testing::PrintToString(state.jointsSetPoint);
}

} // namespace

namespace {

// Linear, Linear, Circular, Linear with a cartesian offset of (20, 0, 10):
// the arc, in the plane of its points, moves with the offset as the Linear
// moves do. It ends at its end point plus the offset and stays in the offset
// plane, as the same arc without offset stays in its own.
TEST_F(IpoPathTest, ACircularMoveTakesTheProgramOffsetsAsTheLinearMovesDo)
{
    ProgramsTest::FakeKinematicSource arm;
    const std::array<float, 9> from{30, 25, -20, 15, -35, 20, 0, 0, 0};
    const DataTypes::Matrix44 start = arm.PoseOf(from);
    const DataTypes::Vector3 q = start.GetTranslation();
    float a = 0, b = 0, c = 0;
    start.GetABCDeg(&a, &b, &c);
    const auto point = [&](float dx, float dy) {
        char text[160];
        std::snprintf(text, sizeof text, R"(x="%.5f" y="%.5f" z="%.5f" a="%.5f" b="%.5f" c="%.5f")",
                      static_cast<double>(q.x + dx), static_cast<double>(q.y + dy), static_cast<double>(q.z),
                      static_cast<double>(a), static_cast<double>(b), static_cast<double>(c));
        return std::string(text);
    };
    const auto linear = [&](int nr, float dx, float dy) {
        return "  <Linear Nr=\"" + std::to_string(nr) + "\" " + point(dx, dy) +
               " vel=\"50\" acc=\"50\" smooth=\"0\" AbortCondition=\"false\"/>\n";
    };
    const auto coordinates = [](const char* prefix, float x, float y, float z) {
        char text[120];
        std::snprintf(text, sizeof text, R"(%sx="%.5f" %sy="%.5f" %sz="%.5f")", prefix, static_cast<double>(x),
                      prefix, static_cast<double>(y), prefix, static_cast<double>(z));
        return std::string(text);
    };
    // Centre q - (40, 0, 0), radius 40: from q + (-40, -40) through q + (-80, 0) to q + (-40, 40),
    // away from the arm's centre.
    const DataTypes::Vector3 end = q + DataTypes::Vector3(-40, 40, 0);
    char orientation[120];
    std::snprintf(orientation, sizeof orientation, R"(a="%.5f" b="%.5f" c="%.5f")", static_cast<double>(a),
                  static_cast<double>(b), static_cast<double>(c));
    const std::string circular = "  <Circular AbortCondition=\"false\" Nr=\"3\" vel=\"50\" acc=\"50\" smooth=\"0\" "
                                 "useAngle=\"false\" angle=\"0\" Source=\"numerical\" " +
                                 coordinates("p1", q.x - 80, q.y, q.z) + " " + coordinates("p2", end.x, end.y, end.z) +
                                 " " + orientation + " e1=\"0\" e2=\"0\" e3=\"0\"/>\n";
    WriteProgram("arc.xml", Program(linear(1, 0, -40) + linear(2, -40, -40) + circular + linear(4, 0, 40)));
    ASSERT_EQ(Load("arc.xml"), 0);

    // How far the arc's path dips below the plane of its points, and where it ends.
    struct Arc {
        float dip = 0.0f;
        DataTypes::Vector3 last;
    };
    const auto run = [&](const DataTypes::Vector3& offset) {
        state.jointsSetPoint = from;
        state.pose = start;
        state.UpdateABC();
        ipo->m_ReplayMode = IPO::SINGLE;
        ipo->OffsetSet({}, {offset.x, offset.y, offset.z, 0, 0, 0});
        ipo->Start();
        Arc arc;
        const float plane = q.z + offset.z;
        for (int i = 0; i < 200000 && ipo->GetRunState() == IPO::RUNNING; ++i) {
            Step();
            EXPECT_TRUE(WaitUntil([&] { return !Generator().computing.load(); }));
            // The robot's pose follows its joints, as the master's cycle keeps it.
            state.pose = arm.PoseOf(state.jointsSetPoint);
            state.UpdateABC();
            if (ipo->getCurrentCommand() != 2)
                continue;
            arc.last = state.pose.GetTranslation();
            arc.dip = std::max(arc.dip, plane - arc.last.z);
        }
        EXPECT_EQ(ipo->GetRunState(), IPO::STOPPED);
        EXPECT_EQ(TakeEvents().back(), (IpoEvent{Velkor::EXECEND, -1, 0, "arc.xml", "PLAN"}));
        EXPECT_LT((arm.PoseOf(state.jointsSetPoint).GetTranslation() - (q + DataTypes::Vector3(0, 40, 0) + offset))
                      .Length(),
                  0.1f);
        return arc;
    };
    const Arc plain = run({0, 0, 0});
    EXPECT_LT((plain.last - end).Length(), 0.1f);
    const DataTypes::Vector3 offset(20, 0, 10);
    const Arc moved = run(offset);
    EXPECT_LT((moved.last - (end + offset)).Length(), 0.1f);
    EXPECT_LE(moved.dip, plain.dip + 0.01f);
}

} // namespace

namespace {

using Velkor::Programs::ProgramOffsets;

// A 60 mm square of Linear moves started with a cartesian offset of
// (20, 0, 10). A start asked with offsets of its own while the program runs,
// and one that resumes it paused, take none: every corner is reached at its
// offset target, the moves under way when the starts came included.
TEST_F(IpoPathTest, StartsThatFindTheProgramUnderWayKeepItsOffsets)
{
    ProgramsTest::FakeKinematicSource arm;
    const std::array<float, 9> from{30, 25, -20, 15, -35, 20, 0, 0, 0};
    const DataTypes::Matrix44 start = arm.PoseOf(from);
    const DataTypes::Vector3 q = start.GetTranslation();
    const std::array<DataTypes::Vector3, 4> corners{q + DataTypes::Vector3(-60, 0, 0), q + DataTypes::Vector3(-60, 60, 0),
                                                    q + DataTypes::Vector3(0, 60, 0), q};
    std::string moves;
    for (std::size_t i = 0; i < corners.size(); ++i) {
        DataTypes::Matrix44 pose = start;
        pose.SetTranslation(corners[i]);
        moves += "  <Linear Nr=\"" + std::to_string(i + 1) + "\" " + ProgramsTest::PoseAttributes(pose) +
                 " vel=\"50\" acc=\"50\" smooth=\"0\" AbortCondition=\"false\"/>\n";
    }
    WriteProgram("square.xml", Program(moves));
    ASSERT_EQ(Load("square.xml"), 0);
    state.jointsSetPoint = from;
    state.pose = start;
    state.UpdateABC();
    ipo->m_ReplayMode = IPO::SINGLE;
    const DataTypes::Vector3 offset(20, 0, 10);
    const ProgramOffsets::Values offsets{{}, {offset.x, offset.y, offset.z, 0, 0, 0}};
    const ProgramOffsets::Values none{};
    ASSERT_EQ(ipo->Start({}, &offsets), IPO::STARTED);

    std::array<float, 4> nearest{};
    nearest.fill(std::numeric_limits<float>::max());
    int stepsInSecond = 0;
    bool paused = false;
    for (int i = 0; i < 400000 && ipo->GetRunState() != IPO::STOPPED; ++i) {
        Step();
        ASSERT_TRUE(WaitUntil([&] { return !Generator().computing.load(); }));
        state.pose = arm.PoseOf(state.jointsSetPoint);
        state.UpdateABC();
        for (std::size_t c = 0; c < corners.size(); ++c)
            nearest[c] = std::min(nearest[c], (state.pose.GetTranslation() - (corners[c] + offset)).Length());
        const int current = ipo->getCurrentCommand();
        // Halfway along the first move: a start that finds it running.
        if (current == 0 && ++stepsInSecond == 100)
            EXPECT_EQ(ipo->Start({}, &none), IPO::ALREADY_RUNNING);
        // Along the second: paused, then resumed by a start.
        if (current == 1 && !paused && ipo->GetRunState() == IPO::RUNNING) {
            ipo->Pause(IPO::USER);
            paused = true;
        } else if (paused && ipo->GetRunState() == IPO::PAUSED) {
            ASSERT_EQ(ipo->Start({}, &none), IPO::STARTED);
        }
    }
    EXPECT_EQ(ipo->GetRunState(), IPO::STOPPED);
    EXPECT_TRUE(paused);
    EXPECT_EQ(ipo->m_Offsets.Get(), offsets);
    for (std::size_t c = 0; c < corners.size(); ++c)
        EXPECT_LT(nearest[c], 0.1f) << "corner " << c;
}

} // namespace
