// The registry's installation, update, backup and removal of apps.

#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <tinyxml2.h>

#include "apps/AppFiles.h"
#include "apps/AppManager.h"
#include "apps/Zip.h"
#include "cri/CRIMessage.h"
#include "foundation/Filesystem.h"
#include "foundation/Log.h"
#include "foundation/XmlFile.h"
#include "foundation/ThreadName.h"

namespace Velkor::Apps {

namespace fs = std::filesystem;

namespace {

// What an operation's thread calls when the operation succeeded.
using Report = std::function<void()>;

// Runs operation on a new detached thread under the install lock and calls
// exactly one callback: the report that operation returns, or reportError
// with the failure's text (BUSY_TEXT when the lock is taken), after the lock
// is released. Nothing escapes the thread; after the lock is released it
// touches nothing of the registry. running counts the operations under
// way: one more from the call on, one less as the thread's last step, under
// its mutex, with done notified (the registry's destructor waits on it).
void RunDetached(std::mutex& installLock, AppManager::RunningOperations& running, std::function<Report()> operation,
                 std::function<void(const std::string&)> reportError)
{
    {
        const std::lock_guard lock(running.mutex);
        ++running.count;
    }
    // Counts the operation out when the thread ends, or when it cannot start.
    struct CountedOut {
        AppManager::RunningOperations* running;
        ~CountedOut()
        {
            if (running == nullptr)
                return;
            const std::lock_guard lock(running->mutex);
            --running->count;
            running->done.notify_all();
        }
    };
    CountedOut notStarted{&running};
    std::thread([&installLock, &running, operation = std::move(operation), reportError = std::move(reportError)] {
        SetThreadName(ThreadNames::APP_INSTALL);
        const CountedOut ended{&running};
        const auto call = [](const std::function<void()>& callback) {
            try {
                callback();
            } catch (const std::exception& e) {
                Log::instance()->addInternal(Logging::ERROR, "AppManager: Callback failed: %s", e.what());
            } catch (...) {
                Log::instance()->addInternal(Logging::ERROR, "AppManager: Callback failed: unknown exception");
            }
        };
        try {
            Report report;
            std::string failure;
            {
                const std::unique_lock lock(installLock, std::try_to_lock);
                if (!lock.owns_lock()) {
                    call([&] { reportError(AppManager::BUSY_TEXT); });
                    return;
                }
                try {
                    report = operation();
                } catch (const std::exception& e) {
                    failure = e.what();
                } catch (...) {
                    failure = "unknown exception";
                    Log::instance()->addInternal(Logging::ERROR, "AppManager: %s", failure);
                }
            }
            // The gate is free before the result goes out: a client that
            // answers a result at once finds its next operation taken.
            if (report)
                call(report);
            else
                call([&] { reportError(failure); });
        } catch (...) {
            Log::instance()->addInternal(Logging::ERROR, "AppManager: Unexpected exception in an app operation");
        }
    }).detach();
    notStarted.running = nullptr;
}

// The "name" of the first "App" of a "vkapp.xml"; empty when unreadable or absent.
std::string ReadAppName(const fs::path& configFile)
{
    try {
        const auto apps = Configuration::Configuration::LoadFromXMLFile(configFile)->GetSubConfig("App");
        if (apps.empty())
            return {};
        const auto& parameters = apps.front()->GetParameters();
        const auto name = parameters.find("name");
        return name != parameters.end() ? name->second : std::string();
    } catch (const std::exception&) {
        return {};
    }
}

bool SameDirectory(const fs::path& first, const fs::path& second)
{
    std::error_code error;
    return fs::equivalent(first, second, error) && !error;
}

// The archive a client named: below the canonical data directory (a relative
// path is taken from there) and, when it exists, a regular file. A missing one
// is left to "unzip" to report.
fs::path ArchiveBelowData(const fs::path& dataDirectory, const std::string& archive)
{
    const fs::path data = fs::canonical(dataDirectory);
    const fs::path resolved = fs::weakly_canonical(data / archive);
    if (!PathLiesBelow(data, resolved))
        throw std::runtime_error("Could not install app, archive \"" + archive + "\" is not below the data directory");
    std::error_code error;
    const fs::file_status status = fs::status(resolved, error);
    if (fs::exists(status) && !fs::is_regular_file(status))
        throw std::runtime_error("Could not install app, archive \"" + archive + "\" is not a regular file");
    return resolved;
}

// What in directory (an app of the archive, named name) holds a frame word
// of the CRI protocol, which no client could receive: its directory name, its
// app name or its announced files; none when nothing does.
std::optional<std::string> ReservedWordIn(const fs::path& directory, const std::string& name)
{
    if (CRIMessage::HoldsFrameWord(directory.filename().string()))
        return "the directory name";
    if (CRIMessage::HoldsFrameWord(name))
        return "the name";
    for (const char* file : {App::CONFIG_FILE_NAME, AppManager::APP_UI_FILE_NAME}) {
        std::string content;
        if (Filesystem::ReadRegularFile((directory / file).string(), content) == Filesystem::ReadStatus::Ok &&
            CRIMessage::HoldsFrameWord(content))
            return "\"" + std::string(file) + "\"";
    }
    return std::nullopt;
}

// The first entry below directory that is a link (symbolic, or a file with a
// second name) or anything but a file or folder; none when all are plain.
std::optional<fs::path> FirstLink(const fs::path& directory)
{
    std::error_code error;
    fs::recursive_directory_iterator it(directory, fs::directory_options::none, error);
    for (; !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        struct stat info {};
        if (::lstat(it->path().c_str(), &info) != 0)
            return it->path().lexically_relative(directory);
        if (S_ISDIR(info.st_mode))
            continue;
        if (!S_ISREG(info.st_mode) || info.st_nlink > 1)
            return it->path().lexically_relative(directory);
    }
    if (error)
        throw std::runtime_error("Could not install app, the unpacked archive cannot be read: " + error.message());
    return std::nullopt;
}

// Why the app unpacked in directory could not be loaded from target, told
// of its "vkapp.xml" as the registry's loading reads it: not a file, not
// parsed, not exactly one "App" element, or an app that its configuration
// cannot build (no or an empty name, a reserved parameter name). None when it
// loads. Builds the app once, without registering it.
std::optional<std::string> WhyNotLoadable(const fs::path& directory, const fs::path& target)
{
    const fs::path configFile = directory / App::CONFIG_FILE_NAME;
    std::error_code error;
    if (!fs::is_regular_file(fs::symlink_status(configFile, error)))
        return std::string("is not a regular file");
    tinyxml2::XMLDocument document(true, tinyxml2::PRESERVE_WHITESPACE);
    const tinyxml2::XMLError loaded = Filesystem::LoadXmlFile(document, configFile.string(), Filesystem::Links::Refuse);
    if (loaded != tinyxml2::XML_SUCCESS) {
        std::string reason = "does not parse: " + Configuration::XMLErrorToString(loaded);
        if (document.ErrorLineNum() > 0)
            reason += " at line " + std::to_string(document.ErrorLineNum());
        return reason;
    }
    try {
        const auto apps = Configuration::Configuration::InitFromXML(&document, 0)->GetSubConfig("App");
        if (apps.size() != 1)
            return std::string(apps.empty() ? "has no \"App\" element" : "has more than one \"App\" element");
        if (!App::FromConfig(apps.front(), fs::absolute(target).string()))
            return std::string("names no app: its \"name\" is empty");
    } catch (const std::exception& e) {
        return std::string("cannot be loaded: ") + e.what();
    }
    return std::nullopt;
}

// The "path" attributes of the "executable" elements of an "App" element,
// sorted, each once; elements without one are skipped.
std::set<std::string> ExecutablePathsOf(const tinyxml2::XMLElement& app)
{
    std::set<std::string> paths;
    for (const tinyxml2::XMLElement* executable = app.FirstChildElement("executable"); executable;
         executable = executable->NextSiblingElement("executable"))
        if (const char* path = executable->Attribute("path"))
            paths.insert(path);
    return paths;
}

// The executables that the "App" element of the "vkapp.xml" in directory
// names; none when it does not read (WhyNotLoadable tells why).
std::set<std::string> ExecutablePathsIn(const fs::path& directory)
{
    tinyxml2::XMLDocument document(true, tinyxml2::PRESERVE_WHITESPACE);
    if (Filesystem::LoadXmlFile(document, (directory / App::CONFIG_FILE_NAME).string(), Filesystem::Links::Refuse) !=
        tinyxml2::XML_SUCCESS)
        return {};
    const tinyxml2::XMLElement* app = document.FirstChildElement("App");
    return app ? ExecutablePathsOf(*app) : std::set<std::string>{};
}

// The first executable inside the app that the "vkapp.xml" unpacked in
// directory names and that would be missing once the app is in place: not in
// the archive and, on an update of installed, not kept from the installed
// app either. None when every one is there. Executables outside the app
// directory are not the installation's (MakeBinariesExecutable).
std::optional<std::string> MissingExecutable(const fs::path& directory, const fs::path* installed)
{
    for (const std::string& path : ExecutablePathsIn(directory)) {
        if (LocateAppExecutable(directory, path) != ExecutablePlace::MISSING)
            continue;
        if (installed != nullptr && LocateAppExecutable(*installed, path) == ExecutablePlace::INSIDE)
            continue;
        return path;
    }
    return std::nullopt;
}

} // namespace

// ---- installation ----

void AppManager::Unpack(const fs::path& archive, const fs::path& workDirectory)
{
    try {
        const Compression::ArchiveListing listing = Compression::ListArchive(m_AppsDirectory.string(), archive.string());
        if (!listing.links.empty())
            throw std::runtime_error("Could not install app, the archive holds a link: \"" + listing.links.front() +
                                     "\"");
        Compression::Unzip(m_AppsDirectory.string(), archive.string(), workDirectory.string());
    } catch (const std::overflow_error& e) {
        throw std::runtime_error(std::string("Could not install app, ") + e.what());
    }
    // What the listing may not show (an entry whose kind the listing does not
    // tell) is found on disk.
    if (const std::optional<fs::path> link = FirstLink(workDirectory))
        throw std::runtime_error("Could not install app, the archive holds a link or special file: \"" +
                                 link->generic_string() + "\"");
}

void AppManager::InstallAppAsync(const std::string& archive, InstallSuccessCallback success,
                                 InstallErrorCallback error, bool update)
{
    RunDetached(
        m_InstallMutex, m_Operations,
        [this, archive, update, success = std::move(success)]() -> Report {
            InstallApp(archive, update);
            return [success] {
                if (success)
                    success();
            };
        },
        [archive, error = std::move(error)](const std::string& text) {
            if (error)
                error(archive, text);
        });
}

void AppManager::InstallApp(const std::string& archive, bool update)
{
    Log::addInfo("AppManager: Installing app...");
    std::vector<fs::path> placed;
    fs::path current; // the app directory being moved into place or updated
    fs::path workDirectory;
    try {
        workDirectory = CreateTempUniqueDir();
        const fs::path archivePath = ArchiveBelowData(m_AppsDirectory.parent_path(), archive);
        Unpack(archivePath, workDirectory);

        // Check every app of the archive before anything moves.
        std::vector<fs::path> extracted;
        std::map<std::string, fs::path> names;
        for (const fs::path& directory : CheckFolderForApps(workDirectory)) {
            const std::string entry = directory.filename().string();
            if (fs::is_symlink(directory)) {
                Log::instance()->addInternal(Logging::WARN,
                                             "AppManager: Archive entry \"%s\" is a symbolic link, not installed",
                                             entry);
                continue;
            }
            if (entry == TEMP_DIR_NAME)
                throw std::runtime_error("Could not install app, directory \"" + entry + "\" is reserved");
            const std::string name = ReadAppName(directory / App::CONFIG_FILE_NAME);
            if (const std::optional<std::string> reserved = ReservedWordIn(directory, name))
                throw std::runtime_error("Could not install app, " + *reserved +
                                         " of an app holds a word reserved by the CRI protocol");
            if (!name.empty()) {
                const std::shared_ptr<App> loaded = GetApp(name);
                if (loaded && !SameDirectory(loaded->GetDirectory(), m_AppsDirectory / entry))
                    throw std::runtime_error("Could not install app \"" + name +
                                             "\": an app of that name is loaded from directory \"" +
                                             loaded->GetDirectory() + "\"");
                if (const auto [other, added] = names.emplace(name, directory); !added)
                    throw std::runtime_error("Could not install app \"" + name + "\": the archive holds it twice, in \"" +
                                             other->second.filename().string() + "\" and \"" + entry + "\"");
            }
            // What cannot be loaded or run is refused before anything
            // installed is replaced: an installed app stays as it is, loaded.
            std::error_code error;
            const fs::path target = m_AppsDirectory / entry;
            const bool installed = fs::exists(target / App::CONFIG_FILE_NAME, error);
            const std::string refusal =
                std::string(update && installed ? "Could not update app" : "Could not install app") + ", \"" + entry +
                "/" + App::CONFIG_FILE_NAME + "\" ";
            if (const std::optional<std::string> fault = WhyNotLoadable(directory, target))
                throw std::runtime_error(refusal + *fault);
            // (Without the update flag an installed app is refused below.)
            if (update && installed) {
                const std::string installedName = ReadAppName(target / App::CONFIG_FILE_NAME);
                if (!installedName.empty() && installedName != name)
                    throw std::runtime_error(refusal + "renames the app \"" + installedName + "\" to \"" + name +
                                             "\"");
            }
            if (!installed || update)
                if (const std::optional<std::string> missing =
                        MissingExecutable(directory, installed ? &target : nullptr))
                    throw std::runtime_error(refusal + "names the executable \"" + *missing +
                                             "\", which the archive lacks");
            extracted.push_back(directory);
        }

        for (const fs::path& directory : extracted) {
            const fs::path target = m_AppsDirectory / directory.filename();
            Log::instance()->addInternal(Logging::INFO, "Installing app directory \"%s\"", target.string());
            std::error_code error;
            if (!fs::exists(fs::symlink_status(target, error))) {
                current = target;
                InstallAppFromDirectory(directory, target);
            } else if (fs::exists(target / App::CONFIG_FILE_NAME, error)) {
                if (!update)
                    throw std::runtime_error("Could not install app, directory \"" + directory.filename().string() +
                                             "\" exists");
                current = target;
                UpdateAppFromDirectory(directory, target);
            } else {
                Log::instance()->addInternal(
                    Logging::WARN,
                    "App directory \"%s\" exists but does not contain an app config file. Deleting directory.",
                    target.string());
                fs::remove_all(target);
                current = target;
                InstallAppFromDirectory(directory, target);
            }
            placed.push_back(target);
            current.clear();
        }

        try {
            fs::remove_all(workDirectory);
        } catch (const fs::filesystem_error& e) {
            Log::instance()->addInternal(
                Logging::ERROR,
                "AppManager: Could not delete temporary extraction directory \"%s\" after installing app: %s",
                e.path1().string(), e.code().message());
        }
    } catch (const std::exception& e) {
        Log::instance()->addInternal(Logging::ERROR, "AppManager: %s", e.what());
        // Nothing of a failed extraction stays behind.
        if (!workDirectory.empty()) {
            std::error_code removeError;
            fs::remove_all(workDirectory, removeError);
            if (removeError)
                Log::instance()->addInternal(Logging::ERROR,
                                             "AppManager: Could not delete temporary extraction directory \"%s\": %s",
                                             workDirectory.string(), removeError.message());
        }
        // What is already in place is loaded, so that no installed app stays
        // unknown until the next start: the directories placed before, and
        // the one that failed when it was moved or its update had unloaded it.
        std::vector<fs::path> reload = placed;
        std::error_code error;
        if (!current.empty() && fs::exists(current / App::CONFIG_FILE_NAME, error)) {
            bool registered = false;
            ForEachApp([&](const std::shared_ptr<App>& app) {
                registered = registered || SameDirectory(app->GetDirectory(), current);
            });
            if (!registered)
                reload.push_back(current);
        }
        LoadApps(reload);
        ::sync();
        throw std::runtime_error(e.what());
    }

    // Every placed app is loaded; the first error is reported afterwards.
    std::optional<std::string> loadError;
    for (const fs::path& target : placed) {
        try {
            // An app that is not registered afterwards is no success either.
            const std::shared_ptr<App> app = LoadApp(target);
            if ((!app || GetApp(app->GetName()) != app) && !loadError)
                loadError = "Could not load the app in directory \"" + target.filename().string() +
                            "\", see the log";
        } catch (const std::exception& e) {
            if (!loadError)
                loadError = e.what();
        }
    }
    ::sync();
    if (loadError) {
        Log::instance()->addInternal(Logging::ERROR, "AppManager: %s", *loadError);
        throw std::runtime_error(*loadError);
    }
}

void AppManager::InstallAppFromDirectory(const fs::path& extracted, const fs::path& target)
{
    Log::instance()->addInternal(Logging::INFO, "AppManager: Installing app directory \"%s\"",
                                 target.filename().string());
    fs::rename(extracted, target);
    MakeBinariesExecutable(target);
}

void AppManager::MakeBinariesExecutable(const fs::path& directory)
{
    const fs::path configFile = directory / App::CONFIG_FILE_NAME;
    std::error_code error;
    if (!fs::exists(configFile, error))
        throw std::runtime_error("Could not find configuration file \"" + configFile.string() + "\"");
    const auto apps = Configuration::Configuration::LoadFromXMLFile(configFile)->GetSubConfig("App");
    if (apps.empty())
        return;
    for (const auto& executable : apps.front()->GetSubConfig("executable")) {
        const auto path = executable->GetParameter<std::string>("path");
        if (LocateAppExecutable(directory, path) == ExecutablePlace::OUTSIDE) {
            Log::instance()->addInternal(Logging::WARN,
                                         "AppManager: Executable \"%s\" is not in the app directory, left untouched",
                                         path);
            continue;
        }
        MakeBinaryExecutable(directory / path);
    }
}

// ---- update ----

void AppManager::UpdateAppFromDirectory(const fs::path& extracted, const fs::path& installed)
{
    Log::instance()->addInternal(Logging::INFO, "AppManager: Updating app to directory \"%s\"",
                                 installed.filename().string());
    std::error_code error;
    if (!fs::is_directory(installed, error))
        throw std::runtime_error("Could not update app, it is not installed");

    // Name and executables come from the installed configuration.
    tinyxml2::XMLDocument document(true, tinyxml2::PRESERVE_WHITESPACE);
    if (Filesystem::LoadXmlFile(document, (installed / App::CONFIG_FILE_NAME).string()) != tinyxml2::XML_SUCCESS)
        throw std::runtime_error("could not read app configuration file");
    const tinyxml2::XMLElement* appElement = document.FirstChildElement("App");
    if (!appElement)
        throw std::runtime_error("could not find element \"App\" in app configuration file");
    const char* nameAttribute = appElement->Attribute("name");
    const std::string name = nameAttribute ? nameAttribute : "";
    // The executables of both versions: those only the new configuration
    // names are brought in as well, or the updated app could not run them.
    std::set<std::string> executables = ExecutablePathsOf(*appElement);
    const std::set<std::string> named = ExecutablePathsIn(extracted);
    executables.insert(named.begin(), named.end());

    if (name.empty()) {
        Log::instance()->addInternal(
            Logging::WARN,
            "AppManager: Could not read name of app in path \"%s\", trying to update it without checking whether it "
            "is running!",
            installed.string());
    } else {
        const std::string enabled = "app \"" + name + "\" is enabled";
        if (IsAppEnabled(name))
            throw std::runtime_error(enabled);
        Log::instance()->addInternal(Logging::INFO, "AppManager: Updating app \"%s\"...", name);
        if (!UnloadApp(name))
            throw std::runtime_error(enabled);
    }

    for (const char* file : {App::CONFIG_FILE_NAME, APP_UI_FILE_NAME}) {
        if (fs::exists(extracted / file, error)) {
            Log::instance()->addInternal(Logging::INFO, "AppManager: Updating file \"%s\"...", file);
            ReplaceFile(extracted / file, installed / file);
        }
    }

    for (const std::string& path : executables) {
        const ExecutablePlace source = LocateAppExecutable(extracted, path);
        if (source == ExecutablePlace::OUTSIDE || LocateAppExecutable(installed, path) == ExecutablePlace::OUTSIDE) {
            Log::instance()->addInternal(Logging::WARN,
                                         "AppManager: Executable \"%s\" is not in the app directory, left untouched",
                                         path);
        } else if (source == ExecutablePlace::MISSING) {
            Log::instance()->addInternal(Logging::WARN,
                                         "AppManager: app executable \"%s\" is defined in \"%s\" but does not exist in "
                                         "the app archive. Keeping the original file (if present).",
                                         path, App::CONFIG_FILE_NAME);
            // The kept file is made executable as an installation makes it,
            // or the updated app could not run it.
            if (named.contains(path) && LocateAppExecutable(installed, path) == ExecutablePlace::INSIDE)
                MakeBinaryExecutable(installed / path);
        } else {
            Log::instance()->addInternal(Logging::INFO, "AppManager: Updating executable \"%s\"...", path);
            fs::create_directories((installed / path).parent_path());
            ReplaceFile(extracted / path, installed / path);
            MakeBinaryExecutable(installed / path);
        }
    }

    if (fs::is_directory(installed / APP_DATA_DIR, error)) {
        Log::instance()->addInternal(Logging::INFO, "AppManager: Clearing directory \"%s\"...", APP_DATA_DIR);
        fs::remove_all(installed / APP_DATA_DIR);
    }
    if (fs::is_directory(fs::symlink_status(extracted / APP_DATA_DIR, error))) {
        Log::instance()->addInternal(Logging::INFO, "AppManager: Updating directory \"%s\"...", APP_DATA_DIR);
        fs::rename(extracted / APP_DATA_DIR, installed / APP_DATA_DIR);
    }
    Log::instance()->addInternal(Logging::INFO, "AppManager: Update of app \"%s\" finished", name);
}

// ---- backup ----

void AppManager::BackupAppAsync(const std::string& name, BackupSuccessCallback success, BackupErrorCallback error)
{
    RunDetached(
        m_InstallMutex, m_Operations,
        [this, name, success = std::move(success)]() -> Report {
            const fs::path archive = BackupApp(name);
            // Reported relative to "Data", the client's view of the files.
            const fs::path data = fs::canonical(m_AppsDirectory.parent_path());
            const fs::path file = fs::canonical(archive);
            if (!PathLiesBelow(data, file))
                throw std::runtime_error("Backup \"" + archive.string() + "\" is not below the data directory");
            return [success, name, relative = file.lexically_relative(data).generic_string()] {
                if (success)
                    success(name, relative);
            };
        },
        [name, error = std::move(error)](const std::string& text) {
            if (error)
                error(name, text);
        });
}

fs::path AppManager::BackupApp(const std::string& name)
{
    Log::instance()->addInternal(Logging::INFO, "AppManager: Creating backup of app \"%s\"...", name);
    try {
        // The name becomes a file name below "Temp".
        if (name.find_first_of("/\\") != std::string::npos || name.find("..") != std::string::npos)
            throw std::runtime_error("Could not create backup of app \"" + name + "\": invalid app name");
        const std::shared_ptr<App> app = GetApp(name);
        if (!app)
            throw std::runtime_error("Could not create backup of app \"" + name + "\": does not exist or is not loaded");
        const std::string directory = app->GetDirectory();
        std::error_code error;
        if (!fs::is_directory(directory, error))
            throw std::runtime_error("Could not zip app directory \"" + directory + "\": does not exist");
        const fs::path archive = CreateTempUniqueDir() / (name + ".zip");
        try {
            Compression::Zip(fs::absolute(m_AppsDirectory).string(), directory, archive.string());
            if (!fs::exists(archive, error))
                throw std::runtime_error("Target zip file does not exist");
        } catch (const std::exception&) {
            // A failed backup leaves nothing below "Temp".
            std::error_code removeError;
            fs::remove_all(archive.parent_path(), removeError);
            throw;
        }
        return archive;
    } catch (const std::exception& e) {
        Log::instance()->addInternal(Logging::ERROR, "AppManager: %s", e.what());
        throw std::runtime_error(e.what());
    }
}

// ---- removal ----

void AppManager::RemoveApp(const std::string& name)
{
    Log::instance()->addInternal(Logging::INFO, "AppManager: Removing app \"%s\"...", name);
    std::shared_ptr<App> app;
    {
        // Taken out of the registry before its files go, so that nobody enables it meanwhile.
        const std::lock_guard lock(m_AppsMutex);
        app = FindLocked(name);
        if (!app) {
            Log::instance()->addInternal(Logging::ERROR, "AppManager: Could not remove app \"%s\": app not found",
                                         name);
        } else if (app->GetRunFlag()) {
            Log::instance()->addInternal(Logging::ERROR, "AppManager: Could not remove app \"%s\": app is enabled",
                                         name);
            app.reset();
        } else {
            m_Apps.erase(name);
            m_ProjectEnabled.erase(name);
        }
    }
    if (app) {
        std::error_code error;
        fs::remove_all(app->GetDirectory(), error);
        if (error)
            Log::instance()->addInternal(Logging::ERROR, "AppManager: Failed to remove directory \"%s\" of app \"%s\": %s",
                                         app->GetDirectory(), name, error.message());
    }
    ::sync();
}

} // namespace Velkor::Apps
