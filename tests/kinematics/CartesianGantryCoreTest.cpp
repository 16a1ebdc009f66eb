// Behaviour shared by the four cartesian gantries.

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>

#include "CartesianGantryTestSupport.h"
#include "kinematics/ExternalAxis.h"
#include "kinematics/RobotKinematicCartesian1Axis.h"
#include "kinematics/RobotKinematicCartesian2AxisLine.h"
#include "kinematics/RobotKinematicCartesian2AxisPlane.h"
#include "kinematics/RobotKinematicCartesian3Axis.h"

using namespace Velkor::Kinematic;
using namespace VelkorTest::Gantry;
using DataTypes::Matrix44;
using DataTypes::Vector3;
using Velkor::Logging::FATAL;
using VelkorTest::LogCapture;

namespace {

using Factory = std::function<std::unique_ptr<CartesianGantryCore>()>;

// Gives a factory instead of an object, so that a table can list the kinds side by side while the
// loops build a new, uninitialised kinematic for every case, fault or configuration.
template <typename Kind>
Factory Make()
{
    return [] { return std::make_unique<Kind>(); };
}

Matrix44 At(float x, float y, float z)
{
    Matrix44 m;
    m.SetTranslation(x, y, z);
    return m;
}

// An external axis that carries the gantry. It has number 0, and the tests below give its travel
// in joint slot 6. `angle` is in degrees from y, so 0 lets the axis travel along y.
Velkor::Hardware::ExternalAxis DependentAxis(int angle, double lz0)
{
    Velkor::Hardware::ExternalAxis axis;
    axis.Number = 0;
    axis.Kinematic = Velkor::Hardware::ExternalAxis::Dependent;
    axis.DirectionAngleToY = angle;
    axis.lz0 = lz0;
    return axis;
}

class CartesianGantryCoreTest : public GantryTest {};

// The tool point, not the flange, is held to the box: the flange stays inside
// while the tool 100 mm along the flange axis leaves through a face.
TEST_F(CartesianGantryCoreTest, VirtualBoxTestsTheToolPoint)
{
    struct Case {
        const char* name;
        Factory make;
        const char* kinematic;
        JointArray from, to;
        bool carryingAxis; // E1 dependent along y, the move is the axis travel
        // The code the VirtualBoxException must carry. It differs with the face that is crossed,
        // so a case fails if the move is stopped at another face than the one intended.
        int code;
    };
    // Each row moves one value only. The line kind lowers A2 from 150 to 80 along z. The plane
    // kind gets an A1 that leans into z, so that its step of 30 also changes the height. The last
    // row leaves the gantry joints alone and moves slot 6 by 300.
    const Case cases[] = {
        {"3Axis", Make<RobotKinematicCartesian3Axis>(), "", Joints({100, 50, 0}), Joints({100, 50, 50}), false, 35},
        {"1Axis", Make<RobotKinematicCartesian1Axis>(), "", Joints({100, 50, 0}), Joints({100, 50, 50}), false, 35},
        {"2AxisLine", Make<RobotKinematicCartesian2AxisLine>(), "dirA2=\"0 0 1\"", Joints({100, 150}),
         Joints({100, 80}), false, 35},
        {"2AxisPlane", Make<RobotKinematicCartesian2AxisPlane>(), "dirA1=\"1 0 1\"", Joints({0, 0}), Joints({30, 0}),
         false, 34},
        {"3Axis carried", Make<RobotKinematicCartesian3Axis>(), "", Joints({100, 50, 0, 0, 0, 0, 0}),
         Joints({100, 50, 0, 0, 0, 0, 300}), true, 32},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<CartesianGantryCore> kin = c.make();
        InitFrom(*kin, {{"Kinematic", c.kinematic}});
        SetTool(*kin, At(0, 0, 100));
        if (c.carryingAxis)
            kin->AddExternalAxis(DependentAxis(0, 0));
        kin->virtualBoxActive = true;
        kin->virtualBoxMin = Vector3(-1000, -1000, 0);
        // With the carrying axis the upper y face is pulled in from 1000 to 0, because its travel
        // of 300 mm is short against a box that reaches to 1000.
        kin->virtualBoxMax = Vector3(1000, c.carryingAxis ? 0.0f : 1000.0f, 120);

        kin->SetJoints(c.from, false);
        // Taken after the start joints are set and before the refused move. The comparisons after
        // the catch use them to show that a refused SetJoints changes neither the pose nor the
        // joints, not even by rounding.
        const Matrix44 before = kin->pose;
        const JointArray jointsBefore = kin->joints;
        try {
            kin->SetJoints(c.to, true);
            // Reached only if SetJoints did not throw. FAIL returns from the test body, so the
            // remaining cases are then not run.
            FAIL() << "tool point left the box unnoticed: " << kin->pose.ToString();
        } catch (const VirtualBoxException& e) {
            EXPECT_EQ(e.GetErrorCode(), c.code);
        }
        EXPECT_TRUE(kin->pose.Equals(before, 0.0f));
        EXPECT_EQ(kin->joints, jointsBefore);
    }
}

// Runs Init of every kind against five faulty configurations. Each must set the serious fail state
// with its own numbered reason and log its text as FATAL exactly once, starting with the name of
// the kind.
TEST_F(CartesianGantryCoreTest, ConfigurationFaultsNameTheKind)
{
    struct Kind {
        Factory make;
        const char* prefix;
        // Kept apart from `prefix` because the line kind reports a missing file under the shorter
        // name RobotKinematicCartesian, while its other messages carry the full name.
        const char* missingPrefix;
    };
    const Kind kinds[] = {
        {Make<RobotKinematicCartesian3Axis>(), "RobotKinematicCartesian3Axis", "RobotKinematicCartesian3Axis"},
        {Make<RobotKinematicCartesian1Axis>(), "RobotKinematicCartesian1Axis", "RobotKinematicCartesian1Axis"},
        {Make<RobotKinematicCartesian2AxisLine>(), "RobotKinematicCartesian2AxisLine", "RobotKinematicCartesian"},
        {Make<RobotKinematicCartesian2AxisPlane>(), "RobotKinematicCartesian2AxisPlane",
         "RobotKinematicCartesian2AxisPlane"},
    };
    const std::string missing = (tmp / "missing.xml").string();
    // The Kinematic element is never closed, so the parser itself fails (reason 52). The next file
    // is well-formed XML and fails only later, because its root element is not called Robot
    // (reason 53).
    const std::string broken = tmp.Write("broken.xml", "<Robot><Kinematic></Robot>").string();
    const std::string noRobot = tmp.Write("norobot.xml", "<Roboter/>").string();
    const std::string noKinematic = IniPath({}, {"Kinematic"});
    const std::string noMinMax = IniPath({}, {"SoftwareMinMax"});
    for (const Kind& kind : kinds) {
        struct Fault {
            std::string path, text, reason;
        };
        const std::string p = kind.prefix;
        const Fault faults[] = {
            {missing, std::string(kind.missingPrefix) + ": could not find robot ini file: " + missing,
             "51 Robot Ini not found"},
            {broken, p + ": could not read robot ini file correctly: " + broken, "52 Robot Ini not correct"},
            {noRobot, p + ": line Robot not found in robot ini file!", "53 Robot Ini not complete"},
            {noKinematic, p + ": line Kinematic not found in robot ini file!", "54 Robot Ini not complete"},
            {noMinMax, p + ": line SoftwareMinMax not found in robot ini file!", "55 Robot Ini not complete"},
        };
        for (const Fault& fault : faults) {
            SCOPED_TRACE(fault.text);
            // The fail state and its reason live in a process-wide singleton. Without the reset,
            // the reason of the previous fault could still be there and be taken for the result of
            // this one.
            Velkor::StateSingleton::m_Instance.ResetForTest();
            std::unique_ptr<CartesianGantryCore> kin = kind.make();
            LogCapture log;
            // An exception from Init is tolerated here, since the fault shows in the state and the
            // log, which are checked afterwards either way.
            try {
                kin->Init("Robo", "Gantry", fault.path, 0);
            } catch (const std::runtime_error&) {
                // The line's default directions are singular.
            }
            EXPECT_TRUE(SeriousFail());
            EXPECT_EQ(Reason(), fault.reason);
            const auto fatal = LogCapture::Texts(log.Take(), FATAL);
            EXPECT_EQ(Count(fatal, fault.text), 1);
        }
    }
}

// Seeded: forward -> inverse -> forward gives the joints and the pose back, for
// every kind, with random directions, offsets, tools and a carrying axis, and
// logs nothing on the way. Replay a failure with VELKOR_TEST_SEED=<seed>.
TEST_F(CartesianGantryCoreTest, ForwardInverseForwardRoundTrip)
{
    // One generator feeds all the draws below, in sequence. Adding, removing or reordering a draw
    // therefore changes every later value, and a seed noted earlier no longer replays the same
    // case.
    const std::uint32_t seed = VelkorTest::TestSeed();
    SCOPED_TRACE(VelkorTest::SeedText(seed));
    std::mt19937 rng(seed);
    const auto uniform = [&rng](float lo, float hi) { return std::uniform_real_distribution<float>(lo, hi)(rng); };

    enum class Shape { ThreeAxes, Line, Plane };
    struct Variant {
        const char* name;
        Factory make;
        Shape shape;
        bool fourthAxis;
    };
    const Variant variants[] = {
        {"3Axis", Make<RobotKinematicCartesian3Axis>(), Shape::ThreeAxes, false},
        {"3Axis A4", Make<RobotKinematicCartesian3Axis>(), Shape::ThreeAxes, true},
        {"1Axis", Make<RobotKinematicCartesian1Axis>(), Shape::ThreeAxes, false},
        {"1Axis A4", Make<RobotKinematicCartesian1Axis>(), Shape::ThreeAxes, true},
        {"2AxisLine", Make<RobotKinematicCartesian2AxisLine>(), Shape::Line, false},
        {"2AxisPlane", Make<RobotKinematicCartesian2AxisPlane>(), Shape::Plane, false},
    };
    // A random direction near a nominal axis, neither normalised nor exactly perpendicular to the
    // others. The scale has a magnitude of 0.5 to 2 and either sign. For (1, 0, 0) and scale -0.5,
    // x lies between -0.7 and -0.3 and y and z within 0.2 of zero, so the nominal component
    // remains the largest.
    const auto direction = [&](Vector3 nominal) {
        const float scale = uniform(0.5f, 2.0f) * (uniform(0, 1) < 0.5f ? -1.0f : 1.0f);
        return Vector3(nominal.x * scale + uniform(-0.2f, 0.2f), nominal.y * scale + uniform(-0.2f, 0.2f),
                       nominal.z * scale + uniform(-0.2f, 0.2f));
    };
    const auto text = [](const Vector3& v) {
        char buffer[96];
        // Nine significant digits are enough for a float to be read back unchanged.
        std::snprintf(buffer, sizeof(buffer), "%.9g %.9g %.9g", v.x, v.y, v.z);
        return std::string(buffer);
    };
    const int angles[] = {0, 90, -90, 180};

    for (const Variant& variant : variants) {
        // HasFailure stays true once a check has failed, so the first failure ends this loop and
        // also keeps the later variants from starting.
        for (int config = 0; config < 25 && !HasFailure(); ++config) {
            SCOPED_TRACE(std::string(variant.name) + " configuration " + std::to_string(config));
            const bool threeAxes = variant.shape == Shape::ThreeAxes;
            const Vector3 d1 = direction({1, 0, 0});
            const Vector3 d2 = direction(variant.shape == Shape::Line ? Vector3(0, 0, 1) : Vector3(0, 1, 0));
            const Vector3 d3 = direction({0, 0, -1});
            std::string kinematic = "dirA1=\"" + text(d1) + "\" dirA2=\"" + text(d2) + "\"";
            if (threeAxes)
                kinematic += " dirA3=\"" + text(d3) + "\"";
            if (variant.fourthAxis)
                kinematic += " FourthAxis=\"true\"";
            kinematic += " xOffset=\"" + std::to_string(uniform(-300, 300)) + "\" yOffset=\"" +
                         std::to_string(uniform(-300, 300)) + "\" zOffset=\"" + std::to_string(uniform(-300, 300)) +
                         "\"";
            // Much wider than the joint draws of -400 to 400 below, so that no drawn position
            // meets a limit of A1 to A3.
            const std::string limits = "A1Min=\"-1000\" A1Max=\"1000\" A2Min=\"-1000\" A2Max=\"1000\" "
                                       "A3Min=\"-1000\" A3Max=\"1000\"";

            std::unique_ptr<CartesianGantryCore> kin = variant.make();
            InitFrom(*kin, {{"Kinematic", kinematic}, {"SoftwareMinMax", limits}});
            ASSERT_FALSE(SeriousFail()) << Reason();
            kin->AddExternalAxis(DependentAxis(angles[rng() % 4], uniform(0, 500)));
            // A rotated tool is fine without A4; with A4 the tool must not be
            // rotated, since A4 is taken from the target's own orientation.
            Matrix44 toolFrame;
            if (!variant.fourthAxis)
                toolFrame.SetRotationABCDeg(uniform(-180, 180), uniform(-80, 80), uniform(-180, 180));
            toolFrame.SetTranslation(uniform(-100, 100), uniform(-100, 100), uniform(0, 200));
            SetTool(*kin, toolFrame);

            // Starts only after Init, AddExternalAxis and SetTool, so that the check for an empty
            // log covers just the SetJoints and SetPosition calls.
            LogCapture log;
            for (int draw = 0; draw < 20; ++draw) {
                JointArray q{};
                q[0] = uniform(-400, 400);
                q[1] = uniform(-400, 400);
                if (threeAxes)
                    q[2] = uniform(-400, 400);
                if (variant.fourthAxis)
                    q[3] = uniform(-170, 170);
                q[6] = uniform(-500, 500);
                SCOPED_TRACE("joints " + Text(q));

                kin->SetJoints(q, true);
                const Matrix44 forward = kin->pose;
                JointArray seedJoints = q;
                // Clears the gantry slots so that the solver cannot simply hand the answer back.
                // Slot 6 stays, because the target pose does not tell how much of the way the
                // carrying axis took. Joints of 120, -50, 30 with the axis at 200 become 0, 0, 0
                // with the axis still at 200.
                seedJoints[0] = seedJoints[1] = seedJoints[2] = seedJoints[3] = 0.0f;
                kin->SetPosition(forward, seedJoints);
                const JointArray solved = UserJoints(*kin);
                for (int i : {0, 1, 2, 3, 6}) {
                    // Slots at or above nrOfJoints belong to no joint of this kind and are not
                    // compared. Slot 6 is compared for every kind, since each one has the carrying
                    // axis.
                    const bool used = i < static_cast<int>(kin->nrOfJoints) || i == 6;
                    if (used) {
                        EXPECT_NEAR(solved[i], q[i], 2e-2f) << "slot " << i << ", solved " << Text(solved);
                    }
                }
                // Looks at the pose SetPosition left behind, so it must come before the next
                // SetJoints. Kinds with three axes must hit the target translation exactly; for
                // the line and the plane only the tolerance further down applies.
                if (threeAxes) {
                    EXPECT_TRUE(TranslationNear(kin->pose, forward(0, 3), forward(1, 3), forward(2, 3), 0.0f));
                }

                kin->SetJoints(solved, true);
                EXPECT_TRUE(kin->pose.Equals(forward, 2e-2f)) << kin->pose.ToString() << "\n" << forward.ToString();
                if (HasFailure())
                    break;
            }
            EXPECT_TRUE(log.Take().empty()) << "SetJoints/SetPosition logged on success";
        }
    }
}

} // namespace

// Seeded: limits of any float value written back by UpdateConfigurationFile
// read back bit for bit by the next Init, for every kind.
TEST_F(CartesianGantryCoreTest, WrittenLimitsReadBackBitForBit)
{
    const std::uint32_t seed = VelkorTest::TestSeed();
    SCOPED_TRACE(VelkorTest::SeedText(seed));
    std::mt19937 rng(seed);
    // Together with the exponent this spreads the limits over many magnitudes: 1.5 with exponent
    // -20 becomes about 1.43e-6, and 2000 with exponent 20 about 2.1e9.
    std::uniform_real_distribution<float> value(-2000.0f, 2000.0f);
    std::uniform_int_distribution<int> exponent(-20, 20);
    const std::pair<Factory, std::string> kinds[] = {
        {Make<RobotKinematicCartesian3Axis>(), ""},
        {Make<RobotKinematicCartesian1Axis>(), ""},
        {Make<RobotKinematicCartesian2AxisLine>(), " dirA2=\"0 0 1\""}, // the default is the fixed column
        {Make<RobotKinematicCartesian2AxisPlane>(), ""},
    };
    // Comparing the bit patterns allows no tolerance and also tells -0 from 0, which == on floats
    // would not.
    const auto bits = [](float v) { return std::bit_cast<std::uint32_t>(v); };
    for (const auto& [make, directions] : kinds) {
        for (int round = 0; round < 50; ++round) {
            std::unique_ptr<CartesianGantryCore> kin = make();
            const std::string fourth = round % 2 ? "true" : "false";
            const std::string ini = GantryIni({{"Kinematic", "FourthAxis=\"" + fourth + "\"" + directions}});
            kin->Init("Robo", "Gantry", tmp.Write("in.xml", ini).string(), 0);
            for (auto& limits : kin->jointLimits) {
                const float a = std::ldexp(value(rng), exponent(rng));
                // The first round fixes one limit at a float just above 100, which text with six
                // significant digits would turn into 100.
                const float b = round == 0 ? 100.000015f : std::ldexp(value(rng), exponent(rng));
                limits = {std::min(a, b), std::max(a, b)};
            }
            tinyxml2::XMLDocument doc;
            // Parsed from the original text, so the document still holds the old limits and the
            // new ones can reach out.xml only through UpdateConfigurationFile.
            ASSERT_EQ(doc.Parse(ini.c_str()), tinyxml2::XML_SUCCESS);
            kin->UpdateConfigurationFile(&doc, doc.FirstChildElement("Robot"));
            tinyxml2::XMLPrinter printer;
            doc.Print(&printer);

            std::unique_ptr<CartesianGantryCore> reread = make();
            reread->Init("Robo", "Gantry", tmp.Write("out.xml", printer.CStr()).string(), 0);
            ASSERT_EQ(Reason(), "");
            // Compares the gantry's own joints only, at most the four slots A1 to A4, and fewer
            // when the kind has fewer joints.
            for (unsigned j = 0; j < std::min(reread->nrOfJoints, 4u); ++j) {
                SCOPED_TRACE("joint " + std::to_string(j) + " " + printer.CStr());
                EXPECT_EQ(bits(reread->jointLimits[j][0]), bits(kin->jointLimits[j][0]));
                EXPECT_EQ(bits(reread->jointLimits[j][1]), bits(kin->jointLimits[j][1]));
            }
        }
    }
}
