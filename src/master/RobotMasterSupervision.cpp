// RobotMaster: the supervision steps of the control cycle: the position log,
// the operation modes, the reaction to a new error text and the statistics
// every 50th cycle. All run on the cycle thread, but the position log's
// starts, stops and writer.
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "foundation/FormatBounded.h"
#include "foundation/Log.h"
#include "foundation/StateSingleton.h"
#include "foundation/SystemSupport.h"
#include "master/RobotMaster.h"
#include "foundation/ThreadName.h"

namespace Velkor {

namespace {

template <typename... Args>
void LogLine(Logging::LogLevel level, const char* format, const Args&... args)
{
    Log::instance()->addInternal(level, format, args...);
}

// Error texts that need no reaction of the cycle.
bool NeedsNoReaction(const std::string& text)
{
    return IsEnabledErrorText(text) || text == "_MNE" || text == "switched_on" || text == "n/a";
}

// One line of the position log: time, X, Y, Z, A, B, C, then target and
// actual of A1 to A6.
constexpr const char* POSITION_LOG_LINE = "%f;%f;%f;%f;%f;%f;%f;%f;%f;%f;%f;%f;%f;%f;%f;%f;%f;%f;%f";
// Nineteen values of at most 47 characters each ("%f" of the largest float)
// fit; a line that fills the buffer is taken as a formatting failure.
constexpr std::size_t POSITION_LOG_LINE_CAPACITY = 1024;
// The writer's pass over the lines the cycle took: the ring holds far more.
constexpr std::chrono::milliseconds POSITION_LOG_WRITE_INTERVAL{10};

// Statistics: a longer gap since the last run (or the first run) only records the time.
constexpr std::chrono::nanoseconds STATISTICS_MAX_GAP{49'999'999'999};
constexpr float DIRECTION_CHANGE_THRESHOLD = 0.1f;
constexpr double MOTION_THRESHOLD = 0.1;
constexpr float NOMINAL_CYCLES_US_PER_MS = 50'000.0f; // 50 cycles, in µs per ms of cycle time

} // namespace

bool IsEnabledErrorText(const std::string& text)
{
    return text == "NoError" || text == "operation_enabled" || text == "Homing";
}

// ---------------------------------------------------------------------------
// Position log

void RobotMaster::StartPositionLogging()
{
    const std::lock_guard control(m_positionLogControlMutex);
    EndPositionLog();
    m_positionLogSession.fetch_add(1);
    m_positionLogWriter = std::thread([this] { RunPositionLogWriter(); });
    m_positionLogging = true;
}

void RobotMaster::StopPositionLogging()
{
    const std::lock_guard control(m_positionLogControlMutex);
    EndPositionLog();
}

void RobotMaster::EndPositionLog()
{
    m_positionLogging = false;
    // A line the cycle posts now was taken before the stop: the writer's last
    // pass must find it. (Both atomics are sequentially consistent: a cycle
    // that still saw logging on has its posting mark seen here.)
    while (m_positionLogPosting.load())
        std::this_thread::yield();
    if (!m_positionLogWriter.joinable())
        return;
    {
        const std::lock_guard wake(m_positionLogWakeMutex);
        m_positionLogWriterEnd = true;
    }
    m_positionLogWake.notify_one();
    m_positionLogWriter.join();
    m_positionLogWriterEnd = false;
}

void RobotMaster::WritePositionLog()
{
    m_positionLogPosting = true;
    if (m_positionLogging.load()) {
        const std::uint64_t session = m_positionLogSession.load();
        const bool opensFile = session != m_positionLogSessionTaken;
        if (opensFile)
            m_positionLogStart = m_cycleStart;
        const auto since = std::chrono::duration_cast<std::chrono::microseconds>(m_cycleStart - m_positionLogStart);
        const bool posted = m_positionLog.Post([&](PositionLogRecord& record) {
            record.microseconds = since.count();
            record.opensFile = opensFile;
            const DataTypes::Vector3 p = m_state.pose.GetTranslation();
            record.pose = {p.x, p.y, p.z, m_state.angleA, m_state.angleB, m_state.angleC};
            for (std::size_t j = 0; j < 6; ++j) {
                record.joints[2 * j] = m_state.jointsSetPoint[j];
                record.joints[2 * j + 1] = m_state.jointsCurrent[j];
            }
        });
        // A new log whose first line found the ring full begins again next tick.
        if (posted && opensFile)
            m_positionLogSessionTaken = session;
    }
    m_positionLogPosting = false;
}

void RobotMaster::RunPositionLogWriter()
{
    SetThreadName(ThreadNames::POSITION_LOG);
    std::size_t dropped = 0;
    auto write = [this](const PositionLogRecord& record) {
        if (record.opensFile)
            m_positionLogger.Open(m_positionLogFile);
        if (!m_positionLogger.IsGood())
            return;
        const auto& r = record.pose;
        const auto& j = record.joints;
        auto d = [](float value) { return static_cast<double>(value); };
        const double seconds = static_cast<double>(record.microseconds) / 1e6;
        std::string line = StringUtils::FormatBounded(
            POSITION_LOG_LINE_CAPACITY, POSITION_LOG_LINE, seconds, d(r[0]), d(r[1]), d(r[2]), d(r[3]), d(r[4]),
            d(r[5]), d(j[0]), d(j[1]), d(j[2]), d(j[3]), d(j[4]), d(j[5]), d(j[6]), d(j[7]), d(j[8]), d(j[9]),
            d(j[10]), d(j[11]));
        if (line.empty() || line.size() >= POSITION_LOG_LINE_CAPACITY - 1) {
            Log::addError("CSVLogger: Failed to write log entry");
            return;
        }
        if (m_positionLogger.m_UseDecimalComma)
            Logging::CSVLogger::ReplaceDecimalSeparator(line, ',');
        m_positionLogger.AddLine(line);
    };
    for (bool end = false; !end;) {
        {
            std::unique_lock wake(m_positionLogWakeMutex);
            end = m_positionLogWake.wait_for(wake, POSITION_LOG_WRITE_INTERVAL,
                                             [this] { return m_positionLogWriterEnd; });
        }
        // A failed line is logged; the writer goes on with the next.
        try {
            dropped += m_positionLog.Drain(write);
        } catch (const std::exception& e) {
            Log::instance()->addInternal(Logging::ERROR, "RobotMaster: Position log writer: %s", e.what());
        }
    }
    try {
        m_positionLogger.Close();
        if (dropped > 0)
            LogLine(Logging::WARN, "RobotMaster: %zu position log lines dropped, the log writer fell behind", dropped);
    } catch (const std::exception& e) {
        Log::instance()->addInternal(Logging::ERROR, "RobotMaster: Position log writer: %s", e.what());
    }
}

// ---------------------------------------------------------------------------
// Operation modes

void RobotMaster::UpdateOperationMode()
{
    if (!m_opModesActive.load())
        return;
    auto high = [this](int channel) {
        return channel >= 0 && channel < DIGITAL_IO_COUNT && m_state.digitalInputs[static_cast<std::size_t>(channel)];
    };
    int mode = 2;
    if (high(m_opModeDInAuto))
        mode = 0;
    else if (m_opModeDInAuto < 0 && m_opModeDInEnableManualMotion < 0)
        mode = 1;
    else if (high(m_opModeDInEnableManualMotion))
        mode = 1;

    if (mode != m_opMode.load()) {
        m_opMode = mode;
        if (mode == 1) {
            LogLine(Logging::INFO, "Operation mode changed to velocity limited (%.1f mm/s)",
                    static_cast<double>(m_manualModeMaxVel));
            m_ipo.SetVelocityLimit(m_manualModeMaxVel);
            m_moveToIpo.SetVelocityLimit(m_manualModeMaxVel);
        } else if (mode == 0) {
            Log::addInfo("Operation mode changed to not limited");
            m_ipo.VelocityLimitDisable();
            m_moveToIpo.VelocityLimitDisable();
        } else {
            Log::addInfo("Operation mode changed to no motion");
        }
        if (IsReferencingAll() || m_protocol->IsReferencing()) {
            Log::addInfo("Resetting since operation mode changed while referencing is in progress");
            m_opModeResetPending = true;
        }
    }
    if (!m_opModeResetPending)
        return;
    // The reset reads the module lists: while another thread changes them it
    // waits for a later tick.
    const Hardware::HardwareProtocol::ModuleLock modules = m_protocol->TryLockModules();
    if (!modules.owns_lock())
        return;
    m_opModeResetPending = false;
    Reset();
}

// ---------------------------------------------------------------------------
// A new error text

void RobotMaster::HandleErrorText()
{
    const bool referencingNow = IsReferencingAll() || m_protocol->IsReferencing();
    const std::string& text = m_state.errorText;
    std::string& handled = m_state.lastErrorText;
    bool evaluate = true;
    if (text == handled) {
        // Handled already, unless referencing has ended since.
        if (referencingNow || !m_wasReferencing)
            return;
    } else if (referencingNow && text == "_MNE_LAG") {
        evaluate = false; // a lag error while referencing counts only if it outlasts it
    }
    if (evaluate && !NeedsNoReaction(text)) {
        DOutResetOnError(true);
        StopReferencingAll();
        LogLine(Logging::INFO, "RobotMaster: Resetting DOuts on error (main loop), error state: %s", text);
    }
    m_wasReferencing = referencingNow;
    if (handled != text)
        handled = text;
}

// ---------------------------------------------------------------------------
// Statistics

void RobotMaster::RunStatistics(bool stateOwned)
{
    const auto now = StateSingleton::m_Instance.Now();
    const std::optional<std::chrono::steady_clock::time_point> last = m_lastStatisticsTime;
    m_lastStatisticsTime = now;
    // The first run, a long gap or a clock that went back: only the time is kept.
    if (!last)
        return;
    const auto elapsed = now - *last;
    if (elapsed > STATISTICS_MAX_GAP || elapsed.count() < 0)
        return;

    m_cycleLoad = m_cycleBusyTime / (NOMINAL_CYCLES_US_PER_MS * static_cast<float>(m_cycleTimeMS));
    m_cycleBusyTime = 0.0f;

    StateSingleton& shared = StateSingleton::m_Instance;
    const int ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
    shared.IncreaseSystemVariables(SystemVar::UpTimeComplete, ms);

    // The rest reads the working state: without it (an operation of another
    // thread writes it just now) this run's share of it is left out.
    if (!stateOwned)
        return;
    m_state.cpuTemperature = static_cast<float>(Hardware::SystemSupport::CachedCPUTemperature());
    if (!IsEnabledErrorText(m_state.errorText))
        return;
    shared.IncreaseSystemVariables(SystemVar::UpTimeEnabled, ms);
    double movement = 0.0;
    for (int j = 0; j < JOINT_SLOTS; ++j) {
        const auto slot = static_cast<std::size_t>(j);
        const float p = m_state.jointsSetPoint[slot];
        movement += std::fabs(static_cast<double>(p) - static_cast<double>(m_statisticsLastPosition[slot]));
        m_statisticsLastPosition[slot] = p;
        const float d = p - m_statisticsTurningPoint[slot];
        bool& rising = m_statisticsRising[slot];
        const auto counter = static_cast<SystemVar>(static_cast<int>(SystemVar::JointDirChangesJ1) + j);
        if (d > 0.0f && rising) {
            m_statisticsTurningPoint[slot] = p;
        } else if (d > DIRECTION_CHANGE_THRESHOLD && !rising) {
            shared.IncreaseSystemVariables(counter, 1);
            rising = true;
            m_statisticsTurningPoint[slot] = p;
        } else if (d < 0.0f && !rising) {
            m_statisticsTurningPoint[slot] = p;
        } else if (d < -DIRECTION_CHANGE_THRESHOLD && rising) {
            shared.IncreaseSystemVariables(counter, 1);
            rising = false;
            m_statisticsTurningPoint[slot] = p;
        }
    }
    if (movement > MOTION_THRESHOLD)
        shared.IncreaseSystemVariables(SystemVar::UpTimeMotion, ms);
}

} // namespace Velkor
