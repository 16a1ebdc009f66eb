// The memory lock, each case in a process of its own (the lock is the whole
// process's, and the allocator is set up before other threads allocate, as
// in the controller): what the control cycle runs and touches is locked, a
// thread's stack costs what it uses, freed memory goes back, and
// VELKOR_MEMORY_LOCK=off leaves everything unlocked.

#include <sys/wait.h>

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

namespace {

struct ProbeResult {
    int exitCode = -1;
    std::string output;
};

// Runs programs/memory_lock_probe with mode; its exit code and what it printed.
ProbeResult RunProbe(const std::string& mode)
{
    const std::string command = std::string(VELKOR_TEST_PROGRAM_DIR) + "/memory_lock_probe " + mode + " 2>&1";
    ProbeResult result;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr)
        return result;
    char buffer[512];
    for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
        result.output.append(buffer, got);
    const int status = ::pclose(pipe);
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

TEST(RealTimeMemoryTest, TheCycleFindsItsCodeAndStackLockedWhileStacksAndFreedMemoryCostWhatIsUsed)
{
    const ProbeResult result = RunProbe("locked");
    if (result.exitCode == 2)
        GTEST_SKIP() << "the system allows no lock here (or a sanitizer build): " << result.output;
    EXPECT_EQ(result.exitCode, 0) << result.output;
}

TEST(RealTimeMemoryTest, TheSwitchLeavesTheMemoryUnlocked)
{
    const ProbeResult result = RunProbe("off");
    EXPECT_EQ(result.exitCode, 0) << result.output;
}

} // namespace
