// The thread checker's suppressions (scripts/tsan-suppressions.txt) hide the
// gRPC libraries' own accesses only: a race of ours in a gRPC handler, on a
// thread gRPC started, is still reported with them in place, and the same
// handler with its count guarded runs clean. Runs under ThreadSanitizer only.

#include <string>

#include <gtest/gtest.h>

#include "support/RunProgram.h"
#include "support/TempDir.h"

namespace VelkorTest {
namespace {

class ThreadCheckerSuppressionsTest : public TempDirTest {
protected:
    void SetUp() override
    {
#if !defined(__SANITIZE_THREAD__)
        GTEST_SKIP() << "built without ThreadSanitizer";
#endif
    }

    static std::size_t Count(const std::string& text, const std::string& part)
    {
        std::size_t count = 0;
        for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
            ++count;
        return count;
    }
};

TEST_F(ThreadCheckerSuppressionsTest, ARaceOfOursInAGrpcHandlerIsReported)
{
    const ProgramResult race = RunProgram("grpc_handler_race", {VELKOR_TSAN_SUPPRESSIONS, "race"}, tmp.Path());
    EXPECT_EQ(race.exitCode, 66) << race.out << race.err;
    EXPECT_GE(Count(race.err, "WARNING: ThreadSanitizer: data race"), 1u) << race.err;
    // Both accesses are the handler's, named in the report.
    EXPECT_GE(Count(race.err, "CountCall"), 2u) << race.err;
    EXPECT_NE(race.err.find("g_Calls"), std::string::npos) << race.err;
    // So are those in the std::string code the handler runs: the program
    // exports nothing, as the controller and the test suites of gRPC
    // clients do, and its own (instrumented) std::string members still serve it.
    EXPECT_NE(race.err.find("basic_string"), std::string::npos) << race.err;
    EXPECT_NE(race.err.find("g_Last"), std::string::npos) << race.err;

    const ProgramResult guarded = RunProgram("grpc_handler_race", {VELKOR_TSAN_SUPPRESSIONS, "guarded"}, tmp.Path());
    EXPECT_EQ(guarded.exitCode, 0) << guarded.err;
    EXPECT_EQ(guarded.out, "calls 200\n");
    EXPECT_EQ(guarded.err.find("ThreadSanitizer"), std::string::npos) << guarded.err;
}

} // namespace
} // namespace VelkorTest
