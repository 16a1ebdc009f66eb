// The program element "App" in the interpreter, stepped by the test as the
// cycle does: reading the element (the program loads or is refused), and
// running a call of the test app over the real app service: completion with
// its variable write, disabling and the app's end during the wait, and the
// step that never waits for a lock another thread holds.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "AppServiceSupport.h"
#include "apps/AppManager.h"
#include "apps/CommandApp.h"
#include "programs/CycleThread.h"
#include "programs/ProgramElementTable.h"
#include "programs/ProgramRunTestSupport.h"

namespace {

using namespace std::chrono_literals;
using Velkor::Apps::App;
using Velkor::Apps::AppManager;
using Velkor::Programs::CommandApp;
using Velkor::Programs::IPO;
using Velkor::Programs::ProgramElementTable;
using VelkorTest::LogCapture;
namespace Logging = Velkor::Logging;
namespace fs = std::filesystem;

class CommandAppTest : public ProgramsTest::ProgramRunTest {
protected:
    void SetUp() override
    {
        ProgramRunTest::SetUp();
        previousCreator = ProgramElementTable::SetCreator(
            "App", [this](IPO&) { return std::make_shared<CommandApp>(*registry); });
    }

    void TearDown() override
    {
        if (registry)
            registry->EndProcessSteps();
        ProgramElementTable::SetCreator("App", previousCreator);
        ProgramRunTest::TearDown();
    }

    // The registry with "demo" loaded; its executable, when asked for, is the test app.
    void LoadDemo(bool withTestApp)
    {
        const fs::path dir = tmp.Path() / "Data" / "Apps" / "demo";
        AppTest::WriteDemoApp(tmp.Path(), withTestApp ? "<executable path=\"tool\"/>" : "");
        if (withTestApp)
            fs::create_symlink(fs::path(VELKOR_TEST_PROGRAM_DIR) / "test_app", dir / "tool");
        registry = std::make_unique<AppManager>(tmp.Path());
        registry->LoadApps();
    }

    // Serves the app service on a held port and enables "demo".
    void ServeAndEnable()
    {
        registry->StartGrpcServer(
            "127.0.0.1", held.Port(), [this](DataTypes::RobotState& s) { return publisher.Get(s); },
            [this](std::uint64_t last) { return publisher.Wait(last); },
            [this](std::string_view name) { return memory.GetVariable(name); });
        ASSERT_EQ(registry->GetServicePort(), held.Port());
        registry->EnableApp("demo");
    }

    fs::path AppDir() const { return tmp.Path() / "Data" / "Apps" / "demo"; }

    // Whether a line of the test app has been logged at least count times.
    bool AppSaid(const std::string& line, int count = 1)
    {
        return appLog.WaitFor(Logging::APP_INFO, "[app: \"demo\" exec: \"tool\"]: " + line, count, 30s);
    }

    // Steps until the interpreter stops running or the condition holds.
    bool StepUntil(IPO& ipo, const std::function<bool()>& condition)
    {
        return AppTest::WaitUntil(
            [&] {
                if (ipo.GetRunState() == IPO::RUNNING)
                    Step(ipo);
                std::this_thread::sleep_for(1ms);
                return condition() || ipo.GetRunState() != IPO::RUNNING;
            },
            30s);
    }

    // The texts of the error reports since the last call.
    std::vector<std::string> ErrorTexts()
    {
        std::vector<std::string> texts;
        for (const ProgramsTest::IpoEvent& event : TakeEvents())
            if (event.event == Velkor::CRIEventType::EXECERROR)
                texts.push_back(event.text);
        return texts;
    }

    CommandApp& AppCommand(IPO& ipo, int index)
    {
        return dynamic_cast<CommandApp&>(*ipo.m_Programs[0].commands[static_cast<std::size_t>(index)]);
    }

    ProgramElementTable::Creator previousCreator;
    VelkorTest::StatePublisher publisher;
    VelkorTest::HeldPort held;
    AppTest::LogCollector appLog;
    std::unique_ptr<AppManager> registry;
};

// Loads "main.xml"; whether the program was taken.
bool Load(IPO& ipo)
{
    ipo.LoadProgramSynchronous("main.xml", false);
    return ipo.IsProgramLoaded();
}

bool AnyContains(const std::vector<std::string>& texts, const std::string& part)
{
    for (const std::string& text : texts)
        if (text.find(part) != std::string::npos)
            return true;
    return false;
}

TEST_F(CommandAppTest, ReadingTheElement)
{
    LoadDemo(false);
    struct Case {
        std::string element;
        std::string errorLine;  // the start of an ERROR line
        std::string loadError;  // part of the loader's refusal
    };
    const std::string unknown = "Unknown or invalid command 'App' in program";
    const std::vector<Case> cases = {
        {R"(<App App="demo" Name="f" Param_x="1"/>)", "IPO: Could not read app command: ", unknown},
        {R"(<App Nr="1" Name="f" Param_x="1"/>)", "IPO: Could not read app command: ", unknown},
        {R"(<App Nr="1" App="demo" Param_x="1"/>)", "IPO: Could not read app command: ", unknown},
        {R"(<App Nr="x" App="demo" Name="f" Param_x="1"/>)", "IPO: Could not read app command: stoi", unknown},
        {R"(<App Nr="1" App="" Name="f"/>)", "Could not read CommandApp program entry, no app specified",
         "Could not load app function: no app defined"},
        {R"(<App Nr="1" App="demo" Name=""/>)", "Could not read CommandApp program entry, no function specified",
         "Could not load app function: no function defined"},
        {R"(<App Nr="1" App="nosuch" Name="f"/>)",
         "Could not read command app, app nosuch is not installed or enabled", "App \"nosuch\" is not installed"},
        {R"(<App Nr="1" App="demo" Name="d"/>)", "Could not read command app program entry for app 'demo': ",
         "Parameter \"x\" of app \"demo\" is missing in program command or has wrong type"},
        {R"(<App Nr="1" App="demo" Name="g"/>)",
         "Could not read command app program entry for app 'demo': No function definition with name 'g'!",
         "App \"demo\" has no function named \"g\""},
        {R"(<App Nr="1" App="demo" Name="g3" Param_v="1"/>)", "",
         "Parameter 'v' has wrong type (expected type : 'Vector3')."},
        // Whole numbers are read whole: no value is cut at a stray character.
        {R"(<App Nr="1" App="demo" Name="f" Param_x="12abc"/>)", "",
         "Parameter 'x' value \"12abc\" is not a whole number"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.element);
        const std::unique_ptr<IPO> ipo = MakeIpo(IPO::LOGIC);
        Write(c.element);
        log.Take();
        EXPECT_FALSE(Load(*ipo));
        const auto entries = log.Take();
        const std::vector<std::string> errors = LogCapture::Texts(entries, Logging::ERROR);
        if (!c.errorLine.empty()) {
            EXPECT_TRUE(AnyContains(errors, c.errorLine)) << ::testing::PrintToString(errors);
        }
        EXPECT_TRUE(AnyContains(errors, "Could not parse program ")) << ::testing::PrintToString(errors);
        EXPECT_TRUE(AnyContains(errors, ": " + c.loadError)) << ::testing::PrintToString(errors);
    }

    const std::unique_ptr<IPO> ipo = MakeIpo(IPO::LOGIC);
    Write(R"(<Comment Nr="1" Descr="first"/><App Nr="1" App="demo" Name="f" Param_x="12"/><Comment Nr="3" Descr="last"/>)");
    log.Take();
    ASSERT_TRUE(Load(*ipo));
    EXPECT_EQ(LogCapture::Count(log.Take(), Logging::INFO, "   Nr. 1: App-Programblock \"f\" is valid."), 1);
    EXPECT_EQ(AppCommand(*ipo, 1).ToString(), "CommandApp - App: \"demo\", Function \"f\" - Pre: 0 - Succ: 2");
}

TEST_F(CommandAppTest, TheProgramWaitsForTheCallAndSeesWhatTheAppWrote)
{
    LoadDemo(true);
    ServeAndEnable();
    ASSERT_TRUE(AppSaid("connected"));
    const std::string program = R"(<App Nr="1" App="demo" Name="f" Param_x="12"/>
<If Nr="2" Condition="counter = 12"/><Output Nr="3" Channel="DOut1" State="true"/><EndIf/>)";
    const std::unique_ptr<IPO> ipo = Started(IPO::LOGIC, program);
    ASSERT_TRUE(StepUntil(*ipo, [&] { return state.digitalOutputs[0]; }));
    EXPECT_TRUE(AppSaid("call 0"));
    EXPECT_TRUE(state.digitalOutputs[0]) << ::testing::PrintToString(ErrorTexts());
    EXPECT_EQ(Variable("counter"), 12.0);
    // The run ends before the next start: a start while the output's step has
    // left the program short of its end would only resume it.
    ASSERT_TRUE(StepUntil(*ipo, [] { return false; }));
    ASSERT_NE(ipo->GetRunState(), IPO::RUNNING);

    // A new start makes a new call.
    state.digitalOutputs.fill(false);
    memory.SetVariableSingle("counter", 0, true);
    ipo->Start();
    ASSERT_TRUE(StepUntil(*ipo, [&] { return state.digitalOutputs[0]; }));
    EXPECT_TRUE(AppSaid("call 0", 2));
    EXPECT_TRUE(state.digitalOutputs[0]);
}

TEST_F(CommandAppTest, DisablingTheAppDuringTheWaitStopsTheProgram)
{
    LoadDemo(true);
    std::ofstream(AppDir() / "ignore_calls").close();
    ServeAndEnable();
    ASSERT_TRUE(AppSaid("connected"));
    const std::unique_ptr<IPO> ipo = Started(IPO::LOGIC, R"(<App Nr="1" App="demo" Name="f" Param_x="1"/>)");
    ASSERT_TRUE(StepUntil(*ipo, [&] { return appLog.Count(Logging::APP_INFO, "[app: \"demo\" exec: \"tool\"]: call 0") > 0; }));
    registry->DisableApp("demo");
    ASSERT_TRUE(StepUntil(*ipo, [] { return false; }));
    EXPECT_NE(ipo->GetRunState(), IPO::RUNNING);
    EXPECT_TRUE(AnyContains(ErrorTexts(), "app \"demo\" is not running"));
}

TEST_F(CommandAppTest, TheAppsEndDuringTheWaitAbortsTheCall)
{
    LoadDemo(true);
    std::ofstream(AppDir() / "exit_on_call").close();
    ServeAndEnable();
    ASSERT_TRUE(AppSaid("connected"));
    const std::unique_ptr<IPO> ipo = Started(IPO::LOGIC, R"(<App Nr="1" App="demo" Name="f" Param_x="1"/>
<Output Nr="2" Channel="DOut1" State="true"/>)");
    ASSERT_TRUE(StepUntil(*ipo, [] { return false; }));
    EXPECT_TRUE(AnyContains(ErrorTexts(), "app \"demo\" function \"f\" got aborted, check the log for more information"));
    EXPECT_FALSE(state.digitalOutputs[0]);

    // The restarted app serves the new start's call.
    fs::remove(AppDir() / "exit_on_call");
    ASSERT_TRUE(AppSaid("connected", 2));
    ipo->Start();
    ASSERT_TRUE(StepUntil(*ipo, [&] { return state.digitalOutputs[0]; }));
    EXPECT_TRUE(state.digitalOutputs[0]) << ::testing::PrintToString(ErrorTexts());
}

TEST_F(CommandAppTest, TheStepNeverWaitsForAHeldLock)
{
    LoadDemo(false);
    ServeAndEnable();
    const std::shared_ptr<App> app = registry->GetApp("demo");
    const std::unique_ptr<IPO> ipo = Started(IPO::LOGIC, R"(<App Nr="1" App="demo" Name="f" Param_x="1"/>
<Output Nr="2" Channel="DOut1" State="true"/>)");
    // One step on a thread of its own, marked as the cycle's; true when it returned.
    const auto stepReturns = [&] {
        auto step = std::async(std::launch::async, [&] {
            Velkor::Programs::CycleThread::SetCurrent(true);
            Step(*ipo);
        });
        return step.wait_for(10s) == std::future_status::ready;
    };

    // Registry lock, app lock: no call is started while one is held.
    bool returned = false;
    registry->ForEachApp([&](const std::shared_ptr<App>&) { returned = stepReturns(); });
    EXPECT_TRUE(returned);
    app->VisitEventQueue([&](auto&) { returned = stepReturns(); });
    EXPECT_TRUE(returned);
    EXPECT_FALSE(app->IsAppFunctionRunning(0));
    Step(*ipo);
    ASSERT_TRUE(app->IsAppFunctionRunning(0));

    // Done, with a variable write queued: the program goes on only once it is applied.
    velkorapp::ProgramVariable write;
    write.set_name("counter");
    write.set_number(5);
    registry->SetVariable(write);
    app->FunctionIsDone(0);
    EXPECT_EQ(AppCommand(*ipo, 0).GetRunState(), CommandApp::DONE);
    {
        const auto pending = registry->LockPendingVariables();
        EXPECT_TRUE(stepReturns());
    }
    EXPECT_EQ(AppCommand(*ipo, 0).GetRunState(), CommandApp::DONE);
    EXPECT_FALSE(state.digitalOutputs[0]);
    Step(*ipo);
    EXPECT_TRUE(state.digitalOutputs[0]);
    EXPECT_EQ(Variable("counter"), 5.0);
}

} // namespace
