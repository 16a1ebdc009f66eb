#pragma once

// The simulated robot and program of the control cycle's benchmark and
// allocation check: a six-axis articulated arm on the KelmCAN protocol with
// the linear path generator, and a square of linear moves around a pose.
// Header-only text builders.

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "RobotIniFixtures.h"
#include "foundation/Matrix44.h"

namespace VelkorTest {

// Joints away from the singularities; the square lies within reach at the
// pose they give.
inline constexpr std::array<float, 9> SIMULATED_ARM_START{0, 0, 0, 0, 30, 0, 0, 0, 0};

// Writes text to path, creating its folders.
inline void WriteTextFile(const std::filesystem::path& path, const std::string& text)
{
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

// The arm's robot configuration file at this cycle time.
inline std::string SimulatedArmRobotFile(int cycleMs)
{
    std::map<std::string, std::string> attributes = {
        {"Kinematic", "Type=\"ArticulatedArm6Axis\""},
        {"BusConfiguration", "Protocol=\"KelmCANV2\" CycleTimeMS=\"" + std::to_string(cycleMs) + "\""},
        {"Joints", "NrOfJoints=\"6\""},
        {"PathGeneration", "Optimize=\"true\" SlicingMS=\"20\" LookAhead=\"5\" GeneratorType=\"02Linear\" "
                           "SmoothDistCart=\"20\" SmoothDistJoint=\"5\""},
    };
    for (int j = 0; j < 6; ++j)
        attributes["Joint" + std::to_string(j)] = "ID=\"" + std::to_string(16 * (j + 1)) + "\"";
    return RobotIniText(attributes);
}

// A program of four blended linear moves, a 30 mm square beside the pose at
// its orientation (A, B, C), each with this abort condition (XML-escaped).
inline std::string LinearSquareProgram(const DataTypes::Matrix44& pose, float a, float b, float c,
                                       const std::string& abortCondition = "false")
{
    const DataTypes::Vector3 p = pose.GetTranslation();
    const float corners[4][2] = {{-30, 0}, {-30, 30}, {0, 30}, {0, 0}};
    std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Program>\n";
    for (int i = 0; i < 4; ++i) {
        char line[400];
        std::snprintf(line, sizeof line,
                      " x=\"%f\" y=\"%f\" z=\"%f\" a=\"%f\" b=\"%f\" c=\"%f\" vel=\"100\" acc=\"100\" smooth=\"50\"/>\n",
                      p.x + corners[i][0], p.y + corners[i][1], p.z, a, b, c);
        text += "  <Linear Nr=\"" + std::to_string(i + 1) + "\" AbortCondition=\"" + abortCondition + "\"" + line;
    }
    return text + "</Program>\n";
}

} // namespace VelkorTest
