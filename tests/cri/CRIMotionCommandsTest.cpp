// The motion requests and the camera trigger on a real connection: a
// six-axis robot master in simulation, read from a project in a scratch root,
// whose control cycle the test runs itself.

#include <algorithm>
#include <array>
#include <atomic>
#include <thread>
#include <chrono>
#include <cmath>
#include <set>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "CRIConnectionFixture.h"
#include "cri/CRIServerManager.h"
#include "master/ProjectManager.h"
#include "programs/CycleThread.h"
#include "programs/IPO.h"
#include "support/RecordingCameraManager.h"
#include "support/SetPointChecker.h"
#include "support/WaitUntil.h"
#include "support/RobotIniFixtures.h"
#include "support/TempDir.h"

namespace VelkorTest {
namespace {

using Velkor::Programs::IPO;
using Velkor::Logging::ERROR;

using Replies = std::vector<std::string>;
using VelkorTest::SetPointChecker;
using VelkorTest::SetPointLimits;
using VelkorTest::SetPointSample;

// Runs each test against a simulated six-axis master and one connected client. Tests send frames
// through Cmd and compare the replies, while the motion itself advances only when the test ticks
// the master through Cycles or RunMove. Motion events travel from the move-to interpreter through
// IpoEventForwarder into the attached connection, so they arrive in the same reply stream as the
// acknowledgements. The root path, the forwarder's connection and the camera manager are shared
// beyond one test, which is why set-up and tear-down follow a fixed order.
class MotionCommandsTest : public CRIConnectionTest {
protected:
    // The root path and both files must be in place before the project is read, because its path
    // is relative. The master is brought up from that project without a timer, so no tick runs
    // unless a test asks for it. A failed ASSERT in here makes gtest skip the test body but still
    // run TearDown.
    void SetUp() override
    {
        CRIConnectionTest::SetUp();
        Velkor::StateSingleton::m_Instance.m_RootPath = root.Path();
        root.Write("Data/Robots/Six/Six.xml", RobotIniText(RobotIniBusAttributes("ArticulatedArm6Axis", 6)));
        root.Write("Data/Projects/robot.prj",
                   "<?xml version=\"1.0\"?>\n<ProjectFile>\n<Robot Name=\"Six\" Type=\"Six\"/>\n</ProjectFile>\n");
        project = std::make_shared<Velkor::ProjectManager>("Data/Projects/robot.prj");
        ASSERT_EQ(0, project->ReadProjectFile(master));
        projectManager = project;
        master->FinishInitWithoutTimer();
        master->m_protocol->Connect();
        master->EnableMotors(true);
        // The callback is a plain function without a connection of its own. It reaches the client
        // only after Attach has been given the connection, which exists once Connect has returned.
        master->m_moveToIpo.m_ResultCallback = &IpoEventForwarder::Forward;
        // The first cycle reads the modules' first error text ("NoError").
        Cycles(1);
        Connect();
        IpoEventForwarder::Attach(connection.get());
    }

    // The forwarder holds a bare pointer to the connection, so it is detached before the base
    // class tears the connection down. The camera manager sits in a singleton and would otherwise
    // still be there for the next test.
    void TearDown() override
    {
        IpoEventForwarder::Attach(nullptr);
        Velkor::CRIServerManager::Instance().SetCameraManager({});
        CRIConnectionTest::TearDown();
    }

    // Wraps a command in a frame and returns the replies to it in order, events included. The
    // counter comes back in the answer: Cmd(16, "Move Stop") sends "CRISTART 16 CMD Move Stop
    // CRIEND" and expects "CMDACK 16". Commands that start a motion therefore yield two entries,
    // the interpreter's EXECACK and then the CMDACK.
    Replies Cmd(int counter, const std::string& command)
    {
        return RepliesTo("CRISTART " + std::to_string(counter) + " CMD " + command + " CRIEND");
    }

    // Marks the calling thread as the cycle thread just for these ticks. The mark is taken off
    // again because the same thread goes on to act as the client and as the checker of the
    // results.
    void Cycles(int count)
    {
        Velkor::Programs::CycleThread::SetCurrent(true);
        for (int i = 0; i < count; ++i)
            master->tick();
        Velkor::Programs::CycleThread::SetCurrent(false);
    }

    // Runs the cycle until the move-to motion has ended; the event messages
    // it sent meanwhile. The path is planned on a thread of its own, which a
    // busy machine may keep waiting for many ticks: the bound is on wall time,
    // only so that a motion that never ends fails the test.
    Replies RunMove()
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (master->m_moveToIpo.GetRunState() == IPO::RUNNING && std::chrono::steady_clock::now() < end) {
            Cycles(1);
            std::this_thread::yield();
        }
        // The empty request adds no command, so the replies are the events of the motion. Running
        // into the time bound is not reported here: the caller notices it because the expected
        // EXECEND or EXECERROR is missing.
        return RepliesTo("");
    }

    // Writes straight into the protocol, so m_protocol must not be null when it is called.
    void SetReferencingMandatory(bool mandatory) { master->m_protocol->m_ReferencingMandatory = mandatory; }

    // Returns the commanded position, not the measured one, from a fresh state filled by the
    // master. Index 0 is the joint the planner's messages call a1.
    float Joint(std::size_t index)
    {
        DataTypes::RobotState state;
        master->UpdateRobotState(state);
        return state.jointsSetPoint[index];
    }

    TempDir root;
    // Keeps the project manager alive for the length of the test.
    std::shared_ptr<Velkor::ProjectManager> project;
};

TEST_F(MotionCommandsTest, RefusedMovesAnswerTheirErrorAndMoveNothing)
{
    // Needing a reference and having one axis without it is enough to make the whole robot count
    // as unreferenced, which the ASSERT confirms before the cases rely on it.
    SetReferencingMandatory(true);
    master->m_protocol->GetRobotAxis(1)->m_IsReferenced = false;
    ASSERT_FALSE(master->m_protocol->IsReferenced());
    // A complete move has ten numbers: nine target values and the velocity, here 50. The first
    // case below has nine, so it counts as incomplete although its last number looks like a
    // velocity.
    const std::string values = "10 0 0 0 0 0 0 0 0 50";
    const std::string longFrame(1025, 'f');
    struct Case {
        std::string command;
        Replies replies;
        std::string log;
    };
    // The robot is unreferenced throughout, yet the first seven cases answer with a format error.
    // Parsing and the check of the move's kind therefore come before the reference check, which
    // shows only in the two well-formed absolute moves at the end. Values such as nan and inf
    // count as missing numbers, and so does an overlong frame word.
    const std::vector<Case> cases {
        { "Move Joint 10 0 0 0 0 0 0 0 50", { "CMDERROR 12 incomplete move command" },
          "CRI-Server: Incomplete Move Joint command" },
        { "Move Joint 10 0 0 0 0 0 0 0 nan 50", { "CMDERROR 12 incomplete move command" },
          "CRI-Server: Incomplete Move Joint command" },
        { "Move RelativeJoint 10 0 0 0 0 0 0 0 50", { "CMDERROR 12 incomplete move command" },
          "CRI-Server: Incomplete Move RelativeJoint command" },
        { "Move Cart 1 2 3 0 0 0 0 0 0 inf", { "CMDERROR 12 incomplete move command" },
          "CRI-Server: Incomplete Move Cart command" },
        { "Move RelativeBase " + values + " " + longFrame, { "CMDERROR 12 incomplete move command" },
          "CRI-Server: Incomplete Move RelativeBase command" },
        { "Move RelativeTool 1 2 3", { "CMDERROR 12 incomplete move command" },
          "CRI-Server: Incomplete Move RelativeTool command" },
        { "Move Circle " + values, { "CMDERROR 12 invalid move command" }, "CRI-Server: Invalid Move command" },
        { "Move Joint " + values, { "CMDERROR 12 robot not referenced" },
          "CRI-Server: Move Joint refused, robot not referenced" },
        { "Move Cart " + values, { "CMDERROR 12 robot not referenced" },
          "CRI-Server: Move Cart refused, robot not referenced" },
    };
    for (const Case& c : cases) {
        // Cut to 60 characters because one case carries a frame word of 1025.
        SCOPED_TRACE(c.command.substr(0, 60));
        LogCapture log;
        EXPECT_EQ(c.replies, Cmd(12, c.command));
        EXPECT_TRUE(LogCapture::Contains(log.Take(), ERROR, c.log));
        // A refusal has to come before anything is loaded; a loaded program could still start
        // moving on a later tick.
        EXPECT_FALSE(master->m_moveToIpo.IsProgramLoaded());
    }
    // Without a protocol no absolute move is taken.
    SetReferencingMandatory(false);
    // Referencing was switched off first, so the refusal below can come only from the missing
    // protocol and not from the unreferenced axis.
    auto held = std::move(master->m_protocol);
    EXPECT_EQ(Replies { "CMDERROR 12 robot not referenced" }, Cmd(12, "Move Joint " + values));
    // The protocol has to be back before SetReferencingMandatory is called again, since that call
    // dereferences it.
    master->m_protocol = std::move(held);
    EXPECT_FALSE(master->m_moveToIpo.IsProgramLoaded());
    // Required again, with axis 1 still unreferenced, so that the relative move at the end is
    // accepted under the very conditions that refused the absolute ones.
    SetReferencingMandatory(true);

    // A passive client's move is dropped without a word.
    connection->SetPassive(true);
    EXPECT_TRUE(Cmd(13, "Move RelativeJoint " + values).empty());
    EXPECT_FALSE(master->m_moveToIpo.IsProgramLoaded());

    // Relative moves need no reference.
    connection->SetPassive(false);
    EXPECT_EQ((Replies { "EXECACK 0 0 n/a", "CMDACK 14" }), Cmd(14, "Move RelativeJoint " + values));
    EXPECT_TRUE(master->m_moveToIpo.IsProgramLoaded());
}

// The three moves build on each other. The joint move leaves the arm at a1 = 10, the linear move
// starts from the pose reached there, and the relative move runs from 10 towards 0 until it is
// stopped on the way.
TEST_F(MotionCommandsTest, AcceptedMovesRunOnTheCycleAndStopOnRequest)
{
    SetReferencingMandatory(false);
    // The interpreter acknowledges its start before the command is.
    EXPECT_EQ((Replies { "EXECACK 0 0 n/a", "CMDACK 12" }), Cmd(12, "Move Joint 10 -30 60 0 30 0 0 0 0 50"));
    EXPECT_EQ(Replies { "EXECEND -1 0 n/a PLAN" }, RunMove());
    EXPECT_NEAR(10.0f, Joint(0), 0.01f);
    EXPECT_NEAR(60.0f, Joint(2), 0.01f);

    // Without a frame word, or with the end word in its place, in the base.
    DataTypes::RobotState state;
    master->UpdateRobotState(state);
    const DataTypes::Vector3 position = state.pose.GetTranslation();
    // The target is the present pose lowered by 5 in z, followed by three zeros for the external
    // axes and the velocity 50. Building it from the reached pose keeps it within easy reach.
    const std::string here = std::to_string(position.x) + " " + std::to_string(position.y) + " " +
        std::to_string(position.z - 5) + " " + std::to_string(state.angleA) + " " +
        std::to_string(state.angleB) + " " + std::to_string(state.angleC) + " 0 0 0 50";
    // Cmd appends its own end word, so the second round sends "... 50 CRIEND CRIEND" and the first
    // CRIEND stands where a frame name would. That round also targets the pose the first one
    // already reached, and must still end with EXECEND.
    for (const std::string& frame : { std::string(), std::string(" CRIEND") }) {
        EXPECT_EQ((Replies { "EXECACK 0 0 n/a", "CMDACK 13" }), Cmd(13, "Move Cart " + here + frame));
        const Replies cart = RunMove();
        ASSERT_FALSE(cart.empty());
        EXPECT_TRUE(cart.back().starts_with("EXECEND ")) << cart.back();
    }

    // A stop ends the move-to motion where it stands.
    EXPECT_EQ((Replies { "EXECACK 0 0 n/a", "CMDACK 14" }), Cmd(14, "Move RelativeJoint -10 0 0 0 0 0 0 0 0 20"));
    // Ticks until a1 has gone from 10 to 9.5 or below, so that the stop falls in the middle of the
    // motion. The count only bounds the wait.
    for (int i = 0; i < 2000 && Joint(0) > 9.5f; ++i)
        Cycles(1);
    EXPECT_EQ(IPO::RUNNING, master->m_moveToIpo.GetRunState());
    const Replies stop = Cmd(15, "Move Stop");
    ASSERT_FALSE(stop.empty());
    // Searched for instead of compared as a whole list, because the stop may also bring an event
    // of the interrupted motion.
    EXPECT_NE(std::find(stop.begin(), stop.end(), "CMDACK 15"), stop.end());
    // The stop is carried out by the cycle, so a few ticks have to pass before the run state is
    // checked.
    Cycles(5);
    EXPECT_NE(IPO::RUNNING, master->m_moveToIpo.GetRunState());
    // The move would have ended at 0. A joint still above 0.5 shows that it was cut short and did
    // not simply finish.
    EXPECT_GT(Joint(0), 0.5f);
    // Nothing moves: acknowledged all the same.
    EXPECT_EQ(Replies { "CMDACK 16" }, Cmd(16, "Move Stop"));
}

// A serious failure mid-Move: the client's Move ends with its EXECERROR,
// naming the failure, at the cycle's next tick (no Reset needed); while the
// failure stands a Move and a program start are refused, never acknowledged.
TEST_F(MotionCommandsTest, ASeriousFailureEndsTheMoveAtOnceAndMotionIsRefusedWhileItStands)
{
    SetReferencingMandatory(false);
    EXPECT_EQ((Replies { "EXECACK 0 0 n/a", "CMDACK 12" }), Cmd(12, "Move Joint 40 -30 60 0 30 0 0 0 0 50"));
    // The move goes to 40, so passing 5 means that it is under way with most of the path still
    // ahead when the failure is raised.
    for (int i = 0; i < 2000 && Joint(0) < 5.0f; ++i)
        Cycles(1);
    ASSERT_EQ(IPO::RUNNING, master->m_moveToIpo.GetRunState());
    Velkor::StateSingleton::SetOpModeSeriousFail("79 alien CAN msg");
    // One tick is all the cycle gets: the motion must have ended and its EXECERROR been sent by
    // then.
    Cycles(1);
    const Replies ended = RepliesTo("");
    EXPECT_TRUE(std::any_of(ended.begin(), ended.end(), [](const std::string& reply) {
        return reply.starts_with("EXECERROR ") && reply.ends_with(" Serious failure 79 alien CAN msg");
    })) << ::testing::PrintToString(ended);
    EXPECT_NE(IPO::RUNNING, master->m_moveToIpo.GetRunState());

    // Created after the motion has ended, so it holds the log of the two refusals and not that of
    // the failure itself.
    LogCapture log;
    EXPECT_EQ(Replies { "CMDERROR 13 serious failure 79 alien CAN msg" },
              Cmd(13, "Move Joint 10 -30 60 0 30 0 0 0 0 50"));
    EXPECT_TRUE(LogCapture::Contains(log.Take(), ERROR,
                                     "CRI-Server: Move Joint refused: serious failure 79 alien CAN msg"));
    EXPECT_FALSE(master->m_moveToIpo.IsProgramLoaded());
    const Replies start = Cmd(14, "StartProgram");
    EXPECT_EQ(std::find(start.begin(), start.end(), "CMDACK 14"), start.end()) << ::testing::PrintToString(start);
    EXPECT_TRUE(LogCapture::Contains(log.Take(), ERROR,
                                     "RobotMaster: Can not start program, serious failure: 79 alien CAN msg"));
    // Ticks are run before looking at the state, so that a start which was merely delayed would
    // show up too.
    Cycles(5);
    EXPECT_NE(IPO::RUNNING, master->m_ipo.GetRunState());
    EXPECT_FALSE(master->m_moveToIpo.IsProgramLoaded());
}

// With the motors off (disabled, or reset and not enabled since) a Move is
// refused at once with the reason, never acknowledged, and a program start
// is refused; nothing moves. Once enabled, the Move runs.
TEST_F(MotionCommandsTest, AMoveOrAStartWithTheMotorsOffIsRefusedAtOnce)
{
    SetReferencingMandatory(false);
    const float a1 = Joint(0);
    LogCapture log;
    master->EnableMotors(false);
    // The first pass runs with the motors just disabled. The Reset at the end of that pass sets up
    // the second one, which checks that a reset alone does not enable them.
    for (const char* step : {"disabled", "reset"}) {
        SCOPED_TRACE(step);
        Cycles(2);
        EXPECT_EQ(Replies { "CMDERROR 20 motors not enabled" }, Cmd(20, "Move Joint 10 -30 60 0 30 0 0 0 0 50"));
        EXPECT_TRUE(LogCapture::Contains(log.Take(), ERROR, "CRI-Server: Move Joint refused: motors not enabled"));
        EXPECT_FALSE(master->m_moveToIpo.IsProgramLoaded());
        const Replies start = Cmd(21, "StartProgram");
        // Other replies to the start are allowed; what must not appear is the interpreter's
        // acknowledgement of a running program.
        EXPECT_TRUE(std::none_of(start.begin(), start.end(),
                                 [](const std::string& reply) { return reply.starts_with("EXECACK"); }))
            << ::testing::PrintToString(start);
        Cycles(5);
        EXPECT_NE(IPO::RUNNING, master->m_ipo.GetRunState());
        // Compared exactly, without a tolerance: the set-point must not have been touched at all.
        EXPECT_EQ(Joint(0), a1);
        master->Reset();
    }
    master->EnableMotors(true);
    Cycles(2);
    EXPECT_EQ((Replies { "EXECACK 0 0 n/a", "CMDACK 22" }), Cmd(22, "Move Joint 10 -30 60 0 30 0 0 0 0 50"));
}

// The command itself is well formed and is acknowledged. The range is checked when the path is
// planned, so the refusal arrives later as an EXECERROR event from RunMove and not as a CMDERROR.
TEST_F(MotionCommandsTest, ATargetOutsideTheLimitsIsRefusedBeforeTheRobotMoves)
{
    SetReferencingMandatory(false);
    const Replies events = Cmd(12, "Move Joint 10000 0 0 0 0 0 0 0 0 50");
    EXPECT_NE(std::find(events.begin(), events.end(), "CMDACK 12"), events.end());
    const Replies result = RunMove();
    ASSERT_FALSE(result.empty());
    // The kinematic's text, as the planner reports it, once.
    EXPECT_EQ(std::count_if(result.begin(), result.end(),
                            [](const std::string& reply) { return reply.starts_with("EXECERROR "); }),
              1)
        << testing::PrintToString(result);
    EXPECT_TRUE(result.back().starts_with("EXECERROR ")) << result.back();
    EXPECT_NE(std::string::npos, result.back().find("Joint limit max reached in a1 (10000.000000 > 120.000000)"));
    EXPECT_NEAR(0.0f, Joint(0), 0.001f);
}

// The cases run in order on one robot, and the joint limits of the first still hold during the
// second. That does no harm to the box case, because a1 stays near 10, inside -30 to 30.
TEST_F(MotionCommandsTest, LimitsAndABoxChangedOverConfigAreRefusedAtPlanningAsTheProjectFilesAre)
{
    SetReferencingMandatory(false);
    EXPECT_EQ((Replies { "EXECACK 0 0 n/a", "CMDACK 11" }), Cmd(11, "Move Joint 10 -30 60 0 30 0 0 0 0 50"));
    EXPECT_EQ(Replies { "EXECEND -1 0 n/a PLAN" }, RunMove());
    DataTypes::RobotState start;
    master->UpdateRobotState(start);
    const DataTypes::Vector3 p = start.pose.GetTranslation();
    const auto number = [](float value) { return std::to_string(value); };
    // The box reaches 20 to each side of the present position. With z at 300 it spans 280 to 320,
    // and the move below aims at 250, which leaves it through the bottom.
    const std::string box = "true " + number(p.x - 20) + " " + number(p.x + 20) + " " + number(p.y - 20) + " " +
        number(p.y + 20) + " " + number(p.z - 20) + " " + number(p.z + 20);
    const std::string below = number(p.x) + " " + number(p.y) + " " + number(p.z - 50) + " " +
        number(start.angleA) + " " + number(start.angleB) + " " + number(start.angleC) + " 0 0 0 50";
    struct Case {
        std::string config;
        std::string move;
        std::string error; // the planner's text, as for a limit of the project files
    };
    const std::vector<Case> cases {
        { "SetKinematicLimits -30 30", "Move Joint 50 -30 60 0 30 0 0 0 0 50",
          "Joint limit max reached in a1 (50.000000 > 30.000000)" },
        { "SetVBox " + box, "Move Cart " + below, "Virtual box violated in Z-" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.config);
        RepliesTo("CRISTART 20 CONFIG " + c.config + " CRIEND");
        const Replies events = Cmd(21, c.move);
        EXPECT_NE(std::find(events.begin(), events.end(), "CMDACK 21"), events.end());
        // Collects the set-point of every tick, so that a short movement that later returned to
        // the start would be caught as well as a lasting one.
        std::vector<std::array<float, 9>> sent;
        for (int i = 0; i < 5000 && master->m_moveToIpo.GetRunState() == IPO::RUNNING; ++i) {
            Cycles(1);
            sent.push_back(master->m_state.jointsSetPoint);
        }
        const Replies result = RepliesTo("");
        ASSERT_FALSE(result.empty());
        EXPECT_TRUE(result.back().starts_with("EXECERROR ")) << result.back();
        EXPECT_NE(std::string::npos, result.back().find(c.error)) << result.back();
        for (const auto& joints : sent)
            ASSERT_EQ(start.jointsSetPoint, joints) << "the robot moved";
    }
}

// The path to 60 is planned while the old limits hold, so planning has no reason to refuse it. The
// narrower limit of 30 arrives at a1 = 10 or above and has to be enforced tick by tick during the
// run.
TEST_F(MotionCommandsTest, APathRunningWhenALimitNarrowsStopsAtTheLimit)
{
    SetReferencingMandatory(false);
    EXPECT_EQ((Replies { "EXECACK 0 0 n/a", "CMDACK 11" }), Cmd(11, "Move Joint 60 -30 60 0 30 0 0 0 0 50"));
    for (int i = 0; i < 5000 && Joint(0) < 10.0f; ++i)
        Cycles(1);
    ASSERT_EQ(IPO::RUNNING, master->m_moveToIpo.GetRunState());
    RepliesTo("CRISTART 20 CONFIG SetKinematicLimits -30 30 CRIEND");
    float highest = 0.0f;
    for (int i = 0; i < 5000 && master->m_moveToIpo.GetRunState() == IPO::RUNNING; ++i) {
        Cycles(1);
        highest = std::max(highest, master->m_state.jointsSetPoint[0]);
        // Checked after each tick, because an overshoot that was corrected later would not show in
        // the final position.
        ASSERT_LE(master->m_state.jointsSetPoint[0], 30.0f) << "past the limit in tick " << i;
    }
    EXPECT_GT(highest, 25.0f); // it ran up to the limit
    const Replies result = RepliesTo("");
    ASSERT_FALSE(result.empty());
    EXPECT_TRUE(result.back().starts_with("EXECERROR ")) << result.back();
    EXPECT_NE(std::string::npos, result.back().find("Joint limit max reached in a1")) << result.back();
}

TEST_F(MotionCommandsTest, TheCycleMovesOnEveryTickWhileAClientLoopsKinematicRequestsAndPublication)
{
    SetReferencingMandatory(false);
    EXPECT_EQ((Replies { "EXECACK 0 0 n/a", "CMDACK 11" }), Cmd(11, "Move Joint 60 -30 60 0 30 0 0 0 0 100"));
    std::atomic<bool> stop { false };
    std::atomic<int> answered { 0 };
    // Plays a busy client beside the cycle, publishing the state and asking for a translation in
    // turn. Until it is joined, the main thread must not read from the client, or the two would
    // take each other's lines.
    std::thread hammer([&] {
        while (!stop.load()) {
            DataTypes::RobotState state;
            master->UpdateRobotState(state);
            connection->SetCurrentPos(state);
            connection->PublishData();
            if (!client->Send("CRISTART 1 KINEMATIC TranslateToJoint 488.6 0 286.3 180 0 180 CRIEND"))
                return;
            // Published data arrives on the same connection, so other lines are skipped until the
            // translation's answer. "<nothing>" means that no line came, and ends the wait.
            for (std::string line = Line(); line != "<nothing>"; line = Line())
                if (line.find("KINEMATIC Translate") != std::string::npos)
                    break;
            answered.fetch_add(1);
        }
    });
    // The load has to be running before the motion is measured. Nothing ticks the master in the
    // meantime, so no part of the path is missed.
    ASSERT_TRUE(WaitUntil([&] { return answered.load() > 0; }));

    SetPointLimits checked;
    checked.cycleMs = master->m_cycleTimeMS;
    for (std::size_t j = 0; j < 6; ++j) {
        checked.jointVel[j] = static_cast<float>(master->m_maxJointVelocity[j]);
        checked.jointAcc[j] = static_cast<float>(master->m_maxJointAcceleration[j]);
    }
    // The limits come from the master itself, so the checker holds the path to the same velocities
    // and accelerations as the planner was given.
    SetPointChecker checker(checked);
    int frozen = 0;
    bool moved = false;
    int stillSince = -1;
    for (int i = 0; i < 20000 && master->m_moveToIpo.GetRunState() == IPO::RUNNING; ++i) {
        // Frozen ticks are counted only between two movements. If tick 10 moves, 11 and 12 stand
        // still and 13 moves again, stillSince is 11 and 13 - 11 = 2 is added. Standing still
        // before the first movement, while the path is planned, or after the last one adds
        // nothing.
        const auto before = master->m_state.jointsSetPoint;
        Cycles(1);
        SetPointSample sample;
        sample.joints = master->m_state.jointsSetPoint;
        sample.jointLimited = true;
        checker.Add(sample);
        if (sample.joints != before) {
            // A tick that stood still between two that moved froze the set-point mid-motion.
            if (moved && stillSince >= 0)
                frozen += i - stillSince;
            moved = true;
            stillSince = -1;
        } else if (stillSince < 0) {
            stillSince = i;
        }
    }
    stop = true;
    hammer.join();
    EXPECT_EQ(IPO::STOPPED, master->m_moveToIpo.GetRunState());
    EXPECT_NEAR(60.0f, Joint(0), 0.01f);
    // One answer was awaited before the motion began, so more than one proves that the client went
    // on being served afterwards.
    EXPECT_GT(answered.load(), 1);
    EXPECT_EQ(0, frozen);
    EXPECT_EQ(0u, checker.FailureCount()) << checker.Report();
}

// A client configures E1 while the robot runs (VelMax 5, then 50, then 5
// again): jogged at 100 % it goes at the limit it was last given, measured
// from the simulated joints, and a planned move of E1 keeps that limit.
TEST_F(MotionCommandsTest, AnExternalAxisSetByAClientMovesAtItsOwnLimit)
{
    SetReferencingMandatory(false);
    // The six arm joints take indices 0 to 5, so the first external axis is at 6.
    constexpr std::size_t E1 = 6;
    // An ASSERT inside a lambda leaves only the lambda, so the test goes on with the next step
    // after a failure here.
    const auto setAxis = [&](int velMax) {
        const Replies replies = RepliesTo("CRISTART 7 CONFIG SetExternalAxis 0 0 na linear jog 20 1000 -10000 10000 " +
                                          std::to_string(velMax) + " 100 1000 0 0 1 0 CRIEND");
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_TRUE(replies[0].starts_with("CONFIG Axes A1 ")) << replies[0];
    };
    // E1 jogged for 2 s as the main loop does it: the active client's values
    // handed to the master each pass. Its fastest speed per tick.
    const auto jogSpeed = [&] {
        EXPECT_TRUE(client->Send("CRISTART 8 ALIVEJOG 0 0 0 0 0 0 100 0 0 CRIEND"));
        Velkor::CRIServer::JogValues values {};
        // The connection takes in the jog message on its own thread, so the values are polled
        // until the 100 has arrived.
        EXPECT_TRUE(WaitUntil([&] {
            connection->GetJogValues(values);
            return values[E1] == 100.0f;
        }));
        double fastest = 0.0;
        float before = master->m_state.jointsCurrent[E1];
        for (int tick = 0; tick < 2000 / master->m_cycleTimeMS; ++tick) {
            master->SetJogValues(values);
            Cycles(1);
            const float now = master->m_state.jointsCurrent[E1];
            // Converts the step of one tick into units per second: with a 10 ms cycle, a step of
            // 0.05 is 5 per second. Taking the fastest tick leaves the ramp at the start out of
            // the result.
            fastest = std::max(fastest, std::fabs(now - before) * 1000.0 / master->m_cycleTimeMS);
            before = now;
        }
        // Clears the jog and lets two ticks pass, so the axis is no longer being jogged when the
        // next configuration or the planned move arrives.
        master->SetJogValues({});
        Cycles(2);
        return fastest;
    };

    // Going back to 5 after 50 shows that a lower limit replaces a higher one. The tolerance is
    // 0.1 percent, so at 5 the speed must lie between 4.995 and 5.005.
    for (const int velMax : { 5, 50, 5 }) {
        SCOPED_TRACE(velMax);
        setAxis(velMax);
        const double speed = jogSpeed();
        EXPECT_LE(speed, velMax * 1.001);
        EXPECT_GE(speed, velMax * 0.999);
    }

    // A planned move of E1 20 units on, the arm where it stands, at full speed.
    const std::array<float, 9> at = master->m_state.jointsSetPoint;
    std::string move = "Move Joint";
    // Only E1 gets a new target; the other eight values repeat the present set-point, so E1 alone
    // decides how long the move takes.
    for (std::size_t j = 0; j < 9; ++j)
        move += " " + std::to_string(j == E1 ? at[j] + 20.0f : at[j]);
    EXPECT_EQ((Replies { "EXECACK 0 0 n/a", "CMDACK 11" }), Cmd(11, move + " 100"));
    SetPointLimits limits;
    limits.cycleMs = master->m_cycleTimeMS;
    // Widens the check from the arm to seven joints, so that E1 is included. Its limits are not
    // read from the master but repeat what the last setAxis(5) call sent.
    limits.joints = 7;
    for (std::size_t j = 0; j < 6; ++j) {
        limits.jointVel[j] = static_cast<float>(master->m_maxJointVelocity[j]);
        limits.jointAcc[j] = static_cast<float>(master->m_maxJointAcceleration[j]);
    }
    limits.jointVel[E1] = 5.0f;
    limits.jointAcc[E1] = 100.0f;
    SetPointChecker checker(limits);
    const auto end = std::chrono::steady_clock::now() + HANG_BOUND;
    while (master->m_moveToIpo.GetRunState() == IPO::RUNNING && std::chrono::steady_clock::now() < end) {
        Cycles(1);
        SetPointSample sample;
        // The simulated joints are judged here, not the set-points, so the check covers what the
        // axis really did.
        sample.joints = master->m_state.jointsCurrent;
        sample.jointLimited = true;
        checker.Add(sample);
        std::this_thread::yield();
    }
    Cycles(2);
    EXPECT_EQ(IPO::STOPPED, master->m_moveToIpo.GetRunState());
    EXPECT_NEAR(at[E1] + 20.0f, master->m_state.jointsCurrent[E1], 1e-3f);
    EXPECT_EQ(0u, checker.FailureCount()) << checker.Report();
    // A crawling axis would pass the failure count as well, so the path must also have come within
    // 10 percent of a limit.
    EXPECT_GT(checker.WorstVelocityRatio(), 0.9);
}

// No camera manager is set at first, and the answer is the same as for an unknown camera. A name
// of 256 characters is refused as a malformed command instead. Only the one acknowledged request
// may reach the manager's record.
TEST_F(MotionCommandsTest, TriggerCameraAsksTheCameraManager)
{
    EXPECT_EQ(Replies { "CMDERROR 3 could not find camera" }, Cmd(3, "TriggerCamera cam1"));
    const auto cameras = std::make_shared<RecordingCameraManager>(std::set<std::string> { "cam1" });
    Velkor::CRIServerManager::Instance().SetCameraManager(cameras);
    EXPECT_EQ(Replies { "CMDACK 4" }, Cmd(4, "TriggerCamera cam1"));
    EXPECT_EQ(Replies { "CMDERROR 5 could not find camera" }, Cmd(5, "TriggerCamera nosuch"));
    EXPECT_EQ(Replies { "CMDERROR 6 invalid TriggerCamera command" }, Cmd(6, "TriggerCamera " + std::string(256, 'c')));
    EXPECT_EQ(std::vector<std::string> { "cam1" }, cameras->Triggered());
}

} // namespace
} // namespace VelkorTest
