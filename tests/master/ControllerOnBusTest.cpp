// The controller program on a CANopen bus of six standard drives (emulated
// on the peer end of its CAN socket), ended in every way it can end: each
// end stops the drives through the master, and nothing on the way out
// powers one. The drives take no master heartbeat: only the master can
// stop them.

#include <algorithm>
#include <array>
#include <cstdio>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <csignal>
#include <cstdint>
#include <fcntl.h>
#include <poll.h>
#include <filesystem>
#include <functional>
#include <map>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "ControllerProcess.h"
#include "hardware/RawCanSocketBackend.h"
#include "support/CanOpenNodeEmulator.h"
#include "support/CanOpenRobotConfig.h"
#include "support/CriFrames.h"
#include "support/FakeCanSocketBackend.h"
#include "support/LoopbackTcp.h"
#include "support/TempDir.h"
#include "support/WaitUntil.h"

using namespace std::chrono_literals;
using VelkorTest::CanOpenNodeEmulator;
using VelkorTest::ControllerProcess;
using VelkorTest::TempDir;

namespace {

constexpr int DRIVES = 6;
// Where the arm stands (degrees), inside the demo robot's limits.
constexpr std::array<float, DRIVES> START{0, -30, 60, 0, 30, 0};
constexpr std::uint16_t STATE_MASK = 0x6F;
// The state bits of operation enabled.
constexpr std::uint16_t ENABLED_BITS = 0x27;

// Increments of a joint angle (GearScale 1000, GearZero 500).
std::uint32_t Increments(float degrees)
{
    return static_cast<std::uint32_t>(std::lround(degrees * 1000.0f + 500.0f));
}
float Degrees(std::uint32_t increments)
{
    return (static_cast<float>(static_cast<std::int32_t>(increments)) - 500.0f) / 1000.0f;
}

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class ControllerOnBusTest : public VelkorTest::TempDirTest {
protected:
    void SetUp() override
    {
        VelkorTest::CopyDemo(run);
        // The demo robot on CANopen: node j + 1 drives joint j.
        const std::filesystem::path robot = run / "Data" / "Robots" / "VelkorArm6" / "VelkorArm6.xml";
        std::string text = TempDir::Read(robot);
        const std::size_t from = text.find("    <BusConfiguration");
        const std::string referencing = "<Referencing Mandatory=\"true\"/>\n";
        const std::size_t to = text.find(referencing);
        ASSERT_NE(from, std::string::npos);
        ASSERT_NE(to, std::string::npos);
        std::string sections = VelkorTest::CanOpenRobotSections(
            DRIVES, "CycleTimeMS=\"10\" GapMS=\"0\" SyncGapMS=\"0\" UsePDOs=\"true\" MissedReportLimit=\"" +
                        std::to_string(missedReportLimit) + "\"");
        sections.replace(sections.find("Mandatory=\"true\""), 16, "Mandatory=\"false\"");
        text.replace(from, to + referencing.size() - from, sections);
        std::ofstream(robot, std::ios::trunc) << text;
        std::ofstream(run / "Data" / "Robots" / "VelkorArm6" / "CANopenParameter.xml") << "<CANopenParameter/>";

        NewBus();
    }
    void TearDown() override { EndRun(); }

    // A bus of its own for the next controller.
    void NewBus()
    {
        backend = std::make_shared<VelkorTest::FakeCanSocketBackend>();
        emulator = std::make_unique<CanOpenNodeEmulator>(backend);
        emulator->SetDefaultDriveKind(driveKind);
        for (int node = 1; node <= DRIVES; ++node) {
            emulator->AddNode(node, CanOpenNodeEmulator::SWITCH_ON_DISABLED);
            emulator->SetValue(node, 0x6064, 0, Increments(START[static_cast<std::size_t>(node - 1)]));
            emulator->SetValue(node, 0x6098, 0, 17);
            // No heartbeat consumer: a drive the master leaves enabled stays so.
            emulator->SetAbort(node, 0x1016, 1, CanOpenNodeEmulator::ABORT_NO_OBJECT);
        }
    }
    // The controller (killed if it still runs), its client and its bus go.
    void EndRun()
    {
        velkor.reset();
        {
            const std::lock_guard lock(keeperMutex);
            keeping = false;
        }
        keeperWake.notify_all();
        if (keeper.joinable())
            keeper.join();
        client.reset();
        if (emulator)
            emulator->Stop();
        if (linkEnd >= 0)
            backend->Close(linkEnd);
        linkEnd = -1;
        emulator.reset();
        backend.reset();
    }

    // The controller on the bus, its CRI client active, the drives enabled.
    void StartEnabled(ControllerProcess::Options options = {})
    {
        linkEnd = backend->Open();
        ASSERT_GE(linkEnd, 0);
        options.busFd = linkEnd;
        velkor = std::make_unique<ControllerProcess>(std::vector<std::string>{"--port", std::to_string(port)}, run,
                                                     false, options);
        ASSERT_TRUE(VelkorTest::WaitUntil(
            [&] {
                for (int node = 1; node <= DRIVES; ++node)
                    if (emulator->NmtState(node) != 0x05)
                        return false;
                return true;
            },
            60s))
            << Log();
        client = VelkorTest::ConnectCriClient(port);
        ASSERT_NE(client, nullptr);
        // The client keeps its connection alive as a PC does: an ALIVEJOG
        // without jog values now and then.
        keeping = true;
        keeper = std::thread([this] {
            while (keeping.load()) {
                client->Send("CRISTART 9 ALIVEJOG 0 0 0 0 0 0 0 0 0 CRIEND\n");
                std::unique_lock lock(keeperMutex);
                keeperWake.wait_for(lock, 100ms, [this] { return !keeping.load(); });
            }
        });
        EnableDrives();
    }
    // Reset and Enable until every drive is in operation enabled, and the
    // master has seen them so.
    void EnableDrives()
    {
        ASSERT_TRUE(VelkorTest::WaitUntil(
            [&] {
                if (Enabled())
                    return true;
                client->Send("CRISTART 1 CMD Reset CRIEND\n");
                client->Send("CRISTART 2 CMD Enable CRIEND\n");
                ReadUntil("CMDACK 2", 5s);
                return VelkorTest::WaitUntil([&] { return Enabled(); }, 5s);
            },
            60s))
            << Log();
        // The master has seen them enabled too.
        ASSERT_TRUE(ReadUntil(" ERROR operation_enabled ")) << Log();
    }
    // Every drive in operation enabled.
    bool Enabled()
    {
        for (int node = 1; node <= DRIVES; ++node)
            if ((emulator->StatusWord(node) & STATE_MASK) != ENABLED_BITS)
                return false;
        return true;
    }
    // A Move of A1 to `a1` degrees at full speed, under way.
    void StartMove(float a1)
    {
        const std::string to = std::to_string(a1) + " -30 60 0 30 0 0 0 0 100";
        ASSERT_TRUE(client->Send("CRISTART 3 CMD Move Joint " + to + " CRIEND\n"));
        ASSERT_TRUE(VelkorTest::WaitUntil([&] { return Degrees(emulator->Value(1, 0x6064, 0)) > START[0] + 5.0f; }))
            << Log();
    }
    // Reads the client's frames until one holds `part` (or `other`); that
    // frame, or none within the time.
    std::optional<std::string> ReadUntil(const std::string& part, std::chrono::milliseconds wait = 30s,
                                         const std::string& other = {})
    {
        std::optional<std::string> found;
        VelkorTest::WaitUntil(
            [&] {
                while (const auto line = client->ReadLine(10ms))
                    if (Contains(*line, part) || (!other.empty() && Contains(*line, other))) {
                        found = line;
                        return true;
                    }
                return false;
            },
            wait);
        return found;
    }
    // The frame that ends the Move: EXECEND or EXECERROR.
    std::optional<std::string> ReadMoveEnd() { return ReadUntil(" EXECEND ", 30s, " EXECERROR "); }
    // Sends "CMD <command>" with `counter` and reads until its answer: the
    // CMDACK or CMDERROR frame, or none within the time.
    std::optional<std::string> Command(int counter, const std::string& command)
    {
        const std::string number = " " + std::to_string(counter) + " ";
        if (!client->Send("CRISTART" + number + "CMD " + command + " CRIEND\n"))
            return std::nullopt;
        return ReadUntil(" CMDACK" + number, 30s, " CMDERROR" + number);
    }
    // "Move Joint" to the start position with A1 at `a1`, at full speed.
    static std::string MoveTo(float a1)
    {
        std::string command = "Move Joint " + std::to_string(a1);
        for (std::size_t j = 1; j < DRIVES; ++j)
            command += " " + std::to_string(START[j]);
        return command + " 0 0 0 100";
    }
    std::vector<int> EnabledEntries()
    {
        std::vector<int> entries;
        for (int node = 1; node <= DRIVES; ++node)
            entries.push_back(emulator->EnabledEntries(node));
        return entries;
    }
    // No drive in operation enabled, and none entered it since `entries`.
    void ExpectNothingPowered(const std::vector<int>& entries)
    {
        for (int node = 1; node <= DRIVES; ++node) {
            const std::uint16_t status = emulator->StatusWord(node);
            EXPECT_NE(status & STATE_MASK, ENABLED_BITS)
                << "drive " << node << " left in operation enabled (status 0x" << std::hex << status << ")";
        }
        EXPECT_EQ(EnabledEntries(), entries) << "a drive was walked into operation enabled during the end";
    }
    // Drive 1 was sent no set-point but `a1` (degrees) since its first `sent` ones.
    void ExpectDriveOneStood(std::size_t sent, float a1)
    {
        const std::vector<std::int32_t> points = emulator->SetPoints(1);
        EXPECT_TRUE(std::all_of(points.begin() + static_cast<std::ptrdiff_t>(sent), points.end(), [&](auto point) {
            return std::fabs(Degrees(static_cast<std::uint32_t>(point)) - a1) <= 0.01f;
        })) << "drive 1 was sent away from " << a1;
    }
    std::string Log() const
    {
        const std::filesystem::path file = run / "log01.txt";
        return std::filesystem::exists(file) ? TempDir::Read(file) : std::string();
    }

    // The robot file's MissedReportLimit (cycles of 10 ms): the bound of a
    // drive's missing reports and of the CAN reader's lateness.
    int missedReportLimit = 100;
    // The kind of drives the next bus gets.
    CanOpenNodeEmulator::DriveKind driveKind = CanOpenNodeEmulator::DriveKind::Standard;
    const std::filesystem::path run = tmp / "run";
    const VelkorTest::HeldPort heldPort; // the controller's CRI port
    const int port = heldPort.Port();
    std::shared_ptr<VelkorTest::FakeCanSocketBackend> backend;
    std::unique_ptr<CanOpenNodeEmulator> emulator;
    int linkEnd = -1;
    std::unique_ptr<ControllerProcess> velkor;
    std::unique_ptr<VelkorTest::LoopbackClient> client;
    std::atomic<bool> keeping{false};
    std::mutex keeperMutex;
    std::condition_variable keeperWake;
    std::thread keeper;
};

// A closed terminal's SIGHUP, SIGQUIT, SIGUSR1 and a service manager's
// SIGTERM, idle and mid-Move: each ends the controller with the drives
// walked down through the master and a line naming the signal, and a second
// signal during the end does not cut it short. A Move under way ends as the
// shutdown ends it: EXECEND with the reason SHUTDOWN, no hardware error.
TEST_F(ControllerOnBusTest, EveryEndingSignalWalksTheDrivesDownAndSaysWhichSignalItWas)
{
    const struct {
        int signalNumber;
        const char* name;
        bool moving;
    } cases[] = {
        {SIGHUP, "SIGHUP", false},  {SIGHUP, "SIGHUP", true},   {SIGQUIT, "SIGQUIT", true},
        {SIGUSR1, "SIGUSR1", false}, {SIGTERM, "SIGTERM", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (c.moving ? " mid-Move" : " idle"));
        StartEnabled();
        if (HasFatalFailure())
            return;
        if (c.moving)
            StartMove(150.0f);
        const std::vector<int> entries = EnabledEntries();
        velkor->Signal(c.signalNumber);
        // The second one while the first one's end runs.
        ASSERT_TRUE(velkor->WaitForOutput(std::string(c.name) + " received.")) << velkor->Out();
        velkor->Signal(c.signalNumber);
        ASSERT_EQ(velkor->WaitForExit(), 0) << velkor->Out() << velkor->Err();
        ExpectNothingPowered(entries);
        const std::string out = velkor->Out();
        EXPECT_LT(out.find(std::string(c.name) + " received."),
                  out.find("RobotMaster: Stopping the drives before the end"));
        EXPECT_TRUE(Contains(out, "CANopen: The link closes (the controller ends); joints last seen off:")) << out;
        if (c.moving) {
            const std::optional<std::string> end = ReadMoveEnd();
            ASSERT_TRUE(end);
            EXPECT_TRUE(Contains(*end, " EXECEND ") && Contains(*end, "SHUTDOWN")) << *end;
            EXPECT_FALSE(Contains(out + velkor->Err(), "Hardware error"));
        }
        EndRun();
        NewBus();
    }
}

// Standard output piped into a program that ends mid-Move (a "tee" of the
// console): the controller goes on, the Move ends normally, the log file
// says once that the console is gone; the controller still ends cleanly.
TEST_F(ControllerOnBusTest, AConsoleWhoseReaderIsGoneIsWrittenNoMoreAndTheMoveGoesOn)
{
    int console[2];
    ASSERT_EQ(::pipe2(console, O_CLOEXEC), 0);
    // The reader takes what comes until it is told to go.
    std::atomic<bool> readerGoes{false};
    std::atomic<long> bytesRead{0};
    std::thread reader([&] {
        char buffer[4096];
        while (!readerGoes.load()) {
            pollfd entry{console[0], POLLIN, 0};
            if (::poll(&entry, 1, 10) == 1) {
                const ssize_t n = ::read(console[0], buffer, sizeof buffer);
                if (n <= 0)
                    break;
                bytesRead += n;
            }
        }
        ::close(console[0]);
    });
    ControllerProcess::Options options;
    options.stdoutFd = console[1];
    StartEnabled(options);
    ::close(console[1]);
    if (HasFatalFailure()) {
        readerGoes = true;
        reader.join();
        return;
    }
    EXPECT_GT(bytesRead.load(), 0);
    StartMove(60.0f);
    readerGoes = true;
    reader.join();
    // The Move's lines meet the closed pipe.
    const std::string gone = "WARN:\tLog: The console's standard output has no reader any more";
    ASSERT_TRUE(VelkorTest::WaitUntil([&] { return Contains(Log(), gone); }, 30s)) << Log();
    const std::optional<std::string> end = ReadMoveEnd();
    ASSERT_TRUE(end) << Log();
    EXPECT_TRUE(Contains(*end, " EXECEND ")) << *end;
    EXPECT_FALSE(velkor->WaitForExit(0ms)) << "the controller ended";
    EXPECT_NEAR(Degrees(emulator->Value(1, 0x6064, 0)), 60.0f, 0.01f);

    const std::vector<int> entries = EnabledEntries();
    velkor->Signal(SIGTERM);
    ASSERT_EQ(velkor->WaitForExit(), 0) << velkor->Err();
    ExpectNothingPowered(entries);
    const std::string log = Log();
    EXPECT_EQ(log.find(gone), log.rfind(gone)) << "said more than once";
    EXPECT_TRUE(Contains(log, "SIGTERM received."));
}

// A drive that left operation enabled by itself mid-Move (an internal stop):
// the master ends the Move; then SIGINT runs the shutdown, whose reset takes
// the drive back but walks none of them up: the motors go off first.
TEST_F(ControllerOnBusTest, TheShutdownAfterADriveDroppedOutPowersNoDrive)
{
    StartEnabled();
    if (HasFatalFailure())
        return;
    StartMove(150.0f);
    emulator->LeaveOperationEnabled(3, CanOpenNodeEmulator::SWITCH_ON_DISABLED);
    const std::optional<std::string> end = ReadMoveEnd();
    ASSERT_TRUE(end) << Log();
    EXPECT_TRUE(Contains(*end, " EXECERROR ")) << *end;
    const std::vector<int> entries = EnabledEntries();
    velkor->Signal(SIGINT);
    ASSERT_EQ(velkor->WaitForExit(), 0) << velkor->Err();
    ExpectNothingPowered(entries);
    const std::string out = velkor->Out();
    std::size_t at = 0;
    for (const std::string step : {"SIGINT received.", "Software shutdown...", "RobotMaster: Switching off the drives",
                                   "RobotMaster: Resetting Joints", "Shutdown complete",
                                   "RobotMaster: Stopping the drives before the end"}) {
        const std::size_t found = out.find(step, at);
        ASSERT_NE(found, std::string::npos) << step << "\n--- output:\n" << out;
        at = found;
    }
}

// A drive that answers no SDO any more (hung), then the console's exit: the
// shutdown and the end go on without it, the drive is stopped by NMT and
// named, nothing is powered on the way. The time the end took is printed
// (the bound is the benchmark's to judge).
TEST_F(ControllerOnBusTest, AnExitWithADriveHungOnSdoStopsItByNmtAndEnds)
{
    StartEnabled();
    if (HasFatalFailure())
        return;
    emulator->SetUnanswered(3, -1, -1);
    emulator->SetIgnoreControlWordsWhileEnabled(3, true);
    const std::vector<int> entries = EnabledEntries();
    const auto asked = std::chrono::steady_clock::now();
    velkor->WriteLine("exit");
    ASSERT_TRUE(velkor->WaitForExit()) << velkor->Out();
    const auto took = std::chrono::steady_clock::now() - asked;
    std::printf("[ figures  ] exit with a drive hung on SDO: %lld ms\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    const std::vector<std::uint8_t> commands = emulator->NmtCommands(3);
    EXPECT_NE(std::find(commands.begin(), commands.end(), 0x02), commands.end()) << "drive 3 not stopped by NMT";
    EXPECT_EQ(EnabledEntries(), entries);
    const std::string out = velkor->Out() + velkor->Err();
    EXPECT_TRUE(Contains(out, "Joint 0x03")) << out;
}

// What a STATUS frame shows of the robot: the ERROR field's state word and
// the joints' error codes.
struct StatusShown {
    std::string state;
    std::vector<long> codes;
};
std::optional<StatusShown> ParseStatus(const std::string& line)
{
    const VelkorTest::CriFrame frame = VelkorTest::ParseCriFrame(line);
    const std::size_t at = frame.payload.find(" ERROR ");
    if (frame.Word() != "STATUS" || at == std::string::npos)
        return std::nullopt;
    std::istringstream fields(frame.payload.substr(at + 7));
    StatusShown shown;
    fields >> shown.state;
    for (int j = 0; j < 16; ++j) {
        long code = 0;
        fields >> code;
        shown.codes.push_back(code);
    }
    if (!fields)
        return std::nullopt;
    return shown;
}

// Milliseconds from `from` to `to`, as a property's text.
std::string MillisecondsText(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", std::chrono::duration<double, std::milli>(to - from).count());
    return text;
}

// "Enable, then Move" as every PC tool sends it: the Move goes out the
// moment the Enable's CMDACK comes and runs to its end, round after round
// (Disable and Reset between them), on both kinds of drive.
TEST_F(ControllerOnBusTest, AMoveSentOnTheAcknowledgementOfAnEnableRuns)
{
    for (const auto& [kind, rounds] : {std::pair{CanOpenNodeEmulator::DriveKind::Standard, 20},
                                       std::pair{CanOpenNodeEmulator::DriveKind::Maker, 5}}) {
        SCOPED_TRACE(kind == CanOpenNodeEmulator::DriveKind::Standard ? "standard drives" : "maker drives");
        EndRun();
        driveKind = kind;
        NewBus();
        StartEnabled();
        if (HasFatalFailure())
            return;
        int counter = 100;
        int ran = 0;
        std::string failures;
        for (int round = 0; round < rounds; ++round) {
            for (const char* command : {"Disable", "Reset", "Enable"}) {
                const std::optional<std::string> answer = Command(++counter, command);
                ASSERT_TRUE(answer && Contains(*answer, " CMDACK ")) << command << ": " << answer.value_or("none")
                                                                     << "\n" << Log();
            }
            ASSERT_TRUE(client->Send("CRISTART " + std::to_string(++counter) + " CMD " +
                                     MoveTo(START[0] + (round % 2 == 0 ? 10.0f : 0.0f)) + " CRIEND\n"));
            const std::optional<std::string> end = ReadUntil(" EXECEND ", 30s, " EXECERROR ");
            if (end && Contains(*end, " EXECEND "))
                ++ran;
            else
                failures += "round " + std::to_string(round) + ": " + end.value_or("no end") + "\n";
        }
        EXPECT_EQ(ran, rounds) << failures << Log();
        if (HasFailure())
            return;
    }
}

// Drive 4 cut off mid-Move: the Move ends with EXECERROR naming it. Once it
// reports again (still enabled, as it was), the error stop stands: STATUS
// keeps the error and a Move is refused, naming the error and the Reset it
// needs, and moves nothing; after a Reset and an Enable a Move runs.
TEST_F(ControllerOnBusTest, AfterADriveWasLostMidMoveNothingMovesUntilAReset)
{
    StartEnabled();
    if (HasFatalFailure())
        return;
    StartMove(150.0f);
    emulator->SetSilent(4, true);
    const std::optional<std::string> end = ReadMoveEnd();
    ASSERT_TRUE(end) << Log();
    EXPECT_TRUE(Contains(*end, " EXECERROR ") && Contains(*end, "Hardware error")) << *end;
    emulator->SetSilent(4, false);
    // The drive has reported for half a second again, enabled as before.
    const int syncs = emulator->Syncs() + 50;
    ASSERT_TRUE(VelkorTest::WaitUntil([&] { return emulator->Syncs() >= syncs; }, 30s)) << Log();
    ASSERT_EQ(emulator->StatusWord(4) & STATE_MASK, ENABLED_BITS);
    while (client->ReadLine(0ms)) {
    }
    const std::optional<std::string> status = ReadUntil(" STATUS ");
    ASSERT_TRUE(status);
    const std::optional<StatusShown> shown = ParseStatus(*status);
    ASSERT_TRUE(shown) << *status;
    EXPECT_NE(shown->state, "operation_enabled") << *status;

    const std::vector<std::int32_t>::size_type sent = emulator->SetPoints(1).size();
    const float a1 = Degrees(emulator->Value(1, 0x6064, 0));
    const std::optional<std::string> refused = Command(20, MoveTo(a1 - 20.0f));
    ASSERT_TRUE(refused) << Log();
    EXPECT_TRUE(Contains(*refused, " CMDERROR 20 ") && Contains(*refused, "DEAD") && Contains(*refused, "reset"))
        << *refused;
    // So is a program start (refused without an answer of its own).
    ASSERT_TRUE(client->Send("CRISTART 19 CMD StartProgram CRIEND\n"));
    const std::optional<std::string> message = ReadUntil(" MESSAGE Cannot start", 30s, " MESSAGE Starting Program");
    ASSERT_TRUE(message) << Log();
    EXPECT_TRUE(Contains(*message, "Cannot start, Hardware error DEAD") && Contains(*message, "reset first"))
        << *message;
    // Half a second on, drive 1 stands where it stood.
    const int later = emulator->Syncs() + 50;
    ASSERT_TRUE(VelkorTest::WaitUntil([&] { return emulator->Syncs() >= later; }, 30s));
    EXPECT_NEAR(Degrees(emulator->Value(1, 0x6064, 0)), a1, 0.01f);
    const std::vector<std::int32_t> points = emulator->SetPoints(1);
    const auto moved = std::find_if(points.begin() + static_cast<std::ptrdiff_t>(sent), points.end(), [&](auto point) {
        return std::fabs(Degrees(static_cast<std::uint32_t>(point)) - a1) > 0.01f;
    });
    EXPECT_EQ(moved, points.end()) << "drive 1 sent to " << Degrees(static_cast<std::uint32_t>(*moved)) << " from " << a1;

    for (const auto& [counter, command] : {std::pair{21, "Reset"}, std::pair{22, "Enable"}}) {
        const std::optional<std::string> answer = Command(counter, command);
        ASSERT_TRUE(answer && Contains(*answer, " CMDACK ")) << command << ": " << answer.value_or("none");
    }
    ASSERT_TRUE(client->Send("CRISTART 23 CMD " + MoveTo(a1 - 20.0f) + " CRIEND\n"));
    const std::optional<std::string> ran = ReadMoveEnd();
    ASSERT_TRUE(ran) << Log();
    EXPECT_TRUE(Contains(*ran, " EXECEND ")) << *ran;
    EXPECT_NEAR(Degrees(emulator->Value(1, 0x6064, 0)), a1 - 20.0f, 0.01f);
}

// The client's frames, kept, until one holds one of `parts`: that frame, or
// none within the time.
std::optional<std::string> ReadKeeping(VelkorTest::LoopbackClient& client, std::vector<std::string>& kept,
                                       const std::vector<std::string>& parts)
{
    std::optional<std::string> found;
    VelkorTest::WaitUntil(
        [&] {
            while (const auto line = client.ReadLine(10ms)) {
                kept.push_back(*line);
                if (std::any_of(parts.begin(), parts.end(), [&](const std::string& part) { return Contains(*line, part); })) {
                    found = line;
                    return true;
                }
            }
            return false;
        },
        30s);
    return found;
}

bool AnyExecAck(const std::vector<std::string>& lines)
{
    return std::any_of(lines.begin(), lines.end(), [](const std::string& line) { return Contains(line, " EXECACK "); });
}

// Drive 3 cut off mid-Move for a moment: from the first STATUS that shows
// the loss until the Reset, every STATUS shows it (DEAD, drive 3's code
// 512), once the drive reports again and through a Disable; the Reset (a
// CRI Enable begins with one) clears it.
TEST_F(ControllerOnBusTest, AnErrorStopStandsInStatusThroughADisableUntilItsReset)
{
    StartEnabled();
    if (HasFatalFailure())
        return;
    StartMove(150.0f);
    std::vector<std::string> lines;
    emulator->SetSilent(3, true);
    const std::optional<std::string> end = ReadKeeping(*client, lines, {" EXECEND ", " EXECERROR "});
    ASSERT_TRUE(end && Contains(*end, " EXECERROR ")) << end.value_or("no end") << "\n" << Log();
    emulator->SetSilent(3, false);
    const int syncs = emulator->Syncs() + 50;
    ASSERT_TRUE(VelkorTest::WaitUntil([&] { return emulator->Syncs() >= syncs; }, 30s)) << Log();
    ASSERT_TRUE(client->Send("CRISTART 30 CMD Disable CRIEND\n"));
    ASSERT_TRUE(ReadKeeping(*client, lines, {" CMDACK 30 ", " CMDERROR 30 "})) << Log();
    for (int status = 0; status < 20; ++status)
        ASSERT_TRUE(ReadKeeping(*client, lines, {" STATUS "}));
    std::size_t shown = 0;
    bool lossSeen = false;
    for (const std::string& line : lines) {
        const std::optional<StatusShown> status = ParseStatus(line);
        if (!status)
            continue;
        lossSeen = lossSeen || status->state == "DEAD";
        if (!lossSeen)
            continue;
        ++shown;
        EXPECT_EQ(status->state, "DEAD") << line;
        EXPECT_EQ(status->codes[2], 512) << line;
    }
    EXPECT_GE(shown, 20u);

    const std::optional<std::string> reset = Command(32, "Reset");
    ASSERT_TRUE(reset && Contains(*reset, " CMDACK ")) << reset.value_or("none");
    lines.clear();
    ASSERT_TRUE(VelkorTest::WaitUntil([&] {
        const std::optional<std::string> line = ReadKeeping(*client, lines, {" STATUS "});
        const std::optional<StatusShown> status = line ? ParseStatus(*line) : std::nullopt;
        return status && status->state != "DEAD" && (status->codes[2] & 0x200) == 0;
    }, 30s)) << Log();
}

// Motors on, the robot still, drive 3 cut off for a moment: the loss stops
// motion as one under way does. Once the drive reports again, a Move is
// refused at once naming it, without EXECACK, and moves nothing; after a
// Reset and an Enable a Move runs.
TEST_F(ControllerOnBusTest, ADriveLostWhileTheRobotStandsStopsMotionUntilAReset)
{
    StartEnabled();
    if (HasFatalFailure())
        return;
    const int still = emulator->Syncs() + 50;
    ASSERT_TRUE(VelkorTest::WaitUntil([&] { return emulator->Syncs() >= still; }, 30s)) << Log();
    emulator->SetSilent(3, true);
    ASSERT_TRUE(ReadUntil(" ERROR DEAD ")) << Log();
    emulator->SetSilent(3, false);
    const int syncs = emulator->Syncs() + 50;
    ASSERT_TRUE(VelkorTest::WaitUntil([&] { return emulator->Syncs() >= syncs; }, 30s)) << Log();

    const std::vector<std::int32_t>::size_type sent = emulator->SetPoints(1).size();
    const float a1 = Degrees(emulator->Value(1, 0x6064, 0));
    std::vector<std::string> lines;
    ASSERT_TRUE(client->Send("CRISTART 40 CMD " + MoveTo(a1 + 10.0f) + " CRIEND\n"));
    const std::optional<std::string> refused = ReadKeeping(*client, lines, {" CMDACK 40 ", " CMDERROR 40 "});
    ASSERT_TRUE(refused) << Log();
    EXPECT_TRUE(Contains(*refused, " CMDERROR 40 Hardware error DEAD (joint A3)") && Contains(*refused, "reset first"))
        << *refused;
    const int later = emulator->Syncs() + 50;
    ASSERT_TRUE(VelkorTest::WaitUntil([&] {
        ReadKeeping(*client, lines, {" STATUS "});
        return emulator->Syncs() >= later;
    }, 30s));
    EXPECT_FALSE(AnyExecAck(lines));
    ExpectDriveOneStood(sent, a1);

    for (const auto& [counter, command] : {std::pair{41, "Reset"}, std::pair{42, "Enable"}}) {
        const std::optional<std::string> answer = Command(counter, command);
        ASSERT_TRUE(answer && Contains(*answer, " CMDACK ")) << command << ": " << answer.value_or("none");
    }
    ASSERT_TRUE(client->Send("CRISTART 43 CMD " + MoveTo(a1 + 10.0f) + " CRIEND\n"));
    const std::optional<std::string> ran = ReadMoveEnd();
    ASSERT_TRUE(ran) << Log();
    EXPECT_TRUE(Contains(*ran, " EXECEND ")) << *ran;
    EXPECT_NEAR(Degrees(emulator->Value(1, 0x6064, 0)), a1 + 10.0f, 0.01f);
}

// After a Disable, before the next Enable: a Move is refused at once with
// the reason, a program start is refused, neither gets an EXECACK, and a
// held jog moves nothing.
TEST_F(ControllerOnBusTest, AMoveAStartAndAJogAfterADisableAreRefusedAtOnceAndMoveNothing)
{
    StartEnabled();
    if (HasFatalFailure())
        return;
    const std::optional<std::string> disabled = Command(50, "Disable");
    ASSERT_TRUE(disabled && Contains(*disabled, " CMDACK ")) << disabled.value_or("none");
    const std::vector<std::int32_t>::size_type sent = emulator->SetPoints(1).size();
    const float a1 = Degrees(emulator->Value(1, 0x6064, 0));
    std::vector<std::string> lines;

    ASSERT_TRUE(client->Send("CRISTART 51 CMD " + MoveTo(a1 + 10.0f) + " CRIEND\n"));
    const std::optional<std::string> move = ReadKeeping(*client, lines, {" CMDACK 51 ", " CMDERROR 51 "});
    ASSERT_TRUE(move) << Log();
    EXPECT_TRUE(Contains(*move, " CMDERROR 51 motors not enabled")) << *move;
    ASSERT_TRUE(client->Send("CRISTART 52 CMD StartProgram CRIEND\n"));
    const std::optional<std::string> start =
        ReadKeeping(*client, lines, {" MESSAGE Cannot start", " CMDERROR 52 ", " MESSAGE Starting Program"});
    ASSERT_TRUE(start) << Log();
    EXPECT_FALSE(Contains(*start, "Starting Program")) << *start;

    // A jog held for half a second (the keeper's empty ones stopped).
    keeping = false;
    keeperWake.notify_all();
    keeper.join();
    const int later = emulator->Syncs() + 50;
    while (emulator->Syncs() < later) {
        ASSERT_TRUE(client->Send("CRISTART 53 ALIVEJOG 50 0 0 0 0 0 0 0 0 CRIEND\n"));
        while (const auto line = client->ReadLine(20ms))
            lines.push_back(*line);
    }
    ASSERT_TRUE(client->Send("CRISTART 54 ALIVEJOG 0 0 0 0 0 0 0 0 0 CRIEND\n"));
    EXPECT_FALSE(AnyExecAck(lines));
    ExpectDriveOneStood(sent, a1);
    EXPECT_NEAR(Degrees(emulator->Value(1, 0x6064, 0)), a1, 0.01f);
}

// Another node's NMT stop of drive 3 mid-Move (the serious failure "79 alien
// CAN msg"), as the CRI client that started the Move sees it: the Move ends
// with EXECERROR naming the failure, without a Reset. Once the master has
// heard the drives it walks down (all but drive 3, which takes nothing while
// NMT-stopped) off, a Move is refused, never acknowledged, and so is one
// sent once half a second of STATUS messages has passed since the EXECERROR;
// STATUS keeps coming, and none published after the first refusal (from the
// second on, whose state was taken after it) shows an enabled robot or a
// drive enabled without an error code (the walked drives reported off;
// drive 3, as it last reported, enabled but not ready), up to the closed
// link and beyond. Both kinds of drive. The times are recorded: from the
// frame to EXECERROR and to the first STATUS without an enabled robot, and
// the longest STATUS period through the failure.
TEST_F(ControllerOnBusTest, AnOutsideNmtStopMidMoveEndsTheMoveAtOnceAndStatusShowsTheDrivesAsTheyReport)
{
    using Clock = std::chrono::steady_clock;
    // About half a second of main-loop passes (one STATUS each, 25 ms apart and more).
    constexpr std::size_t HALF_A_SECOND = 19;
    for (const auto kind : {CanOpenNodeEmulator::DriveKind::Standard, CanOpenNodeEmulator::DriveKind::Maker}) {
        const std::string name = kind == CanOpenNodeEmulator::DriveKind::Standard ? "standard" : "maker";
        SCOPED_TRACE(name + " drives");
        EndRun();
        driveKind = kind;
        NewBus();
        StartEnabled();
        if (HasFatalFailure())
            return;
        StartMove(150.0f);

        // The client's frames as they come: when each STATUS was read, the
        // Move's end, the answers to the Moves sent during the failure, and
        // each STATUS judged once the first refusal is `judgedFrom` STATUS on.
        std::vector<Clock::time_point> statusTimes;
        std::optional<std::string> end;
        Clock::time_point endAt{};
        std::size_t statusesAtEnd = 0;
        std::vector<std::string> answers;
        std::optional<Clock::time_point> shownOff; // the first STATUS without an enabled robot
        std::size_t judgedFrom = SIZE_MAX;
        int notConnected = 0;
        const auto next = [&](std::chrono::milliseconds wait) {
            const std::optional<std::string> line = client->ReadLine(wait);
            if (!line)
                return false;
            const std::string word = VelkorTest::ParseCriFrame(*line).Word();
            EXPECT_TRUE(word != "EXECACK" && word != "CMDACK") << *line;
            if (!end && (word == "EXECERROR" || word == "EXECEND")) {
                end = line;
                endAt = Clock::now();
                statusesAtEnd = statusTimes.size();
            }
            if (word == "CMDERROR") {
                answers.push_back(*line);
                judgedFrom = std::min(judgedFrom, statusTimes.size() + 2);
            }
            const std::optional<StatusShown> shown = ParseStatus(*line);
            if (!shown)
                return true;
            statusTimes.push_back(Clock::now());
            const bool enabledRobot = shown->state == "operation_enabled";
            if (!shownOff && !enabledRobot && end)
                shownOff = statusTimes.back();
            notConnected += shown->state == "NotConnected" ? 1 : 0;
            if (statusTimes.size() < judgedFrom || HasFailure())
                return true;
            std::string fields = shown->state;
            for (const long code : shown->codes)
                fields += " " + std::to_string(code);
            EXPECT_FALSE(enabledRobot) << "STATUS ERROR " << fields;
            for (std::size_t j = 0; j < DRIVES; ++j)
                EXPECT_NE(shown->codes[j], 0) << "joint " << j + 1 << " shown enabled without error: " << fields;
            return true;
        };
        // Reads until `done`, or fails after 30 s without a frame.
        const auto readUntil = [&](const std::function<bool()>& done) {
            while (!done() && !HasFailure())
                if (!next(30s)) {
                    ADD_FAILURE() << "the client heard nothing for 30 s\n" << Log();
                    return;
                }
        };
        while (client->ReadLine(0ms)) {
        }
        readUntil([&] { return statusTimes.size() >= 5; });

        const Clock::time_point sent = Clock::now();
        emulator->SendAsAnotherNode(VelkorTest::FakeCanInterface::Frame(0x000, {0x02, 0x03}));
        readUntil([&] { return end.has_value(); });
        ASSERT_TRUE(end);
        EXPECT_TRUE(Contains(*end, " EXECERROR ") && Contains(*end, "Serious failure 79 alien CAN msg")) << *end;
        RecordProperty(name + "_execerror_ms_after_the_frame", MillisecondsText(sent, endAt));

        // The walked drives off, and ten SYNCs since: their reports of it
        // read (far within the master's own bound for a reader behind the
        // bus) and shown by the cycle; or the link closed (no SYNC comes).
        ASSERT_TRUE(VelkorTest::WaitUntil(
            [&] {
                while (next(0ms)) {
                }
                for (const int node : {1, 2, 4, 5, 6})
                    if (emulator->EnabledAt(node, Clock::now()))
                        return false;
                return true;
            },
            30s));
        const int syncs = emulator->Syncs() + 10;
        ASSERT_TRUE(VelkorTest::WaitUntil(
            [&] {
                while (next(0ms)) {
                }
                return notConnected > 0 || emulator->Syncs() >= syncs;
            },
            30s));
        ASSERT_TRUE(client->Send("CRISTART 4 CMD Move Joint 10 -30 60 0 30 0 0 0 0 100 CRIEND\n"));
        readUntil([&] { return !answers.empty(); });
        // Half a second on, the failure still stands.
        readUntil([&] { return statusTimes.size() >= statusesAtEnd + HALF_A_SECOND; });
        ASSERT_TRUE(client->Send("CRISTART 5 CMD Move Joint 10 -30 60 0 30 0 0 0 0 100 CRIEND\n"));
        readUntil([&] { return answers.size() >= 2 && notConnected >= 5; });
        ASSERT_EQ(answers.size(), 2u);
        EXPECT_TRUE(Contains(answers[0], " CMDERROR 4 serious failure 79 alien CAN msg ")) << answers[0];
        EXPECT_TRUE(Contains(answers[1], " CMDERROR 5 serious failure 79 alien CAN msg ")) << answers[1];

        ASSERT_TRUE(shownOff);
        RecordProperty(name + "_status_without_an_enabled_robot_ms_after_the_frame", MillisecondsText(sent, *shownOff));
        Clock::duration longest{0};
        for (std::size_t k = 1; k < statusesAtEnd + HALF_A_SECOND; ++k)
            longest = std::max(longest, statusTimes[k] - statusTimes[k - 1]);
        RecordProperty(name + "_longest_status_period_ms_through_the_failure",
                       MillisecondsText({}, Clock::time_point(longest)));
        // No Reset was sent: the failure stands, and nothing is left powered.
        for (int node = 1; node <= DRIVES; ++node)
            EXPECT_NE(emulator->StatusWord(node) & STATE_MASK, ENABLED_BITS) << "drive " << node;
        if (HasFailure())
            return;
    }
}

// ---- the whole controller process stopped ----

// The state letter of a process as /proc shows it ('T': stopped by a signal).
char ProcessState(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    std::getline(stat, text);
    const std::size_t at = text.rfind(')');
    return at != std::string::npos && at + 2 < text.size() ? text[at + 2] : '?';
}

// How long the oldest frame the controller has not read yet has waited in
// its CAN socket (the link's end, which the test shares with it), as the
// controller's own look at the socket tells it; zero when none waits.
std::chrono::nanoseconds Backlog(int socket)
{
    std::chrono::steady_clock::time_point came{};
    if (Velkor::Hardware::RawCanSocketBackend().OldestUnread(socket, came) <= 0)
        return std::chrono::nanoseconds::zero();
    return std::chrono::steady_clock::now() - came;
}

std::size_t Count(const std::string& text, const std::string& part)
{
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++count;
    return count;
}

const char* KindName(CanOpenNodeEmulator::DriveKind kind)
{
    return kind == CanOpenNodeEmulator::DriveKind::Standard ? "standard drives" : "maker drives";
}

// The controller process stopped mid-Move (SIGSTOP) while the drives run on,
// then continued (SIGCONT). Its CAN reader's bound is 300 ms here (30
// cycles): the stop outlasts it well, while the frames that waited through
// the stop stay younger than the second beyond which the kernel's stamps
// give the controller no age.
class ControllerStoppedOnBusTest : public ControllerOnBusTest {
protected:
    ControllerStoppedOnBusTest() { missedReportLimit = 30; }

    static constexpr std::chrono::milliseconds READER_BOUND{300};
    // How long the first frame that came after the stop waits for the controller.
    static constexpr std::chrono::milliseconds STOP{800};
    // Beyond this the controller takes a frame for one that just came.
    static constexpr std::chrono::milliseconds STAMPS_HORIZON{1000};
    static constexpr int ROUNDS = 3;

    // On each kind of drive: a bus of its own (`prepare` sets up its drives),
    // the controller on it enabled, then ROUNDS rounds (`round` with the
    // kind and the round's number) until one fails; the emulator's
    // invariants judged at the end. The outcomes counted are said last.
    void OnEitherDrives(const std::string& name, const std::function<void()>& prepare,
                        const std::function<void(CanOpenNodeEmulator::DriveKind, int)>& round)
    {
        for (const auto kind : {CanOpenNodeEmulator::DriveKind::Standard, CanOpenNodeEmulator::DriveKind::Maker}) {
            SCOPED_TRACE(KindName(kind));
            EndRun();
            driveKind = kind;
            NewBus();
            prepare();
            StartEnabled();
            if (HasFatalFailure())
                break;
            for (int number = 0; number < ROUNDS && !HasFailure(); ++number) {
                SCOPED_TRACE("round " + std::to_string(number));
                round(kind, number);
            }
            ExpectInvariantsKept();
            if (HasFailure())
                break;
        }
        for (const auto& [outcome, rounds] : outcomes)
            std::printf("[ figures  ] %s: %s: %d round(s)\n", name.c_str(), outcome.c_str(), rounds);
    }

    // A Move of A1 to the far end of its way (15 degrees on, or back),
    // 2 degrees under way; then the controller stopped, a heartbeat of each
    // drive waiting for it, until `stoppedEnough` holds and the frames have
    // waited STOP; then continued. The frames the client read from the
    // continuation to the Move's end, the last one ending it (none: no end
    // came within the time).
    std::vector<std::string> MoveStoppedMidway(int counter, const std::function<bool()>& stoppedEnough)
    {
        std::vector<std::string> lines;
        const float from = Degrees(emulator->Value(1, 0x6064, 0));
        target = from < START[0] + 7.5f ? START[0] + 15.0f : START[0];
        if (!client->Send("CRISTART " + std::to_string(counter) + " CMD " + MoveTo(target) + " CRIEND\n")) {
            ADD_FAILURE() << "the Move was not sent";
            return lines;
        }
        if (!VelkorTest::WaitUntil(
                [&] { return std::fabs(Degrees(emulator->Value(1, 0x6064, 0)) - from) > 2.0f; }, 30s)) {
            ADD_FAILURE() << "the Move did not start\n" << Log();
            return lines;
        }
        velkor->Signal(SIGSTOP);
        EXPECT_TRUE(VelkorTest::WaitUntil([&] { return ProcessState(velkor->Pid()) == 'T'; }, 30s));
        const auto stopped = std::chrono::steady_clock::now();
        const int syncs = emulator->Syncs();
        for (int node = 1; node <= DRIVES; ++node)
            emulator->SendHeartbeat(node, CanOpenNodeEmulator::OPERATIONAL);
        // (A test thread held past the horizon would wait for the backlog in vain.)
        EXPECT_TRUE(VelkorTest::WaitUntil(
            [&] {
                return stoppedEnough() &&
                       (Backlog(linkEnd) >= STOP || std::chrono::steady_clock::now() - stopped >= STAMPS_HORIZON);
            },
            30s));
        EXPECT_EQ(emulator->Syncs(), syncs) << "a SYNC came from the stopped controller";
        // The bus went without SYNC for longer than the reader's bound.
        emulator->TakeLongestSyncInterval();
        velkor->Signal(SIGCONT);
        EXPECT_TRUE(VelkorTest::WaitUntil([&] { return ProcessState(velkor->Pid()) != 'T'; }, 30s));
        if (!ReadKeeping(*client, lines, {" EXECEND ", " EXECERROR "}))
            ADD_FAILURE() << "the Move did not end\n" << Log();
        EXPECT_GT(emulator->TakeLongestSyncInterval(), READER_BOUND);
        return lines;
    }
    // The outcome of a round, counted.
    void Tally(CanOpenNodeEmulator::DriveKind kind, const std::string& outcome)
    {
        ++outcomes[std::string(KindName(kind)) + ": " + outcome];
    }
    // No frame the client read names the CAN reader, nor does the log
    // (beyond `said` lines before the round).
    void ExpectReaderUnnamed(const std::vector<std::string>& lines, std::size_t said)
    {
        for (const std::string& line : lines)
            EXPECT_FALSE(Contains(line, "reader")) << line;
        const std::string log = Log();
        EXPECT_EQ(Count(log, "CAN reader is"), said) << log;
    }
    // The emulator's invariants, once the controller and the emulator
    // stopped: none broken but a SYNC gap, which the stops made on purpose
    // (the emulator learns of none from a controller in another process).
    void ExpectInvariantsKept()
    {
        velkor.reset();
        emulator->Stop();
        for (const auto& [invariant, text] : emulator->Violations())
            if (invariant != CanOpenNodeEmulator::Invariant::SyncGap)
                ADD_FAILURE() << text;
    }

    float target = 0.0f; // where the last Move took A1
    std::map<std::string, int> outcomes;
};

// Stopped mid-Move for longer than its CAN reader's bound, the controller
// goes on where it stood once continued, whichever of its threads wakes
// first: the Move runs to its end, round after round, on both kinds of
// drive; no drive was powered meanwhile, and nothing names the reader.
TEST_F(ControllerStoppedOnBusTest, AStopOfTheWholeProcessMidMoveEndsTheSameWayEveryTime)
{
    OnEitherDrives("a stop mid-Move", [] {}, [&](CanOpenNodeEmulator::DriveKind kind, int round) {
        const std::vector<int> entries = EnabledEntries();
        const std::size_t said = Count(Log(), "CAN reader is");
        const std::vector<std::string> lines = MoveStoppedMidway(60 + round, [] { return true; });
        ASSERT_FALSE(lines.empty());
        const std::string& end = lines.back();
        Tally(kind, Contains(end, " EXECEND ") ? "EXECEND" : end);
        EXPECT_TRUE(Contains(end, " EXECEND ")) << end << "\n" << Log();
        EXPECT_NEAR(Degrees(emulator->Value(1, 0x6064, 0)), target, 0.01f);
        EXPECT_EQ(EnabledEntries(), entries) << "a drive was walked into operation enabled again";
        ExpectReaderUnnamed(lines, said);
    });
}

// Drives that fault after three cycles without SYNC, as drives in a cyclic
// mode watch their bus clock: each stop faults them all, and the Move ends
// with EXECERROR naming the fault, never the reader, round after round, on
// both kinds of drive; no drive is powered again before the Reset and
// Enable the test sends.
TEST_F(ControllerStoppedOnBusTest, DrivesFaultingWhileTheProcessIsStoppedEndTheMoveWithTheirFault)
{
    const auto watchSyncs = [&] {
        for (int node = 1; node <= DRIVES; ++node)
            emulator->SetSyncWatchdog(node, 3, 10ms);
    };
    OnEitherDrives("drives faulting in a stop", watchSyncs, [&](CanOpenNodeEmulator::DriveKind kind, int round) {
        if (round > 0) {
            ASSERT_NO_FATAL_FAILURE(EnableDrives());
        }
        std::array<int, DRIVES> faults{};
        for (int node = 1; node <= DRIVES; ++node)
            faults[static_cast<std::size_t>(node - 1)] = emulator->SyncWatchdogFaults(node);
        const std::vector<int> entries = EnabledEntries();
        const std::size_t said = Count(Log(), "CAN reader is");
        const std::vector<std::string> lines = MoveStoppedMidway(70 + round, [&] {
            for (int node = 1; node <= DRIVES; ++node)
                if (emulator->SyncWatchdogFaults(node) == faults[static_cast<std::size_t>(node - 1)])
                    return false;
            return true;
        });
        ASSERT_FALSE(lines.empty());
        const std::string& end = lines.back();
        const bool fault = Contains(end, " EXECERROR ") && Contains(end, "Hardware error fault (joint");
        Tally(kind, fault ? "EXECERROR Hardware error fault (joint ...)" : end);
        EXPECT_TRUE(fault) << end << "\n" << Log();
        ExpectReaderUnnamed(lines, said);
        // Fifty SYNCs on, the drives stand in their fault, none powered again.
        const int later = emulator->Syncs() + 50;
        ASSERT_TRUE(VelkorTest::WaitUntil([&] { return emulator->Syncs() >= later; }, 30s)) << Log();
        EXPECT_EQ(EnabledEntries(), entries) << "a drive was walked into operation enabled unasked";
    });
}

} // namespace
