#pragma once

// Fixtures of the robot master's tests: a root folder with robot
// configuration files, the shared state reset around each test, and a
// protocol double on the simulated protocol that records what the master
// asks of it.

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/StateSingleton.h"
#include "hardware/HardwareProtocolSimulation.h"
#include "master/ProtocolBuilders.h"
#include "master/RobotMaster.h"
#include "support/RobotIniFixtures.h"
#include "support/TempDir.h"

namespace VelkorTest {

// What a RecordingProtocol was asked; shared with the test, so it outlives the
// protocol that the master deletes.
struct ProtocolRecord {
    std::atomic<int> addExternalJoint{0};
    std::atomic<int> removeExternalJoint{0};
    std::atomic<int> disconnects{0};
    std::atomic<int> inits{0};
    std::vector<int> addedExternalIndices; // under mutex
    std::mutex mutex;
};

// The simulated protocol, counting the calls the master makes.
class RecordingProtocol : public Velkor::Hardware::HardwareProtocolSimulation {
public:
    explicit RecordingProtocol(std::shared_ptr<ProtocolRecord> record = std::make_shared<ProtocolRecord>())
        : m_Record(std::move(record))
    {
    }

    void Init(const std::string& robotName, const std::string& robotType, const std::string& configFile) override
    {
        ++m_Record->inits;
        HardwareProtocolSimulation::Init(robotName, robotType, configFile);
    }
    void AddExternalJoint(const Velkor::Hardware::ExternalAxis& axis, int index) override
    {
        ++m_Record->addExternalJoint;
        {
            const std::lock_guard lock(m_Record->mutex);
            m_Record->addedExternalIndices.push_back(index);
        }
        HardwareProtocolSimulation::AddExternalJoint(axis, index);
    }
    void RemoveExternalJoint(int index) override
    {
        ++m_Record->removeExternalJoint;
        HardwareProtocolSimulation::RemoveExternalJoint(index);
    }
    void Disconnect() override
    {
        ++m_Record->disconnects;
        HardwareProtocolSimulation::Disconnect();
    }

    const std::shared_ptr<ProtocolRecord>& Record() const { return m_Record; }

private:
    std::shared_ptr<ProtocolRecord> m_Record;
};

// A test on a fresh root folder: the state singleton and the protocol
// builders are reset before and after.
class MasterTest : public TempDirTest {
protected:
    void SetUp() override
    {
        Velkor::StateSingleton::m_Instance.ResetForTest();
        Velkor::StateSingleton::m_Instance.m_RootPath = tmp.Path();
        Velkor::ProtocolBuilders::Clear();
    }
    void TearDown() override
    {
        Velkor::ProtocolBuilders::Clear();
        Velkor::StateSingleton::m_Instance.ResetForTest();
    }

    // The sections a robot of that type needs to initialise: its Kinematic
    // type, BusConfiguration with Protocol and CycleTimeMS, and the joints of
    // the simulated protocol.
    static std::map<std::string, std::string> RobotAttributes(const std::string& type,
                                                              const std::string& protocol = "KelmCANV2",
                                                              int cycleTimeMs = 10, int joints = 6)
    {
        std::map<std::string, std::string> attributes = {
            {"Kinematic", "Type=\"" + type + "\""},
            {"BusConfiguration", "Protocol=\"" + protocol + "\" CycleTimeMS=\"" + std::to_string(cycleTimeMs) + "\""},
            {"Joints", "NrOfJoints=\"" + std::to_string(joints) + "\""},
        };
        for (int j = 0; j < joints; ++j)
            attributes["Joint" + std::to_string(j)] = "ID=\"" + std::to_string(16 * (j + 1)) + "\"";
        return attributes;
    }

    // Writes "Data/Robots/<folder>/<folder>.xml" and returns "<folder>/<folder>.xml",
    // the form Init takes.
    std::string WriteRobotFile(const std::string& folder, const std::string& text) const
    {
        const std::string relative = folder + "/" + folder + ".xml";
        tmp.Write("Data/Robots/" + relative, text);
        return relative;
    }
    std::string WriteRobotFile(const std::string& folder, const std::map<std::string, std::string>& attributes,
                               const std::set<std::string>& omit = {}) const
    {
        return WriteRobotFile(folder, RobotIniText(attributes, omit));
    }
    std::filesystem::path RobotFilePath(const std::string& relative) const
    {
        return tmp.Path() / "Data/Robots" / relative;
    }
};

} // namespace VelkorTest
