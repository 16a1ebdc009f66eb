// An app that repeats a refused request in a loop, through the real service
// on 127.0.0.1: of each kind of refusal the first is logged, the rest are
// counted and said in a line of their own, and the lines logged before the
// loop stay in the log.

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "AppServiceSupport.h"
#include "foundation/Log.h"

namespace {

using namespace AppTest;
using Velkor::Apps::RefusalLog;
using Velkor::Logging::ERROR;
using Velkor::Logging::INFO;

class AppRefusalLogTest : public ServiceFixture {
protected:
    // The counts of the "... more <kind> were not logged" lines of the kind.
    long long Suppressed(const std::string& kind, Velkor::Logging::LogLevel level = ERROR)
    {
        return log.Suppressed(kind, level);
    }
};

TEST_F(AppRefusalLogTest, ALoopingAppsRefusalsAreCountedAndTheLogKeepsWhatCameBefore)
{
    Velkor::Log::addInfo("the line before the loop");
    // More than the client buffer of the log keeps (1024 lines).
    constexpr int WRITES = 1500;
    constexpr int CALLS = 300;
    velkorapp::SetProgramVariablesRequest request;
    request.set_app_name("demo");
    request.add_variables()->set_name("a b");
    for (int i = 0; i < WRITES; ++i) {
        grpc::ClientContext context;
        SetDeadline(context);
        velkorapp::SetProgramVariablesResponse reply;
        ASSERT_EQ(stub->SetProgramVariables(&context, request, &reply).error_code(),
                  grpc::StatusCode::INVALID_ARGUMENT);
    }
    // A client that varies the app name counts as one source.
    for (int i = 0; i < CALLS; ++i) {
        grpc::ClientContext context;
        SetDeadline(context);
        velkorapp::GetTCPRequest tcp;
        tcp.set_app_name("gone" + std::to_string(i));
        velkorapp::Matrix44 reply;
        ASSERT_EQ(stub->GetTCP(&context, tcp, &reply).error_code(), grpc::StatusCode::CANCELLED);
    }
    registry->Refusals().Flush(RefusalLog::Clock::now() + RefusalLog::INTERVAL);

    EXPECT_EQ(log.Count(INFO, "the line before the loop"), 1);
    const int namesLogged =
        log.Count(ERROR, "AppManager: Refused write: program variable name \"a b\" holds a blank");
    EXPECT_GE(namesLogged, 1);
    EXPECT_EQ(namesLogged + Suppressed("refused program variable names \\(app 'demo'\\)"), WRITES);
    int callsLogged = 0;
    for (int i = 0; i < CALLS; ++i)
        callsLogged += log.Count(ERROR, "AppManager: App 'gone" + std::to_string(i) + "' is not known! Closing connection.");
    EXPECT_GE(callsLogged, 1);
    EXPECT_EQ(callsLogged + Suppressed("refused GetTCP calls \\(names of no installed app\\)"), CALLS);
    // A few lines in all, however long the loop took.
    EXPECT_LE(log.Texts(ERROR).size(), 20u);
}

// Stream loops: a client that opens action streams and closes them before
// their first action, and an app that connects and disconnects its action
// stream again and again, for some seconds. Each kind of line is logged once
// per interval (10 s) at most, twice with the line of its count, and the
// counts add up.
TEST_F(AppRefusalLogTest, StreamLoopsAddAFewLinesWithTheirCounts)
{
    constexpr int LOOPS = 200;
    constexpr auto SPAN = std::chrono::seconds(3);
    // The app's monitor says on its own thread that it started: before the count begins.
    ASSERT_TRUE(WaitUntil([&] { return log.Count(INFO, "Started monitor thread for App \"demo\".") == 1; }));
    const std::size_t linesBefore = log.Entries().size();
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < LOOPS; ++i) {
        ActionClient closed(*stub, "demo");
        ASSERT_TRUE(closed.Finish().ok()) << i;
    }
    int appLoops = 0;
    for (const auto appStart = std::chrono::steady_clock::now();
         appLoops < LOOPS || std::chrono::steady_clock::now() - appStart < SPAN; ++appLoops) {
        ActionClient app(*stub, "demo");
        ASSERT_TRUE(app.Send());
        ASSERT_TRUE(app.Finish().ok()) << appLoops;
    }
    // The limit allows two lines of a kind per interval the loops span.
    const int intervals =
        static_cast<int>((std::chrono::steady_clock::now() - start) / RefusalLog::INTERVAL) + 1;
    registry->Refusals().Flush(RefusalLog::Clock::now() + RefusalLog::INTERVAL);
    registry->Connections().Flush(RefusalLog::Clock::now() + RefusalLog::INTERVAL);

    const int readFailed = log.Count(ERROR, "AppManager: Read failed (connection closed?)");
    EXPECT_GE(readFailed, 1);
    EXPECT_LE(readFailed, intervals);
    EXPECT_EQ(readFailed +
                  Suppressed("action streams closed before their first action \\(client ipv4:127\\.0\\.0\\.1:[0-9]+\\)"),
              LOOPS);
    const int connected = log.Count(INFO, "AppManager: App 'demo' connected to actions api");
    const int disconnected = log.Count(INFO, "AppManager: App 'demo' disconnected from actions api");
    EXPECT_GE(connected, 1);
    EXPECT_LE(connected, intervals);
    EXPECT_LE(disconnected, intervals);
    EXPECT_EQ(connected + Suppressed("connections to the actions api \\(app 'demo'\\)", INFO), appLoops);
    EXPECT_EQ(disconnected + Suppressed("disconnections from the actions api \\(app 'demo'\\)", INFO), appLoops);
    // Both loops together: a few lines, however many loops.
    EXPECT_LE(log.Entries().size() - linesBefore, static_cast<std::size_t>(6 * intervals));
}

} // namespace
