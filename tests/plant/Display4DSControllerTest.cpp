// The front-panel display in the running controller: a pseudo-terminal named
// as the robot configuration's "DisplayPort" plays the display; effects are
// read from the controller's log and from a CRI client's STATUS frames.

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "master/ControllerProcess.h"
#include "support/BoundedThread.h"
#include "support/LoopbackTcp.h"
#include "support/PseudoTerminal.h"
#include "support/TempDir.h"
#include "support/WaitUntil.h"

using namespace std::chrono_literals;
using namespace VelkorTest;

namespace {

// A display frame on page 0 with axis 0 at byte jog0 and a key.
std::vector<std::uint8_t> Frame(int jog0, int key)
{
    std::vector<std::uint8_t> frame{0xFF, 0x00, 0x00, 0x00, 0x00, static_cast<std::uint8_t>(jog0)};
    frame.insert(frame.end(), 8, 128);
    frame.push_back(static_cast<std::uint8_t>(key));
    frame.push_back(0);
    frame.push_back(0);
    return frame;
}

class Display4DSControllerTest : public TempDirTest {
protected:
    // The controller in a demo copy whose robot names the pty and jogBias;
    // the pty answers the probe until the display is connected.
    void Start(int jogBias)
    {
        const std::filesystem::path run = tmp / "run";
        CopyDemo(run, pty.SlavePath());
        const std::filesystem::path robot = run / "Data/Robots/VelkorArm6/VelkorArm6.xml";
        std::string text = TempDir::Read(robot);
        const std::string port = "DisplayPort=\"" + pty.SlavePath() + "\"";
        text.replace(text.find(port), port.size(), port + " JogBias=\"" + std::to_string(jogBias) + "\"");
        tmp.Write("run/Data/Robots/VelkorArm6/VelkorArm6.xml", text);

        // Neutral frames: what the probe leaves unread is dropped by the
        // main loop (misaligned) or does nothing.
        std::atomic<bool> answering{true};
        VelkorTest::BoundedThread peer([&] {
            const std::vector<std::uint8_t> neutral = Frame(128, 0);
            while (answering.load()) {
                [[maybe_unused]] const ssize_t n = ::write(pty.Master(), neutral.data(), neutral.size());
                std::this_thread::sleep_for(10ms);
            }
        });
        velkor.emplace(std::vector<std::string>{"-s", "--port", std::to_string(heldPort.Port())}, run);
        const bool connected = velkor->WaitForOutput("Display 4DS: Connection successful", 120s);
        answering = false;
        peer.join();
        ASSERT_TRUE(connected) << "exit status " << velkor->WaitForExit(0ms).value_or(-1) << " (-1: runs)\n"
                               << velkor->Out() << velkor->Err();
        client = ConnectCriClient(heldPort.Port());
        ASSERT_TRUE(client);
        ASSERT_TRUE(velkor->WaitForOutput("Simulation: connected", 120s)) << velkor->Out() << velkor->Err();
        // The main loop has read away what the probe left: new frames align.
        ASSERT_TRUE(WaitUntil([&] { return pty.InputQueued() == 0; }));
        pty.Drain(100ms);
    }

    // Sends frames for a while, one every 25 ms, reading away the screens.
    void Send(int jog0, int key, std::chrono::milliseconds duration)
    {
        const auto end = std::chrono::steady_clock::now() + duration;
        do {
            pty.Write(Frame(jog0, key));
            pty.Drain(25ms);
        } while (std::chrono::steady_clock::now() < end);
    }

    // Sends axis 0 at jog0 until joint 1's set-point is 0.1 below `before`
    // (bounded); the set-point then, or nothing when it never moved.
    std::optional<double> JogUntilMoved(int jog0, double before)
    {
        std::optional<double> moved;
        WaitUntil(
            [&] {
                Send(jog0, 0, 200ms);
                const std::optional<double> latest = JointOne();
                if (latest && *latest < before - 0.1)
                    moved = latest;
                return moved.has_value();
            },
            60s);
        return moved;
    }

    // Joint 1's set-point from the newest STATUS frame the controller sent,
    // not one that waited unread while the test sent frames.
    std::optional<double> JointOne()
    {
        static const std::regex setPoint("POSJOINTSETPOINT (-?[0-9.]+)");
        std::smatch match;
        const std::optional<std::string> line =
            client->ReadNewestLine([&](const std::string& text) { return std::regex_search(text, setPoint); });
        if (!line || !std::regex_search(*line, match, setPoint))
            return std::nullopt;
        return std::stod(match[1]);
    }

    PseudoTerminal pty;
    const HeldPort heldPort;
    std::optional<ControllerProcess> velkor;
    std::unique_ptr<LoopbackClient> client;
};

} // namespace

TEST_F(Display4DSControllerTest, KeysReachTheMainLoopAndAxisZeroJogsJointOneInReverse)
{
    ASSERT_NO_FATAL_FAILURE(Start(30));
    // Key 30 (reset, code 10) and key 50 (enable, code 11) reach the main
    // loop's command table: each adds one more of its master's lines.
    const auto count = [&](const std::string& text) {
        const std::string out = velkor->Out() + velkor->Err();
        std::size_t n = 0;
        for (std::size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + 1))
            ++n;
        return n;
    };
    const std::size_t resets = count("RobotMaster: Resetting Joints");
    const std::size_t enables = count("RobotMaster: Enabling Motors");
    // Pressed and released until the line comes: a pass that comes late on a
    // busy machine drops its frames, the key press with them.
    const auto press = [&](int key, const std::string& line, std::size_t seen) {
        return WaitUntil(
            [&] {
                Send(128, key, 100ms);
                Send(128, 0, 50ms);
                return count(line) > seen;
            },
            60s);
    };
    EXPECT_TRUE(press(30, "RobotMaster: Resetting Joints", resets));
    EXPECT_TRUE(press(50, "RobotMaster: Enabling Motors", enables));

    const std::optional<double> before = JointOne();
    ASSERT_TRUE(before);
    // Deflected until joint 1 has moved: the enabling may still settle on a
    // loaded machine, and a pass that comes late drops its frames' jog values.
    const std::optional<double> jogged = JogUntilMoved(200, *before);
    ASSERT_TRUE(jogged) << "a positive deflection jogs joint 1 in the negative direction";

    // The display falls silent with the axis deflected: the robot stops (by
    // the display's watchdog, or at once when the main loop's last pass with
    // frames came too late for their jog values). Standing still: joint 1
    // the same in three newest STATUS frames in a row.
    std::optional<double> previous = JointOne();
    int same = 0;
    EXPECT_TRUE(WaitUntil(
        [&] {
            const std::optional<double> latest = JointOne();
            same = previous && latest && std::abs(*latest - *previous) < 1e-3 ? same + 1 : 0;
            previous = latest;
            return same >= 2;
        },
        60s));
    ASSERT_TRUE(previous);
    EXPECT_NEAR(*previous, *jogged, 3.0) << "the robot went on after the display fell silent";
}

TEST_F(Display4DSControllerTest, JogBiasOfTheRobotConfigurationSetsTheDeadZone)
{
    ASSERT_NO_FATAL_FAILURE(Start(80));
    const std::optional<double> before = JointOne();
    ASSERT_TRUE(before);
    Send(200, 0, 1000ms); // 72 beyond the centre: inside the dead zone of 80
    const std::optional<double> still = JointOne();
    ASSERT_TRUE(still);
    EXPECT_NEAR(*still, *before, 1e-3);
    EXPECT_TRUE(JogUntilMoved(255, *before));
}
