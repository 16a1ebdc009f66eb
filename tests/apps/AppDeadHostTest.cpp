// App hosts that vanish: a host on a machine of its own (a process in a
// network namespace of its own, behind a veth pair) holds action streams,
// then its cable is pulled. The server's keep-alive finds the host gone and
// ends its streams, so that the app's share of the streams is free again,
// while a client that is idle but alive keeps its stream.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "AppServiceSupport.h"
#include "support/NetworkNamespace.h"
#include "support/VethPair.h"

extern char** environ;

namespace {

using namespace AppTest;
using Velkor::Apps::AppManager;
using Velkor::Apps::StreamWatch;
using Velkor::Logging::INFO;
using namespace std::chrono_literals;

// The program dead_host, started with pipes on its standard input and output.
class DeadHost {
public:
    DeadHost(const std::vector<std::string>& arguments)
    {
        int input[2];
        int output[2];
        if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(output, O_CLOEXEC) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
        const std::string program = std::string(VELKOR_TEST_PROGRAM_DIR) + "/dead_host";
        std::vector<std::string> words{program};
        words.insert(words.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        for (std::string& word : words)
            argv.push_back(word.data());
        argv.push_back(nullptr);
        if (::posix_spawn(&m_Pid, program.c_str(), &actions, nullptr, argv.data(), environ) != 0)
            m_Pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(input[0]);
        ::close(output[1]);
        m_Input = input[1];
        m_Output = ::fdopen(output[0], "r");
    }
    ~DeadHost()
    {
        if (m_Input >= 0)
            ::close(m_Input);
        if (m_Pid > 0) {
            ::kill(m_Pid, SIGKILL);
            int status = 0;
            ::waitpid(m_Pid, &status, 0);
        }
        if (m_Output != nullptr)
            std::fclose(m_Output);
    }
    DeadHost(const DeadHost&) = delete;
    DeadHost& operator=(const DeadHost&) = delete;

    pid_t Pid() const { return m_Pid; }
    // Its next line (empty at its end).
    std::string ReadLine()
    {
        char line[512];
        if (m_Output == nullptr || std::fgets(line, sizeof line, m_Output) == nullptr)
            return {};
        std::string text = line;
        if (!text.empty() && text.back() == '\n')
            text.pop_back();
        return text;
    }
    bool Go() { return m_Input >= 0 && ::write(m_Input, "go\n", 3) == 3; }

private:
    pid_t m_Pid = -1;
    int m_Input = -1;
    FILE* m_Output = nullptr;
};

TEST(AppDeadHost, AHostWhoseCableIsPulledGivesBackItsAppsStreams)
{
    // The defaults: pings after 10 s idle, a dead peer's streams ended
    // within 60 s (at most one idle time, one ping, the answer's bound).
    const AppManager::KeepAlive defaults;
    EXPECT_EQ(defaults.time, 10s);
    EXPECT_LE(defaults.time * 2 + defaults.timeout, 60s);
    if (!VelkorTest::InOwnNetworkNamespace())
        return; // the body ran in a process of its own

    VelkorTest::TempDir tmp;
    WriteDemoApp(tmp.Path());
    WriteDemoApp(tmp.Path(), "", "other");
    LogCollector log;
    VelkorTest::StatePublisher publisher;
    Velkor::Programs::ProgramMemory memory;
    AppManager registry(tmp.Path());
    registry.LoadApps();
    registry.EnableApp("demo");
    registry.EnableApp("other");
    // Short times show what the defaults do, sooner.
    registry.SetKeepAlive({1000ms, 2000ms});
    constexpr int PORT = 5000; // nothing else listens in this namespace
    registry.StartGrpcServer(
        "0.0.0.0", PORT, [&](DataTypes::RobotState& state) { return publisher.Get(state); },
        [&](std::uint64_t last) { return publisher.Wait(last); },
        [&](std::string_view name) { return memory.GetVariable(name); });
    ASSERT_EQ(registry.GetServicePort(), PORT);

    // The host takes every action stream "demo" may hold.
    const int streams = static_cast<int>(StreamWatch::MAX_STREAMS_PER_APP);
    DeadHost host({"vkhost1", "10.77.0.2", "10.77.0.1:" + std::to_string(PORT), "demo", std::to_string(streams)});
    ASSERT_GT(host.Pid(), 0);
    const std::string unshared = host.ReadLine();
    if (unshared.starts_with("no namespace"))
        GTEST_SKIP() << "the host gets no network namespace: " << unshared;
    ASSERT_EQ(unshared, "unshared");
    if (const std::string failure = VelkorTest::CreateVethPair("vkhost0", "vkhost1", host.Pid()); !failure.empty())
        GTEST_SKIP() << "no cable between the namespaces: " << failure;
    ASSERT_EQ(VelkorTest::SetInterfaceAddress("vkhost0", "10.77.0.1"), "");
    ASSERT_EQ(VelkorTest::SetInterfaceUp("vkhost0", true), "");
    ASSERT_TRUE(host.Go());
    ASSERT_EQ(host.ReadLine(), "open");
    // Told by the stream count: the log says a run of connects once, with its count.
    const std::shared_ptr<Velkor::Apps::App> demo = registry.GetApp("demo");
    ASSERT_TRUE(WaitUntil([&] { return demo->OpenStreamCount() == streams; }, 30s));

    // An idle client here, alive, with a stream of another app.
    const std::unique_ptr<velkorapp::VelkorApp::Stub> stub = NewStub(PORT);
    ActionClient idle(*stub, "other");
    ASSERT_TRUE(idle.Send());
    ASSERT_TRUE(log.WaitFor(INFO, "AppManager: App 'other' connected to actions api"));
    {
        // While the host holds them, "demo" has no stream left.
        ActionClient refused(*stub, "demo");
        ASSERT_TRUE(refused.Send());
        EXPECT_EQ(refused.WaitForEnd().error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
    }

    // The cable is pulled: nothing crosses, nobody is told.
    ASSERT_EQ(VelkorTest::SetInterfaceUp("vkhost0", false), "");
    EXPECT_TRUE(WaitUntil([&] { return demo->OpenStreamCount() == 0; }, 90s));
    EXPECT_TRUE(WaitUntil([&] { return registry.Streams().OpenStreams() == 1; }));

    // Another client's stream of "demo" opens; the idle client kept its own.
    ActionClient next(*stub, "demo");
    ASSERT_TRUE(next.Send());
    EXPECT_TRUE(WaitUntil([&] { return demo->OpenStreamCount() == 1; }));
    EXPECT_FALSE(idle.ReadEnded());
    EXPECT_EQ(log.Count(INFO, "AppManager: App 'other' disconnected from actions api"), 0);
    EXPECT_TRUE(WaitUntil([&] { return registry.Streams().OpenStreams() == 2; }));
    registry.EndProcessSteps();
}

} // namespace
