#pragma once

// Starts a helper program of the running suite (tests/<subsystem>/programs/,
// found in VELKOR_TEST_PROGRAM_DIR) and waits for it. Header-only.

#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include "support/TempDir.h"

extern char** environ;

namespace VelkorTest {

struct HelperRun {
    bool started = false;
    int exitCode = -1;  // -1 when the program did not exit normally
    std::string output; // standard output and standard error together
};

// Runs the program with the arguments in workDir (the suite's own working
// directory when empty).
inline HelperRun RunHelperProgram(const std::string& name, const std::vector<std::string>& arguments = {},
                                  const std::filesystem::path& workDir = {})
{
    const TempDir dir;
    const std::string program = std::string(VELKOR_TEST_PROGRAM_DIR) + "/" + name;
    const std::string output = (dir / "output").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!workDir.empty())
        posix_spawn_file_actions_addchdir_np(&actions, workDir.c_str());
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    HelperRun run;
    pid_t pid = 0;
    run.started = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    if (!run.started)
        return run;
    int status = 0;
    if (waitpid(pid, &status, 0) == pid && WIFEXITED(status))
        run.exitCode = WEXITSTATUS(status);
    run.output = TempDir::Read(output);
    return run;
}

} // namespace VelkorTest
