// The controller program in a copy of the demo installation with an active
// CRI client: what the main loop carries out for the client's commands and
// what the client then sees in its publications.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ControllerProcess.h"
#include "support/LoopbackTcp.h"
#include "support/TempDir.h"
#include "support/WaitUntil.h"

using namespace std::chrono_literals;

namespace VelkorTest {
namespace {

// The words of a payload.
std::vector<std::string> Words(const std::string& payload)
{
    std::istringstream in(payload);
    std::vector<std::string> words;
    for (std::string word; in >> word;)
        words.push_back(word);
    return words;
}

class ControllerCriCommandsTest : public TempDirTest {
protected:
    void SetUp() override
    {
        TempDirTest::SetUp();
        const std::filesystem::path run = tmp / "run";
        CopyDemo(run);
        velkor = std::make_unique<ControllerProcess>(std::vector<std::string> { "-s", "--port", std::to_string(port) },
                                                     run);
        client = ConnectCriClient(port);
        ASSERT_NE(nullptr, client) << velkor->Out() << velkor->Err();
    }

    void TearDown() override
    {
        client.reset();
        if (velkor != nullptr) {
            velkor->WriteLine("exit");
            EXPECT_EQ(0, velkor->WaitForExit()) << velkor->Out() << velkor->Err();
        }
        TempDirTest::TearDown();
    }

    // Sends "CRISTART <counter> CMD <command> CRIEND" and waits for its CMDACK.
    void Command(int counter, const std::string& command)
    {
        ASSERT_TRUE(client->Send("CRISTART " + std::to_string(counter) + " CMD " + command + " CRIEND"));
        const std::string ack = "CMDACK " + std::to_string(counter);
        EXPECT_EQ(ack, Await([&](const std::string& payload) { return payload == ack; })) << command;
    }

    // Reads frames until a payload matches; that payload, or "" when none
    // came within the time.
    std::string Await(const std::function<bool(const std::string&)>& match, std::chrono::milliseconds wait = 10s)
    {
        static const std::regex frame(R"(CRISTART \d+ (.*) CRIEND\n)");
        const auto end = std::chrono::steady_clock::now() + wait;
        while (std::chrono::steady_clock::now() < end) {
            const std::optional<std::string> line = client->ReadLine(1s);
            std::smatch parts;
            if (line && std::regex_match(*line, parts, frame) && match(parts[1].str()))
                return parts[1].str();
        }
        return {};
    }

    // The next "RUNSTATE MAIN ..." whose field (0: the program name) satisfies the test.
    std::string AwaitMainRunState(std::size_t field, const std::string& value)
    {
        return Await([&](const std::string& payload) {
            const std::vector<std::string> words = Words(payload);
            return words.size() == 8 && words[0] == "RUNSTATE" && words[1] == "MAIN" && words[2 + field] == value;
        });
    }

    const VelkorTest::HeldPort heldPort; // the controller's CRI port, held for it
    const int port = heldPort.Port();
    std::unique_ptr<ControllerProcess> velkor;
    std::unique_ptr<LoopbackClient> client;
};

// Fields of "RUNSTATE MAIN <main> <active> <count> <current> <run state> <replay mode>".
constexpr std::size_t RUN_STATE_FIELD = 4;
constexpr std::size_t REPLAY_MODE_FIELD = 5;

TEST_F(ControllerCriCommandsTest, OutputsAndMotionTypeShowInTheStatus)
{
    Command(1, "DOUT 63 true");
    const std::string status = Await([](const std::string& payload) {
        const std::vector<std::string> words = Words(payload);
        for (std::size_t i = 0; i + 1 < words.size(); ++i)
            if (words[0] == "STATUS" && words[i] == "DOUT")
                return (std::stoull(words[i + 1], nullptr, 16) >> 63) == 1;
        return false;
    });
    EXPECT_NE("", status) << "output 64 never reported on";

    Command(2, "MotionTypeCartBase");
    EXPECT_NE("", Await([](const std::string& payload) { return payload.starts_with("STATUS MODE cartbase "); }));
}

TEST_F(ControllerCriCommandsTest, ReplayModeAndReferenceAllAreCarriedOutByTheMainLoop)
{
    // The demo program repeats; each mode the client asks for shows in RUNSTATE.
    int counter = 10;
    for (const int mode : { 2, 0, 1 }) {
        Command(++counter, "ProgramReplayMode " + std::to_string(mode));
        EXPECT_NE("", AwaitMainRunState(REPLAY_MODE_FIELD, std::to_string(mode))) << "mode " << mode;
    }

    // Reference all by the demo robot's method; its sequence ends, so a start follows.
    Command(20, "ReferenceAllJoints");
    EXPECT_EQ("MESSAGE Ref All Joints with Program",
              Await([](const std::string& payload) { return payload == "MESSAGE Ref All Joints with Program"; }));
    // The demo's sequence names no joint: it ends at the cycle's next step,
    // far within five passes of the main loop.
    int passes = 0;
    Await([&](const std::string& payload) { return payload.starts_with("STATUS ") && ++passes == 5; });
    Command(21, "StartProgram");
    EXPECT_EQ("MESSAGE Starting Program", Await([](const std::string& payload) {
                  return payload.starts_with("MESSAGE Starting Program") || payload.starts_with("MESSAGE Cannot");
              }));
    EXPECT_NE("", Await([](const std::string& payload) { return payload.starts_with("EXECACK "); }));
    EXPECT_NE("", AwaitMainRunState(RUN_STATE_FIELD, "2"));
    EXPECT_TRUE(velkor->WaitForOutput("IPO: Starting program")) << velkor->Out();

    Command(22, "StopProgram");
    EXPECT_NE("", AwaitMainRunState(RUN_STATE_FIELD, "0"));
}

// The first commanded joint set-point of a STATUS payload; none for another payload.
std::optional<float> CommandedA1(const std::string& payload)
{
    const std::vector<std::string> words = Words(payload);
    for (std::size_t i = 0; i + 1 < words.size(); ++i)
        if (words[0] == "STATUS" && words[i] == "POSJOINTSETPOINT")
            return std::stof(words[i + 1]);
    return std::nullopt;
}

// "Enable, then Move" as every PC tool sends it: the Move goes out the
// moment the Enable's CMDACK comes, and runs to its end, round after round
// (Disable and Reset between them). And a Move sent the moment a Disable's
// CMDACK comes moves nothing.
TEST_F(ControllerCriCommandsTest, AMoveSentOnTheAcknowledgementOfAnEnableRunsAndOfADisableDoesNot)
{
    constexpr int ROUNDS = 20;
    const auto moveEnd = [](const std::string& payload) {
        return payload.starts_with("EXECEND ") || payload.starts_with("EXECERROR ") ||
               payload.starts_with("CMDERROR ");
    };
    // The simulated robot's link is up.
    ASSERT_NE("", Await([](const std::string& payload) {
        return payload.starts_with("STATUS ") && payload.find(" ERROR NotConnected ") == std::string::npos;
    }));
    int counter = 100;
    int ran = 0;
    std::string failures;
    for (int round = 0; round < ROUNDS; ++round) {
        Command(++counter, "Disable");
        Command(++counter, "Reset");
        Command(++counter, "Enable");
        const std::string target = round % 2 == 0 ? "2" : "0";
        ASSERT_TRUE(client->Send("CRISTART " + std::to_string(++counter) + " CMD Move Joint " + target +
                                 " 0 0 0 0 0 0 0 0 100 CRIEND"));
        const std::string end = Await(moveEnd);
        if (end.starts_with("EXECEND "))
            ++ran;
        else
            failures += "round " + std::to_string(round) + ": " + end + "\n";
    }
    EXPECT_EQ(ran, ROUNDS) << failures;

    // Disabled on its acknowledgement: the Move ends refused, the set-point
    // stands where the last Move left it.
    Command(++counter, "Disable");
    ASSERT_TRUE(client->Send("CRISTART " + std::to_string(++counter) + " CMD Move Joint 10 0 0 0 0 0 0 0 0 100 CRIEND"));
    const std::string refused = Await(moveEnd);
    EXPECT_FALSE(refused.starts_with("EXECEND ")) << refused;
    // Two main-loop passes on, the set-point is the one the rounds left (A1 at 0).
    int passes = 0;
    std::optional<float> a1;
    Await([&](const std::string& payload) {
        a1 = CommandedA1(payload);
        return a1 && ++passes == 2;
    });
    ASSERT_TRUE(a1);
    EXPECT_NEAR(*a1, 0.0f, 0.01f);
}

} // namespace
} // namespace VelkorTest
