// Program building (PROG), kinematic requests (KINEMATIC) and the project
// information (INFO) on a real connection: a client on 127.0.0.1 and a
// six-axis robot master in simulation read from a project in a scratch root,
// whose control cycle the test runs itself.

#include <array>
#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "CRIConnectionFixture.h"
#include "foundation/FormatBounded.h"
#include "kinematics/RobotKinematic.h"
#include "master/ProjectManager.h"
#include "path/PathGenerator.h"
#include "programs/Command.h"
#include "programs/CycleThread.h"
#include "programs/IPO.h"
#include "support/RobotIniFixtures.h"
#include "support/TempDir.h"

namespace VelkorTest {
namespace {

using Velkor::ProjectManager;
using Velkor::Programs::IPO;
using Velkor::Logging::ERROR;
using Velkor::Logging::INFO;
using Velkor::Logging::WARN;
using Joints = std::array<float, 9>;

// Every queued project save reads the manager's clock once.
std::atomic<int> g_SaveRequests { 0 };
// Stands in for the project manager's clock and returns the real time, so timing is unchanged
// while each reading is counted. The counter is shared by the whole process and is never reset, so
// a test compares its value before and after a step.
ProjectManager::Clock::time_point CountingClock()
{
    g_SaveRequests.fetch_add(1);
    return ProjectManager::Clock::now();
}

// The lines the server sent for some frames and what was logged meanwhile.
struct Exchange {
    std::vector<std::string> lines; // whole frames as sent
    std::vector<LogCapture::Entry> log;

    // Strips the frame around each line and keeps the order, for tests that care about the text
    // and not about the frame. Tests that check the counter compare lines directly.
    std::vector<std::string> Payloads() const
    {
        std::vector<std::string> payloads;
        for (const std::string& line : lines)
            payloads.push_back(FramePayload(line));
        return payloads;
    }
};

// Gives each test a simulated arm at known joints and one connected client. Send delivers frames
// and returns the answers together with the log, so both can be checked for the same request.
// Programs built by PROG frames are inspected directly in the master through Built, and expected
// translations are computed on clones from Kinematic, which leaves the master's own joints at
// START for comparison.
class ProgramBuildingTest : public CRIConnectionTest {
protected:
    // The files are written before the project is read, and the connection is made last, because
    // it takes its own copy of the kinematic when it is created. Referencing is switched off so
    // that it cannot stand in the way of a program's moves.
    void SetUp() override
    {
        CRIConnectionTest::SetUp();
        Velkor::StateSingleton::m_Instance.m_RootPath = root.Path();
        // The arm's flange stands 10 mm above the pose the clients see.
        auto robot = RobotIniBusAttributes("ArticulatedArm6Axis", 6);
        robot["ManufacturerJointConfig"] = "zOffset=\"10\"";
        root.Write("Data/Robots/Six/Six.xml", RobotIniText(robot));
        root.Write("Data/Projects/robot.prj", "<?xml version=\"1.0\"?>\n<ProjectFile>\n<Robot Name=\"Six\" "
                                               "Type=\"Six\"/>\n</ProjectFile>\n");
        project = std::make_shared<ProjectManager>("Data/Projects/robot.prj");
        ASSERT_EQ(0, project->ReadProjectFile(master));
        project->SetClock(&CountingClock);
        projectManager = project;
        master->FinishInitWithoutTimer();
        master->m_protocol->Connect();
        master->m_protocol->EnableMotors(true);
        master->m_protocol->m_ReferencingMandatory = false;
        {
            // The inner scope ends the lock before the first tick and before the connection is
            // made.
            const std::lock_guard lock(master->m_kinematicMutex);
            master->m_kinematic->SetJoints(START, true);
        }
        Tick(); // reads the modules' first error text ("NoError")
        Connect();
    }

    // Sends the frames, then "CMD GetVersion", whose answer marks the end.
    Exchange Send(const std::string& frames)
    {
        LogCapture log;
        // Everything goes out in one write with the version request last. Frames are handled in
        // order, so each answer to the earlier ones comes before the version line. A frame that
        // gets no answer simply gives an empty list.
        EXPECT_TRUE(client->Send(frames + "CRISTART 0 CMD GetVersion CRIEND"));
        Exchange exchange;
        for (;;) {
            const std::string line = Line();
            // The second condition ends the loop when no line arrives, so a silent server makes
            // the comparison fail instead of hanging the test.
            if (FramePayload(line).starts_with("INFO Version") || line == "<nothing>")
                break;
            exchange.lines.push_back(line);
        }
        exchange.log = log.Take();
        return exchange;
    }

    // Runs one cycle with the calling thread marked as the cycle thread, and takes the mark off
    // again because the test then goes on as the client.
    void Tick()
    {
        Velkor::Programs::CycleThread::SetCurrent(true);
        master->tick();
        Velkor::Programs::CycleThread::SetCurrent(false);
    }

    const std::vector<std::shared_ptr<Velkor::Programs::Command>>& Built() const
    {
        // Throws when there is no program at index 0, so a caller that may run before the first
        // accepted element has to ask IsProgramLoaded first. The reference shows the live list,
        // which grows with later PROG frames.
        return master->m_ipo.m_Programs.at(0).commands;
    }

    // A clone of the master's kinematic at its current joints.
    std::unique_ptr<Velkor::Kinematic::RobotKinematic> Kinematic() const
    {
        // The lock covers the whole copy. The raw pointer from clone() goes straight into a
        // unique_ptr, so the caller owns the result and can move its joints without touching the
        // master.
        const std::lock_guard lock(master->m_kinematicMutex);
        return std::unique_ptr<Velkor::Kinematic::RobotKinematic>(master->m_kinematic->clone());
    }

    Joints MasterJoints() const
    {
        // Zeroed first, then filled under the same mutex that guards changes of the kinematic, so
        // the nine values belong together.
        Joints joints {};
        const std::lock_guard lock(master->m_kinematicMutex);
        master->m_kinematic->GetJoints(joints);
        return joints;
    }

    // Bent well away from all zeros, so that solving for joints has a usable start, and compared
    // with MasterJoints after translations to show that they left the master alone.
    static constexpr Joints START { 0, -30, 120, 0, 30, 0, 0, 0, 0 };
    TempDir root;
    // Has to be the only lasting owner: the project information test resets it and expects the
    // connection to find no project manager afterwards.
    std::shared_ptr<ProjectManager> project;
};

// "CRISTART <counter> PROG <body> CRIEND".
std::string Prog(int counter, const std::string& body)
{
    // The body begins with the element's own number, which the answer repeats after the counter:
    // Prog(17, "5 JOINT ...") is acknowledged with "PROGACK 17 5".
    return "CRISTART " + std::to_string(counter) + " PROG " + body + " CRIEND";
}

// The first element opens a new program, and the later ones are appended to it. The program moves
// a1 to 10, switches output 5, waits for no time and moves a1 back by 5, so the order of execution
// can be read from the output and the joint.
TEST_F(ProgramBuildingTest, ElementsAreAppendedAndRunInOrder)
{
    Exchange e = Send(Prog(17, "5 JOINT 10 -30 120 0 30 0 EXT 0 0 0 VEL 50"));
    EXPECT_EQ(e.Payloads(), std::vector<std::string> { "PROGACK 17 5" });
    EXPECT_TRUE(LogCapture::Contains(
        e.log, INFO, "CRI-Server: JOINT 10.0 -30.0 120.0 0.0 30.0 0.0 ext: 0.0 0.0 0.0 vel: 50.0"));
    EXPECT_EQ(master->m_ipo.getMainProgramFile(), "new.xml");
    ASSERT_EQ(Built().size(), 1u);
    EXPECT_EQ(Built()[0]->m_Number, 5);

    e = Send(Prog(18, "6 DOUT 5 TRUE") + Prog(19, "7 WAIT 0") +
             Prog(20, "8 RELATIVEJOINT -5 0 0 0 0 0 EXT 0 0 0 VEL 50"));
    EXPECT_EQ(e.Payloads(), (std::vector<std::string> { "PROGACK 18 6", "PROGACK 19 7", "PROGACK 20 8" }));
    EXPECT_TRUE(LogCapture::Contains(e.log, INFO, "CRI-Server: DOUT 5 to 1"));
    EXPECT_TRUE(LogCapture::Contains(e.log, INFO, "CRI-Server: WAIT 0"));
    ASSERT_EQ(Built().size(), 4u);
    // The link is the position in the list, not the element number: the first command leads to
    // index 1, where the element numbered 6 stands.
    EXPECT_EQ(Built()[0]->m_Successor[0], 1);
    EXPECT_EQ(Built()[3]->m_Number, 8);

    // Played once, the program ends by itself; the loop below relies on the run state leaving
    // RUNNING.
    master->m_ipo.m_ReplayMode = IPO::SINGLE;
    Send("CRISTART 21 CMD StartProgram CRIEND");
    ASSERT_EQ(master->m_ipo.GetRunState(), IPO::RUNNING);
    bool outputBeforeReturn = false;
    for (int i = 0; i < 5000 && master->m_ipo.GetRunState() == IPO::RUNNING; ++i) {
        Tick();
        // Paths are computed beside the cycle. Waiting after each tick keeps a slow machine from
        // using up the 5000 ticks while a path is still being planned.
        ASSERT_TRUE(WaitUntil([&] { return !master->m_ipo.m_PathGenerator->computing.load(); }));
        // The output is on before the relative motion brings A1 back from 10.
        outputBeforeReturn = outputBeforeReturn || (master->m_state.digitalOutputs[5] && master->m_state.jointsSetPoint[0] > 9.99f);
    }
    EXPECT_EQ(master->m_ipo.GetRunState(), IPO::STOPPED);
    EXPECT_TRUE(outputBeforeReturn);
    // The absolute move ends at 10 and the relative one takes 5 off, which leaves 5.
    EXPECT_NEAR(master->m_state.jointsSetPoint[0], 5.0f, 1e-3);
}

// The cases run on one growing program, so the accepted elements pile up and a refused one must
// leave the list as it was. Format errors name the element number when it could be read and 0 when
// it could not, as with "x JOINT". An unknown kind also gets 0, although its number 5 is readable.
TEST_F(ProgramBuildingTest, EveryKindIsReadFromItsWholeFormat)
{
    const std::string longFrame(1024, 'f');
    const std::string longWord(32, 't');
    // Some accepted cases are less obvious. "DOUT 5 1" switches the output off, because only the
    // word true in any mix of cases counts as on. A LINEAR with nothing after USERFRAME takes the
    // end word CRIEND as its frame name. Output numbers run up to 63, so 64 and -1 are refused, as
    // is a number too large for an int.
    const struct {
        std::string frame;
        std::string reply;
        Velkor::Logging::LogLevel level;
        std::string log;
    } cases[] = {
        { Prog(17, "5 JOINT 0 0 0 0 0 0 0 0 0 VEL 50"), "PROGERROR 17 5 incomplete_argument", ERROR,
          "CRI-Server: Could not define joint command! (invalid number of arguments)" },
        { Prog(17, "5 JOINT 0 0 0 0 0 0 EXT 0 nan 0 VEL 50"), "PROGERROR 17 5 incomplete_argument", ERROR,
          "CRI-Server: Could not define joint command! (invalid number of arguments)" },
        { Prog(17, "5 RELATIVEJOINT 0 0 0 0 0 0 EXT 0 0 0 VEL inf"), "PROGERROR 17 5 incomplete_argument", ERROR,
          "CRI-Server: Could not define relative joint command! (invalid number of arguments)" },
        { Prog(17, "5 CIRCLE"), "PROGERROR 17 0 unknown_command", INFO, "" },
        { Prog(17, "x JOINT 0 0 0 0 0 0 EXT 0 0 0 VEL 50"), "PROGERROR 17 0 incomplete_argument", ERROR,
          "CRI-Server: Could not define joint command! (invalid number of arguments)" },
        { Prog(17, "6 LINEAR 300 0 400 180 0 180 EXT 0 0 0 VELMMS 100 USERFRAME myframe"), "PROGACK 17 6", INFO,
          "CRI-Server: LINEAR 300.0 0.0 400.0 180.0 0.0 180.0 ext: 0.0 0.0 0.0 vel: 100.0 FRAME: myframe" },
        { Prog(17, "7 LINEAR 300 0 400 180 0 180 EXT 0 0 0 VELMMS 100 USERFRAME"), "PROGACK 17 7", INFO,
          "CRI-Server: LINEAR 300.0 0.0 400.0 180.0 0.0 180.0 ext: 0.0 0.0 0.0 vel: 100.0 FRAME: CRIEND" },
        { Prog(17, "8 LINEAR 300 0 400 180 0 180 EXT 0 0 0 VELMMS 100 USERFRAME " + longFrame),
          "PROGERROR 17 8 incomplete_argument", ERROR,
          "CRI-Server: Could not define linear command! (invalid number of arguments)" },
        { Prog(17, "9 RELATIVELINEAR 1 2 3 40 USERFRAME #base"), "PROGACK 17 9", INFO,
          "CRI-Server: RELATIVELINEAR 1.0 2.0 3.0 vel: 40.0" },
        { Prog(17, "9 RELATIVELINEAR 1 2 3 40"), "PROGERROR 17 9 incomplete_argument", ERROR,
          "CRI-Server: Could not define relative linear command! (invalid number of arguments)" },
        { Prog(17, "10 RELATIVETOOL 1 2 3 40"), "PROGACK 17 10", INFO, "CRI-Server: RELATIVETOOL 1.0 2.0 3.0 vel: 40.0" },
        { Prog(17, "10 RELATIVETOOL 1 2 3"), "PROGERROR 17 10 incomplete_argument", ERROR,
          "CRI-Server: Could not define relative tool command! (invalid number of arguments)" },
        { Prog(17, "11 GRIPPER 50 1 2"), "PROGACK 17 11", INFO, "CRI-Server: GRIPPER 50.0 1.0 2.0" },
        { Prog(17, "11 GRIPPER 50 1"), "PROGERROR 17 11 incomplete_argument", ERROR,
          "CRI-Server: Could not define gripper command! (invalid number of arguments)" },
        { Prog(17, "12 WAIT 0"), "PROGACK 17 12", INFO, "CRI-Server: WAIT 0" },
        { Prog(17, "12 WAIT soon"), "PROGERROR 17 12 incomplete_argument", ERROR,
          "CRI-Server: Could not define wait command! (invalid number of arguments)" },
        { Prog(17, "13 DOUT 5 1"), "PROGACK 17 13", INFO, "CRI-Server: DOUT 5 to 0" },
        { Prog(17, "13 DOUT 63 tRuE"), "PROGACK 17 13", INFO, "CRI-Server: DOUT 63 to 1" },
        { Prog(17, "3 DOUT 64 true"), "PROGERROR 17 3 incomplete_argument", ERROR,
          "CRI-Server: Could not define dout command! (invalid number of arguments)" },
        { Prog(17, "3 DOUT -1 true"), "PROGERROR 17 3 incomplete_argument", ERROR,
          "CRI-Server: Could not define dout command! (invalid number of arguments)" },
        { Prog(17, "3 DOUT 99999999999 true"), "PROGERROR 17 3 incomplete_argument", ERROR,
          "CRI-Server: Could not define dout command! (invalid number of arguments)" },
        { Prog(17, "3 DOUT 5 " + longWord), "PROGERROR 17 3 incomplete_argument", ERROR,
          "CRI-Server: Could not define dout command! (invalid number of arguments)" },
    };
    std::size_t appended = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.frame.substr(0, 100));
        const Exchange e = Send(c.frame);
        EXPECT_EQ(e.Payloads(), std::vector<std::string> { c.reply });
        if (!c.log.empty()) {
            EXPECT_TRUE(LogCapture::Contains(e.log, c.level, c.log));
        }
        appended += c.reply.starts_with("PROGACK") ? 1 : 0;
        // Before the first accepted element no program is loaded and Built() would throw, so the
        // size counts as 0 until then. The first five cases depend on that.
        EXPECT_EQ(master->m_ipo.IsProgramLoaded() ? Built().size() : 0u, appended);
    }
    // What the builders received.
    ASSERT_EQ(Built().size(), 8u);
    // The positions follow the order of acceptance: the two LINEAR elements come first, GRIPPER is
    // fifth and the first DOUT seventh. Both DOUT elements carry the number 13, and both are kept.
    EXPECT_EQ(Built()[1]->GetCommandName(), "CommandLinear");
    EXPECT_EQ(Built()[1]->m_Number, 7);
    EXPECT_EQ(Built()[4]->GetCommandName(), "CommandGripper");
    EXPECT_EQ(Built()[6]->GetCommandName(), "CommandDIO");
}

TEST_F(ProgramBuildingTest, APassiveClientsProgIsNotParsed)
{
    // A passive client's element is dropped without an answer, so the log entry with the whole
    // frame is the only trace of it.
    connection->SetPassive(true);
    const std::string frame = Prog(17, "5 JOINT 0 0 0 0 0 0 EXT 0 0 0 VEL 50");
    const Exchange e = Send(frame);
    EXPECT_TRUE(e.lines.empty());
    EXPECT_TRUE(LogCapture::Contains(e.log, WARN, "CRI message read but not parsed: PROG: " + frame));
    EXPECT_FALSE(master->m_ipo.IsProgramLoaded());
}

// The fifteen numbers of a "KINEMATIC Translate Result" as the server writes them.
std::string TranslateResult(const char* number, float x, float y, float z, float a, float b, float c,
                            const Joints& joints)
{
    // The format carries its own leading space, so the values can be appended directly. Its
    // conversion matters: TranslateToCart writes with %f and TranslateToJoint with %g, so 90
    // appears as 90.000000 in the one and as 90 in the other.
    std::string text = "KINEMATIC Translate Result";
    for (const float value : { x, y, z, a, b, c })
        text += StringUtils::FormatBounded(64, number, static_cast<double>(value));
    for (const float value : joints)
        text += StringUtils::FormatBounded(64, number, static_cast<double>(value));
    return text;
}

TEST_F(ProgramBuildingTest, TranslateToCartComputesOnTheConnectionsCopy)
{
    // Computes the expected answer on a clone. Joint limits are ignored there, and the angles are
    // read only after UpdateABC has derived them from the pose.
    const auto expected = [&](const Joints& joints) {
        auto kinematic = Kinematic();
        kinematic->ignoreJointLimits = true;
        kinematic->SetJoints(joints, true);
        DataTypes::RobotState pose;
        kinematic->GetPosition(pose);
        pose.UpdateABC();
        const DataTypes::Vector3 p = pose.pose.GetTranslation();
        return TranslateResult(" %f", p.x, p.y, p.z, pose.angleA, pose.angleB, pose.angleC, joints);
    };
    connection->SetPassive(true); // answered all the same
    // Five frames bring four answers, since an unknown request gets none. A single 90 is enough
    // for TranslateToCart: the joints left out count as 0. No number at all, or nan, is a parse
    // error.
    const Exchange e = Send("CRISTART 42 KINEMATIC TranslateToCart 90 CRIEND"
                            "CRISTART 43 KINEMATIC TranslateToCart 10 20 30 40 50 60 0 0 0 CRIEND"
                            "CRISTART 44 KINEMATIC TranslateToCart CRIEND"
                            "CRISTART 45 KINEMATIC TranslateToCart nan CRIEND"
                            "CRISTART 46 KINEMATIC Foo CRIEND");
    EXPECT_EQ(e.lines, (std::vector<std::string> {
                           ServerFrame(42, expected({ 90, 0, 0, 0, 0, 0, 0, 0, 0 })),
                           ServerFrame(43, expected({ 10, 20, 30, 40, 50, 60, 0, 0, 0 })),
                           ServerFrame(44, "KINEMATIC Translate Error could not parse request"),
                           ServerFrame(45, "KINEMATIC Translate Error could not parse request"),
                       }));
    // Checks the written digits themselves, because the comparison above builds its text with a
    // formatter of its own.
    EXPECT_TRUE(e.lines[0].ends_with(" 90.000000 0.000000 0.000000 0.000000 0.000000 0.000000 0.000000 0.000000 "
                                     "0.000000 CRIEND\n"));
    EXPECT_TRUE(LogCapture::Texts(e.log, ERROR).empty());
    // The requested joints must have been set on the connection's copy only.
    EXPECT_EQ(MasterJoints(), START);
}

TEST_F(ProgramBuildingTest, TranslateToCartWithoutACopyReportsIt)
{
    // A connection made while the master had no kinematic keeps none.
    std::unique_ptr<Velkor::Kinematic::RobotKinematic> kinematic;
    std::unique_ptr<Velkor::Kinematic::RobotKinematic> configuration;
    {
        const std::lock_guard lock(master->m_kinematicMutex);
        // Both kinematics are taken away, the working one and the configured one, so that the new
        // connection finds nothing to copy.
        kinematic = std::move(master->m_kinematic);
        configuration = std::move(master->m_configKinematic);
    }
    // The old connection and client go first; Connect then builds a new pair while the master is
    // still without a kinematic.
    connection.reset();
    client.reset();
    Connect();
    {
        const std::lock_guard lock(master->m_kinematicMutex);
        // Put back before the request, so that the error can come only from the connection's
        // missing copy and not from the master.
        master->m_kinematic = std::move(kinematic);
        master->m_configKinematic = std::move(configuration);
    }
    const Exchange e = Send("CRISTART 42 KINEMATIC TranslateToCart 90 CRIEND");
    EXPECT_EQ(e.lines, std::vector<std::string> { ServerFrame(42, "KINEMATIC Translate Error kinematic not available") });
    EXPECT_TRUE(LogCapture::Contains(
        e.log, ERROR, "CRI-Server: Coordinate translation to cartesian requested but kinematic is not available!"));
}

// The expected answer is solved on a clone that starts from the same joints as the server's. The
// start matters, because a six-axis arm can often reach one pose with several joint sets. Texts
// are compared exactly, so each rounding step on the way has to be repeated here.
TEST_F(ProgramBuildingTest, TranslateToJointSolvesOnACloneFromTheMastersJoints)
{
    // The pose of a known joint set, with A, B, C outside their normal range.
    const Joints known { 10, -30, 135, 5, 40, -15, 0, 0, 0 };
    auto forward = Kinematic();
    forward->SetJoints(known, true);
    DataTypes::RobotState pose;
    forward->GetPosition(pose);
    pose.UpdateABC();
    const DataTypes::Vector3 p = pose.pose.GetTranslation();
    // A full turn more is the same orientation. It shows that the answer carries angles brought
    // back to their normal range and not the ones that were sent.
    const float a = pose.angleA + 360.0f;
    char request[256];
    std::snprintf(request, sizeof request, "CRISTART 42 KINEMATIC TranslateToJoint %.6f %.6f %.6f %.6f %.6f %.6f CRIEND",
                  p.x, p.y, p.z, a, pose.angleB, pose.angleC);
    float x = 0, y = 0, z = 0, pa = 0, pb = 0, pc = 0;
    // Reads the numbers back from the request text, so the expectation starts from the same
    // rounded floats that the server parses and not from the more exact pose.
    std::sscanf(request, "CRISTART 42 KINEMATIC TranslateToJoint %f %f %f %f %f %f", &x, &y, &z, &pa, &pb, &pc);

    // What the same kinematic answers itself.
    Joints solved {};
    Kinematic()->TranslateCartBaseToJoints(DataTypes::Vector3(x, y, z), DataTypes::Vector3(pa, pb, pc), solved);
    DataTypes::Matrix44 matrix;
    // Turning the angles into a matrix and back gives them in their normal range, as the answer is
    // expected to show them.
    matrix.SetRotationABCDeg(pa, pb, pc);
    float na = 0, nb = 0, nc = 0;
    matrix.GetABCDeg(&na, &nb, &nc);
    // Confirms that the solver found the joints the pose was made from, before its result is used
    // as the expected answer.
    for (std::size_t i = 0; i < 6; ++i)
        EXPECT_NEAR(solved[i], known[i], 1e-2) << i;

    connection->SetPassive(true);
    const Exchange e = Send(std::string(request) +
                            "CRISTART 43 KINEMATIC TranslateToJoint 1 2 3 4 5 CRIEND"
                            "CRISTART 44 KINEMATIC TranslateToJoint 5000 0 0 0 0 0 CRIEND");
    std::string unreachable = "KINEMATIC Translate Error ";
    // The target at 5000 cannot be reached, and the error text is taken from the exception that a
    // clone throws for it. If the clone did solve it, the marker text would show that in the
    // comparison.
    try {
        Joints out {};
        Kinematic()->TranslateCartBaseToJoints(DataTypes::Vector3(5000, 0, 0), DataTypes::Vector3(0, 0, 0), out);
        unreachable += "<no error>";
    } catch (const std::exception& error) {
        unreachable += error.what();
    }
    EXPECT_EQ(e.lines, (std::vector<std::string> {
                           ServerFrame(42, TranslateResult(" %g", x, y, z, na, nb, nc, solved)),
                           ServerFrame(43, "KINEMATIC Translate Error could not parse request"),
                           ServerFrame(44, unreachable),
                       }));
    EXPECT_EQ(MasterJoints(), START);

    // A master without kinematic.
    std::unique_ptr<Velkor::Kinematic::RobotKinematic> kinematic;
    std::unique_ptr<Velkor::Kinematic::RobotKinematic> configuration;
    {
        const std::lock_guard lock(master->m_kinematicMutex);
        // Here the connection already exists and has its own copy. The request fails all the same,
        // because TranslateToJoint works from the master's kinematic, unlike TranslateToCart.
        kinematic = std::move(master->m_kinematic);
        configuration = std::move(master->m_configKinematic);
    }
    const Exchange none = Send(request);
    {
        // Returned at once after the request, so that the tear-down works with a complete master
        // again.
        const std::lock_guard lock(master->m_kinematicMutex);
        master->m_kinematic = std::move(kinematic);
        master->m_configKinematic = std::move(configuration);
    }
    EXPECT_EQ(none.lines,
              std::vector<std::string> { ServerFrame(42, "KINEMATIC Translate Error kinematic not available") });
    EXPECT_FALSE(LogCapture::Texts(none.log, ERROR).empty());
}

TEST_F(ProgramBuildingTest, TranslationsRoundTripOnTheArm)
{
    // Makes sure that the zOffset of 10 written in SetUp has reached the kinematic; with an offset
    // of 0 the round trip could not show whether both directions treat it alike.
    ASSERT_EQ(Kinematic()->brandTrafoZOffset, 10.0f);
    const Joints j { 25, -35, 140, 10, 50, 20, 0, 0, 0 };
    Exchange e = Send("CRISTART 42 KINEMATIC TranslateToCart 25 -35 140 10 50 20 CRIEND");
    ASSERT_EQ(e.lines.size(), 1u);
    // Skips the fixed words, so that the stream holds just the numbers; the first six are the
    // position and the angles.
    std::istringstream cart(FramePayload(e.lines[0]).substr(std::string("KINEMATIC Translate Result").size()));
    std::array<float, 6> pose {};
    for (float& value : pose)
        cart >> value;
    char request[256];
    // Six decimals go into the request, so a little is lost on the way. The joints are therefore
    // compared within 0.01 and not exactly.
    std::snprintf(request, sizeof request, "CRISTART 43 KINEMATIC TranslateToJoint %f %f %f %f %f %f CRIEND", pose[0],
                  pose[1], pose[2], pose[3], pose[4], pose[5]);
    e = Send(request);
    ASSERT_EQ(e.lines.size(), 1u);
    std::istringstream joint(FramePayload(e.lines[0]).substr(std::string("KINEMATIC Translate Result").size()));
    std::array<float, 15> values {};
    for (float& value : values)
        joint >> value;
    // The fifteen values are six for the pose and nine for the joints, so joint i stands at index
    // 6 + i.
    for (std::size_t i = 0; i < 6; ++i)
        EXPECT_NEAR(values[6 + i], j[i], 0.01f) << i;
}

TEST_F(ProgramBuildingTest, ProjectInformationIsReadAndSet)
{
    project->SetRobotName("Cell \"1\"");
    project->SetConfigAuthor("A\\B");
    connection->SetPassive(true);
    // For a passive client reading still works, but setting is dropped without an answer. Of the
    // three frames only the first brings a line, in which quotes and backslashes are written with
    // a backslash before them.
    Exchange e = Send("CRISTART 5 INFO GetProjectInfo CRIEND"
                      "CRISTART 6 INFO SetProjectInfo \"Cell 2\" CRIEND"
                      "CRISTART 7 INFO GetFoo CRIEND");
    EXPECT_EQ(e.Payloads(), std::vector<std::string> { "INFO ProjectInfo \"Cell \\\"1\\\"\" \"A\\\\B\"" });
    EXPECT_EQ(project->GetProjectRobotName(), "Cell \"1\"");

    connection->SetPassive(false);
    // Taken just before the change, because earlier steps and other tests have already raised the
    // shared counter.
    const int saves = g_SaveRequests.load();
    // With one quoted word only the robot name changes and the author stays. The next frame gives
    // both and also checks that escaped quotes are read back as plain ones.
    e = Send("CRISTART 8 INFO SetProjectInfo \"Cell 2\" CRIEND");
    EXPECT_TRUE(e.lines.empty());
    EXPECT_TRUE(LogCapture::Contains(e.log, INFO, "Changing robot name to \"Cell 2\""));
    EXPECT_GT(g_SaveRequests.load(), saves);
    EXPECT_EQ(project->GetProjectRobotName(), "Cell 2");
    EXPECT_EQ(project->GetConfigAuthor(), "A\\B");

    e = Send("CRISTART 9 INFO SetProjectInfo \"Cell \\\"3\\\"\" \"C D\" CRIEND");
    EXPECT_EQ(project->GetProjectRobotName(), "Cell \"3\"");
    EXPECT_EQ(project->GetConfigAuthor(), "C D");

    // Unknown subcommands: nothing at all.
    e = Send("CRISTART 10 INFO GetFoo CRIEND");
    EXPECT_TRUE(e.lines.empty());
    EXPECT_TRUE(e.log.empty());

    // Without a project manager nothing is answered.
    project.reset();
    e = Send("CRISTART 11 INFO GetProjectInfo CRIEND");
    EXPECT_TRUE(e.lines.empty());
}

TEST_F(ProgramBuildingTest, TwoClientsTranslateWhileTheCycleRunsAProgram)
{
    // The long wait keeps the program running for the whole test without moving a joint, so the
    // master's joints can be compared with START at the end.
    Send(Prog(1, "1 WAIT 100000"));
    Send("CRISTART 2 CMD StartProgram CRIEND");
    ASSERT_EQ(master->m_ipo.GetRunState(), IPO::RUNNING);

    // A second client, on a connection of its own.
    LoopbackClient second(listener.Port());
    const auto other = std::make_shared<Velkor::CRIServer>(master, projectManager,
                                                            std::weak_ptr<Velkor::Cloud::ICloudClient>(),
                                                            listener.Accept());
    other->StartServer();
    ASSERT_TRUE(WaitUntil([&] { return other->IsRunning(); }));

    // A pose the arm reaches from where it stands.
    auto forward = Kinematic();
    // Set on a clone, so the master stays at START while the pose is computed.
    forward->SetJoints({ 5, -30, 130, 0, 35, 0, 0, 0, 0 }, true);
    DataTypes::RobotState pose;
    forward->GetPosition(pose);
    pose.UpdateABC();
    const DataTypes::Vector3 p = pose.pose.GetTranslation();
    char text[256];
    std::snprintf(text, sizeof text, "CRISTART 42 KINEMATIC TranslateToJoint %f %f %f %f %f %f CRIEND", p.x, p.y, p.z,
                  pose.angleA, pose.angleB, pose.angleC);
    const std::string request = text;
    // Answered once with no other client asking. Each later answer must equal this line exactly,
    // which works because all requests carry the same counter 42.
    const Exchange reference = Send(request);
    ASSERT_EQ(reference.lines.size(), 1u);
    ASSERT_TRUE(FramePayload(reference.lines[0]).starts_with("KINEMATIC Translate Result"));

    constexpr int REQUESTS = 100;
    std::atomic<bool> done { false };
    std::atomic<int> ticks { 0 };
    // The cycle gets a thread of its own here, which marks itself as the cycle thread. The test
    // thread no longer ticks the master and acts only as the two clients.
    std::thread cycle([&] {
        Velkor::Programs::CycleThread::SetCurrent(true);
        while (!done.load()) {
            master->tick();
            ticks.fetch_add(1);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        Velkor::Programs::CycleThread::SetCurrent(false);
    });
    // All requests of a client go out in one write, so both connections have work queued at the
    // same time before the first answer is read.
    std::string all;
    for (int i = 0; i < REQUESTS; ++i)
        all += request;
    EXPECT_TRUE(client->Send(all));
    EXPECT_TRUE(second.Send(all));
    int same = 0;
    for (int i = 0; i < REQUESTS; ++i) {
        // A missing or different answer adds nothing, so the sum reaches 200 only if both clients
        // got 100 identical lines.
        same += Line() == reference.lines[0] ? 1 : 0;
        same += second.ReadLine().value_or("") == reference.lines[0] ? 1 : 0;
    }
    // Read before the cycle is told to stop, so that only ticks made while requests were being
    // answered are counted.
    const int ticksDuringRequests = ticks.load();
    done = true;
    cycle.join();
    other->StopServer();

    EXPECT_EQ(same, 2 * REQUESTS);
    EXPECT_GT(ticksDuringRequests, 0);
    EXPECT_EQ(master->m_ipo.GetRunState(), IPO::RUNNING);
    EXPECT_EQ(MasterJoints(), START);
}

} // namespace
} // namespace VelkorTest
