// Apps that send keep-alive pings of their own, through a real gRPC client
// with keep-alive channel arguments: one that pings no more often than the
// server accepts keeps its idle action stream; one that pings more often is
// cut off by gRPC and named in the log. The server's accepted interval is
// shortened here, so that a few pings take seconds, not minutes.

#include <grpc/grpc.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "AppServiceSupport.h"
#include "apps/GrpcLogWatch.h"

namespace {

using namespace AppTest;
using namespace std::chrono_literals;
using Velkor::Apps::AppManager;
using Velkor::Apps::GrpcLogWatch;
using Velkor::Logging::INFO;
using Velkor::Logging::WARN;

class AppKeepAliveTest : public ServiceFixture {
protected:
    // Each test starts the service with its own accepted interval.
    void SetUp() override {}

    void TearDown() override
    {
        ServiceFixture::TearDown();
        grpc_tracer_set_enabled("http_keepalive", 0);
        if (m_Listener != 0)
            GrpcLogWatch::RemoveListener(m_Listener);
    }

    void StartAccepting(std::chrono::milliseconds clientPing)
    {
        keepAlive = AppManager::KeepAlive{};
        keepAlive->clientPing = clientPing;
        Start(true);
        // The pings the clients start, told by gRPC's keep-alive trace: the
        // client's transport names the server's address.
        const std::string prefix = "ipv4:127.0.0.1:" + std::to_string(held.Port()) + ": Start keepalive ping";
        m_Listener = GrpcLogWatch::AddListener([this, prefix](int, std::string_view message) {
            if (message == prefix)
                ++m_Pings;
        });
        grpc_tracer_set_enabled("http_keepalive", 1);
    }

    // The app "demo" on a client whose keep-alive pings go every interval
    // (gRPC's client sends one a second at the most), with or without calls
    // open, with its action stream connected and idle.
    std::unique_ptr<ActionClient> ConnectPingingApp(std::chrono::milliseconds interval)
    {
        grpc::ChannelArguments arguments;
        arguments.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, static_cast<int>(interval.count()));
        arguments.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
        arguments.SetInt(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
        m_PingingStub = velkorapp::VelkorApp::NewStub(grpc::CreateCustomChannel(
            "127.0.0.1:" + std::to_string(held.Port()), grpc::InsecureChannelCredentials(), arguments));
        auto app = std::make_unique<ActionClient>(*m_PingingStub, "demo");
        EXPECT_TRUE(app->Send());
        EXPECT_TRUE(log.WaitFor(INFO, "AppManager: App 'demo' connected to actions api"));
        return app;
    }

    std::atomic<int> m_Pings{0};
    int m_Listener = 0;
    std::unique_ptr<velkorapp::VelkorApp::Stub> m_PingingStub;
};

// gRPC's default (one ping in 5 minutes) cuts such a client at its fourth ping.
TEST_F(AppKeepAliveTest, AnAppPingingAsOftenAsAcceptedKeepsItsIdleActionStream)
{
    StartAccepting(500ms);
    const std::unique_ptr<ActionClient> app = ConnectPingingApp(1000ms);
    const int before = m_Pings.load();
    EXPECT_TRUE(WaitUntil([&] { return m_Pings.load() >= before + 6 || app->ReadEnded(); }, 60s));

    EXPECT_FALSE(app->ReadEnded());
    EXPECT_GE(m_Pings.load(), before + 6);
    EXPECT_EQ(log.Count(INFO, "AppManager: App 'demo' disconnected from actions api"), 0);
    EXPECT_TRUE(log.Texts(WARN).empty());
    // Still served: the app closing its side ends the call as usual.
    EXPECT_TRUE(app->Finish().ok());
}

TEST_F(AppKeepAliveTest, AnAppPingingMoreOftenIsNamedInTheLog)
{
    StartAccepting(3000ms);
    const std::unique_ptr<ActionClient> app = ConnectPingingApp(1000ms);
    const std::regex named("AppManager: App 'demo' \\(client ipv4:127\\.0\\.0\\.1:[0-9]+\\) pinged more often than "
                           "the server accepts \\(a keep-alive ping every 3000 ms at most, with or without calls "
                           "open\\); gRPC closed its connection \\(GOAWAY \"too_many_pings\"\\)");
    ASSERT_TRUE(WaitUntil(
        [&] {
            for (const std::string& text : log.Texts(WARN))
                if (std::regex_match(text, named))
                    return true;
            return false;
        },
        60s))
        << ::testing::PrintToString(log.Texts(WARN));
    EXPECT_EQ(app->WaitForEnd().error_code(), grpc::StatusCode::UNAVAILABLE);
}

} // namespace
