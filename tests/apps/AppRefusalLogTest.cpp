// An app that repeats a refused request in a loop, through the real service
// on 127.0.0.1: of each kind of refusal the first is logged, the rest are
// counted and said in a line of their own, and the lines logged before the
// loop stay in the log.

#include <regex>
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
    long long Suppressed(const std::string& kind)
    {
        const std::regex line("AppManager: ([0-9]+) more " + kind + " were not logged");
        long long total = 0;
        std::smatch match;
        for (const std::string& text : log.Texts(ERROR))
            if (std::regex_match(text, match, line))
                total += std::stoll(match[1]);
        return total;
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

} // namespace
