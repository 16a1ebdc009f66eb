// A FIFO, a folder or a link to /dev/zero given as the robot configuration
// file: every kind that reads a file returns from Init at once and reports the
// file as not found.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "KinematicTestSupport.h"
#include "kinematics/CreateKinematic.h"
#include "support/SpecialFiles.h"

using Velkor::Kinematic::CreateKinematic;
using Velkor::Kinematic::RobotKinematic;
using Velkor::Logging::ERROR;
using VelkorTest::LogCapture;

namespace {

using SpecialFileReaderTest = VelkorTest::KinematicTest;

TEST_F(SpecialFileReaderTest, EveryKindRefusesSpecialFilesAtOnce)
{
    const std::string path = (tmp / "robot.xml").string();
    for (const VelkorTest::SpecialFile kind : VelkorTest::SpecialFiles()) {
        VelkorTest::MakeSpecialFile(path, kind);
        for (const VelkorTest::KinematicFixture& fixture : VelkorTest::KinematicFixtures()) {
            if (fixture.type == "Delta")
                continue; // reads no file
            SCOPED_TRACE(VelkorTest::SpecialFileName(kind) + ", " + fixture.label);
            Velkor::StateSingleton::m_Instance.ResetForTest();
            std::unique_ptr<RobotKinematic> kin = CreateKinematic(fixture.type);
            ASSERT_NE(kin, nullptr);
            LogCapture log;
            try {
                kin->Init("Robo", fixture.type, path, 0);
            } catch (const std::runtime_error&) {
                // The line gantry's default directions are singular.
            }
            EXPECT_EQ(Reason(), "51 Robot Ini not found");
            EXPECT_GE(LogCapture::Count(log.Take(), ERROR, path + " is not a regular file"), 1);
            EXPECT_FALSE(RobotKinematic::IsFileReadable(path));
        }
    }
}

} // namespace
