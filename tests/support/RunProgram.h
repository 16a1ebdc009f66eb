#pragma once

// Starts a helper program of a test suite (built beside the suite, see
// VELKOR_TEST_PROGRAM_DIR) in a given working directory and collects its exit
// code and output.

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "support/BoundedThread.h"
#include "support/TempDir.h"
#include "support/WaitUntil.h"

namespace VelkorTest {

struct ProgramResult {
    int exitCode = -1;
    std::string out;
    std::string err;
};

// The null-terminated argument vector over strings that outlive it.
inline std::vector<char*> ArgvOf(std::vector<std::string>& strings)
{
    std::vector<char*> argv;
    for (auto& text : strings)
        argv.push_back(text.data());
    argv.push_back(nullptr);
    return argv;
}

// Reaps the child pid into status once it has ended within the bound (true).
// A child that still runs then (it hangs) is killed and reaped: false.
inline bool WaitForChild(pid_t pid, int& status, std::chrono::milliseconds bound = HANG_BOUND)
{
    if (WaitUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, bound))
        return true;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return false;
}

// Runs the program to its end (killed after HANG_BOUND: exit code -1).
inline ProgramResult RunProgram(const std::string& name, const std::vector<std::string>& args,
                                const std::filesystem::path& workDir)
{
    const std::string program = std::string(VELKOR_TEST_PROGRAM_DIR) + "/" + name;
    const TempDir outputDir; // kept apart, so the working directory holds only what the program made
    const std::string outFile = (outputDir / "stdout").string();
    const std::string errFile = (outputDir / "stderr").string();

    std::vector<std::string> argvStrings{program};
    argvStrings.insert(argvStrings.end(), args.begin(), args.end());
    std::vector<char*> argv = ArgvOf(argvStrings);
    const std::string dir = workDir.string();

    const pid_t pid = fork();
    if (pid == 0) {
        const int out = open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out < 0 || err < 0 || chdir(dir.c_str()) != 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0)
            _exit(126);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    ProgramResult result;
    int status = 0;
    if (pid > 0 && WaitForChild(pid, status) && WIFEXITED(status))
        result.exitCode = WEXITSTATUS(status);
    result.out = TempDir::Read(outFile);
    result.err = TempDir::Read(errFile);
    return result;
}

// Starts a helper program of the suite in workDir without waiting for it,
// its standard output and error going to /dev/null. Returns its process id
// (the caller kills and reaps it), or -1 when it could not be forked.
inline pid_t StartProgram(const std::string& name, const std::vector<std::string>& args,
                          const std::filesystem::path& workDir)
{
    const std::string program = std::string(VELKOR_TEST_PROGRAM_DIR) + "/" + name;
    std::vector<std::string> argvStrings{program};
    argvStrings.insert(argvStrings.end(), args.begin(), args.end());
    std::vector<char*> argv = ArgvOf(argvStrings);
    const std::string dir = workDir.string();

    const pid_t pid = fork();
    if (pid == 0) {
        const int devNull = open("/dev/null", O_WRONLY);
        if (devNull < 0 || chdir(dir.c_str()) != 0 || dup2(devNull, 1) < 0 || dup2(devNull, 2) < 0)
            _exit(126);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    return pid;
}

} // namespace VelkorTest
