// Jogging of the robot master: jog values and their watchdog, joint and
// cartesian jog with their ramps, the manual-mode velocity limit, and the
// velocities of external axes in velocity mode.
#include <algorithm>
#include <cmath>
#include <exception>
#include <mutex>
#include <shared_mutex>

#include "foundation/Log.h"
#include "foundation/UserFramesSingleton.h"
#include "master/RobotMaster.h"

namespace Velkor {

namespace {

template <typename... Args>
void LogLine(Logging::LogLevel level, const std::string& format, const Args&... args)
{
    Log::instance()->addInternal(level, format, args...);
}

constexpr float JOG_LIMIT = 100.0f;
constexpr float JOG_DECAY = 0.05f;
constexpr int JOG_WATCHDOG_CYCLES = 30;

// The sign of limit is dropped because std::clamp needs a lower bound that is not above the upper
// one: with a limit of -50 a value of 70 becomes 50.
float Clamp(float value, double limit)
{
    const float bound = static_cast<float>(std::fabs(limit));
    return std::clamp(value, -bound, bound);
}

} // namespace

bool IsJogRequested(std::array<float, 9> values)
{
    for (const float value : values)
        if (std::fabs(static_cast<double>(value)) > 0.001)
            return true;
    return false;
}

std::array<float, RobotMaster::JOINT_SLOTS> RobotMaster::JogValues() const
{
    std::array<float, JOINT_SLOTS> values{};
    for (int j = 0; j < JOINT_SLOTS; ++j)
        values[j] = m_jogValues[j].load(std::memory_order_relaxed);
    return values;
}

void RobotMaster::SetJogValues(const std::array<float, 9>& values)
{
    for (int j = 0; j < JOINT_SLOTS; ++j) {
        // NaN would pass through std::clamp unchanged and reach the joint targets, so a value that
        // is not finite becomes 0, which is no jog.
        const float value = std::isfinite(values[j]) ? std::clamp(values[j], -JOG_LIMIT, JOG_LIMIT) : 0.0f;
        m_jogValues[j].store(value, std::memory_order_relaxed);
    }
    // A caller has to repeat its values, even unchanged ones, before 30 CheckJogValues calls have
    // gone by, or they begin to fade.
    m_jogWatchdog.store(JOG_WATCHDOG_CYCLES);
}

void RobotMaster::CheckJogValues()
{
    int watchdog = m_jogWatchdog.load();
    if (watchdog > 0) {
        // A SetJogValues in between re-arms it; then this count is dropped.
        m_jogWatchdog.compare_exchange_strong(watchdog, watchdog - 1);
        return;
    }
    for (std::atomic<float>& jog : m_jogValues) {
        float value = jog.load(std::memory_order_relaxed);
        float decayed = value;
        if (decayed > JOG_DECAY)
            decayed -= JOG_DECAY;
        else if (decayed < -JOG_DECAY)
            decayed += JOG_DECAY;
        if (std::fabs(decayed) < JOG_DECAY)
            decayed = 0.0f;
        // A value stored by SetJogValues meanwhile wins.
        jog.compare_exchange_strong(value, decayed, std::memory_order_relaxed);
    }
}

bool RobotMaster::IsMoving() const
{
    return m_ipo.m_Running.load() || m_moveToIpo.m_Running.load() || IsJogRequested(JogValues());
}

void RobotMaster::ResetVelocities()
{
    m_state.jointVelocitiesSetPoint.fill(0.0f);
    m_externalVelocitySource.load()->ResetExternalJointVelocities();
}

// The saved velocities are slots 6 to 8 of the record's spare block after the
// joint velocities.
void RobotMaster::StoreProgramVelocities()
{
    // Saved only while the program runs and given back only while it is paused, so this has to be
    // called before the change to PAUSED, while the velocities are still the program's.
    if (m_ipo.GetRunState() != Programs::IPO::RUNNING)
        return;
    for (int j = EXTERNAL_SLOT; j < JOINT_SLOTS; ++j)
        m_state.reservedAfterJointVelocities[j] = m_state.jointVelocitiesSetPoint[j];
}

void RobotMaster::RestoreProgramVelocities()
{
    if (m_ipo.GetRunState() != Programs::IPO::PAUSED)
        return;
    for (int j = EXTERNAL_SLOT; j < JOINT_SLOTS; ++j) {
        // The saved value is cleared once given back, so a second call in the same pause sets the
        // velocities to 0.
        m_state.jointVelocitiesSetPoint[j] = m_state.reservedAfterJointVelocities[j];
        m_state.reservedAfterJointVelocities[j] = 0.0f;
    }
}

// Only leaves a request: the values are limited and flagged as pending here, while m_state stays
// untouched. Without enabled motors or with a program running the call has no effect, and a value
// that is not finite asks for 0.
void RobotMaster::SetVelocities(float e1, float e2, float e3)
{
    if (!MotorsEnabled() || m_ipo.m_Running.load())
        return;
    std::array<double, EXTERNAL_AXES> limits{};
    {
        // The configuration's limits: the cycle's own follow them at its next tick.
        const std::lock_guard lock(m_kinematicMutex);
        for (int i = 0; i < EXTERNAL_AXES; ++i)
            limits[i] = ConfigurationKinematic()->maxJointVelocities[EXTERNAL_SLOT + i];
    }
    const float values[EXTERNAL_AXES] = {e1, e2, e3};
    for (int i = 0; i < EXTERNAL_AXES; ++i)
        m_requestedExternalVelocities[i] = std::isfinite(values[i]) ? Clamp(values[i], limits[i]) : 0.0f;
    m_externalVelocitiesPending = true;
}

void RobotMaster::GetVelocities(float& e1, float& e2, float& e3) const
{
    const std::lock_guard lock(m_stateLock);
    e1 = m_publishedState.jointVelocitiesSetPoint[EXTERNAL_SLOT];
    e2 = m_publishedState.jointVelocitiesSetPoint[EXTERNAL_SLOT + 1];
    e3 = m_publishedState.jointVelocitiesSetPoint[EXTERNAL_SLOT + 2];
}

void RobotMaster::SetMotionMode(MotionType mode)
{
    m_motionMode = mode;
    switch (mode) {
    case ROBOT_JOINT:
        RequestJogRampReset(true, false);
        break;
    case ROBOT_CART_BASE:
    case ROBOT_CART_TOOL:
        RequestJogRampReset(false, true);
        break;
    case PLATFORM:
        break;
    default:
        return;
    }
    LogLine(Logging::INFO, "RobotMaster:  Changing motion mode to %s", MotionTypeToString(mode));
}

void RobotMaster::ToggleMotionMode()
{
    MotionType mode = m_motionMode.load();
    MotionType next = mode;
    const char* name = nullptr;
    switch (mode) {
    case ROBOT_JOINT:
        next = ROBOT_CART_BASE;
        name = "ROBOT-CART-BASE";
        break;
    case ROBOT_CART_BASE:
        next = ROBOT_CART_TOOL;
        name = "ROBOT-CART-TOOL";
        break;
    case ROBOT_CART_TOOL:
        next = PLATFORM;
        name = "PLATFORM-CART";
        break;
    case PLATFORM:
        next = ROBOT_JOINT;
        name = "ROBOT-JOINT";
        break;
    default:
        return;
    }
    if (m_motionMode.compare_exchange_strong(mode, next))
        LogLine(Logging::INFO, "RobotMaster:  Changing motion mode to %s", name);
}

// The bits are added to those already waiting, so a request for one ramp does not wipe out an
// earlier one for the other.
void RobotMaster::RequestJogRampReset(bool joint, bool cart)
{
    m_jogRampResetRequest.fetch_or((joint ? RESET_JOINT_RAMP : 0) | (cart ? RESET_CART_RAMP : 0));
}

// A null source is replaced by m_noExternalVelocities, so the users of the pointer call it without
// a check. Only the pointer is kept: the source has to outlive its use here.
void RobotMaster::SetExternalJointVelocitySource(ExternalJointVelocitySource* source)
{
    m_externalVelocitySource = source != nullptr ? source : &m_noExternalVelocities;
}

void RobotMaster::SetProgramMemoryUpdateHook(std::function<void(Programs::ProgramMemory&)> hook)
{
    m_programMemoryUpdateHook = std::move(hook);
}

bool RobotMaster::IsVelocityLimited() const { return m_opModesActive && m_opMode == 1; }

// Writes the slot in either case: if the source leaves velocity untouched, the slot becomes 0. The
// result tells JogJoints whether the source had set a velocity. The source counts external axes
// from 0, so slot 7 asks for its axis 1.
bool RobotMaster::TakeExternalVelocity(int slot)
{
    float velocity = 0.0f;
    const bool set = m_externalVelocitySource.load()->GetExternalJointVelocity(slot - EXTERNAL_SLOT, velocity);
    m_state.jointVelocitiesSetPoint[slot] = std::isfinite(velocity) ? Clamp(velocity, m_maxJointVelocity[slot]) : 0.0f;
    return set;
}

// ---------------------------------------------------------------------------
// Joint jog

void RobotMaster::JogJoints()
{
    const std::array<float, JOINT_SLOTS> jog = JogValues();
    const double override = m_state.velocityOverride;
    double target[JOINT_SLOTS];
    for (int j = 0; j < JOINT_SLOTS; ++j) {
        // With jog 50, m_jogVelocityJoint 0.4, override 50 and a joint maximum of 100 this gives
        // 0.5 · 0.4 · 0.5 · 100 = 10 per second. m_jogVelocityJoint works as a plain factor; jog
        // and override are percentages.
        target[j] = jog[j] / 100.0 * m_jogVelocityJoint * override / 100.0 * m_maxJointVelocity[j];
        m_state.jointVelocitiesSetPoint[j] = 0.0f;
    }
    // External axes in velocity mode move by their velocity, not by a position target.
    for (int i = 0; i < EXTERNAL_AXES; ++i) {
        if (!IsExternalAxisDefined(i) || GetExternalAxisMotionMode(i) != Hardware::ExternalAxis::Velocity)
            continue;
        const int j = EXTERNAL_SLOT + i;
        // Called before the jog is looked at because it writes the slot: a jog value then
        // overwrites it, and the source is reset so that its old velocity does not return when the
        // jog ends.
        const bool fromSource = TakeExternalVelocity(j);
        if (std::fabs(jog[j]) > 0.0001f) {
            if (fromSource)
                m_externalVelocitySource.load()->ResetExternalJointVelocities();
            m_state.jointVelocitiesSetPoint[j] =
                static_cast<float>(jog[j] / 100.0 * m_jogVelocityJoint * m_maxJointVelocity[j]);
        }
        target[j] = 0.0;
    }

    double velocity[JOINT_SLOTS];
    m_jogRampJoint.SetTargetVel(target, velocity);
    if (IsVelocityLimited())
        LimitJointJogSpeed(velocity);

    // Starts from the set-point in m_state, not from m_kinematic, which the speed check may have
    // moved to its trial joints.
    Kinematic::JointArray joints{};
    for (int j = 0; j < JOINT_SLOTS; ++j)
        joints[j] = static_cast<float>(m_state.jointsSetPoint[j] + velocity[j] * m_cycleTimeMS / 1000.0);
    try {
        m_kinematic->SetJoints(joints, true);
        m_state.kinematicState = 0;
    } catch (const Kinematic::KinematicException& e) {
        m_state.kinematicState = e.GetErrorCode();
    } catch (const std::exception& e) {
        LogLine(Logging::ERROR, "Error during joint motion: %s", e.what());
        m_state.kinematicState = -1;
    }
}

// Measures the speed by a trial: it moves m_kinematic to the joints one cycle ahead and compares
// the tool positions. A step of 5 mm in 10 ms is 500 mm/s; with a maximum of 250 the scale is 0.5.
// The kinematic is left at the trial joints, so the caller has to set the final ones afterwards,
// as JogJoints does.
void RobotMaster::LimitJointJogSpeed(double* velocity)
{
    try {
        const DataTypes::Vector3 before = m_kinematic->pose.GetTranslation();
        Kinematic::JointArray joints{};
        for (int j = 0; j < JOINT_SLOTS; ++j)
            joints[j] = static_cast<float>(m_state.jointsSetPoint[j] + velocity[j] * m_cycleTimeMS / 1000.0);
        m_kinematic->SetJoints(joints, true);
        const DataTypes::Vector3 after = m_kinematic->pose.GetTranslation();
        const DataTypes::Vector3 step = after - before;
        const float speed = std::sqrt(step.x * step.x + step.y * step.y + step.z * step.z) * 1000.0f /
                            static_cast<float>(m_cycleTimeMS);
        if (speed <= m_manualModeMaxVel) {
            m_speedLimitReportArmed = true;
            return;
        }
        const double scale = m_manualModeMaxVel / speed;
        // Only the robot's joints are slowed, all by one factor, which keeps the ratio between
        // them; external axes keep their velocity.
        for (int j = 0; j < EXTERNAL_SLOT; ++j)
            velocity[j] *= scale;
        if (m_speedLimitReportArmed) {
            LogLine(Logging::INFO, "Safety speed reduction getting active: %.2lf mm/s maximum!", m_manualModeMaxVel);
            m_speedLimitReportArmed = false;
        }
    } catch (const std::exception&) {
        // The check is skipped; the velocities stay as they are.
    }
}

// ---------------------------------------------------------------------------
// Cartesian jog

void RobotMaster::JogCartesian(MotionType mode)
{
    const std::array<float, JOINT_SLOTS> jog = JogValues();
    const float override = m_state.velocityOverride;
    try {
        const DataTypes::Matrix44 current = m_kinematic->pose;
        Kinematic::JointArray joints{};
        m_kinematic->GetJoints(joints);

        DataTypes::Vector3 translation;
        DataTypes::Vector3 rotation;
        for (unsigned i = 0; i < 3; ++i) {
            translation[i] = jog[i] / 100.0f * m_jogVelocityCart[i] * override / 100.0f;
            rotation[i] = jog[3 + i] / 100.0f * m_jogVelocityOri[i] * override / 100.0f;
        }
        const float speed = translation.Length();
        const float oriSpeed = rotation.Length();
        const double targetSpeed = IsVelocityLimited() && speed > m_manualModeMaxVel ? m_manualModeMaxVel : speed;
        double rampedSpeed = 0.0;
        double rampedOriSpeed = 0.0;
        // The ramp gets the two lengths only. The direction stays in the vectors, which the
        // factors below scale to the ramped speed.
        m_jogRampCart.SetTargetVel(targetSpeed, oriSpeed, &rampedSpeed, &rampedOriSpeed);

        if (mode == ROBOT_CART_BASE) {
            // The velocities are given in the active user frame: into base coordinates.
            UserFramesSingleton::Instance().TryGetActiveUserFrame(m_jogFrame);
            DataTypes::Matrix44 motion;
            motion.SetRotationABCDeg(rotation.x, rotation.y, rotation.z);
            motion.SetTranslation(translation);
            // F · J · F⁻¹ in mathematical order (apply F⁻¹, then J, then F).
            const DataTypes::Matrix44 inBase =
                m_jogFrame.GetMatrixBaseToUser() * motion * m_jogFrame.GetMatrixUserToBase();
            translation = inBase.GetTranslation();
            inBase.GetABCDeg(&rotation.x, &rotation.y, &rotation.z);
        }

        const double seconds = m_cycleTimeMS / 1000.0;
        // At an asked speed of 500 and a ramped one of 250 the factor is 0.5, so a cycle of 10 ms
        // moves 2.5 mm. The check avoids dividing by zero when no direction is jogged.
        const double factor = std::fabs(speed) > 1e-5f ? rampedSpeed / speed : 0.0;
        const double oriFactor = std::fabs(oriSpeed) > 1e-5f ? rampedOriSpeed / oriSpeed : 0.0;
        const DataTypes::Vector3 step = translation * (factor * seconds);
        const DataTypes::Vector3 turn = rotation * (oriFactor * seconds);
        DataTypes::Matrix44 rotate;
        rotate.SetRotationABCDeg(turn.x, turn.y, turn.z);

        DataTypes::Matrix44 target;
        if (mode == ROBOT_CART_TOOL) {
            // Along and about the tool's own axes.
            const DataTypes::Vector3 position = current * step;
            // Turning before the pose is applied makes it a turn about the tool axes; the
            // translation is then replaced by position, the step carried through the current pose.
            target = rotate * current;
            target.SetTranslation(position);
        } else {
            // Along and about the base axes, through the tool centre point.
            DataTypes::Matrix44 orientation = current;
            // With the translation left in, the rotation would swing the tool centre point about
            // the base origin instead of turning the tool in place.
            orientation.SetTranslation(0.0f, 0.0f, 0.0f);
            DataTypes::Matrix44 move;
            move.SetTranslation(current.GetTranslation() + step);
            target = orientation * rotate * move;
        }
        m_kinematic->SetPosition(target, joints);
        m_state.kinematicState = 0;
    } catch (const Kinematic::KinematicException& e) {
        m_state.kinematicState = e.GetErrorCode();
    } catch (const std::exception& e) {
        LogLine(Logging::ERROR,
                mode == ROBOT_CART_TOOL ? "Error during cart-tool motion: %s" : "Error during cart-base motion: %s",
                e.what());
        m_state.kinematicState = -1;
    }

    // Outside the try block, so the external axes get their velocity even when the pose could not
    // be reached. They take it from the source alone; jog slots 6 to 8 are not used in cartesian
    // jog.
    for (int i = 0; i < EXTERNAL_AXES; ++i)
        if (IsExternalAxisDefined(i) && GetExternalAxisMotionMode(i) == Hardware::ExternalAxis::Velocity)
            TakeExternalVelocity(EXTERNAL_SLOT + i);
}

} // namespace Velkor
