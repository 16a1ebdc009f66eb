// Saves a project in an endless loop until it is killed, alternating two
// ground plates (x and y from -100 to 100, then from -200 to 200).
// Argument: the root folder, which holds "Data/Projects/test.prj" and the
// robot configuration it names; the project must read without a failure.
#include <cstdio>
#include <memory>

#include "foundation/StateSingleton.h"
#include "master/ProjectManager.h"
#include "master/RobotMaster.h"

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: project_writer <root folder>\n");
        return 2;
    }
    Velkor::StateSingleton::m_Instance.m_RootPath = argv[1];
    auto master = std::make_shared<Velkor::RobotMaster>(0, true);
    Velkor::ProjectManager manager("Data/Projects/test.prj");
    manager.m_saveSettleTime = std::chrono::milliseconds(0);
    if (manager.ReadProjectFile(master) != 0)
        return 3;
    for (long loop = 0;; ++loop) {
        const double size = loop % 2 == 0 ? 100.0 : 200.0;
        manager.SetGroundPlate(-size, size, -size, size);
        manager.UpdateConfiguration(master, true);
    }
}
