/*
 * Runs the kinematic ini reader on small XML texts and checks the values left in the kinematic
 * object, the operation mode with its fail reason, and the log texts. Some tests go through a file
 * and Init; others parse XML in memory and call a single step such as ReadIniFileVelocities or
 * QueryIniAttribute. Mode and reason live in one StateSingleton shared by the whole process, so a
 * test that provokes several faults resets it between them. Log checks see what was captured since
 * the last Take.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <tinyxml2.h>

#include "KinematicTestSupport.h"
#include "foundation/StateSingleton.h"
#include "support/TestKinematic.h"

using namespace Velkor::Kinematic;
using Velkor::operationMode;
using Velkor::StateSingleton;
using Velkor::Logging::ERROR;
using Velkor::Logging::FATAL;
using Velkor::Logging::INFO;
using VelkorTest::LogCapture;
using VelkorTest::TestKinematic;

namespace {

// Mixes usable values with ones that must be refused or reordered, so one Init call shows stored
// values and kept defaults side by side.
const char* const kCompleteFile = R"(<?xml version="1.0"?>
<Robot>
  <Kinematic length="75"/>
  <SoftwareMinMax A1Min="-90" A1Max="45" A2Min="10" A2Max="-10" A3Min="nan" A3Max="inf"/>
  <ManufacturerJointConfig zOffset="5" A1Dir="-1" A2Offset="3" A3Dir="2"/>
  <JointVelocities A1="11" A2="12" A3="abc" A7="70"/>
  <JointAccelerations A1="101"/>
  <JointAccelerationIncs A1="1001"/>
  <CartVelocities VelTrans="150" VelOri="90"/>
  <CartAccelerations AccLin="1100" AccLinInc="3100" AccOri="1200" AccOriInc="3200"/>
</Robot>
)";

class RobotKinematicReaderTest : public VelkorTest::KinematicTest {
protected:
    void SetUp() override
    {
        KinematicTest::SetUp();
        // log is a member and already exists while the base set-up runs. This drops what it has
        // captured so far.
        log.Take();
    }

    std::string Write(const std::string& content) { return tmp.Write("robot.xml", content).string(); }

    static operationMode Mode() { return StateSingleton::m_Instance.m_OperationMode.load(); }

    TestKinematic kin;
    LogCapture log;
};

} // namespace

TEST_F(RobotKinematicReaderTest, InitReadsTheCommonSettings)
{
    kin.Init("Robo", "Type", Write(kCompleteFile), 0);
    EXPECT_EQ(Mode(), operationMode::Normal);
    EXPECT_EQ(Reason(), "");
    EXPECT_EQ(kin.length, 75.0f);

    // A1: direction -1 turns user [-90, 45] into internal [-45, 90].
    EXPECT_EQ(kin.brandTrafoJointDirections[0], -1.0f);
    // With offset 0 each limit is multiplied by the direction: -90 becomes 90 and 45 becomes -45.
    // The sign change swaps their order, so the smaller one has to move to index 0.
    EXPECT_EQ(kin.jointLimits[0][0], -45.0f);
    EXPECT_EQ(kin.jointLimits[0][1], 90.0f);
    // A2: min above max is ordered; offset 3 added.
    EXPECT_EQ(kin.jointLimits[1][0], -7.0f);
    // The file's 10 and -10 become 10 + 3 = 13 and -10 + 3 = -7, so A2Min ends up as the upper
    // limit.
    EXPECT_EQ(kin.jointLimits[1][1], 13.0f);
    // A3: "nan" and "inf" keep the defaults; direction 2 is refused.
    EXPECT_EQ(kin.jointLimits[2][0], -100.0f);
    EXPECT_EQ(kin.jointLimits[2][1], 100.0f);
    EXPECT_EQ(kin.brandTrafoJointDirections[2], 1.0f);
    EXPECT_EQ(kin.brandTrafoZOffset, 5.0f);

    EXPECT_EQ(kin.maxJointVelocities[0], 11.0f);
    EXPECT_EQ(kin.maxJointVelocities[2], 20.0f); // "abc" keeps the default
    EXPECT_EQ(kin.maxJointVelocities[6], 70.0f);
    EXPECT_EQ(kin.maxJointAccelerations[0], 101.0f);
    EXPECT_EQ(kin.maxJointAccelerationIncs[0], 1001.0f);
    EXPECT_EQ(kin.velTrans, 150.0);
    EXPECT_EQ(kin.velOri, 90.0);
    EXPECT_EQ(kin.accLin, 1100.0);
    EXPECT_EQ(kin.accLinInc, 3100.0);
    EXPECT_EQ(kin.accOri, 1200.0);
    EXPECT_EQ(kin.accOriInc, 3200.0);

    const auto entries = log.Take();
    EXPECT_EQ(LogCapture::Texts(entries, ERROR),
              std::vector<std::string>{"TestKinematic: ManufacturerJointConfig A3Dir must be 1 or -1, found 2; keeping 1"});
    const auto infos = LogCapture::Texts(entries, INFO);
    // The lines show the limits as written in the file, 10.0 and -10.0 for Joint 1, not the pair
    // -7 and 13 that jointLimits holds after Init. Where the file gave no usable number, the
    // default appears.
    const std::vector<std::string> expected = {
        " ",
        "TestKinematic Robo / Type  - Kinematic Data: ",
        "   Joint 0: Min -90.0 Max 45.0 MaxVel 11.0 JointOffset 0.0 JointDirection -1.0",
        "   Joint 1: Min 10.0 Max -10.0 MaxVel 12.0 JointOffset 3.0 JointDirection 1.0",
        "   Joint 2: Min -100.0 Max 100.0 MaxVel 20.0 JointOffset 0.0 JointDirection 1.0",
        " ",
    };
    EXPECT_EQ(infos, expected);
}

TEST_F(RobotKinematicReaderTest, SoftwareMinMaxAndDirections)
{
    struct Case {
        const char* minMax;
        const char* brand;
        float min;
        float max;
        float direction;
        bool error;
    };
    // In float, -1.0000001 is about -1.00000012 and not -1, yet the stored direction has to be
    // exactly -1. -1e39 lies beyond the float range of about 3.4e38 and counts as unusable, like
    // text with trailing letters. Directions 0, 2 and -0.5 are finite numbers with a wrong value
    // and give an error, while nan is no usable number and silently keeps the default.
    const Case cases[] = {
        {R"(A1Min="10" A1Max="-10")", "", -10, 10, 1, false},
        {R"(A1Min="-90" A1Max="45")", R"(A1Dir="-1")", -45, 90, -1, false},
        {R"(A1Min="-90" A1Max="45")", R"(A1Dir="-1.0000001")", -45, 90, -1, false},
        {R"(A1Min="nan" A1Max="inf")", "", -100, 100, 1, false},
        {R"(A1Min="abc" A1Max="-inf")", "", -100, 100, 1, false},
        {R"(A1Min="-1e39" A1Max="12x")", "", -100, 100, 1, false},
        {R"(A1Min=" -20 " A1Max="+30")", R"(A1Dir="1")", -20, 30, 1, false},
        {"", R"(A1Dir="0")", -100, 100, 1, true},
        {"", R"(A1Dir="2")", -100, 100, 1, true},
        {"", R"(A1Dir="-0.5")", -100, 100, 1, true},
        {"", R"(A1Dir="nan")", -100, 100, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.minMax) + " / " + c.brand);
        TestKinematic k;
        // The velocity and acceleration elements stay in without attributes: leaving out
        // JointVelocities, for one, would log an ERROR and set SeriousFail.
        const std::string file = std::string("<Robot><Kinematic/><SoftwareMinMax ") + c.minMax +
                                 "/><ManufacturerJointConfig " + c.brand +
                                 "/><JointVelocities/><JointAccelerations/><JointAccelerationIncs/>"
                                 "<CartVelocities/><CartAccelerations/></Robot>";
        k.Init("r", "t", Write(file), 0);
        EXPECT_EQ(k.jointLimits[0][0], c.min);
        EXPECT_EQ(k.jointLimits[0][1], c.max);
        EXPECT_EQ(k.brandTrafoJointDirections[0], c.direction);
        const auto errors = LogCapture::Texts(log.Take(), ERROR);
        EXPECT_EQ(errors.size(), c.error ? 1u : 0u);
        if (c.error && !errors.empty()) {
            EXPECT_NE(errors[0].find("A1Dir"), std::string::npos) << errors[0];
        }
        EXPECT_EQ(Mode(), operationMode::Normal);
    }
}

TEST_F(RobotKinematicReaderTest, AttributeQueryTakesOnlyWholeFiniteNumbers)
{
    tinyxml2::XMLDocument doc;
    ASSERT_EQ(doc.Parse(R"(<E f1=" 12.5 " f2="+3" f3="1e3" f4="12x" f5="" f6="nan" f7="-inf" f8="abc" f9="1e39"
                           f10="0x10" f11="--1" f12="+-1" i1="7" i2="7.5" i3="-4" u1="-1" u2="5"
                           b1="TRUE" b2="1" b3="no" b4=" true "/>)"),
              tinyxml2::XML_SUCCESS);
    const tinyxml2::XMLElement* e = doc.RootElement();

    struct FloatCase {
        const char* name;
        bool stored;
        float value;
    };
    const FloatCase floats[] = {{"f1", true, 12.5f},  {"f2", true, 3.0f},   {"f3", true, 1000.0f},
                                {"f4", false, -1.0f}, {"f5", false, -1.0f}, {"f6", false, -1.0f},
                                {"f7", false, -1.0f}, {"f8", false, -1.0f}, {"f9", false, -1.0f},
                                {"f10", false, -1.0f}, {"f11", false, -1.0f}, {"f12", false, -1.0f},
                                {"missing", false, -1.0f}};
    for (const FloatCase& c : floats) {
        SCOPED_TRACE(c.name);
        // -1 marks an untouched variable. No accepted row has this value, so finding it afterwards
        // shows that a refused or missing attribute wrote nothing.
        float f = -1.0f;
        double d = -1.0;
        EXPECT_EQ(TestKinematic::QueryIniAttribute(e, c.name, f), c.stored);
        EXPECT_EQ(f, c.value);
        // 1e39 fits into a double, which reaches about 1.8e308, so f9 is accepted here although
        // the float query refuses it.
        EXPECT_EQ(TestKinematic::QueryIniAttribute(e, c.name, d), c.stored || std::string(c.name) == "f9");
    }

    int i = -1;
    EXPECT_TRUE(TestKinematic::QueryIniAttribute(e, "i1", i));
    EXPECT_EQ(i, 7);
    EXPECT_FALSE(TestKinematic::QueryIniAttribute(e, "i2", i));
    EXPECT_TRUE(TestKinematic::QueryIniAttribute(e, "i3", i));
    EXPECT_EQ(i, -4);
    unsigned int u = 9;
    // -1 must not wrap round to a huge unsigned value; u keeps its 9.
    EXPECT_FALSE(TestKinematic::QueryIniAttribute(e, "u1", u));
    EXPECT_EQ(u, 9u);
    EXPECT_TRUE(TestKinematic::QueryIniAttribute(e, "u2", u));
    EXPECT_EQ(u, 5u);

    bool b = false;
    EXPECT_TRUE(TestKinematic::QueryIniAttribute(e, "b1", b));
    EXPECT_TRUE(b);
    // Without this reset, the true left by b1 would hide a b2 query that writes nothing. For b3
    // the old true serves the same end.
    b = false;
    EXPECT_TRUE(TestKinematic::QueryIniAttribute(e, "b2", b));
    EXPECT_TRUE(b);
    EXPECT_TRUE(TestKinematic::QueryIniAttribute(e, "b3", b));
    EXPECT_FALSE(b);
    EXPECT_TRUE(TestKinematic::QueryIniAttribute(e, "b4", b));
    EXPECT_TRUE(b);
    EXPECT_FALSE(TestKinematic::QueryIniAttribute(e, "b5", b));
    EXPECT_TRUE(b);
    EXPECT_FALSE(TestKinematic::QueryIniAttribute(nullptr, "b1", b));
}

TEST_F(RobotKinematicReaderTest, ReaderFaultsStopReadingWithTheirReason)
{
    struct Case {
        const char* label;
        std::string content; // empty: no file at all
        std::string fatal;   // after "TestKinematic: "
        const char* reason;
    };
    // Stands behind the gap in the last three rows. If reading went on after the fault, A1 would
    // become 11 instead of staying 20.
    const std::string velocities = R"(<JointVelocities A1="11"/>)";
    const Case cases[] = {
        {"no file", "", "could not find robot ini file: ", "51 Robot Ini not found"},
        {"bad xml", "<Robot><Kinematic></Robot>", "could not read robot ini file correctly: ",
         "52 Robot Ini not correct"},
        {"no root", "<Robo/>", "line Robot not found in robot ini file!", "53 Robot Ini not complete"},
        {"no kinematic", "<Robot><SoftwareMinMax/>" + velocities + "</Robot>",
         "line Kinematic not found in robot ini file!", "54 Robot Ini not complete"},
        {"no limits", "<Robot><Kinematic length=\"80\"/><ManufacturerJointConfig/>" + velocities + "</Robot>",
         "line SoftwareMinMax not found in robot ini file!", "55 Robot Ini not complete"},
        {"no brand", "<Robot><Kinematic/><SoftwareMinMax A1Min=\"-5\"/>" + velocities + "</Robot>",
         "line ManufacturerJointConfig not found in robot ini file!", "58 Robot Ini not complete"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // The row before left SeriousFail and its reason in the shared singleton, where they could
        // pass for this row's result.
        StateSingleton::m_Instance.ResetForTest();
        TestKinematic k;
        const std::string path = c.content.empty() ? (tmp / "missing.xml").string() : Write(c.content);
        EXPECT_NO_THROW(k.Init("r", "t", path, 0));
        EXPECT_EQ(Mode(), operationMode::SeriousFail);
        EXPECT_EQ(Reason(), c.reason);
        std::string expected = "TestKinematic: " + c.fatal;
        // A text ending in a blank is a prefix to which the reader adds the path.
        if (c.fatal.back() == ' ')
            expected += path;
        const auto fatals = LogCapture::Texts(log.Take(), FATAL);
        ASSERT_FALSE(fatals.empty());
        EXPECT_EQ(fatals[0], expected);
        // Nothing after the fault is read; what came before stays.
        EXPECT_EQ(k.maxJointVelocities[0], 20.0f);
        // Kinematic is read before SoftwareMinMax, and that before ManufacturerJointConfig: length
        // 80 survives the missing limits, and A1Min -5 survives the missing brand element.
        if (std::string(c.label) == "no limits") {
            EXPECT_EQ(k.length, 80.0f);
        }
        if (std::string(c.label) == "no brand") {
            EXPECT_EQ(k.jointLimits[0][0], -5.0f);
        }
    }

    // The other wording of reason 52, and a directory in place of the file.
    StateSingleton::m_Instance.ResetForTest();
    tinyxml2::XMLDocument doc;
    // Failure shows as a null result. The wording argument turns "not correct", as Init gives
    // above, into "not valid"; the number 52 stays.
    EXPECT_EQ(TestKinematic::OpenRobotIniFile(doc, Write("<Robot"), "Arm",
                                              TestKinematic::IniInvalidWording::NotValid),
              nullptr);
    EXPECT_EQ(Reason(), "52 Robot Ini not valid");
    // Existing is not enough: the directory is there, yet it does not count as a readable file.
    EXPECT_FALSE(RobotKinematic::IsFileReadable(tmp.Path().string()));
    EXPECT_TRUE(RobotKinematic::IsFileReadable(Write("<Robot/>")));
}

TEST_F(RobotKinematicReaderTest, VelocityProfiles)
{
    // Numbered elements stand on both sides of the plain one, so the choice must go by name and
    // not by position.
    const char* file = R"(<Robot>
      <JointVelocities2 A1="2"/>
      <JointVelocities A1="1" A2="1"/>
      <JointVelocities0 A1="100"/>
      <JointAccelerations A1="7"/>
      <JointAccelerationIncs/><CartVelocities/><CartAccelerations/>
    </Robot>)";
    tinyxml2::XMLDocument doc;
    ASSERT_EQ(doc.Parse(file), tinyxml2::XML_SUCCESS);

    TestKinematic two;
    // The plain element has A2 = 1. Staying at 5 shows that an attribute missing from the chosen
    // element is not filled in from the plain one.
    two.maxJointVelocities[1] = 5.0f;
    two.velocitySet = 2;
    two.ReadIniFileVelocities(doc.RootElement());
    EXPECT_EQ(two.maxJointVelocities[0], 2.0f);
    EXPECT_EQ(two.maxJointVelocities[1], 5.0f); // the numbered element lacks A2
    EXPECT_EQ(two.maxJointAccelerations[0], 7.0f);
    EXPECT_EQ(two.velocitySet, 2);

    // velocitySet starts at 0, and 0 is a profile number too: JointVelocities0 wins over plain
    // JointVelocities, giving 100 and not 1.
    TestKinematic none;
    none.ReadIniFileVelocities(doc.RootElement());
    EXPECT_EQ(none.velocitySet, 0);
    EXPECT_EQ(none.maxJointVelocities[0], 100.0f);

    // There is no JointVelocities5, so the plain element is used, without a log entry.
    TestKinematic five;
    five.velocitySet = 5;
    five.ReadIniFileVelocities(doc.RootElement());
    EXPECT_EQ(five.maxJointVelocities[0], 1.0f);
    EXPECT_TRUE(log.Take().empty());
    EXPECT_EQ(Mode(), operationMode::Normal);
}

TEST_F(RobotKinematicReaderTest, MissingVelocityElements)
{
    tinyxml2::XMLDocument doc;
    ASSERT_EQ(doc.Parse(R"(<Robot><JointAccelerations A1="7"/><CartVelocities VelTrans="9"/>
                           <CartAccelerations AccLin="8"/></Robot>)"),
              tinyxml2::XML_SUCCESS);
    kin.ReadIniFileVelocities(doc.RootElement());
    // Two elements are missing but one reason is kept: 56, with JointVelocities as the first gap.
    // Below, where JointAccelerations is the first, it is 57.
    EXPECT_EQ(Reason(), "56 Robot Ini not complete");
    EXPECT_EQ(Mode(), operationMode::SeriousFail);
    EXPECT_EQ(kin.maxJointAccelerations[0], 7.0f);
    EXPECT_EQ(kin.velTrans, 9.0);
    EXPECT_EQ(kin.accLin, 8.0);
    const auto entries = log.Take();
    EXPECT_TRUE(LogCapture::Texts(entries, FATAL).empty());
    // The parentheses around the vector keep the macro from splitting the list at its commas.
    EXPECT_EQ(LogCapture::Texts(entries, ERROR),
              (std::vector<std::string>{"RobotKinematic: line JointVelocities not found in robot ini file!",
                                        "RobotKinematic: line JointAccelerationIncs not found in robot ini file!"}));

    StateSingleton::m_Instance.ResetForTest();
    // Parsing again clears doc, so elements fetched earlier are gone and RootElement must be
    // called anew.
    ASSERT_EQ(doc.Parse(R"(<Robot><JointVelocities/></Robot>)"), tinyxml2::XML_SUCCESS);
    TestKinematic other;
    other.ReadIniFileVelocities(doc.RootElement());
    EXPECT_EQ(Reason(), "57 Robot Ini not complete");
    EXPECT_EQ(other.velOri, 180.0);
    EXPECT_EQ(LogCapture::Texts(log.Take(), ERROR),
              (std::vector<std::string>{"RobotKinematic: line JointAccelerations not found in robot ini file!",
                                        "RobotKinematic: line JointAccelerationIncs not found in robot ini file!",
                                        "RobotKinematic: line CartVelocities not found in robot ini file!",
                                        "RobotKinematic: line CartAccelerations not found in robot ini file!"}));
}

TEST_F(RobotKinematicReaderTest, JointLineStyles)
{
    kin.nrOfJoints = 1;
    // The lines print these limits as they are: -10 and 20 are not shifted by the offset of 1.5.
    kin.jointLimits[0] = {-10.0f, 20.0f};
    kin.maxJointVelocities[0] = 30.0f;
    kin.maxJointAccelerations[0] = 40.0f;
    kin.brandTrafoJointOffsets[0] = 1.5f;
    Velkor::Hardware::ExternalAxis axis;
    axis.VelMax = 12.0;
    kin.AddExternalAxis(axis);
    log.Take();

    kin.LogJointLines(TestKinematic::JointLineStyle::Plain);
    kin.LogJointLines(TestKinematic::JointLineStyle::WithAcceleration);
    kin.LogJointLines(TestKinematic::JointLineStyle::WithAccelerationWide);
    // The external axis line is the same in the three styles and has no MaxAcc column.
    const std::string ext = "   ExtJoint 0: Min -1000.0 Max 1000.0 MaxVel 12.0 JointOffset 0.0 JointDirection 1.0";
    const std::vector<std::string> expected = {
        "   Joint 0: Min -10.0 Max 20.0 MaxVel 30.0 JointOffset 1.5 JointDirection 1.0",
        ext,
        "   Joint 0: Min -10.0 Max 20.0 MaxVel 30.0 MaxAcc 40.0 JointOffset 1.5 JointDirection 1.0",
        ext,
        "   Joint 0:  Min -10.0  Max 20.0   MaxVel 30.0   MaxAcc 40.0   JointOffset 1.5   JointDirection 1.0",
        ext,
    };
    EXPECT_EQ(LogCapture::Texts(log.Take(), INFO), expected);
}
