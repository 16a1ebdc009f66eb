/*
 * Runs a DisplayEDIP against a pseudo terminal and checks the exact bytes it sends and how it
 * reacts to bytes sent back. Expected output is built as unframed command data by Text and the
 * Clearing list, turned into wire bytes by Wire and Frame, and compared after Commands has split
 * the received stream again. The fixture holds the terminal and the display; its helpers consume
 * output, so each step of a test has to read or discard what earlier steps sent before it checks
 * its own. Incoming events are written to the terminal and take effect when update or readBuffer
 * runs.
 */
#include "plant/DisplayEDIP.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/Version.h"
#include "support/BoundedThread.h"
#include "support/LogCapture.h"
#include "support/PseudoTerminal.h"
#include "support/TempDir.h"
#include "support/WaitUntil.h"

using Velkor::DisplayEDIP;
using VelkorTest::LogCapture;
using VelkorTest::PseudoTerminal;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Already a complete packet: 0x12 + 0x01 + 0x53 = 0x66, the last byte. It has no line end, so it
// must not go through Frame.
const Bytes Request = {0x12, 0x01, 0x53, 0x66};

// The command frame the display receives for the data bytes of one command.
Bytes Frame(const Bytes& data)
{
    // The length is one byte, so data must stay below 256 bytes for the frame to be right.
    Bytes frame{0x11, static_cast<std::uint8_t>(data.size())};
    // The checksum covers the start byte and the length as well as the data. For 1B 54 41 it is
    // 0x11 + 0x03 + 0x1B + 0x54 + 0x41 = 0xC4.
    unsigned sum = 0x11 + static_cast<unsigned>(data.size());
    for (std::uint8_t b : data) {
        frame.push_back(b);
        sum += b;
    }
    // Only the low byte is sent; a sum of 0x3CA goes out as 0xCA.
    frame.push_back(static_cast<std::uint8_t>(sum & 0xFF));
    frame.push_back(0x0A);
    frame.push_back(0x0D);
    return frame;
}

Bytes Text(int x, int y, const std::string& text)
{
    // The coordinates are single bytes, and the text ends with a zero byte that counts towards the
    // frame length.
    Bytes data{0x1B, 'Z', 'C', static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(y)};
    data.insert(data.end(), text.begin(), text.end());
    data.push_back(0);
    return data;
}

Bytes Wire(const std::vector<Bytes>& commands)
{
    Bytes wire;
    for (const Bytes& data : commands) {
        // The request is recognised by value and copied as it is, because it carries its own
        // checksum.
        const Bytes frame = data == Request ? Request : Frame(data);
        wire.insert(wire.end(), frame.begin(), frame.end());
    }
    return wire;
}

// Splits what the display was sent into the data of its command frames; the
// send-buffer request stands as itself. A malformed frame fails the test.
std::vector<Bytes> Commands(const Bytes& wire)
{
    std::vector<Bytes> commands;
    std::size_t i = 0;
    while (i < wire.size()) {
        // The request starts with 0x12 and a command frame with 0x11, so the two cannot be
        // confused at a frame boundary.
        if (wire.size() - i >= 4 && Bytes(wire.begin() + i, wire.begin() + i + 4) == Request) {
            commands.push_back(Request);
            i += 4;
            continue;
        }
        // The order of the tests matters: the length byte is read only once it is known to exist.
        // The 5 counts the start, length and checksum bytes and the two line end bytes, so 3 data
        // bytes need 8 on the wire.
        if (wire[i] != 0x11 || i + 1 >= wire.size() || i + wire[i + 1] + 5 > wire.size()) {
            ADD_FAILURE() << "malformed frame at byte " << i;
            // Without a valid length there is no next frame to find, so the commands split so far
            // are returned.
            break;
        }
        const Bytes data(wire.begin() + i + 2, wire.begin() + i + 2 + wire[i + 1]);
        const Bytes frame(wire.begin() + i, wire.begin() + i + wire[i + 1] + 5);
        // Rebuilding the frame from its data checks the checksum and line end in one comparison.
        EXPECT_EQ(frame, Frame(data));
        commands.push_back(data);
        i += frame.size();
    }
    return commands;
}

// The same three commands open the start-up screen and the page builds checked below, so they are
// kept in one place.
const std::vector<Bytes> Clearing = {{0x1B, 'T', 'A'}, {0x1B, 'A', 'L', 0x00, 0x01}, {0x1B, 'D', 'L'}};

} // namespace

class DisplayEDIPTest : public ::testing::Test {
protected:
    // Connects and runs the start-up screen through to the enable page.
    void ConnectPastStartUp()
    {
        // The first 29 passes belong to the start-up screen and the 30th builds the enable page.
        // The output of all of them is then discarded.
        display.Connect();
        for (int i = 0; i < 30; ++i)
            display.update();
        SentSoFar();
    }

    // The commands of the next `expected.size()` frames, compared whole.
    void ExpectSent(const std::vector<Bytes>& expected)
    {
        // Reads just as many bytes as are expected. Surplus output stays in the terminal, so
        // follow with ExpectNothingSent where extra frames would be an error.
        const Bytes wire = pty.Read(Wire(expected).size());
        EXPECT_EQ(Commands(wire), expected);
    }

    // Everything sent so far: a marker frame sent last shows that all has arrived.
    Bytes SentSoFar()
    {
        // The marker takes the same path as other commands, so it arrives behind them. It must
        // differ from any real command, or the read would stop too early.
        const Bytes marker{0x1B, 'Q', 'Q'};
        display.SendData(marker.data(), static_cast<int>(marker.size()));
        Bytes wire = pty.ReadUntil(Frame(marker));
        EXPECT_GE(wire.size(), Frame(marker).size());
        // The EXPECT above does not stop the test, so the min keeps the unsigned subtraction from
        // wrapping when less than a marker arrived.
        wire.resize(wire.size() - std::min(wire.size(), Frame(marker).size()));
        return wire;
    }

    void ExpectNothingSent() { EXPECT_TRUE(pty.Drain(std::chrono::milliseconds(50)).empty()); }

    // Sends a touch event and lets one pass handle it.
    void Touch(std::uint8_t code)
    {
        // The code's meaning depends on the page shown. The output of the pass is thrown away, so
        // a following ExpectSent starts with the next pass.
        pty.Write({0x1B, 'A', 0x01, code});
        display.update();
        SentSoFar();
    }

    // Must be declared before the display, whose initialiser asks it for the path; the display is
    // then also destroyed first.
    PseudoTerminal pty;
    DisplayEDIP display{pty.SlavePath()};
};

TEST_F(DisplayEDIPTest, FramesCommandsWithLengthChecksumAndLineEnd)
{
    display.Connect();
    SentSoFar();

    const std::uint8_t data[] = {0x1B, 0x54, 0x41};
    display.SendData(data, 3);
    // Written out as literal bytes, so that this test does not depend on the Frame helper that the
    // others trust.
    EXPECT_EQ(pty.Read(8), (Bytes{0x11, 0x03, 0x1B, 0x54, 0x41, 0xC4, 0x0A, 0x0D}));

    // No data and more than a frame holds are refused, not sent truncated.
    std::array<std::uint8_t, 252> large{};
    display.SendData(data, 0);
    // One byte more than the 251 that the test of a display that stops reading sends successfully.
    display.SendData(large.data(), 252);
    display.SendData(nullptr, 3);
    ExpectNothingSent();

    // Without an answer the send-buffer request goes out and nothing is read.
    EXPECT_FALSE(display.readBuffer());
    EXPECT_EQ(pty.Read(4), Request);
}

TEST_F(DisplayEDIPTest, ConnectClearsSetsUpAndShowsTheStartUpScreen)
{
    LogCapture log;
    // Only a lower bound is set on the time, so a slow machine cannot fail the test: nine frames
    // need at least 22.5 ms.
    const auto start = std::chrono::steady_clock::now();
    display.Connect();
    const auto took = std::chrono::steady_clock::now() - start;

    EXPECT_TRUE(display.IsConnected());
    EXPECT_EQ(log.Texts(Velkor::Logging::INFO),
              (std::vector<std::string>{"Display: Connecting...",
                                        "Display: Successfully connected to " + pty.SlavePath()}));
    ASSERT_EQ(Velkor::Version::GetVersionMajorMinor().size(), 11u);
    // Three clearing commands, three settings and three texts make the nine frames timed below.
    std::vector<Bytes> expected = Clearing;
    expected.insert(expected.end(), {{0x1B, 'Z', 'F', 0x04}, {0x1B, 'A', 'E', 0x0B}, {0x1B, 'A', 'F', 0x04},
                                     Text(78, 32, "Velkor"), Text(78, 48, "Tamrix"),
                                     Text(80, 64, Velkor::Version::GetVersionMajorMinor())});
    ExpectSent(expected);
    ExpectNothingSent();
    // Nine frames with their pauses (0.5 ms before, 2 ms after each).
    EXPECT_GE(took, 9 * std::chrono::microseconds(2500));
}

TEST(DisplayEDIP, UnusablePortLeavesItUnconnected)
{
    VelkorTest::TempDir dir;
    const std::string missing = (dir / "ttyO1").string();
    const std::string directory = dir.Path().string();
    const std::string plainFile = dir.Write("file", "x").string();
    struct Case {
        std::string path;
        Velkor::Logging::LogLevel level;
        std::string text;
    };
    // Three ways to fail: a missing path gives a warning, while a directory and a plain file,
    // which exist but cannot serve as the port, give an error.
    for (const Case& c : {Case{missing, Velkor::Logging::WARN, "Display: Port " + missing + " does not exist"},
                          Case{directory, Velkor::Logging::ERROR, "Display: unable to open " + directory},
                          Case{plainFile, Velkor::Logging::ERROR, "Display: unable to open " + plainFile}}) {
        SCOPED_TRACE(c.path);
        LogCapture log;
        DisplayEDIP display(c.path);
        display.Connect();
        EXPECT_FALSE(display.IsConnected());
        EXPECT_EQ(log.Texts(c.level), std::vector<std::string>{c.text});
        // More passes than the 30 of the start-up screen, so the step to the enable page would be
        // reached if an unconnected display ran it.
        for (int i = 0; i < 40; ++i)
            display.update();
        EXPECT_FALSE(display.readBuffer());
        display.SetOverride(50);
        EXPECT_EQ(display.GetCommand(), 0);
    }
    // The plain file must keep its content: nothing may be written to a path that was turned down.
    EXPECT_TRUE(VelkorTest::TempDir::Read(plainFile) == "x");
}

TEST_F(DisplayEDIPTest, EnablePageKeysAreTouchKeyFrames)
{
    display.Connect();
    SentSoFar();
    display.initEnable();
    // The first key only: 16 data bytes (0x10) plus 5 of framing. The data ends in the label
    // "CReset" and its zero byte, and the sum 0x3CA leaves the checksum 0xCA.
    EXPECT_EQ(pty.Read(21), (Bytes{0x11, 0x10, 0x1B, 0x41, 0x54, 0x05, 0x14, 0x2F, 0x28, 0x21, 0x22,
                                   0x43, 0x52, 0x65, 0x73, 0x65, 0x74, 0x00, 0xCA, 0x0A, 0x0D}));
}

TEST_F(DisplayEDIPTest, StartUpScreenTurnsTheAliveSignThenBuildsTheEnablePage)
{
    display.Connect();
    SentSoFar();

    std::vector<Bytes> expected;
    for (int n = 1; n <= 29; ++n) {
        // The sign changes on even counters and odd ones send nothing, so 29 passes give 14
        // frames. The literals with doubled backslashes stand for two bytes on the wire.
        const int counter = n % 8;
        if (counter == 0)
            expected.push_back(Text(80, 80, "\\|"));
        else if (counter == 2)
            expected.push_back(Text(80, 80, "/"));
        else if (counter == 4)
            expected.push_back(Text(80, 80, "-"));
        else if (counter == 6)
            expected.push_back(Text(80, 80, "\\\\"));
    }
    for (int i = 0; i < 29; ++i)
        display.update();
    ExpectSent(expected);
    ExpectNothingSent();

    const auto start = std::chrono::steady_clock::now();
    // The whole page is built within this one pass, which therefore blocks for at least 15 times
    // 2.5 ms, or 37.5 ms.
    display.update();
    const auto took = std::chrono::steady_clock::now() - start;
    const std::vector<Bytes> commands = Commands(SentSoFar());
    // Stops the test before the indexing below could run past the end; the exact count is checked
    // further down.
    ASSERT_GE(commands.size(), 15u);
    EXPECT_EQ(commands[0], Text(80, 80, "\\\\")); // the 30th pass: counter 6
    EXPECT_EQ(std::vector<Bytes>(commands.begin() + 1, commands.begin() + 4), Clearing);
    EXPECT_EQ(commands[4], (Bytes{0x1B, 'B', 'O', 0x01, 0x73, 0x05, 0x87, 0x64, 0x00, 0x64, 0x01, 0x01}));
    EXPECT_EQ(commands[10], (Bytes{0x1B, 'A', 'P', 0x71, 0x01}));
    EXPECT_EQ(commands[11][2], 'T'); // the three enable keys
    // 40 is the override before anything has set it.
    EXPECT_EQ(commands.back(), (Bytes{0x1B, 'B', 'A', 0x01, 40}));
    EXPECT_EQ(commands.size(), 15u);
    EXPECT_GE(took, 15 * std::chrono::microseconds(2500));
    EXPECT_EQ(display.Page(), 0);
}

TEST_F(DisplayEDIPTest, NormalPassSendsAliveSignStatusAndOnTheJogPageTheJoints)
{
    ConnectPastStartUp();
    // Without an answer from the display: request, alive sign (counter 7
    // shows nothing, 0 the wrap), status line.
    display.update();
    ExpectSent({Request, Text(64, 3, "NC")});
    // The 32nd pass since Connect, and 32 % 8 = 0.
    display.update();
    ExpectSent({Request, Text(3, 3, "\\|"), Text(64, 3, "NC")});

    // The pass inside Touch uses up counter 1, which shows no sign.
    Touch(0x73);
    ASSERT_EQ(display.Page(), 1);
    DataTypes::RobotState state;
    // Nine set points go in, but only the first six are shown, in two columns of three. The last
    // three values must not appear in the output.
    state.jointsSetPoint = {5.3f, -12.5f, 0.0f, 90.0f, -123.4f, 1234.5f, 7.0f, 8.0f, 9.0f};
    display.SetValues(state);
    display.update(); // counter 2
    ExpectSent({Request, Text(3, 3, "/"), Text(64, 3, "NC"), Text(36, 23, "   5.3"), Text(36, 42, " -12.5"),
                Text(36, 61, "   0.0"), Text(94, 23, "  90.0"), Text(94, 42, "-123.4"), Text(94, 61, "1234.5")});
}

TEST_F(DisplayEDIPTest, TouchEventsGiveCommandsJogValuesAndPages)
{
    ConnectPastStartUp();
    struct Case {
        std::uint8_t page; // touched before: 0x71, 0x73 or 0x75
        std::uint8_t code;
        int command;
        std::array<float, 6> jog;
    };
    const std::array<float, 6> none{};
    // The same code differs by page: 0x21 gives command 10 after page key 0x71 but none after
    // 0x75, and 0x35 gives 2 only after 0x75.
    const Case cases[] = {
        {0x71, 0x21, 10, none}, {0x71, 0x23, 11, none}, {0x71, 0x25, 13, none},
        {0x71, 0x13, 0, none},  {0x71, 0x35, 0, none},  {0x75, 0x35, 2, none},
        {0x75, 0x37, 3, none},  {0x75, 0x39, 4, none},  {0x75, 0x21, 0, none},
        {0x73, 0x13, 0, {0, 0, 100, 0, 0, 0}},          {0x73, 0x11, 0, {0, 0, -100, 0, 0, 0}},
        {0x73, 0x25, 0, none},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "page key " << int(c.page) << " code " << int(c.code));
        Touch(c.page);
        // Reading a command also clears it, so this drops whatever the page touch left behind.
        display.GetCommand();
        if (c.page == 0x73)
            Touch(5); // A3: active joint 2
        Touch(c.code);
        EXPECT_EQ(display.GetCommand(), c.command);
        for (int j = 0; j < 6; ++j)
            EXPECT_EQ(display.JogValue(j), c.jog[static_cast<std::size_t>(j)]) << "joint " << j;
    }

    // Any touch first clears the jog values; "+ up" clears as well.
    Touch(0x73);
    // Key 11 selects joint 5 as key 5 selected joint 2, which fits (code - 1) / 2.
    Touch(11);
    EXPECT_EQ(display.ActiveJoint(), 5);
    Touch(0x13);
    EXPECT_EQ(display.JogValue(5), 100.0f);
    // The code for letting a key go is one above its press code, here 0x14 after 0x13.
    Touch(0x14);
    EXPECT_EQ(display.JogValue(5), 0.0f);

    const std::pair<std::uint8_t, int> pages[] = {{0x71, 0}, {0x73, 1}, {0x75, 3}};
    for (const auto& [code, page] : pages) {
        Touch(code);
        EXPECT_EQ(display.Page(), page);
    }
}

TEST_F(DisplayEDIPTest, PageKeyRebuildsThePage)
{
    ConnectPastStartUp();
    display.SetOverride(55);
    SentSoFar();
    pty.Write({0x1B, 'A', 0x01, 0x75});
    // Calls readBuffer directly instead of update, so no alive sign or status line mixes with the
    // page commands.
    ASSERT_TRUE(display.readBuffer());
    const std::vector<Bytes> commands = Commands(SentSoFar());
    // The request, three clearing commands, six more before the keys, five program keys and the
    // override bar: 16 in all.
    ASSERT_EQ(commands.size(), 1u + 3 + 6 + 5 + 1);
    EXPECT_EQ(commands[0], Request);
    EXPECT_EQ(std::vector<Bytes>(commands.begin() + 1, commands.begin() + 4), Clearing);
    // Index 10 follows the 1 + 3 + 6 commands before it. In a key command the label starts at byte
    // 9, after three command bytes and six parameters.
    EXPECT_EQ(commands[10][9], 'C'); // first program key "CRefresh"
    // The rebuilt bar shows the override set before the page change, not the initial 40.
    EXPECT_EQ(commands.back(), (Bytes{0x1B, 'B', 'A', 0x01, 55}));
}

TEST_F(DisplayEDIPTest, BarEventSetsOverrideAndCommandAndPrintsItsBytes)
{
    ConnectPastStartUp();
    // 13 arrives as 13: no carriage-return translation on the line.
    for (const std::uint8_t value : {std::uint8_t{75}, std::uint8_t{13}}) {
        // A bar event is five bytes, one more than a touch event; the last byte is the new
        // override.
        pty.Write({0x1B, 'B', 0x01, 0x02, value});
        VelkorTest::CaptureStdout();
        ASSERT_TRUE(display.readBuffer());
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), "bar: 1 2 " + std::to_string(value) + "\n");
        EXPECT_EQ(display.Override(), value);
        EXPECT_EQ(display.OverrideValue(), static_cast<float>(value));
        // The command is handed out once: the second call gives 0.
        EXPECT_EQ(display.GetCommand(), 33);
        EXPECT_EQ(display.GetCommand(), 0);
    }
}

TEST_F(DisplayEDIPTest, EventsCutOffByTheReadAreCompletedByTheNextRead)
{
    ConnectPastStartUp();
    // Selects the page on which codes 0x21, 0x23 and 0x25 give commands 10, 11 and 13.
    Touch(0x71);

    // Fewer than 4 bytes: nothing happens yet.
    pty.Write({0x1B, 'A', 0x01});
    EXPECT_FALSE(display.readBuffer());
    EXPECT_EQ(display.GetCommand(), 0);
    pty.Write({0x23});
    EXPECT_TRUE(display.readBuffer());
    EXPECT_EQ(display.GetCommand(), 11);

    // A bar event cut after its third byte behind a whole touch event.
    VelkorTest::CaptureStdout();
    // The leading zero byte is skipped and 1B 41 01 21 is handled at once. The remaining 1B 42 01
    // has to be kept, so the override is still 40 below.
    pty.Write({0x00, 0x1B, 'A', 0x01, 0x21, 0x1B, 'B', 0x01});
    EXPECT_TRUE(display.readBuffer());
    EXPECT_EQ(display.GetCommand(), 10);
    EXPECT_EQ(display.Override(), 40);
    // Completes the kept bytes to 1B 42 01 02 50, and 0x50 is 80.
    pty.Write({0x02, 0x50});
    display.readBuffer();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "bar: 1 2 80\n");
    EXPECT_EQ(display.Override(), 80);
    EXPECT_EQ(display.GetCommand(), 33);

    // An ESC as the very last byte waits too; a lone ESC before other bytes is skipped.
    pty.Write({0x1B, 0x55, 0x00, 0x1B});
    // True although these bytes hold no whole event, so the result does not say that an event was
    // handled.
    EXPECT_TRUE(display.readBuffer());
    pty.Write({'A', 0x01, 0x25});
    EXPECT_TRUE(display.readBuffer()); // the kept ESC and these 3 bytes make a whole event
    EXPECT_EQ(display.GetCommand(), 13);
}

TEST(DisplayEDIP, ConvertsNumbersToSixCharacters)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The result keeps the last characters that fit: -1234.5 loses its leading 1 to the sign. Huge
    // values behave as if the tenths were held to the 32-bit range: 2147483647 tenths are
    // 214748364.7, which leaves 8364.7, and the negative limit leaves -364.8.
    const std::pair<double, std::string> cases[] = {
        {5.3, "   5.3"},     {-12.5, " -12.5"},  {-123.4, "-123.4"},  {1234.5, "1234.5"},
        {-0.05, "  -0.0"},   {0.0, "   0.0"},    {99.9, "  99.9"},    {-1234.5, "-234.5"},
        {9999.9, "9999.9"},  {nan, "   0.0"},    {1e12, "8364.7"},    {-1e12, "-364.8"},
    };
    for (const auto& [value, text] : cases) {
        std::array<char, 6> out{};
        DisplayEDIP::convertDtoC(value, out);
        // The six characters have no terminating zero, so the string is built from the range.
        EXPECT_EQ(std::string(out.begin(), out.end()), text) << value;
    }
}

TEST_F(DisplayEDIPTest, SendDoubleSetOverrideAndSetActiveJointSendTheirFrames)
{
    display.Connect();
    SentSoFar();
    display.sendDouble(-12.5, 10, 20);
    display.SetOverride(60);
    display.SetActiveJoint(2);
    display.SetActiveJoint(6); // no such joint
    // Two calls with valid values and one sendDouble give three frames; joint 6 is outside 0 to 5
    // and sends nothing. Joint 2 goes out as 0x05, its key code.
    ExpectSent({Text(10, 20, " -12.5"), {0x1B, 'B', 'A', 0x01, 60}, {0x1B, 'A', 'P', 0x05, 0x01}});
    ExpectNothingSent();
    EXPECT_EQ(display.Override(), 60);
    // SetActiveJoint(2) sent its frame, yet ActiveJoint still reads 0; a touch on a joint key is
    // what changes it in the tests above.
    EXPECT_EQ(display.ActiveJoint(), 0);
}

TEST_F(DisplayEDIPTest, SetValuesCopiesSixTargetJointsOnlyAfterConnect)
{
    DataTypes::RobotState state;
    state.jointsSetPoint = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    // A different value in the current joints makes it show if they were copied instead of the set
    // points.
    state.jointsCurrent.fill(-1.0f);
    display.SetValues(state);
    for (int j = 0; j < 6; ++j)
        EXPECT_EQ(display.JointValue(j), 0.0f);
    display.Connect();
    display.SetValues(state);
    for (int j = 0; j < 6; ++j)
        EXPECT_EQ(display.JointValue(j), static_cast<float>(j + 1));
}

// A display that stops reading fills the port's output: a write waits for
// room with a bound, then the display is given up with a line, so that the
// caller (the main loop) is never held for long.
TEST_F(DisplayEDIPTest, ADisplayThatStopsReadingIsGivenUp)
{
    ConnectPastStartUp();
    LogCapture log;
    // Atomic because the writer thread sets it while the test thread polls it.
    std::atomic<bool> done{false};
    VelkorTest::BoundedThread writer([&] {
        std::array<std::uint8_t, 251> data{};
        data.fill('x');
        // Each frame is 251 + 5 = 256 bytes, so the loop offers up to 512000 bytes that nobody
        // reads. The count also ends the loop if the display is never given up.
        for (int i = 0; i < 2000 && display.IsConnected(); ++i)
            display.SendData(data.data(), static_cast<int>(data.size()));
        done = true;
    });
    // Recorded before the draining below, so that a writer freed by the draining still counts as
    // stuck.
    const bool finished = VelkorTest::WaitUntil([&] { return done.load(); }, std::chrono::seconds(60));
    // A writer held in the port is let go by reading what it wrote.
    VelkorTest::WaitUntil(
        [&] {
            pty.Drain(std::chrono::milliseconds(10));
            return done.load();
        },
        VelkorTest::HANG_BOUND);
    // Joined before the assertion, because the thread uses local variables that a failed ASSERT
    // would leave behind.
    writer.join();
    ASSERT_TRUE(finished) << "a write waited for the display to read";
    EXPECT_FALSE(display.IsConnected());
    EXPECT_EQ(log.Texts(Velkor::Logging::WARN),
              std::vector<std::string>{"Display: " + pty.SlavePath() + " takes no data, giving up the display"});

    // Given up: passes send nothing.
    pty.Drain();
    // The terminal was emptied just before, so leftover frames from the writer cannot be taken for
    // new output.
    for (int i = 0; i < 3; ++i)
        display.update();
    EXPECT_FALSE(display.readBuffer());
    ExpectNothingSent();
}
