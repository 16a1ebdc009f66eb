// Installation, update, backup and removal of apps on a temporary root with
// archives packed by the real "zip": what lands in the apps directory, which
// modes the executables get, what the registry loads, the callbacks of the
// asynchronous requests, and that nothing outside an app or "Data" is touched.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "AppTestSupport.h"
#include "apps/AppFiles.h"
#include "apps/AppManager.h"
#include "apps/Zip.h"
#include "apps/subprocess/run.h"
#include "support/TempDir.h"
#include "support/ThrownText.h"
#include "support/WaitUntil.h"

namespace {

using namespace AppTest;
using Velkor::Apps::App;
using Velkor::Apps::AppManager;
using Velkor::Logging::ERROR;
using Velkor::Logging::INFO;
using Velkor::Logging::WARN;
using VelkorTest::TempDir;
using VelkorTest::ThrownText;
namespace fs = std::filesystem;

// The outcomes that callbacks of asynchronous requests reported.
class Outcomes {
public:
    // The callbacks capture this and run on the threads of the requests, so the object must live
    // until each request it was handed to has reported. Each kind of outcome becomes one line of
    // text, such as "ok" for an installation or "ok demo Apps/Temp/..." for a backup, so that one
    // list holds them in the order of arrival.
    AppManager::InstallSuccessCallback InstallSuccess()
    {
        return [this] { Add("ok"); };
    }
    AppManager::InstallErrorCallback InstallError()
    {
        return [this](const std::string& archive, const std::string& text) { Add("error " + archive + ": " + text); };
    }
    AppManager::BackupSuccessCallback BackupSuccess()
    {
        return [this](const std::string& name, const std::string& path) { Add("ok " + name + " " + path); };
    }
    AppManager::BackupErrorCallback BackupError()
    {
        return [this](const std::string& name, const std::string& text) { Add("error " + name + ": " + text); };
    }

    // Public, so that a test with a callback of its own can record into the same list; the mutex
    // is needed because several requests may report at the same moment.
    void Add(const std::string& outcome)
    {
        const std::lock_guard lock(m_Mutex);
        m_Outcomes.push_back(outcome);
    }

    // The outcomes once there are count of them (at most 10 s).
    std::vector<std::string> Wait(std::size_t count)
    {
        // The lock is taken anew for each poll and let go in between; held across the wait, it
        // would keep the callbacks from adding what is waited for. The result is not looked at:
        // after a timeout the caller gets fewer outcomes than count, so callers compare the list
        // or its size.
        VelkorTest::WaitUntil([&] {
            const std::lock_guard lock(m_Mutex);
            return m_Outcomes.size() >= count;
        });
        // Hands out the whole list and leaves it empty, so that the next Wait counts from zero.
        // More than count outcomes can come back if others arrived meanwhile, which is how a
        // comparison with one expected entry also notices a second callback.
        const std::lock_guard lock(m_Mutex);
        return std::exchange(m_Outcomes, {});
    }

    // The outcomes reported so far, without waiting.
    std::vector<std::string> Now()
    {
        const std::lock_guard lock(m_Mutex);
        return std::exchange(m_Outcomes, {});
    }

private:
    std::mutex m_Mutex;
    std::vector<std::string> m_Outcomes;
};

// Each test gets a fresh temporary root with a registry on it. Most follow one path: StageApp
// writes a source tree, Pack zips it into "Data", Install hands it to the registry, and the checks
// read the disk, the log and the registry.
class AppInstallTest : public ::testing::Test {
protected:
    // Runs after the test body but before the members are destroyed, so the registry can still be
    // asked. A test that leaves the install lock held fails here, even if its own checks passed.
    ~AppInstallTest() override { EXPECT_TRUE(InstallLockFree(registry)); }

    fs::path Data() const { return tmp.Path() / "Data"; }
    fs::path Apps() const { return Data() / "Apps"; }

    // An app directory to pack, below the staging folder of archive: its
    // "vkapp.xml" names the executables (each a script marked with version)
    // and carries extra elements.
    fs::path StageApp(const std::string& archive, const std::string& directory, const std::string& name,
                      const std::vector<std::string>& executables, const std::string& version = "1",
                      const std::string& extra = "") const
    {
        const fs::path dir = tmp.Path() / "stage" / archive / directory;
        std::string xml = "<App name=\"" + name + "\" version=\"" + version + "\">";
        for (const std::string& executable : executables) {
            // Only a relative path without ".." gets a script in the staging folder. Others, such
            // as "../x", are just named in the configuration, since writing them would put files
            // outside the app that is being staged.
            xml += "<executable path=\"" + executable + "\"/>";
            if (!fs::path(executable).is_absolute() && executable.find("..") == std::string::npos)
                tmp.Write((fs::path("stage") / archive / directory / executable).string(), Script(version));
        }
        // The configuration is written even if there are no executables. Tests that need a broken
        // one overwrite it after this call; extra lands just before the closing tag, so it may
        // hold elements such as functions or a comment.
        tmp.Write((fs::path("stage") / archive / directory / App::CONFIG_FILE_NAME).string(), xml + extra + "</App>");
        return dir;
    }

    // The version in the script's second line lets a test tell from the content which archive a
    // file came from. With exec the shell turns into the sleep, so an enabled app has one process
    // that stays up for 30 s unless it is ended.
    static std::string Script(const std::string& version) { return "#!/bin/sh\n# " + version + "\nexec /bin/sleep 30\n"; }

    // Packs everything staged for archive into Data/archive; symbolic links
    // are stored as links.
    fs::path Pack(const std::string& archive) const
    {
        const fs::path stage = tmp.Path() / "stage" / archive;
        const fs::path file = Data() / archive;
        // Creates "Data" on first use, and the folder in between for an archive such as
        // "sub/other.zip".
        fs::create_directories(file.parent_path());
        // Called again for an archive that exists, zip updates it: files of the same name are
        // replaced and new ones added, but entries whose staged file has gone stay. Tests may
        // therefore pack, stage more and pack again, yet must delete the archive first if an entry
        // has to disappear.
        std::vector<std::string> command{"zip", "-q", "-r", "-y", file.string()};
        for (const std::string& name : TempDir::Entries(stage))
            command.push_back(name);
        // Running zip inside the staging folder makes the entry names relative to it, such as
        // "demo/run.py", so that the app directories stand at the top level of the archive.
        subprocess::RunOptions options;
        options.cwd = stage.string();
        options.check = true;
        subprocess::run(command, options);
        return file;
    }

    // The "demo" archive: executables "run.py" and "bin/tool".
    fs::path PackDemo(const std::string& archive = "demo.zip", const std::string& version = "1")
    {
        StageApp(archive, "demo", "demo", {"run.py", "bin/tool"}, version);
        return Pack(archive);
    }

    // Takes the manager as a parameter because some tests use a second one beside the fixture's
    // registry.
    static bool InstallLockFree(AppManager& manager)
    {
        // The lock that TryLockInstall returns is a temporary, so a successful try lets it go
        // again at once. Polling is needed because a request's thread may still hold the lock for
        // a moment after its callback has run.
        return VelkorTest::WaitUntil([&] { return manager.TryLockInstall().owns_lock(); });
    }

    // Turns the result into text: the message of the std::runtime_error, or "<nothing thrown>"
    // after a success. One comparison thus checks both whether the installation failed and why.
    std::string Install(const std::string& archive, bool update = false)
    {
        return ThrownText<std::runtime_error>([&] { registry.InstallApp(archive, update); });
    }

    // The order of the three members matters: the registry is built last, from the path of tmp,
    // and destroyed first, while its directory and the log collector still exist.
    VelkorTest::TempDir tmp;
    LogCollector log;
    AppManager registry{tmp.Path()};
};

TEST_F(AppInstallTest, InstallsAnAppDisabledWithExecutableFiles)
{
    PackDemo();
    EXPECT_EQ(Install("demo.zip"), "<nothing thrown>");

    const fs::path target = Apps() / "demo";
    // 0775 is read, write and execute for owner and group, read and execute for others. Both
    // executables are checked because one lies at the top of the app and the other in a subfolder.
    EXPECT_EQ(TempDir::Mode(target / "run.py"), 0775u);
    EXPECT_EQ(TempDir::Mode(target / "bin" / "tool"), 0775u);
    const std::shared_ptr<App> app = registry.GetApp("demo");
    ASSERT_TRUE(app);
    EXPECT_FALSE(app->GetRunFlag());
    EXPECT_EQ(app->GetDirectory(), target.string());
    EXPECT_TRUE(fs::is_empty(registry.GetTempDirectory())); // the working directory is gone
    // Each line is expected exactly once. One names the target directory by its full path and
    // another just by its name, so they are different messages and not one counted twice.
    for (const std::string& line :
         {std::string("AppManager: Installing app..."), "Installing app directory \"" + target.string() + "\"",
          std::string("AppManager: Installing app directory \"demo\""),
          "AppManager: Making file \"" + (target / "run.py").string() + "\" executable",
          "AppManager: Making file \"" + (target / "bin/tool").string() + "\" executable"})
        EXPECT_EQ(log.Count(INFO, line), 1) << line;

    // An absolute path inside "Data" works as well.
    StageApp("sub/other.zip", "other", "other", {"tool"});
    EXPECT_EQ(Install(Pack("sub/other.zip").string()), "<nothing thrown>");
    EXPECT_TRUE(registry.GetApp("other"));
}

TEST_F(AppInstallTest, InstallsEveryTopLevelAppDirectoryAndNothingElse)
{
    // The directories "one" and "two" differ from the app names "first" and "second": on disk an
    // app goes by its directory, in the registry by the name in its configuration. The loose
    // "readme.txt" beside them must not be installed.
    StageApp("pair.zip", "one", "first", {"tool"});
    StageApp("pair.zip", "two", "second", {"tool"});
    tmp.Write("stage/pair.zip/readme.txt", "ignored");
    Pack("pair.zip");
    // Here the configuration lies at the top level and not in a directory, and "docs.zip" has a
    // directory without a configuration. Neither holds an app, and both count as successful
    // installations that bring nothing.
    tmp.Write("stage/flat.zip/vkapp.xml", "<App name=\"flat\"/>");
    Pack("flat.zip");
    tmp.Write("stage/docs.zip/docs/readme.txt", "no app");
    Pack("docs.zip");

    // The apps directory is not cleared between the cases, so the two archives that install
    // nothing come first and "pair.zip" last. "Temp" is in each list because the registry's
    // working directory lies among the apps.
    const struct {
        std::string archive;
        std::vector<std::string> apps; // in the apps directory afterwards
    } cases[] = {
        {"flat.zip", {"Temp"}},
        {"docs.zip", {"Temp"}},
        {"pair.zip", {"Temp", "one", "two"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.archive);
        EXPECT_EQ(Install(c.archive), "<nothing thrown>");
        EXPECT_EQ(TempDir::Entries(Apps()), c.apps);
    }
    EXPECT_TRUE(registry.GetApp("first"));
    EXPECT_TRUE(registry.GetApp("second"));
}

TEST_F(AppInstallTest, AnInstalledAppIsNotReplacedWithoutUpdate)
{
    PackDemo();
    ASSERT_EQ(Install("demo.zip"), "<nothing thrown>");
    // Makes the installed file differ from the one in the archive; otherwise a replacement by the
    // same content would go unnoticed.
    tmp.Write("Data/Apps/demo/run.py", "changed");

    const std::string text = "Could not install app, directory \"demo\" exists";
    EXPECT_EQ(Install("demo.zip"), text);
    EXPECT_EQ(log.Count(ERROR, "AppManager: " + text), 1);
    EXPECT_EQ(TempDir::Read(Apps() / "demo" / "run.py"), "changed");
    EXPECT_TRUE(registry.GetApp("demo"));
}

TEST_F(AppInstallTest, ADirectoryWithoutConfigurationIsReplaced)
{
    // The target directory exists but holds no "vkapp.xml", so it counts as no app, and the
    // installation may delete it with its content without the update flag.
    tmp.Write("Data/Apps/demo/junk", "x");
    PackDemo();
    EXPECT_EQ(Install("demo.zip"), "<nothing thrown>");
    EXPECT_EQ(log.Count(WARN, "App directory \"" + (Apps() / "demo").string() +
                                  "\" exists but does not contain an app config file. Deleting directory."),
              1);
    EXPECT_FALSE(fs::exists(Apps() / "demo" / "junk"));
    EXPECT_TRUE(registry.GetApp("demo"));
}

TEST_F(AppInstallTest, ErrorsOfTheAppsConfiguration)
{
    StageApp("lacking.zip", "lacking", "lacking", {"tool"});
    // StageApp has written the script together with the configuration that names it; with the file
    // removed, the archive names an executable it does not hold.
    fs::remove(tmp.Path() / "stage" / "lacking.zip" / "lacking" / "tool");
    Pack("lacking.zip");
    StageApp("reserved.zip", "reserved", "reserved", {"tool"}, "1",
             R"(<function name="f"><parameter name="Nr" type="int64"/></function>)");
    Pack("reserved.zip");

    EXPECT_EQ(Install("lacking.zip"),
              "Could not install app, \"lacking/vkapp.xml\" names the executable \"tool\", which the archive lacks");
    EXPECT_FALSE(fs::exists(Apps() / "lacking"));
    EXPECT_FALSE(registry.GetApp("lacking"));
    EXPECT_EQ(Install("reserved.zip"),
              "Could not install app, \"reserved/vkapp.xml\" cannot be loaded: Parameters can not have name 'Nr'.");
    EXPECT_FALSE(registry.GetApp("reserved"));
    EXPECT_FALSE(fs::exists(Apps() / "reserved"));
}

TEST_F(AppInstallTest, AsynchronousRequestsCallExactlyOneCallback)
{
    PackDemo();
    Outcomes outcomes;
    {
        // The test holds the install lock itself, so both requests are sure to be refused,
        // whatever the timing. The backup gets the same answer although "demo" is not installed
        // yet, so the lock is tried before the app is looked up.
        const auto held = registry.TryLockInstall();
        ASSERT_TRUE(held.owns_lock());
        registry.InstallAppAsync("demo.zip", outcomes.InstallSuccess(), outcomes.InstallError(), false);
        registry.BackupAppAsync("demo", outcomes.BackupSuccess(), outcomes.BackupError());
        std::vector<std::string> refused = outcomes.Wait(2);
        // The two requests report in no fixed order. Sorted, "error demo.zip: ..." comes before
        // "error demo: ..." because the full stop has a lower character code than the colon.
        std::sort(refused.begin(), refused.end());
        EXPECT_EQ(refused, (std::vector<std::string>{"error demo.zip: another app is still being processed",
                                                     "error demo: another app is still being processed"}));
    }
    EXPECT_FALSE(registry.GetApp("demo"));

    registry.InstallAppAsync("demo.zip", outcomes.InstallSuccess(), outcomes.InstallError(), false);
    EXPECT_EQ(outcomes.Wait(1), std::vector<std::string>{"ok"});
    // The callback can come before the lock is let go. Without this wait the next request could be
    // refused with "another app is still being processed" and not with the error expected below.
    ASSERT_TRUE(InstallLockFree(registry));
    registry.InstallAppAsync("demo.zip", outcomes.InstallSuccess(), outcomes.InstallError(), false);
    EXPECT_EQ(outcomes.Wait(1),
              std::vector<std::string>{"error demo.zip: Could not install app, directory \"demo\" exists"});
    ASSERT_TRUE(InstallLockFree(registry));

    // Callbacks that throw: logged, no second callback, the lock is released.
    StageApp("other.zip", "other", "other", {"tool"});
    Pack("other.zip");
    // The callback records "ok" before it throws. If the exception were taken for a failed
    // installation, the error callback would add a second outcome, which the comparison at the end
    // would show.
    registry.InstallAppAsync(
        "other.zip", [&] { outcomes.Add("ok"); throw std::runtime_error("client gone"); }, outcomes.InstallError(),
        false);
    EXPECT_TRUE(log.WaitFor(ERROR, "AppManager: Callback failed: client gone"));
    // The app does not exist, so the error callback is the one that runs. It throws an int, which
    // no handler for std::exception catches, hence the text "unknown exception" in the log.
    registry.BackupAppAsync("nosuch", outcomes.BackupSuccess(), [](const std::string&, const std::string&) { throw 42; });
    EXPECT_TRUE(log.WaitFor(ERROR, "AppManager: Callback failed: unknown exception"));
    EXPECT_TRUE(InstallLockFree(registry));
    // Asked last, after both failures are logged and the lock is free, so a wrong second callback
    // would have had its chance to report by now.
    EXPECT_EQ(outcomes.Wait(1), std::vector<std::string>{"ok"});
    EXPECT_TRUE(registry.GetApp("other"));
}

// A registry that goes while requests are under way waits for them: their
// threads use it until they end, and each has called its callback by then.
TEST_F(AppInstallTest, ARegistryThatGoesWaitsForTheRequestsUnderWay)
{
    PackDemo();
    Outcomes outcomes;
    auto other = std::make_unique<AppManager>(tmp.Path());
    other->InstallAppAsync("demo.zip", outcomes.InstallSuccess(), outcomes.InstallError(), false);
    // May be refused because the installation holds the lock, or fail because the app is unknown.
    // Either way it reports one error, so the count of two holds for both.
    other->BackupAppAsync("nosuch", outcomes.BackupSuccess(), outcomes.BackupError());
    other.reset();
    // Now does not wait: both outcomes must already be there when the destructor returns. The list
    // is declared before the registry, so it outlives the threads that report into it.
    EXPECT_EQ(outcomes.Now().size(), 2u);
}

TEST_F(AppInstallTest, RequestsAtOnceAreEachDoneOrRefused)
{
    PackDemo();
    ASSERT_EQ(Install("demo.zip"), "<nothing thrown>");
    StageApp("one.zip", "one", "one", {"tool"});
    Pack("one.zip");
    StageApp("two.zip", "two", "two", {"tool"});
    Pack("two.zip");

    Outcomes outcomes;
    registry.InstallAppAsync("one.zip", outcomes.InstallSuccess(), outcomes.InstallError(), false);
    registry.InstallAppAsync("two.zip", outcomes.InstallSuccess(), outcomes.InstallError(), false);
    registry.BackupAppAsync("demo", outcomes.BackupSuccess(), outcomes.BackupError());
    // Which request gets the lock is a matter of timing, and one may also finish before the next
    // begins. The test therefore asks only that each of the three reports once, with a success or
    // with the refusal.
    const std::vector<std::string> done = outcomes.Wait(3);
    ASSERT_EQ(done.size(), 3u);
    ASSERT_TRUE(InstallLockFree(registry));
    for (const std::string& outcome : done)
        EXPECT_TRUE(outcome == "ok" || outcome.starts_with("ok demo Apps/Temp/") ||
                    outcome.ends_with(": another app is still being processed"))
            << outcome;
}

TEST_F(AppInstallTest, UpdatingAnEnabledAppChangesNothing)
{
    StageApp("v1.zip", "demo", "demo", {"bin/tool"}, "1");
    Pack("v1.zip");
    StageApp("v2.zip", "demo", "demo", {"bin/tool"}, "2");
    Pack("v2.zip");
    ASSERT_EQ(Install("v1.zip"), "<nothing thrown>");
    const std::string config = TempDir::Read(Apps() / "demo" / App::CONFIG_FILE_NAME);

    registry.EnableApp("demo");
    // The archive is valid, so the enabled app is the sole reason for the refusal. The
    // configuration and the tool are compared afterwards to show that the check comes before the
    // first file is replaced.
    EXPECT_EQ(Install("v2.zip", true), "app \"demo\" is enabled");
    EXPECT_EQ(TempDir::Read(Apps() / "demo" / App::CONFIG_FILE_NAME), config);
    EXPECT_EQ(TempDir::Read(Apps() / "demo" / "bin" / "tool"), Script("1"));
    EXPECT_TRUE(registry.IsAppEnabled("demo"));

    // The same archive goes through once the app is disabled, and the update does not enable it
    // again.
    registry.DisableApp("demo");
    EXPECT_EQ(Install("v2.zip", true), "<nothing thrown>");
    EXPECT_EQ(TempDir::Read(Apps() / "demo" / "bin" / "tool"), Script("2"));
    ASSERT_TRUE(registry.GetApp("demo"));
    EXPECT_FALSE(registry.IsAppEnabled("demo"));
}

TEST_F(AppInstallTest, UpdateReplacesOnlyWhatTheConfigurationsName)
{
    // Packs the two executables; the second Pack below adds "ui.xml" and "AppData" to the same
    // archive.
    PackDemo("v1.zip", "1");
    tmp.Write("stage/v1.zip/demo/ui.xml", "<ui version=\"1\"/>");
    tmp.Write("stage/v1.zip/demo/AppData/old", "old data");
    Pack("v1.zip");
    ASSERT_EQ(Install("v1.zip"), "<nothing thrown>");

    // Version 2 lacks "run.py" (the installed one is kept), names a new
    // executable (brought in, so that the app can run it) and brings a function.
    StageApp("v2.zip", "demo", "demo", {"bin/tool", "extra"}, "2", R"(<function name="f2"/>)");
    tmp.Write("stage/v2.zip/demo/ui.xml", "<ui version=\"2\"/>");
    tmp.Write("stage/v2.zip/demo/AppData/new", "new data");
    tmp.Write("stage/v2.zip/demo/notes.txt", "not copied");
    Pack("v2.zip");
    const fs::path installed = Apps() / "demo";
    ASSERT_EQ(Install("v2.zip", true), "<nothing thrown>");

    EXPECT_EQ(TempDir::Read(installed / App::CONFIG_FILE_NAME),
              TempDir::Read(tmp.Path() / "stage/v2.zip/demo" / App::CONFIG_FILE_NAME));
    EXPECT_EQ(TempDir::Read(installed / "ui.xml"), "<ui version=\"2\"/>");
    EXPECT_EQ(TempDir::Read(installed / "bin" / "tool"), Script("2"));
    EXPECT_EQ(TempDir::Mode(installed / "bin" / "tool"), 0775u);
    // The installed configuration names "run.py" and the one of version 2 does not, so the file of
    // version 1 stays, with the warning checked below. The executables of both configurations
    // therefore count in an update.
    EXPECT_EQ(TempDir::Read(installed / "run.py"), Script("1"));
    // "AppData" is replaced as a whole and not merged: "old" from version 1 is gone and just "new"
    // is left.
    EXPECT_EQ(TempDir::Entries(installed / "AppData"), std::vector<std::string>{"new"});
    EXPECT_EQ(TempDir::Read(installed / "extra"), Script("2"));
    EXPECT_EQ(TempDir::Mode(installed / "extra"), 0775u);
    // An update copies by name and not by directory: "notes.txt" is in the archive, but no
    // configuration names it as an executable and it is not one of the app's known files.
    EXPECT_FALSE(fs::exists(installed / "notes.txt"));
    EXPECT_EQ(log.Count(INFO, "AppManager: Updating app \"demo\"..."), 1);
    EXPECT_EQ(log.Count(WARN, "AppManager: app executable \"run.py\" is defined in \"vkapp.xml\" but does not exist "
                              "in the app archive. Keeping the original file (if present)."),
              1);
    EXPECT_EQ(log.Count(INFO, "AppManager: Update of app \"demo\" finished"), 1);
    const std::shared_ptr<App> app = registry.GetApp("demo");
    ASSERT_TRUE(app);
    EXPECT_FALSE(app->GetRunFlag());
    EXPECT_TRUE(app->GetFunctions().contains("f2"));

    // An archive without "AppData" still clears the installed one. An
    // executable it names but lacks is kept from the installed app.
    StageApp("v3.zip", "demo", "demo", {"bin/tool", "run.py"}, "3");
    fs::remove(tmp.Path() / "stage/v3.zip/demo/run.py");
    Pack("v3.zip");
    ASSERT_EQ(Install("v3.zip", true), "<nothing thrown>");
    EXPECT_FALSE(fs::exists(installed / "AppData"));
    EXPECT_EQ(TempDir::Read(installed / "run.py"), Script("1"));

    // An installed configuration that does not parse stops the update.
    tmp.Write("Data/Apps/demo/vkapp.xml", "<App name=\"demo\"");
    // The update has to read the installed configuration too. The tool still being of version 3
    // shows that it stops before replacing any file, although the archive itself is the one that
    // worked before.
    EXPECT_EQ(Install("v2.zip", true), "could not read app configuration file");
    EXPECT_EQ(TempDir::Read(installed / "bin" / "tool"), Script("3"));
}

// An update whose configuration names as executable a file that the
// installed app holds without execute bits and the archive lacks: the file
// is made executable as an installation makes it, and the app runs it.
TEST_F(AppInstallTest, AnUpdateMakesEveryExecutableItNamesExecutable)
{
    StageApp("v1.zip", "demo", "demo", {"run.py"}, "1");
    // Version 1 ships "helper" without naming it as an executable, so the installation leaves its
    // mode at 0644. The mode is set explicitly so as not to depend on the umask.
    tmp.Write("stage/v1.zip/demo/helper", Script("1"));
    fs::permissions(tmp.Path() / "stage/v1.zip/demo/helper", fs::perms(0644));
    Pack("v1.zip");
    ASSERT_EQ(Install("v1.zip"), "<nothing thrown>");
    const fs::path helper = Apps() / "demo" / "helper";
    ASSERT_EQ(TempDir::Mode(helper), 0644u);

    StageApp("v2.zip", "demo", "demo", {"helper"}, "2");
    fs::remove(tmp.Path() / "stage/v2.zip/demo/helper");
    Pack("v2.zip");
    ASSERT_EQ(Install("v2.zip", true), "<nothing thrown>");
    // The content is still that of version 1, so the file was not replaced; just its mode went
    // from 0644 to 0775.
    EXPECT_EQ(TempDir::Read(helper), Script("1"));
    EXPECT_EQ(TempDir::Mode(helper), 0775u);

    registry.EnableApp("demo");
    // Starting the app proves more than the mode does: the file can really be run from its place.
    // The error count is taken after the app is disabled, so it covers the whole run.
    EXPECT_TRUE(log.WaitFor(INFO, "Started executable \"helper\" of app \"demo\".", 1, VelkorTest::HANG_BOUND));
    registry.DisableApp("demo");
    EXPECT_EQ(log.CountStarting(ERROR, "Error with executable"), 0);
}

TEST_F(AppInstallTest, BackupGivesAnArchiveThatInstallsAgain)
{
    PackDemo();
    tmp.Write("stage/demo.zip/demo/AppData/settings", "kept");
    Pack("demo.zip");
    ASSERT_EQ(Install("demo.zip"), "<nothing thrown>");

    Outcomes outcomes;
    registry.BackupAppAsync("demo", outcomes.BackupSuccess(), outcomes.BackupError());
    const std::vector<std::string> done = outcomes.Wait(1);
    ASSERT_EQ(done.size(), 1u);
    // The pattern asks for a folder name of 36 hexadecimal digits and hyphens, the length of a
    // UUID in text form. The group keeps the path without the leading "ok demo ".
    std::smatch match;
    ASSERT_TRUE(std::regex_match(done.front(), match, std::regex("ok demo (Apps/Temp/[0-9a-f-]{36}/demo\\.zip)")))
        << done.front();
    // The reported path is relative to "Data", as Install expects it, so it can be passed on
    // unchanged.
    const std::string archive = match[1];
    ASSERT_TRUE(InstallLockFree(registry));

    // The app has to go first, since an installation without the update flag refuses a directory
    // that exists. It also makes sure that what is checked below comes from the backup.
    registry.RemoveApp("demo");
    ASSERT_FALSE(fs::exists(Apps() / "demo"));
    EXPECT_EQ(Install(archive), "<nothing thrown>");
    EXPECT_TRUE(registry.GetApp("demo"));
    EXPECT_EQ(TempDir::Read(Apps() / "demo" / "AppData" / "settings"), "kept");
    EXPECT_EQ(TempDir::Mode(Apps() / "demo" / "bin" / "tool"), 0775u);

    // The backup made above still lies in the temporary directory, so the failing calls are
    // checked against this listing and not against an empty one.
    const std::vector<std::string> temp = TempDir::Entries(registry.GetTempDirectory());
    for (const std::string name : {"nosuch", "../demo", "a/b"}) {
        SCOPED_TRACE(name);
        const std::string text = ThrownText<std::runtime_error>([&] { registry.BackupApp(name); });
        EXPECT_EQ(text, name == "nosuch" ? "Could not create backup of app \"nosuch\": does not exist or is not loaded"
                                         : "Could not create backup of app \"" + name + "\": invalid app name");
        EXPECT_EQ(log.Count(ERROR, "AppManager: " + text), 1);
    }
    EXPECT_EQ(TempDir::Entries(registry.GetTempDirectory()), temp); // nothing written
}

TEST_F(AppInstallTest, AFailedBackupLeavesNothingInTheTemporaryDirectory)
{
    // "<name>.zip" is too long a file name for zip to create.
    const std::string name(300, 'a');
    // The directory is "long" and just the app's name has 300 characters, so the installation
    // works. The backup names its file after the app: with ".zip" that makes 304 characters, while
    // Linux file systems commonly allow 255 bytes.
    StageApp("long.zip", "long", name, {"tool"});
    Pack("long.zip");
    ASSERT_EQ(Install("long.zip"), "<nothing thrown>");
    ASSERT_TRUE(registry.GetApp(name));

    const std::string text = ThrownText<std::runtime_error>([&] { registry.BackupApp(name); });
    EXPECT_TRUE(text.starts_with("Failed to zip directory '")) << text;
    EXPECT_EQ(TempDir::Entries(registry.GetTempDirectory()), std::vector<std::string>{});
}

TEST_F(AppInstallTest, BackupPathIsRelativeOnASymlinkedRoot)
{
    fs::create_directories(tmp.Path() / "real");
    fs::create_directory_symlink(tmp.Path() / "real", tmp.Path() / "link");
    AppManager linked(tmp.Path() / "link");
    StageApp("demo.zip", "demo", "demo", {"tool"});
    fs::create_directories(tmp.Path() / "real" / "Data");
    // Pack writes into the "Data" of the fixture's root, which is not the root of this second
    // registry, so the archive is copied over.
    fs::copy_file(Pack("demo.zip"), tmp.Path() / "real" / "Data" / "demo.zip");
    linked.InstallApp("demo.zip", false);

    Outcomes outcomes;
    linked.BackupAppAsync("demo", outcomes.BackupSuccess(), outcomes.BackupError());
    const std::vector<std::string> done = outcomes.Wait(1);
    ASSERT_EQ(done.size(), 1u);
    // The reported path must start at "Apps". If one side of the computation had the link resolved
    // and the other had not, the path would climb out with ".." or be absolute, and the pattern
    // admits neither.
    EXPECT_TRUE(std::regex_match(done.front(), std::regex("ok demo Apps/Temp/[0-9a-f-]{36}/demo\\.zip")))
        << done.front();
    // The fixture's destructor asks only its own registry, so the lock of this one is checked
    // here.
    EXPECT_TRUE(InstallLockFree(linked));
}

TEST_F(AppInstallTest, RemovalOfUnknownEnabledAndDisabledApps)
{
    StageApp("demo.zip", "demo", "demo", {"tool"});
    Pack("demo.zip");
    ASSERT_EQ(Install("demo.zip"), "<nothing thrown>");

    // RemoveApp reports its refusals in the log and throws nothing, so the tests read the log to
    // learn the reason.
    registry.RemoveApp("x");
    EXPECT_EQ(log.Count(ERROR, "AppManager: Could not remove app \"x\": app not found"), 1);

    registry.EnableApp("demo");
    registry.RemoveApp("demo");
    EXPECT_EQ(log.Count(ERROR, "AppManager: Could not remove app \"demo\": app is enabled"), 1);
    EXPECT_TRUE(fs::exists(Apps() / "demo" / App::CONFIG_FILE_NAME));
    EXPECT_TRUE(registry.IsAppEnabled("demo"));

    registry.DisableApp("demo");
    registry.RemoveApp("demo");
    EXPECT_FALSE(fs::exists(Apps() / "demo"));
    EXPECT_FALSE(registry.GetApp("demo"));
    // Two, because the refused attempt on the enabled app logs this line as well as the one that
    // succeeds.
    EXPECT_EQ(log.Count(INFO, "AppManager: Removing app \"demo\"..."), 2);
}

// ---- what an archive or a configuration must not reach ----

TEST_F(AppInstallTest, TheWorkingDirectoryIsReservedAsAnAppDirectory)
{
    // The directory name is what counts here. An app directory "Temp" would coincide with the
    // registry's working directory, where archives are unpacked.
    StageApp("temp.zip", "Temp", "temp", {"tool"});
    Pack("temp.zip");
    EXPECT_EQ(Install("temp.zip"), "Could not install app, directory \"Temp\" is reserved");
    // Nothing of the failed installation stays behind.
    EXPECT_TRUE(TempDir::Entries(registry.GetTempDirectory()).empty());
    EXPECT_FALSE(registry.GetApp("temp"));
}

TEST_F(AppInstallTest, ExecutablesOutsideTheAppAreLeftAlone)
{
    // The configuration names four executables: an absolute path, "../x", which from "Apps/demo"
    // leads to the neighbour file, and the two inside the app, "link" and "bin/tool". StageApp
    // writes files just for the last two.
    const fs::path outside = tmp.Write("outside/tool", "outside");
    const fs::path neighbour = tmp.Write("Data/Apps/x", "neighbour");
    const std::vector<std::string> executables{outside.string(), "../x", "link", "bin/tool"};
    StageApp("v1.zip", "demo", "demo", executables, "1");
    Pack("v1.zip");

    // A path that leads outside does not fail the installation. It is logged and skipped, while
    // "bin/tool" is still made executable.
    EXPECT_EQ(Install("v1.zip"), "<nothing thrown>");
    for (const std::string& path : {outside.string(), std::string("../x")})
        EXPECT_EQ(log.Count(WARN, "AppManager: Executable \"" + path + "\" is not in the app directory, left untouched"),
                  1)
            << path;
    // A link that came into the installed app by other means than an archive.
    fs::remove(Apps() / "demo" / "link");
    fs::create_symlink(outside, Apps() / "demo" / "link");
    EXPECT_EQ(TempDir::Mode(outside), 0644u);
    EXPECT_EQ(TempDir::Mode(neighbour), 0644u);
    EXPECT_EQ(TempDir::Mode(Apps() / "demo" / "bin" / "tool"), 0775u);

    // An update replaces none of them: the link's file in the archive is a
    // plain file now, but the installed one still leads outside.
    StageApp("v2.zip", "demo", "demo", executables, "2");
    // Seen from the unpacked "demo", "../x" leads to this file. An update that copied it by its
    // configured path would overwrite the neighbour with "beside".
    tmp.Write("stage/v2.zip/x", "beside");
    Pack("v2.zip");
    EXPECT_EQ(Install("v2.zip", true), "<nothing thrown>");
    EXPECT_EQ(TempDir::Read(outside), "outside");
    EXPECT_EQ(TempDir::Read(neighbour), "neighbour");
    EXPECT_TRUE(fs::is_symlink(Apps() / "demo" / "link"));
    EXPECT_EQ(TempDir::Read(Apps() / "demo" / "bin" / "tool"), Script("2"));
}

TEST_F(AppInstallTest, AnArchiveWithALinkAnywhereIsRefused)
{
    const fs::path secret = tmp.Write("outside/secret.xml", "<ui><label name=\"secret\"/></ui>");
    tmp.Write("elsewhere/vkapp.xml", "<App name=\"elsewhere\"/>");
    // The links stand at different depths: beside the configuration, deep inside "AppData", in
    // place of a whole directory, and at the top level, where the target even looks like an app
    // directory.
    const struct {
        std::string archive;
        std::string link;   // below the archive's staging folder
        fs::path target;
        bool directory;
    } cases[] = {
        {"ui.zip", "leak/ui.xml", secret, false},
        {"deep.zip", "leak/AppData/sub/file", secret, false},
        {"dir.zip", "leak/AppData", tmp.Path() / "outside", true},
        {"top.zip", "linked", tmp.Path() / "elsewhere", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.archive);
        // Each archive also holds a valid app, so the checks below show that one link refuses the
        // archive as a whole and not just the entry.
        StageApp(c.archive, "leak", "leak", {});
        const fs::path link = tmp.Path() / "stage" / c.archive / c.link;
        fs::create_directories(link.parent_path());
        if (c.directory)
            fs::create_directory_symlink(c.target, link);
        else
            fs::create_symlink(c.target, link);
        Pack(c.archive);
        EXPECT_EQ(Install(c.archive), "Could not install app, the archive holds a link: \"" + c.link + "\"");
        EXPECT_EQ(TempDir::Entries(Apps()), std::vector<std::string>{"Temp"});
        EXPECT_TRUE(TempDir::Entries(registry.GetTempDirectory()).empty());
        EXPECT_FALSE(registry.GetApp("leak"));
    }
}

TEST_F(AppInstallTest, ArchivesBeyondTheExtractionBoundsAreRefusedBeforeUnpacking)
{
    // Too many entries: one more file than allowed (the folder counts too).
    StageApp("many.zip", "many", "many", {});
    // With "vkapp.xml" from StageApp the archive holds MAX_EXTRACTED_ENTRIES + 1 files, and the
    // entry for the folder "many" comes on top.
    for (std::size_t i = 0; i < Compression::MAX_EXTRACTED_ENTRIES; ++i)
        tmp.Write("stage/many.zip/many/f" + std::to_string(i), "");
    Pack("many.zip");
    // Too many bytes: a file of zeros one byte above the bound packs small.
    StageApp("big.zip", "big", "big", {});
    {
        const fs::path zeros = tmp.Path() / "stage/big.zip/big/zeros";
        // The temporary stream closes at the end of the statement, so the file exists before it is
        // resized. Growing it that way fills it with zeros without writing them out one by one.
        std::ofstream(zeros).put('\0');
        fs::resize_file(zeros, Compression::MAX_EXTRACTED_BYTES + 1);
    }
    Pack("big.zip");
    // The file is large when read, and the archive is all the test needs from here on.
    fs::remove(tmp.Path() / "stage/big.zip/big/zeros");
    const struct {
        std::string archive;
        std::string text;
    } cases[] = {
        {"many.zip", "Could not install app, the archive holds more than " +
                         std::to_string(Compression::MAX_EXTRACTED_ENTRIES) + " entries"},
        {"big.zip", "Could not install app, the archive unpacks to more than " +
                        std::to_string(Compression::MAX_EXTRACTED_BYTES) + " bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.archive);
        EXPECT_EQ(Install(c.archive), c.text);
        EXPECT_EQ(TempDir::Entries(Apps()), std::vector<std::string>{"Temp"});
        EXPECT_TRUE(TempDir::Entries(registry.GetTempDirectory()).empty());
    }
}

TEST_F(AppInstallTest, AppsWhoseTextsHoldAFrameWordAreRefused)
{
    // The word stands inside a longer name, so a comparison of whole words would not be enough.
    // The configuration of this archive holds it too, but the expected error speaks of the name,
    // which is therefore checked first.
    StageApp("name.zip", "evil", "evCRIENDil", {});
    Pack("name.zip");
    // The word is in an XML comment, which parsing would drop; it is found because the text of the
    // file is searched and not its parsed values.
    StageApp("comment.zip", "commented", "commented", {}, "1", "<!-- the CRIEND -->");
    Pack("comment.zip");
    StageApp("ui.zip", "panel", "panel", {});
    tmp.Write("stage/ui.zip/panel/ui.xml", "<ui><label name=\"l\" text=\"CRISTART\"/></ui>");
    Pack("ui.zip");
    // The name and the files of this app are free of the word; just its directory is called so.
    StageApp("dir.zip", "CRIEND", "dir", {});
    Pack("dir.zip");
    const struct {
        std::string archive;
        std::string what;
    } cases[] = {
        {"name.zip", "the name"},
        {"comment.zip", "\"vkapp.xml\""},
        {"ui.zip", "\"ui.xml\""},
        {"dir.zip", "the directory name"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.archive);
        EXPECT_EQ(Install(c.archive),
                  "Could not install app, " + c.what + " of an app holds a word reserved by the CRI protocol");
        EXPECT_EQ(TempDir::Entries(Apps()), std::vector<std::string>{"Temp"});
    }
}

TEST_F(AppInstallTest, AppFilesThatAreLinksAreNotFollowed)
{
    const fs::path secret = tmp.Write("outside/secret.xml", "<ui><label name=\"secret\"/></ui>");
    // Apps put on disk by other means than an archive.
    tmp.Write("Data/Apps/leak/vkapp.xml", "<App name=\"leak\"/>");
    // The configuration of "leak" is a plain file, so the app loads, but its user interface must
    // not show what the link leads to. For "linked" the configuration itself is the link, and that
    // app is not loaded.
    fs::create_symlink(secret, Apps() / "leak" / "ui.xml");
    tmp.Write("outside/vkapp.xml", "<App name=\"linked\"/>");
    fs::create_directories(Apps() / "linked");
    fs::create_symlink(tmp.Path() / "outside/vkapp.xml", Apps() / "linked" / "vkapp.xml");
    registry.LoadApps();
    const std::shared_ptr<App> leak = registry.GetApp("leak");
    ASSERT_TRUE(leak);
    EXPECT_EQ(leak->GetXmlUIDefinition().find("secret"), std::string::npos);
    EXPECT_FALSE(registry.GetApp("linked"));

    // A configuration replaced by a link after loading is not read either.
    fs::remove(Apps() / "leak" / "vkapp.xml");
    fs::create_symlink(tmp.Path() / "outside/vkapp.xml", Apps() / "leak" / "vkapp.xml");
    // GetConfigurationXml goes to the disk on each call and not to a copy kept from loading, so it
    // has to refuse the link by itself.
    EXPECT_THROW(leak->GetConfigurationXml(), std::runtime_error);
}

TEST_F(AppInstallTest, ExecutablePlaces)
{
    const fs::path app = tmp.Path() / "app";
    tmp.Write("app/bin/tool", "");
    tmp.Write("elsewhere/tool", "");
    fs::create_directories(app / "dir");
    // The target is still inside the temporary root but outside the directory "app", which is the
    // boundary that counts.
    fs::create_directory_symlink(tmp.Path() / "elsewhere", app / "linkdir");
    using Velkor::Apps::ExecutablePlace;
    // A link decides before existence does: "linkdir/none" is OUTSIDE, while "bin/none" is
    // MISSING. A ".." or an absolute path is OUTSIDE even if it ends at a file of the app, as
    // "bin/../bin/tool" does, and so is a directory. A leading "./" and a doubled slash do no
    // harm.
    const struct {
        std::string path;
        ExecutablePlace place;
    } cases[] = {
        {"bin/tool", ExecutablePlace::INSIDE},      {"./bin//tool", ExecutablePlace::INSIDE},
        {"bin/none", ExecutablePlace::MISSING},     {"nodir/tool", ExecutablePlace::MISSING},
        {"dir", ExecutablePlace::OUTSIDE},          {"bin/", ExecutablePlace::OUTSIDE},
        {"linkdir/tool", ExecutablePlace::OUTSIDE}, {"linkdir/none", ExecutablePlace::OUTSIDE},
        {"bin/../bin/tool", ExecutablePlace::OUTSIDE}, {(app / "bin/tool").string(), ExecutablePlace::OUTSIDE},
        {"", ExecutablePlace::OUTSIDE},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Velkor::Apps::LocateAppExecutable(app, c.path), c.place) << c.path;
}

TEST_F(AppInstallTest, AnAppNameLoadedFromAnotherDirectoryIsRefused)
{
    tmp.Write("Data/Apps/old/vkapp.xml", "<App name=\"demo\"/>");
    registry.LoadApps();
    PackDemo();
    // The directory "demo" is free, but the name "demo" already belongs to the app in "old". The
    // registry finds apps by name, so two directories must not share one.
    EXPECT_EQ(Install("demo.zip"), "Could not install app \"demo\": an app of that name is loaded from directory \"" +
                                       (Apps() / "old").string() + "\"");
    EXPECT_FALSE(fs::exists(Apps() / "demo"));

    // Neither directory exists yet, so the clash is within the archive. Both must be missing
    // afterwards: the names are compared before the first directory is put in place.
    StageApp("twice.zip", "a", "same", {"tool"});
    StageApp("twice.zip", "b", "same", {"tool"});
    Pack("twice.zip");
    EXPECT_TRUE(Install("twice.zip").starts_with("Could not install app \"same\": the archive holds it twice"));
    EXPECT_FALSE(fs::exists(Apps() / "a"));
    EXPECT_FALSE(fs::exists(Apps() / "b"));
}

TEST_F(AppInstallTest, WhatIsInPlaceAfterAFailureIsLoaded)
{
    // "b" is installed already: without the update flag the archive stops there.
    StageApp("b.zip", "b", "b", {"tool"});
    Pack("b.zip");
    ASSERT_EQ(Install("b.zip"), "<nothing thrown>");
    StageApp("two.zip", "a", "a", {"tool"});
    StageApp("two.zip", "b", "b", {"tool"}, "2");
    Pack("two.zip");
    // How many directories were put in place before the failure depends on the order of the
    // directory listing, which is not specified. The checks below therefore ask only that disk and
    // registry agree on "a".
    EXPECT_EQ(Install("two.zip"), "Could not install app, directory \"b\" exists");
    // "a" is in place when the listing gave it first, and then loaded.
    for (const std::string name : {"a", "b"})
        EXPECT_EQ(fs::exists(Apps() / name), registry.GetApp(name) != nullptr) << name;
    EXPECT_TRUE(registry.GetApp("b"));
    EXPECT_EQ(TempDir::Read(Apps() / "b" / "tool"), Script("1"));

    // An update that fails half-way leaves the installed file and the app loaded.
    PackDemo("v1.zip", "1");
    ASSERT_EQ(Install("v1.zip"), "<nothing thrown>");
    // A directory stands where the update has to put the file "ui.xml", so the replacement fails
    // at that point. The message ends with a text from the system, hence the check of its
    // beginning only.
    fs::create_directories(Apps() / "demo" / "ui.xml");
    PackDemo("v2.zip", "2");
    tmp.Write("stage/v2.zip/demo/ui.xml", "<ui/>");
    Pack("v2.zip");
    const std::string text = Install("v2.zip", true);
    EXPECT_TRUE(text.starts_with("Could not replace file \"" + (Apps() / "demo" / "ui.xml").string() + "\": ")) << text;
    EXPECT_TRUE(fs::is_directory(Apps() / "demo" / "ui.xml"));
    EXPECT_TRUE(registry.GetApp("demo"));
}

// Every file below directory with its content, by relative path.
std::map<std::string, std::string> FilesBelow(const fs::path& directory)
{
    // Keyed by path and compared as a whole, so a missing, an added and a changed file each make a
    // difference. Directories are left out, so an empty one does not show.
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(directory))
        if (entry.is_regular_file())
            files[entry.path().lexically_relative(directory).string()] = TempDir::Read(entry.path());
    return files;
}

// A "vkapp.xml" the registry cannot load, or whose app could not run or is
// another app, is refused before anything installed is replaced: the error
// names the file and what is wrong, the installed app keeps every file byte
// for byte and stays loaded (or enabled and running), and the next start
// loads it. A new app of such a file leaves nothing.
TEST_F(AppInstallTest, WhatCannotBeLoadedOrRunIsRefusedBeforeAnythingIsReplaced)
{
    StageApp("v1.zip", "demo", "demo", {"bin/tool"}, "1");
    tmp.Write("stage/v1.zip/demo/ui.xml", "<ui version=\"1\"/>");
    Pack("v1.zip");
    ASSERT_EQ(Install("v1.zip"), "<nothing thrown>");
    const std::map<std::string, std::string> installed = FilesBelow(Apps() / "demo");
    // Keeps the App object itself. Comparing pointers later shows that the registry still holds
    // the very same object and has not loaded the app anew.
    const std::shared_ptr<App> loaded = registry.GetApp("demo");
    ASSERT_TRUE(loaded);

    // Each fault is the beginning of what follows the file name in the error; a text that ends in
    // ": " is followed by details that the test leaves open. Apart from the configuration, the
    // archive is the same valid version 2 in each case.
    const struct {
        const char* name;
        std::string config;
        std::string fault;
    } cases[] = {
        {"unparsed", "<App name=\"demo\"><executable path=\"bin/tool\"></App>", "does not parse: "},
        {"no App", "<Application name=\"demo\"/>", "has no \"App\" element"},
        {"two Apps", "<App name=\"demo\"/><App name=\"demo\"/>", "has more than one \"App\" element"},
        {"empty name", "<App name=\"\"/>", "names no app: its \"name\" is empty"},
        {"no name", "<App/>", "cannot be loaded: "},
        {"reserved parameter",
         R"(<App name="demo"><function name="f"><parameter name="Nr" type="int64"/></function></App>)",
         "cannot be loaded: Parameters can not have name 'Nr'."},
        {"executable missing", R"(<App name="demo"><executable path="bin/tool"/><executable path="bin/run"/></App>)",
         "names the executable \"bin/run\", which the archive lacks"},
        {"renamed", R"(<App name="other"><executable path="bin/tool"/></App>)",
         "renames the app \"demo\" to \"other\""},
    };
    // With the app enabled, the same faults are expected and not "app \"demo\" is enabled", so the
    // configuration of the archive is checked before the state of the app.
    for (const bool enabled : {false, true}) {
        if (enabled)
            registry.EnableApp("demo");
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (enabled ? ", enabled" : ""));
            fs::remove_all(tmp.Path() / "stage" / "v2.zip");
            // Without this, zip would update the archive of the previous case and not start a new
            // one.
            fs::remove(Data() / "v2.zip");
            StageApp("v2.zip", "demo", "demo", {"bin/tool"}, "2");
            // Replaces the valid configuration that StageApp has just written; the tool it staged
            // stays in the archive, which the case of the missing "bin/run" relies on.
            tmp.Write("stage/v2.zip/demo/vkapp.xml", c.config);
            tmp.Write("stage/v2.zip/demo/ui.xml", "<ui version=\"2\"/>");
            Pack("v2.zip");
            Outcomes outcomes;
            registry.InstallAppAsync("v2.zip", outcomes.InstallSuccess(), outcomes.InstallError(), true);
            const std::vector<std::string> outcome = outcomes.Wait(1);
            ASSERT_EQ(outcome.size(), 1u);
            EXPECT_TRUE(outcome[0].starts_with("error v2.zip: Could not update app, \"demo/vkapp.xml\" " + c.fault))
                << outcome[0];
            // The callback may come before the request has ended, so files and the temporary
            // directory are looked at only once the lock is free.
            ASSERT_TRUE(InstallLockFree(registry));
            EXPECT_EQ(FilesBelow(Apps() / "demo"), installed);
            EXPECT_EQ(registry.GetApp("demo"), loaded);
            EXPECT_EQ(registry.IsAppEnabled("demo"), enabled);
            // With the app enabled, its process must have kept running through the refused update.
            EXPECT_EQ(loaded->IsRunning(), enabled);
            EXPECT_TRUE(fs::is_empty(registry.GetTempDirectory()));
        }
    }
    registry.DisableApp("demo");

    // A new app whose "vkapp.xml" does not parse: refused, nothing left.
    StageApp("fresh.zip", "fresh", "fresh", {"tool"});
    tmp.Write("stage/fresh.zip/fresh/vkapp.xml", "<App name=\"fresh\">");
    Pack("fresh.zip");
    EXPECT_TRUE(Install("fresh.zip").starts_with("Could not install app, \"fresh/vkapp.xml\" does not parse: "));
    EXPECT_EQ(TempDir::Entries(Apps()), (std::vector<std::string>{"Temp", "demo"}));
    EXPECT_TRUE(fs::is_empty(registry.GetTempDirectory()));

    // The next start loads the app as it was.
    AppManager restarted{tmp.Path()};
    restarted.LoadApps();
    EXPECT_TRUE(restarted.GetApp("demo"));
    restarted.EndProcessSteps();
}

TEST_F(AppInstallTest, ArchivesMustLieInsideData)
{
    StageApp("x.zip", "demo", "demo", {"tool"});
    // A valid archive now lies beside "Data" and not in it, so the refusals below are due to the
    // place and not to the content.
    fs::rename(Pack("x.zip"), tmp.Path() / "x.zip");
    // The link itself lies in "Data" but its target does not, so the place must be judged after
    // links are resolved.
    fs::create_symlink(tmp.Path() / "x.zip", Data() / "link.zip");
    fs::create_directories(Data() / "dir.zip");
    const std::string outside = (tmp.Path() / "x.zip").string();
    // "Apps/../../x.zip" starts inside "Data" and ends beside it. The empty name leads to "Data"
    // itself, which is not below "Data". "missing.zip" would lie in the right place, so it passes
    // that check and fails at the unpacking, with a different text.
    const struct {
        std::string archive;
        std::string text;
    } cases[] = {
        {"../x.zip", "Could not install app, archive \"../x.zip\" is not below the data directory"},
        {outside, "Could not install app, archive \"" + outside + "\" is not below the data directory"},
        {"link.zip", "Could not install app, archive \"link.zip\" is not below the data directory"},
        {"Apps/../../x.zip", "Could not install app, archive \"Apps/../../x.zip\" is not below the data directory"},
        {"dir.zip", "Could not install app, archive \"dir.zip\" is not a regular file"},
        {"", "Could not install app, archive \"\" is not below the data directory"},
        {"missing.zip", "Failed to unzip file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.archive);
        EXPECT_EQ(Install(c.archive), c.text);
        EXPECT_EQ(TempDir::Entries(Apps()), std::vector<std::string>{"Temp"});
    }
    // Nothing was unpacked into any working directory.
    for (const auto& entry : fs::directory_iterator(registry.GetTempDirectory()))
        EXPECT_TRUE(fs::is_empty(entry.path())) << entry.path();
}

} // namespace
