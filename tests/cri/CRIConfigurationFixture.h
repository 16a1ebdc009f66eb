#pragma once

// A real connection to a six-axis robot master in simulation with its robot,
// project and tool files in a temporary "Data", a project manager and
// recording doubles of the Modbus server, the cloud link and the camera
// manager; the test is the client and sends CONFIG requests.

#include <array>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "CRIConnectionFixture.h"
#include "cri/CRIServerManager.h"
#include "foundation/StateSingleton.h"
#include "kinematics/RobotKinematic.h"
#include "master/ProjectManager.h"
#include "master/RobotMaster.h"
#include "support/LogCapture.h"
#include "support/RecordingCameraManager.h"
#include "support/RecordingCloudClient.h"
#include "support/RecordingModbusServer.h"
#include "support/RobotIniFixtures.h"
#include "support/TempDir.h"

namespace VelkorTest {

constexpr const char* ROBOT_FILE = "Data/Robots/Six/Six.xml";

class CRIConfigurationTest : public CRIConnectionTest {
protected:
    void SetUp() override
    {
        CRIConnectionTest::SetUp();
        Velkor::StateSingleton::m_Instance.m_RootPath = root.Path();
        root.Write(ROBOT_FILE, RobotIniText(RobotIniBusAttributes("ArticulatedArm6Axis", 6)));
        root.Write("Data/Tools/gripA", "<Tool><OFFSET/><KINEMATIC Motion=\"digital\" MotionVel=\"100\"/>"
                                       "<INTERFACE Protocol=\"digital\" ChannelEnable=\"1\" ChannelOpenClose=\"2\"/>"
                                       "</Tool>");
        root.Write("Data/Projects/robot.prj", "<?xml version=\"1.0\"?>\n<ProjectFile>\n<Robot Name=\"Six\" "
                                               "Type=\"Six\"/>\n</ProjectFile>\n");
        master = std::make_shared<Velkor::RobotMaster>(0, true);
        project = std::make_shared<Velkor::ProjectManager>("Data/Projects/robot.prj");
        project->SetModbusServer(modbus);
        project->SetCloud(cloudClient);
        ASSERT_EQ(0, project->ReadProjectFile(master));
        project->m_saveSettleTime = std::chrono::milliseconds(0);
        master->FinishInitWithoutTimer();
        projectManager = project;
        cloud = cloudClient;
        Velkor::CRIServerManager::Instance().SetCameraManager(cameras);
        Connect();
        log.Take();
    }

    void TearDown() override
    {
        if (connection)
            connection->StopServer();
        connection.reset();
        project.reset();
        Velkor::CRIServerManager::Instance().SetCameraManager({});
        CRIConnectionTest::TearDown();
    }

    void Send(const std::string& body) { ASSERT_TRUE(client->Send("CRISTART 7 CONFIG " + body + " CRIEND")); }
    std::string Reply() { return FramePayload(Line()); }
    // Sends the request, then "GetDIOModules" as a probe: the answers up to
    // the probe's, which is left out.
    std::vector<std::string> Answers(const std::string& body)
    {
        Send(body);
        Send("GetDIOModules");
        std::vector<std::string> answers;
        for (std::string reply = Reply(); !reply.starts_with("CONFIG DIOModules ") && reply != "<nothing>";
             reply = Reply())
            answers.push_back(reply);
        return answers;
    }
    // The project file as the next save writes it.
    std::string SavedProject()
    {
        project->UpdateConfiguration(master, true);
        return TempDir::Read(root / "Data/Projects/robot.prj");
    }
    std::array<std::array<float, 2>, 9> MasterLimits()
    {
        Velkor::Kinematic::LimitArray limits {};
        const std::lock_guard lock(master->m_kinematicMutex);
        master->ConfigurationKinematic()->GetMinMaxValues(limits);
        return limits;
    }

    TempDir root;
    std::shared_ptr<RecordingModbusServer> modbus = std::make_shared<RecordingModbusServer>();
    std::shared_ptr<RecordingCloudClient> cloudClient = std::make_shared<RecordingCloudClient>();
    std::shared_ptr<RecordingCameraManager> cameras = std::make_shared<RecordingCameraManager>();
    std::shared_ptr<Velkor::ProjectManager> project;
    LogCapture log;
};

} // namespace VelkorTest
