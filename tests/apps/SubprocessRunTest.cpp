#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "SubprocessTestSupport.h"
#include "apps/subprocess/RunBuilder.h"
#include "apps/subprocess/SubprocessError.h"
#include "apps/subprocess/run.h"
#include "support/TempDir.h"

using namespace subprocess;
using namespace VelkorTest;

namespace {

using Command = std::vector<std::string>;

RunOptions Outputs(StreamTarget cout, StreamTarget cerr, double timeout = -1.0, bool check = false)
{
    RunOptions options;
    options.cout = std::move(cout);
    options.cerr = std::move(cerr);
    options.timeout = timeout;
    options.check = check;
    return options;
}

// The pid a script wrote to a file, once it is there.
pid_t PidFrom(const std::filesystem::path& file) { return static_cast<pid_t>(std::stol(TempDir::Read(file))); }

bool Gone(pid_t pid) { return ::kill(pid, 0) == -1 && errno == ESRCH; }

// How often the calling thread, the one that waits in run, went to sleep. A
// count rather than CPU time: it does not grow when the machine is loaded.
// (Other tests of this executable may leave threads of their own running.)
long VoluntarySwitches()
{
    rusage usage{};
    ::getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_nvcsw;
}

double SecondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

} // namespace

TEST(SubprocessRun, CapturesPipedOutputsApartOrTogether)
{
    const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(devNull, 0);
    const Command both = {"sh", "-c", "echo out; echo err >&2"};
    struct Case {
        RunOptions options;
        std::string cout, cerr;
    };
    const std::vector<Case> cases = {
        {Outputs(PipeOption::pipe, PipeOption::pipe), "out\n", "err\n"},
        {Outputs(PipeOption::pipe, PipeOption::cout), "out\nerr\n", ""},
        {Outputs(PipeOption::pipe, devNull), "out\n", ""},
        {Outputs(devNull, PipeOption::pipe), "", "err\n"},
        {Outputs(devNull, devNull), "", ""},
    };
    for (const Case& c : cases) {
        const CompletedProcess completed = run(both, c.options);
        EXPECT_EQ(completed.args, both);
        EXPECT_EQ(completed.returncode, 0);
        EXPECT_EQ(completed.cout, c.cout);
        EXPECT_EQ(completed.cerr, c.cerr);
    }
    ::close(devNull);

    // Both pipes are read at once: a child filling one while we read the other never stalls.
    const CompletedProcess large = run({"sh", "-c", "head -c 300000 /dev/zero >&2; head -c 200000 /dev/zero"},
                                       Outputs(PipeOption::pipe, PipeOption::pipe));
    EXPECT_EQ(large.cout.size(), 200000u);
    EXPECT_EQ(large.cerr.size(), 300000u);
}

TEST(SubprocessRun, CheckRaisesForEveryFailedRun)
{
    EXPECT_EQ(run({"true"}, Outputs(PipeOption::inherit, PipeOption::inherit, -1, true)).returncode, 0);

    struct Case {
        Command command;
        int returncode;
        std::string cout, cerr;
    };
    const std::vector<Case> cases = {
        {{"false"}, 1, "", ""},
        {{"sh", "-c", "echo o; echo e >&2; kill -9 $$"}, -9, "o\n", "e\n"},
    };
    for (const Case& c : cases) {
        try {
            run(c.command, Outputs(PipeOption::pipe, PipeOption::pipe, -1, true));
            ADD_FAILURE() << c.command.back() << " raised nothing";
        } catch (const CalledProcessError& error) {
            EXPECT_EQ(std::string(error.what()), "failed to execute " + c.command[0]);
            EXPECT_EQ(error.returncode, c.returncode);
            EXPECT_EQ(error.cmd, c.command);
            EXPECT_EQ(error.cout, c.cout);
            EXPECT_EQ(error.cerr, c.cerr);
        }
    }
    EXPECT_TRUE(HasNoChild());
}

TEST(SubprocessRun, BuilderRunsAgainUnchanged)
{
    RunBuilder builder({"sh", "-c", "cat; echo \"$VELKOR_RUN\""});
    builder.options.cin = std::string("in\n");
    builder.options.cout = PipeOption::pipe;
    builder.options.env = {{"VELKOR_RUN", "again"}};
    EXPECT_EQ(builder.run().cout, "in\nagain\n");
    EXPECT_EQ(builder.run().cout, "in\nagain\n");
    EXPECT_EQ(std::get<std::string>(builder.options.cin), "in\n");
}

TEST(SubprocessRun, StringInputToAChildThatDoesNotReadEndsQuietly)
{
    const std::size_t before = OpenDescriptorCount();
    RunOptions options;
    options.cin = std::string(1 << 20, 'x'); // far more than a pipe holds
    EXPECT_EQ(run({"true"}, std::move(options)).returncode, 0);
    // The copier's write fails once the child is gone; it ends before run
    // returns, and so does nothing else (no SIGPIPE ends this process).
    EXPECT_EQ(OpenDescriptorCount(), before);
}

TEST(SubprocessRun, StreamTargetsHoldEverythingWhenRunReturns)
{
    // Far more than a pipe holds, the last of it written after a pause: only
    // a copier that run waits for has delivered it all, and only one reader
    // of each pipe delivers it in order.
    const Command command = {"sh", "-c", "seq 1 30000; seq 1 30000 >&2; sleep 0.1; echo last; echo last >&2"};
    std::string expected;
    for (int i = 1; i <= 30000; ++i)
        expected += std::to_string(i) + "\n";
    expected += "last\n";

    std::ostringstream output;
    TempDir tmp;
    std::FILE* errors = std::fopen((tmp / "err.txt").c_str(), "wb");
    ASSERT_NE(errors, nullptr);
    const std::size_t before = OpenDescriptorCount();
    const CompletedProcess completed = run(command, Outputs(&output, errors));
    EXPECT_EQ(OpenDescriptorCount(), before);
    std::fclose(errors);
    EXPECT_EQ(completed.returncode, 0);
    EXPECT_EQ(completed.cout, "");
    EXPECT_EQ(completed.cerr, "");
    EXPECT_TRUE(output.str() == expected) << output.str().size() << " of " << expected.size() << " bytes";
    EXPECT_TRUE(TempDir::Read(tmp / "err.txt") == expected);
}

TEST(SubprocessRun, TimeLimitWithInheritedOutputsCoversTheWholeRun)
{
    TempDir tmp;
    const std::filesystem::path pidFile = tmp / "pid";
    const Command command = {"sh", "-c", "echo $$ > '" + pidFile.string() + "'; exec sleep 30"};
    try {
        run(command, Outputs(PipeOption::inherit, PipeOption::inherit, 1.0));
        FAIL() << "no time-out";
    } catch (const TimeoutExpired& error) {
        EXPECT_STREQ(error.what(), "subprocess::run timeout reached");
        EXPECT_EQ(error.timeout, 1.0);
        EXPECT_EQ(error.cmd, command);
        EXPECT_EQ(error.cout, "");
        EXPECT_EQ(error.cerr, "");
    }
    EXPECT_TRUE(Gone(PidFrom(pidFile))) << "the child ended and was reaped before the error left";
}

TEST(SubprocessRun, TimeLimitWithCapturedOutputsStartsAtTheirEnd)
{
    const CompletedProcess completed =
        run({"sh", "-c", "sleep 3; echo done"}, Outputs(PipeOption::pipe, PipeOption::pipe, 1.0));
    EXPECT_EQ(completed.returncode, 0);
    EXPECT_EQ(completed.cout, "done\n");
}

TEST(SubprocessRun, ChildThatClosedItsOutputsAndHangsIsStoppedWithoutBurningCpu)
{
    const Command command = {"sh", "-c", "echo before; exec >&- 2>&-; exec sleep 30"};
    const auto start = std::chrono::steady_clock::now();
    const long switchesBefore = VoluntarySwitches();
    try {
        run(command, Outputs(PipeOption::pipe, PipeOption::pipe, 2.0));
        FAIL() << "no time-out";
    } catch (const TimeoutExpired& error) {
        EXPECT_EQ(error.timeout, 2.0);
        EXPECT_EQ(error.cout, "before\n");
    }
    const long wakeUps = VoluntarySwitches() - switchesBefore;
    const double wall = SecondsSince(start);
    EXPECT_GE(wall, 2.0);
    // Pauses growing to 1 ms give about a thousand wake-ups a second; polling
    // at the first pause (10 us) gives tens of thousands. A rate, since a
    // loaded machine stretches the run.
    EXPECT_LT(static_cast<double>(wakeUps) / wall, 2500.0) << wakeUps << " wake-ups over " << wall << " s";
}

TEST(SubprocessRun, ChildThatIgnoresTerminationIsKilledAfterTheGracePeriod)
{
    TempDir tmp;
    const std::filesystem::path pidFile = tmp / "pid";
    // The child would run for two minutes: the bound only tells a kill after
    // the grace period from a wait for its end, however loaded the machine.
    const Command command = {"sh", "-c", "trap '' TERM; echo $$ > '" + pidFile.string() + "'; exec sleep 120"};
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(run(command, Outputs(PipeOption::inherit, PipeOption::inherit, 1.0)), TimeoutExpired);
    EXPECT_LT(SecondsSince(start), 1.0 + RUN_TERMINATE_GRACE_SECONDS + 30.0) << "it ran on after SIGTERM";
    EXPECT_TRUE(Gone(PidFrom(pidFile)));
}

TEST(SubprocessRun, FinishingAStartedChildKeepsTheHandle)
{
    RunOptions options;
    options.cout = PipeOption::pipe;
    options.cerr = PipeOption::pipe;
    Popen ok({"sh", "-c", "echo out; echo err >&2"}, options);
    const pid_t pid = ok.pid;
    const CompletedProcess completed = run(ok);
    EXPECT_EQ(completed.args, (Command{"-c", "echo out; echo err >&2"}));
    EXPECT_EQ(completed.returncode, 0);
    EXPECT_EQ(completed.cout, "out\n");
    EXPECT_EQ(completed.cerr, "err\n");
    EXPECT_EQ(ok.pid, pid);
    EXPECT_EQ(ok.returncode, 0);
    EXPECT_EQ(ok.cout, -1);
    EXPECT_EQ(ok.cerr, -1);

    const Command failing = {"sh", "-c", "echo o; exit 4"};
    Popen bad(failing, options);
    try {
        run(bad, true);
        FAIL() << "no error";
    } catch (const CalledProcessError& error) {
        EXPECT_STREQ(error.what(), "failed to execute sh");
        EXPECT_EQ(error.returncode, 4);
        EXPECT_EQ(error.cmd, failing);
        EXPECT_EQ(error.cout, "o\n");
    }
    EXPECT_EQ(bad.returncode, 4);
    EXPECT_GT(bad.pid, 0);

    Popen empty;
    EXPECT_EQ(run(empty).returncode, -1000);
    EXPECT_THROW(run(empty, true), CalledProcessError);
}
