#pragma once

#include <chrono>
#include <deque>
#include <string>

#include <tinyxml2.h>

#include "velkorapp.pb.h"

namespace Velkor::Apps {

// One element of an app's "ui.xml" with its live state: built from its XML
// element on its first change, then changed by every update that an app or a
// client makes. A plain value; the app's UI lock guards it.
//
// Kinds (XML element names) and the state they get: "button" a button,
// "checkbox" and "toggle" a checkbox, "combobox" a drop-down list, "textbox"
// and "text" a text field, "numberbox" a number field, "image" a picture; any
// other kind has no state.
class UIElement {
public:
    using Clock = std::chrono::steady_clock;

    // Reads "name", "visible" and the attributes and children of its kind.
    explicit UIElement(const tinyxml2::XMLElement& element);

    // Applies an update. Its state, when the element has one, goes through the
    // step of the element's kind; an accepted state becomes the last update and
    // stamps the state time, a state of a kind the element does not take is
    // refused with an ERROR line and changes nothing. A visibility that differs
    // from the current one is taken and stamps the visibility time. Returns
    // false only when the state was refused.
    bool ApplyUpdate(const velkorapp::AppUIElement& update);

    // Writes an update into the XML elements of its name (elements, from
    // QueryXmlUIElements): "value" of the elements of this element's kind
    // (never of a "button"; of an "image" only with a picture; skipped when
    // stateAccepted is false), the "item" children of a "dropdown" for new
    // options, and "visible" of the elements kept. doc is the elements' document.
    void ApplyUpdateToXml(const velkorapp::AppUIElement& update, tinyxml2::XMLDocument& doc,
                          std::deque<tinyxml2::XMLElement*> elements, bool stateAccepted = true) const;

    // The steps of ApplyUpdate by the kind of the element's state: true when
    // the update's state is one the element takes (and is now applied).
    bool UpdateButton(const velkorapp::AppUIElement& update);
    bool UpdateCheckbox(const velkorapp::AppUIElement& update);
    bool UpdateDropdown(const velkorapp::AppUIElement& update);
    bool UpdateTextfield(const velkorapp::AppUIElement& update);
    bool UpdateNumberfield(const velkorapp::AppUIElement& update);
    bool UpdateImage(const velkorapp::AppUIElement& update);

    // Name, state and visibility as they stand now.
    const velkorapp::AppUIElement& GetCurrentState() const { return m_CurrentState; }
    // The last accepted update with a state, as received; empty before the first.
    const velkorapp::AppUIElement& GetLastUpdate() const { return m_LastUpdate; }
    bool HasLastUpdate() const { return HasState(m_LastUpdate); }
    // When the last update was stored; the clock's epoch before the first.
    Clock::time_point GetStateTime() const { return m_StateTime; }
    // When the visibility last changed; the clock's epoch before the first change.
    Clock::time_point GetVisibilityTime() const { return m_VisibilityTime; }
    const std::string& GetKind() const { return m_Kind; }

    // The update carries a state of some kind.
    static bool HasState(const velkorapp::AppUIElement& update);
    // A number as the UI shows it: printf "%g" (6 significant digits).
    static std::string NumberText(double number);

private:
    velkorapp::AppUIElement m_CurrentState;
    velkorapp::AppUIElement m_LastUpdate;
    Clock::time_point m_StateTime{};
    Clock::time_point m_VisibilityTime{};
    std::string m_Kind;
};

} // namespace Velkor::Apps
