/*
 * Keeps its own table and walks it in order on each call, passing every enabled entry to the
 * callback by reference.
 */
#include "master/AppManagerStandIn.h"

#include <utility>

namespace Velkor::Apps {

AppManagerStandIn::AppManagerStandIn(std::vector<AppEntry> apps) : m_apps(std::move(apps)) {}

void AppManagerStandIn::ForEachEnabledApp(const std::function<void(const AppEntry&)>& function)
{
    for (const AppEntry& app : m_apps)
        if (app.enabled)
            function(app);
}

} // namespace Velkor::Apps
