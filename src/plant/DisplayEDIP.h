#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "foundation/RobotState.h"

namespace Velkor {

// A graphic touch display speaking the eDIP serial protocol: a start-up
// screen, then one of three pages (0 enable, 1 joint jogging, 3 program
// control) with a status line, an alive sign and bar 1 for the velocity
// override. Touches become command codes (the console's code space) and jog
// values, read by the caller after each update.
//
// Thread: every operation runs on the calling thread (the main loop); nothing
// is locked and the object must not be shared between threads. Sending
// operations block for the serial write and its pauses (500 us before each
// frame, 2 ms after each written frame) and do nothing while unconnected. The
// port stays non-blocking: a write waits for room in the port at most 0.5 s;
// a display that takes nothing for that long is given up (unconnected, with
// a WARN line), so that it never holds the main loop.
class DisplayEDIP {
public:
    static constexpr const char* DefaultDevicePath = "/dev/ttyO1";
    static constexpr int JointCount = 6;
    // The pause around frames; the default sleeps the calling thread.
    using SleepFunction = std::function<void(std::chrono::microseconds)>;

    explicit DisplayEDIP(std::string devicePath = DefaultDevicePath);
    virtual ~DisplayEDIP();
    DisplayEDIP(const DisplayEDIP&) = delete;
    DisplayEDIP& operator=(const DisplayEDIP&) = delete;

    // Replaces the pauses around frames (a pseudo-terminal in tests and
    // fuzzing needs no pacing). Call before use; the function must not throw.
    void SetSleepFunction(SleepFunction sleep);

    // Opens the port, resets the jog values, command and counters and shows
    // the start-up screen. A missing or unusable port leaves the object
    // unconnected (logged); there is no reconnection.
    void Connect();
    // Opens and configures the serial port (115200 baud, 8N1, raw, reads
    // return at once). Returns the descriptor or -1; sets connected on success.
    int open_port();

    // One pass of the main loop: start-up screen, then reading touches and
    // writing the alive sign, the status line and (jog page) the joint values.
    void update();
    // Copies the first min(joint count, 6) target joint positions (degrees).
    void SetValues(const DataTypes::RobotState& state);
    // The last command code from a touch or the bar, 0 for none; clears it.
    int GetCommand();
    // Sets the override (percent, kept within 0..100) and shows it on bar 1.
    void SetOverride(int value);
    // Switches on the key of joint j (0..5) on the jog page; the active
    // joint itself is not changed.
    void SetActiveJoint(int joint);

    void clearDisplay();
    void initGeneral();
    void initEnable();
    void initJogJoint();
    void initProgram();
    void sendStartUpMessage();
    // Sends the status line; both arguments are unused.
    void sendStatus(int, int);
    // Sends the alive sign of the present alive counter at (x, y).
    void sendAliveSign(int x, int y);
    // Sends value as six characters (see convertDtoC) at (x, y).
    void sendDouble(double value, int x, int y);
    // Writes value with one decimal as six characters "dddd.d", right-aligned,
    // a leading '-' for negative values. Values beyond the int range
    // saturate, NaN shows as 0.0. Does not allocate.
    static void convertDtoC(double value, std::span<char, 6> output);
    // Requests the display's send buffer and handles the touch and bar events
    // in it. An event cut off at the end of the read is kept and completed by
    // the next call. False when fewer than 4 bytes were at hand.
    bool readBuffer();
    // Sends one command frame around n data bytes (1 to 251).
    void SendData(const std::uint8_t* data, int n);

    bool IsConnected() const { return m_Connected; }
    float JogValue(int joint) const { return m_JogValues.at(static_cast<std::size_t>(joint)); }
    int Override() const { return m_Override; }
    float OverrideValue() const { return m_OverrideValue; }
    int Page() const { return m_Page; }
    int ActiveJoint() const { return m_ActiveJoint; }
    float JointValue(int joint) const { return m_JointValues.at(static_cast<std::size_t>(joint)); }

private:
    void sendText(int x, int y, const std::string& text);
    void sendKey(std::uint8_t kind, int x1, int y1, int x2, int y2, int down, int up, const std::string& text);
    void sendCommand(std::initializer_list<std::uint8_t> data);
    void sendBarValue();
    void switchOn(int downCode);
    void handleTouch(std::uint8_t code);
    void handleBar(std::uint8_t a, std::uint8_t b, std::uint8_t value);
    void closePort();
    // Writes all bytes, waiting for room in the port with a bound; gives up
    // the display when it takes nothing for that long. True when written.
    bool writeToDisplay(const std::uint8_t* data, std::size_t size);

    const std::string m_DevicePath;
    SleepFunction m_Sleep;

    bool m_Connected = false;
    int m_PortDescriptor = -1;
    std::array<float, JointCount> m_JogValues{};
    int m_Override = 40;
    int m_Command = 0;
    float m_OverrideValue = 0.0f;
    std::string m_StatusText = "NC";
    int m_JointCount = 0;
    std::array<float, JointCount> m_JointValues{};
    int m_ActiveJoint = 0;
    int m_Page = 0;
    std::array<std::pair<int, int>, JointCount> m_ValuePositions{};
    int m_AliveCounter = 0;
    int m_StartUpCountdown = 20;
    int m_Busy = 0;
    // Start of an event cut off at the end of the last read (at most 4 bytes).
    std::vector<std::uint8_t> m_PendingInput;
};

} // namespace Velkor
