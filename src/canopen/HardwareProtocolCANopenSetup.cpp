// Network management, the operating-mode set-ups with the PDO mapping, the
// halting of velocity drives and the reset.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <system_error>
#include <thread>
#include <vector>

#include "canopen/CanOpenDriveWalk.h"
#include "canopen/CanOpenLog.h"
#include "canopen/CiA402ControlWords.h"
#include "canopen/HardwareProtocolCANopen.h"
#include "foundation/Log.h"
#include "foundation/OperationMode.h"
#include "foundation/StateSingleton.h"
#include "programs/CycleThread.h"

namespace Velkor::Hardware {

namespace {

using namespace std::chrono_literals;
using CanOpenLog::Info;

// NMT commands are not confirmed: the node is given this long to take them
// (the bus runs on meanwhile). Every SDO write of a set-up is answered
// before the next goes out, so there is no pause between them.
constexpr auto NMT_PAUSE = 50ms;
constexpr auto PREOPERATIONAL_PAUSE = 20ms;
// The slices of a wait for a set-up answer, between which the link's closing is looked for.
constexpr auto ANSWER_WAIT_SLICE = 10ms;
// Without an open bus nothing is answered: a position is given this long.
constexpr auto RESET_PAUSE = 10ms;
// A position answer counted is decoded within this (receive thread), polled in these steps.
constexpr auto POSITION_DECODE_TIME = 100ms;
constexpr auto POSITION_DECODE_STEP = 200us;
constexpr std::uint32_t PDO_DISABLED = 0x80000000u;
constexpr std::uint32_t SI_UNIT_VELOCITY = 0x00410300u;
constexpr std::uint32_t INTERPOLATION_INDEX = static_cast<std::uint32_t>(-3); // 10^-3 s
// A bus start for nodes that answered twice waits at most this long, in
// these steps, for the SYNCs that tell whether each is single.
constexpr auto SINGLE_VERDICT_WAIT = 2s;
constexpr auto SINGLE_VERDICT_STEP = 10ms;
// Warning marks of transmit PDOs 2 and 3 (after the maker's objects').
constexpr unsigned REPORT_PDO_BIT = 8;

} // namespace

// ---- network management ----

const char* HardwareProtocolCANopen::NMTFunctionToString(int function)
{
    switch (function) {
    case ENTER_OPERATIONAL:
        return "ENTER_OPERATIONAL";
    case ENTER_STOP:
        return "ENTER_STOP";
    case ENTER_PREOPERATIONAL:
        return "ENTER_PREOPERATIONAL";
    case RESET_NODE:
        return "RESET_NODE";
    case RESET_COMMUNICATION:
        return "RESET_COMMUNICATION";
    default:
        return "UNKNOWN";
    }
}

bool HardwareProtocolCANopen::SendNMT(CanId node, NMTFunction function)
{
    if (function != ENTER_STOP && CloseUnderWay())
        return false;
    if (node.GetId() != 0)
        Info("CANopen: NMT-Request %s for device %s", NMTFunctionToString(function), node.to_string());
    else
        Info("CANopen: NMT-Request %s for all devices", NMTFunctionToString(function));
    const std::uint8_t data[2] = {function, static_cast<std::uint8_t>(node.GetId())};
    const bool sent = m_CanInterface->WriteMessageChecked(CanId(0), 2, data);
    Pause(NMT_PAUSE);
    return sent;
}

void HardwareProtocolCANopen::WriteObject(CanId node, int index, int subIndex, std::uint32_t value,
                                          std::chrono::microseconds pause)
{
    sdo.SendSDO(node, index, subIndex, value);
    if (pause.count() > 0)
        Pause(pause);
}

// ---- set-up answers ----

std::optional<CanOpenSetupCheck::Answer> HardwareProtocolCANopen::SendAwaited(CanOpenModule& module, int index,
                                                                              int subIndex, bool required,
                                                                              const std::function<void()>& send,
                                                                              std::uint32_t& abortCode)
{
    // A closing link ends the set-up at once: nothing more goes to the node.
    if (CloseUnderWay())
        return std::nullopt;
    if (required)
        module.setupCheck.Expect(index, subIndex);
    else
        module.setupCheck.ExpectOptional(index, subIndex);
    // Before the bus opened, while the link closes, in a serious failure
    // (the link is being closed), after a failure or silence of this set-up
    // and on the cycle nothing is waited for: the verdict comes from the
    // answers as they arrive.
    const bool await = module.setupState.load() != CanOpenModule::SetupState::None && LinkUsable() &&
                       StateSingleton::m_Instance.m_OperationMode.load() == operationMode::Normal &&
                       !module.setupCheck.Failed() && !module.setupCheck.Silent() &&
                       !Programs::CycleThread::IsCurrent();
    {
        // Ahead of every request nobody waits for, once the node owes nothing.
        const HardwareProtocolCANopenSDO::AwaitedRequests awaited(await);
        send();
    }
    if (!await)
        return std::nullopt;
    // Waited for in slices: a link that starts closing ends the wait (its
    // closing waits for this thread), the answer still counting as it arrives.
    const auto wait = [&] {
        const auto end = std::chrono::steady_clock::now() + SDO_ANSWER_TIME;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            const CanOpenSetupCheck::Answer answer =
                module.setupCheck.WaitAnswer(index, subIndex, std::clamp(left, 0ms, ANSWER_WAIT_SLICE), abortCode);
            if (answer != CanOpenSetupCheck::Answer::Outstanding || left <= ANSWER_WAIT_SLICE || !LinkUsable())
                return answer;
        }
    };
    CanOpenSetupCheck::Answer answer = wait();
    if (answer == CanOpenSetupCheck::Answer::Outstanding && LinkUsable()) {
        CanOpenLog::Warn("CANopen: Node %s did not answer for object 0x%04X:%d, asking again",
                         module.m_CanId.to_string(), index, subIndex);
        const HardwareProtocolCANopenSDO::AwaitedRequests awaited;
        send();
        answer = wait();
        if (answer == CanOpenSetupCheck::Answer::Outstanding && LinkUsable())
            module.setupCheck.GiveUp(index, subIndex);
    }
    return answer;
}

bool HardwareProtocolCANopen::WriteSetUp(CanOpenModule& module, int index, int subIndex, std::uint32_t value,
                                         std::chrono::microseconds pause)
{
    std::uint32_t abortCode = 0;
    const auto answer =
        SendAwaited(module, index, subIndex, true, [&] { sdo.SendSDO(module.m_CanId, index, subIndex, value); }, abortCode);
    if (pause.count() > 0)
        Pause(pause);
    return !answer || *answer == CanOpenSetupCheck::Answer::Confirmed;
}

bool HardwareProtocolCANopen::WriteSetUp(CanOpenModule& module, int index, int subIndex, int size,
                                         std::uint32_t value)
{
    std::uint32_t abortCode = 0;
    const auto answer = SendAwaited(
        module, index, subIndex, true, [&] { sdo.SendSDO(module.m_CanId, index, subIndex, size, value); }, abortCode);
    return !answer || *answer == CanOpenSetupCheck::Answer::Confirmed;
}

bool HardwareProtocolCANopen::WriteOptional(CanOpenModule& module, int index, int subIndex, int size,
                                            std::uint32_t value, unsigned bit, const char* effect)
{
    std::uint32_t abortCode = 0;
    const auto answer = SendAwaited(
        module, index, subIndex, false,
        [&] {
            if (size == 0)
                sdo.SendSDO(module.m_CanId, index, subIndex, value);
            else
                sdo.SendSDO(module.m_CanId, index, subIndex, size, value);
        },
        abortCode);
    if (!answer || *answer == CanOpenSetupCheck::Answer::Confirmed)
        return true;
    char what[96];
    if (*answer == CanOpenSetupCheck::Answer::Refused)
        std::snprintf(what, sizeof what, "object 0x%04X:%d refused (abort 0x%08X)", index, subIndex,
                      static_cast<unsigned>(abortCode));
    else
        std::snprintf(what, sizeof what, "no answer for object 0x%04X:%d", index, subIndex);
    HardwareProtocolCANopenSDO::WarnMissingObject(module, bit, what, effect);
    return false;
}

void HardwareProtocolCANopen::BeginSetUp(CanOpenModule& module)
{
    module.setupCheck.Begin();
    module.missingWarned = 0;
    if (auto* drive = dynamic_cast<AxisModuleCanOpen*>(&module))
        drive->heldSettings = 0;
    module.setupConfirmedAt = 0;
    module.setupSince = StateSingleton::m_Instance.Now().time_since_epoch().count();
    module.setupState = CanOpenModule::SetupState::SettingUp;
}

void HardwareProtocolCANopen::ArmSetUpChecks()
{
    const std::int64_t deadline =
        (StateSingleton::m_Instance.Now() + std::chrono::duration_cast<CANInterface::Clock::duration>(SETUP_ANSWER_TIME))
            .time_since_epoch()
            .count();
    const std::shared_ptr<const ModuleLists> lists = GetModuleLists();
    auto arm = [deadline](CanOpenModule& module) {
        if (module.setupState.load() == CanOpenModule::SetupState::SettingUp)
            module.setupCheck.Arm(deadline);
    };
    lists->ForEachAxis([&](const std::shared_ptr<AxisModuleCanOpen>& drive) { arm(*drive); });
    for (const std::shared_ptr<DigitalIOModuleCanOpen>& node : lists->dio)
        arm(*node);
}

void HardwareProtocolCANopen::RecoverNodes()
{
    const ModuleLock operation = LockOperations();
    const std::shared_ptr<const ModuleLists> lists = GetModuleLists();
    if (!m_CanInterface->IsConnected()) {
        lists->ForEachAxis([](const std::shared_ptr<AxisModuleCanOpen>& drive) { drive->lost = false; });
        return;
    }
    using State = CanOpenModule::SetupState;
    const std::int64_t now = StateSingleton::m_Instance.Now().time_since_epoch().count();
    const std::int64_t heartbeatLimit =
        std::chrono::duration_cast<CANInterface::Clock::duration>(HEARTBEAT_LIMIT).count();
    auto recover = [&](const std::shared_ptr<CanOpenModule>& module) {
        // A closing link ends the reset's set-ups: the next connect sets every node up.
        if (CloseUnderWay())
            return;
        const bool wasLost = module->lost.load();
        const State state = module->setupState.load();
        const std::int16_t nmt = module->nmtState.load();
        // A heartbeat of boot-up, pre-operational or stopped: it takes no PDO.
        // A pre-operational one followed by a transmit PDO 1 predates a start
        // (PDOs flow in operational only): it fell into the master's own
        // pre-operational spell while it mapped the node's PDOs, and the
        // node runs on as it reports since.
        const bool startedSince = UsePDOs.load() && module->lastTransmitPdo1.load() > module->nmtReportedAt.load();
        const bool leftOperational = nmt == 0 || nmt == 4 || (nmt == 127 && !startedSince);
        // An I/O node has no walk that would bring it back: lost, or without
        // its PDOs, it is set up again.
        const bool io = dynamic_cast<const DigitalIOModuleCanOpen*>(module.get()) != nullptr;
        const bool ioNeeded = io && state != State::None && (wasLost || (UsePDOs.load() && !module->pdosInitialised.load()));
        // Lost while its heartbeat says it runs operational, but without a
        // transmit PDO 1: its PDO is off (a mapping the link's closing cut
        // short, or one undone unseen). Its set-up maps it again.
        const std::int64_t beat = module->lastHeartbeat.load();
        const std::int64_t pdo1 = module->lastTransmitPdo1.load();
        const bool pdoOff = wasLost && UsePDOs.load() && nmt == 5 && beat != 0 && now - beat <= heartbeatLimit &&
                            (pdo1 < module->setupSince.load() || now - pdo1 > heartbeatLimit);
        const bool needed = state == State::NotSetUp || state == State::Failed || ioNeeded ||
                            ((state == State::Ready || state == State::AwaitingPosition) && (leftOperational || pdoOff));
        if (module->m_CanId.GetId() < MIN_NODE_ID) {
            module->lost = false;
            return;
        }
        if (needed) {
            // Set up from here on before its loss is cleared: a silence the
            // cycle meets meanwhile (the node's PDOs are off until its start)
            // does not lose it again behind the reset's back.
            if (LinkUsable() && !CloseUnderWay())
                BeginSetUp(*module);
            module->lost = false;
            SetUpNode(module);
            return;
        }
        module->lost = false;
        // Still operational, but its heartbeat stopped: the heartbeat time is
        // written again and its supervision starts anew with its next heartbeat.
        if (beat != 0 && now - beat > heartbeatLimit && state != State::None) {
            module->lastHeartbeat = 0;
            if (!WriteSetUp(*module, 0x1017, 0x00, HEARTBEAT_TIME_MS))
                module->setupState = State::SettingUp; // fails it, named, at the next look
        }
    };
    lists->ForEachAxis(recover);
    for (const std::shared_ptr<DigitalIOModuleCanOpen>& node : lists->dio)
        recover(node);
    ArmSetUpChecks();
}

// ---- set-up ----

void HardwareProtocolCANopen::InitProfileMotors(bool reenable)
{
    const ModuleLock operation = LockOperations();
    const std::shared_ptr<const ModuleLists> lists = GetModuleLists();
    // The drives walk to their pre-mode states side by side, then each is
    // set up for its mode.
    std::vector<CanOpenDriveWalk> walks;
    lists->ForEachAxis([&](const std::shared_ptr<AxisModuleCanOpen>& drive) {
        if (drive->m_CanId.GetId() > 0)
            walks.emplace_back(*this, drive).Begin(PreModeState(drive, reenable));
    });
    CanOpenDriveWalk::RunAll(*this, walks);
    // Each drive's set-up waits for its own answers: the drives side by side.
    SideBySide(*lists, [this](const std::shared_ptr<AxisModuleCanOpen>& drive) { InitMode(drive); });
    RequestActualProfiles();
}

void HardwareProtocolCANopen::SideBySide(const ModuleLists& lists,
                                         const std::function<void(const std::shared_ptr<AxisModuleCanOpen>&)>& work)
{
    std::vector<std::shared_ptr<AxisModuleCanOpen>> drives;
    lists.ForEachAxis([&](const std::shared_ptr<AxisModuleCanOpen>& drive) {
        if (drive->m_CanId.GetId() > 0)
            drives.push_back(drive);
    });
    const auto run = [&work](const std::shared_ptr<AxisModuleCanOpen>& drive) {
        try {
            work(drive);
        } catch (const std::exception& e) {
            CanOpenLog::Error("CANopen: Joint %s: %s", drive->m_CanId.to_string(), e.what());
        }
    };
    // On the drives' own workers, kept for the protocol's life at the
    // operations' real-time priority.
    m_DriveWorkers->Run(drives.size(), [&](std::size_t k) { run(drives[k]); });
}

void HardwareProtocolCANopen::InitProfile(const std::shared_ptr<AxisModuleCanOpen>& drive, bool reenable)
{
    if (drive->m_CanId.GetId() <= 0)
        return;
    SetControlWord(drive, PreModeState(drive, reenable));
    InitMode(drive);
}

HardwareProtocolCANopen::ControlWordStatus HardwareProtocolCANopen::PreModeState(
    const std::shared_ptr<AxisModuleCanOpen>& drive, bool reenable)
{
    const bool switchedOn = (drive->controlWord.load() & 0x7u) == 0x7u || reenable;
    ControlWordStatus preMode = switchedOn ? switched_on : ready_to_switch_on;
    if (!IsOlderFirmware(*drive)) {
        // Only a reset enables: at bus start no drive goes above switched on.
        // A drive whose set-up is not confirmed waits in switched on: the
        // reset enables it once every set-up is (EnableAfterReset).
        if (switchedOn && reenable && IsSetUp(*drive) && !drive->setupCheck.Failed())
            preMode = operation_enabled;
        const AxisModuleCanOpen::CANopenProfile reported = drive->actualProfile.load();
        if (reported == AxisModuleCanOpen::Homing || reported == AxisModuleCanOpen::HomingSetToZero) {
            ChangeControlWord(drive, CiA402::ENABLE_OPERATION_BIT, 0);
            // That took it out of operation enabled: the walk starts from where it stands now.
            ReadStateFresh(drive);
        }
    }
    return preMode;
}

void HardwareProtocolCANopen::InitMode(const std::shared_ptr<AxisModuleCanOpen>& drive)
{
    drive->homingState = 0;

    if (drive->m_ControlMode.load() == AxisModule::VELOCITY_CONTROL)
        return InitJointForProfileVelocityMode(drive);
    switch (profile) {
    case AxisModuleCanOpen::Position:
        return InitJointForProfilePositionMode(drive);
    case AxisModuleCanOpen::IPO:
        return InitJointForInterpolatedPositionMode(drive);
    case AxisModuleCanOpen::CSP:
        return InitJointForCyclicSynchronousPosition(drive);
    case AxisModuleCanOpen::Velocity:
        return InitJointForProfileVelocityMode(drive);
    case AxisModuleCanOpen::CSV:
        return InitJointForCyclicSynchronousVelocity(drive);
    case AxisModuleCanOpen::Homing:
        return InitJointForHoming(drive);
    case AxisModuleCanOpen::HomingSetToZero:
        return InitJointForHomingSetToZero(drive);
    default:
        return;
    }
}

void HardwareProtocolCANopen::BeginModeSetup(const std::shared_ptr<AxisModuleCanOpen>& drive, const char* logText,
                                             int rpdoType, std::uint32_t rpdoEntry, std::chrono::microseconds rpdoPause,
                                             AxisModuleCanOpen::CANopenProfile setupProfile)
{
    const CanId node = drive->m_CanId;
    const auto n = static_cast<std::uint32_t>(node.GetId());
    Info(logText, node.to_string(), CycleTimeMS.load());
    if (UsePDOs.load() && !drive->pdosInitialised.load()) {
        Info("CANopen: Initializing PDOs for joint %s", node.to_string());
        drive->pdosInitialised = true;
        SendNMT(node, ENTER_PREOPERATIONAL);
        Pause(PREOPERATIONAL_PAUSE);
        InitTPDOs(drive);
        if (rpdoEntry != 0) {
            WriteSetUp(*drive, 0x1400, 0x01, PDO_DISABLED | (0x200u + n));
            WriteSetUp(*drive, 0x1400, 0x02, static_cast<std::uint32_t>(rpdoType));
            WriteSetUp(*drive, 0x1600, 0x00, 0);
            WriteSetUp(*drive, 0x1600, 0x01, rpdoEntry);
            WriteSetUp(*drive, 0x1600, 0x00, 1);
            WriteSetUp(*drive, 0x1400, 0x01, 0x200u + n);
            Pause(rpdoPause);
            SendNMT(node, ENTER_OPERATIONAL);
        }
        SendNMT(node, ENTER_OPERATIONAL);
    }
    // Written again only after a homing set-up changed them (or in a new
    // set-up round).
    if (!IsOlderFirmware(*drive) && (drive->heldSettings.load() & AxisModuleCanOpen::HELD_MAKER_SETTINGS) == 0) {
        const bool limit = WriteMaker(
            *drive, 0x3701, 0x00, 0,
            static_cast<std::uint32_t>(static_cast<std::int32_t>(drive->limitSwitchErrorOptionCode.load())));
        const bool capture = WriteMaker(*drive, 0x3243, 0x01, 0, drive->homingCaptureMode.load());
        if (limit && capture)
            drive->heldSettings |= AxisModuleCanOpen::HELD_MAKER_SETTINGS;
    }
    drive->profile = setupProfile;
}

bool HardwareProtocolCANopen::WriteMaker(AxisModuleCanOpen& drive, int index, int subIndex, int size,
                                         std::uint32_t value)
{
    // A drive that refused the object in this set-up round lacks it: it is
    // not asked again (a slow drive's reset would wait for each refusal).
    const std::uint32_t mark = std::uint32_t{1} << HardwareProtocolCANopenSDO::MakerObjectBit(index);
    if ((drive.missingWarned.load() & mark) != 0)
        return false;
    return WriteOptional(drive, index, subIndex, size, value, HardwareProtocolCANopenSDO::MakerObjectBit(index),
                         "going on without it");
}

bool HardwareProtocolCANopen::WriteMode(AxisModuleCanOpen& drive, std::uint32_t mode,
                                        std::chrono::microseconds pause)
{
    return WriteSetUp(drive, 0x6060, 0x00, mode, pause);
}

void HardwareProtocolCANopen::InitTPDOs(const std::shared_ptr<AxisModuleCanOpen>& drive)
{
    const bool closedLoop = (drive->motorDriveSubmode.load() & 0x1u) != 0;
    MapTransmitPdo(*drive, 0, 0x180, 1, {0x60410010, 0x60640020, 0x10010008, 0x60610008});
    MapTransmitPdo(*drive, 1, 0x280, 20, {0x40140120, 0x40140320});
    MapTransmitPdo(*drive, 2, 0x380, 20,
                   closedLoop ? std::vector<std::uint32_t>{0x20390120, 0x20390220}
                              : std::vector<std::uint32_t>{0x20390320, 0x20390420});
}

void HardwareProtocolCANopen::MapTransmitPdo(AxisModuleCanOpen& drive, int pdo, std::uint32_t cobBase,
                                             std::uint32_t type, const std::vector<std::uint32_t>& entries)
{
    const auto n = static_cast<std::uint32_t>(drive.m_CanId.GetId());
    const int communication = 0x1800 + pdo;
    const int map = 0x1A00 + pdo;
    char effect[64];
    std::snprintf(effect, sizeof effect, "transmit PDO %d stays off (its values read 0)", pdo + 1);
    // The report PDOs: the first refusal leaves the PDO disabled as written first.
    const auto write = [&](int index, int subIndex, std::uint32_t value) {
        if (pdo == 0)
            return WriteSetUp(drive, index, subIndex, value);
        return WriteOptional(drive, index, subIndex, 0, value, REPORT_PDO_BIT + static_cast<unsigned>(pdo), effect);
    };
    if (!write(communication, 0x01, PDO_DISABLED | (cobBase + n)) || !write(communication, 0x02, type) ||
        !write(map, 0x00, 0))
        return;
    int subIndex = 1;
    for (std::uint32_t entry : entries)
        if (!write(map, subIndex++, entry))
            return;
    if (!write(map, 0x00, static_cast<std::uint32_t>(entries.size())))
        return;
    write(communication, 0x01, cobBase + n);
}

void HardwareProtocolCANopen::InitJointForProfilePositionMode(const std::shared_ptr<AxisModuleCanOpen>& drive)
{
    BeginModeSetup(drive, "CANopen: initializing Profile Position mode for CANid %s, protocol cycle time %d ms", 0, 0,
                   0ms, AxisModuleCanOpen::Position);
    WriteMode(*drive, 1);
    // 0x6082 (end velocity) is not in the object table.
    WriteMaker(*drive, 0x6082, 0x00, 4, 0);
}

void HardwareProtocolCANopen::WriteInterpolationPeriod(const std::shared_ptr<AxisModuleCanOpen>& drive)
{
    // Once confirmed in a set-up round, it holds until the next (nothing
    // else writes it).
    if ((drive->heldSettings.load() & AxisModuleCanOpen::HELD_INTERPOLATION_PERIOD) != 0)
        return;
    const bool unit = WriteSetUp(*drive, 0x60C2, 0x01, static_cast<std::uint32_t>(CycleTimeMS.load()));
    const bool index = WriteSetUp(*drive, 0x60C2, 0x02, INTERPOLATION_INDEX);
    if (unit && index)
        drive->heldSettings |= AxisModuleCanOpen::HELD_INTERPOLATION_PERIOD;
}

void HardwareProtocolCANopen::InitJointForInterpolatedPositionMode(const std::shared_ptr<AxisModuleCanOpen>& drive)
{
    BeginModeSetup(drive, "CANopen: initializing IPO mode for CANid %s, protocol cycle time %d ms", 1, 0x60C10120,
                   100ms, AxisModuleCanOpen::IPO);
    WriteInterpolationPeriod(drive);
    // A reset has just enabled the buffer, after clearing it.
    if ((drive->heldSettings.fetch_and(~AxisModuleCanOpen::HELD_BUFFER_ENABLED) &
         AxisModuleCanOpen::HELD_BUFFER_ENABLED) == 0)
        WriteSetUp(*drive, 0x60C4, 0x06, 1);
    WriteMode(*drive, 7);
}

void HardwareProtocolCANopen::InitJointForCyclicSynchronousPosition(const std::shared_ptr<AxisModuleCanOpen>& drive)
{
    BeginModeSetup(drive, "CANopen: initializing CSP mode for CANid %s, protocol cycle time %d ms", 0, 0x607A0020, 10ms,
                   AxisModuleCanOpen::CSP);
    WriteMode(*drive, 8);
    WriteInterpolationPeriod(drive);
}

void HardwareProtocolCANopen::InitJointForProfileVelocityMode(const std::shared_ptr<AxisModuleCanOpen>& drive)
{
    BeginModeSetup(drive, "CANopen: initializing Profile Velocity mode for CANid %s, protocol cycle time %d ms", 1,
                   0x60FF0020, 10ms, AxisModuleCanOpen::Velocity);
    WriteSetUp(*drive, 0x60A9, 0x00, SI_UNIT_VELOCITY);
    WriteSetUp(*drive, 0x60FF, 0x00, 0);
    WriteMode(*drive, 3);
}

void HardwareProtocolCANopen::InitJointForCyclicSynchronousVelocity(const std::shared_ptr<AxisModuleCanOpen>& drive)
{
    BeginModeSetup(drive, "CANopen: initializing CSV mode for CANid %s, protocol cycle time %d ms", 1, 0x60FF0020, 10ms,
                   AxisModuleCanOpen::CSV);
    WriteSetUp(*drive, 0x60A9, 0x00, SI_UNIT_VELOCITY);
    WriteSetUp(*drive, 0x60FF, 0x00, 0);
    WriteMode(*drive, 9);
    WriteInterpolationPeriod(drive);
}

void HardwareProtocolCANopen::HaltVelocityModeJoints(bool onCycle)
{
    GetModuleLists()->ForEachAxis([&](const std::shared_ptr<AxisModuleCanOpen>& drive) {
        const AxisModuleCanOpen::CANopenProfile driveProfile = drive->profile.load();
        if (drive->m_CanId.GetId() <= 0 ||
            (driveProfile != AxisModuleCanOpen::Velocity && driveProfile != AxisModuleCanOpen::CSV))
            return;
        ChangeControlWord(drive, 0, CiA402::HALT, onCycle);
        WriteObject(drive->m_CanId, 0x60FF, 0x00, 0);
    });
}

// ---- reset ----

void HardwareProtocolCANopen::ResetError()
{
    // The control cycle must not wait for the walks: the worker runs all of it.
    if (Programs::CycleThread::IsCurrent()) {
        m_Worker->Post([this] { RunResetError(); }, false);
        return;
    }
    RunResetError();
}

void HardwareProtocolCANopen::RunResetError()
{
    // A lost node takes part again; a still silent one is lost again at the
    // next exchange, and one that booted, left operational or failed its
    // set-up is set up again. Below a drive takes its measured position as
    // its set-point.
    // The shutdown switched the drives off for good: its reset brings no node
    // back (a bus restart, a set-up or a position request to a node the
    // switch-off stopped by NMT would only hold up the end).
    if (m_SwitchedOffForGood.load()) {
        Info("CANopen: The drives are switched off for the end, the reset leaves them as they are");
        return;
    }
    // Two nodes answered as one: only a bus start tells whether they still
    // do (each is stopped first as the link closes). Before the operations'
    // lock: a close takes its own lock first, then that one.
    if (AnyAnsweredTwice(*GetModuleLists()) && LinkUsable()) {
        Info("CANopen: A node answered twice, the bus starts again to find out whether two nodes share its ID");
        std::vector<std::shared_ptr<CanOpenModule>> doubled;
        const std::shared_ptr<const ModuleLists> before = GetModuleLists();
        before->ForEachAxis([&](const std::shared_ptr<AxisModuleCanOpen>& drive) {
            if (drive->answeredTwice.load())
                doubled.push_back(drive);
        });
        for (const std::shared_ptr<DigitalIOModuleCanOpen>& node : before->dio)
            if (node->answeredTwice.load())
                doubled.push_back(node);
        Close("a node answered twice");
        RunConnect();
        AwaitSingleVerdict(doubled);
    }
    // A close from here on (another master, a serious failure) ends the
    // reset at once: no frame goes out and no node's state changes after it.
    const std::uint64_t closes = m_LinkCloses.load();
    const ModuleLock operation = LockOperations();
    if (EndedByClose(closes))
        return;
    m_WalkFailed = false;
    // Emergencies the drives reported are taken as acknowledged.
    GetModuleLists()->ForEachAxis(
        [](const std::shared_ptr<AxisModuleCanOpen>& drive) { drive->standingEmergency = 0; });
    // A reset takes the drives over: a homing run still under way ends.
    EndHomingRuns("a reset");
    // With the motors off the reset powers nothing: every drive ends at
    // switched on or below and is held there until the next Enable.
    const bool motorsOn = m_MotorsOn.load();
    m_PowerPolicy = motorsOn ? PowerPolicy::Allow : PowerPolicy::HoldAll;
    RecoverNodes();
    if (EndedByClose(closes))
        return;
    HaltVelocityModeJoints();
    RequestActualProfiles();
    const std::int64_t now = StateSingleton::m_Instance.Now().time_since_epoch().count();
    // Each drive waits for its own answers: the drives side by side.
    SideBySide(*GetModuleLists(), [&](const std::shared_ptr<AxisModuleCanOpen>& drive) {
        // A drive whose set-up waits only for its position gets one below
        // (its answer confirms the set-up); one still being set up or lost
        // gets none. Each position is asked for once, awaited (a slow
        // drive's reset waits for each of its requests).
        UpdateSetUp(*drive, now, UsePDOs.load());
        if (!IsSetUp(*drive) &&
            (drive->lost.load() || drive->setupState.load() != CanOpenModule::SetupState::AwaitingPosition))
            return;
        // The set-point is where the drive reports it stands now, asked and
        // awaited: a position stored before (a transmit PDO still catching
        // up with a braking move) would step it back. A drive that does not
        // tell fails its set-up and is not enabled.
        if (!ReadPositionFresh(*drive))
            return;
        // The set-point is the increments the drive reported, exactly.
        const std::int64_t measured = drive->measuredIncrements.load();
        const double position = drive->m_MeasuredPosition.load();
        drive->heldIncrements = measured;
        drive->m_CommandedPosition = position;
        if (profile != AxisModuleCanOpen::IPO && profile != AxisModuleCanOpen::CSP)
            return;
        std::int32_t increments = static_cast<std::int32_t>(measured);
        if (measured == AxisModuleCanOpen::NO_INCREMENTS && !drive->ToIncrements(position, increments)) {
            CanOpenLog::Error("CANopen: position of joint %s is not a number, no set-point written",
                              drive->m_CanId.to_string());
            return;
        }
        const CanId node = drive->m_CanId;
        // Each answered before the reset goes on: no drive is driven again
        // (the motion resumed) before its set-point is where it stands. A
        // refusal fails the drive's set-up: it is not driven, and the Enable
        // names the object.
        const auto write = [&](int index, int subIndex, std::uint32_t value) {
            WriteSetUp(*drive, index, subIndex, value);
        };
        if (profile == AxisModuleCanOpen::IPO) {
            write(0x60C4, 0x06, 0);
            write(0x60C4, 0x06, 1);
            write(0x60C1, 0x01, static_cast<std::uint32_t>(increments));
            // Its mode set-up below need not enable the buffer again.
            drive->heldSettings |= AxisModuleCanOpen::HELD_BUFFER_ENABLED;
        } else {
            write(0x607A, 0x00, static_cast<std::uint32_t>(increments));
        }
    });
    if (EndedByClose(closes))
        return;
    InitProfileMotors(motorsOn);
    if (EndedByClose(closes))
        return;

    // A drive that refused its mode now fails its set-up as a new one does.
    const std::shared_ptr<const ModuleLists> lists = GetModuleLists();
    lists->ForEachAxis([](const std::shared_ptr<AxisModuleCanOpen>& drive) {
        using State = CanOpenModule::SetupState;
        State state = drive->setupState.load();
        if ((state == State::Ready || state == State::AwaitingPosition) && drive->setupCheck.Failed())
            drive->setupState.compare_exchange_strong(state, State::SettingUp);
    });
    if (!motorsOn) {
        // A newer-firmware drive the Disable left enabled is walked down too.
        WalkAllDown(*lists);
        // Done only once every drive is started and its set-up has ended
        // (a drive still coming up would refuse the Enable that follows).
        // A drive left powered is named first.
        WaitForSetUps(*lists);
        JudgeOperation(*lists, [](const AxisModuleCanOpen& drive) { return IsOff(drive); }, AskedDown);
        if (OperationFailure().empty())
            JudgeOperation(*lists, [](const AxisModuleCanOpen& drive) { return IsSetUp(drive); });
        // A link that began to close meanwhile answers the reset.
        EndedByClose(closes);
        return;
    }
    // Powered only once every drive of the robot is set up and followed its walk.
    const bool setUp = WaitForSetUps(*lists);
    const bool powered = !m_WalkFailed.load() && setUp;
    if (powered)
        EnableAfterReset(*lists);
    else if (!setUp)
        HoldDrivesDown(*lists);
    // The answer: the drive not set up, or the first walk not followed, or
    // every drive in the state the reset leaves it in.
    if (!setUp) {
        JudgeOperation(*lists, [](const AxisModuleCanOpen& drive) { return IsSetUp(drive); });
    } else if (m_WalkFailed.load()) {
        const std::lock_guard lock(m_FailureMutex);
        m_OperationFailure = m_WalkFailure;
    } else {
        JudgeOperation(
            *lists,
            [](const AxisModuleCanOpen& drive) {
                const AxisModuleCanOpen::DriveState state = drive.driveState.load();
                return IsSetUp(drive) && (IsOlderFirmware(drive) ? state == AxisModuleCanOpen::SwitchedOn
                                                                  : state == AxisModuleCanOpen::OperationEnabled);
            },
            [](const AxisModuleCanOpen& drive) { return IsOlderFirmware(drive) ? "switched_on" : "operation_enabled"; });
    }
    EndResetWalks(*lists, powered);
    EndedByClose(closes);
}

void HardwareProtocolCANopen::AwaitSingleVerdict(const std::vector<std::shared_ptr<CanOpenModule>>& modules)
{
    // Frames outnumbering SYNCs by more than SURPLUS_SYNCS show two nodes:
    // that many SYNCs answered since the start, none owed, and a node is single.
    const std::uint64_t enough = m_Syncs.Newest() + SURPLUS_SYNCS + 2;
    const auto end = std::chrono::steady_clock::now() + SINGLE_VERDICT_WAIT;
    const auto decided = [&] {
        return std::all_of(modules.begin(), modules.end(), [&](const std::shared_ptr<CanOpenModule>& module) {
            return module->answeredTwice.load() ||
                   (module->pdo1Sync.load() >= enough && module->pdo1Balance.load() >= 0);
        });
    };
    while (!decided() && LinkUsable() && std::chrono::steady_clock::now() < end)
        Pause(SINGLE_VERDICT_STEP);
}

bool HardwareProtocolCANopen::ReadPositionFresh(AxisModuleCanOpen& drive)
{
    const std::int64_t asked = StateSingleton::m_Instance.Now().time_since_epoch().count();
    std::uint32_t abortCode = 0;
    const auto answer = SendAwaited(
        drive, 0x6064, 0x00, true, [&] { sdo.RequestSDO(drive.m_CanId, 0x6064, 0x00); }, abortCode);
    if (!answer) {
        // Nothing awaited (a bus that never opened): the position stored.
        Pause(RESET_PAUSE);
        return true;
    }
    if (*answer != CanOpenSetupCheck::Answer::Confirmed) {
        CanOpenLog::Error("CANopen: Joint %s did not report its position, no set-point written",
                          drive.m_CanId.to_string());
        return false;
    }
    // The answer is decoded right after it is counted (receive thread).
    const auto end = std::chrono::steady_clock::now() + POSITION_DECODE_TIME;
    while (drive.lastPositionAnswer.load() < asked && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(POSITION_DECODE_STEP);
    return drive.lastPositionAnswer.load() >= asked;
}

void HardwareProtocolCANopen::EnableAfterReset(const ModuleLists& lists)
{
    std::vector<CanOpenDriveWalk> walks;
    lists.ForEachAxis([&](const std::shared_ptr<AxisModuleCanOpen>& drive) {
        if (drive->m_CanId.GetId() <= 0 || IsOlderFirmware(*drive) ||
            ControlWordStatusOf(drive->driveState.load()) == operation_enabled)
            return;
        // Held in switched on (or its walk's answer is still on its way):
        // from where it stands now, side by side.
        walks.emplace_back(*this, drive).Begin(operation_enabled);
    });
    CanOpenDriveWalk::RunAll(*this, walks);
}

void HardwareProtocolCANopen::HoldDrivesDown(const ModuleLists& lists)
{
    // From where each reports it stands, side by side.
    std::vector<std::shared_ptr<AxisModuleCanOpen>> drives;
    lists.ForEachAxis([&](const std::shared_ptr<AxisModuleCanOpen>& drive) {
        if (drive->m_CanId.GetId() > 0)
            drives.push_back(drive);
    });
    StopDrives(drives, "a drive of the robot is not set up, leaving operation enabled");
}

} // namespace Velkor::Hardware
