// The tool: its file, the frame and scale computed from it, the faults of the
// file, and the value's steps towards its target.
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/LogLevel.h"
#include "foundation/StateSingleton.h"
#include "kinematics/Tool.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

namespace VelkorTest {
namespace {

using Velkor::StateSingleton;
using Velkor::Tool;

// Writes small tool files into a temporary folder and checks what Tool makes of them.
// StateSingleton is shared by the whole process: it gives Tool the root path under which
// Data/Tools lies, and it receives the failure reason and operation mode when a file is at fault.
// WriteTool must therefore come after SetUp and before Init, and Reason and SeriousFail read the
// outcome back afterwards. The later tests skip the file, start from InitEmpty and set fields by
// hand to follow the value, a percentage from 0 to 100, through Update and the conversion to a
// hardware position.
class ToolTest : public TempDirTest {
protected:
    void SetUp() override
    {
        // Reset comes first, so that a failure left by an earlier test is gone and the root path
        // set next is not undone.
        StateSingleton::m_Instance.ResetForTest();
        StateSingleton::m_Instance.m_RootPath = tmp.Path();
    }
    // Without this, later tests in the same process would inherit this test's failure and a root
    // path to its temporary folder.
    void TearDown() override { StateSingleton::m_Instance.ResetForTest(); }

    // Wraps the children in the XML declaration and the Tool root, so a test states just the lines
    // it is about. Tests that need a broken or different root write the whole file themselves. The
    // file name is the tool's name, without an extension.
    void WriteTool(const std::string& name, const std::string& children) const
    {
        tmp.Write("Data/Tools/" + name, "<?xml version=\"1.0\"?>\n<Tool>\n" + children + "</Tool>\n");
    }
    static std::string Reason() { return StateSingleton::m_Instance.GetSeriousFailReason(); }
    static bool SeriousFail()
    {
        return StateSingleton::m_Instance.m_OperationMode.load() == Velkor::operationMode::SeriousFail;
    }
    static constexpr const char* OFFSET = "  <OFFSET OffsetX=\"1\" OffsetY=\"2\" OffsetZ=\"3\"/>\n";
    // The range 10 to 60 gives a scale of (60 - 10) / 100 = 0.5 hardware units per percent, a
    // value that differs from the default 0.7.
    static constexpr const char* KINEMATIC = "  <KINEMATIC Motion=\"Linear\" MotionMin=\"10\" MotionMax=\"60\" "
                                             "MotionVel=\"2.5\"/>\n";
};

// Motion and protocol are written in mixed case here and are expected in lower case. Channels
// count from 1 in the file and from 0 in the tool, so 1 and 2 become 0 and 1.
TEST_F(ToolTest, DigitalToolReadsItsChannelsZeroBasedAndOnlyItsVelocity)
{
    WriteTool("digital", "  <OFFSET/>\n"
                         "  <KINEMATIC Motion=\"Digital\" MotionMin=\"5\" MotionMax=\"9\" MotionVel=\"100\"/>\n"
                         "  <INTERFACE Protocol=\"DIGITAL\" ChannelEnable=\"1\" ChannelOpenClose=\"2\" BusID=\"7\"/>\n");
    Tool tool;
    tool.Init("digital");
    EXPECT_FALSE(SeriousFail()) << Reason();
    EXPECT_EQ(tool.name, "digital");
    EXPECT_EQ(tool.motion, "digital");
    EXPECT_EQ(tool.interfaceProtocol, "digital");
    EXPECT_TRUE(tool.IsDigital());
    EXPECT_EQ(tool.channelEnable, 0);
    EXPECT_EQ(tool.channelOpenClose, 1);
    EXPECT_EQ(tool.busId, 112); // only a bus tool reads it
    EXPECT_FLOAT_EQ(tool.motionVel, 100.0f);
    EXPECT_FLOAT_EQ(tool.motionMin, 0.0f);
    EXPECT_FLOAT_EQ(tool.motionMax, 70.0f);
    // The scale comes from the default range, (70 - 0) / 100 = 0.7. Had the file's 5 and 9 been
    // taken for a digital tool, it would be 0.04.
    EXPECT_FLOAT_EQ(tool.scale, 0.7f);
    // After Init the target is 30 while the value is still 0, so a new tool has a way to go before
    // the two agree.
    EXPECT_FLOAT_EQ(tool.targetValue, 30.0f);
    EXPECT_FLOAT_EQ(tool.GetJoint(), 0.0f);
}

// The step from counting by 1 to counting by 0 applies to positive channels alone. A file value of
// 0 stays 0, the same result as a file value of 1, and -3 stays -3 instead of becoming -4.
TEST_F(ToolTest, ChannelsOfZeroOrBelowStayAsRead)
{
    for (const char* channel : {"0", "-3"}) {
        WriteTool("t", std::string("  <OFFSET/>\n  <KINEMATIC Motion=\"none\"/>\n  <INTERFACE Protocol=\"digital\" "
                                   "ChannelEnable=\"") +
                           channel + "\" ChannelOpenClose=\"" + channel + "\"/>\n");
        Tool tool;
        tool.Init("t");
        EXPECT_EQ(tool.channelEnable, std::stoi(channel));
        EXPECT_EQ(tool.channelOpenClose, std::stoi(channel));
    }
}

TEST_F(ToolTest, BusToolAndMotionRangeAreRead)
{
    WriteTool("bus", std::string(OFFSET) + KINEMATIC +
                         "  <INTERFACE Protocol=\"Bus\" BusID=\"33\" GearScale=\"-4.5\" GearZero=\"12\"/>\n");
    Tool tool;
    tool.Init("bus");
    EXPECT_FALSE(SeriousFail()) << Reason();
    EXPECT_TRUE(tool.IsBus());
    EXPECT_EQ(tool.motion, "linear");
    EXPECT_EQ(tool.busId, 33);
    EXPECT_FLOAT_EQ(tool.gearScale, -4.5f);
    EXPECT_FLOAT_EQ(tool.gearZero, 12.0f);
    EXPECT_FLOAT_EQ(tool.motionVel, 2.5f);
    EXPECT_FLOAT_EQ(tool.scale, 0.5f);
    const DataTypes::Vector3 t = tool.toolFrame.GetTranslation();
    EXPECT_FLOAT_EQ(t.x, 1.0f);
    EXPECT_FLOAT_EQ(t.y, 2.0f);
    EXPECT_FLOAT_EQ(t.z, 3.0f);
}

// A motion kind that is neither linear nor digital keeps its name, but none of its numbers are
// taken: velocity 3 and range 0 to 70 remain. Attributes that do not parse, or parse to nan or
// infinity, leave their field at its default, such as 112 for the bus and -10 for the gear scale.
TEST_F(ToolTest, OtherMotionKindsAndNonFiniteNumbersKeepTheDefaults)
{
    WriteTool("gripper", "  <OFFSET OffsetX=\"nan\" OffsetY=\"inf\"/>\n"
                         "  <KINEMATIC Motion=\"gripper\" MotionMin=\"5\" MotionMax=\"9\" MotionVel=\"8\"/>\n"
                         "  <INTERFACE Protocol=\"bus\" BusID=\"x\" GearScale=\"-inf\"/>\n");
    Tool tool;
    tool.Init("gripper");
    EXPECT_EQ(tool.motion, "gripper");
    EXPECT_FLOAT_EQ(tool.motionVel, 3.0f);
    EXPECT_FLOAT_EQ(tool.motionMin, 0.0f);
    EXPECT_FLOAT_EQ(tool.motionMax, 70.0f);
    EXPECT_FLOAT_EQ(tool.offsets[0], 0.0f);
    EXPECT_FLOAT_EQ(tool.offsets[1], 0.0f);
    EXPECT_EQ(tool.busId, 112);
    EXPECT_FLOAT_EQ(tool.gearScale, -10.0f);
}

// Column 1 of the frame is the image of the tool's y axis. A turn of 90 degrees about x takes y to
// z, and one about z takes y to -x, so exchanging the two angles would fail both cases.
TEST_F(ToolTest, OffsetARotatesAboutXAndOffsetCAboutZ)
{
    struct Case {
        const char* offsets;
        DataTypes::Vector3 yImage; // where the tool's y axis points
    };
    for (const Case& c : {Case{"OffsetA=\"90\"", {0, 0, 1}}, Case{"OffsetC=\"90\"", {-1, 0, 0}}}) {
        WriteTool("r", std::string("  <OFFSET ") + c.offsets + "/>\n" + KINEMATIC +
                           "  <INTERFACE Protocol=\"none\"/>\n");
        Tool tool;
        tool.Init("r");
        SCOPED_TRACE(c.offsets);
        EXPECT_NEAR(tool.toolFrame(0, 1), c.yImage.x, 1e-6);
        EXPECT_NEAR(tool.toolFrame(1, 1), c.yImage.y, 1e-6);
        EXPECT_NEAR(tool.toolFrame(2, 1), c.yImage.z, 1e-6);
        // Frame times inverse must give the identity, which shows that both were computed from the
        // same offsets.
        EXPECT_TRUE((tool.toolFrame * tool.inverseToolFrame).Equals(DataTypes::Matrix44(), 1e-6f));
    }
}

// Each case breaks the file one step later than the one before: no file, no valid XML, wrong root,
// then the missing lines and attributes in the order they are looked for. The expected reason is
// the first fault met, so a case must be complete up to its own fault.
TEST_F(ToolTest, FaultsOfTheFileAreSeriousFailures)
{
    struct Case {
        const char* content; // nullptr: no file
        const char* line;
        const char* reason;
    };
    // Messages are compared whole, so this path must be spelled exactly as the tool builds it from
    // the root path.
    const std::string path = (tmp.Path() / "Data/Tools/f").string();
    const std::vector<Case> cases = {
        {nullptr, "could not find tool ini file: ", "41 Tool Ini file not found"},
        {"<Tool><OFFSET>", "could not read tool ini file XML code correctly: ", "42 Tool Ini file not valid"},
        {"<Gripper/>", "line \"Tool\" not found in tool ini file!", "43 Tool Ini file not complete"},
        {"<Tool/>", "line \"OFFSET\" not found in .ini file!", "44 Tool Ini file not complete"},
        {"<Tool><OFFSET OffsetA=\"90\"/></Tool>", "line \"KINEMATIC\" not found in ini file!",
         "45 Tool Ini file not complete"},
        {"<Tool><OFFSET/><KINEMATIC/></Tool>", "attribute \"Motion\" not found in line \"Kinematic\" of tool file!",
         "46 Tool Ini file not complete"},
        {"<Tool><OFFSET OffsetA=\"90\"/><KINEMATIC Motion=\"linear\" MotionMax=\"50\"/></Tool>",
         "line \"INTERFACE\" not found in ini file!", "47 Tool Ini file not complete"},
        {"<Tool><OFFSET/><KINEMATIC Motion=\"x\"/><INTERFACE/></Tool>",
         "attribute \"Protocol\" not found in line \"INTERFACE\" of tool file!", "48 Tool Ini file not complete"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
        // Reset per case, so that a reason or mode left by the previous case cannot satisfy this
        // one. The root path has to be set again afterwards.
        StateSingleton::m_Instance.ResetForTest();
        StateSingleton::m_Instance.m_RootPath = tmp.Path();
        // Clears the previous case's file, so that a case without content really finds none,
        // wherever it stands in the table. Removing a file that does not exist is no error.
        std::filesystem::remove(tmp / "Data/Tools/f");
        if (c.content != nullptr)
            tmp.Write("Data/Tools/f", c.content);
        // Capturing has to begin before Init, which is where the error is logged.
        LogCapture log;
        Tool tool;
        tool.Init("f");
        const std::vector<std::string> errors = log.Texts(Velkor::Logging::ERROR);
        std::string expected = std::string("Tool: ") + c.line;
        // The messages for 41 and 42 end with the path of the file; the others name a line or an
        // attribute and stand as they are.
        if (std::string(c.reason).starts_with("41") || std::string(c.reason).starts_with("42"))
            expected += path;
        EXPECT_NE(std::find(errors.begin(), errors.end(), expected), errors.end()) << expected;
        EXPECT_EQ(Reason(), c.reason);
        EXPECT_TRUE(SeriousFail());
        EXPECT_EQ(tool.mode, 1);
    }
}

// A fault in the interface line is reported, yet the offsets and the motion range read before it
// still take effect: a turn of 90 degrees about x, and (50 - 0) / 100 = 0.5 with the default
// minimum.
TEST_F(ToolTest, MissingInterfaceStillComputesFrameAndScale)
{
    WriteTool("f", "  <OFFSET OffsetA=\"90\"/>\n  <KINEMATIC Motion=\"linear\" MotionMax=\"50\"/>\n");
    Tool tool;
    tool.Init("f");
    EXPECT_EQ(Reason(), "47 Tool Ini file not complete");
    EXPECT_EQ(tool.interfaceProtocol, "");
    EXPECT_NEAR(tool.toolFrame(2, 1), 1.0f, 1e-6);
    EXPECT_FLOAT_EQ(tool.scale, 0.5f);
}

TEST_F(ToolTest, NamesOutsideTheToolsFolderAreNeverRead)
{
    // A complete tool file outside the tools folder. The absolute name in the list points straight
    // at it, so an empty motion after Init shows that it was not read, since reading it would give
    // "none".
    tmp.Write("x", "<Tool><OFFSET/><KINEMATIC Motion=\"none\"/><INTERFACE Protocol=\"none\"/></Tool>");
    tmp.Write("Data/Tools/ok", "<Tool/>");
    std::filesystem::create_directories(tmp / "Data/Tools/folder");
    for (const std::string& name :
         std::vector<std::string>{"../x", "/etc/hosts", "a/../../b", (tmp.Path() / "x").string()}) {
        SCOPED_TRACE(name);
        StateSingleton::m_Instance.ResetForTest();
        StateSingleton::m_Instance.m_RootPath = tmp.Path();
        LogCapture log;
        Tool tool;
        tool.Init(name);
        const std::vector<std::string> errors = log.Texts(Velkor::Logging::ERROR);
        // Must stop the test here, because back() on an empty vector is undefined.
        ASSERT_FALSE(errors.empty());
        EXPECT_EQ(errors.back(), "Tool: could not find tool ini file: " + Tool::ConfigFilePath(name));
        EXPECT_EQ(Reason(), "41 Tool Ini file not found");
        EXPECT_EQ(tool.motion, "");
        EXPECT_FALSE(Tool::CheckConfigFileExists(name));
    }
    // The check asks for a regular file and not for valid content: "ok" holds nothing but an empty
    // root and passes, while a folder of a fitting name does not.
    EXPECT_TRUE(Tool::CheckConfigFileExists("ok"));
    EXPECT_FALSE(Tool::CheckConfigFileExists("folder"));
    EXPECT_FALSE(Tool::CheckConfigFileExists("missing"));
}

// Each call moves the value by the size of the velocity, whatever its sign, and the direction
// comes from the target. The last step is shortened to land on the target: at velocity 4 the value
// goes from 28 to 30, not 32. A velocity of 0 never gets there.
TEST_F(ToolTest, UpdateStepsTheValueToItsTarget)
{
    struct Case {
        float velocity;
        std::vector<float> values; // after each call
    };
    const std::vector<Case> cases = {
        {3.0f, {3, 6, 9, 12, 15, 18, 21, 24, 27, 30, 30}},
        {-3.0f, {3, 6, 9, 12, 15, 18, 21, 24, 27, 30, 30}},
        {4.0f, {4, 8, 12, 16, 20, 24, 28, 30, 30}},
        {-4.0f, {4, 8, 12, 16, 20, 24, 28, 30, 30}},
        {0.0f, {0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.velocity);
        Tool tool;
        tool.InitEmpty();
        tool.motionVel = c.velocity;
        // InitEmpty leaves the scale at 0, so it is set by hand. At the target of 30 the hardware
        // position is then 5 + 0.7 * 30 = 26.
        tool.scale = 0.7f;
        tool.motionMin = 5.0f;
        for (const float expected : c.values) {
            tool.Update();
            EXPECT_FLOAT_EQ(tool.GetJoint(), expected);
            EXPECT_FLOAT_EQ(tool.GetHWPosition(), 5.0f + 0.7f * expected);
        }
    }
    // Downwards as well.
    Tool tool;
    tool.InitEmpty();
    tool.joint = 10.0f;
    tool.SetTargetValue(-20.0f); // clamped to 0
    tool.motionVel = -4.0f;
    // Going down from 10 by 4 gives 6 and 2, and the last step is cut to 2 so that the value stops
    // at 0 and not at -2.
    for (const float expected : {6.0f, 2.0f, 0.0f, 0.0f}) {
        tool.Update();
        EXPECT_FLOAT_EQ(tool.GetJoint(), expected);
    }
}

TEST_F(ToolTest, HardwarePositionTargetAndJogIgnoreNonFiniteNumbers)
{
    Tool tool;
    tool.InitEmpty();
    tool.scale = 0.7f; // min 0, max 70
    // The inverse conversion, (35 - 0) / 0.7 = 50. The target is set along with the value,
    // otherwise the next Update would pull the tool away from where the hardware is.
    tool.SetHWPosition(35.0f);
    EXPECT_FLOAT_EQ(tool.GetJoint(), 50.0f);
    EXPECT_FLOAT_EQ(tool.targetValue, 50.0f);
    EXPECT_FLOAT_EQ(tool.GetHWPosition(), 35.0f);

    tool.SetTargetValue(140.0f);
    EXPECT_FLOAT_EQ(tool.targetValue, 100.0f);
    tool.JogGripper(-10.0f); // 3 × -10
    // Jogging moves the target and not the value: 100 - 30 = 70, while the value stays at 50 until
    // Update is called.
    EXPECT_FLOAT_EQ(tool.targetValue, 70.0f);
    // Infinity is ignored just like nan, and not clamped to an end of the range.
    for (const float bad : {NAN, INFINITY, -INFINITY}) {
        tool.SetHWPosition(bad);
        tool.SetTargetValue(bad);
        tool.JogGripper(bad);
    }
    EXPECT_FLOAT_EQ(tool.GetJoint(), 50.0f);
    EXPECT_FLOAT_EQ(tool.targetValue, 70.0f);
    EXPECT_FLOAT_EQ(tool.GetHWPosition(), 35.0f);

    // Without a scale (no tool) the hardware position does not move the value.
    Tool none;
    none.InitEmpty();
    none.SetHWPosition(35.0f);
    EXPECT_FLOAT_EQ(none.GetJoint(), 0.0f);
    EXPECT_FLOAT_EQ(none.targetValue, 30.0f);
}

// InitEmpty puts the frame back to the exact identity and the scale to 0 but leaves name and
// protocol alone, so a caller that wants those cleared must do it itself.
TEST_F(ToolTest, InitEmptyKeepsTheNamesAndLogsZeroOffsets)
{
    Tool tool;
    tool.name = "old";
    tool.interfaceProtocol = "bus";
    tool.toolFrame.SetTranslation(1, 2, 3);
    LogCapture log;
    tool.InitEmpty();
    EXPECT_EQ(tool.name, "old");
    EXPECT_EQ(tool.interfaceProtocol, "bus");
    EXPECT_TRUE(tool.toolFrame.Equals(DataTypes::Matrix44(), 0.0f));
    EXPECT_FLOAT_EQ(tool.scale, 0.0f);
    const std::vector<std::string> info = log.Texts(Velkor::Logging::INFO);
    EXPECT_EQ(info, std::vector<std::string>{"   Offsets: x: 0.0  y: 0.0  z: 0.0  -  a: 0.0  b: 0.0  c: 0.0"});
}

// Numbers near the float range: offsets whose frame has no inverse in floats
// are a fault of the file (not an exception out of Init) and leave the frames
// identity; a motion range as wide as floats reach keeps a finite scale and
// hardware position.
TEST_F(ToolTest, OffsetsAndRangesNearTheFloatLimitStayFinite)
{
    // The inverse's translation mixes the three offsets through the 45 degree turns, and such a
    // sum can pass the float maximum of about 3.4e38 although each offset lies below it.
    WriteTool("huge", "  <OFFSET OffsetX=\"3e38\" OffsetY=\"3e38\" OffsetZ=\"3e38\" OffsetA=\"45\" OffsetB=\"45\"/>\n"
                      "  <KINEMATIC Motion=\"Linear\" MotionMin=\"-3e38\" MotionMax=\"3e38\" MotionVel=\"50\"/>\n"
                      "  <INTERFACE Protocol=\"bus\"/>\n");
    Tool tool;
    tool.Init("huge");
    EXPECT_TRUE(SeriousFail());
    // This is the same reason that unreadable XML gets, so the reason alone does not tell the two
    // faults apart.
    EXPECT_EQ(Reason(), "42 Tool Ini file not valid");
    for (int row = 0; row < 4; ++row)
        for (int column = 0; column < 4; ++column) {
            EXPECT_EQ(tool.toolFrame(row, column), row == column ? 1.0f : 0.0f);
            EXPECT_EQ(tool.inverseToolFrame(row, column), row == column ? 1.0f : 0.0f);
        }
    // The range spans 6e38, which a float cannot hold, so the division by 100 must not come after
    // a subtraction done in floats. The scale is computed despite the fault in the offsets.
    EXPECT_FLOAT_EQ(tool.scale, 6e36f);
    tool.SetTargetValue(100.0f);
    // The value goes 0, 50, 100, 100. At 100 the product 6e36 * 100 is again beyond a float
    // although the final position, -3e38 + 6e38 = 3e38, fits.
    for (int i = 0; i < 3; ++i) {
        tool.Update();
        EXPECT_TRUE(std::isfinite(tool.GetHWPosition())) << tool.GetHWPosition();
    }
    EXPECT_FLOAT_EQ(tool.GetHWPosition(), 3e38f);
}

} // namespace
} // namespace VelkorTest
