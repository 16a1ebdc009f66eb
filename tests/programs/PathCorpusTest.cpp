// The motion corpus: robot programs of tests/path/corpus/ run headless
// through the loader, the motion interpreter and the linear path generator
// on the demo arm's robot configuration, stepped as the control cycle steps
// them, at a 1 ms and a 4 ms cycle. Every set-point is checked against the
// arm's limits and each program must end exactly at its last target.
//
// A corpus program names where it ends in a comment, "<!-- end joints a1 ..
// a6 -->" or "<!-- end pose x y z a b c -->"; "<!-- override -->" runs it
// under changing override (then only velocities and the end are checked, the
// change itself being a step). Files whose name begins with "sub_" are only
// called by others.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cmath>
#include <filesystem>
#include <memory>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <tinyxml2.h>

#include "IpoTestSupport.h"
#include "foundation/StateSingleton.h"
#include "kinematics/CreateKinematic.h"
#include "path/PathElementLine.h"
#include "path/PathGenerator_02Linear.h"
#include "programs/Command.h"
#include "programs/CycleThread.h"
#include "support/SetPointChecker.h"
#include "support/TempDir.h"
#include "support/WaitUntil.h"

namespace {

using namespace ProgramsTest;
using Velkor::Programs::Command;
using Velkor::Programs::CycleThread;
using Velkor::Programs::PathElementLine;
using Velkor::Programs::PathGenerator_02Linear;
using VelkorTest::SetPointChecker;
using VelkorTest::SetPointLimits;
using VelkorTest::SetPointSample;
using VelkorTest::WaitUntil;

// The source tree: two above tests/data, which CTest names, else as the build names it.
std::filesystem::path SourceRoot()
{
    // The environment variable wins over the built-in path. The two `..` are removed textually, so
    // a value ending in tests/data yields the folder that holds tests, without asking the file
    // system.
    if (const char* data = std::getenv("VELKOR_TEST_DATA"))
        return (std::filesystem::path(data) / ".." / "..").lexically_normal();
    return std::filesystem::path(VELKOR_SOURCE_DIR).lexically_normal();
}

// Initialised in the order written; the two paths below are built from this one and must stay
// after it.
const std::filesystem::path SOURCE_ROOT = SourceRoot();
const std::filesystem::path CORPUS = SOURCE_ROOT / "tests" / "path" / "corpus";
const std::filesystem::path DEMO_ROBOT = SOURCE_ROOT / "demo" / "Data" / "Robots" / "VelkorArm6" / "VelkorArm6.xml";

// Where the demo arm starts: the first pose of the demo's own program.
constexpr std::array<float, 9> START{0, 20, 10, 0, 60, 0, 0, 0, 0};

// The planner settings of a robot file. The zeros remain when the file cannot be loaded.
struct PathGeneration {
    float smoothDistCart = 0;
    float smoothDistJoint = 0;
    int lookAhead = 0;
};

// Takes the smoothing distances and the look-ahead from the demo robot's own file, so a change
// there also changes how the corpus is planned.
PathGeneration ReadPathGeneration(const std::filesystem::path& robotFile)
{
    tinyxml2::XMLDocument doc;
    PathGeneration settings;
    if (doc.LoadFile(robotFile.string().c_str()) != tinyxml2::XML_SUCCESS)
        return settings;
    const tinyxml2::XMLElement* element = doc.FirstChildElement("Robot")->FirstChildElement("PathGeneration");
    settings.smoothDistCart = element->FloatAttribute("SmoothDistCart");
    settings.smoothDistJoint = element->FloatAttribute("SmoothDistJoint");
    settings.lookAhead = element->IntAttribute("LookAhead");
    return settings;
}

// The parameter of one test: a program's file name and the cycle time it is stepped with.
struct CorpusRun {
    int cycleMs;
    std::string program;
};

// GoogleTest finds this by argument-dependent lookup and uses it to show the parameter, so it must
// stay in the namespace of CorpusRun.
void PrintTo(const CorpusRun& run, std::ostream* out)
{
    *out << run.program << " at " << run.cycleMs << " ms";
}

// Pairs each program with both cycle times: files a and b give a at 1 ms, b at 1 ms, a at 4 ms, b
// at 4 ms. A new corpus file is picked up without a change here.
std::vector<CorpusRun> CorpusRuns()
{
    std::vector<std::string> programs;
    for (const auto& entry : std::filesystem::directory_iterator(CORPUS)) {
        const std::string name = entry.path().filename().string();
        // rfind with position 0 can match only at the start, so a name with "sub_" further in
        // still runs.
        if (entry.path().extension() == ".xml" && name.rfind("sub_", 0) != 0)
            programs.push_back(name);
    }
    // A directory is listed in no particular order; sorting keeps the order of the tests the same
    // on each machine.
    std::sort(programs.begin(), programs.end());
    std::vector<CorpusRun> runs;
    for (const int cycleMs : {1, 4})
        for (const std::string& program : programs)
            runs.push_back({cycleMs, program});
    return runs;
}

// The demo arm's motion (or move-to) interpreter with its path generator,
// stepped on the test's thread as the cycle steps it; the corpus in its
// programs folder.
class DemoArmTest : public IpoTest {
protected:
    // Called from the SetUp of the parameterised fixtures, which know the cycle time and the
    // interpreter type. The order counts: base and root path, kinematic, generator, limits and
    // finally the start state.
    void SetUpArm(int cycleMs, IPO::IpoType type = IPO::MOTION)
    {
        // Goes first because it resets the singleton whose root path is set below.
        IpoTest::SetUp();
        CycleThread::SetCurrent(true);
        Velkor::StateSingleton::m_Instance.m_RootPath = tmp.Path();
        // Copies the "sub_" files too, since other programs call them by name from this folder.
        for (const auto& entry : std::filesystem::directory_iterator(CORPUS))
            tmp.Write("Data/Programs/" + entry.path().filename().string(), VelkorTest::TempDir::Read(entry.path()));

        kinematic = Velkor::Kinematic::CreateKinematic("ArticulatedArm6Axis");
        ASSERT_NE(kinematic, nullptr);
        kinematic->Init("DemoArm", "ArticulatedArm6Axis", DEMO_ROBOT.string(), 0);
        kinematic->cycleTimeMs = cycleMs;
        // A copy for the test's own forward calculation, apart from the one the generator plans
        // with, so that the two do not disturb each other's joints. Both are cloned after Init and
        // the cycle time are set.
        forward.reset(kinematic->clone());

        const PathGeneration settings = ReadPathGeneration(DEMO_ROBOT);
        ipo = MakeIpo(type);
        ipo->InitPathGen(IPO::PATHGEN_02_LINEAR, settings.smoothDistCart, settings.smoothDistJoint,
                         settings.lookAhead);
        ipo->m_PathGenerator->kinematic.reset(kinematic->clone());
        // The interpreter and the checker's limits below take their values from the same
        // kinematic, so the set-points are judged by the limits they were planned with.
        ipo->InitJointMaxValues(kinematic->maxJointVelocities.data(), kinematic->maxJointAccelerations.data(),
                                kinematic->maxJointAccelerationIncs.data(), static_cast<float>(kinematic->velTrans),
                                static_cast<float>(kinematic->accLin), static_cast<float>(kinematic->accLinInc),
                                kinematic->velOri, kinematic->accOri, kinematic->accOriInc);

        limits.cycleMs = cycleMs;
        // The arrays hold nine axes and are copied whole, but the checker is told of six joints.
        limits.joints = 6;
        std::copy_n(kinematic->maxJointVelocities.begin(), 9, limits.jointVel.begin());
        std::copy_n(kinematic->maxJointAccelerations.begin(), 9, limits.jointAcc.begin());
        limits.oriVel = kinematic->velOri;

        // The pose must belong to these joints before the first step, as the corpus test takes its
        // opening sample from this state.
        state.jointsSetPoint = START;
        Forward(state);
    }

    // GoogleTest calls this even after a failed ASSERT in set-up, when the interpreter or its
    // generator may not exist yet; hence the checks for null.
    void TearDown() override
    {
        // Lets a running plan finish before its generator is destroyed. The result is ignored on
        // purpose, so that a timeout does not keep the rest of the clean-up from running.
        if (ipo && ipo->m_PathGenerator)
            WaitUntil([&] { return !ipo->m_PathGenerator->computing.load(); });
        // Destroyed before the base tears down, because the interpreter holds pointers to the
        // base's memory and error list.
        ipo.reset();
        CycleThread::SetCurrent(false);
        IpoTest::TearDown();
    }

    // The tool pose of the state's set-point, as the cycle computes it.
    void Forward(DataTypes::RobotState& s) const
    {
        // Overwrites the joints of `forward` on each call and puts the resulting pose into `s`, so
        // a caller needs no reset in between.
        forward->SetJoints(s.jointsSetPoint, false);
        forward->GetPosition(s);
    }

    PathGenerator_02Linear& Generator() const
    {
        // The cast holds because SetUpArm creates the generator as PATHGEN_02_LINEAR whatever the
        // interpreter type.
        return static_cast<PathGenerator_02Linear&>(*ipo->m_PathGenerator);
    }

    // Programmed tool speed of the window command with this program index.
    float CommandSpeed(int commandIndex) const
    {
        // Searches the first commandCount slots of the window for the index. The answer is 0 when
        // the index is not there or its entry is not a Command.
        const PathGenerator_02Linear& g = Generator();
        for (int i = 0; i < g.commandCount; ++i)
            if (g.commandIndices[static_cast<std::size_t>(i)] == commandIndex)
                if (const auto* command = dynamic_cast<const Command*>(g.commands[static_cast<std::size_t>(i)].get()))
                    return command->m_CartVelocity;
        return 0.0f;
    }

    // What binds the sample just taken, from the element the path is in.
    void Classify(SetPointSample& sample) const
    {
        // Without a path or elements the sample keeps its defaults, and none of the marks below is
        // set.
        const PathGenerator_02Linear& g = Generator();
        if (!g.pathAvailable.load() || g.elements.empty())
            return;
        // Clamps the index into the list: -1 becomes 0, and 5 with five elements becomes 4. The
        // max has to come before the cast, as a negative number would turn into a huge unsigned
        // one.
        const std::size_t k = std::min(static_cast<std::size_t>(std::max(g.currentElement, 0)), g.elements.size() - 1);
        const Velkor::Programs::PathElement& element = *g.elements[k];
        // The window's first command decides for the whole path. A joint path is held to the joint
        // limits and gets neither a speed cap nor the orientation mark.
        if (g.firstCommandType != Velkor::Programs::PathCommand::Cartesian) {
            sample.jointLimited = true;
            return;
        }
        sample.oriLimited = true;
        // A spline leads from one command to the next, so the tool may go as fast as the faster of
        // the two: 100 followed by 250 gives a cap of 250. The first element has no predecessor
        // and uses its own speed.
        const bool blend = element.GetType() == "Spline";
        float speed = CommandSpeed(element.commandIndex);
        if (blend && k > 0)
            speed = std::max(speed, CommandSpeed(g.elements[k - 1]->commandIndex));
        sample.speedCap = speed;
        const auto* line = dynamic_cast<const PathElementLine*>(&element);
        // A line whose leading curve is not 0 counts as a reorientation and is marked as joint
        // limited, as a blend is. Other lines are held to the speed cap and the orientation limit.
        const bool reorientation = line != nullptr && line->motion.leadingCurve != 0;
        sample.jointLimited = blend || reorientation;
    }

    std::unique_ptr<Velkor::Kinematic::RobotKinematic> kinematic;
    std::unique_ptr<Velkor::Kinematic::RobotKinematic> forward;
    std::unique_ptr<IPO> ipo;
    SetPointLimits limits;
    DataTypes::RobotState state;
    VelkorTest::TempDir tmp;
};

class PathCorpusTest : public DemoArmTest, public ::testing::WithParamInterface<CorpusRun> {
protected:
    void SetUp() override { SetUpArm(GetParam().cycleMs); }
};

TEST_P(PathCorpusTest, StaysWithinTheLimitsAndEndsAtItsTarget)
{
    const CorpusRun& run = GetParam();
    const std::string text = VelkorTest::TempDir::Read(CORPUS / run.program);
    std::smatch end;
    // Group 1 becomes the kind of end and group 2 the numbers: "end joints 10 -20.5" gives
    // "joints" and " 10 -20.5". A program without such a comment fails here, before anything runs.
    ASSERT_TRUE(std::regex_search(text, end, std::regex(R"(<!-- end (joints|pose)((?: -?[0-9.]+)+) -->)")))
        << run.program << " names no end";
    std::vector<double> expected;
    std::istringstream values(end[2].str());
    // Extraction fails at the end of the text, which ends the loop; the count of numbers is
    // checked later, for a pose.
    for (double v = 0; values >> v;)
        expected.push_back(v);
    const bool withOverride = text.find("<!-- override -->") != std::string::npos;

    ASSERT_EQ(ipo->LoadProgramSynchronous(run.program, true), 0);
    ASSERT_TRUE(ipo->IsProgramLoaded());
    // The program is to run once, since the loop below relies on the run state leaving RUNNING at
    // its end.
    ipo->m_ReplayMode = IPO::SINGLE;
    ipo->Start();
    // Drops what loading and starting reported, so the check for errors further down sees the run
    // alone.
    TakeEvents();

    SetPointChecker checker(limits);
    // The standing start goes in first, so that the first commanded set-point is compared with
    // where the arm stood.
    SetPointSample first;
    first.joints = state.jointsSetPoint;
    first.pose = state.pose;
    checker.Add(first);
    // Bounded: the longest corpus program runs well under a minute of robot time.
    const int maxCycles = 60000 / run.cycleMs;
    // Declared outside the loop because its final value tells whether the program ended. The bound
    // is 60000 cycles at 1 ms and 15000 at 4 ms, the same robot time.
    int cycle = 0;
    for (; cycle < maxCycles && ipo->GetRunState() == IPO::RUNNING; ++cycle) {
        // Plans are awaited, so the series does not depend on this machine's speed.
        ASSERT_TRUE(WaitUntil([&] { return !ipo->m_PathGenerator->computing.load(); }));
        float overridePercent = 100.0f;
        if (withOverride) {
            // Changes every 700 ms of robot time, whatever the cycle. At 4 ms, cycle 174 is at 696
            // ms and still phase 0 (100 %), cycle 175 starts phase 1 (40 %), cycle 350 phase 2 (70
            // %), and cycle 525 is back at phase 0.
            const int phase = (cycle * run.cycleMs / 700) % 3;
            overridePercent = phase == 0 ? 100.0f : phase == 1 ? 40.0f : 70.0f;
        }
        ipo->GetNextPosition(run.cycleMs, overridePercent, &state);
        // Must follow the step, or the sampled pose would lag one cycle behind the sampled joints.
        Forward(state);
        SetPointSample sample;
        sample.joints = state.jointsSetPoint;
        sample.pose = state.pose;
        Classify(sample);
        // Has to come after Classify, which may have set the mark.
        if (withOverride)
            sample.jointLimited = false;
        checker.Add(sample);
    }
    EXPECT_LT(cycle, maxCycles) << run.program << " did not end";
    // A program that stops on an error also leaves RUNNING, so ending in time does not prove
    // success by itself.
    for (const IpoEvent& event : TakeEvents())
        EXPECT_NE(event.event, Velkor::EXECERROR) << event.text;

    EXPECT_EQ(checker.FailureCount(), 0u) << run.program << " at " << run.cycleMs << " ms:\n" << checker.Report();
    // Compares as many axes as the comment lists, each within 0.01; the message counts them from
    // A1.
    if (end[1] == "joints") {
        for (std::size_t j = 0; j < expected.size(); ++j)
            EXPECT_NEAR(state.jointsSetPoint[j], expected[j], 0.01) << run.program << " A" << j + 1;
    } else {
        // Fatal, because the lines below index six values.
        ASSERT_EQ(expected.size(), 6u);
        DataTypes::Matrix44 target;
        target.SetRotationABCDeg(expected[3], expected[4], expected[5]);
        target.SetTranslation(static_cast<float>(expected[0]), static_cast<float>(expected[1]),
                              static_cast<float>(expected[2]));
        EXPECT_LE(SetPointChecker::Distance(state.pose, target), 0.01) << run.program;
        // Compares the orientations themselves and not their angles, because different a, b, c can
        // describe the same one, such as 180 and -180.
        EXPECT_LE(SetPointChecker::AngleBetween(state.pose, target), 0.01) << run.program;
    }
}

INSTANTIATE_TEST_SUITE_P(Corpus, PathCorpusTest, ::testing::ValuesIn(CorpusRuns()),
                         [](const ::testing::TestParamInfo<CorpusRun>& info) {
                             // Drops the four characters of ".xml".
                             std::string name = info.param.program.substr(0, info.param.program.size() - 4);
                             // GoogleTest accepts letters, digits and underscores in a test name:
                             // "line-blend.xml" at 4 ms becomes "line_blend_4ms". Names must also
                             // be unique, so two files may not differ in punctuation alone.
                             std::replace_if(name.begin(), name.end(), [](char c) { return !std::isalnum(c); }, '_');
                             return name + "_" + std::to_string(info.param.cycleMs) + "ms";
                         });


// A motion whose target, or whose way, the arm cannot reach is refused when
// its window is planned: the set-point never changes, the program stops and
// the client hears the kinematic's reason.
struct Refusal {
    // Becomes the test's name as it stands, so it may hold only letters, digits and underscores.
    const char* label;
    IPO::IpoType type;
    // The motion elements of the program, without the XML header and the Program tags, which the
    // test adds.
    std::string elements;
    const char* reason; // part of the error text after "PathGen ERROR: "
};

// Shows the short label in test output in place of the whole XML text.
void PrintTo(const Refusal& refusal, std::ostream* out)
{
    *out << refusal.label;
}

// Builds one motion element from its name and the attributes that matter to the case; the number,
// external values, acceleration and abort condition are the same for each.
std::string Move(const char* element, const std::string& attributes)
{
    return std::string("  <") + element + " Nr=\"1\" " + attributes +
           " e1=\"0\" e2=\"0\" e3=\"0\" acc=\"100\" AbortCondition=\"false\"/>\n";
}

class UnreachableTargetTest : public DemoArmTest, public ::testing::WithParamInterface<Refusal> {
protected:
    // The cycle stays at 4 ms; the interpreter type is what varies, so a move request can be
    // refused as well as a program.
    void SetUp() override { SetUpArm(4, GetParam().type); }
};

TEST_P(UnreachableTargetTest, IsRefusedBeforeTheRobotMoves)
{
    const Refusal& refusal = GetParam();
    tmp.Write("Data/Programs/refused.xml", "<?xml version=\"1.0\"?>\n<Program>\n" + refusal.elements + "</Program>\n");
    ASSERT_EQ(ipo->LoadProgramSynchronous("refused.xml", true), 0);
    ipo->m_ReplayMode = IPO::SINGLE;
    ipo->Start();
    TakeEvents();
    // Ends when the refusal stops the program, or after 1000 cycles if it never comes, which the
    // check of the run state then reports.
    for (int cycle = 0; cycle < 1000 && ipo->GetRunState() == IPO::RUNNING; ++cycle) {
        ASSERT_TRUE(WaitUntil([&] { return !ipo->m_PathGenerator->computing.load(); }));
        ipo->GetNextPosition(4, 100.0f, &state);
        // Compared exactly and in each cycle, the refusing one included: even a tiny step before
        // the stop is a failure.
        ASSERT_EQ(state.jointsSetPoint, START) << "moved in cycle " << cycle;
    }
    EXPECT_NE(ipo->GetRunState(), IPO::RUNNING);
    EXPECT_EQ(ipo->m_LastStopReason, IPO::PATHGEN_ERROR);
    // Taking the code also clears it, so the second call must give 0 and a later motion does not
    // meet an old error.
    EXPECT_GT(ipo->TakePathKinematicError(), 0) << "the refusal carries no kinematic error code";
    EXPECT_EQ(ipo->TakePathKinematicError(), 0);
    // Other events may arrive as well; one EXECERROR that starts with the prefix and contains the
    // reason is enough.
    bool heard = false;
    for (const IpoEvent& event : TakeEvents())
        if (event.event == Velkor::EXECERROR && event.text.rfind("PathGen ERROR: ", 0) == 0 &&
            event.text.find(refusal.reason) != std::string::npos)
            heard = true;
    EXPECT_TRUE(heard) << "no EXECERROR naming '" << refusal.reason << "'";
}

// In the second case the first move is reachable and only the next one asks for 130 on a5, yet the
// arm may not start the first either. In the fourth, both ends can be reached, but the straight
// line from (300, -300) to (-300, 300) passes x = 0, y = 0 halfway, so checking the targets alone
// would miss it.
INSTANTIATE_TEST_SUITE_P(
    Targets, UnreachableTargetTest,
    ::testing::Values(
        Refusal{"JointBeyondItsLimit", IPO::MOTION,
                Move("Joint", R"(a1="175" a2="20" a3="10" a4="0" a5="60" a6="0" velPercent="50" smooth="0")"),
                "Joint limit max"},
        Refusal{"LaterJointOfTheWindowBeyondItsLimit", IPO::MOTION,
                Move("Joint", R"(a1="10" a2="20" a3="10" a4="0" a5="60" a6="0" velPercent="50" smooth="50")") +
                    Move("Joint", R"(a1="10" a2="20" a3="10" a4="0" a5="130" a6="0" velPercent="50" smooth="0")"),
                "Joint limit max"},
        Refusal{"LineFarOutOfReach", IPO::MOTION,
                Move("Linear", R"(x="2488.6" y="0" z="286.3" a="180" b="0" c="180" vel="100" smooth="0")"),
                "Out of reach"},
        Refusal{"LineLeavingTheWorkspaceBetweenReachableEnds", IPO::MOTION,
                Move("Linear", R"(x="300" y="-300" z="300" a="180" b="0" c="180" vel="100" smooth="50")") +
                    Move("Linear", R"(x="-300" y="300" z="300" a="180" b="0" c="180" vel="100" smooth="0")"),
                "Center singularity"},
        Refusal{"MoveRequestBeyondAJointLimit", IPO::MOVE_TO,
                Move("Joint", R"(a1="175" a2="20" a3="10" a4="0" a5="60" a6="0" velPercent="50" smooth="0")"),
                "Joint limit max"}),
    [](const ::testing::TestParamInfo<Refusal>& info) { return std::string(info.param.label); });

} // namespace
