#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "foundation/FilterAverage.h"
#include "foundation/RobotState.h"
#include "master/JogValueSlots.h"
#include "master/PendingCommandSlot.h"

namespace Velkor {

// The serial front-panel touch display. It sends 17-byte input frames (page,
// a value, nine jog axes, the last key); each valid frame is answered with
// one screen: a pending message, a changed program file name or the position
// screen (joints, error codes, temperatures, supply, I/O, program status).
// Keys become command codes of the console's code space, the jog axes jog
// values for the main loop.
//
// Each pass reads what the display sent since the last one and uses only
// its newest complete frame: a display that sends faster than the main loop
// reads never builds up a backlog (the older frames are dropped and
// counted). Jog values never come from frames older than FRAME_TIMEOUT: the
// frames found after a longer pause of the main loop give no jog values.
//
// Thread: the main loop only (construction and destruction aside); nothing
// is locked apart from the jog value slots, which any thread may read. The
// constructor opens and logs nothing. Connect blocks while it probes ports
// (about 1.3 s per port that opens); update never blocks (non-blocking
// reads of at most READ_LIMIT bytes, one write).
class Display4DS {
public:
    // Dead zone of the jog axes; the robot configuration's "JogBias".
    static int jogBias;
    // Searched when the configured port gives no display.
    static const std::vector<std::string>& DefaultCandidatePorts();

    using Clock = std::chrono::steady_clock;
    using ClockFunction = Clock::time_point (*)();
    // Without a valid frame for this long, deflected jog values return to 0;
    // after a pass this much later than the one before, the frames read give
    // no jog values (they may be that old).
    static constexpr std::chrono::milliseconds FRAME_TIMEOUT{500};
    // Bytes of one input frame; most bytes read in one pass.
    static constexpr std::size_t FRAME_SIZE = 17;
    static constexpr std::size_t READ_LIMIT = 16384;

    explicit Display4DS(std::vector<std::string> candidatePorts = DefaultCandidatePorts());
    virtual ~Display4DS();
    Display4DS(const Display4DS&) = delete;
    Display4DS& operator=(const Display4DS&) = delete;

    // Opens port (when not empty), else searches the candidate ports; logs
    // each step, the ports that do not exist together in one INFO line.
    // Connected when a display answered.
    void Connect(const std::string& port);
    // Reads one input frame and answers a valid one with one screen.
    void update();
    // Takes the robot state for the next position screen.
    void SetValues(const DataTypes::RobotState& state);
    // The command of the last key (code 0: none), its parameter as integer
    // and its value as number; the code is cleared.
    PendingCommand GetCommand();
    void ResetJogValues();

    // The screens; nothing while unconnected.
    void SendPosition();
    void SendMessage();
    void SendFilename();

    bool IsConnected() const { return m_connected; }
    // Complete frames read but left unused because a newer one came in the
    // same pass.
    std::uint64_t DroppedFrames() const { return m_droppedFrames; }
    // Replaces the steady clock of the frame time-out (tests).
    void SetClock(ClockFunction clock) { m_now = clock; }

    // The nine jog values (percent, -50..50), read by the main loop.
    JogValueSlots m_jogValues;

private:
    int open_port(const std::string& port);
    int detect_port();
    // Reads what waits in the port (at most READ_LIMIT bytes) into m_input.
    void ReadInput();
    // The start of the newest complete frame in m_input, or nothing; counts
    // the complete frames before it as dropped.
    std::optional<std::size_t> NewestFrame();
    void ApplyFrame(const std::uint8_t* frame, bool withJogValues);
    void SetCommandForKey(int key, int value);
    void Write(const std::uint8_t* bytes, std::size_t size) const;
    // A text screen: header, text cut or ended by one NUL and spaces, 'B', 0xFF.
    void SendText(std::uint8_t kind, std::uint8_t length, const std::string& text, std::size_t textBytes);

    const std::vector<std::string> m_candidatePorts;
    ClockFunction m_now = &Clock::now;
    Clock::time_point m_lastFrame{};
    Clock::time_point m_lastUpdate{};
    std::vector<std::uint8_t> m_input; // bytes of the present pass
    std::vector<std::string> m_missingPorts; // of the present Connect, each once
    std::uint64_t m_droppedFrames = 0;
    bool m_backlogReported = false;

    bool m_connected = false;
    int m_fd = -1;
    int m_velocityOverride = 0;
    int m_command = 0;
    int m_commandParameter = 0;
    int m_commandValue = 0;
    std::array<float, 9> m_jointPositions{};
    std::array<int, 9> m_jointErrorCodes{};
    std::array<int, 9> m_jointTemperatures{};
    std::uint8_t m_referencingOverall = 0;
    int m_referencingMask = 0;
    int m_supply = 0;
    int m_current = 0;
    DataTypes::FilterAverage m_supplyFilter{5};
    DataTypes::FilterAverage m_currentFilter{1};
    int m_page = 0;
    std::array<float, 4> m_page7Positions{};
    std::array<int, 4> m_page7ErrorCodes{};
    int m_kinematicState = 0;
    std::string m_errorText;
    std::array<int, 4> m_programStatus{};
    std::string m_programName = "na                  ";
    std::array<int, 3> m_inputMasks{};
    std::array<int, 3> m_outputMasks{};
    std::array<bool, 64> m_digitalInputs{};
    std::array<bool, 64> m_digitalOutputs{};
    bool m_messagePending = true;
    std::string m_message = "testMessage             ";
    bool m_fileNamePending = false;
    std::string m_fileName;
};

} // namespace Velkor
