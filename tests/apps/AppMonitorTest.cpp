// Supervision of app executables: starting, relaying output, restarting,
// aborting calls while down, stopping and destruction. The executables are
// links to the app_stub helper program.

#include "apps/App.h"

#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/ThreadName.h"
#include "AppTestSupport.h"
#include "SubprocessTestSupport.h"
#include "apps/SplitLines.h"
#include "apps/subprocess/shell_utils.h"
#include "support/TempDir.h"

using Velkor::Apps::App;
using namespace AppTest;
using namespace std::chrono_literals;
namespace Logging = Velkor::Logging;

namespace {

std::string Prefix(const std::string& exec)
{
    return "[app: \"demo\" exec: \"" + exec + "\"]: ";
}

std::vector<std::string> ReadLines(const std::filesystem::path& file)
{
    std::vector<std::string> lines;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// Calls fn with the /proc/self/task entry of every monitor thread (they carry
// their name).
template <typename Fn>
void ForEachMonitorThread(Fn fn)
{
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr)
        return;
    while (const dirent* entry = readdir(tasks)) {
        if (entry->d_name[0] == '.')
            continue;
        const std::string task = std::string("/proc/self/task/") + entry->d_name;
        std::ifstream comm(task + "/comm");
        std::string name;
        std::getline(comm, name);
        if (name == Velkor::ThreadNames::APP_MONITOR)
            fn(task);
    }
    closedir(tasks);
}

// The pid of a child of this process (running or not yet collected) with
// this command name, or 0.
pid_t ChildNamed(const std::string& name)
{
    const std::string self = std::to_string(::getpid());
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string pid = entry.path().filename().string();
        if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::ifstream stat(entry.path() / "stat");
        std::string text;
        std::getline(stat, text);
        // "pid (comm) state ppid ..."
        const std::size_t open = text.find('(');
        const std::size_t close = text.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close < open)
            continue;
        std::istringstream rest(text.substr(close + 1));
        std::string state, ppid;
        rest >> state >> ppid;
        if (ppid == self && text.substr(open + 1, close - open - 1) == name)
            return static_cast<pid_t>(std::stol(pid));
    }
    return 0;
}

bool HasChildNamed(const std::string& name) { return ChildNamed(name) != 0; }

// Whether there is a monitor thread and every one is asleep (state "S", the
// field after the parenthesised name), as in its poll.
bool MonitorsAsleep()
{
    int threads = 0;
    int asleep = 0;
    ForEachMonitorThread([&](const std::string& task) {
        std::ifstream stat(task + "/stat");
        std::string text;
        std::getline(stat, text);
        const std::size_t end = text.rfind(')');
        ++threads;
        asleep += end != std::string::npos && end + 2 < text.size() && text[end + 2] == 'S' ? 1 : 0;
    });
    return threads > 0 && asleep == threads;
}

class AppMonitorTest : public VelkorTest::TempDirTest {
protected:
    std::filesystem::path Dir() const { return tmp / "demo"; }
    // Failed starts of an executable "nosuch" logged so far.
    // The starts the monitor decided on for the apps given to Observe (a
    // failed start is logged once per start of the app, not at each retry).
    void Observe(App& app)
    {
        app.SetRestartObserver([this](const std::string&, const App::RestartDecision&) { ++m_Starts; });
    }
    int FailedStarts() const { return m_Starts.load(); }
    int FailureLines()
    {
        int failures = 0;
        for (const std::string& text : log.Texts(Logging::ERROR))
            failures += text.rfind("Error with executable \"nosuch\"", 0) == 0 ? 1 : 0;
        return failures;
    }
    std::atomic<int> m_Starts{0};
    LogCollector log;
};

} // namespace

TEST(SplitLines, CutsAtLineFeedsAndTrimsCompleteLines)
{
    const struct {
        std::string text;
        std::vector<std::string> lines;
        std::string rest;
    } cases[] = {
        {"", {}, ""},
        {"a", {}, "a"},
        {"a\nb", {"a"}, "b"},
        {"x \r\n", {"x"}, ""},
        {"\n\n", {"", ""}, ""},
        {" \t\v\f\r\n", {""}, ""},
        {"a\n\n b \n c ", {"a", "", " b"}, " c "},
    };
    for (const auto& c : cases) {
        const Velkor::Apps::SplitText split = Velkor::Apps::splitLines(c.text);
        EXPECT_EQ(split.lines, c.lines) << c.text;
        EXPECT_EQ(split.rest, c.rest) << c.text;
    }
    EXPECT_EQ(Velkor::Apps::trimRight(" a b \t\r\n\v\f"), " a b");
    EXPECT_EQ(Velkor::Apps::trimRight("\r\n"), "");
}

TEST(AppRestartRule, CrashLoopBacksOffToThirtySeconds)
{
    // An executable that ends right after each start, retried as soon as the rule allows.
    const App::Clock::time_point t0 = App::Clock::time_point{} + 24h;
    std::uint32_t counter = 0;
    App::Clock::time_point lastStart{};
    App::Clock::time_point now = t0;
    std::vector<double> delays;
    for (int start = 0; start < 210; ++start) {
        App::RestartStep step = App::ApplyRestartRule(counter, lastStart, now);
        if (!step.startNow) {
            ASSERT_GT(step.due, now);
            EXPECT_FALSE(App::ApplyRestartRule(counter, lastStart, step.due - 1ms).startNow);
            now = step.due;
            step = App::ApplyRestartRule(counter, lastStart, now);
            ASSERT_TRUE(step.startNow);
        }
        if (start > 0)
            delays.push_back(std::chrono::duration<double>(now - lastStart).count());
        counter = step.counter;
        lastStart = now;
        now += 1ms; // the run
    }
    const std::vector<double> expected = {0.001, 1, 2, 4, 8, 16, 30, 30};
    for (std::size_t i = 0; i < expected.size(); ++i)
        EXPECT_NEAR(delays[i], expected[i], 1e-3) << "delay " << i;
    EXPECT_NEAR(delays.back(), 30.0, 1e-3);
    EXPECT_GT(counter, 200u);
}

TEST(AppRestartRule, RunsLongerThanTheThresholdLowerTheCounter)
{
    const App::Clock::time_point t = App::Clock::time_point{} + 24h;
    const struct {
        std::uint32_t counter;
        std::chrono::milliseconds elapsed;
        bool startNow;
        std::uint32_t next;
    } cases[] = {
        {0, 0ms, true, 1},      // a start right after the last one is short
        {0, 2000ms, true, 0},   // never below 0
        {3, 3999ms, false, 3},  // back-off 4 s not over
        {3, 5000ms, true, 4},   // over, but shorter than 8 s
        {3, 9000ms, true, 2},   // longer than 8 s
        {6, 29999ms, false, 6}, // back-off capped at 30 s
        {6, 30001ms, true, 7},  {4000000000u, 30001ms, true, 4000000001u},
    };
    for (const auto& c : cases) {
        const App::RestartStep step = App::ApplyRestartRule(c.counter, t, t + c.elapsed);
        EXPECT_EQ(step.startNow, c.startNow) << c.counter << " after " << c.elapsed.count() << " ms";
        EXPECT_EQ(step.counter, c.next) << c.counter << " after " << c.elapsed.count() << " ms";
    }
}

TEST_F(AppMonitorTest, StartsScriptsThroughPython3AndOtherFilesDirectly)
{
    const std::filesystem::path bin = tmp / "bin";
    LinkStubs(bin, {"python3"});
    const VelkorTest::ScopedPath path(bin);
    LinkStubs(Dir(), {"run.PY"});
    std::ofstream(Dir() / "main.py") << "print('never run')\n";
    const std::string d = std::filesystem::canonical(Dir()).string();

    auto app = std::make_shared<App>("demo", std::vector<std::string>{d + "/main.py", d + "/run.PY"},
                                     std::vector<velkorapp::AppFunction>{}, d, App::UiXmlState{});
    app->SetPortProvider([] { return -1; });
    app->Start();
    ASSERT_TRUE(WaitUntil([&] {
        return std::filesystem::exists(Dir() / "python3.record") && std::filesystem::exists(Dir() / "run.PY.record");
    }));
    EXPECT_EQ(ReadLines(Dir() / "python3.record"),
              (std::vector<std::string>{"arg=" + (bin / "python3").string(), "arg=-u", "arg=" + d + "/main.py",
                                        "arg=localhost:5000", "cwd=" + d, "stdin=closed"}));
    EXPECT_EQ(ReadLines(Dir() / "run.PY.record"),
              (std::vector<std::string>{"arg=" + d + "/run.PY", "arg=localhost:5000", "cwd=" + d, "stdin=closed"}));
    ASSERT_TRUE(log.WaitFor(Logging::INFO, "Started executable \"run.PY\" of app \"demo\"."));
    ASSERT_TRUE(log.WaitFor(Logging::INFO, "Started executable \"main.py\" of app \"demo\"."));
    EXPECT_EQ(log.Count(Logging::INFO, "Started monitor thread for App \"demo\"."), 1);
    app->Stop();
    app.reset();

    // With a bound service port the address carries it.
    std::filesystem::remove(Dir() / "python3.record");
    app = std::make_shared<App>("demo", std::vector<std::string>{d + "/main.py"}, std::vector<velkorapp::AppFunction>{},
                                d, App::UiXmlState{});
    app->SetPortProvider([] { return 50123; });
    app->Start();
    ASSERT_TRUE(WaitUntil([&] { return std::filesystem::exists(Dir() / "python3.record"); }));
    EXPECT_EQ(ReadLines(Dir() / "python3.record")[3], "arg=localhost:50123");
    app->Stop();
}

TEST_F(AppMonitorTest, RelaysOutputLineByLine)
{
    const auto app = StubApp(Dir(), {"split_output"});
    app->Start();
    ASSERT_TRUE(log.WaitFor(Logging::APP_ERROR, Prefix("split_output") + "oops"));
    ASSERT_TRUE(log.WaitFor(Logging::APP_INFO, Prefix("split_output") + "x"));
    app->Stop();
    EXPECT_EQ(log.Texts(Logging::APP_INFO),
              (std::vector<std::string>{Prefix("split_output") + "a", Prefix("split_output") + "bc",
                                        Prefix("split_output") + "x"}));
    EXPECT_EQ(log.Texts(Logging::APP_ERROR), (std::vector<std::string>{Prefix("split_output") + "oops"}));
}

TEST_F(AppMonitorTest, ALineWithoutEndIsLoggedInBoundedPieces)
{
    const auto app = StubApp(Dir(), {"big_line"});
    std::string expected;
    for (int i = 0; i < 200 * 1024; ++i)
        expected += static_cast<char>('a' + i % 26);
    const std::string prefix = Prefix("big_line");
    std::string joined;
    std::vector<std::size_t> pieces;
    // The stub never ends its line and keeps running: only the bound logs
    // its three full pieces; the last 8 KiB wait for a line feed.
    const std::size_t bounded = 3 * App::MAX_OUTPUT_LINE;
    auto collect = [&] {
        joined.clear();
        pieces.clear();
        for (const std::string& text : log.Texts(Logging::APP_INFO)) {
            EXPECT_EQ(text.rfind(prefix, 0), 0u);
            joined += text.substr(prefix.size());
            pieces.push_back(text.size() - prefix.size());
        }
        return joined.size() >= bounded;
    };
    app->Start();
    const bool logged = WaitUntil(collect);
    app->Stop();
    ASSERT_TRUE(logged) << "the unended line was not logged in bounded pieces";
    EXPECT_EQ(joined.substr(0, bounded), expected.substr(0, bounded));
    ASSERT_GE(pieces.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i)
        EXPECT_EQ(pieces[i], App::MAX_OUTPUT_LINE);
}

TEST_F(AppMonitorTest, ACrashLoopingExecutableIsRestartedWithGrowingDelays)
{
    const auto app = StubApp(Dir(), {"exit_now"});
    // The monitor's own decisions, on its clock: a loaded machine may make a
    // run last longer, which the rule answers with a shorter back-off, so the
    // delays are checked against the counter each decision had.
    std::mutex mutex;
    std::vector<App::RestartDecision> decisions;
    app->SetRestartObserver([&](const std::string&, const App::RestartDecision& decision) {
        const std::lock_guard lock(mutex);
        decisions.push_back(decision);
    });
    app->Start();
    ASSERT_TRUE(WaitUntil([&] { return ReadLines(Dir() / "exit_now.starts").size() >= 5; }, 40s));
    app->Stop();
    const std::lock_guard lock(mutex);
    ASSERT_GE(decisions.size(), 5u);
    // Each start after the back-off of its counter (none at 0), and the
    // counter grows after a run shorter than 2^counter seconds, else falls:
    // with short runs the delays are 0, 1, 2 and 4 seconds.
    std::uint32_t counter = 0;
    for (std::size_t i = 0; i < decisions.size(); ++i) {
        SCOPED_TRACE(i);
        const App::RestartDecision& d = decisions[i];
        EXPECT_EQ(d.counterBefore, counter);
        if (i > 0) {
            EXPECT_EQ(d.lastStart, decisions[i - 1].now);
        }
        const double elapsed = std::chrono::duration<double>(d.now - d.lastStart).count();
        const double period = std::ldexp(1.0, static_cast<int>(counter));
        if (counter > 0) {
            EXPECT_GT(elapsed, 0.5 * period);
        }
        counter = elapsed < period ? counter + 1 : (counter > 0 ? counter - 1 : 0);
    }
}

TEST_F(AppMonitorTest, CallsAreAbortedWhileAnExecutableIsDownAndFailedStartsAreRetried)
{
    LinkStubs(Dir(), {"silent"});
    const std::string d = Dir().string();
    velkorapp::AppFunction definition;
    definition.set_name("f");
    const auto app = std::make_shared<App>("demo", std::vector<std::string>{d + "/nosuch", d + "/silent"},
                                           std::vector<velkorapp::AppFunction>{definition}, d, App::UiXmlState{});
    std::atomic<int> aborted{0};
    const auto first = std::make_shared<velkorapp::AppFunction>(definition);
    app->StartAppFunction(first, [&](bool done) { aborted += done ? 0 : 1; });
    Observe(*app);
    app->Start();
    const std::string error = "Error with executable \"nosuch\" of app \"demo\": command not found " + d + "/nosuch";
    ASSERT_TRUE(log.WaitFor(Logging::ERROR, error));
    EXPECT_TRUE(WaitUntil([&] { return aborted == 1; }));
    // Another call while "silent" runs: aborted as well, on a later pass.
    const auto second = std::make_shared<velkorapp::AppFunction>(definition);
    app->StartAppFunction(second, [&](bool done) { aborted += done ? 0 : 1; });
    EXPECT_TRUE(WaitUntil([&] { return aborted == 2; }));
    EXPECT_FALSE(app->IsAppFunctionRunning(0));
    // Retried by the rule (at once, then after 1 s and 2 s), and said once:
    // each start of "silent" is one of the decisions as well.
    EXPECT_TRUE(WaitUntil([&] { return FailedStarts() >= 4; }, 30s));
    EXPECT_EQ(log.Count(Logging::ERROR, error), 1);
    EXPECT_TRUE(app->CannotStart());
    const auto states = app->GetExecutableStates();
    EXPECT_FALSE(states[0].started);
    EXPECT_TRUE(states[1].started);
    // Said again once the app is started again.
    app->Stop();
    app->Start();
    EXPECT_TRUE(log.WaitFor(Logging::ERROR, error, 2, VelkorTest::HANG_BOUND));
    app->Stop();
    EXPECT_EQ(FailureLines(), 2);
}

TEST_F(AppMonitorTest, StopTerminatesEveryExecutableEverStarted)
{
    const auto app = StubApp(Dir(), {"exit_now", "silent"});
    app->Start();
    // exit_now has run twice, ended and been collected, and now waits out
    // its back-off (a second and more); silent runs.
    ASSERT_TRUE(WaitUntil([&] { return ReadLines(Dir() / "exit_now.starts").size() >= 2; }));
    ASSERT_TRUE(WaitUntil([&] { return app->GetExecutableStates()[1].started; }));
    ASSERT_TRUE(WaitUntil([] { return !HasChildNamed("exit_now"); }));
    app->Stop();
    EXPECT_EQ(log.Count(Logging::INFO, "Stopping executable \"exit_now\" of app \"demo\"."), 1);
    EXPECT_EQ(log.Count(Logging::INFO, "Stopping executable \"silent\" of app \"demo\"."), 1);
    for (const auto& state : app->GetExecutableStates())
        EXPECT_FALSE(state.started) << state.path;
    EXPECT_FALSE(app->IsRunning());
}

// An executable's end is said with how it ended: its exit status, or the
// signal that ended it.
TEST_F(AppMonitorTest, AnExecutablesEndIsLoggedWithItsStatusOrSignal)
{
    const auto app = StubApp(Dir(), {"exit_now", "silent"});
    app->Start();
    EXPECT_TRUE(log.WaitFor(Logging::WARN, "Executable \"exit_now\" of app \"demo\" ended with exit status 0."));
    pid_t pid = 0;
    ASSERT_TRUE(WaitUntil([&] { return (pid = ChildNamed("silent")) != 0; }));
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    EXPECT_TRUE(log.WaitFor(Logging::WARN, "Executable \"silent\" of app \"demo\" ended by signal 9 (Killed)."));
    app->Stop();
}

TEST_F(AppMonitorTest, StopDoesNotWaitForTheOutputPollOfASilentExecutable)
{
    const auto app = StubApp(Dir(), {"silent"});
    // A poll longer than the stub lives (60 s): a stop that waited for its end
    // would take until the stub ends, a prompt one returns at once. The bound
    // only tells the two apart, whatever the load.
    app->SetMonitorPoll(1h);
    for (int round = 0; round < 5; ++round) {
        app->Start();
        ASSERT_TRUE(WaitUntil([&] { return app->GetExecutableStates()[0].started; }));
        // Found running, the executable's output is polled next: wait until the monitor sleeps in that poll.
        ASSERT_TRUE(WaitUntil(MonitorsAsleep)) << "round " << round;
        const auto before = std::chrono::steady_clock::now();
        app->Stop();
        ASSERT_LT(std::chrono::steady_clock::now() - before, 30s) << "round " << round;
    }
}

TEST_F(AppMonitorTest, StartFromTwoThreadsMakesOneMonitor)
{
    const auto app = StubApp(Dir(), {});
    for (int round = 0; round < 20; ++round) {
        std::atomic<int> ready{0};
        auto start = [&] {
            ++ready;
            while (ready < 2) {
            }
            app->Start();
        };
        std::thread one(start);
        std::thread two(start);
        one.join();
        two.join();
        EXPECT_TRUE(app->IsRunning());
        EXPECT_TRUE(WaitUntil([&] { return app->MonitorThreadsRunning() == 1; }));
        EXPECT_EQ(app->MonitorThreadsRunning(), 1);
        app->Stop();
        EXPECT_EQ(app->MonitorThreadsRunning(), 0);
    }
    // Each start is said, or counted by the rate limit.
    app->FlushLines(Velkor::Apps::RefusalLog::Clock::now() + Velkor::Apps::RefusalLog::INTERVAL);
    EXPECT_EQ(log.Count(Logging::INFO, "Started monitor thread for App \"demo\".") +
                  log.Suppressed("monitor starts \\(app 'demo'\\)", Logging::INFO),
              20);
}

TEST_F(AppMonitorTest, StartAndStopFromTwoThreads)
{
    const auto app = StubApp(Dir(), {});
    ASSERT_EQ(app->MonitorThreadsRunning(), 0);
    std::atomic<bool> done{false};
    std::atomic<int> most{0};
    std::thread sampler([&] {
        while (!done) {
            most = std::max(most.load(), app->MonitorThreadsRunning());
            std::this_thread::yield();
        }
    });
    auto rounds = [&] {
        for (int i = 0; i < 1000; ++i) {
            app->Start();
            app->Stop();
        }
    };
    std::thread one(rounds);
    std::thread two(rounds);
    one.join();
    two.join();
    done = true;
    sampler.join();
    EXPECT_LE(most.load(), 1);
    EXPECT_FALSE(app->IsRunning());
    EXPECT_EQ(app->MonitorThreadsRunning(), 0);
}

TEST_F(AppMonitorTest, AnIdleMonitorUsesAlmostNoCpu)
{
    // With a poll longer than the test, an idle monitor makes a pass only for
    // what happens: an output that ends, a due restart (a start and the pass
    // after it). A spinning one makes thousands in the window. A count of
    // passes rather than CPU time or a rate: a loaded machine only lowers it.
    auto measure = [this](const App& app, const char* label) {
        const int startsBefore = FailedStarts();
        const std::uint64_t passesBefore = app.MonitorPasses();
        std::this_thread::sleep_for(2s);
        const std::uint64_t passes = app.MonitorPasses() - passesBefore;
        const int starts = FailedStarts() - startsBefore;
        EXPECT_LE(passes, 3u + 2u * static_cast<unsigned>(starts)) << label << ": " << starts << " starts";
    };
    {
        const auto app = StubApp(tmp / "closed", {"closed_sleep"});
        app->SetMonitorPoll(1h);
        app->Start();
        ASSERT_TRUE(WaitUntil([&] { return app->GetExecutableStates()[0].started; }));
        measure(*app, "running executable with closed outputs");
        EXPECT_TRUE(app->GetExecutableStates()[0].started);
    }
    {
        const auto app = StubApp(tmp / "empty", {});
        app->SetMonitorPoll(1h);
        app->Start();
        measure(*app, "no executables");
    }
    {
        // Failed starts at about 0, 0, 1 and 3 s; then 4 s of back-off.
        const auto app =
            std::make_shared<App>("demo", std::vector<std::string>{(tmp / "nosuch").string()},
                                  std::vector<velkorapp::AppFunction>{}, tmp.Path().string(), App::UiXmlState{});
        app->SetMonitorPoll(1h);
        Observe(*app);
        app->Start();
        ASSERT_TRUE(WaitUntil([&] { return FailedStarts() >= 4; }, 30s));
        measure(*app, "back-off");
    }
}

TEST_F(AppMonitorTest, AChildIgnoringSigtermOutlivesStopAndIsKilledByDestruction)
{
    auto app = StubApp(Dir(), {"ignore_term"});
    app->Start();
    ASSERT_TRUE(log.WaitFor(Logging::APP_INFO, Prefix("ignore_term") + "ready"));
    const pid_t pid = std::stoi(ReadLines(Dir() / "ignore_term.pid").at(0));
    app->Stop();
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(::kill(pid, 0), 0); // still there

    // Started again, the monitor finds it running and relays it instead of
    // starting another: two passes after the one that found it, and still one start.
    app->Start();
    ASSERT_TRUE(WaitUntil([&] { return app->GetExecutableStates()[0].started; }));
    const std::uint64_t passes = app->MonitorPasses();
    ASSERT_TRUE(WaitUntil([&] { return app->MonitorPasses() >= passes + 2; }));
    EXPECT_EQ(log.Count(Logging::INFO, "Started executable \"ignore_term\" of app \"demo\"."), 1);
    app->Stop();

    const auto before = std::chrono::steady_clock::now();
    app.reset();
    const auto took = std::chrono::steady_clock::now() - before;
    // The stub would sleep on for about a minute: a bound that only tells a kill after the grace from that.
    EXPECT_LT(took, std::chrono::duration<double>(App::Process::TERMINATE_GRACE_SECONDS + 30.0));
    EXPECT_EQ(::kill(pid, 0), -1);
    EXPECT_EQ(errno, ESRCH);
}
