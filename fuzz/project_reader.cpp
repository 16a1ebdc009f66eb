// Project files from untrusted bytes: the input is the project file that a
// fresh robot master in simulation reads (the robot type "Robot" names a
// six-axis arm configuration beside it), with the controller's own camera
// manager and cloud client installed, as the start-up installs them: the
// "Cameras" section creates and reads each camera (none is started), the
// "Cloud" section sets the cloud settings and the enciphered credentials.
// Whatever the file holds, the read ends with a result of 0 to 6; credentials
// that decipher are enciphered again and decipher to the same user and
// password; a project read completely is saved again, and the saved file is a
// project file naming the same robot.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include <tinyxml2.h>

#include "FuzzSupport.h"
#include "camera/CameraManager.h"
#include "foundation/StateSingleton.h"
#include "master/ProjectManager.h"
#include "master/RobotMaster.h"
#include "plant/DeviceIdentifier.h"
#include "plant/MqttClient.h"
#include "plant/UpdaterClock.h"

namespace {

constexpr const char* TARGET = "project_reader";
constexpr const char* PROJECT = "Data/Projects/fuzz.prj";
// No broker listens there, and without its CA file the client never connects.
constexpr const char* BROKER = "ssl://127.0.0.1:1";

const char* const ROBOT_CONFIGURATION = R"(<?xml version="1.0"?>
<Robot>
  <Kinematic Type="ArticulatedArm6Axis"/>
  <SoftwareMinMax/>
  <JointVelocities A1="90" A2="91" A3="92" A4="93" A5="94" A6="95" A7="96" A8="97" A9="98"/>
  <JointAccelerations A1="500" A2="501" A3="502" A4="503" A5="504" A6="505" A7="506" A8="507" A9="508"/>
  <JointAccelerationIncs A1="900" A2="901" A3="902" A4="903" A5="904" A6="905" A7="906" A8="907" A9="908"/>
  <CartVelocities VelTrans="250" VelOri="90"/>
  <CartAccelerations AccLin="1500" AccLinInc="4500" AccOri="800" AccOriInc="2400"/>
  <ManufacturerJointConfig/>
  <BusConfiguration Protocol="KelmCANV2" CycleTimeMS="10">
    <Joints NrOfJoints="6"/>
    <Joint0 ID="16"/><Joint1 ID="32"/><Joint2 ID="48"/><Joint3 ID="64"/><Joint4 ID="80"/><Joint5 ID="96"/>
  </BusConfiguration>
</Robot>
)";

// The Name and Type of the first Robot of a project text; empty without one.
std::string RobotOf(const std::string& text)
{
    tinyxml2::XMLDocument document(true, tinyxml2::PRESERVE_WHITESPACE);
    if (document.Parse(text.c_str(), text.size()) != tinyxml2::XML_SUCCESS)
        return {};
    const tinyxml2::XMLElement* root = document.FirstChildElement("ProjectFile");
    const tinyxml2::XMLElement* robot = root != nullptr ? root->FirstChildElement("Robot") : nullptr;
    if (robot == nullptr)
        return {};
    const char* name = robot->Attribute("Name");
    const char* type = robot->Attribute("Type");
    return std::string(name != nullptr ? name : "") + "|" + (type != nullptr ? type : "");
}

// The updater's pause between passes kept short: a client the project
// switched on is ended at the end of every input.
class QuickClock : public Velkor::Cloud::UpdaterClock {
public:
    void Sleep(std::chrono::milliseconds) override { std::this_thread::sleep_for(std::chrono::milliseconds(1)); }
};

// Stored credentials that decipher are enciphered again by the client and
// must decipher to the same user and password.
void CheckCredentials(Velkor::Cloud::MqttClient& cloud)
{
    std::string user;
    std::string password;
    if (!cloud.GetCredentials(user, password))
        return;
    if (user.find_first_of("/#+\n") != std::string::npos || password.empty() ||
        password.find('\n') != std::string::npos)
        return; // refused by SetCredentials
    cloud.SetCredentials(user, password);
    std::string userAgain;
    std::string passwordAgain;
    if (!cloud.GetCredentials(userAgain, passwordAgain) || userAgain != user || passwordAgain != password)
        VelkorFuzz::Fail(TARGET, "enciphered credentials do not decipher to themselves");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    VelkorFuzz::QuietConsole();
    const std::filesystem::path root = VelkorFuzz::Scratch().Path();
    std::filesystem::create_directories(root / "Data/Projects");
    std::filesystem::create_directories(root / "Data/Robots/Robot");
    VelkorFuzz::WriteFile(root / "Data/Robots/Robot/Robot.xml", ROBOT_CONFIGURATION);
    // The key of the stored credentials comes from it.
    Velkor::Cloud::DeviceIdentifier::SetForTesting("fuzz-device-0001");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const VelkorFuzz::DrainCriLogAtEnd drain;
    const std::filesystem::path root = VelkorFuzz::Scratch().Path();
    Velkor::StateSingleton::m_Instance.ResetForTest();
    Velkor::StateSingleton::m_Instance.m_RootPath = root;
    const std::string input(reinterpret_cast<const char*>(data), size);
    VelkorFuzz::WriteFile(root / PROJECT, input);

    auto master = std::make_shared<Velkor::RobotMaster>(0, true);
    Velkor::ProjectManager manager(PROJECT);
    manager.m_saveSettleTime = std::chrono::milliseconds(0);
    manager.SetCameraManager(std::make_shared<Velkor::Camera::CameraManager>());
    const auto cloud = std::make_shared<Velkor::Cloud::MqttClient>(master, BROKER, std::make_shared<QuickClock>());
    manager.SetCloud(cloud);
    const int result = manager.ReadProjectFile(master);
    if (result < 0 || result > 6)
        VelkorFuzz::Fail(TARGET, "read result " + std::to_string(result));
    CheckCredentials(*cloud);
    if (result != 0)
        return 0;

    manager.QueueUpdateProjectFile();
    manager.UpdateConfiguration(master, true);
    const std::string saved = VelkorFuzz::ReadFile(root / PROJECT);
    if (RobotOf(saved).empty() || RobotOf(saved) != RobotOf(input))
        VelkorFuzz::Fail(TARGET, "the saved project names another robot: " + RobotOf(saved));
    return 0;
}
