#include "master/Shutdown.h"

#include <chrono>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "foundation/StateSingleton.h"
#include "support/LogCapture.h"
#include "ProjectTestSupport.h"

using Velkor::Shutdown;
using Velkor::StateSingleton;
using Velkor::Logging::LogLevel;
using VelkorTest::LogCapture;

namespace {

class ShutdownTest : public VelkorTest::ProjectTest {
protected:
    void TearDown() override
    {
        Shutdown::Init({}, {});
        ProjectTest::TearDown();
    }

    std::filesystem::path StorageFile() const { return tmp / "variableStorage.xml"; }
};

} // namespace

TEST_F(ShutdownTest, CommonStepsResetSettleStoreTheVariablesAndSaveOnlyAQueuedChange)
{
    ASSERT_EQ(Read(ROBOT), 0);
    StateSingleton& state = StateSingleton::m_Instance;
    state.ReadVariablesFromStorage();
    state.WriteVariablesToStorage(); // a periodic write just now
    ASSERT_TRUE(std::filesystem::exists(StorageFile()));
    state.m_PartsGood = 7;
    Shutdown::Init(manager, master);
    const std::string project = ProjectFileText();
    const auto projectTime = std::filesystem::last_write_time(ProjectPath());

    LogCapture capture;
    const auto start = std::chrono::steady_clock::now();
    Shutdown::ShutdownInternal(true);
    const auto took = std::chrono::steady_clock::now() - start;
    const auto entries = capture.Take();
    EXPECT_TRUE(LogCapture::Contains(entries, LogLevel::INFO, "RobotMaster: Resetting Joints"));
    EXPECT_EQ(master->m_ipo.m_LastStopReason.load(), Velkor::Programs::IPO::SHUTDOWN);
    EXPECT_GE(took, std::chrono::milliseconds(5 * master->m_cycleTimeMS));
    // Stored although the last write is less than 300 s ago.
    EXPECT_NE(VelkorTest::TempDir::Read(StorageFile()).find("PartsGood=\"7\""), std::string::npos);
    // Nothing queued: the project file is left as it was.
    EXPECT_EQ(ProjectFileText(), project);
    EXPECT_EQ(std::filesystem::last_write_time(ProjectPath()), projectTime);
    EXPECT_EQ(LogCapture::Texts(entries, LogLevel::ERROR), std::vector<std::string>{});

    manager->SetRobotName("Renamed");
    Shutdown::ShutdownInternal(true);
    EXPECT_NE(ProjectFileText().find("Name=\"Renamed\""), std::string::npos);
}

TEST_F(ShutdownTest, WithoutMasterOrProjectManagerTheRestStillRuns)
{
    StateSingleton& state = StateSingleton::m_Instance;
    state.ReadVariablesFromStorage();
    state.m_PartsBad = 3;

    LogCapture capture;
    Shutdown::ShutdownInternal(true); // before Init
    auto entries = capture.Take();
    EXPECT_FALSE(LogCapture::Contains(entries, LogLevel::INFO, "RobotMaster: Resetting Joints"));
    EXPECT_EQ(LogCapture::Texts(entries, LogLevel::ERROR),
              std::vector<std::string>{"Shutdown: Could not write configuration, no robot master"});
    EXPECT_NE(VelkorTest::TempDir::Read(StorageFile()).find("PartsBad=\"3\""), std::string::npos);

    Shutdown::Init({}, master);
    Shutdown::ShutdownInternal(true);
    entries = capture.Take();
    EXPECT_TRUE(LogCapture::Contains(entries, LogLevel::INFO, "RobotMaster: Resetting Joints"));
    EXPECT_EQ(LogCapture::Texts(entries, LogLevel::ERROR),
              std::vector<std::string>{"Shutdown: Could not write configuration, no project manager"});
    EXPECT_TRUE(Shutdown::GetProjectManager().expired());
}
