#pragma once

#include <tinyxml2.h>

#include "master/ProjectManager.h"

namespace Velkor {

// One save's update of the project document, in place: each section the
// file format writes back is set from the live state (the settings
// snapshot, the state singleton, the master, the neighbours), placed after
// the section handled before it when it is new; everything else stays as it
// was. Runs under the manager's save mutex, without its settings mutex.
class ProjectManager::Writer {
public:
    Writer(tinyxml2::XMLDocument& document, tinyxml2::XMLElement* root, SettingsSnapshot settings,
           RobotMaster& master);

    void Write();

private:
    // The first child element of that name, or a new one inserted after
    // m_previous (or as the first child when m_previous is null); it becomes
    // m_previous.
    tinyxml2::XMLElement* Single(const char* name);
    // A new element inserted after m_previous; it becomes m_previous.
    tinyxml2::XMLElement* Append(const char* name);
    // The first child element of parent of that name, or a new one at its end.
    tinyxml2::XMLElement* ChildOrNew(tinyxml2::XMLElement* parent, const char* name);
    void RemoveAll(tinyxml2::XMLElement* parent, const char* name);

    void WriteInfoAndRobot();
    void WriteProgram();
    void WriteVirtualBox();
    void WriteExternalAxes();
    void WriteDIOModules();
    void WriteOutputs();
    void WriteInputs();
    void WritePLCInterface();
    void WritePLCTriggers();
    void WriteReferencing();
    void WriteCameras();
    void WriteEnvironment();
    void WriteApps();

    tinyxml2::XMLDocument& m_document;
    tinyxml2::XMLElement* m_root;
    SettingsSnapshot m_settings;
    RobotMaster& m_master;
    tinyxml2::XMLElement* m_previous = nullptr; // the element handled just before
};

} // namespace Velkor
