// The APP commands and app publications of a real CRI connection on the real
// registry of a temporary root: the app list, enabling and disabling with
// their announcements, UI events coming back as UI updates, installation
// requests and the passive rule.

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "AppTestSupport.h"
#include "apps/AppManager.h"
#include "apps/CRIAppRegistryAdapter.h"
#include "apps/subprocess/run.h"
#include "cri/CRIConnectionFixture.h"
#include "cri/CRIServerManager.h"
#include "foundation/StateSingleton.h"
#include "support/TempDir.h"

namespace VelkorTest {
namespace {

namespace fs = std::filesystem;
using Velkor::Apps::AppManager;
using Velkor::Logging::ERROR;
using Velkor::Logging::WARN;

const std::string CONFIG = R"(<App name="demo"><executable path="run.py"/></App>)";
const std::string UI = R"(<ui><numberbox name="speed"/><textbox name="label"/><button name="go"/></ui>)";

class AppCRITest : public CRIConnectionTest {
protected:
    void SetUp() override
    {
        CRIConnectionTest::SetUp();
        Velkor::StateSingleton::m_Instance.m_RootPath = tmp.Path();
        tmp.Write("Data/Apps/demo/vkapp.xml", CONFIG);
        tmp.Write("Data/Apps/demo/run.py", "#!/bin/sh\nexec /bin/sleep 30\n");
        tmp.Write("Data/Apps/demo/ui.xml", UI);
        // An app without executables: enabling it starts nothing.
        tmp.Write("Data/Apps/panel/vkapp.xml", R"(<App name="panel"/>)");
        tmp.Write("Data/Apps/panel/ui.xml", UI);
        registry = std::make_unique<AppManager>(tmp.Path());
        Velkor::CRIServerManager::Instance().SetAppRegistry(
            std::make_shared<Velkor::Apps::CRIAppRegistryAdapter>(*registry));
        Connect();
        registry->m_RegisterAppCallback = [this](const std::string& name) { connection->RegisterApp(name); };
        registry->m_UnregisterAppCallback = [this](const std::string& name) { connection->UnregisterApp(name); };
    }

    void TearDown() override
    {
        Velkor::CRIServerManager::Instance().SetAppRegistry(nullptr);
        if (registry) {
            EXPECT_TRUE(WaitUntil([&] { return registry->TryLockInstall().owns_lock(); }));
        }
        CRIConnectionTest::TearDown();
        registry.reset();
    }

    // Without a line end: after one the reader looks for the next frame and
    // its receive time-out (1 s) ends a connection the test leaves idle.
    void Send(const std::string& text) { ASSERT_TRUE(client->Send("CRISTART 5 " + text + " CRIEND")); }

    // The payload of the next frame, which may span several lines.
    std::string Next()
    {
        std::string frame = Line();
        while (frame != "<nothing>" && !frame.ends_with("CRIEND\n"))
            frame += Line();
        return FramePayload(frame);
    }

    // Waits until the reader has handled what was sent: GetVersion is answered.
    std::vector<std::string> Settle()
    {
        std::vector<std::string> frames;
        Send("CMD GetVersion");
        for (std::string frame = Next(); frame != "<nothing>" && !frame.starts_with("INFO Version"); frame = Next())
            frames.push_back(frame);
        return frames;
    }

    // "Data/demo2.zip" holding the app demo2.
    void StageArchive()
    {
        tmp.Write("stage/demo2/vkapp.xml", R"(<App name="demo2"/>)");
        subprocess::RunOptions options;
        options.cwd = (tmp.Path() / "stage").string();
        options.check = true;
        subprocess::run({ "zip", "-q", "-r", (tmp.Path() / "Data" / "demo2.zip").string(), "demo2" }, options);
    }

    TempDir tmp;
    LogCapture log;
    std::unique_ptr<AppManager> registry;
};

TEST_F(AppCRITest, ListShowsTheLoadedApps)
{
    Send("APP List");
    EXPECT_EQ(Next(), "APP List");
    registry->LoadApps();
    Send("APP List");
    EXPECT_EQ(Next(), R"(APP List APP "demo" 0 0 0 PROC ""run.py"" 0 APP "panel" 0 0 0)");
    Velkor::CRIServerManager::Instance().SetAppRegistry(nullptr);
    Send("APP List");
    EXPECT_EQ(Next(), "APP List");
}

// An app whose executable cannot be spawned (a file without any execute
// bit): enabling it announces it, but its list entry does not show it
// running, and the failure is logged once per enabling, not at each retry.
TEST_F(AppCRITest, AnAppThatCannotBeSpawnedIsNotListedRunningAndIsNamedOncePerEnable)
{
    const std::string config = R"(<App name="stuck"><executable path="tool"/></App>)";
    tmp.Write("Data/Apps/stuck/vkapp.xml", config);
    tmp.Write("Data/Apps/stuck/tool", "#!/bin/sh\nexec /bin/sleep 30\n");
    fs::permissions(tmp.Path() / "Data/Apps/stuck/tool", fs::perms(0644));
    registry->LoadApps();
    std::atomic<int> starts { 0 };
    registry->GetApp("stuck")->SetRestartObserver([&](const std::string&, const auto&) { ++starts; });
    std::vector<LogCapture::Entry> entries;
    const auto failures = [&] {
        for (LogCapture::Entry& entry : log.Take())
            entries.push_back(std::move(entry));
        int n = 0;
        for (const std::string& text : LogCapture::Texts(entries, ERROR))
            n += text.starts_with("Error with executable \"tool\" of app \"stuck\": posix_spawn failed") ? 1 : 0;
        return n;
    };

    Send("APP stuck Enable");
    EXPECT_EQ(Next(), "APP stuck Register " + config);
    // Tried at once, after 1 s and after 2 s more.
    ASSERT_TRUE(WaitUntil([&] { return starts.load() >= 3; }, HANG_BOUND));
    Send("APP List");
    EXPECT_EQ(Next(), R"(APP List APP "demo" 0 0 0 PROC ""run.py"" 0 APP "panel" 0 0 0 APP "stuck" 1 0 0 PROC ""tool"" 0)");
    EXPECT_EQ(failures(), 1);

    Send("APP stuck Disable");
    EXPECT_EQ(Next(), "APP stuck Unregister");
    Send("APP stuck Enable");
    EXPECT_EQ(Next(), "APP stuck Register " + config);
    // After the back-off that the failed starts before built up.
    EXPECT_TRUE(WaitUntil([&] { return failures() == 2; }, HANG_BOUND));
    Send("APP stuck Disable");
    EXPECT_EQ(Next(), "APP stuck Unregister");
}

TEST_F(AppCRITest, EnableAnnouncesAndDisableWithdraws)
{
    registry->LoadApps();
    Send("APP panel Enable");
    EXPECT_EQ(Next(), R"(APP panel Register <App name="panel"/>)");
    const std::string ui = Next();
    EXPECT_TRUE(ui.starts_with("APP panel UIRegister <ui>")) << ui;
    EXPECT_TRUE(registry->IsAppEnabled("panel"));

    Send("APP panel Disable");
    EXPECT_EQ(Next(), "APP panel Unregister");
    EXPECT_FALSE(registry->IsAppEnabled("panel"));

    connection->SetPassive(true);
    Send("APP panel Enable");
    EXPECT_TRUE(Settle().empty());
    EXPECT_FALSE(registry->IsAppEnabled("panel"));
    EXPECT_TRUE(LogCapture::Contains(log.Take(), ERROR, "App command \"Enable\" unknown!"));
}

TEST_F(AppCRITest, UIEventsComeBackAsUpdates)
{
    registry->LoadApps();
    registry->EnableApp("panel");
    Settle(); // the announcement
    connection->SetPassive(true); // UI events are open to passive clients
    Send("APP panel UIEvent speed number 12.5");
    Send(R"(APP panel UIEvent label text "Hello \"big\" &amp; world")");
    Send("APP panel UIEvent go click TRUE");
    Send("APP panel UIEvent speed slider 3");
    Settle();
    connection->PublishAppUIElements();
    EXPECT_EQ(Next(), R"(APP panel UIUpdate label text "Hello \"big\" & world")");
    EXPECT_EQ(Next(), "APP panel UIUpdate speed number 12.5");
    EXPECT_TRUE(Settle().empty()); // the click is not echoed, nothing twice
    EXPECT_TRUE(LogCapture::Contains(log.Take(), ERROR, "App command \"UIEvent\" element type \"slider\" unknown!"));

    // A value that is not finite counts as 0.
    Send("APP panel UIEvent speed number nan");
    Settle();
    connection->PublishAppUIElements();
    EXPECT_EQ(Next(), "APP panel UIUpdate speed number 0");

    // A click at a point of a picture: no text, so nothing is echoed either.
    Send("APP panel UIEvent go clickat true 10.5 20");
    EXPECT_TRUE(Settle().empty());

    // The split-screen flag: set with "true", kept without a flag word.
    connection->SetPassive(false);
    Send("APP panel SplitScreen true");
    Settle();
    EXPECT_TRUE(registry->GetApp("panel")->IsSplitScreen());
    Send("APP panel SplitScreen");
    Settle();
    EXPECT_TRUE(registry->GetApp("panel")->IsSplitScreen());

    // A text event without quotes ends the connection.
    Send("APP panel UIEvent label text plain");
    EXPECT_TRUE(WaitClosed());
}

TEST_F(AppCRITest, InstallRequestsAndThePassiveRule)
{
    StageArchive();
    connection->SetPassive(true);
    Send("APP Install demo2.zip");
    Settle();
    EXPECT_TRUE(LogCapture::Contains(log.Take(), ERROR, "App \"Install\" unknown!"));
    EXPECT_FALSE(fs::exists(tmp.Path() / "Data/Apps/demo2"));

    // The result goes to the requesting connection through the manager; this
    // one is not listed there, so the result is only logged.
    connection->SetPassive(false);
    Send("APP Install demo2.zip");
    EXPECT_TRUE(WaitUntil([&] {
        return LogCapture::Contains(log.Take(), WARN,
                                    "CRI-Server: Got app installation success response but CRI server was closed");
    }));
    EXPECT_TRUE(registry->GetApp("demo2"));
}

TEST_F(AppCRITest, FirstPassAnnouncesEnabledAppsWithTheirUIState)
{
    registry->LoadApps();
    registry->m_RegisterAppCallback = nullptr; // enabled before this client's first pass
    registry->EnableApp("panel");
    const std::shared_ptr<Velkor::Apps::App> panel = registry->GetApp("panel");
    ASSERT_TRUE(panel);
    panel->SaveUIChange(AppTest::NumberUpdate("speed", 3));
    panel->SaveUIChange(AppTest::VisibilityUpdate("label", false));

    const std::vector<std::string> first = PublishPass(*connection, *client, DataTypes::RobotState());
    const auto at = [&](const std::string& prefix) {
        return std::find_if(first.begin(), first.end(), [&](const std::string& p) { return p.starts_with(prefix); }) -
            first.begin();
    };
    ASSERT_LT(at("CMD Active"), static_cast<long>(first.size()));
    for (const std::string prefix : {"APP panel Register <App name=\"panel\"/>", "APP panel UIRegister <ui>",
                                     "APP panel UIUpdate speed number 3", "APP panel UIUpdate label visible false"})
        EXPECT_LT(at(prefix), at("CMD Active")) << prefix;
    // Later passes send only what changed.
    const std::vector<std::string> second = PublishPass(*connection, *client, DataTypes::RobotState());
    EXPECT_TRUE(std::none_of(second.begin(), second.end(), [](const std::string& p) { return p.starts_with("APP"); }));
}

TEST_F(AppCRITest, ResultsReachTheRequesterThroughTheManager)
{
    using namespace std::chrono_literals;
    StageArchive();
    Velkor::CRIServerManager& manager = Velkor::CRIServerManager::Instance();
    manager.SetStopWhenUnused(false);
    manager.Init(master, {}, {}, 0, false);
    manager.Start();
    ASSERT_TRUE(WaitUntil([&] { return manager.IsListening(); }));
    LoopbackClient requester(manager.GetPort());
    ASSERT_TRUE(WaitUntil([&] { return manager.GetInstances().size() == 1 && manager.GetInstances()[0]->IsActive(); }));
    const auto next = [&] {
        const std::string line = requester.ReadLine(30s).value_or("<nothing>");
        return FramePayload(line);
    };
    // Frames end at CRIEND: a line feed after one would begin the next read,
    // which the server gives up (and the connection with it) when nothing
    // follows within its receive time-out, as a slow installation allows.
    const auto send = [&](const std::string& text) { ASSERT_TRUE(requester.Send("CRISTART 3 " + text + " CRIEND")); };

    send("APP Install demo2.zip");
    EXPECT_EQ(next(), "APP Install success");
    send("APP Install demo2.zip");
    EXPECT_EQ(next(), "APP Install failed Could not install app, directory \"demo2\" exists");
    send("APP demo2 Backup");
    const std::string backup = next();
    ASSERT_TRUE(backup.starts_with("APP demo2 Backup Apps/Temp/")) << backup;
    // The client downloads the archive with the reported path.
    send("CMD DownloadFile 1 " + backup.substr(std::string("APP demo2 Backup ").size()));
    EXPECT_EQ(next(), "CMDACK 3");
    EXPECT_EQ(next(), "CMD DownloadFileInit 1");
    EXPECT_TRUE(next().starts_with("CMD DownloadFileChunk 0 "));
    EXPECT_EQ(next(), "CMD DownloadFileFinished 1");
    EXPECT_TRUE(manager.Stop(30s));
}

} // namespace
} // namespace VelkorTest
