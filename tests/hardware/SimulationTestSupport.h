#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "foundation/StateSingleton.h"
#include "hardware/HardwareProtocolSimulation.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

namespace VelkorTest {

// A robot configuration file whose bus configuration names one joint per
// identifier (Joint0 ... JointN-1).
inline std::string BusConfigurationXml(const std::vector<int>& ids)
{
    std::string xml = "<?xml version=\"1.0\"?>\n<Robot>\n  <Kinematic Type=\"Test\"/>\n"
                      "  <BusConfiguration Protocol=\"Simulation\">\n"
                      "    <Joints NrOfJoints=\"" + std::to_string(ids.size()) + "\"/>\n";
    for (std::size_t j = 0; j < ids.size(); ++j)
        xml += "    <Joint" + std::to_string(j) + " ID=\"" + std::to_string(ids[j]) + "\" GearScale=\"1.0\"/>\n";
    return xml + "  </BusConfiguration>\n</Robot>\n";
}

// Fresh state singleton, a temporary folder, a log capture and a simulated
// protocol without configuration.
class SimulationTest : public ::testing::Test {
protected:
    void SetUp() override { Velkor::StateSingleton::m_Instance.ResetForTest(); }
    void TearDown() override { Velkor::StateSingleton::m_Instance.ResetForTest(); }

    // Reads a configuration with these joint identifiers.
    void Configure(const std::vector<int>& ids)
    {
        protocol->Init("TestRobot", "TestType", tmp.Write("robot.xml", BusConfigurationXml(ids)).string());
    }

    // External axis E<number + 1> on identifier `id`.
    static Velkor::Hardware::ExternalAxis External(int id, Velkor::Hardware::ExternalAxis::JointMode mode =
                                                               Velkor::Hardware::ExternalAxis::Position,
                                                   int number = 0)
    {
        Velkor::Hardware::ExternalAxis axis;
        axis.Number = number;
        axis.ID = id;
        axis.MotionMode = mode;
        axis.GearScale = 2.0;
        axis.VelMax = 100.0;
        return axis;
    }

    static int OperationMode()
    {
        return static_cast<int>(Velkor::StateSingleton::m_Instance.m_OperationMode.load());
    }

    static std::string Reason() { return Velkor::StateSingleton::m_Instance.GetSeriousFailReason(); }

    TempDir tmp;
    std::unique_ptr<Velkor::Hardware::HardwareProtocolSimulation> protocol =
        std::make_unique<Velkor::Hardware::HardwareProtocolSimulation>(nullptr);
    LogCapture log;
};

} // namespace VelkorTest
