// The controller program with an app: "velkor -s" in a copy of the demo
// installation whose project enables the app "demo" (a shell script) starts
// its executable, stops it at the shutdown and saves the project still
// enabling it; an app directory with a reserved parameter name is skipped.

#include <csignal>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "master/ControllerProcess.h"
#include "support/LoopbackTcp.h"
#include "support/TempDir.h"
#include "support/WaitUntil.h"

namespace VelkorTest {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Records its start and its SIGTERM in its own directory.
constexpr const char* APP_SCRIPT = R"sh(#!/bin/sh
cd "$(dirname "$0")"
echo "$1" > started
trap 'echo term > terminated; exit 0' TERM
while :; do sleep 0.05; done
)sh";

class AppControllerProcessTest : public ::testing::Test {
protected:
    AppControllerProcessTest()
    {
        CopyDemo(run);
        fs::create_directories(AppDir());
        std::ofstream(AppDir() / "vkapp.xml") << R"(<App name="demo"><executable path="run.sh"/></App>)";
        std::ofstream(AppDir() / "run.sh") << APP_SCRIPT;
        fs::permissions(AppDir() / "run.sh", fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
        std::string project = TempDir::Read(Project());
        const std::string empty = "<Apps/>";
        project.replace(project.find(empty), empty.size(),
                        R"(<Apps><App Name="demo" Enabled="true" Splitscreen="true"/></Apps>)");
        std::ofstream(Project(), std::ios::trunc) << project;
    }

    fs::path AppDir() const { return run / "Data" / "Apps" / "demo"; }
    fs::path Project() const { return run / "Data" / "Projects" / "Sorvane.prj"; }

    TempDir tmp;
    fs::path run = tmp / "run";
    const VelkorTest::HeldPort heldPort; // the controller's CRI port, held for it
    std::string port = std::to_string(heldPort.Port());
};

TEST_F(AppControllerProcessTest, ProjectAppRunsUntilTheShutdownAndStaysEnabled)
{
    ControllerProcess velkor({"-s", "--port", port}, run);
    // Written whole once its line ends.
    ASSERT_TRUE(WaitUntil([&] { return TempDir::Read(AppDir() / "started").ends_with('\n'); }, 30s)) << velkor.Out();
    ASSERT_TRUE(velkor.WaitForOutput("Connecting CAN bus"));
    // The app is given the app service's port.
    const std::string servicePort = std::to_string(velkor.AppServicePort());
    const std::string started = TempDir::Read(AppDir() / "started");
    ASSERT_EQ(started.rfind("localhost:" + servicePort, 0), 0u) << started;
    EXPECT_NE(velkor.Out().find("gRPC-Server listening on 0.0.0.0:" + servicePort), std::string::npos)
        << velkor.Out();
    velkor.WriteLine("exit");
    ASSERT_EQ(velkor.WaitForExit(), 0) << velkor.Out();

    const std::string out = velkor.Out();
    std::size_t at = 0;
    for (const char* line : {"********************* APPS", "Found 1 apps:", "\t\"demo\"",
                                    "AppManager: Enabling app \"demo\"...", "Software shutdown...",
                                    "Stopping App \"demo\".", "Shutdown complete"}) {
        at = out.find(line, at);
        ASSERT_NE(at, std::string::npos) << line << "\n" << out;
    }
    EXPECT_TRUE(WaitUntil([&] { return fs::exists(AppDir() / "terminated"); }, 10s));
    EXPECT_NE(TempDir::Read(Project()).find(R"(<App Name="demo" Enabled="true" Splitscreen="true"/>)"),
              std::string::npos)
        << TempDir::Read(Project());
}

TEST_F(AppControllerProcessTest, SigtermEndsTheAppTooAndABadAppIsSkipped)
{
    const fs::path bad = run / "Data" / "Apps" / "bad";
    fs::create_directories(bad);
    std::ofstream(bad / "vkapp.xml")
        << R"(<App name="bad"><function name="f"><parameter name="Nr" type="int64"/></function></App>)";
    ControllerProcess velkor({"-s", "--port", port}, run);
    ASSERT_TRUE(WaitUntil([&] { return fs::exists(AppDir() / "started"); }, 30s)) << velkor.Out();
    // The handler is in place once the main loop runs.
    ASSERT_TRUE(velkor.WaitForOutput("Connecting CAN bus"));
    velkor.Signal(SIGTERM);
    ASSERT_TRUE(velkor.WaitForExit().has_value());
    // Errors go to standard error.
    const std::string out = velkor.Out() + velkor.Err();
    EXPECT_NE(out.find("Can't load app in folder \"" + bad.string() + "\": Parameters can not have name 'Nr'."),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("Stopped App \"demo\"."), std::string::npos) << out;
    EXPECT_TRUE(WaitUntil([&] { return fs::exists(AppDir() / "terminated"); }, 10s));
}

TEST_F(AppControllerProcessTest, AppConnectsToTheServiceAndStreams)
{
    fs::remove(AppDir() / "run.sh");
    fs::create_symlink(fs::path(VELKOR_TEST_PROGRAM_DIR) / "test_app", AppDir() / "tool");
    std::ofstream(AppDir() / "vkapp.xml", std::ios::trunc) << R"(<App name="demo"><executable path="tool"/></App>)";
    ControllerProcess velkor({"-s", "--port", port}, run);
    ASSERT_TRUE(velkor.WaitForOutput("[app: \"demo\" exec: \"tool\"]: streaming", 30s)) << velkor.Out();
    ASSERT_TRUE(velkor.WaitForOutput("AppManager: App 'demo' connected to actions api"));
    velkor.WriteLine("exit");
    ASSERT_EQ(velkor.WaitForExit(), 0) << velkor.Out();
    EXPECT_NE(velkor.Out().find("Shutdown complete"), std::string::npos) << velkor.Out();
}

} // namespace
} // namespace VelkorTest
