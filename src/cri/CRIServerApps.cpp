// Apps over CRI: the APP command family, the app list, the announcements of
// enabled apps, their UI changes, and the results of installations and backups.

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "cri/CRIMessage.h"
#include "cri/CRIServer.h"
#include "cri/CRIServerManager.h"
#include "foundation/Log.h"
#include "foundation/StringUtils.h"

namespace Velkor {

namespace {

// Answers the APP commands of one CRI connection and tells its client about apps, while the
// registry obtained from CRIServerManager does the work behind them. CmdApp splits a frame into
// words and either calls the registry directly or starts an installation or backup whose result
// arrives later in a callback. Such a callback holds a weak reference made by Requester and
// answers through Deliver, so it never touches a connection that is gone. Announcements and UI
// changes go out through the Publish methods, with m_SentUITimes recording what this connection
// has already been told. The registry may be null, so it is tested before each use.
std::shared_ptr<ICRIAppRegistry> Registry() { return CRIServerManager::Instance().GetAppRegistry(); }

// The name between double quotes, with a backslash before each double quote and backslash.
std::string Quoted(const std::string& name)
{
    std::string quoted = "\"";
    for (const char c : name) {
        // The backslash goes in first, so a"b becomes "a\"b" and a reader can tell an inner quote
        // from the closing one.
        if (c == '"' || c == '\\')
            quoted += '\\';
        quoted += c;
    }
    return quoted + "\"";
}

// The connection that asks, as the manager lists it: a weak reference, so
// that a result finds this connection or none, never a later one that took
// its place in memory. Empty when the manager does not list it.
std::weak_ptr<CRIServer> Requester(const CRIServer* connection)
{
    return CRIServerManager::Instance().GetValidServer(connection);
}

// Queues text on the requester while it lives and the manager lists it;
// otherwise logs closedText at WARN.
void Deliver(const std::weak_ptr<CRIServer>& requester, const std::string& text, const std::string& closedText)
{
    // Held here, the address cannot pass to another connection while it is compared.
    const CRIServerManager::Connection held = requester.lock();
    // A successful lock only proves that the object still exists; the manager may have dropped it
    // while someone else holds it, hence the second test.
    if (held && CRIServerManager::Instance().GetValidServer(held.get()) == held)
        held->SendToClient(text);
    else
        Log::addWarn(closedText);
}

} // namespace

// The first word is List, Install, Update or an app name; after an app name comes the command.
// List and UIEvent also work on a passive connection, the other commands need an active one. Words
// are read with at(), so a frame that is too short throws std::out_of_range to the caller instead
// of reading past the end.
void CRIServer::CmdApp(CRIMessage& message, int counter)
{
    (void)counter;
    const std::string text(message.Text());
    // The words after the type word; the last one is "CRIEND".
    const std::size_t type = text.find(" APP ");
    // Skips the five characters of " APP ": "CRISTART 7 APP List CRIEND" leaves "List CRIEND".
    const std::string rest = type == std::string::npos ? std::string() : text.substr(type + 5);
    const std::vector<std::string> words = StringUtils::SplitIgnoreEscaped(rest, ' ', false);
    const bool active = !m_Passive.load(std::memory_order_acquire);
    const std::shared_ptr<ICRIAppRegistry> registry = Registry();

    const std::string& first = words.at(0);
    if (first == "List") {
        SendAppsList();
        return;
    }
    // On a passive connection these words fall through and are looked up as app names, which
    // normally ends in the "unknown" refusal.
    if ((first == "Install" || first == "Update") && active && registry) {
        InstallAppAsync(words.at(1), first == "Update");
        return;
    }
    if (!registry || !registry->HasApp(first)) {
        LogRefusal(Logging::ERROR, "App \"%s\" unknown!", first);
        return;
    }
    const std::string& command = words.at(1);
    if (command == "UIEvent") {
        const std::string& element = words.at(2);
        const std::string& kind = words.at(3);
        std::vector<std::string> values { words.at(4) };
        std::string value;
        // A text may contain blanks, so it is cut from the unsplit rest by its quotes. HTML
        // escapes are undone only after that split, so that an escaped quote cannot end the text
        // early.
        if (kind == "text")
            value = StringUtils::UnescapeHtml(StringUtils::SplitIgnoreEscaped(rest, '"', true).at(0));
        else if (kind == "clickat")
            values = { words.at(4), words.at(5), words.at(6) };
        if (!registry->SaveUIEvent(first, element, kind, values, value))
            LogRefusal(Logging::ERROR, "App command \"UIEvent\" element type \"%s\" unknown!", kind);
        return;
    }
    // A passive connection skips this block and gets the same refusal as for a misspelt command.
    if (active) {
        if (command == "Enable") {
            registry->EnableApp(first);
            return;
        }
        if (command == "Disable") {
            registry->DisableApp(first);
            return;
        }
        if (command == "Remove") {
            registry->RemoveApp(first);
            return;
        }
        if (command == "Backup") {
            BackupAppAsync(first);
            return;
        }
        if (command == "SplitScreen") {
            // CRIEND counts as a word: "Demo SplitScreen true CRIEND" has four, so more than three
            // means that a value was given.
            if (words.size() > 3)
                registry->SetSplitScreen(first, StringUtils::ToLower(words.at(2)) == "true");
            SaveProjectConfig();
            return;
        }
    }
    LogRefusal(Logging::ERROR, "App command \"%s\" unknown!", command);
}

// Each app adds its name and the flags enabled, started and split screen, so an enabled app that
// is not running gives APP "Demo" 1 0 0. Without a registry the bare "APP List" is sent, so the
// client gets an answer either way.
void CRIServer::SendAppsList()
{
    std::string list = "APP List";
    if (const std::shared_ptr<ICRIAppRegistry> registry = Registry()) {
        for (const ICRIAppRegistry::AppEntry& app : registry->ListApps()) {
            list += " APP \"" + app.name + "\" ";
            list += std::string(app.enabled ? "1" : "0") + (app.started ? " 1" : " 0") + (app.splitScreen ? " 1" : " 0");
            for (const ICRIAppRegistry::Executable& executable : app.executables)
                list += " PROC \"" + Quoted(executable.fileName) + "\" " + (executable.started ? "1" : "0");
        }
    }
    SendToClient(list);
}

// Register goes first, so that the client knows the app before its UI arrives.
void CRIServer::PublishApp(const std::string& name, const std::string& configuration, const std::string& ui)
{
    SendToClient("APP " + name + " Register " + configuration);
    if (!ui.empty())
        SendToClient("APP " + name + " UIRegister " + ui);
}

void CRIServer::RegisterApp(const std::string& appName)
{
    std::string configuration;
    std::string ui;
    if (const std::shared_ptr<ICRIAppRegistry> registry = Registry())
        if (registry->GetAnnouncement(appName, configuration, ui))
            PublishApp(appName, configuration, ui);
}

void CRIServer::UnregisterApp(const std::string& appName)
{
    SendToClient("APP " + appName + " Unregister");
}

void CRIServer::PublishApps()
{
    const std::shared_ptr<ICRIAppRegistry> registry = Registry();
    if (!registry)
        return;
    registry->ForEachEnabledAnnouncement(
        [this](const std::string& name, const std::string& configuration, const std::string& ui) {
            PublishApp(name, configuration, ui);
        });
    // Comes last because a UIUpdate refers to elements that the client learns from UIRegister.
    PublishAppUIElements();
}

// Sends only what is new to this connection. Each element has two recorded times, one for its
// state and one for its visibility, and each is compared with the registry's separately, so
// repeated calls without a change send nothing.
void CRIServer::PublishAppUIElements()
{
    const std::shared_ptr<ICRIAppRegistry> registry = Registry();
    if (!registry)
        return;
    registry->ForEachEnabledUIElement([this](const std::string& app, const ICRIAppRegistry::UIElementView& element) {
        auto& times = m_SentUITimes[app];
        const auto found = times.find(element.name);
        const bool known = found != times.end();
        // Whether the element is known is settled before this line can create its entry; the
        // default times of a new entry could not be told from real ones that happen to be equal.
        auto& sent = known ? found->second : times[element.name];
        if (!known || sent.first < element.stateTime) {
            const std::string update = element.LastUpdateText();
            if (!update.empty())
                SendToClient("APP " + app + " UIUpdate " + update);
            // Recorded even if there was no text to send, so the element is left alone until its
            // time advances.
            sent.first = element.stateTime;
        }
        if (!known || sent.second < element.visibilityTime) {
            if (const std::optional<bool> visible = element.Visible())
                SendToClient("APP " + app + " UIUpdate " + element.name + " visible " + (*visible ? "true" : "false"));
            sent.second = element.visibilityTime;
        }
    });
}

// Returns without waiting for the result. The callbacks capture the weak reference and copies of
// the strings, never this, because the connection may close before the installation ends.
void CRIServer::InstallAppAsync(const std::string& archive, bool update)
{
    const std::shared_ptr<ICRIAppRegistry> registry = Registry();
    if (!registry)
        return;
    const std::weak_ptr<CRIServer> requester = Requester(this);
    const std::string word = update ? "Update" : "Install";
    registry->InstallAppAsync(
        archive, update,
        [requester, word] {
            Deliver(requester, "APP " + word + " success",
                    "CRI-Server: Got app installation success response but CRI server was closed");
        },
        [requester, word](const std::string& error) {
            Deliver(requester, "APP " + word + " failed " + error,
                    "CRI-Server: Got app installation failure response (" + error + ") but CRI server was closed");
        });
}

// Works like InstallAppAsync, but its answers carry the app's name, and on success the archive
// that the registry reports.
void CRIServer::BackupAppAsync(const std::string& name)
{
    const std::shared_ptr<ICRIAppRegistry> registry = Registry();
    if (!registry)
        return;
    const std::weak_ptr<CRIServer> requester = Requester(this);
    registry->BackupAppAsync(
        name,
        [requester, name](const std::string& archive) {
            Deliver(requester, "APP " + name + " Backup " + archive,
                    "CRI-Server: Got app backup success response but CRI server was closed");
        },
        [requester, name](const std::string& error) {
            Deliver(requester, "APP " + name + " Backup failed " + error,
                    "CRI-Server: Got app backup failure response (" + error + ") but CRI server was closed");
        });
}

} // namespace Velkor
