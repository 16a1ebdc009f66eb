#pragma once

// A simulated six-axis robot whose control cycle the test drives itself: the
// master initialised from a robot configuration file, the recording protocol
// in place of the simulated one, connected and enabled, the hold released and
// no timer running. The test's thread is the cycle thread.

#include <array>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "MasterTestSupport.h"
#include "foundation/UserFramesSingleton.h"
#include "path/PathGenerator.h"
#include "programs/CycleThread.h"
#include "support/WaitUntil.h"

namespace VelkorTest {

class CycleTest : public MasterTest {
protected:
    // A posture of the arm away from its singularities.
    static constexpr std::array<float, 9> START{0, -30, 120, 0, 30, 0, 0, 0, 0};

    void SetUp() override
    {
        MasterTest::SetUp();
        Velkor::Programs::CycleThread::SetCurrent(true);
    }
    void TearDown() override
    {
        master.reset();
        Velkor::Programs::CycleThread::SetCurrent(false);
        MasterTest::TearDown();
    }

    // Builds the robot; sections are added to the robot configuration file.
    void MakeRobot(const std::map<std::string, std::string>& sections = {}, int cycleTimeMs = 10)
    {
        master = std::make_unique<Velkor::RobotMaster>(0, true);
        auto attributes = RobotAttributes("ArticulatedArm6Axis", "KelmCANV2", cycleTimeMs);
        for (const auto& [name, text] : sections)
            attributes[name] = text;
        master->Init("Robot", "Robot", WriteRobotFile("Robot", attributes));
        ASSERT_EQ(Velkor::StateSingleton::m_Instance.m_OperationMode.load(), Velkor::operationMode::Normal)
            << Velkor::StateSingleton::m_Instance.GetSeriousFailReason();
        auto protocol = std::make_unique<RecordingProtocol>(record);
        protocol->Init("Robot", "Robot", master->m_robotConfigFile);
        master->m_protocol = std::move(protocol);
        master->FinishInitWithoutTimer();
        master->m_protocol->Connect();
        master->m_protocol->EnableMotors(true);
        {
            const std::lock_guard lock(master->m_kinematicMutex);
            master->m_kinematic->SetJoints(START, true);
        }
        // The first cycle reads the first error text ("NoError") back.
        master->tick();
    }

    void Tick(int count = 1)
    {
        for (int i = 0; i < count; ++i)
            master->tick();
    }

    // Ticks until the motion interpreter's path generator has planned.
    void TickUntilPlanned(Velkor::Programs::IPO& ipo)
    {
        Tick();
        ASSERT_TRUE(WaitUntil([&] { return !ipo.m_PathGenerator->computing.load(); }));
    }

    // Writes "Data/Programs/<name>" with joint motions of A1 to the given angles.
    void WriteJointProgram(const std::string& name, const std::vector<float>& angles) const
    {
        std::string elements;
        int nr = 1;
        for (const float angle : angles)
            elements += "  <Joint Nr=\"" + std::to_string(nr++) +
                        "\" AbortCondition=\"false\" velPercent=\"50\" a1=\"" + std::to_string(angle) +
                        "\" a2=\"-30\" a3=\"120\" a5=\"30\"/>\n";
        tmp.Write("Data/Programs/" + name,
                  "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Program>\n" + elements + "</Program>\n");
    }

    std::shared_ptr<ProtocolRecord> record = std::make_shared<ProtocolRecord>();
    std::unique_ptr<Velkor::RobotMaster> master;
};

} // namespace VelkorTest
