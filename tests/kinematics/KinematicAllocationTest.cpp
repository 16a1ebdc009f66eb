// The control cycle's kinematic calls allocate nothing and log nothing on
// success, for every kind. The check runs in a helper program of its own,
// because it replaces the global operator new.

#include <gtest/gtest.h>

#include <string>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include "support/RobotIniFixtures.h"
#include "support/TempDir.h"

extern char** environ;

namespace {

TEST(KinematicAllocationTest, CycleCallsOfEveryKindAllocateAndLogNothing)
{
    const VelkorTest::TempDir dir;
    const std::string program = std::string(VELKOR_TEST_PROGRAM_DIR) + "/kinematics_alloc_check";
    const std::string report = (dir / "report").string();
    const std::string console = (dir / "console").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Its log files go to the temp folder, its console lines to a file.
    posix_spawn_file_actions_addchdir_np(&actions, dir.Path().c_str());
    posix_spawn_file_actions_addopen(&actions, 1, console.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(report.c_str()), nullptr};
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ASSERT_EQ(spawned, 0) << program;
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);

    const std::string table = VelkorTest::TempDir::Read(report);
    // Exit 1: something allocated or logged; 2: a kind could not be driven.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << (table.empty() ? VelkorTest::TempDir::Read(console) : table);
    for (const VelkorTest::KinematicFixture& fixture : VelkorTest::KinematicFixtures())
        EXPECT_NE(table.find("\n" + fixture.label + " "), std::string::npos) << fixture.label << " missing:\n" << table;
}

} // namespace
