/*
 * Drives a touch display on a serial port: screens go out as framed command packets, and polled
 * touch and bar events come back as command codes, jog values and an override. Connect must come
 * first, since it opens the port and draws the start-up text; after that update does the periodic
 * work. Its first 30 passes show an alive sign, then the first page is drawn, and later passes
 * read events before refreshing the status and joint values. Drawing goes through SendData, and
 * both it and the read request write with a bounded wait. A write that runs out of time closes the
 * port and clears m_Connected, which turns the remaining sends into no-ops until the next Connect.
 */
#include "plant/DisplayEDIP.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <iostream>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include "foundation/Log.h"
#include "foundation/Version.h"

namespace Velkor {

namespace {

constexpr std::uint8_t ESC = 0x1B;
constexpr std::uint8_t DC1 = 0x11;
constexpr int MaxDataBytes = 251;
constexpr std::size_t ReadSize = 128;
constexpr std::size_t TouchEventSize = 4; // ESC 'A' count code
constexpr std::size_t BarEventSize = 5;   // ESC 'B' a b value

constexpr auto PauseBeforeFrame = std::chrono::microseconds(500);
constexpr auto PauseAfterFrame = std::chrono::milliseconds(2);
// Longest wait for room in the port's output: far beyond what the line
// needs to take a frame (256 bytes in 22 ms at 115200 baud) behind a full
// output buffer.
constexpr auto WriteBound = std::chrono::milliseconds(500);

constexpr const char* MakerName = "Velkor";
constexpr std::size_t VersionFieldWidth = 11;

// Keeps the low eight bits, so 256 becomes 0; callers must pass values from 0 to 255 if these are
// to arrive unchanged.
std::uint8_t Byte(int value)
{
    return static_cast<std::uint8_t>(value);
}

// The alive sign for an alive counter: a turning bar, nothing for odd counts.
const char* AliveSign(int counter)
{
    // The counter runs from 0 to 7, so the sign changes on every second pass. The backslashes are
    // C++ escapes: case 0 yields a backslash and a bar, case 6 two backslashes.
    switch (counter) {
    case 0:
        return "\\|";
    case 2:
        return "/";
    case 4:
        return "-";
    case 6:
        return "\\\\";
    default:
        return nullptr;
    }
}

// TimedOut is kept apart from Failed because writeToDisplay gives up the port on a time-out, while
// a failed write just reports false.
enum class WriteResult { Written, Failed, TimedOut };

// Writes all bytes to the non-blocking port, waiting for room at most
// WriteBound in all: a display that stops reading (the port's output
// buffer full) never holds the caller longer.
WriteResult WriteBounded(int fd, const std::uint8_t* data, std::size_t size)
{
    // The deadline is fixed once for the whole buffer, so a display that takes a few bytes at a
    // time cannot extend the wait.
    const auto end = std::chrono::steady_clock::now() + WriteBound;
    std::size_t done = 0;
    while (done < size) {
        const ssize_t written = ::write(fd, data + done, size - done);
        if (written > 0) {
            done += static_cast<std::size_t>(written);
            continue;
        }
        // A full output buffer or an interrupting signal is no failure; both fall through to the
        // wait below and the write is tried again.
        if (written < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)
            return WriteResult::Failed;
        // Rounded up, so that a remainder of 0.3 ms still waits 1 ms instead of counting as
        // expired.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return WriteResult::TimedOut;
        pollfd descriptor{fd, POLLOUT, 0};
        // The result of the wait is not examined further: after room, an expired wait or a signal,
        // the loop tries to write once more before it checks the deadline.
        if (::poll(&descriptor, 1, static_cast<int>(left.count())) < 0 && errno != EINTR)
            return WriteResult::Failed;
    }
    return WriteResult::Written;
}

} // namespace

DisplayEDIP::DisplayEDIP(std::string devicePath)
    : m_DevicePath(std::move(devicePath)),
      m_Sleep([](std::chrono::microseconds duration) { std::this_thread::sleep_for(duration); })
{
}

// Replaces the pauses around frames and commands, but not the wait in WriteBounded, which uses
// poll and the real clock. The function is called without a check, so it must be callable.
void DisplayEDIP::SetSleepFunction(SleepFunction sleep)
{
    m_Sleep = std::move(sleep);
}

DisplayEDIP::~DisplayEDIP()
{
    closePort();
}

void DisplayEDIP::closePort()
{
    if (m_PortDescriptor >= 0)
        ::close(m_PortDescriptor);
    // Resetting the descriptor makes a repeated call harmless; otherwise a second close could hit
    // an unrelated file that had been given the same number.
    m_PortDescriptor = -1;
    m_Connected = false;
}

bool DisplayEDIP::writeToDisplay(const std::uint8_t* data, std::size_t size)
{
    switch (WriteBounded(m_PortDescriptor, data, size)) {
    case WriteResult::Written:
        return true;
    case WriteResult::TimedOut:
        Log::addWarn("Display: " + m_DevicePath + " takes no data, giving up the display");
        // Closing here limits the delay to one WriteBound: a screen consists of many frames, and
        // each of them would otherwise wait 500 ms for a display that has stopped reading.
        closePort();
        return false;
    case WriteResult::Failed:
        break;
    }
    return false;
}

void DisplayEDIP::Connect()
{
    Log::addInfo("Display: Connecting...");
    // A second Connect starts over on a fresh descriptor.
    closePort();
    // The start of an event kept from the earlier connection must not be joined to bytes of the
    // new one.
    m_PendingInput.clear();
    m_PortDescriptor = open_port();
    m_JointCount = JointCount;
    m_JogValues.fill(0.0f);
    m_Command = 0;
    m_AliveCounter = 0;
    // Counted in passes of update, so the length of the start-up screen depends on how often
    // update is called.
    m_StartUpCountdown = 30;
    if (m_Connected) {
        clearDisplay();
        sendCommand({ESC, 'Z', 'F', 0x04});
        sendCommand({ESC, 'A', 'E', 0x0B});
        sendCommand({ESC, 'A', 'F', 0x04});
    }
    sendStartUpMessage();
}

// Returns the descriptor, or -1 with m_Connected still false from closePort. On success it sets
// m_Connected before the caller has stored the descriptor, so nothing may be sent from in here.
int DisplayEDIP::open_port()
{
    // While this is set, update returns at once. It is a flag and not a counter: the first
    // function that ends sets it back to 0, so functions using it must not be nested.
    m_Busy = 1;
    struct stat info {};
    if (::stat(m_DevicePath.c_str(), &info) != 0) {
        Log::addWarn("Display: Port " + m_DevicePath + " does not exist");
        m_Busy = 0;
        return -1;
    }
    // O_NOCTTY keeps the port from becoming the controlling terminal of the process, and O_CLOEXEC
    // keeps the descriptor out of programs it starts.
    const int fd = ::open(m_DevicePath.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    termios settings{};
    // A path that opens but is no terminal (a plain file) cannot carry the
    // display either.
    if (fd < 0 || ::tcgetattr(fd, &settings) != 0) {
        if (fd >= 0)
            ::close(fd);
        Log::addError("Display: unable to open " + m_DevicePath);
        m_Busy = 0;
        return -1;
    }
    // The descriptor stays non-blocking: writes wait for room with a bound
    // (writeToDisplay), reads return at once.
    ::cfsetispeed(&settings, B115200);
    ::cfsetospeed(&settings, B115200);
    // Raw bytes both ways: no flow control and no translation of CR, NL or
    // the eighth bit, since event bytes (a bar value of 13) can be anything.
    settings.c_iflag &= ~(IXON | IXOFF | IXANY | ICRNL | INLCR | IGNCR | ISTRIP);
    // Output processing could insert a carriage return before a 0x0A byte, which occurs in each
    // frame's end and may occur in its data.
    settings.c_oflag &= ~OPOST;
    settings.c_cflag &= ~(PARENB | CSTOPB | CSIZE);
    settings.c_cflag |= CS8;
    // Line mode would hold input back until a newline, echo would send the display's bytes back to
    // it, and ISIG would turn some byte values into signals.
    settings.c_lflag &= ~(ICANON | ECHO | ECHOE | ISIG);
    // With both at 0 a read returns what is there, even if that is nothing.
    settings.c_cc[VMIN] = 0;
    settings.c_cc[VTIME] = 0;
    ::tcsetattr(fd, TCSANOW, &settings);
    m_Connected = true;
    Log::addInfo("Display: Successfully connected to " + m_DevicePath);
    m_Busy = 0;
    return fd;
}

// Wraps data as DC1, length, data, checksum, 0x0A, 0x0D. For 1B 54 41 the sum is 11 + 03 + 1B + 54
// + 41 = C4 (hex), so 11 03 1B 54 41 C4 0A 0D goes out. Data that is empty or longer than 251
// bytes is dropped without a log entry.
void DisplayEDIP::SendData(const std::uint8_t* data, int n)
{
    if (!m_Connected || data == nullptr || n < 1 || n > MaxDataBytes)
        return;
    std::array<std::uint8_t, MaxDataBytes + 5> frame{};
    frame[0] = DC1;
    frame[1] = Byte(n);
    // The sum starts with the two header bytes; its low eight bits are sent.
    unsigned checksum = DC1 + static_cast<unsigned>(n);
    for (int i = 0; i < n; ++i) {
        frame[static_cast<std::size_t>(2 + i)] = data[i];
        checksum += data[i];
    }
    const auto size = static_cast<std::size_t>(n) + 5;
    frame[size - 3] = Byte(static_cast<int>(checksum & 0xFF));
    frame[size - 2] = 0x0A;
    frame[size - 1] = 0x0D;
    m_Sleep(PauseBeforeFrame);
    if (writeToDisplay(frame.data(), size))
        m_Sleep(PauseAfterFrame);
}

void DisplayEDIP::sendCommand(std::initializer_list<std::uint8_t> data)
{
    SendData(data.begin(), static_cast<int>(data.size()));
}

// Text beyond 245 characters is cut, because SendData would drop a longer frame entirely.
void DisplayEDIP::sendText(int x, int y, const std::string& text)
{
    if (!m_Connected)
        return;
    std::vector<std::uint8_t> data{ESC, 'Z', 'C', Byte(x), Byte(y)};
    // The frame holds at most 251 data bytes: 5 before the text, its end 0.
    const std::size_t length = std::min<std::size_t>(text.size(), MaxDataBytes - 6);
    data.insert(data.end(), text.begin(), text.begin() + static_cast<std::ptrdiff_t>(length));
    data.push_back(0);
    SendData(data.data(), static_cast<int>(data.size()));
}

// The down and up codes are the ones handleTouch compares with, so a changed code must be changed
// there too. The text is not cut here: with 9 bytes before it and the closing 0, more than 241
// characters would make SendData drop the key.
void DisplayEDIP::sendKey(std::uint8_t kind, int x1, int y1, int x2, int y2, int down, int up,
                          const std::string& text)
{
    if (!m_Connected)
        return;
    std::vector<std::uint8_t> data{ESC, 'A', kind, Byte(x1), Byte(y1), Byte(x2), Byte(y2), Byte(down), Byte(up)};
    data.insert(data.end(), text.begin(), text.end());
    data.push_back(0);
    SendData(data.data(), static_cast<int>(data.size()));
}

void DisplayEDIP::sendBarValue()
{
    sendCommand({ESC, 'B', 'A', 0x01, Byte(m_Override)});
}

void DisplayEDIP::switchOn(int downCode)
{
    sendCommand({ESC, 'A', 'P', Byte(downCode), 0x01});
}

void DisplayEDIP::clearDisplay()
{
    if (!m_Connected)
        return;
    m_Sleep(PauseBeforeFrame);
    sendCommand({ESC, 'T', 'A'});
    m_Sleep(PauseBeforeFrame);
    sendCommand({ESC, 'A', 'L', 0x00, 0x01});
    m_Sleep(PauseBeforeFrame);
    sendCommand({ESC, 'D', 'L'});
    m_Sleep(PauseBeforeFrame);
}

// Draws what the pages share: the bar and the three page keys, whose down codes 0x71, 0x73 and
// 0x75 make handleTouch change the page. It is called after clearDisplay and before the page's own
// keys.
void DisplayEDIP::initGeneral()
{
    m_Busy = 1;
    sendCommand({ESC, 'B', 'O', 0x01, 0x73, 0x05, 0x87, 0x64, 0x00, 0x64, 0x01, 0x01});
    sendCommand({ESC, 'A', 'B', 0x01});
    sendCommand({ESC, 'A', 'R', 0x01});
    sendKey('K', 142, 0, 165, 33, 0x71, 0x72, "E");
    sendKey('K', 142, 34, 165, 67, 0x73, 0x74, "J");
    sendKey('K', 142, 68, 165, 107, 0x75, 0x76, "P");
    m_Busy = 0;
}

// The down codes 0x21, 0x23 and 0x25 become commands 10, 11 and 13, as long as m_Page is 0.
void DisplayEDIP::initEnable()
{
    m_Busy = 1;
    sendKey('T', 5, 20, 47, 40, 0x21, 0x22, "CReset");
    sendKey('T', 5, 45, 47, 65, 0x23, 0x24, "CEnable");
    sendKey('T', 5, 70, 47, 90, 0x25, 0x26, "CZero");
    m_Busy = 0;
}

// Joint keys have odd down codes from 1 to 11, which handleTouch turns into joint indices 0 to 5.
// The minus and plus keys need their up codes as well, since releasing them ends the jog.
void DisplayEDIP::initJogJoint()
{
    // Places for the joint values that update draws on this page, in joint order and matching the
    // key layout below.
    m_ValuePositions = {{{36, 23}, {36, 42}, {36, 61}, {94, 23}, {94, 42}, {94, 61}}};
    m_Busy = 1;
    sendCommand({ESC, 'A', 'R', 0x02});
    sendKey('K', 0, 18, 20, 35, 1, 2, "CA1");
    sendKey('K', 0, 37, 20, 54, 3, 4, "CA2");
    sendKey('K', 0, 56, 20, 73, 5, 6, "CA3");
    sendKey('K', 55, 18, 75, 35, 7, 8, "CA4");
    sendKey('K', 55, 37, 75, 54, 9, 10, "CA5");
    sendKey('K', 55, 56, 75, 73, 11, 12, "CA6");
    sendCommand({ESC, 'A', 'R', 0x00});
    sendKey('T', 0, 77, 47, 102, 0x11, 0x12, "C-");
    sendKey('T', 58, 77, 105, 102, 0x13, 0x14, "C+");
    switchOn(1);
    m_Busy = 0;
}

void DisplayEDIP::initProgram()
{
    m_Busy = 1;
    sendKey('T', 5, 20, 47, 40, 0x31, 0x32, "CRefresh");
    sendKey('T', 5, 45, 47, 65, 0x33, 0x34, "CLoad");
    sendKey('T', 5, 80, 35, 95, 0x35, 0x36, "CStart");
    sendKey('T', 40, 80, 70, 95, 0x37, 0x38, "CPause");
    sendKey('T', 75, 80, 105, 95, 0x39, 0x3A, "CStop");
    m_Busy = 0;
}

void DisplayEDIP::sendStartUpMessage()
{
    m_Busy = 1;
    sendText(78, 32, MakerName);
    sendText(78, 48, "Tamrix");
    if (m_Connected) {
        m_Sleep(std::chrono::milliseconds(1));
        std::string version = Version::GetVersionMajorMinor();
        // Pads a short version with spaces and cuts a long one to 11 characters.
        version.resize(VersionFieldWidth, ' ');
        sendText(80, 64, version);
    }
    m_Busy = 0;
}

void DisplayEDIP::sendAliveSign(int x, int y)
{
    if (const char* sign = AliveSign(m_AliveCounter))
        sendText(x, y, sign);
}

void DisplayEDIP::sendStatus(int, int)
{
    m_Busy = 1;
    sendText(64, 3, m_StatusText);
    m_Busy = 0;
}

void DisplayEDIP::convertDtoC(double value, std::span<char, 6> output)
{
    // Tenths, truncated toward zero; saturated so that no value is undefined.
    long long t = 0;
    const double tenths = value * 10.0;
    if (std::isnan(tenths))
        t = 0;
    else if (tenths >= static_cast<double>(INT_MAX))
        t = INT_MAX;
    else if (tenths <= static_cast<double>(INT_MIN))
        t = INT_MIN;
    else
        t = static_cast<long long>(tenths);

    auto digit = [](long long v) { return static_cast<char>('0' + v % 10); };
    output[4] = '.';
    // Tests the value and not the tenths, so -0.04 keeps its sign and is shown as -0.0.
    if (value < 0) {
        // The negation cannot overflow even for INT_MIN, because t is a long long.
        const long long u = -t;
        output[5] = digit(u);
        output[3] = digit(u / 10);
        if (t > -100) {
            output[2] = '-';
            output[1] = ' ';
            output[0] = ' ';
        } else if (t > -1000) {
            output[2] = digit(u / 100);
            output[1] = '-';
            output[0] = ' ';
        } else {
            output[2] = digit(u / 100);
            output[1] = digit(u / 1000);
            output[0] = '-';
        }
    } else {
        output[5] = digit(t);
        output[3] = digit(t / 10);
        output[2] = t >= 100 ? digit(t / 100) : ' ';
        output[1] = t >= 1000 ? digit(t / 1000) : ' ';
        output[0] = t >= 10000 ? digit(t / 10000) : ' ';
    }
}

void DisplayEDIP::sendDouble(double value, int x, int y)
{
    std::array<char, 6> text{};
    convertDtoC(value, text);
    sendText(x, y, std::string(text.begin(), text.end()));
}

// Asks the display for its events and handles those that have arrived. The read does not wait, so
// an answer slower than the short pause is picked up by a later call.
bool DisplayEDIP::readBuffer()
{
    if (!m_Connected)
        return false;
    static constexpr std::uint8_t Request[] = {0x12, 0x01, 0x53, 0x66};
    if (writeToDisplay(Request, sizeof Request))
        m_Sleep(PauseBeforeFrame);
    // The write above may have given up the display and closed the port, so the connection is
    // checked again before the read.
    if (!m_Connected)
        return false;

    // Bytes kept from the last call go in front of the new ones: ESC 'A' kept earlier, followed by
    // a count and a code now, forms one touch event.
    std::vector<std::uint8_t> bytes = std::move(m_PendingInput);
    m_PendingInput.clear();
    const std::size_t kept = bytes.size();
    bytes.resize(kept + ReadSize);
    ssize_t count;
    do {
        count = ::read(m_PortDescriptor, bytes.data() + kept, ReadSize);
    } while (count < 0 && errno == EINTR);
    // A read with nothing waiting returns -1, which counts as zero bytes; the kept bytes remain.
    bytes.resize(kept + static_cast<std::size_t>(std::max<ssize_t>(count, 0)));

    // Events are handled only when all their bytes are there; the start of
    // one cut off at the end waits for the rest from the next read.
    bool complete = bytes.size() >= TouchEventSize;
    std::size_t i = 0;
    while (i < bytes.size()) {
        // Bytes outside an event are skipped one at a time until the next ESC.
        if (bytes[i] != ESC) {
            ++i;
            continue;
        }
        // The kind of event is still unknown here, so the single ESC is kept.
        if (i + 1 == bytes.size()) {
            m_PendingInput.assign(bytes.begin() + static_cast<std::ptrdiff_t>(i), bytes.end());
            break;
        }
        const std::uint8_t kind = bytes[i + 1];
        const std::size_t size = kind == 'A' ? TouchEventSize : kind == 'B' ? BarEventSize : 0;
        // Steps over the ESC alone, so that an event starting at the very next byte is still
        // found.
        if (size == 0) {
            ++i;
            continue;
        }
        // At most four bytes are kept, one less than a bar event, so the pending input cannot grow
        // from call to call.
        if (i + size > bytes.size()) {
            m_PendingInput.assign(bytes.begin() + static_cast<std::ptrdiff_t>(i), bytes.end());
            break;
        }
        if (complete) {
            if (kind == 'A')
                handleTouch(bytes[i + 3]);
            else
                handleBar(bytes[i + 2], bytes[i + 3], bytes[i + 4]);
        }
        // Jumps over the whole event, so a data byte equal to ESC, such as a bar value of 27, is
        // not taken for a new start.
        i += size;
    }
    return complete;
}

void DisplayEDIP::handleTouch(std::uint8_t code)
{
    // Every touch event first stops all jogging, including a page change or an unknown code; a jog
    // value is left standing by a press of minus or plus alone.
    m_JogValues.fill(0.0f);
    switch (code) {
    case 0x71:
    case 0x73:
    case 0x75:
        if (m_Connected) {
            clearDisplay();
            initGeneral();
            if (code == 0x71)
                initEnable();
            else if (code == 0x73)
                initJogJoint();
            else
                initProgram();
            sendBarValue();
        }
        // Set after the redraw, and also when the port was lost, so that the codes below are
        // judged by the page last chosen.
        m_Page = code == 0x71 ? 0 : code == 0x73 ? 1 : 3;
        return;
    default:
        break;
    }
    // Codes count just on the page that owns them. There is one command slot, so when several
    // events arrive in one read, the last command replaces the earlier ones.
    if (m_Page == 0) {
        if (code == 0x21)
            m_Command = 10;
        else if (code == 0x23)
            m_Command = 11;
        else if (code == 0x25)
            m_Command = 13;
    } else if (m_Page == 1) {
        const auto active = static_cast<std::size_t>(m_ActiveJoint);
        // Odd codes are presses: code 7 selects index (7 - 1) / 2 = 3, the key labelled A4. Even
        // codes, the releases, select nothing.
        if (code >= 1 && code <= 11 && code % 2 == 1)
            m_ActiveJoint = (code - 1) / 2;
        else if (code == 0x11)
            m_JogValues[active] = -100.0f;
        else if (code == 0x13)
            m_JogValues[active] = 100.0f;
        else if (code == 0x12 || code == 0x14)
            m_JogValues[active] = 0.0f;
    } else if (m_Page == 3) {
        if (code == 0x35)
            m_Command = 2;
        else if (code == 0x37)
            m_Command = 3;
        else if (code == 0x39)
            m_Command = 4;
    }
}

// Reports a moved bar as command 33 with its value beside it. m_Override is also updated, so that
// the next page change redraws the bar where the user left it.
void DisplayEDIP::handleBar(std::uint8_t a, std::uint8_t b, std::uint8_t value)
{
    std::cout << "bar: " << static_cast<int>(a) << ' ' << static_cast<int>(b) << ' ' << static_cast<int>(value)
              << std::endl;
    m_Override = value;
    m_OverrideValue = value;
    m_Command = 33;
}

void DisplayEDIP::update()
{
    if (!m_Connected || m_Busy > 0)
        return;
    const int next = m_AliveCounter + 1;
    m_AliveCounter = next > 7 ? 0 : next;

    // No events are read during start-up, since the page keys are drawn in the last of these
    // passes.
    if (m_StartUpCountdown > 0) {
        --m_StartUpCountdown;
        sendAliveSign(80, 80);
        if (m_StartUpCountdown == 0) {
            clearDisplay();
            initGeneral();
            switchOn(0x71);
            initEnable();
            sendBarValue();
        }
        return;
    }

    // Reading comes before drawing, so a page chosen in this pass gets its values at once. If the
    // port is given up here, the sends below do nothing.
    readBuffer();
    sendAliveSign(3, 3);
    sendStatus(0, 0);
    if (m_Page == 1) {
        for (std::size_t j = 0; j < m_JointValues.size(); ++j)
            sendDouble(m_JointValues[j], m_ValuePositions[j].first, m_ValuePositions[j].second);
    }
}

// Stores the joint set points without sending anything; update draws them while the joint page is
// shown.
void DisplayEDIP::SetValues(const DataTypes::RobotState& state)
{
    const int count = std::min(m_JointCount, JointCount);
    for (int j = 0; j < count; ++j)
        m_JointValues[static_cast<std::size_t>(j)] = state.jointsSetPoint[static_cast<std::size_t>(j)];
}

// Hands out a command once: the slot is cleared, and 0 means that none is waiting.
int DisplayEDIP::GetCommand()
{
    const int command = m_Command;
    m_Command = 0;
    return command;
}

// Limits the value, so 250 becomes 100 and -5 becomes 0, and keeps it even while unconnected for
// the next time the bar is drawn. No command is set here, unlike for a bar moved by the user.
void DisplayEDIP::SetOverride(int value)
{
    m_Override = std::clamp(value, 0, 100);
    if (m_Connected)
        sendBarValue();
}

void DisplayEDIP::SetActiveJoint(int joint)
{
    if (joint < 0 || joint >= JointCount)
        return;
    // The reverse of the calculation in handleTouch: joint 3 gives key code 7.
    if (m_Connected)
        switchOn(2 * joint + 1);
}

} // namespace Velkor
