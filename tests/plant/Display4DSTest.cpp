// The serial front-panel display against a pseudo-terminal playing the display.

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <termios.h>
#include <fcntl.h>
#include <unistd.h>

#include "foundation/LogLevel.h"
#include "foundation/RobotState.h"
#include "foundation/StateSingleton.h"
#include "plant/Display4DS.h"
#include "support/BoundedThread.h"
#include "support/LogCapture.h"
#include "support/PseudoTerminal.h"
#include "support/TempDir.h"
#include "support/WaitUntil.h"

using namespace Velkor;
using namespace VelkorTest;
using Bytes = std::vector<std::uint8_t>;

namespace {

// A path that cannot be opened. The search test uses it both as the configured port and as a
// candidate, to show that such a port is named only once in the log.
const std::string MISSING = "/nonexistent/display-port";

// A display frame: page, value, nine jog bytes (default 128: no deflection) and a key.
Bytes Frame(int page, int key, std::vector<int> jog = {}, int value = 0)
{
    // A frame is 17 bytes: five up to the value, nine jog bytes at 5 to 13, the key at 14 and two
    // zeros. The tests build short, damaged and backlogged input from whole frames, so a change of
    // this length shifts their cuts and the count of 17 queued bytes in the search test.
    Bytes frame{0xFF, 0x00, 0x00, static_cast<std::uint8_t>(page), static_cast<std::uint8_t>(value)};
    // Axes missing from jog are filled with 128, so {128, 128, x} deflects axis 2 alone; entries
    // past the ninth are ignored.
    for (std::size_t k = 0; k < 9; ++k)
        frame.push_back(static_cast<std::uint8_t>(k < jog.size() ? jog[k] : 128));
    frame.push_back(static_cast<std::uint8_t>(key));
    frame.push_back(0);
    frame.push_back(0);
    return frame;
}

// Plays a display answering "FF 00" every 10 ms while it lives.
class Answering {
public:
    // The thread uses this object and the raw descriptor, so the pseudo-terminal has to outlive
    // the object. Leaving the scope ends the answers, which the tests use to play a display only
    // for the length of Connect.
    explicit Answering(int master) : m_thread([this, master] {
        const std::uint8_t hello[] = {0xFF, 0x00};
        while (m_running.load()) {
            [[maybe_unused]] const ssize_t n = ::write(master, hello, sizeof hello);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    })
    {
    }
    ~Answering()
    {
        // The flag has to fall before the join, since the loop ends only when it reads false.
        m_running = false;
        m_thread.join();
    }

private:
    // Declared before the thread so that it is initialised when the loop first reads it; with the
    // two members swapped, the thread could start on an unset flag.
    std::atomic<bool> m_running{true};
    VelkorTest::BoundedThread m_thread;
};

// The display's clock is set as a plain function pointer, so the time sits at namespace scope and
// outlives each test. SetUp puts it back to one hour, and time passes for the watchdog only where
// a test adds to it.
std::chrono::steady_clock::time_point fakeNow{};
std::chrono::steady_clock::time_point FakeNow() { return fakeNow; }

// Runs the display in the test's own thread against a pseudo-terminal: the test writes frames to
// the master side, calls update() for one pass of the main loop and reads the screen back from the
// master. Message queue, file name and jog bias are process-wide, so SetUp clears them before each
// test.
class Display4DSTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Nothing queued for the display by earlier tests.
        std::string text;
        // Asks until no message is left, because a leftover one would replace the 103-byte
        // position screen that most tests expect.
        WaitUntil([&] { return !StateSingleton::m_Instance.DisplayGetMessage(&text); });
        // Takes a file name still pending from an earlier test; it is shown once per change and
        // would otherwise take the place of a position screen.
        StateSingleton::m_Instance.DisplayGetFilename(&text);
        fakeNow = std::chrono::steady_clock::time_point(std::chrono::hours(1));
        display.SetClock(&FakeNow);
        Display4DS::jogBias = 30;
    }
    // jogBias is static, so a value set by the dead zone test would reach displays created later
    // in the same process.
    void TearDown() override { Display4DS::jogBias = 30; }

    // Connects to the pty, answered, and reads away what the probe left.
    void ConnectAnswered()
    {
        {
            // The peer lives only in this inner scope. It must have stopped before the flush
            // below, or further "FF 00" pairs could land in front of the first test frame.
            Answering peer(pty.Master());
            display.Connect(pty.SlavePath());
        }
        ASSERT_TRUE(display.IsConnected());
        // The first update replaces the pending start message; none is queued.
        pty.Drain(std::chrono::milliseconds(20));
        ::tcflush(SlaveFd(), TCIFLUSH);
    }
    // Opens a second descriptor on the same terminal line, once and on demand. Line settings and
    // the input queue belong to the terminal and not to a descriptor, so this one shows what the
    // display configured and can discard what it left unread. O_NOCTTY keeps the line from
    // becoming the controlling terminal of the test process.
    int SlaveFd()
    {
        if (m_slave < 0)
            m_slave = ::open(pty.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        return m_slave;
    }
    // Sends a frame, runs one pass and returns the screen (empty: none).
    Bytes Pass(const Bytes& frame)
    {
        // The frame is written before update() so that it already waits on the line when the pass
        // reads; the pass itself does not wait for input.
        pty.Write(frame);
        display.update();
        return pty.Drain(std::chrono::milliseconds(50));
    }
    ~Display4DSTest() override
    {
        if (m_slave >= 0)
            ::close(m_slave);
    }

    // Declared before the display, so it is destroyed after it and the line still exists while the
    // display goes away.
    PseudoTerminal pty;
    // The only candidate does not exist, so a failed Connect can never fall back to a real serial
    // port of the machine running the tests.
    Display4DS display{{MISSING}};
    int m_slave = -1;
};

} // namespace

TEST_F(Display4DSTest, ConnectsToAnAnsweringDisplayOnARawLine)
{
    LogCapture log;
    {
        Answering peer(pty.Master());
        display.Connect(pty.SlavePath());
    }
    EXPECT_TRUE(display.IsConnected());
    // The exact list also shows what is absent: there is no "Detecting serial port" line, since
    // the configured port answered and no search was needed.
    EXPECT_EQ(log.Lines(), (std::vector<std::string>{
                               "INFO  ", "INFO Display 4DS: Connecting...",
                               "INFO Display 4DS: Trying serial port " + pty.SlavePath(),
                               "INFO Display 4DS: Opened successfully. Configuring...",
                               "INFO Display 4DS: Port successfully configured, checking connection",
                               "INFO Display 4DS: Connection successful", "INFO  "}));
    termios settings{};
    ASSERT_EQ(::tcgetattr(SlaveFd(), &settings), 0);
    // Frames are binary, so any line processing would damage them: ICRNL turns 0x0D into 0x0A,
    // ISTRIP cuts the eighth bit, IXON swallows 0x11 and 0x13, and ICANON holds input back until a
    // line end.
    EXPECT_EQ(settings.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
    EXPECT_EQ(settings.c_iflag & (ICRNL | INLCR | ISTRIP | IXON), 0u);
    EXPECT_EQ(settings.c_oflag, 0u);
    EXPECT_EQ(settings.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(settings.c_cflag & PARENB, 0u);
    EXPECT_EQ(::cfgetispeed(&settings), static_cast<speed_t>(B115200));
    EXPECT_EQ(::cfgetospeed(&settings), static_cast<speed_t>(B115200));
    // With both at zero a read returns at once with whatever is there, even nothing, so a silent
    // display cannot hold up the main loop.
    EXPECT_EQ(settings.c_cc[VMIN], 0);
    EXPECT_EQ(settings.c_cc[VTIME], 0);
}

TEST_F(Display4DSTest, SearchesTheCandidatesWhenTheConfiguredPortGivesNoDisplay)
{
    const TempDir tmp;
    const std::string plainFile = tmp.Write("plain", "not a terminal").string();
    PseudoTerminal silent;
    // One candidate for each way to fail: two paths that do not exist, a file that opens but is no
    // terminal, and a terminal that is configured but gives no answer. The missing ones are
    // reported together at the end, the configured port first.
    Display4DS searching({"/nonexistent/first", MISSING, plainFile, silent.SlavePath()});
    LogCapture log;
    searching.Connect(MISSING);
    EXPECT_FALSE(searching.IsConnected());
    // The ports that do not exist take one line, each named once.
    EXPECT_EQ(log.Lines(), (std::vector<std::string>{
                               "INFO  ", "INFO Display 4DS: Connecting...",
                               "INFO Display 4DS: Detecting serial port",
                               "INFO Display 4DS: Trying serial port " + plainFile,
                               "INFO Display 4DS: Opened successfully. Configuring...",
                               "ERROR Error: device is not a tty...",
                               "INFO Display 4DS: Trying serial port " + silent.SlavePath(),
                               "INFO Display 4DS: Opened successfully. Configuring...",
                               "INFO Display 4DS: Port successfully configured, checking connection",
                               "WARN Display 4DS: Port available but no display connected",
                               "INFO Display 4DS: Trying serial ports " + MISSING +
                                   ", /nonexistent/first - do not exist",
                               "INFO  "}));

    // Unconnected: a frame is neither read nor answered.
    silent.Write(Frame(0, 30));
    searching.update();
    // All 17 bytes of the frame are still queued, so update() did not even read from the port it
    // had tried.
    EXPECT_EQ(silent.InputQueued(), 17);
    EXPECT_TRUE(silent.Drain(std::chrono::milliseconds(50)).empty());
    EXPECT_EQ(searching.GetCommand().code, 0);

    // An empty name goes straight to the search.
    log.Take();
    // With no candidates and no name the search begins and ends without trying a port.
    Display4DS none(std::vector<std::string>{});
    none.Connect("");
    EXPECT_EQ(log.Lines(), (std::vector<std::string>{"INFO  ", "INFO Display 4DS: Connecting...",
                                                     "INFO Display 4DS: Detecting serial port", "INFO  "}));
}

TEST_F(Display4DSTest, AValidFrameGivesItsCommandOnceAndOnePositionScreen)
{
    ConnectAnswered();
    const Bytes screen = Pass(Frame(0, 30));
    ASSERT_EQ(screen.size(), 103u);
    EXPECT_EQ(Bytes(screen.begin(), screen.begin() + 3), (Bytes{0xFF, 0x00, 0x1C}));
    EXPECT_EQ(Bytes(screen.end() - 2, screen.end()), (Bytes{0x42, 0xFF}));
    // Key 30 gives code 10. Fetching the command also clears it, so the second call gets code 0
    // and one key press acts once.
    EXPECT_EQ(display.GetCommand(), (PendingCommand{10, 0, 0.0f}));
    EXPECT_EQ(display.GetCommand().code, 0);

    // A short frame and a wrong header change nothing and get no screen.
    Bytes shortFrame = Frame(0, 50);
    // Sixteen bytes, one less than a frame. The command is checked only after the next write too,
    // so the test also covers what happens when the remainder meets further bytes.
    shortFrame.pop_back();
    EXPECT_TRUE(Pass(shortFrame).empty());
    // Axis 0 is fully deflected so that a wrongly accepted frame would show up in the jog values
    // as well as in the command.
    Bytes badHeader = Frame(0, 50, {255});
    badHeader[1] = 0x01;
    EXPECT_TRUE(Pass(badHeader).empty());
    EXPECT_EQ(display.GetCommand().code, 0);
    EXPECT_EQ(display.m_jogValues.Get()[0], 0.0f);
}

TEST_F(Display4DSTest, JogAxesHaveADeadZoneAndFollowThePage)
{
    ConnectAnswered();
    // The expected values follow from the distance to 128, less the bias, halved towards zero and
    // limited to 50. Bias 30 and byte 161 give (33 - 30) / 2 = 1, byte 255 gives 97 / 2 = 48; with
    // bias 0, byte 255 gives 63, limited to 50.
    struct Axis {
        int bias;
        int byte;
        float value;
    };
    // A bias beyond what the stick's byte carries counts as its nearest end:
    // no creep at rest from a negative one, no overflow from the smallest int.
    for (const Axis& a : std::vector<Axis>{{30, 158, 0},      {30, 161, 1},     {30, 98, 0},       {30, 95, -1},
                                            {0, 255, 50},      {0, 0, -50},      {30, 255, 48},     {30, 0, -49},
                                            {0, 129, 0},       {0, 130, 1},      {-5, 128, 0},      {INT_MIN, 128, 0},
                                            {INT_MIN, 255, 50}, {128, 0, 0},     {128, 255, 0},     {1000, 0, 0}}) {
        SCOPED_TRACE(testing::Message() << "bias " << a.bias << " byte " << a.byte);
        // Set while connected: the bias takes effect with the next frame, without a new Connect.
        Display4DS::jogBias = a.bias;
        // Axis 2 on page 1 keeps its slot and its sign, so the result can be compared directly
        // with the deflection.
        Pass(Frame(1, 0, {128, 128, a.byte}));
        EXPECT_EQ(display.m_jogValues.Get()[2], a.value);
    }
    Display4DS::jogBias = 0;
    // Axis k deflected by 2 * (k + 1) + 2: jog value k + 1 (bias 0).
    std::vector<int> jog;
    for (int k = 0; k < 9; ++k)
        jog.push_back(128 + 2 * (k + 1));
    using V = JogValueSlots::Values;
    // Each axis has its own magnitude, so a result shows which axis filled a slot and with which
    // sign. On page 3 the first three slots come from axes 1, 2 and 0, the first and last
    // reversed; page 6 fills only slots 6 to 8; pages 8 and 200 move nothing, whatever the stick
    // does.
    const std::vector<std::pair<int, V>> pages = {
        {0, V{-1, -2, 3, 4, -5, 6, 0, 0, 0}}, {1, V{-1, -2, 3, 4, -5, 6, 0, 0, 0}},
        {3, V{-2, 3, -1, 4, -5, 6, 0, 0, 0}}, {6, V{0, 0, 0, 0, 0, 0, 7, 8, 9}},
        {7, V{-2, -1, -3, 0, 0, 0, 0, 0, 0}}, {8, V{}},
        {200, V{}},
    };
    for (const auto& [page, expected] : pages) {
        SCOPED_TRACE(page);
        Pass(Frame(page, 0, jog));
        EXPECT_EQ(display.m_jogValues.Get(), expected);
    }
    display.ResetJogValues();
    EXPECT_EQ(display.m_jogValues.Get(), V{});
}

TEST_F(Display4DSTest, KeysBecomeCommandsWithTheirParameterOrValue)
{
    ConnectAnswered();
    DataTypes::RobotState state;
    // Output 5 is on and the others off, which decides between codes 31 and 32 below: key 124
    // means output 4, which is off, and gives 31; key 125 means output 5, which is on, and gives
    // 32.
    state.digitalOutputs[5] = true;
    display.SetValues(state);
    struct Key {
        int key;
        int value;
        PendingCommand command;
    };
    // The order of the rows matters. Parameter and value stay from earlier keys: the 75 of the
    // first row is still there although later frames carry 0, and keys 79 and 95 still show the 63
    // left by key 183.
    for (const Key& k : std::vector<Key>{{60, 75, {33, 0, 75.0f}},
                                         {75, 0, {15, 6, 75.0f}},
                                         {72, 0, {15, 2, 75.0f}},
                                         {124, 0, {31, 4, 75.0f}},
                                         {125, 0, {32, 5, 75.0f}},
                                         {183, 0, {31, 63, 75.0f}},
                                         {79, 0, {16, 63, 75.0f}},
                                         {95, 0, {83, 63, 75.0f}}}) {
        SCOPED_TRACE(k.key);
        Pass(Frame(0, k.key, {}, k.value));
        EXPECT_EQ(display.GetCommand(), k.command);
    }
    for (const int key : {16, 18, 29, 184, 255}) {
        SCOPED_TRACE(key);
        // Queues code 10 afresh in each round, because fetching it at the end of the round before
        // cleared it.
        Pass(Frame(0, 30));
        Pass(Frame(0, key));
        EXPECT_EQ(display.GetCommand().code, 10) << "the earlier command stays";
    }
}

TEST_F(Display4DSTest, ThePositionScreenCarriesTheRobotState)
{
    ConnectAnswered();
    DataTypes::RobotState state;
    state.jointsSetPoint = {-400.0f, 12.5f, 0, 0, 0, 0, 0, 0, 0};
    state.jointErrorCodes[0] = static_cast<Hardware::JointErrorCode>(0x1234);
    state.temperaturesBoard[1] = 41.9f;
    state.supplyVoltage = 24000;
    state.supplyCurrent = 1234;
    state.velocityOverride = 55.7f;
    state.kinematicState = 3;
    state.programCommand = 300;
    state.programCommandCount = 7;
    state.programState = 1;
    state.reservedAfterProgramState = 9;
    state.programName = "demo.xml";
    state.referenced = true;
    state.jointsReferenced[0] = true;
    state.jointsReferenced[3] = true;
    state.digitalInputs[21] = true;
    state.digitalInputs[47] = true;
    state.digitalOutputs[30] = true;
    state.errorText = "NoError";
    display.SetValues(state);

    const Bytes screen = Pass(Frame(0, 0));
    ASSERT_EQ(screen.size(), 103u);
    // Each joint takes four bytes: the angle in tenths plus 3600 with the high byte first, the low
    // byte of the error code, and the whole degrees of the board temperature. 12.5 gives 125 +
    // 3600 = 3725, which is 0E 8D; 0x1234 gives 34 and 41.9 gives 41.
    EXPECT_EQ(Bytes(screen.begin() + 3, screen.begin() + 11), (Bytes{0xFF, 0x70, 0x34, 0, 0x0E, 0x8D, 0, 41}));
    // The first screen fills one place of the five-place voltage window, so 24000 shows as 24000 /
    // 5 = 4800. This relies on ConnectAnswered running no pass of its own.
    EXPECT_EQ(Bytes(screen.begin() + 39, screen.begin() + 43), (Bytes{4800 / 256, 4800 % 256, 0, 123}));
    // The reserved field goes out before the program state, the reverse of their names' order.
    // Fractions are cut, so 55.7 shows as 55, and 300 is split into 1 and 44.
    EXPECT_EQ(Bytes(screen.begin() + 43, screen.begin() + 52), (Bytes{55, 3, 9, 1, 300 / 256, 300 % 256, 0, 7, 0}));
    EXPECT_EQ(std::string(screen.begin() + 52, screen.begin() + 72), "demo.xml            ");
    // Referenced flag, two bytes of joint bits (joints 0 and 3 give 0b1001), then three bytes each
    // for inputs and outputs, whose groups start at 20, 30 and 40. Input 21 is bit 1 of the first
    // group, input 47 bit 7 of the third, output 30 bit 0 of the second.
    EXPECT_EQ(Bytes(screen.begin() + 72, screen.begin() + 81), (Bytes{1, 0, 0b1001, 0b10, 0, 0x80, 0, 1, 0}));
    EXPECT_EQ(std::string(screen.begin() + 81, screen.begin() + 101), "NoError             ");

    // The supply filter averages five screens, each dividing by the window.
    for (const int expected : {9600, 14400, 19200, 24000}) {
        const Bytes next = Pass(Frame(0, 0));
        ASSERT_EQ(next.size(), 103u);
        EXPECT_EQ(next[39] * 256 + next[40], expected);
    }

    // Page 7: the four platform set-points with module error codes 7..10.
    state.platformSetPoint = {1.0f, 2.0f, 3.0f, 4.0f};
    state.jointErrorCodes[7] = static_cast<Hardware::JointErrorCode>(7);
    state.jointErrorCodes[10] = static_cast<Hardware::JointErrorCode>(10);
    display.SetValues(state);
    const Bytes page7 = Pass(Frame(7, 0));
    ASSERT_EQ(page7.size(), 103u);
    const Bytes expected7{3610 / 256, 3610 % 256, 7, 0, 3620 / 256, 3620 % 256, 0, 0, 3630 / 256, 3630 % 256, 0, 0,
                          3640 / 256, 3640 % 256, 10, 0};
    EXPECT_EQ(Bytes(page7.begin() + 3, page7.begin() + 19), expected7);
    // The nine axis slots fill bytes 3 to 38; page 7 uses four of them and the other five must be
    // zero, with no joint data left from page 0.
    EXPECT_EQ(Bytes(page7.begin() + 19, page7.begin() + 39), Bytes(20, 0));
}

TEST_F(Display4DSTest, MessagesAndFileNamesGetTheirOwnScreens)
{
    ConnectAnswered();
    StateSingleton::DisplayAndServerSetMessage("Hello");
    std::vector<Bytes> screens;
    // Collects one screen per pass until the position screen returns. fakeNow stands still here,
    // so the end of a message does not depend on the display's test clock.
    ASSERT_TRUE(WaitUntil([&] {
        screens.push_back(Pass(Frame(0, 0)));
        return screens.back().size() == 103;
    }));
    ASSERT_GE(screens.size(), 2u);
    // The text is closed by a zero and then padded with spaces to 33 bytes, between a three-byte
    // head and the same two end bytes as the position screen.
    Bytes expected{0xFF, 0x02, 0x22, 'H', 'e', 'l', 'l', 'o', 0};
    expected.resize(3 + 33, ' ');
    expected.push_back('B');
    expected.push_back(0xFF);
    // The last screen is the position screen that ended the wait, so it is left out; the size
    // check above ensures that at least one message screen was compared.
    for (std::size_t i = 0; i + 1 < screens.size(); ++i)
        EXPECT_EQ(screens[i], expected);

    StateSingleton::m_Instance.DisplaySetFilename("program_with_a_long_file_name.xml");
    Bytes file{0xFF, 0x01, 0x14};
    const std::string cut = "program_with_a_long_";
    file.insert(file.end(), cut.begin(), cut.end());
    file.push_back('B');
    file.push_back(0xFF);
    EXPECT_EQ(Pass(Frame(0, 0)), file);
    EXPECT_EQ(Pass(Frame(0, 0)).size(), 103u) << "once per change";

    // A message longer than the field (and than the old 39-byte buffer) is cut.
    StateSingleton::DisplayAndServerSetMessage(std::string(60, 'x'));
    Bytes longScreen{0xFF, 0x02, 0x22};
    longScreen.resize(3 + 33, 'x');
    longScreen.push_back('B');
    longScreen.push_back(0xFF);
    EXPECT_EQ(Pass(Frame(0, 0)), longScreen);
}

TEST_F(Display4DSTest, JogValuesReturnToZeroWhenTheDisplayFallsSilent)
{
    ConnectAnswered();
    Pass(Frame(0, 0, {200}));
    ASSERT_NE(display.m_jogValues.Get()[0], 0.0f);
    LogCapture log;
    // The limit is 500 ms: 499 ms after the last frame the jog value still stands, one more resets
    // it.
    fakeNow += std::chrono::milliseconds(499);
    display.update();
    EXPECT_NE(display.m_jogValues.Get()[0], 0.0f);
    fakeNow += std::chrono::milliseconds(1);
    display.update();
    // A second silent pass shows that the warning comes once per silence and not once per pass.
    display.update();
    EXPECT_EQ(display.m_jogValues.Get(), JogValueSlots::Values{});
    EXPECT_EQ(log.Texts(Logging::WARN),
              std::vector<std::string>{"Display 4DS: No input from the display for 0.5 s, jog values reset"});
    // This frame counts although the one before it is 500 ms old, because a pass has just run at
    // this same time. What makes a frame too old for jogging is the gap since the last pass, not
    // since the last frame.
    Pass(Frame(0, 0, {200}));
    EXPECT_NE(display.m_jogValues.Get()[0], 0.0f);
}

// A display that sends faster than the main loop reads: each pass takes the
// newest complete frame and drops the ones before it, so a released stick
// stops the robot at the next pass whatever the frame rate.
TEST_F(Display4DSTest, EachPassUsesTheNewestCompleteFrameAndDropsTheBacklog)
{
    ConnectAnswered();
    LogCapture log;
    const auto join = [](const std::vector<Bytes>& parts) {
        Bytes all;
        for (const Bytes& part : parts)
            all.insert(all.end(), part.begin(), part.end());
        return all;
    };
    // A hundred deflected frames and one at rest arrive in a single write. Had the pass used the
    // oldest frame, the robot would go on moving for a hundred passes after the stick was
    // released.
    std::vector<Bytes> deflected(100, Frame(0, 0, {255}));
    deflected.push_back(Frame(0, 0));
    const Bytes screens = Pass(join(deflected));
    EXPECT_EQ(display.m_jogValues.Get(), JogValueSlots::Values{});
    EXPECT_EQ(display.DroppedFrames(), 100u);
    EXPECT_EQ(screens.size(), 103u) << "one screen for the pass";
    EXPECT_EQ(log.Texts(Logging::INFO),
              std::vector<std::string>{
                  "Display 4DS: The display sends faster than it is read; each pass uses its newest frame"});

    // The broken pieces carry a full deflection and key 50, the whole frame 200 and key 30. Taking
    // values from a piece would give -48 or another command instead of -21 and code 10.
    Bytes cut = Frame(0, 50, {255});
    cut.pop_back();
    Bytes tail = Frame(0, 50, {255});
    tail.erase(tail.begin(), tail.begin() + 5);
    // Values that hold FF 00 (axis 0 at 255, axis 1 at 0) are no frame start.
    const Bytes inner = Frame(0, 0, {255, 0});
    struct Case {
        const char* label;
        Bytes bytes;
        float jog0;
        std::uint64_t dropped;
    };
    const Bytes whole = Frame(0, 30, {200});
    for (const Case& c : {Case{"a frame cut short, then a whole one", join({cut, whole}), -21, 0},
                          Case{"the rest of a frame, then a whole one", join({tail, whole}), -21, 0},
                          Case{"frames with FF 00 in their values", join({inner, inner, whole}), -21, 2},
                          Case{"a whole frame, then the start of the next", join({whole, cut}), -21, 0}}) {
        SCOPED_TRACE(c.label);
        // The counter runs on over the whole test and already holds the first hundred, so each
        // case compares the difference. Only complete frames count as dropped; incomplete pieces
        // leave it unchanged.
        const std::uint64_t before = display.DroppedFrames();
        EXPECT_EQ(Pass(c.bytes).size(), 103u);
        EXPECT_EQ(display.m_jogValues.Get()[0], c.jog0);
        EXPECT_EQ(display.GetCommand().code, 10);
        EXPECT_EQ(display.DroppedFrames() - before, c.dropped);
    }
}

// Frames found after the main loop paused longer than the watchdog may be
// that old: their keys act, their jog values never move the robot.
TEST_F(Display4DSTest, FramesReadAfterALongPauseGiveNoJogValues)
{
    ConnectAnswered();
    Pass(Frame(0, 0, {200}));
    ASSERT_EQ(display.m_jogValues.Get()[0], -21.0f);
    // Just past the 500 ms limit, with no pass in between, so the next update() cannot know when
    // the waiting frame was sent.
    fakeNow += std::chrono::milliseconds(501);
    pty.Write(Frame(0, 30, {200}));
    display.update();
    EXPECT_EQ(display.m_jogValues.Get(), JogValueSlots::Values{});
    EXPECT_EQ(display.GetCommand().code, 10);
    // The pass above ended the pause, so 25 ms later a frame with the same deflection moves the
    // axis again: 200 is 72 from the centre, less 30, halved and reversed to -21.
    fakeNow += std::chrono::milliseconds(25);
    Pass(Frame(0, 0, {200}));
    EXPECT_EQ(display.m_jogValues.Get()[0], -21.0f);
}
