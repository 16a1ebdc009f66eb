#pragma once

#include <functional>
#include <vector>

#include "master/IAppManager.h"

namespace Velkor::Apps {

// Stands in for the app manager while none is installed: lists the enabled
// entries of the app table it is built from (the project's own, as read), in
// the given order. A value; not shared between threads.
class AppManagerStandIn : public IAppManager {
public:
    explicit AppManagerStandIn(std::vector<AppEntry> apps);

    void ForEachEnabledApp(const std::function<void(const AppEntry&)>& function) override;

private:
    std::vector<AppEntry> m_apps;
};

} // namespace Velkor::Apps
