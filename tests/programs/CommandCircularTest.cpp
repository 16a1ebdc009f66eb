/*
 * Checks how a circular move command is read from XML, planned and stepped along its arc. The
 * cases start from one half-circle element, alter single attributes or public fields, and compare
 * log lines, exception texts and the resulting robot state. Planning and stepping both start from
 * the pose in the state passed in, so the fixture places the robot on the arc's first point before
 * a command is used. Reading, building the circle and stepping fail at different moments, and the
 * cases keep these apart: bad attributes make the command invalid, while undefined variables, a
 * zero angle or a zero velocity throw later.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <numbers>
#include <stdexcept>
#include <string>
#include <vector>

#include "MotionCommandTestSupport.h"
#include "programs/CommandCircular.h"

namespace {

using namespace ProgramsTest;
using Velkor::Programs::CommandCircular;
using Velkor::Programs::StoreContentType;

// The half circle of radius 100 about the origin from (100, 0, 0) through
// (0, 100, 0) to (-100, 0, 0), literal points in "#base".
constexpr const char* HALF_CIRCLE = R"(<Circular AbortCondition="false" Nr="5" vel="100" acc="10" smooth="20"
    useAngle="false" angle="0" Source="numerical" p1x="0" p1y="100" p1z="0" p2x="-100" p2y="0" p2z="0"
    a="0" b="0" c="0" e1="0" e2="0" e3="0"/>)";

// Holds the robot state that serves as the start of the arc. A test that works with another arc
// must move this pose first, because the start point is not part of the XML element.
class CommandCircularTest : public MotionCommandTest {
protected:
    void SetUp() override
    {
        // The base fixture is set up first; the pose then becomes (100, 0, 0), the start that
        // HALF_CIRCLE assumes.
        MotionCommandTest::SetUp();
        state.pose.SetTranslation(100, 0, 0);
    }

    // Reads quietly unless told otherwise; the cases that check INFO lines pass false.
    std::unique_ptr<CommandCircular> Read(const std::string& xml, bool quiet = true)
    {
        return ReadInto(std::make_unique<CommandCircular>("#base"), xml, quiet);
    }

    // Plans from the fixture's state, so a change to state.pose before the call changes the circle
    // that is built.
    RobotState Target(CommandCircular& c) { return TargetFrom(c, state); }

    // HALF_CIRCLE with one attribute replaced or (value empty) removed.
    static std::string With(const std::string& attribute, const std::string& value)
    {
        // The leading space and the trailing equals sign with its quote make the match exact: "a"
        // finds neither "angle" nor "useAngle". The attribute must occur in HALF_CIRCLE, since the
        // result of the search is not checked.
        std::string xml = HALF_CIRCLE;
        const std::size_t at = xml.find(" " + attribute + "=\"");
        // The inner search finds the opening quote and the outer one the closing quote. For "vel"
        // the replaced range runs from the space before it to the quote after 100, so an empty
        // value removes the separator too.
        const std::size_t end = xml.find('"', xml.find('"', at) + 1);
        xml.replace(at, end + 1 - at, value.empty() ? "" : " " + attribute + "=\"" + value + "\"");
        return xml;
    }

    RobotState state;
};

TEST_F(CommandCircularTest, EveryAttributeButTheFrameIsMandatory)
{
    {
        LogCapture log;
        const auto c = Read(HALF_CIRCLE, false);
        EXPECT_TRUE(c->m_Valid);
        EXPECT_EQ(c->m_Type, Command::Cartesian);
        EXPECT_EQ(c->m_CommandName, "CommandCircular");
        EXPECT_EQ(c->m_UserFrame, "#base");
        EXPECT_EQ(log.Texts(INFO), std::vector<std::string>{"   Nr. 5: Circular 0.0 100.0 0.0, -100.0 0.0 0.0, Ori 0.0 "
                                                            "0.0 0.0 Ext 0.0 0.0 0.0   with 100.0 mm/s acc 10.0%, "
                                                            "smooth 20.0%, abortcond false"});
        // The 7 in the successor list is the value that Interpolate returns below once the arc is
        // finished.
        EXPECT_EQ(c->ToString(), "Command Circular - Pre: -42 - Succ: 7 -2 -2");
    }
    const std::string prefix = "Error: Could not read CommandCircular: ";
    // A missing attribute and an unreadable one give different reasons. "nan" and "inf" count as
    // unreadable although they are floating-point texts, and the source "Variable" makes the
    // variable names mandatory in place of the points.
    const std::vector<std::pair<std::string, std::string>> refused = {
        {With("angle", ""), "Could not find attribute 'angle'"},
        {With("AbortCondition", ""), "Could not find attribute 'AbortCondition'"},
        {With("e3", ""), "Could not find attribute 'e3'"},
        {With("vel", "nan"), "Could not parse attribute 'vel'"},
        {With("p1y", "inf"), "Could not parse attribute 'p1y'"},
        {With("useAngle", "maybe"), "Could not parse attribute 'useAngle'"},
        {With("Source", "Variable"), "Could not find attribute 'VariableHelperName'"},
    };
    for (const auto& [xml, reason] : refused) {
        SCOPED_TRACE(reason);
        LogCapture log;
        // Read is quiet here, yet the error must still be logged: quiet does not silence a
        // refusal.
        EXPECT_FALSE(Read(xml)->m_Valid);
        EXPECT_EQ(log.Texts(ERROR), std::vector<std::string>{prefix + reason});
    }
    // The source is accepted in any of the letter cases used here, and "1" and "0" serve as
    // booleans. The angle appears in the text only with useAngle set, so the last element's 30 is
    // left out. An angle of 0 with useAngle is readable and fails only when the circle is built.
    const std::vector<std::pair<std::string, std::string>> lines = {
        {With("useAngle", "true"), "-100.0 0.0 0.0, Ori 0.0 0.0 0.0 Ext 0.0 0.0 0.0, angle 0.0   with"},
        {R"(<Circular AbortCondition="x" Nr="1" vel="5" acc="0" smooth="0" useAngle="1" angle="30" Source="VARIABLE"
            VariableHelperName="H" VariableEndName="E"/>)",
         "   Nr. 1: Circular var helper=\"H\", var target=\"E\", angle 30.0   with 5.0 mm/s acc 0.0%, smooth 0.0%, "
         "abortcond x"},
        {R"(<Circular AbortCondition="x" Nr="1" vel="5" acc="0" smooth="0" useAngle="0" angle="30" Source="variable"
            VariableHelperName="H" VariableEndName="E" UserFrame="Shelf"/>)",
         "   Nr. 1: Circular var helper=\"H\", var target=\"E\"   with 5.0 mm/s acc 0.0%, smooth 0.0%, abortcond x"},
    };
    for (const auto& [xml, line] : lines) {
        LogCapture log;
        EXPECT_TRUE(Read(xml, false)->m_Valid);
        const std::vector<std::string> infos = log.Texts(INFO);
        // An assertion rather than an expectation, because the next line indexes the first entry.
        ASSERT_EQ(infos.size(), 1u);
        EXPECT_NE(infos[0].find(line), std::string::npos) << infos[0];
    }
}

TEST_F(CommandCircularTest, PlanningBuildsTheCircleAndTheEndPose)
{
    const auto c = Read(With("a", "90"));
    // With two external joints, 4 and 5 go to entries 6 and 7 and entry 8 becomes 0 instead of 6.
    // The fill with 3 shows that planning leaves the first six entries as they were.
    c->m_NrExternalJoints = 2;
    c->m_EndExternal = {4, 5, 6};
    RobotState target;
    target.jointsSetPoint.fill(3);
    float v = 0, j = 0, a = 0, s = 0;
    c->GetTargetPosition(&state, &target, v, j, a, s);
    ExpectNear(target.pose.GetTranslation(), {-100, 0, 0});
    EXPECT_NEAR(target.angleA, 90.0f, 1e-3f);
    EXPECT_EQ(target.jointsSetPoint, (std::array<float, 9>{3, 3, 3, 3, 3, 3, 4, 5, 0}));
    // Velocity 100, acceleration 10 and smoothing 20 come from the element; the 30 in second place
    // does not occur in it.
    EXPECT_EQ((std::vector<float>{v, j, a, s}), (std::vector<float>{100, 30, 10, 20}));
    ASSERT_NE(c->GetCircle(), nullptr);
    // A total angle of pi confirms the helper point was used to choose the arc: half a turn from
    // start to end.
    EXPECT_NEAR(c->GetCircle()->GetTotalAngle(), std::numbers::pi, 1e-5);
    EXPECT_EQ(c->GetCircle(), c->m_Circle);

    // With the angle option the same circle is travelled over the angle.
    c->m_UseAngle = true;
    // A quarter turn from (100, 0, 0) towards the helper point ends on (0, 100, 0), not on the
    // programmed end point.
    c->m_Angle = 90;
    ExpectNear(Target(*c).pose.GetTranslation(), {0, 100, 0});
    // Keeping a shared pointer holds the old circle alive, so a newly built one could not sit at
    // the same address and pass the comparison below.
    const std::shared_ptr<Velkor::Programs::CircleParameters> built = c->m_Circle;
    c->m_Angle = 0;
    EXPECT_EQ(ThrownText<std::runtime_error>([&] { Target(*c); }),
              "CommandCircular: Invalid definition of circle, target angle is 0");
    EXPECT_EQ(c->m_Circle, built); // a failed build keeps the previous circle
}

TEST_F(CommandCircularTest, PointsInAFrameAndFromVariables)
{
    DefineShiftedFrame("Shelf", 100, 0, 0);
    // In base coordinates the start is (90, 0, 0). The frame shifts x by 100, so the helper (0,
    // 10, 0) becomes (100, 10, 0) and the end (10, 0, 0) becomes (110, 0, 0): a half circle of
    // radius 10 about (100, 0, 0).
    state.pose.SetTranslation(90, 0, 0);
    // Position 9 is just behind "<Circular". The frame is written "shelf" but was defined as
    // "Shelf", so the lookup has to ignore case.
    const auto literal = Read(std::string(HALF_CIRCLE).insert(9, R"( UserFrame="shelf")"));
    literal->m_HelperPoint = {0, 10, 0};
    literal->m_EndPoint = {10, 0, 0};
    literal->m_EndExternal = {1, 2, 3};
    const RobotState target = Target(*literal);
    ExpectNear(target.pose.GetTranslation(), {110, 0, 0});
    EXPECT_EQ(target.jointsSetPoint[8], 3.0f); // the axes are not converted

    const auto fromVariables = Read(R"(<Circular AbortCondition="false" Nr="1" vel="5" acc="0" smooth="0"
        useAngle="false" angle="0" Source="variable" VariableHelperName="Helper" VariableEndName="End"/>)");
    // Reading succeeds although neither variable exists yet; they are looked up when the target is
    // computed. The same command therefore works below once both are defined.
    EXPECT_TRUE(fromVariables->m_Valid);
    EXPECT_EQ(ThrownText<std::runtime_error>([&] { Target(*fromVariables); }),
              "CommandCircular: Variable is not defined");
    memory->SetVariablePosCart("helper", 100, 10, 0, 0, 0, 0, 0, 0, 0, true);
    memory->SetVariablePosCart("end", 110, 0, 0, 45, 0, 0, 7, 8, 9, true);
    const RobotState fromMemory = Target(*fromVariables);
    ExpectNear(fromMemory.pose.GetTranslation(), {110, 0, 0});
    EXPECT_NEAR(fromMemory.angleA, 45.0f, 1e-3f);
    EXPECT_EQ(fromMemory.jointsSetPoint[7], 8.0f);
}

// At 100 % the arc advances T·v/2000 mm per cycle; the last cycle lands on its
// end with the end orientation and axis values.
TEST_F(CommandCircularTest, SelfInterpolationRunsAlongTheArcToItsEnd)
{
    for (const float override : {100.0f, 50.0f}) {
        SCOPED_TRACE(override);
        // Each override runs on its own copy, so the second pass starts again from the fixture's
        // start point.
        RobotState s = state;
        const auto c = Read(With("a", "30"));
        c->m_EndExternal = {5, 0, 0};
        Vector3 previous = s.pose.GetTranslation();
        // The first call already builds the circle and advances one step; -1 means the command is
        // still running.
        EXPECT_EQ(c->Interpolate(10, override, &s), -1);
        // With a 10 ms cycle and 100 mm/s this gives 0.5 mm at override 100 and 0.25 mm at 50.
        // Divided by the radius of 100 mm, the angle step is 0.005 or 0.0025 rad.
        const double step = 0.5 * override / 100.0; // mm
        EXPECT_NEAR(c->m_AngleStep, step / 100.0, 1e-9);
        EXPECT_NEAR((s.pose.GetTranslation() - previous).Length(), step, 1e-3);
        int calls = 0;
        EXPECT_EQ(RunToEnd([&] { return c->Interpolate(10, override, &s); }, calls), 7);
        // The arc is about 314.16 mm long, so 0.5 mm steps need 629 calls and 0.25 mm steps 1257.
        // The added one is the first call made above; one cycle of rounding is tolerated.
        EXPECT_NEAR(calls + 1, std::ceil(std::numbers::pi * 100 / step), 1);
        // The zero tolerance demands the exact end of the arc, not a point within one step of it.
        ExpectNear(s.pose.GetTranslation(), c->m_Circle->CalculatePosition(c->m_Circle->GetTotalAngle()), 0.0f);
        float a = 0, b = 0, cc = 0;
        s.pose.GetABCDeg(&a, &b, &cc);
        EXPECT_NEAR(a, 30.0f, 1e-3f);
        EXPECT_EQ(s.jointsSetPoint[6], 5.0f);
        // The flag is set again at the end, so the command is ready for another visit.
        EXPECT_TRUE(c->m_StartFlag);
    }
}

// The loader's command takes the program offsets when its circle is built,
// in its plan and in its own interpolation: the cartesian offset moves
// helper and end point and turns the end orientation, E1 gets its offset;
// the start is where the preceding (offset) move ended.
TEST_F(CommandCircularTest, ProgramOffsetsMoveHelperAndEndPoint)
{
    Velkor::Programs::ProgramOffsets offsets;
    // The seventh value of the first list adds 3 to E1; the second list shifts x by 20 and z by 10
    // and turns A by 15 degrees.
    offsets.Set({0, 0, 0, 0, 0, 0, 3, 0, 0}, {20, 0, 10, 15, 0, 0});
    const auto c = ReadInto(std::make_unique<CommandCircular>(&offsets, "#base"), HALF_CIRCLE, true);
    c->m_NrExternalJoints = 3;
    c->m_EndExternal = {5, 0, 0};
    // The start must carry the same shift as the other two points; then the arc is the half circle
    // of radius 100 about (20, 0, 10).
    state.pose.SetTranslation(120, 0, 10);

    const RobotState target = Target(*c);
    ExpectNear(target.pose.GetTranslation(), {-80, 0, 10});
    ExpectNear(c->m_Circle->CalculatePosition(c->m_Circle->GetTotalAngle() / 2), {20, 100, 10});
    EXPECT_NEAR(target.angleA, 15.0f, 1e-3f);
    EXPECT_EQ(target.jointsSetPoint[6], 8.0f);

    // Stepping works on a copy and has to reach the values the plan gave: x -100 + 20 = -80, and
    // E1 5 + 3 = 8.
    RobotState s = state;
    int calls = 0;
    EXPECT_EQ(RunToEnd([&] { return c->Interpolate(10, 100.0f, &s); }, calls), 7);
    ExpectNear(s.pose.GetTranslation(), {-80, 0, 10});
    float a = 0, b = 0, cc = 0;
    s.pose.GetABCDeg(&a, &b, &cc);
    EXPECT_NEAR(a, 15.0f, 1e-3f);
    EXPECT_EQ(s.jointsSetPoint[6], 8.0f);

    // Without offsets (a command built without them) the arc stays where it is written.
    const auto own = Read(HALF_CIRCLE);
    // The start goes back to the written point, as this command does not shift its helper and end
    // point.
    state.pose.SetTranslation(100, 0, 0);
    ExpectNear(Target(*own).pose.GetTranslation(), {-100, 0, 0});
}

TEST_F(CommandCircularTest, ArcsWithoutVelocityAreRefused)
{
    const auto c = Read(With("vel", "0"));
    EXPECT_EQ(ThrownText<std::invalid_argument>([&] { c->Interpolate(10, 100, &state); }),
              "CommandCircular: the cartesian velocity must be greater than 0");
    // The refusal comes before the start flag is cleared, so the command does not count as begun.
    EXPECT_TRUE(c->m_StartFlag);
    // Override 0 at the start stalls the arc.
    const auto stalled = Read(HALF_CIRCLE);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(stalled->Interpolate(10, 0, &state), -1);
    ExpectNear(state.pose.GetTranslation(), {100, 0, 0});
}

} // namespace
