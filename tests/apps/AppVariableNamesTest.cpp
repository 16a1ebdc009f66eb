// Program-variable names that apps write, over SetProgramVariables and on the
// action stream, follow the rule for variable names: a request with a name
// outside it is refused whole, and the CRI clients' VARIABLES carry every
// variable written afterwards.

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "AppServiceSupport.h"
#include "cri/CRIConnectionFixture.h"
#include "foundation/VariableName.h"

namespace {

using namespace std::string_literals;
using AppTest::ActionClient;
using AppTest::SetDeadline;
using Velkor::VariableName;

// A CRI connection to a robot master whose program memory the app service
// of a registry with "demo" enabled reads and writes.
class AppVariableNamesTest : public VelkorTest::CRIConnectionTest {
protected:
    void SetUp() override
    {
        CRIConnectionTest::SetUp();
        AppTest::WriteDemoApp(root.Path());
        registry = std::make_unique<Velkor::Apps::AppManager>(root.Path());
        registry->LoadApps();
        registry->EnableApp("demo");
        registry->StartGrpcServer(
            "127.0.0.1", held.Port(), [this](DataTypes::RobotState& state) { return publisher.Get(state); },
            [this](std::uint64_t last) { return publisher.Wait(last); },
            [this](std::string_view name) { return Memory().GetVariable(name); });
        ASSERT_EQ(registry->GetServicePort(), held.Port());
        stub = AppTest::NewStub(held.Port());
        Connect();
    }

    void TearDown() override
    {
        if (registry)
            registry->EndProcessSteps();
        CRIConnectionTest::TearDown();
    }

    Velkor::Programs::ProgramMemory& Memory() { return master->m_programMemory; }

    // The service's reply as the server gives it: a unary call's error
    // message reaches a client through gRPC's own threads, whose hand-over
    // the thread checker cannot see.
    grpc::Status Write(const std::vector<std::pair<std::string, double>>& writes)
    {
        grpc::ServerContext context;
        velkorapp::SetProgramVariablesRequest request;
        request.set_app_name("demo");
        for (const auto& [name, value] : writes) {
            auto* variable = request.add_variables();
            variable->set_name(name);
            variable->set_number(value);
        }
        velkorapp::SetProgramVariablesResponse reply;
        return registry->SetProgramVariables(&context, &request, &reply);
    }

    VelkorTest::TempDir root;
    VelkorTest::StatePublisher publisher;
    VelkorTest::HeldPort held;
    std::unique_ptr<Velkor::Apps::AppManager> registry;
    std::unique_ptr<velkorapp::VelkorApp::Stub> stub;
};

TEST_F(AppVariableNamesTest, ANameOutsideTheRuleRefusesTheRequestAndLaterWritesReachTheClients)
{
    const std::vector<std::string> refused { "a\0b"s, "two words", std::string(600, 'v'), "", "bell\a" };
    for (const std::string& name : refused) {
        SCOPED_TRACE(VariableName::Printable(name));
        const grpc::Status status = Write({ { "before", 1 }, { name, 2 }, { "behind", 3 } });
        EXPECT_EQ(status.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
        EXPECT_NE(status.error_message().find(VariableName::Refusal(name)), std::string::npos)
            << status.error_message();
    }
    // The same on the action stream, which ends with the refusal.
    ActionClient app(*stub, "demo");
    velkorapp::AppAction action;
    auto* fine = action.add_set_variables();
    fine->set_name("before");
    fine->set_number(1);
    auto* bad = action.add_set_variables();
    bad->set_name("a\0b"s);
    bad->set_number(2);
    ASSERT_TRUE(app.Send(action));
    const grpc::Status ended = app.WaitForEnd();
    EXPECT_EQ(ended.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
    EXPECT_NE(ended.error_message().find(VariableName::Refusal("a\0b"s)), std::string::npos)
        << ended.error_message();

    registry->UpdateProgramMemory(Memory());
    const std::vector<std::string> stored = Memory().GetVariableNames();
    for (const std::string& name : refused)
        EXPECT_FALSE(Memory().HasVariable(name)) << VariableName::Printable(name);
    EXPECT_FALSE(Memory().HasVariable("before"));
    EXPECT_FALSE(Memory().HasVariable("behind"));

    // Written afterwards: every CRI client's VARIABLES carries them, whole.
    ASSERT_TRUE(Write({ { "after", 4 }, { "last", 5 } }).ok());
    registry->UpdateProgramMemory(Memory());
    ASSERT_EQ(stored.size() + 2, Memory().GetVariableNames().size());
    std::vector<std::string> variables;
    for (const std::string& payload : PublishPass(*connection, *client, DataTypes::RobotState()))
        if (payload.starts_with("VARIABLES"))
            variables.push_back(payload);
    ASSERT_EQ(1u, variables.size());
    EXPECT_TRUE(variables[0].ends_with(" ValueNrVariable after 4 ValueNrVariable last 5")) << variables[0];
}

} // namespace
