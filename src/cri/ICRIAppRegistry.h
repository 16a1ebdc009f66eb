#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace Velkor {

// What the CRI server asks of the app registry, which lies above it: the app
// step of the start-up installs an implementation on the server manager.
// Every operation may be called from any thread unless noted; none is for the
// control cycle.
class ICRIAppRegistry {
public:
    struct Executable {
        std::string fileName; // the last component of its path
        bool started;
    };
    // One loaded app as the app list shows it.
    struct AppEntry {
        std::string name;
        bool enabled;
        bool started;
        bool splitScreen;
        std::vector<Executable> executables; // in the order of their full paths
    };
    // One cached UI element of an enabled app, seen during ForEachEnabledUIElement.
    class UIElementView {
    public:
        virtual ~UIElementView() = default;
        // The element's last update as its CRI text ("<name> <kind> <value>"); empty without one.
        virtual std::string LastUpdateText() const = 0;
        // The element's current visibility, when its state carries one.
        virtual std::optional<bool> Visible() const = 0;

        std::string name;
        std::int64_t stateTime = 0;      // steady-clock counts
        std::int64_t visibilityTime = 0;
    };
    using ElementVisitor = std::function<void(const std::string& app, const UIElementView& element)>;
    using AnnouncementVisitor =
        std::function<void(const std::string& app, const std::string& configuration, const std::string& ui)>;

    virtual ~ICRIAppRegistry() = default;

    // The loaded apps in name order.
    virtual std::vector<AppEntry> ListApps() = 0;
    virtual bool HasApp(const std::string& name) = 0;
    // The announcement texts of the app ("vkapp.xml" whole, the printed UI
    // definition, empty without one) when it is loaded and enabled; false
    // otherwise. Throws std::runtime_error when "vkapp.xml" cannot be read.
    virtual bool GetAnnouncement(const std::string& name, std::string& configuration, std::string& ui) = 0;
    // The same for every enabled app, in name order.
    virtual void ForEachEnabledAnnouncement(const AnnouncementVisitor& visit) = 0;
    // Every cached UI element of every enabled app (name orders), visited
    // holding the registry lock and the app's UI lock: visit only queues.
    virtual void ForEachEnabledUIElement(const ElementVisitor& visit) = 0;
    // Saves a client's UI event on the app: kind "text" takes text, "number"
    // values[0], "click" and "toggle" values[0] ("true" in any case), "clickat"
    // values[0] to [2]. False (nothing saved) for any other kind. The caller
    // passes the values the kind needs.
    virtual bool SaveUIEvent(const std::string& app, const std::string& element, const std::string& kind,
                             const std::vector<std::string>& values, const std::string& text) = 0;
    virtual void EnableApp(const std::string& name) = 0;
    virtual void DisableApp(const std::string& name) = 0;
    virtual void RemoveApp(const std::string& name) = 0;
    virtual void SetSplitScreen(const std::string& name, bool splitScreen) = 0;
    // Run on a thread of the registry; exactly one callback, on that thread.
    virtual void InstallAppAsync(const std::string& archive, bool update, std::function<void()> success,
                                 std::function<void(const std::string&)> error) = 0;
    // success gets the archive's path relative to "Data".
    virtual void BackupAppAsync(const std::string& name, std::function<void(const std::string&)> success,
                                std::function<void(const std::string&)> error) = 0;
};

} // namespace Velkor
