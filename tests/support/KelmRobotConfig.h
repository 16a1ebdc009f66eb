#pragma once

// A KelmCANv2 robot configuration for tests, helper programs and benchmarks.
// Header-only, without GoogleTest.

#include <string>

namespace VelkorTest {

// BusConfiguration with CycleTimeMS 10, the given GapMS and CanDumpSize,
// joint j with identifier 16 (j + 1), gear scale 100 and every per-joint
// attribute; referencing mandatory. Tests change it as text.
inline std::string KelmConfigXml(int joints = 6, const std::string& gapMs = "0.5",
                                 const std::string& canDumpSize = "50")
{
    std::string xml = "<?xml version=\"1.0\"?>\n<Robot>\n"
                      "  <BusConfiguration Protocol=\"KelmCANV2\" CycleTimeMS=\"10\" GapMS=\"" + gapMs +
                      "\" CanDumpSize=\"" + canDumpSize + "\">\n"
                      "    <Joints NrOfJoints=\"" + std::to_string(joints) + "\"/>\n";
    for (int j = 0; j < joints; ++j)
        xml += "    <Joint" + std::to_string(j) + " ID=\"" + std::to_string(16 * (j + 1)) +
               "\" GearScale=\"100\" GearZero=\"0\" GearPlay=\"0\" GearPlayInc=\"0\" TempScale=\"0.3125\" "
               "TempZero=\"-25.6\" CurrentScale=\"1\" CurrentZero=\"0\" CheckReady=\"false\"/>\n";
    return xml + "  </BusConfiguration>\n  <Referencing Mandatory=\"true\"/>\n</Robot>\n";
}

} // namespace VelkorTest
