// The app registry on real app directories in a temporary root: the reset of
// the temporary directory, the scan and loading, enabling and disabling with
// the start-up's callbacks, split screen, stopping all apps and the project's
// list of enabled apps.

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "AppTestSupport.h"
#include "apps/AppManager.h"
#include "apps/ProjectAppList.h"
#include "support/TempDir.h"

namespace {

using namespace AppTest;
using Velkor::Apps::App;
using Velkor::Apps::AppEntry;
using Velkor::Apps::AppManager;
using Velkor::Apps::ProjectAppList;
using Velkor::Logging::ERROR;
using Velkor::Logging::INFO;
using Velkor::Logging::WARN;
namespace fs = std::filesystem;

// The fixture makes only the directory root and the log collector. Each test builds its own
// AppManager, because construction already resets "Data/Apps/Temp" and some tests must put files
// there first. The registry is a local of the test, so it is gone before the log and the root are.
class AppManagerTest : public ::testing::Test {
protected:
    fs::path AppsDir() const { return tmp.Path() / "Data" / "Apps"; }

    // An app directory with this "vkapp.xml" text.
    fs::path WriteConfig(const std::string& dirName, const std::string& xml) const
    {
        // Creating the directory here lets a test call this with or without LinkStubs before it.
        // The stream is a temporary that closes at the end of its statement, so the text is on
        // disk when the path is returned.
        const fs::path dir = AppsDir() / dirName;
        fs::create_directories(dir);
        std::ofstream(dir / App::CONFIG_FILE_NAME, std::ios::binary) << xml;
        return dir;
    }

    // App name in dirName whose one executable is the stub under "tool".
    fs::path WriteApp(const std::string& dirName, const std::string& name) const
    {
        // The directory name and the app name are separate arguments, so that a test can tell an
        // order or a lookup by directory from one by app name.
        LinkStubs(AppsDir() / dirName, {"tool"});
        return WriteConfig(dirName, "<App name=\"" + name + "\"><executable path=\"tool\"/></App>");
    }

    // Returns the names in the order in which ForEachApp visits the apps; callers compare whole
    // vectors, so that order is part of what they check.
    std::vector<std::string> AppNames(AppManager& registry)
    {
        std::vector<std::string> names;
        registry.ForEachApp([&](const std::shared_ptr<App>& app) { names.push_back(app->GetName()); });
        return names;
    }

    VelkorTest::TempDir tmp;
    LogCollector log;
};

TEST_F(AppManagerTest, ConstructionEmptiesTheTemporaryDirectory)
{
    // Leaves two files in a subdirectory of the temporary directory, so the reset has to delete
    // recursively; removing only plain files or empty directories would fail the test.
    std::ofstream(tmp.Write("Data/Apps/Temp/half/file", "x").parent_path() / "other") << "y";
    AppManager registry(tmp.Path());
    const fs::path temp = AppsDir() / "Temp";
    EXPECT_EQ(registry.GetTempDirectory(), temp);
    EXPECT_TRUE(fs::is_directory(temp));
    EXPECT_TRUE(fs::is_empty(temp));
    EXPECT_EQ(log.Count(INFO, "AppManager: Removing temporary directory \"" + temp.string() + "\"..."), 1);
    EXPECT_EQ(registry.GetServicePort(), -1);

    const fs::path first = registry.CreateTempUniqueDir();
    const fs::path second = registry.CreateTempUniqueDir();
    EXPECT_NE(first, second);
    for (const fs::path& dir : {first, second}) {
        EXPECT_EQ(dir.parent_path(), temp);
        EXPECT_TRUE(fs::is_directory(dir));
        EXPECT_TRUE(fs::is_empty(dir));
    }
}

TEST_F(AppManagerTest, AFileInPlaceOfTheTemporaryDirectoryStays)
{
    // A plain file sits where the directory belongs. Construction must survive this with a warning
    // and leave the content alone; only the later request for a unique directory throws.
    const fs::path temp = tmp.Write("Data/Apps/Temp", "keep");
    AppManager registry(tmp.Path());
    EXPECT_EQ(VelkorTest::TempDir::Read(temp), "keep");
    EXPECT_EQ(log.Count(WARN, "AppManager: Could not reset temporary app directory: Failed to create temporary "
                              "directory: \"" +
                                  temp.string() + "\" exists but is no directory"),
              1);
    EXPECT_THROW(registry.CreateTempUniqueDir(), std::runtime_error);
}

TEST_F(AppManagerTest, ScanReportsAMissingFolder)
{
    AppManager registry(tmp.Path());
    // The removal comes after construction, because the constructor sets up "Temp" below this very
    // directory and would bring it back.
    fs::remove_all(AppsDir());
    registry.LoadApps();
    EXPECT_EQ(log.Count(INFO, "Checking " + AppsDir().string() + " for apps."), 1);
    EXPECT_EQ(log.Count(WARN, "Apps folder \"" + AppsDir().string() + "\" not found"), 1);
    EXPECT_EQ(log.Count(INFO, "Found no apps."), 1);
    EXPECT_TRUE(AppNames(registry).empty());
}

TEST_F(AppManagerTest, ScanLoadsEveryAppDirectory)
{
    WriteApp("one", "demo");
    WriteApp("two", "other");
    WriteConfig("three", "<App name=\"third\"/>");
    fs::remove(AppsDir() / "three" / App::CONFIG_FILE_NAME);  // no configuration: not listed
    tmp.Write("Data/Apps/loose.txt", "not a directory");
    AppManager registry(tmp.Path());
    registry.LoadApps();
    // Two of the entries count: "three" has lost its configuration, "Temp" has none, and
    // "loose.txt" is no directory.
    EXPECT_EQ(log.Count(INFO, "Found 2 apps:"), 1);
    EXPECT_EQ(log.Count(INFO, "\t\"one\""), 1);
    EXPECT_EQ(log.Count(INFO, "\t\"two\""), 1);
    EXPECT_EQ(AppNames(registry), (std::vector<std::string>{"demo", "other"}));
    const std::shared_ptr<App> demo = registry.GetApp("demo");
    ASSERT_TRUE(demo);
    EXPECT_EQ(demo->GetDirectory(), (AppsDir() / "one").string());
    // Without "ui.xml" the app has no UI document.
    EXPECT_EQ(demo->GetXmlUIDefinition(), "");
    // Loading only registers an app; it stays disabled until EnableApp is called.
    EXPECT_FALSE(registry.IsAppEnabled("demo"));
    EXPECT_FALSE(registry.GetApp("third"));
}

TEST_F(AppManagerTest, UnusableConfigurationsAreReported)
{
    struct Case {
        const char* what;
        std::string error;
    };
    AppManager registry(tmp.Path());
    // The configuration's name exists here, but as a directory. The loader must report it as not
    // found instead of trying to parse it.
    fs::create_directories(AppsDir() / "dir" / App::CONFIG_FILE_NAME);
    // Two root elements are not well-formed XML. The expected message is the same as for a wrong
    // root tag, so "two" and "none" differ only in the folder named.
    WriteConfig("two", "<App name=\"a\"/><App name=\"b\"/>");
    WriteConfig("none", "<Other name=\"a\"/>");
    WriteConfig("noname", "<App/>");
    WriteConfig("empty", "<App name=\"\"/>");
    // A missing name and an empty name are told apart: the first message names the absent
    // parameter, the second gives only the directory.
    const Case cases[] = {
        {"dir", "Can't load app in folder \"" + (AppsDir() / "dir").string() + "\": Did not find \"vkapp.xml\"."},
        {"two", "Can't load app in folder \"" + (AppsDir() / "two").string() + "\": No \"App\" tag in \"vkapp.xml\"."},
        {"none", "Can't load app in folder \"" + (AppsDir() / "none").string() + "\": No \"App\" tag in \"vkapp.xml\"."},
        {"noname", "Could not load app from directory \"" + (AppsDir() / "noname").string() +
                       "\": Configuration \"App\" does not contain parameter \"name\"!"},
        {"empty", "Could not load app from directory \"" + (AppsDir() / "empty").string() + "\"."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(registry.LoadApp(AppsDir() / c.what));
        EXPECT_EQ(log.Count(ERROR, c.error), 1);
    }
    // A directory that does not exist also gives null and no exception; its log text is not
    // checked.
    EXPECT_FALSE(registry.LoadApp(AppsDir() / "missing"));
    EXPECT_TRUE(AppNames(registry).empty());
}

TEST_F(AppManagerTest, UiDefinitionIsReadWithoutBlocking)
{
    const fs::path good = WriteConfig("good", "<App name=\"good\"/>");
    std::ofstream(good / "ui.xml") << "<Ui><Button name=\"b\"/></Ui>";
    const fs::path broken = WriteConfig("broken", "<App name=\"broken\"/>");
    std::ofstream(broken / "ui.xml") << "<Ui><Button";
    const fs::path fifo = WriteConfig("fifo", "<App name=\"fifo\"/>");
    // Opening a FIFO for reading normally blocks until a writer opens it, and no one does here. A
    // loader that opened "ui.xml" that way would hang in LoadApps, so a regression shows as a test
    // that does not end.
    ASSERT_EQ(::mkfifo((fifo / "ui.xml").c_str(), 0600), 0);

    AppManager registry(tmp.Path());
    registry.LoadApps();
    ASSERT_TRUE(registry.GetApp("good"));
    EXPECT_NE(registry.GetApp("good")->GetXmlUIDefinition().find("<Button name=\"b\"/>"), std::string::npos);
    ASSERT_TRUE(registry.GetApp("broken"));
    // An unusable UI document costs the app only its UI: it is still registered, with an empty
    // definition, just as if "ui.xml" were absent.
    EXPECT_EQ(registry.GetApp("broken")->GetXmlUIDefinition(), "");
    ASSERT_TRUE(registry.GetApp("fifo"));
    EXPECT_EQ(registry.GetApp("fifo")->GetXmlUIDefinition(), "");
}

TEST_F(AppManagerTest, FirstAppOfANameWins)
{
    const fs::path first = WriteApp("a", "demo");
    const fs::path second = WriteApp("b", "demo");
    AppManager registry(tmp.Path());
    // The two directories are loaded one by one instead of by a scan, so that it is certain which
    // app comes first.
    const std::shared_ptr<App> loaded = registry.LoadApp(first);
    const std::shared_ptr<App> refused = registry.LoadApp(second);
    // The refused app is still returned as an object of its own. A non-null result of LoadApp
    // therefore does not prove that the app is registered; GetApp does.
    ASSERT_TRUE(refused);
    EXPECT_NE(refused, loaded);
    EXPECT_EQ(registry.GetApp("demo"), loaded);
    EXPECT_EQ(log.Count(ERROR, "Could not load app \"demo\": an app with the same name already exists!"), 1);
}

TEST_F(AppManagerTest, ReservedParameterNameSkipsOnlyThatApp)
{
    WriteApp("good", "demo");
    const fs::path bad = WriteConfig("bad", R"(<App name="bad"><function name="f"><parameter name="Nr" type="int64"/></function></App>)");
    AppManager registry(tmp.Path());
    registry.LoadApps();
    EXPECT_EQ(AppNames(registry), std::vector<std::string>{"demo"});
    EXPECT_EQ(log.Count(ERROR, "Can't load app in folder \"" + bad.string() + "\": Parameters can not have name 'Nr'."),
              1);
    // The same bad configuration behaves differently by entry point: LoadApps logs the error and
    // goes on with the other apps, while a direct LoadApp passes the exception to its caller.
    EXPECT_THROW(registry.LoadApp(bad), App::ParameterInvalidName);
}

// The start-up's callbacks, recorded with what the app looked like then.
struct CallbackRecorder {
    // The callbacks keep this object's address and a reference to the registry, so the recorder
    // must stay in place while the registry can call them. They call GetApp themselves, which
    // requires the registry to run them where its own lookups still work.
    explicit CallbackRecorder(AppManager& registry)
    {
        registry.m_RegisterAppCallback = [this, &registry](const std::string& name) {
            const std::shared_ptr<App> app = registry.GetApp(name);
            Add("register " + name + (app && app->IsRunning() ? " running" : " stopped"));
        };
        registry.m_UnregisterAppCallback = [this, &registry](const std::string& name) {
            const std::shared_ptr<App> app = registry.GetApp(name);
            Add("unregister " + name + (app && app->IsRunning() ? " running" : " stopped"));
        };
        registry.m_ProjectSaveCallback = [this] { Add("save"); };
    }

    void Add(const std::string& event)
    {
        // The racing test enables and disables from two threads, so callbacks may arrive at the
        // same time.
        const std::lock_guard lock(mutex);
        events.push_back(event);
    }

    std::vector<std::string> Take()
    {
        const std::lock_guard lock(mutex);
        // Hands out the events and leaves an empty list, so each call returns only what happened
        // since the one before.
        return std::exchange(events, {});
    }

    std::mutex mutex;
    std::vector<std::string> events;
};

TEST_F(AppManagerTest, EnableAndDisableCallTheCallbacks)
{
    WriteApp("demo", "demo");
    AppManager registry(tmp.Path());
    registry.LoadApps();
    CallbackRecorder recorder(registry);

    registry.EnableApp("demo");
    EXPECT_EQ(log.Count(INFO, "AppManager: Enabling app \"demo\"..."), 1);
    // The order matters: the app is already running when it is registered, and the project is
    // saved last. Disabling mirrors this, with the app stopped before it is unregistered.
    EXPECT_EQ(recorder.Take(), (std::vector<std::string>{"register demo running", "save"}));
    EXPECT_TRUE(registry.IsAppEnabled("demo"));
    // Enabling an enabled app and naming an unknown one must change nothing: no callback, hence no
    // needless save, and no second log line.
    registry.EnableApp("demo");
    registry.EnableApp("unknown");
    registry.DisableApp("unknown");
    EXPECT_TRUE(recorder.Take().empty());
    EXPECT_EQ(log.Count(INFO, "AppManager: Enabling app \"demo\"..."), 1);

    EXPECT_FALSE(registry.UnloadApp("demo"));
    EXPECT_EQ(log.Count(ERROR, "Could not unload app \"demo\", it is enabled"), 1);

    registry.DisableApp("demo");
    EXPECT_EQ(log.Count(INFO, "AppManager: Disabling app \"demo\"..."), 1);
    EXPECT_EQ(recorder.Take(), (std::vector<std::string>{"unregister demo stopped", "save"}));
    EXPECT_FALSE(registry.IsAppEnabled("demo"));
    registry.DisableApp("demo");
    EXPECT_TRUE(recorder.Take().empty());

    EXPECT_TRUE(registry.UnloadApp("demo"));
    EXPECT_FALSE(registry.GetApp("demo"));
    // Unloading an unknown name counts as success, since the app is absent afterwards either way;
    // only an enabled app is refused.
    EXPECT_TRUE(registry.UnloadApp("unknown"));
}

// A client that enables and disables an app whose executable exits at once,
// 100 times: every enabling starts the executable (the restart back-off of
// the last run does not hold it), and the log gets a few lines of each kind
// with the counts of the rest.
TEST_F(AppManagerTest, EnableStartsAnExitingAppEveryTimeAndTheLoopAddsAFewLines)
{
    const fs::path dir = AppsDir() / "demo";
    LinkStubs(dir, {"exit_now"});
    WriteConfig("demo", "<App name=\"demo\"><executable path=\"exit_now\"/></App>");
    // Held by pointer so that the test can destroy the registry before it compares the log with
    // the counters.
    auto registry = std::make_unique<AppManager>(tmp.Path());
    registry->LoadApps();
    // The starts the monitors decided on (a start that a disabling ends
    // before the executable wrote its line counts as well).
    std::atomic<long long> decided{0};
    registry->GetApp("demo")->SetRestartObserver([&](const std::string&, const App::RestartDecision&) { ++decided; });
    const std::size_t linesBefore = log.Entries().size();
    // Counts the lines the executable has written, one per start. As long as the file does not
    // exist, the stream fails to open and the result is 0.
    const auto starts = [&] {
        std::ifstream in(dir / "exit_now.starts");
        std::size_t lines = 0;
        for (std::string line; std::getline(in, line);)
            ++lines;
        return lines;
    };
    constexpr std::size_t CYCLES = 100;
    const auto begin = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < CYCLES; ++i) {
        // Taken before enabling, so that the wait below needs a line from this cycle: with 7 lines
        // so far it ends at 8 or more. More than one is allowed, as the monitor may restart the
        // executable before it is disabled.
        const std::size_t before = starts();
        registry->EnableApp("demo");
        ASSERT_TRUE(WaitUntil([&] { return starts() > before; })) << "enabling " << i;
        registry->DisableApp("demo");
    }
    const auto spanned = std::chrono::steady_clock::now() - begin;
    // Ending the process steps and destroying the registry come before the counting; a monitor
    // still at work could otherwise add a start or a line between two of the reads.
    registry->EndProcessSteps();
    registry.reset();

    // Every start and end is said or counted.
    EXPECT_EQ(log.Count(INFO, "Started executable \"exit_now\" of app \"demo\".") +
                  log.Suppressed("starts of executable \"exit_now\" \\(app 'demo'\\)", INFO),
              decided.load());
    // Lines written plus enablings reported as suppressed must give exactly 100, so thinning the
    // log loses no event.
    EXPECT_EQ(log.Count(INFO, "AppManager: Enabling app \"demo\"...") +
                  log.Suppressed("enablings \\(app 'demo'\\)", INFO),
              static_cast<long long>(CYCLES));
    // Seven kinds (enabling, disabling, the monitor's start, the
    // executable's start and stop, its end after the stop and its end
    // unasked), each at most twice per interval with its count, and the
    // registry's end.
    const auto intervals = static_cast<std::size_t>(spanned / Velkor::Apps::RefusalLog::INTERVAL) + 1;
    const std::size_t lines = log.Entries().size() - linesBefore;
    EXPECT_LE(lines, 7 * 2 * intervals + 1);
    RecordProperty("lines", static_cast<int>(lines));
    RecordProperty("milliseconds",
                   static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(spanned).count()));
}

TEST_F(AppManagerTest, EnableAndDisableRacing)
{
    WriteApp("demo", "demo");
    AppManager registry(tmp.Path());
    registry.LoadApps();
    // Attached so that the callbacks, with their lookups in the registry, take part in the race;
    // the events themselves are not checked, as their order depends on the threads.
    CallbackRecorder recorder(registry);
    std::thread enabler([&] {
        for (int i = 0; i < 20; ++i)
            registry.EnableApp("demo");
    });
    std::thread disabler([&] {
        for (int i = 0; i < 20; ++i)
            registry.DisableApp("demo");
    });
    enabler.join();
    disabler.join();
    // Either thread may have had the last word, so one more disabling after both joins makes the
    // final state certain.
    registry.DisableApp("demo");
    EXPECT_FALSE(registry.IsAppEnabled("demo"));
    EXPECT_FALSE(registry.GetApp("demo")->IsRunning());
}

TEST_F(AppManagerTest, SplitScreenBelongsToOneApp)
{
    for (const char* name : {"A", "B", "C"})
        WriteConfig(name, std::string("<App name=\"") + name + "\"/>");
    AppManager registry(tmp.Path());
    registry.LoadApps();
    CallbackRecorder recorder(registry);
    // One digit per app in visiting order, so "010" means that only B has the split screen.
    const auto flags = [&] {
        std::string text;
        registry.ForEachApp([&](const std::shared_ptr<App>& app) { text += app->IsSplitScreen() ? '1' : '0'; });
        return text;
    };
    struct Step {
        const char* name;
        bool flag;
        const char* expected; // flags of A, B, C
    };
    // The steps build on each other. B takes the flag from A; clearing it for C, which does not
    // hold it, leaves B alone; and setting it for an unknown name still takes it from C, which
    // ends at "000".
    const Step steps[] = {
        {"A", true, "100"}, {"B", true, "010"}, {"C", false, "010"},
        {"B", false, "000"}, {"C", true, "001"}, {"unknown", true, "000"},
    };
    for (const Step& step : steps) {
        registry.SetSplitScreen(step.name, step.flag);
        EXPECT_EQ(flags(), step.expected) << step.name << " " << step.flag;
    }
    // Moving the split screen reports nothing through the callbacks, not even a save.
    EXPECT_TRUE(recorder.Take().empty());
}

TEST_F(AppManagerTest, StopAllAppsKeepsTheProjectList)
{
    // Directory order would give demo, beta, alpha, while name order gives alpha, beta, demo. The
    // stops expected below can thus only come from sorting by app name.
    WriteApp("b", "beta");
    WriteApp("a", "demo");
    WriteApp("c", "alpha");
    AppManager registry(tmp.Path());
    registry.LoadApps();
    registry.EnableApp("demo");
    registry.EnableApp("beta");
    registry.SetSplitScreen("beta", true);
    // Disabled and enabled again after the flag was set, to show that the split screen setting
    // survives this; the list below still expects "split" for beta.
    registry.DisableApp("beta");
    registry.EnableApp("beta");
    // Attached only now, so that the events of the enablings above are not recorded and the list
    // must stay empty through StopAllApps.
    CallbackRecorder recorder(registry);

    registry.StopAllApps();
    std::vector<std::string> stops;
    for (const auto& entry : log.Entries())
        if (entry.text.starts_with("Stopping App"))
            stops.push_back(entry.text);
    // alpha was never enabled and still gets its line: stopping goes through the loaded apps, not
    // just the running ones.
    EXPECT_EQ(stops, (std::vector<std::string>{"Stopping App \"alpha\".", "Stopping App \"beta\".",
                                               "Stopping App \"demo\"."}));
    EXPECT_TRUE(recorder.Take().empty());
    EXPECT_FALSE(registry.IsAppEnabled("demo"));
    int enabled = 0;
    registry.ForEachEnabledApp([&](const std::shared_ptr<App>&) { ++enabled; });
    EXPECT_EQ(enabled, 0);

    // The project still lists what users enabled.
    ProjectAppList list(registry);
    std::vector<std::string> listed;
    list.ForEachEnabledApp([&](const AppEntry& entry) {
        listed.push_back(entry.name + (entry.enabled ? " enabled" : "") + (entry.splitscreen ? " split" : ""));
    });
    EXPECT_EQ(listed, (std::vector<std::string>{"beta enabled split", "demo enabled"}));

    // Disabling or unloading takes an app off the list.
    registry.EnableApp("demo");
    registry.DisableApp("demo");
    EXPECT_TRUE(registry.UnloadApp("beta"));
    listed.clear();
    // The same list object is asked again, so it has to read the registry's present state and not
    // a copy from its construction.
    list.ForEachEnabledApp([&](const AppEntry& entry) { listed.push_back(entry.name); });
    EXPECT_TRUE(listed.empty());

    registry.EndProcessSteps();
    EXPECT_FALSE(registry.IsRunning());
    // demo was ended twice, by StopAllApps and by DisableApp, but this line is expected once.
    EXPECT_EQ(log.Count(INFO, "Stopped App \"demo\"."), 1);
}

} // namespace
