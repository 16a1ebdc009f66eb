#pragma once

#include "cri/ICRIAppRegistry.h"

namespace Velkor::Apps {

class AppManager;

// The app registry as the CRI server sees it: the start-up's app step
// installs one on the server manager. Holds the registry by reference (the
// process's registry is never destroyed). Any thread.
class CRIAppRegistryAdapter : public ICRIAppRegistry {
public:
    explicit CRIAppRegistryAdapter(AppManager& registry) : m_Registry(registry) {}

    std::vector<AppEntry> ListApps() override;
    bool HasApp(const std::string& name) override;
    bool GetAnnouncement(const std::string& name, std::string& configuration, std::string& ui) override;
    void ForEachEnabledAnnouncement(const AnnouncementVisitor& visit) override;
    void ForEachEnabledUIElement(const ElementVisitor& visit) override;
    // "number" and the coordinates of "clickat" read with strtod; a value
    // that is no number, or is not finite, counts as 0.
    bool SaveUIEvent(const std::string& app, const std::string& element, const std::string& kind,
                     const std::vector<std::string>& values, const std::string& text) override;
    void EnableApp(const std::string& name) override;
    void DisableApp(const std::string& name) override;
    void RemoveApp(const std::string& name) override;
    void SetSplitScreen(const std::string& name, bool splitScreen) override;
    void InstallAppAsync(const std::string& archive, bool update, std::function<void()> success,
                         std::function<void(const std::string&)> error) override;
    void BackupAppAsync(const std::string& name, std::function<void(const std::string&)> success,
                        std::function<void(const std::string&)> error) override;

private:
    AppManager& m_Registry;
};

} // namespace Velkor::Apps
