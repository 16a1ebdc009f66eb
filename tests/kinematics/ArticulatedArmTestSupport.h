#pragma once

#include <cstdint>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <string>

#include "foundation/Matrix44.h"
#include "foundation/Vector3.h"

namespace VelkorTest {

// A robot configuration file with every section the articulated arms read.
// attributes: element name -> attribute text (for example {"Kinematic", "lx1=\"150\""});
// omit: elements left out.
inline std::string ArmRobotIni(const std::map<std::string, std::string>& attributes = {},
                               const std::set<std::string>& omit = {})
{
    static const char* const elements[] = {"Kinematic",          "SoftwareMinMax",       "JointVelocities",
                                           "JointAccelerations", "JointAccelerationIncs", "CartVelocities",
                                           "CartAccelerations",  "ManufacturerJointConfig", "SINGULARITIES"};
    std::string xml = "<?xml version=\"1.0\"?>\n<Robot>\n";
    for (const char* element : elements) {
        if (omit.count(element))
            continue;
        const auto found = attributes.find(element);
        xml += std::string("  <") + element;
        if (found != attributes.end())
            xml += " " + found->second;
        xml += "/>\n";
    }
    xml += "</Robot>\n";
    return xml;
}

// Seed of a randomized test: VELKOR_TEST_SEED when set, else a fresh one.
// Print it on failure (SCOPED_TRACE) so a failing draw can be replayed.
inline std::uint32_t TestSeed()
{
    if (const char* text = std::getenv("VELKOR_TEST_SEED"))
        return static_cast<std::uint32_t>(std::strtoul(text, nullptr, 10));
    return std::random_device{}();
}

inline DataTypes::Vector3 Column(const DataTypes::Matrix44& m, int c)
{
    return {m(0, c), m(1, c), m(2, c)};
}

} // namespace VelkorTest
