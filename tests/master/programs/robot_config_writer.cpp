// Rewrites a robot configuration file in an endless loop until it is killed,
// alternating two brake settings (output 3 with 250 ms, output 5 with 750 ms).
// Argument: the path of the file, which must read without a fault.
#include <cstdio>

#include "master/RobotMaster.h"

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: robot_config_writer <robot configuration file>\n");
        return 2;
    }
    Velkor::RobotMaster master(0, true);
    if (master.ReadConfigFile(argv[1]) != 0)
        return 3;
    for (long loop = 0;; ++loop) {
        const bool second = loop % 2 != 0;
        master.m_brakeDOut = second ? 5 : 3;
        master.m_brakeDelayMS = second ? 750 : 250;
        master.UpdateConfigurationFile();
    }
}
