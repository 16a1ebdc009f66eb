/*
 * Checks the command that copies a user frame to another name through the shared frame registry.
 * The registry is a singleton with its own writer thread, so the fixture gives it a temporary
 * folder and a tool-pose source before each test and flushes and unlinks it afterwards. A step
 * answers -1 while the registry is busy, the successor once the copy is done, and throws when the
 * copy is refused.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include "MotionCommandTestSupport.h"
#include "foundation/IToolPoseSource.h"
#include "foundation/RobotState.h"
#include "foundation/UserFramesSingleton.h"
#include "programs/CommandCopyUserFrame.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"
#include "support/ThrownText.h"

namespace {

using namespace ProgramsTest;
using DataTypes::Matrix44;
using DataTypes::RobotState;
using DataTypes::UserFrame;
using DataTypes::Vector3;
using Velkor::UserFramesSingleton;
using Velkor::Programs::CommandCopyUserFrame;
using VelkorTest::LogCapture;
using VelkorTest::TempDir;
using VelkorTest::ThrownText;

// Supplies a tool pose that a test can change between steps, which shows whether a copied "#tool"
// frame follows the tool or stays fixed.
class FakeToolPose : public Velkor::IToolPoseSource {
public:
    Matrix44 GetCurrentToolPose() override { return pose; }
    Matrix44 pose;
};

// The registry on "Data" below a temporary folder, with a tool-pose source.
class CopyUserFrameTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The folder is created before the registry is pointed at it.
        std::filesystem::create_directories(tmp / "Data");
        UserFramesSingleton::SetRootPath(tmp / "Data");
        registry.SetRobotMaster(tool);
    }
    void TearDown() override
    {
        // Pending writes finish first, while the temporary folder still exists: tmp and tool are
        // destroyed only after TearDown. Unlinking then keeps the singleton from holding on to
        // this test's tool.
        registry.FlushStorage(std::chrono::seconds(30));
        registry.UnlinkRobotMaster(tool);
    }

    // Steps a command read from the element (successor 9) as the cycle does:
    // again while the registry is busy (its writer thread takes the registry
    // lock for a moment), at most `steps` times. The last answer.
    int Step(const std::string& source, const std::string& destination, int steps = 100000)
    {
        XmlElement element(R"(<CopyUserFrame Nr="5" Source=")" + source + R"(" Destination=")" + destination +
                           R"("/>)");
        CommandCopyUserFrame command;
        command.ReadXML(element.get(), true);
        EXPECT_TRUE(command.m_Valid);
        // Successor 9 differs from the busy answer -1, so the result tells a finished copy from
        // one that ran out of tries.
        command.m_Successor[0] = 9;
        int result = -1;
        for (int i = 0; i < steps && result == -1; ++i)
            result = command.Interpolate(10, 100.0f, &state);
        return result;
    }

    // Reads what is on disk, so the storage has to be flushed before the call.
    std::string File() const { return TempDir::Read(tmp / "Data" / "userFrames.xml"); }

    TempDir tmp;
    UserFramesSingleton& registry = UserFramesSingleton::Instance();
    FakeToolPose tool;
    RobotState state;
};

TEST_F(CopyUserFrameTest, CopiesAFrameAndStoresItThroughTheRegistry)
{
    EXPECT_EQ(Step("#base", "MyFrame"), 9);
    EXPECT_TRUE(registry.IsUserFrameDefined("myframe"));
    // The copy is visible in the registry at once, but the file is written by another thread; the
    // flush waits for it.
    ASSERT_TRUE(registry.FlushStorage(std::chrono::seconds(30)));
    EXPECT_NE(File().find("Name=\"myframe\""), std::string::npos);

    // "#tool" keeps the tool frame of its moment and replaces the stored frame.
    tool.pose.SetTranslation(10, 20, 30);
    EXPECT_EQ(Step("#Tool", "MYFRAME"), 9);
    // Moving the tool after the copy must not change the stored frame, which still has x = 10
    // below.
    tool.pose.SetTranslation(0, 0, 0);
    EXPECT_EQ(registry.GetUserFrame("myframe").PointA().x, 10.0f);
    EXPECT_EQ(Step("myframe", "MyFrame"), 9); // onto itself: it stays
    EXPECT_EQ(registry.GetUserFrame("myframe").PointA().z, 30.0f);
    // The differently written names all address the one frame "myframe", so no second entry
    // appears.
    EXPECT_EQ(registry.CloneFrames().size(), 1u);
}

TEST_F(CopyUserFrameTest, BusyRegistryIsTriedAgainAndRefusalsChangeNothing)
{
    {
        // Holding the registry makes all three tries answer -1. The inner scope releases it before
        // the frames are queried and the copy is tried again.
        const auto held = registry.HoldRegistryForTest();
        EXPECT_EQ(Step("#base", "Later", 3), -1);
    }
    EXPECT_FALSE(registry.IsUserFrameDefined("later"));
    EXPECT_EQ(Step("#base", "Later"), 9);
    EXPECT_TRUE(registry.IsUserFrameDefined("later"));

    for (const auto& [source, destination, text] : std::vector<std::tuple<std::string, std::string, std::string>>{
             {"later", "#TOOL", "Built-in reference frame \"#tool\" cannot be overwritten."},
             {"Missing", "later", "User-defined reference frame \"Missing\" was not found."}}) {
        // The refusal is thrown out of Interpolate and through Step. The first case has a
        // forbidden destination, the second an unknown source.
        EXPECT_EQ(ThrownText([&] { Step(source, destination); }), text);
        EXPECT_EQ(registry.CloneFrames().size(), 1u);
        // The x of 1 belongs to the copy of "#base", so neither refusal has overwritten the
        // existing destination.
        EXPECT_EQ(registry.GetUserFrame("later").PointB().x, 1.0f);
    }
}

TEST(CommandCopyUserFrameTest, ReadingAndText)
{
    for (const bool quiet : {false, true}) {
        LogCapture log;
        XmlElement element(R"(<CopyUserFrame Nr="5" Source="#base" Destination="MyFrame"/>)");
        CommandCopyUserFrame command;
        command.ReadXML(element.get(), quiet);
        EXPECT_TRUE(command.m_Valid);
        EXPECT_EQ(command.m_CommandName, "CommandCopyUserFrame");
        EXPECT_EQ(command.m_DestinationFrame, "MyFrame");
        // The line is expected for both values of quiet.
        EXPECT_EQ(log.Lines(),
                  std::vector<std::string>{"INFO    Nr. 5: CopyUserFrame Source: #base Destination: MyFrame"});
        EXPECT_EQ(command.ToString(),
                  "Command CopyUserFrame Source: #base Destination: MyFrame - Pre: -42 - Succ: -2 -2 -2");
    }
    // Source and destination are both mandatory; with one missing the command is invalid and an
    // error is logged.
    for (const char* xml : {R"(<CopyUserFrame Source="#base"/>)", R"(<CopyUserFrame Destination="x"/>)"}) {
        LogCapture log;
        XmlElement element(xml);
        CommandCopyUserFrame command;
        command.ReadXML(element.get(), false);
        EXPECT_FALSE(command.m_Valid);
        EXPECT_EQ(log.Lines(), std::vector<std::string>{"ERROR Could not read CopyUserFrame, incomplete arguments"});
    }
    CommandCopyUserFrame command;
    command.m_SourceFrame = std::string(2000, 's');
    // The text is cut at 1023 characters: 30 of fixed opening and 993 of the source name.
    EXPECT_EQ(command.ToString(), "Command CopyUserFrame Source: " + std::string(1023 - 30, 's'));
}

} // namespace
