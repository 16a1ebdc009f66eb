/*
 * Turns the registry's enabled apps into project file entries, passing each one straight on
 * without keeping a list.
 */
#include "apps/ProjectAppList.h"

#include "apps/AppManager.h"

namespace Velkor::Apps {

void ProjectAppList::ForEachEnabledApp(const std::function<void(const AppEntry&)>& function)
{
    m_Registry.ForEachProjectEnabledApp([&function](const std::shared_ptr<App>& app) {
        function(AppEntry{app->GetName(), true, app->IsSplitScreen()});
    });
}

} // namespace Velkor::Apps
