// UI elements of an app's "ui.xml": building, updates, writing into the document, search.

#include "apps/UIElement.h"

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <tinyxml2.h>

#include "AppTestSupport.h"
#include "apps/UIXml.h"
#include "support/LogCapture.h"

using Velkor::Apps::QueryXmlUIElements;
using Velkor::Apps::UIElement;
using namespace AppTest;
namespace Logging = Velkor::Logging;

namespace {

// A document parsed the way the registry builds it.
std::shared_ptr<tinyxml2::XMLDocument> Document(const std::string& xml)
{
    // Entities are decoded and white space inside text is kept. A parse error is reported with the
    // XML, but the test goes on.
    auto doc = std::make_shared<tinyxml2::XMLDocument>(true, tinyxml2::PRESERVE_WHITESPACE);
    EXPECT_EQ(doc->Parse(xml.c_str()), tinyxml2::XML_SUCCESS) << xml;
    return doc;
}

// The first element of that name in the document.
UIElement Build(const std::shared_ptr<tinyxml2::XMLDocument>& doc, const std::string& name)
{
    // First means first in search order, which visits last children first: among siblings of the
    // same name this is the last one. The name has to occur in the document, as front() needs at
    // least one hit.
    const auto found = QueryXmlUIElements(doc, name);
    EXPECT_FALSE(found.empty()) << name;
    return UIElement(*found.front());
}

// Applies an update to the element and to every XML element of its name, as the app does.
bool Apply(UIElement& element, const velkorapp::AppUIElement& update, const std::shared_ptr<tinyxml2::XMLDocument>& doc)
{
    // The element comes first because its verdict steers the writing: a refused state leaves
    // "value" alone, while a visibility in the same update is written either way.
    const bool accepted = element.ApplyUpdate(update);
    element.ApplyUpdateToXml(update, *doc, QueryXmlUIElements(doc, update.element_name()), accepted);
    return accepted;
}

// The "value" attributes of the XML elements of that name, in search order ("-" when absent).
std::vector<std::string> Values(const std::shared_ptr<tinyxml2::XMLDocument>& doc, const std::string& name,
                                const char* attribute = "value")
{
    std::vector<std::string> values;
    for (const tinyxml2::XMLElement* element : QueryXmlUIElements(doc, name)) {
        // The "-" keeps a missing attribute apart from an empty one, which comes back as "".
        const char* value = element->Attribute(attribute);
        values.push_back(value != nullptr ? value : "-");
    }
    return values;
}

// Most rows carry an edge case: odd spellings of true and false, a label with and without a value,
// an empty item, and a number with trailing letters, without digits or missing.
const char* const UI = R"(<ui>
  <toggle name="t1" value="TRUE" visible="yes"/>
  <toggle name="t2" value="1" visible="False"/>
  <checkbox name="c"/>
  <text name="label_only" label="Speed"/>
  <text name="both" label="Speed" value="fast"/>
  <textbox name="box" label="Speed"/>
  <combobox name="combo" value="Slow"><item>Fast</item><item/><item>Slow</item></combobox>
  <numberbox name="n1" value="12.5abc"/>
  <numberbox name="n2" value="abc"/>
  <numberbox name="n3"/>
  <image name="img" width="640" height="480" value="YWJj"/>
  <label name="lab" value="x"/>
  <button name="b" visible="true"/>
</ui>)";

} // namespace

// Builds each element from the XML alone and compares its whole state as text, so a field that
// should be unset shows up as a difference as well.
TEST(UIElement, BuildsTheStateOfEachKind)
{
    const auto doc = Document(UI);
    // Neither "1" nor "yes" is read as true or false, so the default applies: t2 ends up unchecked
    // and t1 visible. A "text" without value shows its label, a "textbox" doesn't. The empty item
    // is no option. "12.5abc" gives its leading 12.5, while "abc" leaves the number unset. A
    // "label" has no state at all.
    const struct {
        const char* name;
        std::string state; // the current state, in protobuf text form
    } cases[] = {
        {"t1", R"(element_name: "t1" state { checkbox_state: CHECKED } is_visible: true)"},
        {"t2", R"(element_name: "t2" state { checkbox_state: UNCHECKED } is_visible: false)"},
        {"c", R"(element_name: "c" state { checkbox_state: UNCHECKED })"},
        {"label_only", R"(element_name: "label_only" state { textfield_state { current_text: "Speed" } })"},
        {"both", R"(element_name: "both" state { textfield_state { current_text: "fast" } })"},
        {"box", R"(element_name: "box" state { textfield_state { } })"},
        {"combo",
         R"(element_name: "combo" state { dropdown_state { options: "Fast" options: "Slow" selected_option: "Slow" } })"},
        {"n1", R"(element_name: "n1" state { numberfield_state { current_number: 12.5 } })"},
        {"n2", R"(element_name: "n2" state { numberfield_state { } })"},
        {"n3", R"(element_name: "n3" state { numberfield_state { } })"},
        {"img", R"(element_name: "img" state { image_state { image_data { data: "abc" width: 640 height: 480 } } })"},
        {"lab", R"(element_name: "lab")"},
        {"b", R"(element_name: "b" state { button_state: NOT_CLICKED } is_visible: true)"},
    };
    for (const auto& c : cases) {
        const UIElement element = Build(doc, c.name);
        EXPECT_EQ(element.GetCurrentState().ShortDebugString(), c.state) << c.name;
        // The XML counts as no update: there is no last update, and the state time stays at the
        // clock's zero value.
        EXPECT_FALSE(element.HasLastUpdate()) << c.name;
        EXPECT_EQ(element.GetStateTime(), UIElement::Clock::time_point{}) << c.name;
    }
    const UIElement image = Build(doc, "img");
    EXPECT_EQ(image.GetKind(), "image");
    EXPECT_TRUE(image.GetCurrentState().state().image_state().has_image_data());
    // The expected text above shows no encoding, so it is checked separately.
    EXPECT_EQ(image.GetCurrentState().state().image_state().image_data().encoding(),
              velkorapp::ImageState_ImageData::JPEG);
    // Without a "visible" attribute the field stays unset, which is_visible() alone could not tell
    // from false.
    EXPECT_FALSE(Build(doc, "c").GetCurrentState().has_is_visible());
}

// Image sizes are whole decimal numbers of 32 bits: anything else counts as
// absent (0), so "-4" is no 4294967292 pixels.
TEST(UIElement, ImageSizesAreWholeNumbers)
{
    // Spaces around the number are allowed. 4294967295 is the largest 32-bit value; 4294967298 cut
    // to 32 bits would be 2 and must give 0 instead. Nor is the leading part of "3.7" or "1e3"
    // taken as 3 or 1.
    const struct {
        const char* text;
        unsigned pixels;
    } cases[] = {
        {" 7", 7},       {"7 ", 7},      {"4294967295", 4294967295u}, {"4294967298", 0}, {"-99999999999", 0},
        {"-4", 0},       {"3.7", 0},     {"1e3", 0},                  {"0x10", 0},        {"", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // The same text goes into both attributes, so width and height are held to the same rule.
        const auto doc = Document(std::string(R"(<ui><image name="img" width=")") + c.text + R"(" height=")" +
                                  c.text + R"("/></ui>)");
        const UIElement element = Build(doc, "img");
        const auto& image = element.GetCurrentState().state().image_state().image_data();
        EXPECT_EQ(image.width(), c.pixels);
        EXPECT_EQ(image.height(), c.pixels);
    }
}

// Follows accepted updates through the three places they reach: the element's current state, its
// stored last update and the "value" attribute in the document.
TEST(UIElement, AcceptedUpdatesChangeTheStateTheLastUpdateAndTheDocument)
{
    const auto doc = Document(R"(<ui>
  <combobox name="combo" value="Fast"><item>Fast</item><item>Slow</item></combobox>
  <textbox name="box" value="old"/>
  <image name="img" value="YWJj"/>
  <toggle name="t"/>
  <numberbox name="n"/>
</ui>)");
    // A number sent to a text field becomes text of six significant digits, the same in the state
    // and in the document: 3.14159265 turns into "3.14159" and 1234567 into "1.23457e+06". Option
    // names are compared with their case, so "slow" does not select "Slow".
    const struct {
        const char* label;
        velkorapp::AppUIElement update;
        std::string state;              // current state afterwards
        std::vector<std::string> value; // "value" in the document afterwards
    } cases[] = {
        {"text selects an option",
         TextUpdate("combo", "Slow"),
         R"(element_name: "combo" state { dropdown_state { options: "Fast" options: "Slow" selected_option: "Slow" } })",
         {"Slow"}},
        // The document takes the text as sent.
        {"unknown text clears the selection",
         TextUpdate("combo", "slow"),
         R"(element_name: "combo" state { dropdown_state { options: "Fast" options: "Slow" } })",
         {"slow"}},
        {"number on a text field",
         NumberUpdate("box", 3.14159265),
         R"(element_name: "box" state { textfield_state { current_text: "3.14159" } })",
         {"3.14159"}},
        {"large number on a text field",
         NumberUpdate("box", 1234567),
         R"(element_name: "box" state { textfield_state { current_text: "1.23457e+06" } })",
         {"1.23457e+06"}},
        {"checkbox", CheckboxUpdate("t", true), R"(element_name: "t" state { checkbox_state: CHECKED })", {"true"}},
        {"checkbox cleared",
         CheckboxUpdate("t", false),
         R"(element_name: "t" state { checkbox_state: UNCHECKED })",
         {"false"}},
        {"number",
         NumberUpdate("n", 0.5),
         R"(element_name: "n" state { numberfield_state { current_number: 0.5 } })",
         {"0.5"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Built anew for each row from the shared document, which keeps what earlier rows wrote:
        // "checkbox cleared" starts from the "true" of the row before it. The order of the rows
        // therefore matters.
        UIElement element = Build(doc, c.update.element_name());
        // Read before the update, so a state time still at its zero value would fail the
        // comparison below.
        const auto before = UIElement::Clock::now();
        EXPECT_TRUE(Apply(element, c.update, doc));
        EXPECT_EQ(element.GetCurrentState().ShortDebugString(), c.state);
        // The last update is kept as it was sent, while the state is merged: for the combobox the
        // update holds only a text, the state also the options.
        EXPECT_EQ(element.GetLastUpdate().ShortDebugString(), c.update.ShortDebugString());
        EXPECT_GE(element.GetStateTime(), before);
        EXPECT_EQ(Values(doc, c.update.element_name()), c.value);
    }

    // A click into the picture keeps the picture, in the element and in the document.
    UIElement image = Build(doc, "img");
    velkorapp::AppUIElement click = Update("img");
    click.mutable_state()->mutable_image_state()->mutable_clicked_at()->set_x(3.0);
    EXPECT_TRUE(Apply(image, click, doc));
    EXPECT_EQ(image.GetCurrentState().state().image_state().image_data().data(), "abc");
    EXPECT_EQ(image.GetCurrentState().state().image_state().clicked_at().x(), 3.0);
    EXPECT_EQ(Values(doc, "img"), std::vector<std::string>{"YWJj"});
    // The other way round: a new picture keeps the earlier click. The document holds the picture
    // in base64, so "xyz!" is written as "eHl6IQ==".
    velkorapp::AppUIElement picture = Update("img");
    picture.mutable_state()->mutable_image_state()->mutable_image_data()->set_data("xyz!");
    EXPECT_TRUE(Apply(image, picture, doc));
    EXPECT_EQ(image.GetCurrentState().state().image_state().clicked_at().x(), 3.0);
    EXPECT_EQ(Values(doc, "img"), std::vector<std::string>{"eHl6IQ=="});

    // An equal update is stored again, with a new state time.
    UIElement toggle = Build(doc, "t");
    EXPECT_TRUE(toggle.ApplyUpdate(CheckboxUpdate("t", true)));
    const auto first = toggle.GetStateTime();
    // The pause lets the clock move on, so that the second time can be required to be strictly
    // later.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_TRUE(toggle.ApplyUpdate(CheckboxUpdate("t", true)));
    EXPECT_GT(toggle.GetStateTime(), first);
}

// Sends states of the wrong kind together with a visibility. The state must be dropped as a whole,
// with one logged error, while the visibility is still taken.
TEST(UIElement, ARefusedStateChangesNothingButTheVisibility)
{
    const auto doc = Document(R"(<ui><textbox name="box" value="old" visible="true"/><button name="b"/></ui>)");
    UIElement box = Build(doc, "box");
    const velkorapp::AppUIElement accepted = TextUpdate("box", "new");
    // Gives the element a known last update, state time and "value" to compare with after each
    // refusal; without them the checks below mean nothing, hence the ASSERT.
    ASSERT_TRUE(Apply(box, accepted, doc));
    const auto stateTime = box.GetStateTime();

    const struct {
        const char* label;
        velkorapp::AppUIElement update;
    } cases[] = {{"checkbox on a text field", CheckboxUpdate("box", true)},
                 {"button on a text field", ButtonUpdate("box")}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // A capture of its own for each row, so exactly one message is expected each time.
        VelkorTest::LogCapture log;
        velkorapp::AppUIElement update = c.update;
        update.set_is_visible(false);
        // False tells only that the state was refused; the visibility sent with it has still been
        // applied.
        EXPECT_FALSE(Apply(box, update, doc));
        // The message gives the element's kind, "textfield", not its XML tag, "textbox".
        EXPECT_EQ(log.Texts(Logging::ERROR),
                  std::vector<std::string>{"Invalid update for app UI element of type \"textfield\" in app \"box\""});
        EXPECT_EQ(box.GetCurrentState().state().textfield_state().current_text(), "new");
        EXPECT_EQ(box.GetLastUpdate().ShortDebugString(), accepted.ShortDebugString());
        EXPECT_EQ(box.GetStateTime(), stateTime);
        EXPECT_EQ(Values(doc, "box"), std::vector<std::string>{"new"});
        // The visibility of the same update still counts.
        EXPECT_FALSE(box.GetCurrentState().is_visible());
        EXPECT_EQ(Values(doc, "box", "visible"), std::vector<std::string>{"false"});
        // Shows the element again, so that hiding it is a real change in the next row too. This
        // update carries no state, so the last update and the state time stay as they were, as the
        // next row checks.
        Apply(
            box,
            [] {
                velkorapp::AppUIElement visible = Update("box");
                visible.set_is_visible(true);
                return visible;
            }(),
            doc);
    }

    VelkorTest::LogCapture log;
    UIElement button = Build(doc, "b");
    // Only the element is updated here, not the document: the refusal and its message come from
    // ApplyUpdate itself.
    EXPECT_FALSE(button.ApplyUpdate(TextUpdate("b", "x")));
    EXPECT_EQ(log.Texts(Logging::ERROR),
              std::vector<std::string>{"Invalid update for app UI element of type \"button\" in app \"b\""});
}

// State and visibility have separate times. An update with only a visibility is accepted, but
// leaves the last update and the state time untouched.
TEST(UIElement, AVisibilityAloneStampsOnlyTheVisibility)
{
    const auto doc = Document(R"(<ui><button name="b" visible="true"/></ui>)");
    UIElement button = Build(doc, "b");
    velkorapp::AppUIElement hide = Update("b");
    hide.set_is_visible(false);
    VelkorTest::LogCapture log;
    EXPECT_TRUE(Apply(button, hide, doc));
    EXPECT_FALSE(button.GetCurrentState().is_visible());
    // Kept to show below that hiding a hidden element does not move this time.
    const auto visibilityTime = button.GetVisibilityTime();
    EXPECT_NE(visibilityTime, UIElement::Clock::time_point{});
    EXPECT_FALSE(button.HasLastUpdate());
    EXPECT_EQ(button.GetStateTime(), UIElement::Clock::time_point{});
    // Although the update was accepted, no "value" appears, because it brought no state.
    EXPECT_EQ(Values(doc, "b"), std::vector<std::string>{"-"});
    EXPECT_EQ(Values(doc, "b", "visible"), std::vector<std::string>{"false"});

    // Again: nothing changes, "visible" is written again with the same value.
    doc->RootElement()->FirstChildElement("button")->SetAttribute("visible", "stale");
    EXPECT_TRUE(Apply(button, hide, doc));
    // Unlike an equal state, which gets a new time, an equal visibility keeps the old one.
    EXPECT_EQ(button.GetVisibilityTime(), visibilityTime);
    EXPECT_EQ(Values(doc, "b", "visible"), std::vector<std::string>{"false"});
    // Neither the first nor the repeated update may log anything.
    EXPECT_TRUE(log.Take().empty());
}

// Checks what ends up in the XML when several elements share a name, when the kind has no "value",
// and when an update brings no picture or new options.
TEST(UIElement, WritingIntoTheDocument)
{
    const auto doc = Document(R"(<ui>
  <checkbox name="x" value="false"/>
  <textbox name="x" value="t"/>
  <checkbox name="x"/>
  <button name="b"/>
  <image name="i" value="YWJj"/>
  <dropdown name="d" value="A"><item>A</item></dropdown>
</ui>)");
    // Elements of the same name: only those of the built element's kind get "value".
    UIElement checkbox = Build(doc, "x");
    // Of the three elements named "x", Build picks the last, a checkbox without "value". The
    // results below depend on that kind, so a different one ends the test.
    ASSERT_EQ(checkbox.GetKind(), "checkbox");
    Apply(checkbox, CheckboxUpdate("x", true), doc);
    // In search order these are the third, second and first element. Both checkboxes become
    // "true", the one without "value" included, and the textbox keeps its "t".
    EXPECT_EQ(Values(doc, "x"), (std::vector<std::string>{"true", "t", "true"}));
    velkorapp::AppUIElement hide = Update("x");
    hide.set_is_visible(false);
    Apply(checkbox, hide, doc);
    // The visibility goes to all three elements, whatever their kind.
    EXPECT_EQ(Values(doc, "x", "visible"), (std::vector<std::string>{"false", "false", "false"}));

    // A button never gets "value"; its visibility is written.
    UIElement button = Build(doc, "b");
    velkorapp::AppUIElement click = ButtonUpdate("b");
    click.set_is_visible(true);
    Apply(button, click, doc);
    EXPECT_EQ(Values(doc, "b"), std::vector<std::string>{"-"});
    EXPECT_EQ(Values(doc, "b", "visible"), std::vector<std::string>{"true"});

    // An image without picture keeps its "value".
    UIElement image = Build(doc, "i");
    velkorapp::AppUIElement noPicture = Update("i");
    // The call is made for its side effect: it sets an image state with nothing in it, which
    // differs from an update without any state.
    noPicture.mutable_state()->mutable_image_state();
    Apply(image, noPicture, doc);
    EXPECT_EQ(Values(doc, "i"), std::vector<std::string>{"YWJj"});

    // New options replace the "item" children of a "dropdown" element (which has no state of its own).
    UIElement dropdown = Build(doc, "d");
    velkorapp::AppUIElement options = Update("d");
    // Two options against the single "A" in the document, so both the removal of old items and the
    // adding of new ones show in the printed result.
    options.mutable_state()->mutable_dropdown_state()->add_options("B");
    options.mutable_state()->mutable_dropdown_state()->add_options("C");
    options.mutable_state()->mutable_dropdown_state()->set_selected_option("C");
    Apply(dropdown, options, doc);
    // A null file makes the printer write to memory, and compact mode leaves out line breaks and
    // indentation, so the element can be compared as one string.
    tinyxml2::XMLPrinter printer(nullptr, true);
    QueryXmlUIElements(doc, "d").front()->Accept(&printer);
    EXPECT_STREQ(printer.CStr(), R"(<dropdown name="d" value="C"><item>B</item><item>C</item></dropdown>)");

    // Nothing to write into: nothing happens.
    checkbox.ApplyUpdateToXml(CheckboxUpdate("x", false), *doc, {});
    // The update said false, yet "true" is still there: the elements to write are those passed in,
    // and the list was empty.
    EXPECT_EQ(Values(doc, "x"), (std::vector<std::string>{"true", "t", "true"}));
}

TEST(UIXml, SearchVisitsLastChildrenFirst)
{
    // The ids follow the document's order, so the result shows the order of the visits. The second
    // top-level element comes first, then the root before its children; of these f (6) precedes a
    // (2), and c (4) with its child d (5) precedes b (3).
    const auto doc = Document(R"(<root name="m" id="1">
  <a name="m" id="2"><b name="m" id="3"/><c name="m" id="4"><d name="m" id="5"/></c></a>
  <e name="other"/>
  <f name="m" id="6"/>
</root>
<second name="m" id="7"/>)");
    std::vector<std::string> ids;
    for (const tinyxml2::XMLElement* element : QueryXmlUIElements(doc, "m"))
        ids.push_back(element->Attribute("id"));
    EXPECT_EQ(ids, (std::vector<std::string>{"7", "1", "6", "2", "4", "5", "3"}));
    // An empty name finds nothing rather than everything, and names are compared with their case.
    EXPECT_TRUE(QueryXmlUIElements(doc, "").empty());
    EXPECT_TRUE(QueryXmlUIElements(doc, "M").empty());
}

TEST(UIXml, TrueFalseAttributes)
{
    // Only the words "true" and "false" count, in capitals or not. A missing or empty text, a
    // digit or "yes" gives the fallback: "0" with fallback true stays true, and "1" with fallback
    // false stays false.
    const struct {
        const char* text;
        bool fallback;
        bool expected;
    } cases[] = {{nullptr, true, true}, {nullptr, false, false}, {"TRUE", false, true}, {"False", true, false},
                 {"1", false, false},   {"0", true, true},       {"", true, true},      {"yes", false, false}};
    for (const auto& c : cases)
        EXPECT_EQ(Velkor::Apps::ParseBool(c.text, c.fallback), c.expected)
            << (c.text != nullptr ? c.text : "(none)") << " default " << c.fallback;
}
