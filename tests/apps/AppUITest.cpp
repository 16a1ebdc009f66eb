// The UI state of an app: saving changes, the definition text, collecting
// unsent changes for an action stream and answering its requests.

#include "apps/App.h"

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <tinyxml2.h>

#include "AppTestSupport.h"
#include "support/LogCapture.h"
#include "support/ThrownText.h"

using Velkor::Apps::App;
using Velkor::Apps::UIElement;
using namespace AppTest;
namespace Logging = Velkor::Logging;

namespace {

// "dup" stands twice on purpose: at the top level without a value and inside the panel with value
// "true", so the state of the element found tells which of the two was picked.
const char* const UI = R"(<ui>
  <button name="go" visible="true"/>
  <textbox name="speed" value="10"/>
  <checkbox name="dup"/>
  <panel><checkbox name="dup" value="true"/></panel>
  <numberbox name="n"/>
</ui>)";

// App "demo" whose document is parsed from xml as the registry does it.
std::shared_ptr<App> UiApp(const char* xml)
{
    // A null xml leaves the state without document and path, which gives an app that has no UI
    // definition.
    App::UiXmlState state;
    if (xml != nullptr) {
        state.document = std::make_shared<tinyxml2::XMLDocument>(true, tinyxml2::PRESERVE_WHITESPACE);
        // The parse result is not checked here: text that does not parse reaches the App as a
        // document in its error state, and the tests of refused definitions depend on that.
        state.document->Parse(xml);
        state.path = "/apps/demo/ui.xml";
    }
    return std::make_shared<App>("demo", std::vector<std::string>{}, std::vector<velkorapp::AppFunction>{},
                                 "/apps/demo", state);
}

// One line of text per update, in the order of the event, so that a whole event can be compared
// with a vector of expected texts.
std::vector<std::string> Updates(const velkorapp::Event& event)
{
    std::vector<std::string> updates;
    for (const auto& update : event.ui_updates())
        updates.push_back(update.ShortDebugString());
    return updates;
}

} // namespace

TEST(AppUI, DefinitionAndElementsFromTheDocument)
{
    const auto app = UiApp(UI);
    EXPECT_EQ(VelkorTest::ThrownText<std::runtime_error>([&] { app->GetAppUIElementFromXML("nosuch"); }),
              "could not find app UI element \"nosuch\" in XML UI definition of app \"demo\"");

    // The capture has to exist before the lookup, because the collision warning is logged during
    // it.
    VelkorTest::LogCapture log;
    // Of two elements of one name the one found first (last child first: the one in the panel) is used.
    const UIElement dup = app->GetAppUIElementFromXML("dup");
    // CHECKED comes from value="true" on the element in the panel; the top-level "dup" has no
    // value that could give it.
    EXPECT_EQ(dup.GetCurrentState().state().checkbox_state(), velkorapp::CHECKED);
    EXPECT_EQ(log.Texts(Logging::WARN),
              std::vector<std::string>{"UI element name collision in app \"demo\", element name \"dup\""});

    // Saving writes the text into the document as well: the printed definition below shows 20
    // where the source had 10. The indent of four spaces and the panel child on its own line come
    // from printing, not from the source text, which used two spaces and one line.
    ASSERT_TRUE(app->SaveUIChange(TextUpdate("speed", "20")).has_value());
    EXPECT_EQ(app->GetXmlUIDefinition(), R"(<ui>
    <button name="go" visible="true"/>
    <textbox name="speed" value="20"/>
    <checkbox name="dup"/>
    <panel>
        <checkbox name="dup" value="true"/>
    </panel>
    <numberbox name="n"/>
</ui>
)");

    EXPECT_EQ(UiApp(nullptr)->GetXmlUIDefinition(), "");
}

TEST(AppUI, ChangesThatAreIgnoredOrRefused)
{
    velkorapp::AppUIElement unnamed = ButtonUpdate("");
    {
        // Three changes that are dropped without a log entry: one without an element name, one for
        // an app without a document, and one for a document that fails to parse because its button
        // is not closed before the ui element ends.
        VelkorTest::LogCapture log;
        EXPECT_FALSE(UiApp(UI)->SaveUIChange(unnamed).has_value());
        EXPECT_FALSE(UiApp(nullptr)->SaveUIChange(ButtonUpdate("go")).has_value());
        EXPECT_FALSE(UiApp("<ui><button name=\"go\"></ui>")->SaveUIChange(ButtonUpdate("go")).has_value());
        EXPECT_TRUE(log.Take().empty());
    }
    {
        // Taken by the parser, but its printed text would not parse again:
        // refused like the unreadable one above.
        VelkorTest::LogCapture log;
        // The capture is already running here because the error is logged while the app is being
        // constructed.
        const auto stray = UiApp("<ui><button name=\"go\"/></ui>text</stray>");
        EXPECT_EQ(log.Texts(Logging::ERROR),
                  std::vector<std::string>{"UI definition \"/apps/demo/ui.xml\" of app \"demo\" does not read back "
                                           "after printing, not used"});
        EXPECT_EQ(stray->GetXmlUIDefinition(), "");
        EXPECT_FALSE(stray->SaveUIChange(ButtonUpdate("go")).has_value());
        // A definition handed over later through SetUiXmlState meets the same check as one given
        // to the constructor, and the app is left with an empty definition.
        App::UiXmlState state;
        state.document = std::make_shared<tinyxml2::XMLDocument>(true, tinyxml2::PRESERVE_WHITESPACE);
        state.document->Parse("<ui><button name=\"go\"/></ui>x</ui>");
        const auto later = UiApp(nullptr);
        later->SetUiXmlState(state);
        EXPECT_EQ(later->GetXmlUIDefinition(), "");
        EXPECT_EQ(log.Texts(Logging::ERROR).size(), 1u);
    }
    const auto app = UiApp(UI);
    VelkorTest::LogCapture log;
    // A name with neither state nor visibility counts as an empty change. Unlike the silent cases
    // above, this one and the unknown name are each logged as an error.
    velkorapp::AppUIElement empty;
    empty.set_element_name("speed");
    EXPECT_FALSE(app->SaveUIChange(empty).has_value());
    EXPECT_FALSE(app->SaveUIChange(ButtonUpdate("nosuch")).has_value());
    EXPECT_EQ(log.Texts(Logging::ERROR),
              (std::vector<std::string>{"Received empty ui change (element \"speed\")!  app: \"demo\"",
                                        "Could not update UI element \"nosuch\" for app \"demo\""}));
    // A refused change must not leave a saved element behind, since saved elements are what a
    // stream collects from.
    int saved = 0;
    app->ForEachSavedUIElement([&](const std::string&, const UIElement&) { ++saved; });
    EXPECT_EQ(saved, 0);
    velkorapp::AppAction request;
    request.add_request_ui_state("nosuch");
    velkorapp::Event event;
    App::SentTimes sent;
    app->AddRequestedUIElements(event, sent, request);
    EXPECT_EQ(event.ui_updates_size(), 0);

    // Only a stored state gives a state time.
    EXPECT_FALSE(app->SaveUIChange(VisibilityUpdate("go", false)).has_value());
    EXPECT_FALSE(app->SaveUIChange(TextUpdate("go", "x")).has_value()); // refused: a button takes no text
    EXPECT_FALSE(app->SaveUIChange(ButtonUpdate("speed")).has_value()); // refused: a text field takes no click
    // The refused click left the document untouched, so the start value 10 is still there.
    EXPECT_NE(app->GetXmlUIDefinition().find("<textbox name=\"speed\" value=\"10\"/>"), std::string::npos);
    // Held to the end of the test, so both GetCurrentUIState calls run under the UI mutex,
    // including the one that throws.
    std::lock_guard lock(app->GetUiMutex());
    EXPECT_FALSE(app->GetCurrentUIState("go").HasLastUpdate());
    EXPECT_EQ(VelkorTest::ThrownText<std::runtime_error>([&] { app->GetCurrentUIState(""); }),
              "empty app UI element name");
}

TEST(AppUI, CollectingUnsentChangesForAStream)
{
    const auto app = UiApp(UI);
    App::SentTimes sent;
    // Each call starts with a fresh event but shares sent, so it returns just what this collection
    // added. The collection records the state time of what it adds in sent, which is why a second
    // call without a save in between returns nothing.
    auto collect = [&] {
        velkorapp::Event event;
        app->AddUpdatedUIElements(event, sent);
        return Updates(event);
    };
    const std::string click = ButtonUpdate("go").ShortDebugString();

    const auto stored = app->SaveUIChange(ButtonUpdate("go"));
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(collect(), std::vector<std::string>{click});
    EXPECT_EQ(sent.at("go"), *stored);
    EXPECT_TRUE(collect().empty());

    // The same click again is sent again.
    app->SaveUIChange(ButtonUpdate("go"));
    EXPECT_EQ(collect(), std::vector<std::string>{click});

    // A visibility alone is not collected; an element without last update neither.
    app->SaveUIChange(VisibilityUpdate("go", false));
    app->SaveUIChange(VisibilityUpdate("speed", false));
    EXPECT_TRUE(collect().empty());

    // A stream that recorded the state time of an app's own change does not echo it.
    const auto own = app->SaveUIChange(TextUpdate("speed", "30"));
    ASSERT_TRUE(own.has_value());
    sent["speed"] = *own;
    EXPECT_TRUE(collect().empty());

    // A new stream (reconnect) gets every last update.
    sent.clear();
    // Both elements were hidden above, but the collected texts carry no visibility: a stream gets
    // the last update as it was saved, not the merged current state.
    EXPECT_EQ(collect(), (std::vector<std::string>{click, TextUpdate("speed", "30").ShortDebugString()}));

    // A walk over the saved elements may collect for each of them (the lock is recursive).
    sent.clear();
    velkorapp::Event event;
    app->ForEachSavedUIElement(
        [&](const std::string&, const UIElement& element) { app->AddNewUpdates(element, sent, event); });
    EXPECT_EQ(event.ui_updates_size(), 2);
}

TEST(AppUI, RequestsAreAnsweredWithTheCurrentState)
{
    const auto app = UiApp(UI);
    // Text and visibility are saved in two separate changes; the answer has to join them into one
    // state.
    app->SaveUIChange(TextUpdate("speed", "30"));
    app->SaveUIChange(VisibilityUpdate("speed", false));
    velkorapp::AppAction request;
    request.add_request_ui_state("speed");
    request.add_request_ui_state("go"); // never changed: not saved
    request.add_request_ui_state("speed");
    // The old time marks "speed" as still unsent for this stream. Answering a request must leave
    // that entry alone, or the next collection would skip a change the stream has not been sent.
    App::SentTimes sent = {{"speed", App::Clock::time_point{}}};
    const App::SentTimes before = sent;
    velkorapp::Event event;
    app->AddRequestedUIElements(event, sent, request);
    // Expected twice, because "speed" is requested twice and repeated names are not merged. "go"
    // adds nothing.
    const std::string current =
        R"(element_name: "speed" state { textfield_state { current_text: "30" } } is_visible: false)";
    EXPECT_EQ(Updates(event), (std::vector<std::string>{current, current}));
    EXPECT_EQ(sent, before);
}

TEST(AppUI, ConcurrentChangesReachTheCollector)
{
    const auto app = UiApp(UI);
    const std::vector<std::string> names = {"speed", "n", "dup"};
    std::atomic<bool> saving{true};
    // Neither collected nor sent has a lock: the collector thread alone uses them until it is
    // joined, and the main thread only afterwards.
    std::map<std::string, std::string> collected; // name -> last collected update
    App::SentTimes sent;
    auto collect = [&] {
        velkorapp::Event event;
        app->AddUpdatedUIElements(event, sent);
        for (const auto& update : event.ui_updates())
            collected[update.element_name()] = update.ShortDebugString();
    };
    std::thread collector([&] {
        while (saving) {
            collect();
            // Many saves fall between two collections, so intermediate values may be skipped; what
            // must arrive is the last update of each name.
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    std::vector<std::thread> savers;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    for (int t = 0; t < 4; ++t)
        savers.emplace_back([&, t] {
            for (int i = 0; std::chrono::steady_clock::now() < end; ++i) {
                // The thread number shifts the start, so threads meet on the same element: at i =
                // 0, threads 0 and 3 both write "speed", thread 1 writes "n" and thread 2 "dup".
                const std::string& name = names[static_cast<std::size_t>(i + t) % names.size()];
                velkorapp::AppUIElement update;
                update.set_element_name(name);
                if (name == "speed")
                    update.mutable_state()->mutable_textfield_state()->set_current_text(std::to_string(t * 100000 + i));
                else if (name == "n")
                    update.mutable_state()->mutable_numberfield_state()->set_current_number(t * 100000 + i);
                else
                    update.mutable_state()->set_checkbox_state(i % 2 ? velkorapp::CHECKED : velkorapp::UNCHECKED);
                // Thread 0 reaches "speed" when i % 3 is 0 and shows it, thread 1 when i % 3 is 2
                // and hides it, so the visibility also depends on which thread saved last.
                update.set_is_visible(i % 3 == 0);
                app->SaveUIChange(update);
            }
        });
    for (auto& saver : savers)
        saver.join();
    // The order matters: the savers are finished, then the collector is stopped and joined, and
    // one more collection picks up what was saved after its last pass. Without that last call the
    // comparison below could miss the newest updates.
    saving = false;
    collector.join();
    collect();

    std::map<std::string, std::string> final;
    app->ForEachSavedUIElement([&](const std::string& name, const UIElement& element) {
        final[name] = element.GetLastUpdate().ShortDebugString();
    });
    EXPECT_EQ(final.size(), names.size());
    EXPECT_EQ(collected, final);
}
