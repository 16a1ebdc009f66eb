/*
 * Translates between the registry's app objects, with their protobuf messages, and the plain
 * strings, flags and numbers the CRI server works with. Queries look an app up by name or walk the
 * registry and convert what they find inside the walk. A UI event goes the other way: it is built
 * into one element update and handed to the app it names. Switching, removal, installation and
 * backup are passed straight on, the callbacks of the last two reshaped to the CRI side's
 * signatures.
 */
#include "apps/CRIAppRegistryAdapter.h"

#include <cmath>
#include <cstdlib>
#include <filesystem>

#include "apps/AppManager.h"
#include "apps/GrpcUtils.h"
#include "foundation/StringUtils.h"

namespace Velkor::Apps {

namespace {

// A number as strtod reads the word's beginning; 0 for none or a value that is not finite.
double Number(const std::string& word)
{
    // "12.5mm" gives 12.5 and "abc" gives 0. "inf", "nan" and an overflowing "1e999" are parsed,
    // but the check below turns them into 0. The decimal sign is that of the process's C locale.
    const double value = std::strtod(word.c_str(), nullptr);
    return std::isfinite(value) ? value : 0.0;
}

bool IsTrue(const std::string& word) { return StringUtils::ToLower(word) == "true"; }

// Raw ticks of the clock's own period: fit for telling which of two times is later, not to be
// taken for milliseconds.
std::int64_t Count(UIElement::Clock::time_point time) { return time.time_since_epoch().count(); }

// One saved element as the CRI server reads it.
class ElementView : public ICRIAppRegistry::UIElementView {
public:
    // Only the name and the two times are copied here; the other values are read from the element
    // when asked for.
    explicit ElementView(const UIElement& element) : m_Element(element)
    {
        name = element.GetCurrentState().element_name();
        stateTime = Count(element.GetStateTime());
        visibilityTime = Count(element.GetVisibilityTime());
    }
    std::string LastUpdateText() const override
    {
        return m_Element.HasLastUpdate() ? Utils::grpc_to_cri_msg(m_Element.GetLastUpdate()) : std::string();
    }
    std::optional<bool> Visible() const override
    {
        // An element that never had its visibility set gives nullopt, which a caller can tell from
        // one explicitly set to false.
        const velkorapp::AppUIElement& state = m_Element.GetCurrentState();
        return state.has_is_visible() ? std::optional<bool>(state.is_visible()) : std::nullopt;
    }

private:
    // Not owned: a view is valid only as long as the element it was made from.
    const UIElement& m_Element;
};

} // namespace

std::vector<ICRIAppRegistry::AppEntry> CRIAppRegistryAdapter::ListApps()
{
    std::vector<AppEntry> entries;
    m_Registry.ForEachApp([&](const std::shared_ptr<App>& app) {
        // An app one of whose executables cannot be spawned is not shown running.
        AppEntry entry { app->GetName(), app->GetRunFlag(), app->IsRunning() && !app->CannotStart(),
                         app->IsSplitScreen(), {} };
        // Only the last path component is passed on: "/apps/demo/bin/run" is listed as "run".
        for (const App::ExecutableState& executable : app->GetExecutableStates())
            entry.executables.push_back({ std::filesystem::path(executable.path).filename().string(), executable.started });
        entries.push_back(std::move(entry));
    });
    return entries;
}

// The run flag is not looked at here, unlike in GetAnnouncement, which answers false for a
// disabled app.
bool CRIAppRegistryAdapter::HasApp(const std::string& name) { return m_Registry.GetApp(name) != nullptr; }

bool CRIAppRegistryAdapter::GetAnnouncement(const std::string& name, std::string& configuration, std::string& ui)
{
    // The shared pointer keeps the app alive while its two texts are read. When the answer is
    // false, both output strings are left as they were.
    const std::shared_ptr<App> app = m_Registry.GetApp(name);
    if (!app || !app->GetRunFlag())
        return false;
    configuration = app->GetConfigurationXml();
    ui = app->GetXmlUIDefinition();
    return true;
}

void CRIAppRegistryAdapter::ForEachEnabledAnnouncement(const AnnouncementVisitor& visit)
{
    m_Registry.ForEachEnabledApp([&](const std::shared_ptr<App>& app) {
        visit(app->GetName(), app->GetConfigurationXml(), app->GetXmlUIDefinition());
    });
}

void CRIAppRegistryAdapter::ForEachEnabledUIElement(const ElementVisitor& visit)
{
    m_Registry.ForEachEnabledApp([&](const std::shared_ptr<App>& app) {
        // The view is a temporary that ends with the visitor's call, so a visitor must copy what
        // it wants to keep.
        app->ForEachSavedUIElement(
            [&](const std::string&, const UIElement& element) { visit(app->GetName(), ElementView(element)); });
    });
}

bool CRIAppRegistryAdapter::SaveUIEvent(const std::string& appName, const std::string& element,
                                        const std::string& kind, const std::vector<std::string>& values,
                                        const std::string& text)
{
    velkorapp::AppUIElement update;
    update.set_element_name(element);
    auto* state = update.mutable_state();
    // Without values the word is empty, so "number" sets 0 and "click" and "toggle" set the off
    // state.
    const std::string first = values.empty() ? std::string() : values.front();
    if (kind == "text") {
        state->mutable_textfield_state()->set_current_text(text);
    } else if (kind == "number") {
        state->mutable_numberfield_state()->set_current_number(Number(first));
    } else if (kind == "click") {
        state->set_button_state(IsTrue(first) ? velkorapp::CLICKED : velkorapp::NOT_CLICKED);
    } else if (kind == "toggle") {
        // "clickat" needs three values: "true", "10", "20" is a click at x 10, y 20. With fewer it
        // falls through to the refusal below, as an unknown kind does.
        state->set_checkbox_state(IsTrue(first) ? velkorapp::CHECKED : velkorapp::UNCHECKED);
    } else if (kind == "clickat" && values.size() >= 3) {
        auto* clicked = state->mutable_image_state()->mutable_clicked_at();
        clicked->set_is_clicked(IsTrue(first) ? velkorapp::CLICKED : velkorapp::NOT_CLICKED);
        clicked->set_x(Number(values[1]));
        clicked->set_y(Number(values[2]));
    } else {
        return false;
    }
    // The result tells whether the event was understood, not whether it reached an app: with no
    // app of that name the update is dropped and the answer is still true.
    if (const std::shared_ptr<App> app = m_Registry.GetApp(appName))
        app->SaveUIChange(update);
    return true;
}

void CRIAppRegistryAdapter::EnableApp(const std::string& name) { m_Registry.EnableApp(name); }

void CRIAppRegistryAdapter::DisableApp(const std::string& name) { m_Registry.DisableApp(name); }

void CRIAppRegistryAdapter::RemoveApp(const std::string& name) { m_Registry.RemoveApp(name); }

void CRIAppRegistryAdapter::SetSplitScreen(const std::string& name, bool splitScreen)
{
    m_Registry.SetSplitScreen(name, splitScreen);
}

void CRIAppRegistryAdapter::InstallAppAsync(const std::string& archive, bool update, std::function<void()> success,
                                            std::function<void(const std::string&)> error)
{
    // The callbacks are moved into what the registry gets, since they may be called after this
    // method has returned. The registry's error callback has two arguments, of which only the text
    // is passed on.
    m_Registry.InstallAppAsync(archive, std::move(success),
                               [error = std::move(error)](const std::string&, const std::string& text) { error(text); },
                               update);
}

void CRIAppRegistryAdapter::BackupAppAsync(const std::string& name, std::function<void(const std::string&)> success,
                                           std::function<void(const std::string&)> error)
{
    m_Registry.BackupAppAsync(
        name, [success = std::move(success)](const std::string&, const std::string& path) { success(path); },
        [error = std::move(error)](const std::string&, const std::string& text) { error(text); });
}

} // namespace Velkor::Apps
