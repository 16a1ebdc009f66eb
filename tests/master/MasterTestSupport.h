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
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/CycleNotices.h"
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
    // The control cycle's exchange.
    std::atomic<int> setJoints{0};
    std::atomic<int> getJoints{0};
    std::vector<std::array<float, 9>> sentSetPoints;   // under mutex, when recordSetPoints
    std::vector<std::array<float, 9>> sentVelocities;  // under mutex, when recordSetPoints
    std::atomic<bool> recordSetPoints{true};
    std::string injectedError;                         // under mutex; replaces the short error text
    std::map<unsigned, Velkor::Hardware::JointErrorCode> injectedCodes; // under mutex; per module index
    // Each GetJoints writes one running count into the nine current joints
    // and the next GetTemperatures the same count into the 16 board temperatures.
    std::atomic<bool> stamp{false};
    std::atomic<int> stampCount{0};
    // GetJoints reports joint A1 this far behind where its module was sent
    // (a drive following late).
    std::atomic<float> measuredLag{0.0f};
    // GetJoints throws: 1 a std::runtime_error "measured joints lost", 2 an int.
    std::atomic<int> throwInGetJoints{0};
    std::mutex mutex;

    std::vector<std::array<float, 9>> SentSetPoints()
    {
        const std::lock_guard lock(mutex);
        return sentSetPoints;
    }
    std::vector<std::array<float, 9>> SentVelocities()
    {
        const std::lock_guard lock(mutex);
        return sentVelocities;
    }
    void InjectError(const std::string& text)
    {
        const std::lock_guard lock(mutex);
        injectedError = text;
    }
    void InjectErrorCode(unsigned module, Velkor::Hardware::JointErrorCode code)
    {
        const std::lock_guard lock(mutex);
        injectedCodes[module] = code;
    }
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
    void SetJoints(const DataTypes::RobotState& state) override
    {
        ++m_Record->setJoints;
        if (m_Record->recordSetPoints) {
            const std::lock_guard lock(m_Record->mutex);
            m_Record->sentSetPoints.push_back(state.jointsSetPoint);
            m_Record->sentVelocities.push_back(state.jointVelocitiesSetPoint);
        }
        HardwareProtocolSimulation::SetJoints(state);
    }
    void GetJoints(DataTypes::RobotState* state) override
    {
        ++m_Record->getJoints;
        if (m_Record->throwInGetJoints == 1)
            throw std::runtime_error("measured joints lost");
        if (m_Record->throwInGetJoints == 2)
            throw 42;
        HardwareProtocolSimulation::GetJoints(state);
        state->jointsCurrent[0] -= m_Record->measuredLag.load();
        if (m_Record->stamp)
            state->jointsCurrent.fill(static_cast<float>(++m_Record->stampCount));
    }
    void GetTemperatures(std::array<float, REPORT_SIZE>& board, std::array<float, REPORT_SIZE>& motor) override
    {
        HardwareProtocolSimulation::GetTemperatures(board, motor);
        if (m_Record->stamp)
            board.fill(static_cast<float>(m_Record->stampCount.load()));
    }
    void GetError(std::string& text, std::string& shortText) override
    {
        HardwareProtocolSimulation::GetError(text, shortText);
        const std::lock_guard lock(m_Record->mutex);
        if (!m_Record->injectedError.empty())
            shortText = m_Record->injectedError;
    }

    void GetErrorCodes(std::array<Velkor::Hardware::JointErrorCode, REPORT_SIZE>& codes) override
    {
        HardwareProtocolSimulation::GetErrorCodes(codes);
        const std::lock_guard lock(m_Record->mutex);
        for (const auto& [module, code] : m_Record->injectedCodes)
            codes.at(module) = code;
    }

    const std::shared_ptr<ProtocolRecord>& Record() const { return m_Record; }

private:
    std::shared_ptr<ProtocolRecord> m_Record;
};

// A test on a fresh root folder: the state singleton and the protocol
// builders are reset before and after. What an earlier test's cycle left in
// the hand-over of its log lines and messages goes out first, so that it
// never shows as this test's.
class MasterTest : public TempDirTest {
protected:
    void SetUp() override
    {
        Velkor::CycleNotices::Deliver();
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
        return RobotIniBusAttributes(type, joints, protocol, cycleTimeMs);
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
