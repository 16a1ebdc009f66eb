/*
 * Drives a serial touch display: it finds the port, reads the display's input frames and answers
 * with screens. Connect must succeed before update does any work. Each update pass reads what is
 * waiting, takes the newest complete frame, turns it into jog values and a pending command, and
 * sends one screen back; without a frame nothing is sent. SetValues stores a snapshot of the robot
 * state, which the position screen and the output keys use. GetCommand hands the pending command
 * over once.
 */
#include "plant/Display4DS.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include "foundation/Log.h"
#include "foundation/StateSingleton.h"
#include "master/DisplayJogBias.h"

namespace Velkor {

// Shared by all displays and read again for each frame, so a change takes effect with the next
// one.
int Display4DS::jogBias = 30;

namespace {

using namespace std::chrono_literals;

constexpr std::size_t READ_CHUNK = 1024;
constexpr std::size_t POSITION_SCREEN_SIZE = 103;
constexpr std::size_t MESSAGE_TEXT_BYTES = 33;
constexpr std::size_t FILE_NAME_TEXT_BYTES = 20;
constexpr std::size_t PROGRAM_NAME_LENGTH = 20;
constexpr std::size_t ERROR_TEXT_LENGTH = 20;
// Bounds the probe of a port: 50 silent tries with a 20 ms pause take about one second.
constexpr int PROBE_READS = 50;
constexpr auto PORT_SETTLE = 100ms;
constexpr auto PROBE_PAUSE = 20ms;
constexpr int START_TEMPERATURE = 33;
constexpr int JOG_LIMIT = 50;
constexpr int POSITION_OFFSET = 3600;

std::uint8_t Low(int value) { return static_cast<std::uint8_t>(value); }

// A two-byte number: v / 256, then v % 256, each modulo 256.
void PutNumber(std::uint8_t* at, int value)
{
    // Example: 3600 gives 14 and 16, as 14 * 256 + 16 = 3600. A negative value wraps into its low
    // bytes, so -1 gives 0 and 255.
    at[0] = Low(value / 256);
    at[1] = Low(value % 256);
}

// trunc(p * 10) + 3600; a position outside the int range saturates, NaN is 0.
int PositionNumber(float position)
{
    // Example: 12.34 becomes 123 tenths and is sent as 3723; -12.34 becomes -123 and is sent as
    // 3477. The offset keeps positions down to -360.0 from going negative.
    const double tenths = std::trunc(static_cast<double>(position) * 10.0);
    if (std::isnan(tenths))
        return POSITION_OFFSET;
    // The upper bound leaves room for the offset, so the addition below cannot overflow an int.
    const double clamped = std::clamp(tenths, static_cast<double>(INT_MIN) + POSITION_OFFSET,
                                      static_cast<double>(INT_MAX) - POSITION_OFFSET);
    return static_cast<int>(clamped) + POSITION_OFFSET;
}

int Truncate(float value)
{
    // Converting NaN or an out-of-range value to int is undefined, so both are dealt with before
    // the cast. The clamp works in double because INT_MAX has no exact float value.
    if (std::isnan(value))
        return 0;
    return static_cast<int>(std::clamp(static_cast<double>(value), static_cast<double>(INT_MIN),
                                       static_cast<double>(INT_MAX)));
}

// Jog axis value from its frame byte: dead zone jogBias around 128, then
// half the deflection beyond it, limited to +-50. A bias outside the range
// the byte can carry counts as its nearest end.
float JogAxis(std::uint8_t byte, int jogBias)
{
    // Example with bias 30: byte 200 deflects by 72, lies 42 beyond the dead zone and gives 21.
    // Byte 100 deflects by -28 and gives 0.
    const int bias = std::clamp(jogBias, MIN_JOG_BIAS, MAX_JOG_BIAS);
    const int deflection = static_cast<int>(byte) - 128;
    if (-bias < deflection && deflection < bias)
        return 0.0f;
    // The bias is taken off towards zero, so the value starts from 0 at the edge of the dead zone
    // instead of jumping.
    const int beyond = deflection > 0 ? deflection - bias : deflection + bias;
    if (beyond > 100)
        return static_cast<float>(JOG_LIMIT);
    if (beyond < -100)
        return static_cast<float>(-JOG_LIMIT);
    // Integer division drops the half: with bias 30 the end bytes 255 and 0 lie 97 and -98 beyond
    // and give 48 and -49.
    return static_cast<float>(beyond / 2);
}

// The text cut or padded with spaces to length.
std::string Padded(const std::string& text, std::size_t length)
{
    std::string padded = text.substr(0, length);
    padded.resize(length, ' ');
    return padded;
}

// Bit i set when flags[base + i] is on, i = 0..7.
int Mask(const std::array<bool, 64>& flags, std::size_t base)
{
    // The caller keeps base + 7 below 64; the highest base used here is 40.
    int mask = 0;
    for (std::size_t i = 0; i < 8; ++i)
        mask |= flags[base + i] ? 1 << i : 0;
    return mask;
}

} // namespace

const std::vector<std::string>& Display4DS::DefaultCandidatePorts()
{
    static const std::vector<std::string> ports = {"/dev/serial0", "/dev/ttyO0", "/dev/ttyO1", "/dev/ttyO2",
                                                   "/dev/ttyO3"};
    return ports;
}

Display4DS::Display4DS(std::vector<std::string> candidatePorts) : m_candidatePorts(std::move(candidatePorts)) {}

Display4DS::~Display4DS()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

// Tries the given port first and searches the candidates only if that fails. When no port answers,
// an earlier connection stays as it was, but temperatures, jog values and the pending command are
// reset in either case.
void Display4DS::Connect(const std::string& port)
{
    Log::addInfo(" ");
    Log::addInfo("Display 4DS: Connecting...");
    int fd = -1;
    // open_port collects into this list, so it must be empty before the first try.
    m_missingPorts.clear();
    if (!port.empty())
        fd = open_port(port);
    if (fd < 0)
        fd = detect_port();
    // A controller without the display (a PC, a demo) would log one warning
    // per port searched: the ports that do not exist take one line.
    if (!m_missingPorts.empty()) {
        std::string list;
        for (const std::string& missing : m_missingPorts)
            list += (list.empty() ? "" : ", ") + missing;
        Log::addInfo("Display 4DS: Trying serial ports " + list + " - do not exist");
    }
    if (fd >= 0) {
        // The old line is closed only once a new one has answered.
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = fd;
        m_connected = true;
        // The silence timeout starts counting from the connection, not from a frame of an earlier
        // one.
        m_lastFrame = m_now();
        m_lastUpdate = m_lastFrame;
        // Room for the largest read, so that later passes need not grow the buffer.
        m_input.reserve(READ_LIMIT);
    }
    m_jointTemperatures.fill(START_TEMPERATURE);
    m_jogValues.Reset();
    m_command = 0;
    Log::addInfo(" ");
}

int Display4DS::detect_port()
{
    Log::addInfo("Display 4DS: Detecting serial port");
    // The first port on which a display answers wins, so the order of the candidates matters.
    for (const std::string& port : m_candidatePorts)
        if (const int fd = open_port(port); fd >= 0)
            return fd;
    return -1;
}

// Returns an open, configured descriptor on which FF 00 was seen, or -1 with nothing left open.
// The caller owns the descriptor. It blocks for the settle times and the probe, so it does not
// belong in a cyclic pass.
int Display4DS::open_port(const std::string& port)
{
    struct stat info {};
    if (::stat(port.c_str(), &info) != 0) {
        // The port given to Connect may also be a candidate; it is listed once.
        if (std::find(m_missingPorts.begin(), m_missingPorts.end(), port) == m_missingPorts.end())
            m_missingPorts.push_back(port);
        return -1;
    }
    Log::addInfo("Display 4DS: Trying serial port " + port);
    // Close-on-exec: no started app inherits the line.
    const int fd = ::open(port.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    std::this_thread::sleep_for(PORT_SETTLE);
    if (fd < 0) {
        Log::addWarn("Display 4DS: Port not available");
        return -1;
    }
    // Once the port is open, each failing step leaves through this helper, so the descriptor is
    // not leaked.
    const auto fail = [fd](const char* text) {
        Log::addError(text);
        ::close(fd);
        return -1;
    };
    Log::addInfo("Display 4DS: Opened successfully. Configuring...");
    if (::isatty(fd) == 0)
        return fail("Error: device is not a tty...");
    termios settings{};
    if (::tcgetattr(fd, &settings) != 0)
        return fail("Display 4DS: Could not get current tty configuration...");
    // Frames are binary, so the line discipline must not touch them: ICRNL would turn byte 13 into
    // 10, IXON would swallow 17 and 19, and ISTRIP would cut FF to 7F.
    settings.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | INPCK | ISTRIP | INLCR | ICRNL | IXON);
    settings.c_oflag = 0;
    settings.c_cflag &= ~static_cast<tcflag_t>(PARENB | CSIZE);
    settings.c_cflag |= CS8;
    settings.c_lflag &= ~static_cast<tcflag_t>(ISIG | ICANON | ECHO | ECHONL | IEXTEN);
    // With both at zero a read returns at once with whatever is there, even nothing, so neither
    // the probe nor update waits for bytes.
    settings.c_cc[VMIN] = 0;
    settings.c_cc[VTIME] = 0;
    if (::cfsetispeed(&settings, B115200) != 0 || ::cfsetospeed(&settings, B115200) != 0)
        return fail("Display 4DS: Could not set baud rate...");
    // TCSAFLUSH also discards unread input, so the probe does not judge bytes received under the
    // old settings.
    if (::tcsetattr(fd, TCSAFLUSH, &settings) != 0)
        return fail("Display 4DS: Could not set new configuration...");
    std::this_thread::sleep_for(PORT_SETTLE);
    Log::addInfo("Display 4DS: Port successfully configured, checking connection");

    // Looks for FF directly followed by 00, across separate one-byte reads. FF FF 00 matches too,
    // since the second FF sets the flag again.
    bool afterFF = false;
    for (int read = 0; read < PROBE_READS; ++read) {
        std::uint8_t byte = 0;
        // An empty read and a failed one both use up a try, as does each byte received; at most 50
        // bytes are examined.
        if (::read(fd, &byte, 1) != 1) {
            std::this_thread::sleep_for(PROBE_PAUSE);
            continue;
        }
        if (afterFF && byte == 0x00) {
            Log::addInfo("Display 4DS: Connection successful");
            return fd;
        }
        afterFF = byte == 0xFF;
    }
    Log::addWarn("Display 4DS: Port available but no display connected");
    ::close(fd);
    return -1;
}

void Display4DS::update()
{
    if (!m_connected)
        return;
    const Clock::time_point now = m_now();
    // What waits in the port after a longer pause may be that old.
    const bool late = now - m_lastUpdate > FRAME_TIMEOUT;
    m_lastUpdate = now;
    ReadInput();
    const std::optional<std::size_t> frame = NewestFrame();
    if (!frame) {
        // A display that stopped sending must not keep the robot jogging.
        if (now - m_lastFrame >= FRAME_TIMEOUT) {
            // The warning is tied to a value that is not zero, so a silent display is reported
            // once per stop and not on each pass.
            const JogValueSlots::Values values = m_jogValues.Get();
            if (std::any_of(values.begin(), values.end(), [](float v) { return v != 0.0f; })) {
                m_jogValues.Reset();
                Log::addWarn("Display 4DS: No input from the display for 0.5 s, jog values reset");
            }
        }
        return;
    }
    m_lastFrame = now;
    // The pointer leads into m_input and is valid only until the next ReadInput. After a long
    // pause the frame's page and key still count, but its jog values are taken as zero.
    ApplyFrame(m_input.data() + *frame, !late);

    m_messagePending = StateSingleton::m_Instance.DisplayGetMessage(&m_message);
    m_fileNamePending = StateSingleton::m_Instance.DisplayGetFilename(&m_fileName);
    // One screen per pass: a message goes before a file name, and the position screen is sent when
    // neither is waiting.
    if (m_messagePending)
        SendMessage();
    else if (m_fileNamePending)
        SendFilename();
    else
        SendPosition();
}

// Replaces the buffer with what the port holds now, up to READ_LIMIT, so a display that keeps
// sending cannot hold the pass in this loop.
void Display4DS::ReadInput()
{
    m_input.clear();
    while (m_input.size() < READ_LIMIT) {
        const std::size_t before = m_input.size();
        const std::size_t wanted = std::min(READ_CHUNK, READ_LIMIT - before);
        m_input.resize(before + wanted);
        const ssize_t got = ::read(m_fd, m_input.data() + before, wanted);
        // Cut back to the bytes that arrived; a result of -1 counts as none, so no filler bytes
        // reach the frame search.
        m_input.resize(before + static_cast<std::size_t>(std::max<ssize_t>(got, 0)));
        if (got < static_cast<ssize_t>(wanted))
            break; // all there was (or EAGAIN, an error): the next pass tries again
    }
}

std::optional<std::size_t> Display4DS::NewestFrame()
{
    // A frame opens with FF 00 and is followed by the opening of the next
    // frame or by the end of the read: a frame cut short (a lost byte, the
    // rest of one whose start an earlier pass read) and a FF 00 inside a
    // frame's values are no frames. Frames are not reassembled across reads.
    const std::vector<std::uint8_t>& in = m_input;
    const std::size_t size = in.size();
    const auto opensFrame = [&](std::size_t at) {
        // A lone FF as the last byte counts as an opening, since its 00 may not have arrived yet.
        return in[at] == 0xFF && (at + 1 == size || in[at + 1] == 0x00);
    };
    std::optional<std::size_t> newest;
    std::size_t complete = 0;
    for (std::size_t at = 0; at + FRAME_SIZE <= size;) {
        const std::size_t end = at + FRAME_SIZE;
        // The test for end == size must come first: opensFrame would read past the buffer there.
        if (in[at] == 0xFF && in[at + 1] == 0x00 && (end == size || opensFrame(end))) {
            newest = at;
            ++complete;
            // After a frame the search goes on behind it, so its values are not searched for
            // openings; after a miss it moves one byte to find the next opening.
            at = end;
        } else {
            ++at;
        }
    }
    if (complete > 1) {
        // All but the newest complete frame count as dropped.
        m_droppedFrames += complete - 1;
        if (!m_backlogReported) {
            m_backlogReported = true;
            Log::addInfo("Display 4DS: The display sends faster than it is read; each pass uses its newest frame");
        }
    }
    return newest;
}

void Display4DS::ApplyFrame(const std::uint8_t* frame, bool withJogValues)
{
    // Layout of the bytes used: 3 is the page, 4 a value that goes with the key, 5 to 13 the nine
    // axes and 14 the key.
    m_page = frame[3];
    std::array<float, 9> axis{};
    for (std::size_t k = 0; k < axis.size(); ++k)
        axis[k] = JogAxis(frame[5 + k], jogBias);
    std::array<float, 9> jog{};
    // The page decides which axis drives which jog slot and with which sign. Slots a page does not
    // use are set to zero, so changing the page cannot leave an old value running; a page above 7
    // zeroes all nine.
    if (m_page <= 1) {
        jog = {-axis[0], -axis[1], axis[2], axis[3], -axis[4], axis[5], 0, 0, 0};
    } else if (m_page <= 5) {
        jog = {-axis[1], axis[2], -axis[0], axis[3], -axis[4], axis[5], 0, 0, 0};
    } else if (m_page == 6) {
        jog = {0, 0, 0, 0, 0, 0, axis[6], axis[7], axis[8]};
    } else if (m_page == 7) {
        jog = {-axis[1], -axis[0], -axis[2], 0, 0, 0, 0, 0, 0};
    }
    if (!withJogValues)
        jog.fill(0.0f);
    for (std::size_t k = 0; k < jog.size(); ++k)
        m_jogValues.Set(static_cast<int>(k), jog[k] + 0.0f); // + 0.0f: no negative zero
    // Comes last and does not depend on withJogValues, so a key press in a late frame still
    // counts.
    SetCommandForKey(frame[14], frame[4]);
}

// Translates a key into the pending command. A key matched by no case leaves the pending command
// alone, so it survives later frames without a key until GetCommand takes it; another known key
// replaces it.
void Display4DS::SetCommandForKey(int key, int value)
{
    static constexpr std::pair<int, int> simple[] = {
        {10, 21}, {11, 21}, {12, 22}, {13, 22}, {14, 23}, {15, 23}, {17, 24}, {30, 10}, {40, 13}, {50, 11},
        {79, 16}, {80, 61}, {81, 3},  {82, 4},  {83, 62}, {85, 7},  {86, 8},  {87, 9},  {90, 5},  {91, 52},
        {92, 50}, {93, 54}, {94, 55}, {95, 83}, {96, 56}, {97, 57}, {100, 80}, {101, 81}, {102, 82}, {103, 84},
        {110, 70}, {111, 71},
    };
    for (const auto& [k, code] : simple)
        if (k == key) {
            m_command = code;
            return;
        }
    if (key == 60) {
        m_command = 33;
        // Of the frame's value byte, only this key makes use.
        m_commandValue = value;
    } else if (key >= 70 && key <= 74) {
        m_command = 15;
        // Keys 70 to 74 give parameters 0 to 4, while key 75 gives 6.
        m_commandParameter = key - 70;
    } else if (key == 75) {
        m_command = 15;
        m_commandParameter = 6;
    } else if (key >= 120 && key <= 183) {
        const int output = key - 120;
        // The code depends on the output's state at the last SetValues. Example: key 125 means
        // output 5 and gives 32 if it is on, 31 if it is off. Key 183 gives output 63, the last of
        // the 64 flags.
        m_command = m_digitalOutputs[static_cast<std::size_t>(output)] ? 32 : 31;
        m_commandParameter = output;
    }
}

// Copies what the screens need, so sending does not touch the robot state. Until the next call,
// screens and output keys work with these values.
void Display4DS::SetValues(const DataTypes::RobotState& state)
{
    for (std::size_t i = 0; i < 9; ++i) {
        m_jointPositions[i] = state.jointsSetPoint[i];
        m_jointErrorCodes[i] = static_cast<int>(state.jointErrorCodes[i]);
        m_jointTemperatures[i] = Truncate(state.temperaturesBoard[i]);
    }
    for (std::size_t i = 0; i < 4; ++i) {
        m_page7Positions[i] = state.platformSetPoint[i];
        // The page 7 error codes come from entries 7 to 10 of the joint error codes.
        m_page7ErrorCodes[i] = static_cast<int>(state.jointErrorCodes[7 + i]);
    }
    m_supply = state.supplyVoltage;
    m_current = state.supplyCurrent;
    m_kinematicState = state.kinematicState;
    m_referencingOverall = state.referenced ? 1 : 0;
    m_referencingMask = state.jointsReferenced[0] ? 1 : 0;
    // Bit k stands for joint k; bit 0 was set above.
    for (std::size_t k = 1; k < state.jointsReferenced.size(); ++k)
        m_referencingMask |= state.jointsReferenced[k] ? 1 << k : 0;
    m_velocityOverride = Truncate(state.velocityOverride);
    m_errorText = state.errorText;
    // A negative program command is shown as 0.
    m_programStatus = {std::max(state.programCommand, 0), state.programCommandCount, state.programState,
                       state.reservedAfterProgramState};
    // SendPosition copies exactly 20 characters without checking the length, so the padding is
    // needed.
    m_programName = Padded(state.programName, PROGRAM_NAME_LENGTH);
    m_digitalInputs = state.digitalInputs;
    m_digitalOutputs = state.digitalOutputs;
    for (std::size_t j = 0; j < 3; ++j) {
        // Three groups of eight with gaps of two between them: flags 20 to 27, 30 to 37 and 40 to
        // 47.
        m_inputMasks[j] = Mask(m_digitalInputs, 20 + 10 * j);
        m_outputMasks[j] = Mask(m_digitalOutputs, 20 + 10 * j);
    }
}

PendingCommand Display4DS::GetCommand()
{
    const PendingCommand command{m_command, m_commandParameter, static_cast<float>(m_commandValue)};
    // Only the command is cleared. Parameter and value keep their last contents, so they mean
    // something only with a command that uses them.
    m_command = 0;
    return command;
}

void Display4DS::ResetJogValues() { m_jogValues.Reset(); }

void Display4DS::Write(const std::uint8_t* bytes, std::size_t size) const
{
    // The result is not checked: a lost screen is replaced by the next one.
    [[maybe_unused]] const ssize_t written = ::write(m_fd, bytes, size);
}

void Display4DS::SendPosition()
{
    if (!m_connected)
        return;
    // Starts as all zeros, so bytes not written below, such as byte 51 and the unused slots on
    // page 7, go out as 0.
    std::array<std::uint8_t, POSITION_SCREEN_SIZE> screen{};
    screen[0] = 0xFF;
    screen[1] = 0x00;
    screen[2] = 0x1C;
    const bool page7 = m_page == 7;
    for (std::size_t i = 0; i < 9; ++i) {
        // Nine slots of four bytes fill bytes 3 to 38: position in two bytes, then error code and
        // temperature.
        std::uint8_t* slot = &screen[3 + 4 * i];
        if (!page7) {
            PutNumber(slot, PositionNumber(m_jointPositions[i]));
            slot[2] = Low(m_jointErrorCodes[i]);
            slot[3] = Low(m_jointTemperatures[i]);
        } else if (i < 4) {
            PutNumber(slot, PositionNumber(m_page7Positions[i]));
            slot[2] = Low(m_page7ErrorCodes[i]);
        }
    }
    // The filters take a new sample only when a position screen is sent, so passes that send text
    // or nothing do not move the averages.
    const int supply = Truncate(m_supplyFilter.GetNewAverage(static_cast<float>(m_supply)));
    // Rounds down to a multiple of ten, below zero as well: 247 becomes 240 and -3 becomes -10.
    PutNumber(&screen[39], supply - ((supply % 10) + 10) % 10);
    PutNumber(&screen[41], Truncate(m_currentFilter.GetNewAverage(static_cast<float>(m_current))) / 10);
    screen[43] = Low(m_velocityOverride);
    screen[44] = Low(m_kinematicState);
    screen[45] = Low(m_programStatus[3]);
    screen[46] = Low(m_programStatus[2]);
    PutNumber(&screen[47], m_programStatus[0]);
    PutNumber(&screen[49], m_programStatus[1]);
    std::copy_n(m_programName.begin(), PROGRAM_NAME_LENGTH, screen.begin() + 52);
    screen[72] = m_referencingOverall;
    // Two bytes carry bits 0 to 15 of the mask.
    PutNumber(&screen[73], m_referencingMask);
    for (std::size_t j = 0; j < 3; ++j) {
        screen[75 + j] = Low(m_inputMasks[j]);
        screen[78 + j] = Low(m_outputMasks[j]);
    }
    const std::string errorText = Padded(m_errorText, ERROR_TEXT_LENGTH);
    std::copy_n(errorText.begin(), ERROR_TEXT_LENGTH, screen.begin() + 81);
    screen[101] = 'B';
    screen[102] = 0xFF;
    Write(screen.data(), screen.size());
}

void Display4DS::SendText(std::uint8_t kind, std::uint8_t length, const std::string& text, std::size_t textBytes)
{
    std::vector<std::uint8_t> screen{0xFF, kind, length};
    // A short text is ended by a zero and then filled with spaces: "AB" in 20 bytes is A, B, 0 and
    // 17 spaces. A text that fills the field or is longer is cut and gets no zero.
    for (std::size_t i = 0; i < textBytes; ++i)
        screen.push_back(i < text.size() ? static_cast<std::uint8_t>(text[i]) : i == text.size() ? 0 : ' ');
    screen.push_back('B');
    screen.push_back(0xFF);
    Write(screen.data(), screen.size());
}

void Display4DS::SendMessage()
{
    if (!m_connected)
        return;
    SendText(0x02, 0x22, m_message, MESSAGE_TEXT_BYTES);
    // Cleared after sending, so the same text is not sent again until update fetches another.
    m_messagePending = false;
}

void Display4DS::SendFilename()
{
    if (!m_connected)
        return;
    SendText(0x01, 0x14, m_fileName, FILE_NAME_TEXT_BYTES);
    m_fileNamePending = false;
}

} // namespace Velkor
