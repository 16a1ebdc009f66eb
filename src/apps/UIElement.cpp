/*
 * Keeps an element's live state as a protobuf message and mirrors updates into its XML. The
 * constructor picks one case of the state oneof from the XML element's name, and that case then
 * decides which update step ApplyUpdate runs. Each step either refuses the update's state or
 * copies or converts it into the current state, while the last update is stored as received.
 * ApplyUpdateToXml is a separate pass that reads only the kind and the update, so it learns
 * through a parameter whether the state was accepted.
 */
#include "apps/UIElement.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <vector>

#include "apps/UIXml.h"
#include "foundation/Base64.h"
#include "foundation/Log.h"
#include "foundation/ParseInteger.h"

namespace Velkor::Apps {

namespace {

using State = velkorapp::AppUIElement_AppUIState;

// The type word of a state kind in log lines.
const char* KindWord(State::StateCase kind)
{
    // The words name the state, not the XML kind: a "combobox" is logged as "dropdown" and a
    // "text" as "textfield". ApplyUpdate logs only for elements that have a state, so the empty
    // default is not reached from there.
    switch (kind) {
    case State::kButtonState:
        return "button";
    case State::kCheckboxState:
        return "checkbox";
    case State::kDropdownState:
        return "dropdown";
    case State::kTextfieldState:
        return "textfield";
    case State::kNumberfieldState:
        return "numberfield";
    case State::kImageState:
        return "image";
    default:
        return "";
    }
}

// The "value" attribute text of an update's state.
std::string ValueText(const velkorapp::AppUIElement& update)
{
    const State& state = update.state();
    // The case is that of the update, not of the element. A number sent to a "textbox" is
    // therefore formatted here by NumberText, giving the same text that UpdateTextfield stores in
    // the live state.
    switch (state.state_case()) {
    case State::kCheckboxState:
        // Any checkbox value other than CHECKED is written as "false".
        return state.checkbox_state() == velkorapp::CHECKED ? "true" : "false";
    case State::kDropdownState:
        return state.dropdown_state().selected_option();
    case State::kTextfieldState:
        return state.textfield_state().current_text();
    case State::kNumberfieldState:
        return UIElement::NumberText(state.numberfield_state().current_number());
    case State::kImageState: {
        if (!state.image_state().has_image_data())
            return {};
        const std::string& data = state.image_state().image_data().data();
        return Base64::Encode(data.data(), static_cast<unsigned int>(data.size()));
    }
    default:
        return {};
    }
}

std::string AttributeText(const tinyxml2::XMLElement& element, const char* name)
{
    // Attribute() returns null for an absent attribute, which must not reach std::string. Absent
    // and empty look the same to the caller, so code that must tell them apart tests Attribute()
    // itself.
    const char* text = element.Attribute(name);
    return text != nullptr ? text : "";
}

// An image size: a whole decimal number of the uint32 range; 0 when absent
// or anything else ("-4", "3.7").
std::uint32_t PixelCount(const tinyxml2::XMLElement& element, const char* name)
{
    std::uint32_t count = 0;
    if (StringUtils::QueryIntegerAttribute(element, name, count) != StringUtils::IntegerRead::Read)
        return 0;
    return count;
}

} // namespace

UIElement::UIElement(const tinyxml2::XMLElement& element) : m_Kind(element.Name())
{
    if (const char* name = element.Attribute("name"))
        m_CurrentState.set_element_name(name);
    // Without the attribute the visibility stays unset rather than defaulting, so the first update
    // that carries one counts as a change in ApplyUpdate, whatever its value.
    if (const char* visible = element.Attribute("visible"))
        m_CurrentState.set_is_visible(ParseBool(visible, true));

    State& state = *m_CurrentState.mutable_state();
    if (m_Kind == "button") {
        state.set_button_state(velkorapp::NOT_CLICKED);
    } else if (m_Kind == "checkbox" || m_Kind == "toggle") {
        state.set_checkbox_state(ParseBool(element.Attribute("value"), false) ? velkorapp::CHECKED
                                                                              : velkorapp::UNCHECKED);
    } else if (m_Kind == "combobox") {
        velkorapp::DropdownState& dropdown = *state.mutable_dropdown_state();
        dropdown.set_selected_option(AttributeText(element, "value"));
        for (const tinyxml2::XMLElement* item = element.FirstChildElement("item"); item != nullptr;
             item = item->NextSiblingElement("item"))
            if (const char* text = item->GetText())
                dropdown.add_options(text);
    } else if (m_Kind == "textbox") {
        state.mutable_textfield_state()->set_current_text(AttributeText(element, "value"));
    } else if (m_Kind == "text") {
        // The label stands in only when "value" is absent; value="" keeps the text empty.
        const char* value = element.Attribute("value");
        state.mutable_textfield_state()->set_current_text(value != nullptr ? value : AttributeText(element, "label"));
    } else if (m_Kind == "numberbox") {
        const char* value = element.Attribute("value");
        // strtod reads the leading number and ignores the rest: "12px" gives 12, and "abc" gives
        // 0.
        state.mutable_numberfield_state()->set_current_number(value != nullptr ? std::strtod(value, nullptr) : 0.0);
    } else if (m_Kind == "image") {
        // The mutable calls create the picture message, so has_image_data() is true for an image
        // element even when its XML has no "value".
        velkorapp::ImageState_ImageData& image = *state.mutable_image_state()->mutable_image_data();
        image.set_encoding(velkorapp::ImageState_ImageData::JPEG);
        image.set_width(PixelCount(element, "width"));
        image.set_height(PixelCount(element, "height"));
        const std::vector<unsigned char> data = Base64::Decode(AttributeText(element, "value"));
        image.set_data(std::string(data.begin(), data.end()));
    } else {
        // mutable_state() above has already created the state message; clearing it leaves an
        // element of another kind with no state at all, which makes ApplyUpdate skip the steps.
        m_CurrentState.clear_state();
    }
}

bool UIElement::HasState(const velkorapp::AppUIElement& update)
{
    return update.state().state_case() != State::STATE_NOT_SET;
}

std::string UIElement::NumberText(double number)
{
    // "%g" needs at most 13 characters for a finite double, as in "-1.79769e+308", so the buffer
    // has room. Examples: 3.0 gives "3", 1234567.0 gives "1.23457e+06".
    char text[32];
    std::snprintf(text, sizeof text, "%g", number);
    return text;
}

bool UIElement::ApplyUpdate(const velkorapp::AppUIElement& update)
{
    bool accepted = true;
    const State::StateCase kind = m_CurrentState.state().state_case();
    // An update's state for an element without one is ignored, not refused: accepted stays true
    // and neither the last update nor the state time changes.
    if (HasState(update) && kind != State::STATE_NOT_SET) {
        switch (kind) {
        case State::kButtonState:
            accepted = UpdateButton(update);
            break;
        case State::kCheckboxState:
            accepted = UpdateCheckbox(update);
            break;
        case State::kDropdownState:
            accepted = UpdateDropdown(update);
            break;
        case State::kTextfieldState:
            accepted = UpdateTextfield(update);
            break;
        case State::kNumberfieldState:
            accepted = UpdateNumberfield(update);
            break;
        default:
            // Only the image case is left here: the constructor sets one of six cases, five are
            // handled above, and the unset case is excluded by the condition.
            accepted = UpdateImage(update);
            break;
        }
        if (accepted) {
            // The update is kept as received, before conversion: after number 2.5 is sent to a
            // text field, the current state holds the text "2.5" and the last update still holds
            // the number.
            m_LastUpdate = update;
            m_StateTime = Clock::now();
        } else {
            // A refused state is neither kept nor passed on as the last update.
            Log::instance()->addInternal(Logging::ERROR,
                                         "Invalid update for app UI element of type \"%s\" in app \"%s\"",
                                         KindWord(kind), m_CurrentState.element_name());
        }
    }
    // Visibility is handled apart from the state, so it is applied even when the state was
    // refused. Repeating the current value does not move the visibility time.
    if (update.has_is_visible() &&
        (!m_CurrentState.has_is_visible() || m_CurrentState.is_visible() != update.is_visible())) {
        m_CurrentState.set_is_visible(update.is_visible());
        m_VisibilityTime = Clock::now();
    }
    return accepted;
}

bool UIElement::UpdateButton(const velkorapp::AppUIElement& update)
{
    if (!update.state().has_button_state())
        return false;
    m_CurrentState.mutable_state()->set_button_state(update.state().button_state());
    return true;
}

bool UIElement::UpdateCheckbox(const velkorapp::AppUIElement& update)
{
    if (!update.state().has_checkbox_state())
        return false;
    m_CurrentState.mutable_state()->set_checkbox_state(update.state().checkbox_state());
    return true;
}

bool UIElement::UpdateDropdown(const velkorapp::AppUIElement& update)
{
    // Relies on the dispatch in ApplyUpdate: mutable_dropdown_state() selects that oneof case, so
    // on an element of another kind it would replace the state even if the update is then refused.
    velkorapp::DropdownState& dropdown = *m_CurrentState.mutable_state()->mutable_dropdown_state();
    if (update.state().has_dropdown_state()) {
        // Replaces the whole message, options included; an update that carries only a selection
        // leaves the list empty.
        dropdown = update.state().dropdown_state();
        return true;
    }
    if (update.state().has_textfield_state()) {
        // A text selects the option of exactly that text, or nothing.
        const std::string& text = update.state().textfield_state().current_text();
        const bool known =
            std::find(dropdown.options().begin(), dropdown.options().end(), text) != dropdown.options().end();
        // An unknown text still counts as accepted. With options "A" and "B", the text "b" clears
        // the selection and the step returns true.
        dropdown.set_selected_option(known ? text : std::string());
        return true;
    }
    return false;
}

bool UIElement::UpdateTextfield(const velkorapp::AppUIElement& update)
{
    velkorapp::TextfieldState& textfield = *m_CurrentState.mutable_state()->mutable_textfield_state();
    if (update.state().has_textfield_state()) {
        textfield = update.state().textfield_state();
        return true;
    }
    if (update.state().has_numberfield_state()) {
        // The conversion goes one way: a text field takes a number as text, but UpdateNumberfield
        // refuses a text.
        textfield.set_current_text(NumberText(update.state().numberfield_state().current_number()));
        return true;
    }
    return false;
}

bool UIElement::UpdateNumberfield(const velkorapp::AppUIElement& update)
{
    if (!update.state().has_numberfield_state())
        return false;
    *m_CurrentState.mutable_state()->mutable_numberfield_state() = update.state().numberfield_state();
    return true;
}

bool UIElement::UpdateImage(const velkorapp::AppUIElement& update)
{
    if (!update.state().has_image_state())
        return false;
    const velkorapp::ImageState& received = update.state().image_state();
    velkorapp::ImageState& image = *m_CurrentState.mutable_state()->mutable_image_state();
    // Picture and click time are merged separately, so an update with only a click keeps the
    // current picture, and one with only a picture keeps the last click time.
    if (received.has_image_data())
        *image.mutable_image_data() = received.image_data();
    if (received.has_clicked_at())
        *image.mutable_clicked_at() = received.clicked_at();
    return true;
}

void UIElement::ApplyUpdateToXml(const velkorapp::AppUIElement& update, tinyxml2::XMLDocument& doc,
                                 std::deque<tinyxml2::XMLElement*> elements, bool stateAccepted) const
{
    try {
        if (elements.empty())
            return;
        if (!m_Kind.empty() && HasState(update)) {
            // Narrows the method's own copy of the list, so the caller's deque is untouched. The
            // visibility step below uses the narrowed list too; an update without a state reaches
            // the elements of every kind.
            std::erase_if(elements, [this](const tinyxml2::XMLElement* element) { return m_Kind != element->Name(); });
            const State& state = update.state();
            // An image update without picture data has an empty value text, and writing it would
            // wipe the picture in the XML.
            const bool writeValue =
                stateAccepted && m_Kind != "button" && (m_Kind != "image" || state.image_state().has_image_data());
            if (writeValue) {
                const std::string value = ValueText(update);
                for (tinyxml2::XMLElement* element : elements) {
                    element->SetAttribute("value", value.c_str());
                    if (m_Kind == "dropdown" && state.has_dropdown_state()) {
                        // The old items go first, so the new options replace them instead of being
                        // appended. New nodes must come from doc, because tinyxml2 links only
                        // nodes of the same document.
                        element->DeleteChildren();
                        for (const std::string& option : state.dropdown_state().options()) {
                            tinyxml2::XMLElement* item = doc.NewElement("item");
                            item->SetText(option.c_str());
                            element->InsertEndChild(item);
                        }
                    }
                }
            }
        }
        // Outside the state block, so visibility is written even when the state was refused or
        // absent.
        if (update.has_is_visible())
            for (tinyxml2::XMLElement* element : elements)
                element->SetAttribute("visible", update.is_visible() ? "true" : "false");
    } catch (const std::exception&) {
        Log::instance()->addInternal(
            Logging::DEBUG,
            "AppManager: update of UI element \"%s\" XML requested but element was not found in definition",
            update.element_name());
    }
}

} // namespace Velkor::Apps
