#pragma once

// Fixture of the project manager's tests: a root folder with a robot
// configuration ("Data/Robots/Robot/Robot.xml", a six-axis arm on the
// simulated protocol) and a project file "Data/Projects/test.prj", a real
// master in simulation, a manager without the settle pause, and a clock the
// test moves.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <tinyxml2.h>

#include "master/ProjectManager.h"
#include "master/RobotMaster.h"
#include "support/LogCapture.h"
#include "MasterTestSupport.h"

namespace VelkorTest {

class ProjectTest : public MasterTest {
protected:
    static constexpr const char* PROJECT = "Data/Projects/test.prj";
    // A Robot line that reads without warnings.
    static constexpr const char* ROBOT = "<Robot Name=\"Bot\" Type=\"Robot\" Tool=\"Gripper\"/>\n";

    void SetUp() override
    {
        MasterTest::SetUp();
        s_nowNs = 0;
        WriteRobotFile("Robot", RobotAttributes("ArticulatedArm6Axis"));
        // The tools the projects name.
        for (const char* tool : {"Gripper", "Grip"})
            tmp.Write(std::string("Data/Tools/") + tool,
                      "<Tool><OFFSET/><KINEMATIC Motion=\"none\"/><INTERFACE Protocol=\"none\"/></Tool>\n");
        master = std::make_shared<Velkor::RobotMaster>(0, true);
        manager = MakeManager(PROJECT);
    }

    std::shared_ptr<Velkor::ProjectManager> MakeManager(const std::string& path)
    {
        auto made = std::make_shared<Velkor::ProjectManager>(path);
        made->m_saveSettleTime = std::chrono::milliseconds(0);
        made->SetClock(&FakeNow);
        return made;
    }

    // "<ProjectFile>" around the body lines.
    static std::string ProjectText(const std::string& body)
    {
        return "<?xml version=\"1.0\"?>\n<ProjectFile>\n" + body + "</ProjectFile>\n";
    }

    std::filesystem::path ProjectPath() const { return tmp / PROJECT; }
    std::string ProjectFileText() const { return TempDir::Read(ProjectPath()); }

    // Writes the project (the body inside ProjectFile) and reads it.
    int Read(const std::string& body) { return ReadText(ProjectText(body)); }
    int ReadText(const std::string& text)
    {
        tmp.Write(PROJECT, text);
        return manager->ReadProjectFile(master);
    }

    // Queues a save and forces it.
    void Save()
    {
        manager->QueueUpdateProjectFile();
        manager->UpdateConfiguration(master, true);
    }

    // The project file on disk, parsed.
    std::unique_ptr<tinyxml2::XMLDocument> Saved() const
    {
        auto document = std::make_unique<tinyxml2::XMLDocument>();
        EXPECT_EQ(document->Parse(ProjectFileText().c_str()), tinyxml2::XML_SUCCESS) << ProjectFileText();
        return document;
    }

    // An element as tinyxml2 prints it, children included.
    static std::string Print(const tinyxml2::XMLNode* node)
    {
        if (node == nullptr)
            return "(none)";
        tinyxml2::XMLPrinter printer;
        node->Accept(&printer);
        return printer.CStr();
    }

    // Names of the root's child elements, in order.
    static std::vector<std::string> ChildNames(const tinyxml2::XMLElement* parent)
    {
        std::vector<std::string> names;
        for (const tinyxml2::XMLElement* e = parent->FirstChildElement(); e != nullptr; e = e->NextSiblingElement())
            names.emplace_back(e->Name());
        return names;
    }

    // Texts of the entries of one level that begin with prefix.
    static std::vector<std::string> TextsWithPrefix(const std::vector<LogCapture::Entry>& entries,
                                                    Velkor::Logging::LogLevel level, const std::string& prefix)
    {
        std::vector<std::string> texts;
        for (const std::string& text : LogCapture::Texts(entries, level))
            if (text.rfind(prefix, 0) == 0)
                texts.push_back(text);
        return texts;
    }

    static void SetNow(std::chrono::milliseconds now) { s_nowNs = std::chrono::nanoseconds(now).count(); }
    static Velkor::ProjectManager::Clock::time_point FakeNow()
    {
        ++s_nowCalls;
        return Velkor::ProjectManager::Clock::time_point(std::chrono::nanoseconds(s_nowNs.load()));
    }

    static inline std::atomic<std::int64_t> s_nowNs{0};
    static inline std::atomic<int> s_nowCalls{0}; // reads of the clock, for tests that follow a save

    std::shared_ptr<Velkor::RobotMaster> master;
    std::shared_ptr<Velkor::ProjectManager> manager;
};

} // namespace VelkorTest
