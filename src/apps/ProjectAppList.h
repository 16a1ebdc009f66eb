#pragma once

#include <functional>

#include "master/IAppManager.h"

namespace Velkor::Apps {

class AppManager;

// What the project manager lists in the project file's "Apps" section: the
// loaded apps that a user enabled and did not disable or unload since, with
// "Enabled" true and their split-screen flag. Stopping the apps (the shutdown
// does so before it saves) keeps them listed. Over a registry that outlives it.
class ProjectAppList : public IAppManager {
public:
    explicit ProjectAppList(AppManager& registry) : m_Registry(registry) {}

    // Name order, under the registry lock: function must not call into the registry.
    void ForEachEnabledApp(const std::function<void(const AppEntry&)>& function) override;

private:
    AppManager& m_Registry;
};

} // namespace Velkor::Apps
