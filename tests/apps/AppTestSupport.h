#pragma once

// Helpers of the app tests: "vkapp.xml" fixtures, program elements, apps
// whose executables are links to the app_stub helper program, UI updates, and
// waiting for log lines.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <tinyxml2.h>

#include "apps/App.h"
#include "foundation/Configuration.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"
#include "support/WaitUntil.h"

namespace AppTest {

using Velkor::Configuration::Configuration;

// The "App" element of a "vkapp.xml" with this text, written into dir and
// read as the registry reads it.
inline std::shared_ptr<Configuration> AppConfig(const std::filesystem::path& dir, const std::string& xml)
{
    std::filesystem::create_directories(dir);
    const std::filesystem::path file = dir / Velkor::Apps::App::CONFIG_FILE_NAME;
    std::ofstream(file, std::ios::binary) << xml;
    const auto root = Configuration::LoadFromXMLFile(file);
    const auto apps = root->GetSubConfig("App");
    return apps.empty() ? nullptr : apps.front();
}

// The configuration of one program element, e.g. <App Name="f" Param_x="1"/>.
inline std::shared_ptr<Configuration> Element(const std::string& xml)
{
    tinyxml2::XMLDocument doc;
    doc.Parse(xml.c_str());
    return Configuration::InitFromXML(doc.FirstChildElement(), 0);
}

// The helper program that stands in for app executables.
inline std::filesystem::path StubProgram()
{
    return std::filesystem::path(VELKOR_TEST_PROGRAM_DIR) / "app_stub";
}

// Links the stub into dir under each name (the name selects its behaviour).
inline void LinkStubs(const std::filesystem::path& dir, const std::vector<std::string>& names)
{
    std::filesystem::create_directories(dir);
    for (const std::string& name : names)
        std::filesystem::create_symlink(StubProgram(), dir / name);
}

// App "demo" in dir with the given executables (paths relative to dir), each a stub link.
inline std::shared_ptr<Velkor::Apps::App> StubApp(const std::filesystem::path& dir,
                                                  const std::vector<std::string>& names)
{
    LinkStubs(dir, names);
    std::vector<std::string> paths;
    for (const std::string& name : names)
        paths.push_back((dir / name).string());
    return std::make_shared<Velkor::Apps::App>("demo", paths, std::vector<velkorapp::AppFunction>{}, dir.string(),
                                               Velkor::Apps::App::UiXmlState{});
}

using VelkorTest::WaitUntil;

// UI updates of the element name: without state, and with one state or a visibility.
inline velkorapp::AppUIElement Update(const std::string& name)
{
    velkorapp::AppUIElement update;
    update.set_element_name(name);
    return update;
}

inline velkorapp::AppUIElement ButtonUpdate(const std::string& name)
{
    velkorapp::AppUIElement update = Update(name);
    update.mutable_state()->set_button_state(velkorapp::CLICKED);
    return update;
}

inline velkorapp::AppUIElement CheckboxUpdate(const std::string& name, bool checked)
{
    velkorapp::AppUIElement update = Update(name);
    update.mutable_state()->set_checkbox_state(checked ? velkorapp::CHECKED : velkorapp::UNCHECKED);
    return update;
}

inline velkorapp::AppUIElement TextUpdate(const std::string& name, const std::string& text)
{
    velkorapp::AppUIElement update = Update(name);
    update.mutable_state()->mutable_textfield_state()->set_current_text(text);
    return update;
}

inline velkorapp::AppUIElement NumberUpdate(const std::string& name, double number)
{
    velkorapp::AppUIElement update = Update(name);
    update.mutable_state()->mutable_numberfield_state()->set_current_number(number);
    return update;
}

inline velkorapp::AppUIElement VisibilityUpdate(const std::string& name, bool visible)
{
    velkorapp::AppUIElement update = Update(name);
    update.set_is_visible(visible);
    return update;
}

// Log entries collected from the logger's client buffer since construction.
class LogCollector {
public:
    using Entry = VelkorTest::LogCapture::Entry;

    const std::vector<Entry>& Entries()
    {
        for (Entry& entry : m_Capture.Take())
            m_Entries.push_back(std::move(entry));
        return m_Entries;
    }

    std::vector<std::string> Texts(Velkor::Logging::LogLevel level)
    {
        return VelkorTest::LogCapture::Texts(Entries(), level);
    }

    int Count(Velkor::Logging::LogLevel level, const std::string& text)
    {
        return VelkorTest::LogCapture::Count(Entries(), level, text);
    }

    // Entries at the level that begin with prefix.
    int CountStarting(Velkor::Logging::LogLevel level, const std::string& prefix)
    {
        int n = 0;
        for (const std::string& text : Texts(level))
            n += text.starts_with(prefix) ? 1 : 0;
        return n;
    }

    // The sum of the counts of the rate limit's "AppManager: <n> more <kind>
    // were not logged" lines at the level; kind is a regular expression.
    long long Suppressed(const std::string& kind, Velkor::Logging::LogLevel level)
    {
        const std::regex line("AppManager: ([0-9]+) more " + kind + " were not logged");
        long long total = 0;
        std::smatch match;
        for (const std::string& text : Texts(level))
            if (std::regex_match(text, match, line))
                total += std::stoll(match[1]);
        return total;
    }

    // Waits until the entry has been logged at least count times.
    bool WaitFor(Velkor::Logging::LogLevel level, const std::string& text, int count = 1,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10))
    {
        return WaitUntil([&] { return Count(level, text) >= count; }, timeout);
    }

private:
    VelkorTest::LogCapture m_Capture;
    std::vector<Entry> m_Entries;
};

} // namespace AppTest
