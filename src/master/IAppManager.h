#pragma once

#include <functional>
#include <string>

namespace Velkor::Apps {

// An app as the project file lists it.
struct AppEntry {
    std::string name;
    bool enabled = false;
    bool splitscreen = false; // shown beside the programming view in the PC client
};

// What the project manager needs of the app manager: the apps to list in the
// project file. The app registry implements it; until it is installed the
// project manager lists the enabled apps it read (AppManagerStandIn).
class IAppManager {
public:
    virtual ~IAppManager() = default;

    // Calls function once for each loaded app that the project enables (a
    // user enabled it and neither disabled nor unloaded it since; stopping the
    // apps at shutdown keeps it), in the app manager's order (by app name),
    // under the app manager's lock: function must not call back into the app
    // manager.
    virtual void ForEachEnabledApp(const std::function<void(const AppEntry&)>& function) = 0;
};

} // namespace Velkor::Apps
