/*
 * Prepares an interpreter whose planning a test can drive one cycle at a time. Set-up configures
 * the kinematic before path generation, because the generator gets a clone of it, and then places
 * the shared state at START. Stepping passes that state to the interpreter; since planning goes on
 * in the background, a test waits for it to finish before it looks at the plan.
 */
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>

#include "KinematicSourceTestSupport.h"
#include "ProgramLoaderTestSupport.h"
#include "foundation/RobotState.h"
#include "kinematics/CreateKinematic.h"
#include "path/PathGenerator.h"
#include "programs/CycleThread.h"
#include "support/RobotIniFixtures.h"
#include "support/WaitUntil.h"

namespace ProgramsTest {

// A motion interpreter with a linear path generator on a six-axis arm, as the
// master sets it up; the test's thread is the cycle.
class IpoPathTest : public LoaderTest {
protected:
    void SetUp() override
    {
        LoaderTest::SetUp();
        Velkor::Programs::CycleThread::SetCurrent(true);
        const VelkorTest::KinematicFixture& arm = VelkorTest::KinematicFixtures().front();
        // Relies on this arm being first in the fixture list; after a reordering, set-up stops
        // here instead of running the tests on another arm.
        ASSERT_EQ(arm.label, "ArticulatedArm6Axis");
        const std::string ini = tmp.Write("robot.xml", VelkorTest::RobotIniText(arm)).string();
        kinematic = Velkor::Kinematic::CreateKinematic(arm.type);
        ASSERT_NE(kinematic, nullptr);
        kinematic->Init("Arm", arm.type, ini, 0);
        // Matches the 4 ms that Step passes to the interpreter; change both together.
        kinematic->cycleTimeMs = 4.0;
        SetUpPathGeneration(*ipo);
        state.jointsSetPoint = START;
    }

    void TearDown() override
    {
        // Clears the thread's mark so that a later test on this thread does not inherit it.
        Velkor::Programs::CycleThread::SetCurrent(false);
        LoaderTest::TearDown();
    }

    void SetUpPathGeneration(IPO& interpreter) const
    {
        interpreter.InitPathGen(IPO::PATHGEN_02_LINEAR, 5.0f, 2.0f, 5);
        // The generator exists only after InitPathGen, and it owns its clone, so planning does not
        // work on the fixture's kinematic.
        interpreter.m_PathGenerator->kinematic.reset(kinematic->clone());
        // No two axes share a value, so a mix-up of axes or arrays changes the numbers a test
        // sees.
        const float velocities[9] = {90, 91, 92, 93, 94, 95, 96, 97, 98};
        const float accelerations[9] = {500, 501, 502, 503, 504, 505, 506, 507, 508};
        const float jerks[9] = {900, 901, 902, 903, 904, 905, 906, 907, 908};
        interpreter.InitJointMaxValues(velocities, accelerations, jerks, 250.0f, 1500.0f, 4500.0f, 90.0, 800.0,
                                       2400.0);
    }

    int Step(float overridePercent = 100.0f) { return ipo->GetNextPosition(4, overridePercent, &state); }

    Velkor::Programs::PathGenerator& Generator() const { return *ipo->m_PathGenerator; }

    // Steps once (which plans) and waits for the plan.
    void StepAndWaitForThePlan(float overridePercent = 100.0f)
    {
        // A failed ASSERT below leaves this helper only; the calling test carries on.
        Step(overridePercent);
        ASSERT_TRUE(VelkorTest::WaitUntil([&] { return !Generator().computing.load(); }));
    }

    // Joint motions of a1 to 10, 20 and 30 degrees, blended into one path.
    void LoadThreeJoints()
    {
        WriteProgram("joints.xml", Program(Joint(10) + Joint(20) + Joint(30)));
        ASSERT_EQ(Load("joints.xml"), 0);
        ASSERT_TRUE(ipo->IsProgramLoaded());
        ipo->m_ReplayMode = IPO::SINGLE;
    }

    static constexpr std::array<float, 9> START{0, -30, 120, 0, 30, 0, 0, 0, 0};
    std::unique_ptr<Velkor::Kinematic::RobotKinematic> kinematic;
    DataTypes::RobotState state;
};

} // namespace ProgramsTest
