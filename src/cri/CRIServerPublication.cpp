// CRIServer: what a connection publishes on its own each main-loop pass (the
// configuration after connect, STATUS and the scheduled messages) and the
// project-file requests.

#include <bitset>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <algorithm>
#include <vector>
#include <string_view>

#include "cri/CRIMessage.h"
#include "cri/CRIServer.h"
#include "cri/CRIServerManager.h"
#include "cri/CRIVariablePublisher.h"
#include "foundation/FormatBounded.h"
#include "foundation/Log.h"
#include "foundation/StateSingleton.h"
#include "foundation/StringUtils.h"
#include "foundation/Timer.h"
#include "foundation/UserFramesSingleton.h"
#include "foundation/Version.h"
#include "hardware/HardwareProtocol.h"
#include "kinematics/RobotKinematic.h"
#include "master/ICameraManager.h"
#include "master/ProjectManager.h"
#include "master/RobotMaster.h"
#include "master/Shutdown.h"
#include "programs/MemoryPosition.h"

namespace Velkor {

namespace {

// Passes per cycle of the three schedules.
constexpr int PHASE_LAST = 20;
// Highest value of the counter, not its period: it runs from 0 to 100, so OPINFO goes out on one
// pass in 101. VARIABLE_PERIOD is a true period, since its counter wraps by modulo at 20.
constexpr int OPINFO_LAST = 100;
constexpr int VARIABLE_PERIOD = 20;
// The four phases lie four passes apart, so their messages fall on different passes. A new phase
// must not exceed PHASE_LAST, or it is never reached.
constexpr int PHASE_RUNSTATE = 4;
constexpr int PHASE_GRIPPER = 8;
constexpr int PHASE_CYCLESTAT = 12;
constexpr int PHASE_CAMERA = 16;
// STATUS is formatted into a buffer of this size.
constexpr std::size_t STATUS_BUFFER_SIZE = 2048;
constexpr std::size_t SHORT_BUFFER_SIZE = 512;
constexpr std::size_t JOINT_SLOTS = 9;
// In the joint arrays of the robot state the external axes start at this slot, however few axes
// the robot itself has. SendStatus closes the gap.
constexpr std::size_t FIRST_EXTERNAL_SLOT = 6;

// A value without a case of its own, 0 included, reads as "joint", so STATUS has a word for every
// motion type.
const char* MotionTypeText(int motionType)
{
    switch (motionType) {
    case 1:
        return "cartbase";
    case 2:
        return "carttool";
    case 3:
        return "platform";
    default:
        return "joint";
    }
}

// Index n becomes bit n: with only entries 0 and 5 set the word is 0x21. The shifted one must be
// 64 bits wide, as a plain int could not reach the upper entries.
std::uint64_t BitsOf(const std::array<bool, 64>& bits)
{
    std::uint64_t word = 0;
    for (std::size_t n = 0; n < bits.size(); ++n)
        if (bits[n])
            word |= std::uint64_t { 1 } << n;
    return word;
}

// Signals 0..63 in the low word, 64..99 in the high one; the high word
// without leading zeros, then the low one with all sixteen digits.
std::string GlobalSignalText(const std::array<bool, 100>& signals)
{
    std::uint64_t low = 0;
    std::uint64_t high = 0;
    for (std::size_t n = 0; n < signals.size(); ++n) {
        if (!signals[n])
            continue;
        if (n < 64)
            low |= std::uint64_t { 1 } << n;
        else
            high |= std::uint64_t { 1 } << (n - 64);
    }
    // The high word holds 36 signals, at most nine hex digits; with sixteen for the low word and
    // the terminator that makes 26 characters.
    char text[40];
    // The padding keeps the digits in place: signals 0 and 64 give "1" and "0000000000000001",
    // where unpadded words would read "11", the text of signals 0 and 4. With no high signal the
    // low word stands unpadded, and no signal at all gives "0".
    if (high == 0)
        std::snprintf(text, sizeof text, "%" PRIx64, low);
    else
        std::snprintf(text, sizeof text, "%" PRIx64 "%016" PRIx64, high, low);
    return text;
}

int RunStateCode(Programs::IPO::RunState state)
{
    switch (state) {
    case Programs::IPO::PAUSED:
        return 1;
    case Programs::IPO::RUNNING:
        return 2;
    default:
        return 0;
    }
}

// Keeps the field filled when no program is loaded: an empty file name would leave two spaces in a
// row and shift the fields for a reader that splits at spaces.
std::string OrNone(std::string file)
{
    return file.empty() ? "none" : file;
}

// Serves both interpreters, told apart by the word in `which`. The strings from OrNone are
// temporaries that live until the whole call has ended, so their c_str() pointers hold while the
// line is formatted.
std::string RunStateText(const char* which, Programs::IPO& ipo)
{
    return StringUtils::FormatBounded(SHORT_BUFFER_SIZE, "RUNSTATE %s %s %s %d %d %d %d", which,
                                      OrNone(ipo.getMainProgramFile()).c_str(),
                                      OrNone(ipo.getActiveProgramFile()).c_str(), ipo.getActiveProgramCommandCount(),
                                      ipo.getCurrentCommand(), RunStateCode(ipo.GetRunState()),
                                      static_cast<int>(ipo.m_ReplayMode.load()));
}

std::string Quoted(const std::string& text)
{
    return "\"" + StringUtils::EscapeBackslash(text) + "\"";
}

// A camera line that holds a frame word cannot be sent (a picture's Base64
// text does now and then): a short line names the camera, never the text.
void LogUnsentCameraLine(std::string_view line)
{
    std::vector<std::string_view> words;
    std::size_t begin = 0;
    // Stops after three words, so a long picture text is not split up. If no further space is
    // found, `end` is the line's length and `begin` passes it, which ends the loop.
    while (words.size() < 3 && begin < line.size()) {
        const std::size_t end = std::min(line.find(' ', begin), line.size());
        words.push_back(line.substr(begin, end - begin));
        begin = end + 1;
    }
    const std::string kind = words.size() > 1 && words[1] == "CameraImage" ? "Picture" : "Result";
    // The name may itself be what holds the reserved word, so it is tested before it goes into the
    // log.
    const std::string camera = words.size() > 2 && !CRIMessage::HoldsFrameWord(words[2])
        ? "\"" + std::string(words[2]) + "\""
        : "(name not shown)";
    Log::addWarn("CRI-Server: " + kind + " of camera " + camera +
                 " not sent, its text holds a word reserved by the protocol");
}

} // namespace

// STATUS and GRIPPERSTATE take joints, pose and gripper from this copy, so they show the state
// last handed in here rather than the master's live one.
void CRIServer::SetCurrentPos(const DataTypes::RobotState& state)
{
    // The reader's temperature requests read the copy too.
    const std::lock_guard lock(m_CurrentStateMutex);
    m_CurrentState = state;
}

void CRIServer::PublishData()
{
    if (!IsRunning())
        return;
    if (m_RefusalLog)
        m_RefusalLog->Flush(std::chrono::steady_clock::now());
    m_RoleRequestLog.Flush(std::chrono::steady_clock::now());
    // A standard exception from the pass ends this connection and does not reach the caller. The
    // counters advance at the end of PublishPass, so a throw before that leaves them unchanged.
    try {
        PublishPass();
    } catch (const std::exception& e) {
        Log::instance()->addInternal(Logging::ERROR, "CRI-Server write error: %s", e.what());
        m_Watchdog.store(-1, std::memory_order_release);
        StopRunning();
    }
}

void CRIServer::PublishPass()
{
    // The exchange sets the flag and reads its old value in one step, so the configuration goes
    // out once for as long as the flag stays set. It is set before sending: a failed attempt is
    // not repeated.
    if (!m_ConfigurationSent.exchange(true, std::memory_order_acq_rel))
        PublishConfiguration();
    CheckLegacyClient();
    SendStatus();

    // STATUS has gone out already, as it does on every pass; the switch adds at most one group of
    // slower messages. The app UI elements are published in two phases and so come twice per
    // cycle.
    switch (m_PublishPhase) {
    case PHASE_RUNSTATE:
        SendRunState();
        break;
    case PHASE_GRIPPER: {
        PublishAppUIElements();
        // The tool's value as the cycle last published it.
        const float joint = m_CurrentState.gripperValue;
        SendToClient(StringUtils::FormatBounded(SHORT_BUFFER_SIZE, "GRIPPERSTATE %.1f", static_cast<double>(joint)));
        break;
    }
    case PHASE_CYCLESTAT: {
        const std::int64_t longest = m_Master->m_timer != nullptr ? m_Master->m_timer->m_CycleTimeMax.load() : 0;
        // The integer division drops the last three digits before the conversion to float:
        // 12345678 becomes 12345 and is sent as 12.3. Without a timer the value is 0.
        const float milliseconds = static_cast<float>(longest / 1000) * 0.001f;
        SendToClient(StringUtils::FormatBounded(SHORT_BUFFER_SIZE, "CYCLESTAT %1.1f %1.1f",
                                                static_cast<double>(milliseconds),
                                                static_cast<double>(m_Master->m_cycleLoad)));
        break;
    }
    case PHASE_CAMERA:
        PublishAppUIElements();
        // The shared pointer keeps the camera manager alive until all lines are handled; without a
        // manager the phase sends nothing here.
        if (const std::shared_ptr<Camera::ICameraManager> cameras = CRIServerManager::Instance().GetCameraManager()) {
            // Results of all cameras go out before the pictures. A line that cannot be sent is
            // skipped alone, and the loop goes on with the next.
            for (const std::list<std::string>& lines : { cameras->GetCRIResultStrings(), cameras->GetCRIImageStrings() })
                for (const std::string& line : lines) {
                    if (line.empty())
                        continue;
                    if (CRIMessage::HoldsFrameWord(line))
                        LogUnsentCameraLine(line);
                    else
                        SendToClient(line);
                }
        }
        break;
    default:
        break;
    }

    if (m_OpInfoCounter == 0) {
        const StateSingleton& state = StateSingleton::m_Instance;
        const auto duration = std::chrono::duration_cast<std::chrono::nanoseconds>(
            m_Master->m_ipo.GetLastProgramDuration());
        // Whole milliseconds, the rest cut off: 2500900000 ns gives 2500. The 32-bit value covers
        // durations up to about 24 days.
        const auto durationMs = static_cast<std::int32_t>(duration.count() / 1000000);
        SendToClient(StringUtils::FormatBounded(
            SHORT_BUFFER_SIZE, "OPINFO %i %i %i %i %i %li %i", state.GetSystemVar(SystemVar::ProgramStarts),
            state.GetSystemVar(SystemVar::UpTimeComplete), state.GetSystemVar(SystemVar::UpTimeEnabled),
            state.GetSystemVar(SystemVar::UpTimeMotion), state.GetSystemVar(SystemVar::UpTimeLast),
            static_cast<long>(durationMs), state.GetSystemVar(SystemVar::ProgramStartsSinceStartup)));
    }
    if (m_VariableCounter == 0)
        QueueVariables();

    if (const std::shared_ptr<ProjectManager> project = Shutdown::GetProjectManager().lock())
        if (project->IsProjectFileUpdateNotificationScheduled())
            SendNotificationProjectFileChanged();

    // The cycles are 21, 101 and 20 passes long and share no common factor, so the heavier
    // messages do not meet on the same pass every time.
    m_PublishPhase = m_PublishPhase < PHASE_LAST ? m_PublishPhase + 1 : 0;
    m_OpInfoCounter = m_OpInfoCounter < OPINFO_LAST ? m_OpInfoCounter + 1 : 0;
    m_VariableCounter = (m_VariableCounter + 1) % VARIABLE_PERIOD;
}

void CRIServer::SendStatus()
{
    const DataTypes::RobotState& copy = m_CurrentState;
    // Local arrays, because the slots are moved below and `copy` is only a reference to the stored
    // state, which must stay as it was handed in.
    std::array<float, JOINT_SLOTS> setPoint = copy.jointsSetPoint;
    std::array<float, JOINT_SLOTS> current = copy.jointsCurrent;
    // External axes follow the robot's own axes directly.
    if (const Hardware::HardwareProtocol* protocol = m_Master->m_protocol.get()) {
        const std::size_t robotAxes = protocol->GetRobotAxisCount();
        const std::size_t externalAxes = protocol->GetExternalAxisCount();
        // With four robot axes and two external ones, slot 6 moves to 4 and 7 to 5, and slots 6
        // and 7 become zero. For robots with fewer than six axes the ascending order matters: with
        // five, slot 6 is read before slot 7 is moved into it.
        for (std::size_t i = 0; i < externalAxes; ++i) {
            const std::size_t from = FIRST_EXTERNAL_SLOT + i;
            const std::size_t to = robotAxes + i;
            if (from >= JOINT_SLOTS || to >= JOINT_SLOTS)
                break;
            setPoint[to] = setPoint[from];
            current[to] = current[from];
            // With six robot axes source and target are the same slot, and clearing it would wipe
            // the value just stored.
            if (robotAxes < FIRST_EXTERNAL_SLOT) {
                setPoint[from] = 0.0f;
                current[from] = 0.0f;
            }
        }
    }

    std::array<bool, 100> signals {};
    {
        // The lock covers only the copy of the signals; formatting and sending run without it, so
        // the master is not held up.
        const std::lock_guard lock(m_Master->m_stateLock);
        signals = m_Master->m_publishedState.globalSignals;
    }
    // Sent as -1 when operation modes are not active or the mode lies outside 0 to 2.
    int opMode = -1;
    if (m_Master->m_opModesActive && m_Master->m_opMode >= 0 && m_Master->m_opMode <= 2)
        opMode = m_Master->m_opMode;

    std::string frameName;
    const DataTypes::UserFrame frame = UserFramesSingleton::Instance().GetActiveUserFrame(frameName);
    DataTypes::Vector3 position;
    DataTypes::Vector3 abc;
    frame.GetPose(copy.pose, position, abc);

    auto d = [](float value) { return static_cast<double>(value); };
    const std::array<int, 16>& currents = copy.jointCurrents;
    const auto& errors = copy.jointErrorCodes;
    auto e = [&errors](std::size_t n) { return static_cast<int>(errors[n]); };
    char buffer[STATUS_BUFFER_SIZE];
    // Specifiers and arguments must stay in step. Each joint list has sixteen places: nine joints,
    // three tool values and four fixed zeros; the currents are nine plus seven zeros.
    const int length = std::snprintf(
        buffer, sizeof buffer,
        "STATUS MODE %s POSJOINTSETPOINT %4.2f %4.2f %4.2f %4.2f %4.2f %4.2f %4.2f %4.2f %4.2f %4.2f %4.2f %4.2f 0.0 "
        "0.0 0.0 0.0 POSJOINTCURRENT %4.2f %4.2f %4.2f %4.2f %4.2f %4.2f %4.2f %4.2f %4.2f %4.2f %4.2f %4.2f 0.0 0.0 "
        "0.0 0.0 POSCARTROBOT %1.1f %1.1f %1.1f %1.2f %1.2f %1.2f POSCARTPLATTFORM 0.0 0.0 0.0 OVERRIDE %1.1f DIN "
        "%llx DOUT %llx ESTOP %lu SUPPLY %d CURRENTALL %d CURRENTJOINTS %d %d %d %d %d %d %d %d %d 0 0 0 0 0 0 0 "
        "ERROR %s %d %d %d %d %d %d %d %d %d %d %d %d %d %d %d %d KINSTATE %d OPMODE %d CARTSPEED %1.1lf GSIG %s "
        "FRAMEROBOT %s %1.1f %1.1f %1.1f %1.2f %1.2f %1.2f",
        MotionTypeText(static_cast<int>(m_Master->m_motionMode.load())), d(setPoint[0]), d(setPoint[1]),
        d(setPoint[2]), d(setPoint[3]), d(setPoint[4]), d(setPoint[5]), d(setPoint[6]), d(setPoint[7]),
        d(setPoint[8]), d(copy.toolSetPoint[0]), d(copy.toolSetPoint[1]), d(copy.toolSetPoint[2]), d(current[0]),
        d(current[1]), d(current[2]), d(current[3]), d(current[4]), d(current[5]), d(current[6]), d(current[7]),
        d(current[8]), d(copy.toolCurrent[0]), d(copy.toolCurrent[1]), d(copy.toolCurrent[2]), d(copy.pose(0, 3)),
        d(copy.pose(1, 3)), d(copy.pose(2, 3)), d(copy.angleA), d(copy.angleB), d(copy.angleC),
        d(copy.velocityOverride), static_cast<unsigned long long>(BitsOf(copy.digitalInputs)),
        static_cast<unsigned long long>(BitsOf(copy.digitalOutputs)), copy.emergencyStop.to_ulong(),
        copy.supplyVoltage, copy.supplyCurrent, currents[0], currents[1], currents[2], currents[3], currents[4],
        currents[5], currents[6], currents[7], currents[8], copy.errorText.c_str(), e(0), e(1), e(2), e(3), e(4),
        e(5), e(6), e(7), e(8), e(9), e(10), e(11), e(12), e(13), e(14), e(15), copy.kinematicState, opMode,
        d(copy.cartSpeed), GlobalSignalText(signals).c_str(), frameName.c_str(), d(position.x), d(position.y),
        d(position.z), d(abc.x), d(abc.y), d(abc.z));
    if (length < 0)
        throw std::runtime_error("STATUS could not be formatted");
    // snprintf returns the length the full text needs, without the terminator. A text of 2047
    // still fits but is reported already; from 2048 on it is cut to 2047 characters and sent all
    // the same.
    if (static_cast<std::size_t>(length) >= STATUS_BUFFER_SIZE - 1)
        Log::instance()->addInternal(
            Logging::ERROR,
            "CRI-Server: STATUS message length reached buffer limit! Required length: %d. Please contact the developer!",
            length);
    SendToClient(std::string(buffer));
}

// Allows one unsent round per connection: while the flag from the last round is set, this call
// adds nothing to the queue.
void CRIServer::QueueVariables()
{
    if (m_VariablesQueued.load(std::memory_order_acquire)) {
        // The client takes the rounds more slowly than they come: rounds
        // are skipped rather than piled up.
        if (!m_VariableSkipLogged) {
            m_VariableSkipLogged = true;
            Log::addWarn("CRI-Server: client reads VARIABLES more slowly than they are published, rounds skipped");
        }
        return;
    }
    std::shared_ptr<const CRIVariableRound> round
        = CRIServerManager::Instance().GetVariablePublisher().Request(m_Master, m_LastVariableRound);
    // Read before the round is moved into the queue, since the pointer is empty afterwards. The
    // number goes along with the next request.
    m_LastVariableRound = round->Number();
    // Set before the round is queued. The other way round, a sender that finished at once and
    // cleared the flag would have its clear overwritten, and later rounds would all be skipped.
    m_VariablesQueued.store(true, std::memory_order_release);
    Enqueue(m_HighQueue, CRIQueuedMessage(std::move(round)));
}

void CRIServer::SendRunState()
{
    SendToClient(RunStateText("MAIN", m_Master->m_ipo));
    SendToClient(RunStateText("LOGIC", m_Master->m_logicIpo));
}

void CRIServer::PublishConfiguration()
{
    SendToClient("MESSAGE Velkor Version " + Version::GetVersionMajorMinorPatch());
    SendToClient("MESSAGE Configuration: " + Quoted(StateSingleton::m_Instance.m_RobotName)
                 + " Type: " + Quoted(StateSingleton::GetRobotTypeNonTemporary())
                 + " Gripper: " + Quoted(StateSingleton::GetRobotGripperNonTemporary()));
    SendToClient("MESSAGE VelocitySetting: \"" + std::to_string(m_Master->m_velocitySetting) + "\"");
    // The failure reason is sent only in this mode, so a client that connects after the failure
    // still learns of it.
    if (StateSingleton::m_Instance.m_OperationMode.load() == operationMode::SeriousFail)
        SendToClient("MESSAGE Serious Failure " + StateSingleton::m_Instance.GetSeriousFailReason());
    PublishApps();
    PublishActiveState();
}

// Only queues the update, so the caller does not wait for the file; CmdOverride calls it when the
// value has changed. If the project manager is gone, nothing is saved and the caller is not told.
void CRIServer::SaveProjectConfig()
{
    if (const std::shared_ptr<ProjectManager> project = m_ProjectManager.lock())
        project->QueueUpdateProjectFile();
}

// Tells the client the project file's name, not its content. PublishPass calls it when a
// notification is scheduled; the manager is looked up again and may have gone by then, in which
// case nothing is sent.
void CRIServer::SendNotificationProjectFileChanged()
{
    if (const std::shared_ptr<ProjectManager> project = Shutdown::GetProjectManager().lock())
        SendToClient("CONFIG ProjectFile " + project->GetProjectFile());
}

} // namespace Velkor
