/*
 * Runs the shutdown sequence inside the test process and checks its steps, its order and the way
 * it ends. A test posts a request, ServePending hands it to Shutdown, and replaced hooks turn the
 * end of the process into an exception and shell commands into recorded strings. The steps go from
 * resetting and stopping the robot over the apps to storing the variables and saving a queued
 * project change; a step that fails is logged and the next ones still run. The request, the hooks
 * and the variables are static state shared by all tests, so the fixture sets them up and clears
 * them around each one.
 */
#include "master/Shutdown.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/StateSingleton.h"
#include "hardware/SystemShutdownHook.h"
#include "master/ShutdownRequest.h"
#include "support/LogCapture.h"
#include "support/WaitUntil.h"
#include "OperationsTestSupport.h"
#include "ProjectTestSupport.h"

using Velkor::Shutdown;
using Velkor::ShutdownRequest;
using Velkor::StateSingleton;
using Velkor::Logging::LogLevel;
using VelkorTest::LogCapture;

namespace {

// The end of the process as an exception, so that a served request can be
// watched in this process.
struct ProcessEnded {
    int exitCode;
};
// Leaves by exception at the very point where the process would end, so nothing after the exit
// call runs, just as with a real exit. ServePending catches it and reads the code.
[[noreturn]] void ThrowProcessEnded(int exitCode) { throw ProcessEnded{exitCode}; }

// Stands in for the shell while it lives: records the commands and answers
// with `answer`. No reboot or power-off ever runs.
struct RecordingRunner {
    // The records are static and outlive a runner, so they are emptied before it is installed;
    // otherwise commands from an earlier test would be counted.
    RecordingRunner()
    {
        commands.clear();
        answer = 0;
        Shutdown::SetCommandRunner(&Run);
    }
    ~RecordingRunner() { Shutdown::SetCommandRunner(nullptr); }
    // Not copyable: the destructor of a copy would take the runner away while the original is
    // still in use.
    RecordingRunner(const RecordingRunner&) = delete;
    RecordingRunner& operator=(const RecordingRunner&) = delete;

    // Installed as a plain function pointer without any context, which is why the commands and the
    // answer are static too.
    static int Run(const char* command)
    {
        commands.emplace_back(command);
        return answer;
    }
    static inline std::vector<std::string> commands;
    static inline int answer = 0;
};

class ShutdownTest : public VelkorTest::ProjectTest {
protected:
    void SetUp() override
    {
        ProjectTest::SetUp();
        // The steady clock just after its epoch, as on a machine that has just
        // booted: the periodic storage write must not wait for the interval.
        StateSingleton::m_Instance.SetClock(&FakeNow);
        // A posted request stays until it is cleared and keeps its kind against later ones, so one
        // left over would replace the request of this test.
        ShutdownRequest::ResetForTest();
        Shutdown::SetExitRoutine(&ThrowProcessEnded);
    }
    void TearDown() override
    {
        Velkor::Hardware::SystemShutdownHook::Install(nullptr);
        Shutdown::SetExitRoutine(nullptr);
        // The step may hold references to locals of a test that has already returned, so it must
        // not stay installed.
        Shutdown::SetStopAppsStep(nullptr);
        Shutdown::SetSimulation(false);
        ShutdownRequest::ResetForTest();
        // Shutdown lets go of the manager and the master before the base class takes the project
        // down.
        Shutdown::Init({}, {});
        ProjectTest::TearDown();
    }

    // Serves the pending request; the exit code it ended with, or -1 when it returned.
    static int ServePending()
    {
        try {
            Shutdown::ServeRequest(ShutdownRequest::Pending());
        } catch (const ProcessEnded& ended) {
            return ended.exitCode;
        }
        // No exit routine was called. The tests end processes with 0, 1 or 3, so -1 cannot be
        // mistaken for an exit code.
        return -1;
    }

    std::filesystem::path StorageFile() const { return tmp / "variableStorage.xml"; }
};

} // namespace

TEST_F(ShutdownTest, CommonStepsResetSettleStoreTheVariablesAndSaveOnlyAQueuedChange)
{
    // The project must have been read without error, since manager and master are used from here
    // on.
    ASSERT_EQ(Read(ROBOT), 0);
    StateSingleton& state = StateSingleton::m_Instance;
    state.ReadVariablesFromStorage();
    state.WriteVariablesToStorage(); // a periodic write just now
    ASSERT_TRUE(std::filesystem::exists(StorageFile()));
    // Changed after the periodic write, so the new value can only reach the file through the
    // shutdown.
    state.m_PartsGood = 7;
    Shutdown::Init(manager, master);
    const std::string project = ProjectFileText();
    const auto projectTime = std::filesystem::last_write_time(ProjectPath());

    LogCapture capture;
    const auto start = std::chrono::steady_clock::now();
    Shutdown::ShutdownInternal(true);
    const auto took = std::chrono::steady_clock::now() - start;
    const auto entries = capture.Take();
    EXPECT_TRUE(LogCapture::Contains(entries, LogLevel::INFO, "RobotMaster: Resetting Joints"));
    EXPECT_EQ(master->m_ipo.m_LastStopReason.load(), Velkor::Programs::IPO::SHUTDOWN);
    // The robot gets five cycles to settle. This is a lower bound, so a slower run passes too.
    EXPECT_GE(took, std::chrono::milliseconds(5 * master->m_cycleTimeMS));
    // Stored although the last write is less than 300 s ago.
    EXPECT_NE(VelkorTest::TempDir::Read(StorageFile()).find("PartsGood=\"7\""), std::string::npos);
    // Nothing queued: the project file is left as it was.
    EXPECT_EQ(ProjectFileText(), project);
    // Equal text alone would not reveal that the file had been rewritten with the same content;
    // the time stamp does.
    EXPECT_EQ(std::filesystem::last_write_time(ProjectPath()), projectTime);
    EXPECT_EQ(LogCapture::Texts(entries, LogLevel::ERROR), std::vector<std::string>{});

    // This change is queued, so the second run has something to save. It also shows that the steps
    // can run more than once.
    manager->SetRobotName("Renamed");
    Shutdown::ShutdownInternal(true);
    EXPECT_NE(ProjectFileText().find("Name=\"Renamed\""), std::string::npos);
}

TEST_F(ShutdownTest, WithoutMasterOrProjectManagerTheRestStillRuns)
{
    StateSingleton& state = StateSingleton::m_Instance;
    state.ReadVariablesFromStorage();
    state.m_PartsBad = 3;

    LogCapture capture;
    // Master and project manager are both absent here. The missing master is the one reported, and
    // the variables are stored all the same.
    Shutdown::ShutdownInternal(true); // before Init
    auto entries = capture.Take();
    EXPECT_FALSE(LogCapture::Contains(entries, LogLevel::INFO, "RobotMaster: Resetting Joints"));
    EXPECT_EQ(LogCapture::Texts(entries, LogLevel::ERROR),
              std::vector<std::string>{"Shutdown: Could not write configuration, no robot master"});
    EXPECT_NE(VelkorTest::TempDir::Read(StorageFile()).find("PartsBad=\"3\""), std::string::npos);

    // With the master present the robot steps run, and the message now names the project manager
    // as the missing part.
    Shutdown::Init({}, master);
    Shutdown::ShutdownInternal(true);
    entries = capture.Take();
    EXPECT_TRUE(LogCapture::Contains(entries, LogLevel::INFO, "RobotMaster: Resetting Joints"));
    EXPECT_EQ(LogCapture::Texts(entries, LogLevel::ERROR),
              std::vector<std::string>{"Shutdown: Could not write configuration, no project manager"});
    EXPECT_TRUE(Shutdown::GetProjectManager().expired());
}

TEST_F(ShutdownTest, TheAppsStopBetweenTheRobotAndTheVariables)
{
    StateSingleton& state = StateSingleton::m_Instance;
    state.ReadVariablesFromStorage();
    state.m_PartsGood = 11;
    Shutdown::Init({}, master);
    std::vector<std::string> seen;
    // The step looks to both sides of its place in the sequence: the interpreter must already have
    // stopped for SHUTDOWN, and the variables file must not contain the 11 yet.
    Shutdown::SetStopAppsStep([&] {
        seen.push_back(master->m_ipo.m_LastStopReason.load() == Velkor::Programs::IPO::SHUTDOWN ? "robot stopped"
                                                                                               : "robot running");
        seen.push_back(VelkorTest::TempDir::Read(StorageFile()).find("PartsGood=\"11\"") == std::string::npos
                           ? "variables pending"
                           : "variables stored");
        // A failing apps step is logged with its reason and must not keep the variables from being
        // stored, which the last check confirms.
        throw std::runtime_error("app stuck");
    });
    LogCapture capture;
    Shutdown::ShutdownInternal(false);
    EXPECT_EQ(seen, (std::vector<std::string>{"robot stopped", "variables pending"}));
    EXPECT_TRUE(LogCapture::Contains(capture.Take(), LogLevel::ERROR, "Shutdown: could not stop the apps: app stuck"));
    EXPECT_NE(VelkorTest::TempDir::Read(StorageFile()).find("PartsGood=\"11\""), std::string::npos);
}

TEST_F(ShutdownTest, ASoftwareRequestSavesAndCompletesAnExitOnlyEnds)
{
    ASSERT_EQ(Read(ROBOT), 0);
    Shutdown::Init(manager, master);
    manager->SetRobotName("Software"); // a queued project change
    ShutdownRequest::RequestSoftwareShutdown();
    LogCapture capture;
    EXPECT_EQ(ServePending(), 0);
    auto entries = capture.Take();
    const std::vector<std::string> info = LogCapture::Texts(entries, LogLevel::INFO);
    ASSERT_FALSE(info.empty());
    EXPECT_EQ(info.front(), "Software shutdown...");
    EXPECT_EQ(info.back(), "Shutdown complete");
    EXPECT_TRUE(LogCapture::Contains(entries, LogLevel::INFO, "RobotMaster: Resetting Joints"));
    EXPECT_NE(ProjectFileText().find("Name=\"Software\""), std::string::npos);

    // An exit ends with its code and runs no step; no request returns at once.
    ShutdownRequest::ResetForTest();
    // Neither the robot reset nor any message belongs to an exit request, so the capture emptied
    // above is still empty at the end.
    ShutdownRequest::RequestExit(3);
    EXPECT_EQ(ServePending(), 3);
    ShutdownRequest::ResetForTest();
    // With nothing pending ServeRequest returns without calling the exit routine.
    EXPECT_EQ(ServePending(), -1);
    EXPECT_TRUE(capture.Take().empty());
}

TEST_F(ShutdownTest, SystemShutdownAndRestartInSimulationRunTheStepsAndEndWithTheWarning)
{
    ASSERT_EQ(Read(ROBOT), 0);
    Shutdown::Init(manager, master);
    RecordingRunner runner;
    // The request functions share one signature, whose bool says whether the project is to be
    // saved. The name serves as the trace label and also as the new robot name, so each case looks
    // for its own text in the project file.
    struct Case {
        const char* name;
        void (*request)(bool);
        bool save;
        const char* first;
    };
    const std::vector<Case> cases = {
        {"System", &Shutdown::ShutdownSystem, true, "Shutting down the system..."},
        {"SystemUnsaved", &Shutdown::ShutdownSystem, false, "Shutting down the system..."},
        {"Restart", &Shutdown::RestartSystem, true, "Rebooting the system..."},
        {"RestartUnsaved", &Shutdown::RestartSystem, false, "Rebooting the system..."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ShutdownRequest::ResetForTest();
        manager->SetRobotName(c.name); // a queued project change
        c.request(c.save);
        LogCapture capture;
        EXPECT_EQ(ServePending(), 0);
        const auto entries = capture.Take();
        const std::vector<std::string> info = LogCapture::Texts(entries, LogLevel::INFO);
        ASSERT_FALSE(info.empty());
        EXPECT_EQ(info.front(), c.first);
        // A system request ends with the simulation warning instead of the message that a software
        // shutdown closes with.
        EXPECT_FALSE(LogCapture::Contains(entries, LogLevel::INFO, "Shutdown complete"));
        EXPECT_TRUE(LogCapture::Contains(entries, LogLevel::INFO, "RobotMaster: Resetting Joints"));
        EXPECT_EQ(master->m_ipo.m_LastStopReason.load(), Velkor::Programs::IPO::SHUTDOWN);
        EXPECT_EQ(LogCapture::Texts(entries, LogLevel::WARN),
                  std::vector<std::string>{"System shutdown prevented due to simulation mode!"});
        // The new name is in the file exactly when saving was asked for: "System" is found there,
        // "SystemUnsaved" is not.
        EXPECT_EQ(ProjectFileText().find("Name=\"" + std::string(c.name) + "\"") != std::string::npos, c.save);
    }
    // No command may have reached the runner in any of the four cases.
    EXPECT_EQ(RecordingRunner::commands, std::vector<std::string>{});
}

TEST_F(ShutdownTest, OutsideSimulationARestartRebootsAndGoesOnAPowerOffEnds)
{
    StateSingleton::m_Instance.ReadVariablesFromStorage();
    // A master outside simulation, so that the commands really go to the runner. It is owned by
    // this test and replaces the fixture's master for Shutdown.
    const auto real = std::make_shared<Velkor::RobotMaster>(0, false);
    // Five settling cycles then take only 5 ms in each of the many shutdowns below.
    real->m_cycleTimeMS = 1;
    Shutdown::Init(manager, real);
    RecordingRunner runner;
    // The runner answers 0 for a command that worked and -1 for one that could not be run. The
    // sequence is the same for both; only the error entry differs.
    for (const int answer : {0, -1}) {
        SCOPED_TRACE(answer);
        RecordingRunner::answer = answer;
        RecordingRunner::commands.clear();
        ShutdownRequest::ResetForTest();
        Shutdown::RestartSystem(true);
        LogCapture capture;
        // A restart returns to the caller even when the reboot command failed, while the power-off
        // below ends with code 0 for both answers.
        EXPECT_EQ(ServePending(), -1); // the controller goes on
        auto entries = capture.Take();
        EXPECT_EQ(RecordingRunner::commands, std::vector<std::string>{"systemctl reboot"});
        EXPECT_TRUE(LogCapture::Contains(entries, LogLevel::INFO, "RobotMaster: Resetting Joints"));
        EXPECT_EQ(LogCapture::Contains(entries, LogLevel::ERROR, "Could not execute reboot"), answer < 0);
        EXPECT_EQ(LogCapture::Texts(entries, LogLevel::WARN), std::vector<std::string>{});
        // The restart's request is gone; a later one counts.
        EXPECT_EQ(ShutdownRequest::Pending().kind, ShutdownRequest::NONE);
        // Were the served restart still pending, this request would be ignored and the process
        // would not end with 0 here.
        ShutdownRequest::RequestSoftwareShutdown();
        EXPECT_EQ(ServePending(), 0);
        EXPECT_TRUE(LogCapture::Contains(capture.Take(), LogLevel::INFO, "Shutdown complete"));

        // The reboot is still recorded from the first half and would spoil the exact comparison
        // with the power-off.
        RecordingRunner::commands.clear();
        ShutdownRequest::ResetForTest();
        Shutdown::ShutdownSystem(true);
        EXPECT_EQ(ServePending(), 0);
        entries = capture.Take();
        EXPECT_EQ(RecordingRunner::commands, std::vector<std::string>{"systemctl poweroff"});
        EXPECT_EQ(LogCapture::Contains(entries, LogLevel::ERROR, "Could not execute power-off"), answer < 0);
        EXPECT_FALSE(LogCapture::Contains(entries, LogLevel::INFO, "Shutdown complete"));
    }
}

TEST_F(ShutdownTest, TheStartupSimulateFlagCountsWithoutAMaster)
{
    StateSingleton::m_Instance.ReadVariablesFromStorage();
    RecordingRunner runner;
    // Init is not called, so there is no master to ask and the flag alone has to hold the
    // power-off command back.
    Shutdown::SetSimulation(true); // as "-s" with a project that could not be read
    Shutdown::ShutdownSystem(true);
    LogCapture capture;
    EXPECT_EQ(ServePending(), 0);
    const auto entries = capture.Take();
    EXPECT_EQ(LogCapture::Texts(entries, LogLevel::INFO).front(), "Shutting down the system...");
    EXPECT_EQ(LogCapture::Texts(entries, LogLevel::ERROR),
              std::vector<std::string>{"Shutdown: Could not write configuration, no robot master"});
    EXPECT_EQ(LogCapture::Texts(entries, LogLevel::WARN),
              std::vector<std::string>{"System shutdown prevented due to simulation mode!"});
    EXPECT_EQ(RecordingRunner::commands, std::vector<std::string>{});
}

TEST_F(ShutdownTest, AFailingStepIsLoggedAndTheNextStepsStillRun)
{
    ASSERT_EQ(Read(ROBOT), 0);
    StateSingleton& state = StateSingleton::m_Instance;
    state.ReadVariablesFromStorage();
    state.m_PartsGood = 13;
    // The record is shared with the protocol, so the test can still set faults and read calls
    // after the protocol has moved into the master.
    const auto calls = std::make_shared<VelkorTest::OperationsRecord>();
    auto protocol = std::make_unique<VelkorTest::OperationsProtocol>(std::make_shared<VelkorTest::ProtocolRecord>(),
                                                                     calls);
    // Initialised from the same robot configuration file as the master it is put into.
    protocol->Init("Robot", "Robot", master->m_robotConfigFile);
    master->m_protocol = std::move(protocol);
    calls->throwInResetError = true;
    Shutdown::Init(manager, master);
    manager->SetRobotName("AfterAFault"); // a queued project change

    ShutdownRequest::RequestSoftwareShutdown();
    LogCapture capture;
    EXPECT_EQ(ServePending(), 0);
    const auto entries = capture.Take();
    // The failing call is made once and not repeated; its message is the only error, so the later
    // steps had none of their own.
    EXPECT_EQ(calls->Count("ResetError"), 1);
    EXPECT_EQ(LogCapture::Texts(entries, LogLevel::ERROR),
              std::vector<std::string>{"Shutdown: could not reset the robot: modules do not answer"});
    EXPECT_EQ(LogCapture::Texts(entries, LogLevel::INFO).back(), "Shutdown complete");
    EXPECT_NE(VelkorTest::TempDir::Read(StorageFile()).find("PartsGood=\"13\""), std::string::npos);
    EXPECT_NE(ProjectFileText().find("Name=\"AfterAFault\""), std::string::npos);
}

TEST_F(ShutdownTest, TheControlCycleKeepsPublishingWhileTheStepsRun)
{
    ASSERT_EQ(Read(ROBOT), 0);
    const auto record = std::make_shared<VelkorTest::ProtocolRecord>();
    record->stamp = true; // every exchange counts up the measured joints
    auto protocol = std::make_unique<VelkorTest::RecordingProtocol>(record);
    protocol->Init("Robot", "Robot", master->m_robotConfigFile);
    master->m_protocol = std::move(protocol);
    // The recording protocol has to be in place first, because the cycle exchanges data through it
    // afterwards.
    master->FinishInit();
    Shutdown::Init(manager, master);
    // Reads the state the way a client gets it, as a copy from the master. Joint 0 rises with the
    // exchanges, so a growing value means that cycles are being published.
    const auto published = [this] {
        DataTypes::RobotState state;
        master->UpdateRobotState(state);
        return state.jointsCurrent[0];
    };
    bool cycling = false;
    Shutdown::SetStopAppsStep([&] {
        const float before = published();
        // Three more counts are required, for example from 40 to 43, so one cycle that was just
        // finishing is not enough. The step blocks the shutdown while it waits; if the cycle stood
        // still meanwhile, the wait would fail.
        cycling = VelkorTest::WaitUntil([&] { return published() >= before + 3.0f; });
    });
    // If the step were never called, cycling would keep its initial false and the test would fail
    // as well.
    Shutdown::ShutdownInternal(false);
    EXPECT_TRUE(cycling);
}

TEST_F(ShutdownTest, TheHardwareHookOnlyPostsOneSystemShutdown)
{
    Shutdown::Init(manager, master);
    Shutdown::InstallSystemShutdownHook();
    LogCapture capture;
    // The modules repeat their request while it is fresh: every call only posts.
    Velkor::Hardware::SystemShutdownHook::Request();
    Velkor::Hardware::SystemShutdownHook::Request();
    // Pending only reads the request. Serving it is left to a later call, which this test never
    // makes.
    const ShutdownRequest::Request request = ShutdownRequest::Pending();
    EXPECT_EQ(request.kind, ShutdownRequest::SYSTEM_SHUTDOWN);
    EXPECT_TRUE(request.writeConfiguration);
    EXPECT_TRUE(capture.Take().empty()); // nothing ran, nothing was logged

    // An earlier request keeps its kind.
    ShutdownRequest::ResetForTest();
    ShutdownRequest::RequestSoftwareShutdown();
    // The hook's request comes second and is dropped, so the software shutdown is not turned into
    // a power-off.
    Velkor::Hardware::SystemShutdownHook::Request();
    EXPECT_EQ(ShutdownRequest::Pending().kind, ShutdownRequest::SOFTWARE_SHUTDOWN);
}

// The save at the end is the last one: a change it cannot write is said,
// naming the project file and the reason, and the process ends with 1, the
// file on disk as it was. Once the file can be written it ends with 0.
TEST_F(ShutdownTest, AFinalSaveThatFailsIsSaidAndEndsWithCodeOne)
{
    ASSERT_EQ(Read(ROBOT), 0);
    StateSingleton::m_Instance.ReadVariablesFromStorage();
    Shutdown::Init(manager, master);
    RecordingRunner runner; // in simulation: no command runs anyway
    const std::string old = ProjectFileText();
    // A folder that cannot be removed stands where the temporary file goes.
    const std::filesystem::path blocker = ProjectPath().string() + "_tmp";
    std::filesystem::create_directories(blocker);
    // The file inside matters: std::filesystem::remove deletes an empty folder but fails on one
    // with content.
    tmp.Write(std::string(PROJECT) + "_tmp/inside", "x");
    // Only the start of the message is fixed, because the text after it may depend on the system.
    const std::string said = "Shutdown: the project file \"" + manager->GetProjectFile() +
                             "\" was not saved, its unsaved changes are lost: Could not write temporary file";

    // The lambdas capture nothing and so convert to plain function pointers, which gives the three
    // kinds of request one signature.
    const struct {
        const char* name;
        void (*request)();
    } cases[] = {
        {"exit", [] { ShutdownRequest::RequestSoftwareShutdown(); }},
        {"system", [] { Shutdown::ShutdownSystem(true); }},
        {"restart", [] { Shutdown::RestartSystem(true); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ShutdownRequest::ResetForTest();
        manager->SetRobotName(c.name); // a queued project change
        c.request();
        LogCapture capture;
        // The code is 1 for the restart as well: changes that could not be saved outweigh the way
        // the request would otherwise end.
        EXPECT_EQ(ServePending(), 1);
        const std::vector<std::string> errors = LogCapture::Texts(capture.Take(), LogLevel::ERROR);
        // Exactly one entry may report the lost changes. Other errors are allowed, as the failed
        // write may be logged elsewhere too.
        EXPECT_EQ(std::count_if(errors.begin(), errors.end(),
                                [&](const std::string& text) { return text.starts_with(said); }),
                  1)
            << ::testing::PrintToString(errors);
        // None of the names tried so far may have reached the file, not even in part.
        EXPECT_EQ(ProjectFileText(), old);
    }

    // With the folder gone the temporary file can be written again, so the same kind of request
    // now saves the new name and ends with 0.
    std::filesystem::remove_all(blocker);
    ShutdownRequest::ResetForTest();
    manager->SetRobotName("Saved");
    ShutdownRequest::RequestSoftwareShutdown();
    EXPECT_EQ(ServePending(), 0);
    EXPECT_NE(ProjectFileText().find("Name=\"Saved\""), std::string::npos);
}
