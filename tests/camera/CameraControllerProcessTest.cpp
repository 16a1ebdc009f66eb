// The controller program with cameras in its project: the CRI client gets a
// simulated camera's result line every 5 s, the deferred save writes the
// section back through the camera manager, and what a client configured is
// read back at the next start.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <tinyxml2.h>

#include "master/ControllerProcess.h"
#include "support/LoopbackTcp.h"
#include "support/TempDir.h"
#include "support/WaitUntil.h"

namespace {

using namespace std::chrono_literals;

class CameraControllerProcessTest : public VelkorTest::TempDirTest {};

TEST_F(CameraControllerProcessTest, ASimulatedCameraReportsToClientsAndIsSavedBack)
{
    const VelkorTest::HeldPort criPort;
    const std::filesystem::path run = tmp / "run";
    VelkorTest::CopyDemo(run);
    const std::filesystem::path project = run / "Data" / "Projects" / "Sorvane.prj";
    std::string text = VelkorTest::TempDir::Read(project);
    const std::size_t at = text.find("<Cameras/>");
    ASSERT_NE(at, std::string::npos);
    text.replace(at, 10, R"(<Cameras><HwCamera Type="Sim" Name="cam1" X="100" Y="0" Z="50" A="0" B="0" C="90"/></Cameras>)");
    tmp.Write("run/Data/Projects/Sorvane.prj", text);

    VelkorTest::ControllerProcess velkor({"-s", "--port", std::to_string(criPort.Port())}, run);
    std::unique_ptr<VelkorTest::LoopbackClient> client = VelkorTest::ConnectCriClient(criPort.Port());
    ASSERT_NE(client, nullptr) << velkor.Out() << velkor.Err();

    // The result line, then again about 5 s later.
    const std::string result = " CAMINFO CameraResult Sim cam1 CONNECTED 100 0 50 0 0 90 1 CRIEND\n";
    std::vector<std::chrono::steady_clock::time_point> seen;
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (seen.size() < 2 && std::chrono::steady_clock::now() < end) {
        const std::optional<std::string> line = client->ReadLine(10s);
        ASSERT_TRUE(line.has_value()) << velkor.Out() << velkor.Err();
        if (line->size() > result.size() && line->compare(line->size() - result.size(), result.size(), result) == 0)
            seen.push_back(std::chrono::steady_clock::now());
    }
    ASSERT_EQ(seen.size(), 2u) << velkor.Out();
    EXPECT_GE(seen[1] - seen[0], 4s);

    // The deferred save: the section is the root's last child, as the camera writes it.
    const auto saved = [&] {
        tinyxml2::XMLDocument document;
        if (document.LoadFile(project.c_str()) != tinyxml2::XML_SUCCESS || document.RootElement() == nullptr)
            return std::string();
        const tinyxml2::XMLElement* last = document.RootElement()->LastChildElement();
        if (last == nullptr || std::string(last->Name()) != "Cameras")
            return std::string();
        tinyxml2::XMLPrinter printer(nullptr, true);
        last->Accept(&printer);
        return std::string(printer.CStr());
    };
    const std::string expected = R"(<Cameras><HwCamera Type="Sim" Name="cam1" X="100" Y="0" Z="50" A="0" B="0" C="90" ImageEnabled="False"/></Cameras>)";
    EXPECT_TRUE(VelkorTest::WaitUntil([&] { return saved() == expected; }, 30s)) << saved() << "\n" << velkor.Out();

    client.reset();
    velkor.WriteLine("exit");
    EXPECT_EQ(velkor.WaitForExit(), 0) << velkor.Out() << velkor.Err();
    EXPECT_NE(velkor.Out().find("Camera cam1 added"), std::string::npos);
}

// The project's "Cameras" section as the controller last saved it; empty
// while the file cannot be read.
std::string SavedCameras(const std::filesystem::path& project)
{
    tinyxml2::XMLDocument document;
    if (document.LoadFile(project.c_str()) != tinyxml2::XML_SUCCESS || document.RootElement() == nullptr)
        return {};
    const tinyxml2::XMLElement* cameras = document.RootElement()->FirstChildElement("Cameras");
    if (cameras == nullptr)
        return {};
    tinyxml2::XMLPrinter printer(nullptr, true);
    cameras->Accept(&printer);
    return printer.CStr();
}

// Waits for a line holding text; false when none comes within the time.
bool ReadLineWith(VelkorTest::LoopbackClient& client, const std::string& text)
{
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < end) {
        const std::optional<std::string> line = client.ReadLine(10s);
        if (!line)
            return false;
        if (line->find(text) != std::string::npos)
            return true;
    }
    return false;
}

// A bin-picking system a client set up is saved with the project, is there
// again after a restart, and stays in the project through the next save.
TEST_F(CameraControllerProcessTest, ABinPickingCameraSetByAClientSurvivesARestart)
{
    const VelkorTest::HeldPort criPort;
    const std::filesystem::path run = tmp / "run";
    VelkorTest::CopyDemo(run);
    const std::filesystem::path project = run / "Data" / "Projects" / "Sorvane.prj";
    const std::string camera = R"(<HwCamera Type="SolutionBinPicking" Name="barscam")";
    const std::string config = "CONFIG Camera 1 SolutionBinPicking barscam True 127.0.0.1 5999 ";
    {
        VelkorTest::ControllerProcess velkor({"-s", "--port", std::to_string(criPort.Port())}, run);
        std::unique_ptr<VelkorTest::LoopbackClient> client = VelkorTest::ConnectCriClient(criPort.Port());
        ASSERT_NE(client, nullptr) << velkor.Out() << velkor.Err();
        ASSERT_TRUE(client->Send("CRISTART 1 CONFIG SetCamera SolutionBinPicking barscam true 127.0.0.1 5999 0 0 0 0 0 "
                                 "1 0 1 0 500 false CRIEND"));
        ASSERT_TRUE(VelkorTest::WaitUntil(
            [&] { return SavedCameras(project).find(camera) != std::string::npos; }, 30s))
            << SavedCameras(project) << velkor.Out();
        client.reset();
        velkor.WriteLine("exit");
        ASSERT_EQ(velkor.WaitForExit(), 0) << velkor.Out() << velkor.Err();
    }
    const std::string saved = SavedCameras(project);

    VelkorTest::ControllerProcess velkor({"-s", "--port", std::to_string(criPort.Port())}, run);
    std::unique_ptr<VelkorTest::LoopbackClient> client = VelkorTest::ConnectCriClient(criPort.Port());
    ASSERT_NE(client, nullptr) << velkor.Out() << velkor.Err();
    ASSERT_TRUE(client->Send("CRISTART 1 CONFIG GetCameras CRIEND"));
    EXPECT_TRUE(ReadLineWith(*client, config)) << velkor.Out();
    EXPECT_EQ(velkor.Err().find("Could not read camera"), std::string::npos) << velkor.Err();

    // The next camera save keeps it as it was.
    ASSERT_TRUE(client->Send("CRISTART 2 CONFIG SetCamera USB cam2 x 0 false CRIEND"));
    ASSERT_TRUE(VelkorTest::WaitUntil(
        [&] { return SavedCameras(project).find(R"(Name="cam2")") != std::string::npos; }, 30s))
        << SavedCameras(project) << velkor.Out();
    const std::string later = SavedCameras(project);
    const std::size_t at = saved.find(camera);
    ASSERT_NE(at, std::string::npos) << saved;
    const std::string element = saved.substr(at, saved.find("/>", at) + 2 - at);
    EXPECT_NE(later.find(element), std::string::npos) << later;

    client.reset();
    velkor.WriteLine("exit");
    EXPECT_EQ(velkor.WaitForExit(), 0) << velkor.Out() << velkor.Err();
}

} // namespace
