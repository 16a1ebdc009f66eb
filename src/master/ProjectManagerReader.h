#pragma once

#include <string>

#include <tinyxml2.h>

#include "master/ProjectManager.h"

namespace Velkor {

// The sections of one project read, in the order of the file format: each
// hands its values to its owner (the manager, the master, the state
// singleton, a neighbour). Used once by ProjectManager::ReadProjectFile on
// the main thread, before the control cycle runs.
class ProjectManager::Reader {
public:
    Reader(ProjectManager& manager, RobotMaster& master, tinyxml2::XMLElement* root);

    // Every section after the root: 0, or the failure number (4, 5, 6) after
    // the failure was reported.
    int Read();

private:
    void ReadInfo();
    // Name, type, tool and home position; 0, 4, 5 or 6.
    int ReadRobot();
    void ReadProgram();
    void ReadVirtualBox();
    // Init of the master, its home position and workspace box.
    void ConfigureMaster();
    // false after an axis without type (reported).
    bool ReadExternalAxes();
    void ReadDIOModules();
    void ReadOutputs();
    void ReadInputs();
    void ReadPLCInterface();
    void ReadReferencing();
    void ReadPLCTriggers();
    void ReadOperationModes();
    void ReadCameras();
    void LogPLCInterface() const;
    void ReadEnvironment();
    void ReadGroundPlate(const tinyxml2::XMLElement* environment);
    void ReadModbusServer(const tinyxml2::XMLElement* environment);
    void ReadCloud(const tinyxml2::XMLElement* environment);
    void ReadApps();

    ProjectManager& m_manager;
    RobotMaster& m_master;
    tinyxml2::XMLElement* m_root;

    std::string m_robotName;
    std::string m_robotType;
    std::array<double, HOME_POSITION_SLOTS> m_homePosition{};
    int m_homePositionCount = 0;
    bool m_boxActive = false;
    std::array<float, 6> m_box{}; // xMin, xMax, yMin, yMax, zMin, zMax
};

} // namespace Velkor
