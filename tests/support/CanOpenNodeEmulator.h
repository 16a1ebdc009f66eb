#pragma once

// CiA 402 drives and CiA 401 I/O nodes for the CANopen tests, on a
// FakeCanInterface or on the peer end of the SocketCAN link's socket seam.
// Header-only, without GoogleTest.

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <linux/can.h>

#include "foundation/RealTimePriority.h"
#include "support/FakeCanInterface.h"
#include "support/FakeCanSocketBackend.h"

namespace VelkorTest {

// Per node, as a standard CANopen stack with a CiA 402 layer behaves:
//
// - An object dictionary of typed objects (the communication objects, the
//   drive profile's and the vendor objects the master uses; an I/O node's
//   0x6000/0x6200 groups). The SDO server answers an upload expedited with
//   the size bits of the object's width, a download of the right width with
//   a confirmation, and aborts: unknown object (0x06020000) or sub-index
//   (0x06090011), write of a read-only object (0x06010002), width mismatch
//   (0x06070010), an entry the object can not map (0x06040041), a mapping
//   changed while its PDO is valid or its count is not 0 (0x06010000), an
//   entry naming an object the node does not have (0x06020000), a
//   count whose entries do not fit (0x06040042). Tests add refusals: any
//   object answered with an abort (SetAbort), a mapping entry refused
//   (RefuseMapping), an object never answered (SetUnanswered).
// - NMT: a node present at construction is pre-operational (its boot-up went
//   out before the master was there); start, stop, pre-operational, reset
//   node and reset communication act as the standard says. SDOs are answered
//   in pre-operational and operational, PDOs taken and sent in operational
//   only. A heartbeat goes out every 0x1017 milliseconds once that is set.
//   Reboot (and PowerOff/PowerOn, for a node that powers on late): silent
//   meanwhile, then a boot-up frame, pre-operational, the dictionary as it
//   was set up by the test (default mappings, no heartbeat, the device in
//   switch on disabled); the position stays where the axis stands.
// - PDOs by the mapping written: on a SYNC the receive PDOs of a synchronous
//   transmission type that arrived since the last one are applied, then every
//   valid transmit PDO due is built from its mapped objects; an
//   event-driven receive PDO is applied at once. A receive PDO shorter than
//   its mapping is ignored. A drive's defaults: transmit PDO 1 the status
//   word, receive PDO 1 the control word, both event-driven.
// - CiA 402: control words decoded by the standard's bit masks (fault reset
//   on a rising bit 7). In operation enabled a position set-point (0x607A,
//   0x60C1:1) is taken as the position at once (a drive that follows
//   exactly); one further than the following-error window faults it.
//   Interpolation mode: status bit 12 while operation is enabled with
//   control-word bit 4; homing mode: bit 4 rising in operation enabled runs
//   the homing (method 35 makes the home offset the position at once) and
//   bit 12 then reports homing attained until the mode changes or the next
//   start.
// - Every position set-point taken by PDO is traced with the position the
//   drive stood at and its status word (SetPointTrace). The interpolation
//   modes (7, 8) also follow their set-point written by SDO (traced as such;
//   SetPoints lists those by PDO only).
// - Two kinds of drive (DriveKind): a standard CiA 402 drive has only the
//   objects of the communication and drive profiles and none of the maker's
//   (0x2039, 0x3202, 0x3243, 0x3701, 0x4014, 0x6082): it refuses them, and
//   mapping them, with 0x06020000; the maker's drive has them all.
//   AddNode makes drives of the emulator's default kind (the maker's unless
//   SetDefaultDriveKind says otherwise).
// - Drives that do not do as told: one that ignores NMT start
//   (SetIgnoreNmtStart), its enable control words (SetIgnoreEnable), every
//   control word once enabled (SetIgnoreControlWordsWhileEnabled), is held
//   in switch on disabled (SetSafeTorqueOff) or follows its control words
//   late (SetStateChangeDelay), or whose report says another state once
//   (ReportStatusWordOnce).
// - A slow SDO server (SetSdoAnswerTime) takes one request after the other:
//   each answer goes out that long after its request or after the answer
//   before it, whichever is later, and the request acts (a write is
//   stored, a control word changes the state) when it is answered. With one
//   receive buffer (SetSdoSingleBuffer) a request that comes while one is
//   served is lost.
// - A drive whose SDO server drops every n-th request (SetSdoDropEvery).
// - A drive that reads its SYNCs late in bursts and catches up at two
//   reports per SYNC (SetLateSyncReading); drives that fall a number of
//   SYNCs behind together and send what they owe at once, or never
//   (SetSyncsBehind).
// - A drive whose SDO server drops requests that come too close
//   (SetSdoRequestGap), as some drives do: a request that arrives less than
//   the gap after the previous SDO request it received (dropped or not) gets
//   no answer at all. Arrival is when the frame went onto the bus.
// - Interpolation mode (7) follows set-points only while interpolation is
//   active (control-word bit 4 in operation enabled).
// - A drive follows position set-points only in the mode it was set to
//   (0x6061 equal to 0x6060); it may switch its mode by itself
//   (SwitchOwnMode) or leave operation enabled by itself.
// - A heartbeat consumer (0x1016:1: producer node in bits 16-22, time in
//   ms in bits 0-15) starts with the producer's first heartbeat after the
//   entry was written or the node reset or booted (a beat heard before
//   counts for nothing then); when the next does not come in time the node acts once by its abort-connection
//   option (0x6007: 0 nothing, 1 fault, 2 disable voltage, 3 quick stop),
//   sends the emergency 0x8130 and drops from operational to
//   pre-operational, until the producer's next heartbeat starts it again.
//   NMT stop out of operational makes a drive act by the same option.
//
// - Homing that never ends (SetHomingNeverEnds): the drive takes the homing
//   start and reports "in progress" (bits 10, 12 and 13 clear) for good.
//
// Invariants it watches in every test (see Invariant), reported when it
// stops through the reporter installed (the test suites install one that
// fails the running test): a set-point step beyond one cycle's motion at a
// drive that follows it (per drive: its joint's, see SetJointCycleMotion);
// a drive in operation enabled while the master says the motors are off,
// whatever powered it (the drive itself, another tool, a homing run that
// ended; a run still under way is the master's own), for longer than the
// master's escalating stop takes (judged at every SYNC, every few
// milliseconds without one, and when it stops); more than two cycles without
// SYNC while the link is up. A test that provokes one of them on purpose says
// so (ExpectViolation), one that waits for a known fault names it
// (AllowViolation).
//
// On a FakeCanInterface it sees the protocol's frames through the link's
// write observer and answers with Receive; on the socket seam it reads the
// peer end and sends there. Answers go out from a thread of its own, in
// order of their due time.
class CanOpenNodeEmulator {
public:
    using Clock = std::chrono::steady_clock;

    // Status words of the device states.
    static constexpr std::uint16_t FAULT = 0x0218;
    static constexpr std::uint16_t SWITCH_ON_DISABLED = 0x0250;
    static constexpr std::uint16_t READY_TO_SWITCH_ON = 0x0231;
    static constexpr std::uint16_t SWITCHED_ON = 0x0233;
    static constexpr std::uint16_t OPERATION_ENABLED = 0x0637;
    static constexpr std::uint16_t QUICK_STOP_ACTIVE = 0x0217;

    // NMT states as a heartbeat reports them.
    static constexpr std::uint8_t BOOT_UP = 0x00;
    static constexpr std::uint8_t STOPPED = 0x04;
    static constexpr std::uint8_t OPERATIONAL = 0x05;
    static constexpr std::uint8_t PRE_OPERATIONAL = 0x7F;

    // SDO abort codes.
    static constexpr std::uint32_t ABORT_COMMAND = 0x05040001;
    static constexpr std::uint32_t ABORT_UNSUPPORTED_ACCESS = 0x06010000;
    static constexpr std::uint32_t ABORT_READ_ONLY = 0x06010002;
    static constexpr std::uint32_t ABORT_NO_OBJECT = 0x06020000;
    static constexpr std::uint32_t ABORT_NOT_MAPPABLE = 0x06040041;
    static constexpr std::uint32_t ABORT_MAPPING_LENGTH = 0x06040042;
    static constexpr std::uint32_t ABORT_LENGTH = 0x06070010;
    static constexpr std::uint32_t ABORT_NO_SUB_INDEX = 0x06090011;
    static constexpr std::uint32_t ABORT_VALUE_RANGE = 0x06090030;

    // Which objects a drive has (see above).
    enum class DriveKind {
        Standard, // the communication and drive profiles only
        Maker,    // and the maker's objects
    };

    // One position set-point taken by PDO.
    struct SetPoint {
        std::int32_t target;
        std::int32_t position;   // where the drive stood when it came
        std::uint16_t statusWord; // the drive's state then
        std::uint8_t mode = 0;    // its mode display then
        bool bySdo = false;       // written by SDO (interpolation modes), not by PDO
        bool followed = false;    // the drive moved to it (or faulted on it)
    };

    // What the emulator watches in every test (see above).
    enum class Invariant {
        SetPointStep,          // a followed set-point beyond one cycle's motion from where the drive stood
        EnabledWhileMotorsOff, // a drive (not the maker's) in operation enabled while the master says off
        SyncGap,               // more than two cycles without SYNC while the link is up
        Following,             // a drive driven on while it stands beyond the master's following window
    };
    // Receives each breach as a line, when the emulator stops. Installed once
    // per test program (null: breaches are only kept, see Violations).
    using ViolationReporter = std::function<void(const std::string&)>;
    static void SetViolationReporter(ViolationReporter reporter) { Reporter() = std::move(reporter); }

    // One cycle's motion, increments: the largest step a drive may follow
    // where its joint's own is not told (SetJointCycleMotion; the canopen
    // tests tell it for every drive of a configured robot). By default that
    // of the test robots' fastest joint (98 degrees/s, 10 ms, 1000
    // increments per degree) with 5 % to spare.
    static constexpr std::int64_t DEFAULT_CYCLE_MOTION = 1029;
    void SetCycleMotion(std::int64_t increments)
    {
        std::lock_guard lock(m_Mutex);
        m_CycleMotion = increments;
    }
    // The step bound of one drive: one cycle's motion of its joint at the
    // joint's configured velocity limit (increments per cycle), with
    // STEP_MARGIN to spare. It replaces the bound of SetCycleMotion for that drive.
    static constexpr double STEP_MARGIN = 0.05;
    void SetJointCycleMotion(int node, double increments)
    {
        std::lock_guard lock(m_Mutex);
        m_JointCycleMotion[node] = static_cast<std::int64_t>(std::ceil(increments * (1.0 + STEP_MARGIN)));
    }
    // The step bound the drive is judged by.
    std::int64_t StepBound(int node)
    {
        std::lock_guard lock(m_Mutex);
        return StepBoundLocked(node);
    }
    // The master's following window of one drive (increments; 0, the
    // default: not watched). A drive in operation enabled that reports a
    // position beyond it from the set-point it took, in more than
    // FOLLOWING_REPORTS reports in a row each after a new set-point of the
    // master, is driven on by a master that does not watch it: a breach.
    static constexpr int FOLLOWING_REPORTS = 8;
    void SetFollowingBound(int node, std::int64_t increments)
    {
        std::lock_guard lock(m_Mutex);
        m_FollowingBound[node] = increments;
    }

    // What the master says of the motors: not told (nothing is judged); on
    // (or an operation of its own runs that may power a drive); off (every
    // drive held down but the maker's, whose newer-firmware drives stay
    // enabled at Disable by design); off for every drive (a serious failure,
    // the link closing).
    enum class MasterWord : int { Untold = -1, MotorsOn = 0, MotorsOff = 1, AllOff = 2 };
    // How long a drive may stay in operation enabled once the master says
    // the motors are off: the master's escalating stop (its walk down, one
    // state step time at most, then its NMT stop) with time to spare.
    static constexpr std::chrono::milliseconds DEFAULT_ENABLED_WHILE_OFF_BOUND{1500};
    void SetEnabledWhileOffBound(std::chrono::milliseconds bound)
    {
        std::lock_guard lock(m_Mutex);
        m_EnabledWhileOffBound = bound;
    }
    // Tells what the master says now. Any thread, lock-free.
    void MasterSaysMotorsOff(bool off) { MasterSays(off ? MasterWord::MotorsOff : MasterWord::MotorsOn); }
    void MasterSays(MasterWord word) { m_MasterWord.store(static_cast<int>(word)); }
    // Or asks `source` each time it judges (from its own threads, under its
    // mutex: lock-free and quick); null: as told.
    void SetMasterWordSource(std::function<MasterWord()> source)
    {
        std::lock_guard lock(m_Mutex);
        m_MasterWordSource = std::move(source);
    }
    // The master ran that many cycles in a row without sending SYNC while its
    // link was up (told by the cycle's watch; lock-free, no allocation).
    void NoteCyclesWithoutSync(int cycles)
    {
        int worst = m_CyclesWithoutSync.load();
        while (cycles > worst && !m_CyclesWithoutSync.compare_exchange_weak(worst, cycles)) {
        }
    }
    // The test provokes that breach on purpose: it must occur, and is no failure.
    void ExpectViolation(Invariant invariant)
    {
        std::lock_guard lock(m_Mutex);
        m_Expected.insert(invariant);
    }
    // The test meets that breach through a known fault, named in `why`: it is
    // no failure whether or not it occurs.
    void AllowViolation(Invariant invariant, const char* why)
    {
        std::lock_guard lock(m_Mutex);
        m_Allowed[invariant] = why;
    }
    // The breaches so far, one line each (also those expected or allowed).
    std::vector<std::pair<Invariant, std::string>> Violations()
    {
        std::lock_guard lock(m_Mutex);
        return ViolationsLocked();
    }

    explicit CanOpenNodeEmulator(std::shared_ptr<FakeCanInterface> link) : m_Link(std::move(link))
    {
        m_Thread = std::thread([this] { Deliver(); });
        KeepPace(m_Thread);
        m_Link->SetWriteObserver(
            [this](const FakeCanInterface::CanMessage& frame) { Observe(frame, frame.GetTime()); });
    }
    // On the bus side of a SocketCAN link: the link may be opened and closed
    // again meanwhile.
    explicit CanOpenNodeEmulator(std::shared_ptr<FakeCanSocketBackend> bus) : m_Bus(std::move(bus))
    {
        m_Thread = std::thread([this] { Deliver(); });
        m_Reader = std::thread([this] { Read(); });
        KeepPace(m_Thread);
        KeepPace(m_Reader);
    }
    ~CanOpenNodeEmulator() { Stop(); }
    // Leaves the bus: no frame is taken or sent any more. Before the link
    // closes the socket seam, whose peer end this reads and writes.
    void Stop()
    {
        if (m_Link)
            m_Link->SetWriteObserver({});
        {
            std::lock_guard lock(m_Mutex);
            m_Stopping = true;
        }
        m_Changed.notify_all();
        if (m_Thread.joinable())
            m_Thread.join();
        if (m_Reader.joinable())
            m_Reader.join();
        Report();
    }
    CanOpenNodeEmulator(const CanOpenNodeEmulator&) = delete;
    CanOpenNodeEmulator& operator=(const CanOpenNodeEmulator&) = delete;

    // ---- the nodes ----

    // A drive in that device state, pre-operational, of the default kind.
    void AddNode(int node, std::uint16_t statusWord = FAULT)
    {
        DriveKind kind;
        {
            std::lock_guard lock(m_Mutex);
            kind = m_DefaultKind;
        }
        AddNode(node, statusWord, kind);
    }
    // A drive of that kind.
    void AddNode(int node, std::uint16_t statusWord, DriveKind kind)
    {
        std::lock_guard lock(m_Mutex);
        Node& device = m_Nodes[node];
        device = Node{};
        DriveDictionary(node, device.objects, kind);
        device.maker = kind == DriveKind::Maker;
        device.objects[{0x6041, 0}].stored = statusWord;
        device.objects[{0x6041, 0}].value = statusWord;
        NoteEnabled(device, Clock::now());
    }
    // An I/O node with that many 8-bit input and output groups (0x6000, 0x6200).
    void AddIoNode(int node, int inputGroups, int outputGroups)
    {
        std::lock_guard lock(m_Mutex);
        Node& device = m_Nodes[node];
        device = Node{};
        device.io = true;
        IoDictionary(node, inputGroups, outputGroups, device.objects);
    }
    // The kind of the drives AddNode makes from now on.
    void SetDefaultDriveKind(DriveKind kind)
    {
        std::lock_guard lock(m_Mutex);
        m_DefaultKind = kind;
    }
    // Whether the node has that object.
    bool HasObject(int node, int index, int subIndex)
    {
        std::lock_guard lock(m_Mutex);
        const Node& device = m_Nodes[node];
        return device.objects.count({index, subIndex}) != 0;
    }
    // Sets an object's value as the device holds it (also after a reboot);
    // an object the node does not have is added (4 bytes, writable).
    void SetValue(int node, int index, int subIndex, std::uint32_t value)
    {
        std::lock_guard lock(m_Mutex);
        Object& object = ObjectOf(m_Nodes[node], index, subIndex);
        object.value = value;
        object.stored = value;
    }
    std::uint32_t Value(int node, int index, int subIndex)
    {
        std::lock_guard lock(m_Mutex);
        const Node& device = m_Nodes[node];
        const auto found = device.objects.find({index, subIndex});
        return found != device.objects.end() ? found->second.value : 0;
    }

    // ---- refusals ----

    // Answers every request for that object of the node with an abort of that code.
    void SetAbort(int node, int index, int subIndex, std::uint32_t code)
    {
        std::lock_guard lock(m_Mutex);
        m_Nodes[node].aborts[{index, subIndex}] = code;
    }
    // Answers that object again as the dictionary says.
    void ClearAbort(int node, int index, int subIndex)
    {
        std::lock_guard lock(m_Mutex);
        m_Nodes[node].aborts.erase({index, subIndex});
    }
    // Refuses to map that entry (0: any entry) into that mapping object
    // (0x1600, 0x1A00, ...; 0: any), with the abort "object cannot be mapped".
    void RefuseMapping(int node, int mappingIndex, std::uint32_t entry = 0)
    {
        std::lock_guard lock(m_Mutex);
        m_Nodes[node].refusedMappings.emplace(mappingIndex, entry);
    }
    // Never answers a request for that object (a sub-index of -1: any of the
    // index; both -1: any object, a hung SDO server).
    void SetUnanswered(int node, int index, int subIndex)
    {
        std::lock_guard lock(m_Mutex);
        m_Nodes[node].unanswered.emplace(index, subIndex);
    }

    // Answers every request of the node again (SetUnanswered ends).
    void ClearUnanswered(int node)
    {
        std::lock_guard lock(m_Mutex);
        m_Nodes[node].unanswered.clear();
    }
    // Leaves the next `count` requests for that object unanswered (lost on
    // the bus, say); later ones are answered.
    void DropRequests(int node, int index, int subIndex, int count)
    {
        std::lock_guard lock(m_Mutex);
        m_Nodes[node].dropped[{index, subIndex}] = count;
    }
    // The drive takes writes of its operation mode (0x6060) but its mode
    // display (0x6061) stays as it is: a drive that does not switch.
    void SetModeFixed(int node, bool fixed)
    {
        std::lock_guard lock(m_Mutex);
        m_Nodes[node].modeFixed = fixed;
    }

    // ---- power and network management ----

    // Resets the node at once: silent, then its boot-up, pre-operational, the
    // dictionary as set up.
    void Reboot(int node)
    {
        PowerOff(node);
        PowerOn(node);
    }
    // The node loses power: silent until PowerOn. Before the bus opens: a
    // node that powers on late.
    void PowerOff(int node)
    {
        std::lock_guard lock(m_Mutex);
        m_Nodes[node].powered = false;
    }
    // Power back: the node boots (see Reboot).
    void PowerOn(int node)
    {
        {
            std::lock_guard lock(m_Mutex);
            Node& device = m_Nodes[node];
            device.powered = true;
            Boot(device);
        }
        Queue(Frame(0x700 + node, {BOOT_UP}));
    }
    // The node restarts its communication by itself (a reset communication
    // of its own firmware): its boot-up, pre-operational, the communication
    // objects as stored; the device stays in the state it was in (a drive in
    // operation enabled stays so).
    void RestartCommunication(int node)
    {
        {
            std::lock_guard lock(m_Mutex);
            ResetCommunication(m_Nodes[node]);
        }
        Queue(Frame(0x700 + node, {BOOT_UP}));
    }
    // The node takes every frame but sends none of its own (its transmitter
    // failed): no PDO, SDO answer, emergency or heartbeat leaves it, while
    // what it is sent (another tool's control words) still acts.
    void SetMute(int node, bool mute)
    {
        std::lock_guard lock(m_Mutex);
        m_Nodes[node].mute = mute;
    }
    // The node changes its NMT state by itself (as on an error of its own);
    // its heartbeats tell.
    void SetNmtState(int node, std::uint8_t state)
    {
        std::lock_guard lock(m_Mutex);
        m_Nodes[node].nmt = state;
    }
    std::uint8_t NmtState(int node)
    {
        std::lock_guard lock(m_Mutex);
        return m_Nodes[node].nmt;
    }
    // NMT commands the node took (start, stop, ...), in order.
    std::vector<std::uint8_t> NmtCommands(int node)
    {
        std::lock_guard lock(m_Mutex);
        return m_Nodes[node].nmtCommands;
    }

    // Whether nodes send the heartbeats they are set up for (on by default).
    // Off where a test moves the process clock ahead of the bus: its
    // heartbeats would be judged late.
    void SetHeartbeats(bool produce)
    {
        {
            std::lock_guard lock(m_Mutex);
            m_Heartbeats = produce;
        }
        m_Changed.notify_all();
    }

    // ---- I/O ----

    // The input bytes an I/O node sends with its next transmit PDO.
    void SetInputs(int node, std::uint64_t inputs)
    {
        std::lock_guard lock(m_Mutex);
        Node& device = m_Nodes[node];
        for (int j = 1; j <= 8; ++j) {
            const auto found = device.objects.find({0x6000, j});
            if (found != device.objects.end())
                found->second.value = static_cast<std::uint8_t>(inputs >> (8 * (j - 1)));
        }
    }
    // The output bytes the I/O node holds (0x6200 groups).
    std::uint64_t Outputs(int node)
    {
        std::lock_guard lock(m_Mutex);
        Node& device = m_Nodes[node];
        std::uint64_t outputs = 0;
        for (int j = 1; j <= 8; ++j) {
            const auto found = device.objects.find({0x6200, j});
            if (found != device.objects.end())
                outputs |= static_cast<std::uint64_t>(found->second.value & 0xFF) << (8 * (j - 1));
        }
        return outputs;
    }

    // ---- set-points ----

    // The position set-points the drive took by PDO, in order.
    std::vector<std::int32_t> SetPoints(int node)
    {
        std::lock_guard lock(m_Mutex);
        std::vector<std::int32_t> targets;
        for (const SetPoint& point : m_Nodes[node].trace)
            if (!point.bySdo)
                targets.push_back(point.target);
        return targets;
    }
    std::vector<SetPoint> SetPointTrace(int node)
    {
        std::lock_guard lock(m_Mutex);
        return m_Nodes[node].trace;
    }
    // The largest distance of a set-point taken in operation enabled from
    // the position the drive stood at.
    std::int64_t LargestStepFromPosition(int node)
    {
        std::lock_guard lock(m_Mutex);
        std::int64_t largest = 0;
        for (const SetPoint& point : m_Nodes[node].trace)
            if ((point.statusWord & 0x6F) == 0x27)
                largest = std::max<std::int64_t>(
                    largest, std::llabs(static_cast<std::int64_t>(point.target) - point.position));
        return largest;
    }
    // The set-points taken in operation enabled further than `bound` from
    // where the drive stood, one a line, with their place in the trace and
    // what the drive made of them (for a failing test's message).
    std::string StepsBeyond(int node, std::int64_t bound)
    {
        std::lock_guard lock(m_Mutex);
        std::string lines;
        const std::vector<SetPoint>& trace = m_Nodes[node].trace;
        for (std::size_t i = 0; i < trace.size(); ++i) {
            const SetPoint& point = trace[i];
            if ((point.statusWord & 0x6F) != 0x27 ||
                std::llabs(static_cast<std::int64_t>(point.target) - point.position) <= bound)
                continue;
            char line[160];
            std::snprintf(line, sizeof line,
                          "set-point %zu of %zu: %d at %d (status word 0x%04X, mode %u, by %s, %s)\n", i + 1,
                          trace.size(), point.target, point.position, point.statusWord, point.mode,
                          point.bySdo ? "SDO" : "PDO", point.followed ? "followed" : "not followed");
            lines += line;
        }
        return lines;
    }
    // Receive PDO frames on the node's identifier, whatever became of them.
    int ReceivedPdos(int node)
    {
        std::lock_guard lock(m_Mutex);
        return m_Nodes[node].receivedPdos;
    }

    // ---- faults and timing ----

    // A silent node neither sends nor takes any frame; it keeps its state.
    void SetSilent(int node, bool silent)
    {
        std::lock_guard lock(m_Mutex);
        Node& device = m_Nodes[node];
        // Cut off, the node missed the master's heartbeats: a consumer whose
        // time ran out meanwhile ran out then, before any heartbeat to come.
        if (!silent && device.silent && device.powered && device.consumerLastBeat != Clock::time_point{}) {
            const auto time = std::chrono::milliseconds(Get(device, 0x1016, 1) & 0xFFFF);
            if (time.count() != 0 && Clock::now() >= device.consumerLastBeat + time) {
                device.consumerLastBeat = {};
                ++device.consumerExpiries;
                LoseProducer(node, device);
            }
        }
        device.silent = silent;
    }
    // The drive takes its position set-points but stands where it is (its
    // axis blocked, say): it follows none of them.
    void SetFrozen(int node, bool frozen)
    {
        std::lock_guard lock(m_Mutex);
        m_Nodes.at(node).frozen = frozen;
    }

    // The drive sends its transmit PDO 1 at every `syncs`-th SYNC only,
    // whatever transmission type it was set up for (1: at every SYNC).
    void SetReportEvery(int node, unsigned syncs)
    {
        std::lock_guard lock(m_Mutex);
        m_Nodes.at(node).reportEvery = std::max(syncs, 1u);
    }

    // The drive reads its SYNCs late, in bursts, as a loaded host's drive
    // stack does: `spells` times (0: none), each once `quiet` SYNCs went
    // with every report in time, it reads none for `lag` (its transmit PDO 1
    // for each goes out later), then catches up at two transmit PDO 1 frames
    // per SYNC until it owes none. Its receive PDOs act as ever.
    void SetLateSyncReading(int node, std::chrono::milliseconds lag, unsigned quiet, int spells)
    {
        std::lock_guard lock(m_Mutex);
        Node& device = m_Nodes.at(node);
        device.lateReading = LateReading{lag, std::max(quiet, 1u), spells};
    }
    // The drives fall `behind` SYNCs behind together, as drives of one
    // stalled host do: `spells` times, each once `quiet` SYNCs went with
    // every report in time, they answer none of `behind` SYNCs, then with
    // the next SYNC's answer send every answer owed at once (`drain`), or
    // never send those (their answers lost). Their receive PDOs act as ever.
    void SetSyncsBehind(std::initializer_list<int> nodes, unsigned behind, unsigned quiet, int spells,
                        bool drain = true)
    {
        std::lock_guard lock(m_Mutex);
        for (const int node : nodes) {
            Node& device = m_Nodes.at(node);
            device.lateReading = LateReading{std::chrono::milliseconds(0), std::max(quiet, 1u), spells};
            device.lateReading.behind = behind;
            device.lateReading.drain = drain;
        }
    }
    // The spells of late reading the drive has ended (caught up on every
    // SYNC of it, or given up those answers).
    int LateReadingSpellsDone(int node)
    {
        std::lock_guard lock(m_Mutex);
        return m_Nodes.at(node).lateReading.done;
    }

    // Every frame the node sends from now on arrives that much later.
    void SetDelay(int node, std::chrono::milliseconds delay)
    {
        std::lock_guard lock(m_Mutex);
        m_Nodes[node].delay = delay;
    }
    // The node serves its SDO requests one after the other, each answer
    // `answerTime` after its request or after the answer before, whichever is
    // later (0: at once). Other frames are not delayed by it.
    void SetSdoAnswerTime(int node, std::chrono::milliseconds answerTime)
    {
        std::lock_guard lock(m_Mutex);
        m_Nodes[node].sdoAnswerTime = answerTime;
    }
    // SDO requests the node took (answered or not), of that object.
    int SdoRequests(int node, int index, int subIndex)
    {
        std::lock_guard lock(m_Mutex);
        const Node& device = m_Nodes[node];
        const auto found = device.requests.find({index, subIndex});
        return found != device.requests.end() ? found->second : 0;
    }
    // Cuts the drive's transmit PDO 1 to that many bytes (a frame shorter
    // than its mapping, as a faulty node sends it); 0: it takes its mapping
    // but sends no transmit PDO 1 at all.
    void SetTransmitPdoLength(int node, unsigned length)
    {
        std::lock_guard lock(m_Mutex);
        m_Nodes[node].pdoLength = std::min(length, 8u);
    }
    // A set-point further than `window` increments from the drive's position
    // faults it (0: no window).
    void SetFollowingErrorWindow(int node, std::uint32_t window)
    {
        std::lock_guard lock(m_Mutex);
        m_Nodes[node].followingWindow = window;
    }
    // Following-error faults of the drive so far.
    int FollowingErrors(int node)
    {
        std::lock_guard lock(m_Mutex);
        return m_Nodes[node].followingErrors;
    }
    // Homing runs the drive started so far.
    int HomingRuns(int node)
    {
        std::lock_guard lock(m_Mutex);
        return m_Nodes[node].homingRuns;
    }
    // The drive takes a homing start and then reports the run in progress for
    // good (until its mode changes, it leaves operation enabled or boots).
    void SetHomingNeverEnds(int node, bool never)
    {
        std::lock_guard lock(m_Mutex);
        m_Nodes[node].homingNeverEnds = never;
    }
    // The position the last run of homing method 35 gave the drive (its home
    // offset then), whatever set-points moved it afterwards; none before one ran.
    std::optional<std::int32_t> ZeroedPosition(int node)
    {
        std::lock_guard lock(m_Mutex);
        return m_Nodes[node].zeroedAt;
    }
    // Once the node is asked for (or written) that object, the frame follows
    // its answer: an emergency, another master's frame.
    void InjectAfter(int node, int index, int subIndex, const FakeCanInterface::CanMessage& frame)
    {
        std::lock_guard lock(m_Mutex);
        m_Nodes[node].injections[{index, subIndex}] = frame;
    }
    static FakeCanInterface::CanMessage EmergencyFrame(int node, std::uint16_t code, std::uint8_t reg)
    {
        return Frame(0x80 + node,
                     {static_cast<std::uint8_t>(code), static_cast<std::uint8_t>(code >> 8), reg, 0, 0, 0, 0, 0});
    }
    // SYNCs seen so far.
    int Syncs()
    {
        std::lock_guard lock(m_Mutex);
        return m_Syncs;
    }
    // The longest interval between two SYNCs that ended since the last call,
    // by when they went onto the bus (zero when none did).
    Clock::duration TakeLongestSyncInterval()
    {
        std::lock_guard lock(m_Mutex);
        return std::exchange(m_LongestSyncInterval, Clock::duration::zero());
    }
    // How often the master's control words took the drive into operation enabled.
    int EnabledEntries(int node)
    {
        std::lock_guard lock(m_Mutex);
        TakeLateControls(m_Nodes[node]);
        return m_Nodes[node].enabledEntries;
    }
    // Whether the drive was in operation enabled at `at` (a time passed), by
    // when each of its entries into it and exits from it took effect.
    bool EnabledAt(int node, Clock::time_point at)
    {
        std::lock_guard lock(m_Mutex);
        Node& device = m_Nodes[node];
        TakeLateControls(device);
        bool enabled = false;
        for (const auto& [when, entered] : device.enabledChanges)
            if (when <= at)
                enabled = entered;
        return enabled;
    }
    std::uint16_t StatusWord(int node)
    {
        std::lock_guard lock(m_Mutex);
        TakeLateControls(m_Nodes[node]);
        return Reported(m_Nodes[node]);
    }
    // Sends the node's status word now (as its answer to an upload).
    void SendStatusWord(int node) { Queue(Upload(node, 0x6041, 0, StatusWord(node), 2)); }
    void SendHeartbeat(int node, std::uint8_t state) { Queue(Frame(0x700 + node, {state})); }
    void SendEmergency(int node, std::uint16_t code, std::uint8_t reg) { Queue(EmergencyFrame(node, code, reg)); }
    // Any frame on the bus (another master's, say).
    void Send(const FakeCanInterface::CanMessage& frame) { Queue(frame); }
    // Waits until every answer queued so far was delivered. On the socket
    // seam: until the bus is quiet, every frame of the link answered and
    // every answer taken in by the link. At most timeout either way; false
    // when it stayed busy.
    bool Flush(std::chrono::milliseconds timeout = std::chrono::seconds(10))
    {
        if (!m_Bus) {
            std::unique_lock lock(m_Mutex);
            return m_Changed.wait_for(lock, timeout, [this] { return m_Queue.empty() && !m_Delivering; });
        }
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < end) {
            if (Quiet() && m_Bus->LinkIdle() && Quiet())
                return true;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        return false;
    }

    // ---- slow and stopping nodes ----

    // A slow SDO server (SetSdoAnswerTime) with one receive buffer: a
    // request that comes while it still serves one is lost.
    void SetSdoSingleBuffer(int node, bool single)
    {
        std::lock_guard lock(m_Mutex);
        m_Nodes[node].sdoSingleBuffer = single;
    }
    // The node's SDO server drops (answers nothing to) a request that
    // arrives less than `gap` after the previous SDO request it received,
    // dropped or not (0: none dropped). Seen on real drives at 2 ms.
    void SetSdoRequestGap(int node, std::chrono::microseconds gap)
    {
        std::lock_guard lock(m_Mutex);
        m_Nodes[node].sdoRequestGap = gap;
    }
    // The node's SDO server drops (answers nothing to) every n-th request
    // it receives, the first answered (0: none dropped): a noisy bus, or a
    // drive whose server loses requests now and then.
    void SetSdoDropEvery(int node, int n)
    {
        std::lock_guard lock(m_Mutex);
        m_Nodes[node].sdoDropEvery = n;
        m_Nodes[node].sdoRequestsTaken = 0;
    }
    // Requests the node dropped so far by SetSdoDropEvery.
    int EveryNthSdoRequestsDropped(int node)
    {
        std::lock_guard lock(m_Mutex);
        return m_Nodes[node].everyNthSdoRequestsDropped;
    }
    // Requests the node dropped for coming too close (see SetSdoRequestGap).
    int CloseSdoRequestsDropped(int node)
    {
        std::lock_guard lock(m_Mutex);
        return m_Nodes[node].closeSdoRequestsDropped;
    }
    // Requests a single-buffer server lost so far.
    int LostSdoRequests(int node)
    {
        std::lock_guard lock(m_Mutex);
        return m_Nodes[node].lostSdoRequests;
    }
    // The node loses its communication set-up without a boot-up the master
    // would see (a brown-out while the bus was off): pre-operational, its
    // PDOs and heartbeat as stored.
    void ForgetCommunication(int node)
    {
        std::lock_guard lock(m_Mutex);
        ResetCommunication(m_Nodes[node]);
    }

    // ---- state machine faults ----

    // The node ignores NMT start: it stays where it is (pre-operational), its heartbeats tell.
    void SetIgnoreNmtStart(int node, bool ignore)
    {
        std::lock_guard lock(m_Mutex);
        m_Nodes[node].ignoreNmtStart = ignore;
    }
    // The node sends its heartbeat at once whenever an NMT command changes
    // its state (as some stacks do), not only at its period.
    void SetHeartbeatOnStateChange(int node, bool on)
    {
        std::lock_guard lock(m_Mutex);
        m_Nodes[node].heartbeatOnStateChange = on;
    }
    // The drive ignores the control words that would enable its operation.
    void SetIgnoreEnable(int node, bool ignore)
    {
        std::lock_guard lock(m_Mutex);
        m_Nodes[node].ignoreEnable = ignore;
    }
    // Once in operation enabled the drive ignores every control word (it can
    // not be switched off by the master).
    void SetIgnoreControlWordsWhileEnabled(int node, bool ignore)
    {
        std::lock_guard lock(m_Mutex);
        m_Nodes[node].ignoreWhileEnabled = ignore;
    }
    // Safe torque off: the drive stays in switch on disabled (it is put there
    // at once unless it is in fault) until released.
    void SetSafeTorqueOff(int node, bool hold)
    {
        std::lock_guard lock(m_Mutex);
        Node& device = m_Nodes[node];
        device.safeTorqueOff = hold;
        if (hold && (Get(device, 0x6041, 0) & ~FOLLOWING_ERROR) != FAULT)
            Put(device, 0x6041, 0, SWITCH_ON_DISABLED);
    }
    // The transition a control word asks for takes effect, and is reported,
    // that long after the control word (0: at once); control words keep their order.
    void SetStateChangeDelay(int node, std::chrono::milliseconds delay)
    {
        {
            std::lock_guard lock(m_Mutex);
            m_Nodes[node].stateChangeDelay = delay;
        }
        m_Changed.notify_all();
    }

    // ---- drives acting on their own, and the master's heartbeat ----

    // The drive switches its operation mode by itself: its mode display
    // (0x6061) shows `mode`, 0x6060 stays, and it follows no position
    // set-point meanwhile. ReturnToSetMode, or the master writing 0x6060,
    // ends it.
    void SwitchOwnMode(int node, std::uint8_t mode)
    {
        std::lock_guard lock(m_Mutex);
        Put(m_Nodes[node], 0x6061, 0, mode);
    }
    void ReturnToSetMode(int node)
    {
        std::lock_guard lock(m_Mutex);
        Node& device = m_Nodes[node];
        Put(device, 0x6061, 0, Get(device, 0x6060, 0));
    }
    // The drive enters operation enabled by itself (its own logic, another
    // tool's control word), from whatever state it is in.
    void EnableByItself(int node)
    {
        std::lock_guard lock(m_Mutex);
        Put(m_Nodes[node], 0x6041, 0, OPERATION_ENABLED);
    }
    // A second node answers as `node` (a drive swapped in with the old ID):
    // it takes what the node takes and sends what the node sends, each of
    // its frames right after the node's, but its transmit PDO 1 reports the
    // position `offset` increments away. Before the bus opens.
    void AddTwin(int node, std::int32_t offset)
    {
        std::lock_guard lock(m_Mutex);
        m_Twins[node] = offset;
    }
    // The twin leaves the bus.
    void RemoveTwin(int node)
    {
        std::lock_guard lock(m_Mutex);
        m_Twins.erase(node);
    }
    // Another master on the bus: from now on it sends SYNC every
    // `syncPeriod` and its heartbeat as node 127 (operational) every
    // `heartbeatPeriod` (zero: none of that kind); both zero: it is gone.
    void SetAnotherMaster(std::chrono::milliseconds syncPeriod, std::chrono::milliseconds heartbeatPeriod)
    {
        {
            std::lock_guard lock(m_Mutex);
            m_OtherSyncPeriod = syncPeriod;
            m_OtherHeartbeatPeriod = heartbeatPeriod;
            m_OtherSyncNext = m_OtherHeartbeatNext = Clock::now();
        }
        m_Changed.notify_all();
    }
    // Another node on the bus sends that frame (a commissioning tool, say):
    // the nodes take an NMT frame as from their master, and the link gets it
    // first, then what the nodes answer (their boot-ups). An SDO request
    // (0x601 to 0x67F) is served as the master's are, its answer after it.
    void SendAsAnotherNode(const FakeCanInterface::CanMessage& frame)
    {
        const int id = frame.GetId().GetId();
        if (id > 0x600 && id <= 0x67F) {
            Queue(frame);
            Observe(frame, Clock::now(), false);
            return;
        }
        {
            // The frame, its effect on the nodes and their boot-ups in one
            // hold: a node's answer to a request that came after the frame
            // never goes on the bus before its boot-up.
            std::lock_guard lock(m_Mutex);
            std::vector<FakeCanInterface::CanMessage> answers;
            if (frame.GetId().GetId() == 0x000 && frame.GetLength() >= 2) {
                const int target = frame.GetByte(1);
                for (auto& [node, device] : m_Nodes)
                    if ((target == 0 || target == node) && device.powered && !device.silent &&
                        TakeNmt(device, frame.GetByte(0)))
                        answers.push_back(Frame(0x700 + node, {BOOT_UP}));
            }
            QueueLocked(frame);
            for (const auto& answer : answers)
                QueueLocked(answer);
        }
        m_Changed.notify_all();
    }
    // The drive leaves operation enabled by itself for the state of that
    // status word (an internal stop, safe torque off).
    void LeaveOperationEnabled(int node, std::uint16_t statusWord)
    {
        std::lock_guard lock(m_Mutex);
        Put(m_Nodes[node], 0x6041, 0, statusWord);
    }
    // The drive's next transmit PDO 1 carries that status word while the
    // drive stays as it is (a glitch of its report).
    void ReportStatusWordOnce(int node, std::uint16_t statusWord)
    {
        std::lock_guard lock(m_Mutex);
        m_Nodes[node].reportOnce = statusWord;
    }

    // An NMT command or SDO request of the master, with the SYNCs the bus
    // had carried before it.
    struct MasterFrame {
        int id = 0;
        std::array<std::uint8_t, 8> bytes{};
        unsigned length = 0;
        int syncsBefore = 0;
        // An SDO download of the control word (0x6040:0) to that node.
        bool IsControlWord(int node) const
        {
            return id == 0x600 + node && (bytes[0] & 0xE0) == 0x20 && bytes[1] == 0x40 && bytes[2] == 0x60 &&
                   bytes[3] == 0;
        }
    };
    // The master's NMT commands and SDO requests so far, in the order they came.
    std::vector<MasterFrame> MasterFrames()
    {
        std::lock_guard lock(m_Mutex);
        return m_MasterFrames;
    }

    // Heartbeat frames of that producer node the bus carried (the master's, say).
    int HeartbeatsOf(int producer)
    {
        std::lock_guard lock(m_Mutex);
        const auto found = m_ProducerBeats.find(producer);
        return found != m_ProducerBeats.end() ? found->second : 0;
    }
    // Times the node's heartbeat consumer ran out (see above).
    int ConsumerExpiries(int node)
    {
        std::lock_guard lock(m_Mutex);
        return m_Nodes[node].consumerExpiries;
    }

    // ---- SYNC watchdog ----

    // The drive faults (emergency 0x8700) when `missed` SYNC periods pass
    // without a SYNC while it is operational, in operation enabled and in a
    // cyclic mode (7 to 10). The period is its 0x1006 (µs) once the master
    // wrote one, else `period`. Watched from the drive's entry into that
    // condition on. 0 missed: off.
    void SetSyncWatchdog(int node, int missed, std::chrono::microseconds period)
    {
        {
            std::lock_guard lock(m_Mutex);
            Node& device = m_Nodes[node];
            device.syncWatchMissed = missed;
            device.syncWatchPeriod = period;
        }
        m_Changed.notify_all();
    }
    // Times the drive's SYNC watchdog faulted it.
    int SyncWatchdogFaults(int node)
    {
        std::lock_guard lock(m_Mutex);
        return m_Nodes[node].syncWatchFaults;
    }

private:
    using Key = std::pair<int, int>;
    struct Object {
        std::uint32_t value = 0;
        std::uint32_t stored = 0; // the value after a boot
        unsigned size = 4;        // bytes
        bool writable = true;
        bool mappable = false;
    };
    struct Pdo {
        std::uint8_t data[8] = {};
        unsigned length = 0;
    };
    // See SetLateSyncReading.
    struct LateReading {
        std::chrono::milliseconds lag{0};
        unsigned quiet = 1;
        int spells = 0;              // left to begin
        unsigned inTime = 0;         // SYNCs answered in time since the last spell
        Clock::time_point until{};   // the spell under way reads no SYNC before this
        bool reading = false;        // a spell is under way
        int owed = 0;                // SYNCs read late, not answered yet
        int done = 0;                // spells caught up with
        unsigned behind = 0;         // SetSyncsBehind: SYNCs a spell lasts (0: `lag`)
        bool drain = true;           // SetSyncsBehind: all owed at once after it, or none
    };
    struct Node {
        std::map<Key, Object> objects;
        std::map<Key, std::uint32_t> aborts;
        std::set<std::pair<int, std::uint32_t>> refusedMappings;
        std::set<Key> unanswered;
        std::map<Key, FakeCanInterface::CanMessage> injections;
        bool io = false;
        bool powered = true;
        bool silent = false;
        bool mute = false; // SetMute
        std::uint8_t nmt = PRE_OPERATIONAL;
        std::vector<std::uint8_t> nmtCommands;
        Clock::time_point nextHeartbeat{};
        std::optional<Pdo> pendingRpdo; // a synchronous receive PDO waiting for the SYNC
        unsigned syncCount[4] = {};     // SYNCs counted per transmit PDO
        std::vector<SetPoint> trace;
        int receivedPdos = 0;
        std::chrono::milliseconds delay{0};
        unsigned pdoLength = 8;
        std::uint32_t followingWindow = 0;
        // Frozen (SetFrozen); the last position set-point taken by PDO in
        // operation enabled, those taken since the last report, the reports
        // in a row beyond the master's window with one taken before each,
        // and the times that went on beyond FOLLOWING_REPORTS.
        bool frozen = false;
        unsigned reportEvery = 1; // SetReportEvery
        LateReading lateReading;
        std::optional<std::int32_t> lastTarget;
        int targetsSinceReport = 0;
        int reportsBeyondWindow = 0;
        int drivenBeyondWindow = 0;
        int followingErrors = 0;
        bool homingAttained = false;
        bool homingNeverEnds = false; // see SetHomingNeverEnds
        bool homingRunning = false;   // a run that never ends is under way
        int homingRuns = 0;
        int enabledEntries = 0;       // times a control word took it into operation enabled
        // Each change into or out of operation enabled, whatever made it: when, and which way.
        std::vector<std::pair<Clock::time_point, bool>> enabledChanges;
        bool maker = false;           // DriveKind::Maker
        Clock::time_point enabledWhileOffSince{}; // in operation enabled while the master says off, since
        bool enabledWhileOffCounted = false;      // this time was counted
        int enabledWhileOffRuns = 0;              // times that lasted beyond the bound
        std::optional<std::int32_t> zeroedAt; // by homing method 35
        std::chrono::milliseconds sdoAnswerTime{0};
        Clock::time_point lastSdoAnswer{}; // when the last slow answer is due
        std::map<Key, int> requests;        // SDO requests per object
        std::map<Key, int> dropped;         // requests still to leave unanswered
        bool modeFixed = false;
        std::optional<std::uint16_t> reportOnce; // see ReportStatusWordOnce
        // ---- heartbeat consumer ----
        Clock::time_point consumerLastBeat{}; // the producer's last heartbeat; none: not watching
        int consumerExpiries = 0;
        // ---- SYNC watchdog ----
        int syncWatchMissed = 0;
        std::chrono::microseconds syncWatchPeriod{0};
        Clock::time_point syncWatchSince{}; // entered the watched condition; none: not watched
        int syncWatchFaults = 0;
        // Drives that do not do as told (see "state machine faults" above).
        bool ignoreNmtStart = false;
        bool heartbeatOnStateChange = false; // a heartbeat at once on each NMT state change
        bool ignoreEnable = false;
        bool ignoreWhileEnabled = false;
        bool safeTorqueOff = false;
        std::chrono::milliseconds stateChangeDelay{0};
        struct LateControlWord {
            Clock::time_point due;
            std::uint16_t previous;
            std::uint16_t control;
        };
        std::deque<LateControlWord> lateControlWords; // written, taking effect at `due`
        // ---- slow and stopping nodes ----
        unsigned generation = 0;     // boots so far: a request served late belongs to one
        bool sdoSingleBuffer = false; // a request coming while one is served is lost
        int lostSdoRequests = 0;
        std::chrono::microseconds sdoRequestGap{0}; // see SetSdoRequestGap
        Clock::time_point lastSdoRequest{};         // when the last SDO request arrived
        int closeSdoRequestsDropped = 0;
        int sdoDropEvery = 0;               // see SetSdoDropEvery
        int sdoRequestsTaken = 0;           // requests received since it was set
        int everyNthSdoRequestsDropped = 0;
    };
    // A request a slow SDO server serves when it is due.
    struct SdoRequest {
        int node;
        unsigned generation; // the node's boot it came in
        std::uint8_t command;
        int index;
        int subIndex;
        std::uint32_t value;
    };
    struct Pending {
        Clock::time_point due;
        FakeCanInterface::CanMessage frame;
        std::optional<SdoRequest> request; // the frame is its answer, made when due
    };

    static constexpr std::uint16_t FOLLOWING_ERROR = 0x2000;
    static constexpr std::uint32_t PDO_INVALID = 0x80000000u;

    // Drives answer their SYNCs whatever loads the test machine: the
    // emulator's threads run at the real-time priority of the master's cycle
    // and receive thread where the system grants it (otherwise as they are).
    static void KeepPace(std::thread& thread) { Velkor::SetRealTimePriority(thread); }

    // ---- dictionaries ----

    static void Add(std::map<Key, Object>& objects, int index, int subIndex, unsigned size, bool writable,
                    std::uint32_t value = 0, bool mappable = false)
    {
        objects[{index, subIndex}] = Object{value, value, size, writable, mappable};
    }
    // The communication objects every node has; PDO 1 in both directions
    // with its default entries, PDOs 2 to 4 of transmission disabled.
    static void CommunicationObjects(int node, std::map<Key, Object>& objects, std::uint32_t deviceType,
                                     const std::vector<std::uint32_t>& receiveEntries,
                                     const std::vector<std::uint32_t>& transmitEntries)
    {
        const auto n = static_cast<std::uint32_t>(node);
        Add(objects, 0x1000, 0, 4, false, deviceType);
        Add(objects, 0x1001, 0, 1, false, 0, true);
        Add(objects, 0x1003, 0, 1, true);
        for (int s = 1; s <= 8; ++s)
            Add(objects, 0x1003, s, 4, false);
        for (int s = 0; s <= 32; ++s) {
            Add(objects, 0x1008, s, 1, false);
            Add(objects, 0x100A, s, 1, false);
        }
        Add(objects, 0x1006, 0, 4, true); // communication cycle period (µs)
        Add(objects, 0x1016, 0, 1, false, 1);
        Add(objects, 0x1016, 1, 4, true);
        Add(objects, 0x1017, 0, 2, true);
        Add(objects, 0x1400, 1, 4, true, 0x200 + n);
        Add(objects, 0x1400, 2, 1, true, 255);
        Add(objects, 0x1600, 0, 1, true, static_cast<std::uint32_t>(receiveEntries.size()));
        for (int s = 1; s <= 8; ++s)
            Add(objects, 0x1600, s, 4, true,
                static_cast<std::size_t>(s) <= receiveEntries.size() ? receiveEntries[static_cast<std::size_t>(s - 1)]
                                                                     : 0);
        for (int p = 0; p < 4; ++p) {
            const std::uint32_t cobId = 0x180 + 0x100 * static_cast<std::uint32_t>(p) + n;
            Add(objects, 0x1800 + p, 1, 4, true, p == 0 ? cobId : PDO_INVALID | cobId);
            Add(objects, 0x1800 + p, 2, 1, true, 255);
            Add(objects, 0x1800 + p, 3, 2, true);
            const std::vector<std::uint32_t> none;
            const std::vector<std::uint32_t>& entries = p == 0 ? transmitEntries : none;
            Add(objects, 0x1A00 + p, 0, 1, true, static_cast<std::uint32_t>(entries.size()));
            for (int s = 1; s <= 8; ++s)
                Add(objects, 0x1A00 + p, s, 4, true,
                    static_cast<std::size_t>(s) <= entries.size() ? entries[static_cast<std::size_t>(s - 1)] : 0);
        }
    }
    static void DriveDictionary(int node, std::map<Key, Object>& objects, DriveKind kind)
    {
        CommunicationObjects(node, objects, 0x00020192, {0x60400010}, {0x60410010});
        if (kind == DriveKind::Maker) {
            for (int s = 1; s <= 4; ++s)
                Add(objects, 0x2039, s, 4, false, 0, true);
            Add(objects, 0x3202, 0, 4, true);
            Add(objects, 0x3243, 1, 4, true);
            Add(objects, 0x3701, 0, 2, true);
            for (int s = 1; s <= 3; ++s)
                Add(objects, 0x4014, s, 4, false, 0, true);
            Add(objects, 0x6082, 0, 4, true);
        }
        Add(objects, 0x6040, 0, 2, true, 0, true);
        Add(objects, 0x6007, 0, 2, true, 1);
        Add(objects, 0x6041, 0, 2, false, SWITCH_ON_DISABLED, true);
        Add(objects, 0x6060, 0, 1, true, 0, true);
        Add(objects, 0x6061, 0, 1, false, 0, true);
        for (int index : {0x6062, 0x6063, 0x6064})
            Add(objects, index, 0, 4, false, 0, true);
        Add(objects, 0x6065, 0, 4, true);
        Add(objects, 0x6066, 0, 2, true);
        Add(objects, 0x607A, 0, 4, true, 0, true);
        Add(objects, 0x607C, 0, 4, true);
        Add(objects, 0x607D, 1, 4, true);
        Add(objects, 0x607D, 2, 4, true);
        for (int index : {0x6081, 0x6083, 0x6084})
            Add(objects, index, 0, 4, true);
        Add(objects, 0x6098, 0, 1, true);
        Add(objects, 0x6099, 1, 4, true);
        Add(objects, 0x6099, 2, 4, true);
        Add(objects, 0x60A9, 0, 4, true);
        Add(objects, 0x60C1, 1, 4, true, 0, true);
        Add(objects, 0x60C2, 1, 1, true);
        Add(objects, 0x60C2, 2, 1, true);
        Add(objects, 0x60C4, 6, 1, true);
        Add(objects, 0x60F2, 0, 2, true);
        Add(objects, 0x60FF, 0, 4, true, 0, true);
    }
    static void IoDictionary(int node, int inputGroups, int outputGroups, std::map<Key, Object>& objects)
    {
        inputGroups = std::clamp(inputGroups, 0, 8);
        outputGroups = std::clamp(outputGroups, 0, 8);
        std::vector<std::uint32_t> receive;
        std::vector<std::uint32_t> transmit;
        for (int j = 1; j <= outputGroups; ++j)
            receive.push_back(0x62000008u + static_cast<std::uint32_t>(j) * 0x100u);
        for (int j = 1; j <= inputGroups; ++j)
            transmit.push_back(0x60000008u + static_cast<std::uint32_t>(j) * 0x100u);
        CommunicationObjects(node, objects, 0x00030191, receive, transmit);
        Add(objects, 0x6000, 0, 1, false, static_cast<std::uint32_t>(inputGroups));
        for (int j = 1; j <= inputGroups; ++j)
            Add(objects, 0x6000, j, 1, false, 0, true);
        Add(objects, 0x6200, 0, 1, false, static_cast<std::uint32_t>(outputGroups));
        for (int j = 1; j <= outputGroups; ++j)
            Add(objects, 0x6200, j, 1, true, 0, true);
    }
    static Object& ObjectOf(Node& device, int index, int subIndex)
    {
        const auto found = device.objects.find({index, subIndex});
        if (found != device.objects.end())
            return found->second;
        return device.objects[{index, subIndex}] = Object{0, 0, 4, true, false};
    }
    static std::uint32_t Get(Node& device, int index, int subIndex)
    {
        const auto found = device.objects.find({index, subIndex});
        return found != device.objects.end() ? found->second.value : 0;
    }
    static void Put(Node& device, int index, int subIndex, std::uint32_t value)
    {
        ObjectOf(device, index, subIndex).value = value;
        if (index == 0x6041 && subIndex == 0)
            NoteEnabled(device, Clock::now());
    }
    // Notes a change of the device state into or out of operation enabled
    // (under the mutex).
    static void NoteEnabled(Node& device, Clock::time_point at)
    {
        const bool enabled = (Get(device, 0x6041, 0) & 0x6F) == 0x27;
        if (enabled != (!device.enabledChanges.empty() && device.enabledChanges.back().second))
            device.enabledChanges.emplace_back(at, enabled);
    }

    // A boot (under the mutex): every object as stored, the position where
    // the axis stands, the device in switch on disabled, pre-operational.
    static void Boot(Node& device)
    {
        ++device.generation;
        device.lastSdoAnswer = Clock::time_point{};
        const std::uint32_t position = Get(device, 0x6064, 0);
        for (auto& [key, object] : device.objects)
            object.value = object.stored;
        if (!device.io) {
            Put(device, 0x6064, 0, position);
            Put(device, 0x6041, 0, SWITCH_ON_DISABLED);
        }
        device.nmt = PRE_OPERATIONAL;
        device.pendingRpdo.reset();
        std::fill(std::begin(device.syncCount), std::end(device.syncCount), 0u);
        device.consumerLastBeat = {};
        device.homingAttained = false;
        device.homingRunning = false;
        device.lateControlWords.clear();
    }
    // Reset communication (under the mutex): the communication objects as stored.
    static void ResetCommunication(Node& device)
    {
        for (auto& [key, object] : device.objects)
            if (key.first >= 0x1000 && key.first < 0x2000 && key.first != 0x1001 && key.first != 0x1003)
                object.value = object.stored;
        device.nmt = PRE_OPERATIONAL;
        device.pendingRpdo.reset();
        std::fill(std::begin(device.syncCount), std::end(device.syncCount), 0u);
        device.consumerLastBeat = {};
    }

    // ---- CiA 402 ----

    // The status word with the mode-specific bit 12.
    static std::uint16_t Reported(Node& device)
    {
        const auto state = static_cast<std::uint16_t>(Get(device, 0x6041, 0));
        if (device.io || state != OPERATION_ENABLED)
            return state;
        const std::uint32_t mode = Get(device, 0x6061, 0);
        if (mode == 7 && (Get(device, 0x6040, 0) & 0x10) != 0)
            return state | 0x1000;
        if (mode == 6 && device.homingAttained)
            return state | 0x1000;
        if (mode == 6 && device.homingRunning)
            return state & ~0x0400; // in progress: target not reached, not attained
        return state;
    }

    // The device state after a control word, by the standard's command masks.
    static std::uint16_t NextState(std::uint16_t state, std::uint16_t previous, std::uint16_t control)
    {
        if ((state & ~FOLLOWING_ERROR) == FAULT)
            return (previous & 0x80) == 0 && (control & 0x80) != 0 ? SWITCH_ON_DISABLED : state;
        if ((control & 0x82) == 0x00) // disable voltage
            return SWITCH_ON_DISABLED;
        if ((control & 0x86) == 0x02) // quick stop
            return state == OPERATION_ENABLED ? QUICK_STOP_ACTIVE
                                              : (state == QUICK_STOP_ACTIVE ? state : SWITCH_ON_DISABLED);
        if ((control & 0x87) == 0x06) // shutdown
            return state == SWITCH_ON_DISABLED || state == SWITCHED_ON || state == OPERATION_ENABLED
                       ? READY_TO_SWITCH_ON
                       : state;
        if ((control & 0x8F) == 0x07) // switch on, or disable operation
            return state == READY_TO_SWITCH_ON || state == OPERATION_ENABLED ? SWITCHED_ON : state;
        if ((control & 0x8F) == 0x0F) // switch on and enable operation
            return state == READY_TO_SWITCH_ON || state == SWITCHED_ON || state == QUICK_STOP_ACTIVE
                       ? OPERATION_ENABLED
                       : state;
        return state;
    }

    // A control word (under the mutex): the state transition, and in homing
    // mode a homing run on bit 4 rising in operation enabled.
    static void TakeControlWord(Node& device, std::uint16_t previous, std::uint16_t control)
    {
        const auto state = static_cast<std::uint16_t>(Get(device, 0x6041, 0));
        std::uint16_t next = NextState(state, previous, control);
        // A drive that ignores its enable control words, or is held in switch on disabled (safe torque off).
        if ((device.ignoreEnable && next == OPERATION_ENABLED) || (device.safeTorqueOff && state == SWITCH_ON_DISABLED) ||
            (device.ignoreWhileEnabled && state == OPERATION_ENABLED))
            next = state;
        Put(device, 0x6041, 0, next);
        if (next == OPERATION_ENABLED && state != OPERATION_ENABLED)
            ++device.enabledEntries;
        if (next != OPERATION_ENABLED)
            device.homingRunning = false;
        const bool rising = (previous & 0x10) == 0 && (control & 0x10) != 0;
        if (Get(device, 0x6061, 0) != 6 || !rising)
            return;
        device.homingAttained = false;
        device.homingRunning = false;
        if (Get(device, 0x6041, 0) != OPERATION_ENABLED)
            return;
        ++device.homingRuns;
        if (device.homingNeverEnds) {
            device.homingRunning = true;
            return;
        }
        if (static_cast<std::int8_t>(Get(device, 0x6098, 0)) == 35) {
            Put(device, 0x6064, 0, Get(device, 0x607C, 0));
            device.zeroedAt = static_cast<std::int32_t>(Get(device, 0x607C, 0));
        }
        device.homingAttained = true;
    }

    // The late control words whose time has come take effect (under the
    // mutex; before anything of the drive is reported).
    static void TakeLateControls(Node& device)
    {
        const Clock::time_point now = Clock::now();
        while (!device.lateControlWords.empty() && device.lateControlWords.front().due <= now) {
            const Node::LateControlWord late = device.lateControlWords.front();
            device.lateControlWords.pop_front();
            const std::size_t changes = device.enabledChanges.size();
            TakeControlWord(device, late.previous, late.control);
            if (device.enabledChanges.size() > changes)
                device.enabledChanges.back().first = late.due; // it took effect then
        }
    }

    // A position set-point (under the mutex): traced; in operation enabled
    // the drive stands there at once, or faults beyond its window.
    static void TakeTarget(Node& device, std::int32_t target, bool bySdo = false)
    {
        const auto position = static_cast<std::int32_t>(Get(device, 0x6064, 0));
        const auto state = static_cast<std::uint16_t>(Get(device, 0x6041, 0));
        device.trace.push_back(SetPoint{target, position, Reported(device)});
        device.trace.back().mode = static_cast<std::uint8_t>(Get(device, 0x6061, 0));
        device.trace.back().bySdo = bySdo;
        if (state != OPERATION_ENABLED)
            return;
        // Interpolation mode follows only while interpolation is active.
        if (Get(device, 0x6061, 0) == 7 && (Get(device, 0x6040, 0) & 0x10) == 0)
            return;
        // In a mode of its own choice it does not follow the master's set-points.
        if (Get(device, 0x6061, 0) != Get(device, 0x6060, 0))
            return;
        // A set-point it is to follow (judged against the master's window).
        if (!bySdo) {
            device.lastTarget = target;
            ++device.targetsSinceReport;
        }
        if (device.frozen)
            return;
        device.trace.back().followed = true;
        const std::int64_t step = static_cast<std::int64_t>(target) - position;
        if (device.followingWindow != 0 && std::llabs(step) > device.followingWindow) {
            ++device.followingErrors;
            Put(device, 0x6041, 0, FAULT | FOLLOWING_ERROR);
            return;
        }
        Put(device, 0x6064, 0, static_cast<std::uint32_t>(target));
    }

    // A write that the dictionary accepted (under the mutex), with its effects.
    static void Store(Node& device, int index, int subIndex, std::uint32_t value, bool byPdo)
    {
        const auto previous = static_cast<std::uint16_t>(Get(device, 0x6040, 0));
        Put(device, index, subIndex, value);
        if (device.io)
            return;
        if (index == 0x6040 && subIndex == 0) {
            if (device.stateChangeDelay.count() > 0)
                device.lateControlWords.push_back(
                    {Clock::now() + device.stateChangeDelay, previous, static_cast<std::uint16_t>(value)});
            else
                TakeControlWord(device, previous, static_cast<std::uint16_t>(value));
        }
        if (index == 0x6060 && subIndex == 0 && !device.modeFixed) {
            Put(device, 0x6061, 0, value & 0xFF); // the mode display follows
            device.homingAttained = false;
            device.homingRunning = false;
        }
        if (byPdo && ((index == 0x607A && subIndex == 0) || (index == 0x60C1 && subIndex == 1)))
            TakeTarget(device, static_cast<std::int32_t>(value));
        // The interpolation modes take a set-point written by SDO as well.
        const std::uint32_t mode = Get(device, 0x6061, 0);
        if (!byPdo && ((mode == 7 && index == 0x60C1 && subIndex == 1) || (mode == 8 && index == 0x607A && subIndex == 0)))
            TakeTarget(device, static_cast<std::int32_t>(value), true);
    }

    // ---- SDO server ----

    static bool IsMappingObject(int index) { return (index >= 0x1600 && index <= 0x17FF) || (index >= 0x1A00 && index <= 0x1BFF); }
    static bool IsCommunicationObject(int index)
    {
        return (index >= 0x1400 && index <= 0x15FF) || (index >= 0x1800 && index <= 0x19FF);
    }

    // The bits a mapping's entries take; 0 with `abort` set when one can not be mapped.
    static unsigned MappedBits(Node& device, int mapping, unsigned count, std::uint32_t& abort)
    {
        unsigned bits = 0;
        for (unsigned s = 1; s <= count; ++s) {
            const std::uint32_t entry = Get(device, mapping, static_cast<int>(s));
            if (!Mappable(device, mapping, entry)) {
                abort = ABORT_NOT_MAPPABLE;
                return 0;
            }
            bits += entry & 0xFF;
        }
        if (bits > 64) {
            abort = ABORT_MAPPING_LENGTH;
            return 0;
        }
        return bits;
    }
    static bool Mappable(Node& device, int mapping, std::uint32_t entry)
    {
        const int index = static_cast<int>(entry >> 16);
        const int subIndex = static_cast<int>((entry >> 8) & 0xFF);
        const auto found = device.objects.find({index, subIndex});
        if (found == device.objects.end() || !found->second.mappable || (entry & 0xFF) != found->second.size * 8)
            return false;
        const bool receive = mapping < 0x1A00;
        return !receive || found->second.writable;
    }

    // The abort code of a download, 0 when it is taken (under the mutex).
    static std::uint32_t CheckDownload(Node& device, int index, int subIndex, unsigned size, std::uint32_t value)
    {
        const auto found = device.objects.find({index, subIndex});
        if (found == device.objects.end()) {
            const bool indexKnown = std::any_of(device.objects.begin(), device.objects.end(),
                                                [index](const auto& entry) { return entry.first.first == index; });
            return indexKnown ? ABORT_NO_SUB_INDEX : ABORT_NO_OBJECT;
        }
        const Object& object = found->second;
        if (!object.writable)
            return ABORT_READ_ONLY;
        if (size != 0 && size != object.size)
            return ABORT_LENGTH;
        if (IsMappingObject(index)) {
            const int communication = index - 0x200;
            if ((Get(device, communication, 1) & PDO_INVALID) == 0)
                return ABORT_UNSUPPORTED_ACCESS; // the PDO is valid
            if (subIndex == 0) {
                std::uint32_t abort = 0;
                if (value > 8)
                    return ABORT_MAPPING_LENGTH;
                MappedBits(device, index, value, abort);
                return abort;
            }
            if (Get(device, index, 0) != 0)
                return ABORT_UNSUPPORTED_ACCESS;
            for (const auto& [mapping, entry] : device.refusedMappings)
                if ((mapping == 0 || mapping == index) && (entry == 0 || entry == value))
                    return ABORT_NOT_MAPPABLE;
            if (value == 0 || Mappable(device, index, value))
                return 0;
            // An entry naming an object the node does not have.
            return device.objects.count({static_cast<int>(value >> 16), static_cast<int>((value >> 8) & 0xFF)}) == 0
                       ? ABORT_NO_OBJECT
                       : ABORT_NOT_MAPPABLE;
        }
        if (index == 0x6060 && subIndex == 0) {
            const auto mode = static_cast<std::int8_t>(value);
            if (mode != 0 && mode != 1 && mode != 3 && mode != 6 && mode != 7 && mode != 8 && mode != 9)
                return ABORT_VALUE_RANGE;
        }
        return 0;
    }

    // ---- PDOs ----

    // The bytes of a transmit PDO by its mapping (under the mutex).
    static Pdo BuildPdo(Node& device, int mapping)
    {
        Pdo pdo;
        std::uint64_t data = 0;
        unsigned bits = 0;
        const std::uint32_t count = std::min<std::uint32_t>(Get(device, mapping, 0), 8);
        for (unsigned s = 1; s <= count; ++s) {
            const std::uint32_t entry = Get(device, mapping, static_cast<int>(s));
            const unsigned width = entry & 0xFF;
            const int index = static_cast<int>(entry >> 16);
            const int subIndex = static_cast<int>((entry >> 8) & 0xFF);
            std::uint64_t value = index == 0x6041 && subIndex == 0
                                      ? (mapping == 0x1A00 && device.reportOnce ? *device.reportOnce : Reported(device))
                                      : Get(device, index, subIndex);
            if (width < 64)
                value &= (std::uint64_t{1} << width) - 1;
            if (bits + width > 64)
                break;
            data |= value << bits;
            bits += width;
        }
        pdo.length = (bits + 7) / 8;
        for (unsigned i = 0; i < pdo.length; ++i)
            pdo.data[i] = static_cast<std::uint8_t>(data >> (8 * i));
        return pdo;
    }

    // A receive PDO's bytes written into its mapped objects (under the mutex).
    static void ApplyReceivePdo(Node& device, const Pdo& pdo)
    {
        std::uint64_t data = 0;
        for (unsigned i = 0; i < pdo.length; ++i)
            data |= static_cast<std::uint64_t>(pdo.data[i]) << (8 * i);
        unsigned bits = 0;
        const std::uint32_t count = std::min<std::uint32_t>(Get(device, 0x1600, 0), 8);
        for (unsigned s = 1; s <= count; ++s) {
            const std::uint32_t entry = Get(device, 0x1600, static_cast<int>(s));
            const unsigned width = entry & 0xFF;
            if (width == 0 || bits + width > 64)
                break;
            std::uint64_t value = data >> bits;
            if (width < 64)
                value &= (std::uint64_t{1} << width) - 1;
            bits += width;
            Store(device, static_cast<int>(entry >> 16), static_cast<int>((entry >> 8) & 0xFF),
                  static_cast<std::uint32_t>(value), true);
        }
    }

    // A frame on the node's receive PDO 1 identifier (under the mutex).
    static void TakeReceivePdo(Node& device, const FakeCanInterface::CanMessage& frame)
    {
        ++device.receivedPdos;
        const std::uint32_t cobId = Get(device, 0x1400, 1);
        if (device.nmt != OPERATIONAL || (cobId & PDO_INVALID) != 0)
            return;
        std::uint32_t abort = 0;
        const unsigned bits = MappedBits(device, 0x1600, std::min<std::uint32_t>(Get(device, 0x1600, 0), 8), abort);
        if (abort != 0 || frame.GetLength() * 8 < bits)
            return; // shorter than its mapping: ignored
        Pdo pdo;
        pdo.length = frame.GetLength();
        for (unsigned i = 0; i < pdo.length && i < 8; ++i)
            pdo.data[i] = frame.GetByte(i);
        if (Get(device, 0x1400, 2) <= 240)
            device.pendingRpdo = pdo;
        else
            ApplyReceivePdo(device, pdo);
    }

    // The answers to a SYNC that went onto the bus at `sent` (under the mutex).
    void AnswerSync(std::vector<FakeCanInterface::CanMessage>& answers, Clock::time_point sent)
    {
        ++m_Syncs;
        const Clock::time_point now = Clock::now();
        // The intervals are the bus's: by when each SYNC went onto it, not by
        // when this thread got to it (a late read here is no gap of the master's).
        if (m_LastSyncSent != Clock::time_point{})
            m_LongestSyncInterval = std::max(m_LongestSyncInterval, sent - m_LastSyncSent);
        m_LastSyncSent = sent;
        m_LastSync = now;
        JudgeEnabledWhileOff(now);
        for (auto& [node, device] : m_Nodes) {
            if (device.silent || !device.powered || device.nmt != OPERATIONAL)
                continue;
            TakeLateControls(device);
            if (device.pendingRpdo) {
                const Pdo pdo = *device.pendingRpdo;
                device.pendingRpdo.reset();
                ApplyReceivePdo(device, pdo);
            }
            for (int p = 0; p < 4; ++p) {
                const std::uint32_t cobId = Get(device, 0x1800 + p, 1);
                const std::uint32_t type = Get(device, 0x1800 + p, 2);
                if ((cobId & PDO_INVALID) != 0 || type > 240)
                    continue;
                if (type > 1 && ++device.syncCount[p] % type != 0)
                    continue;
                if (p == 0 && !device.io && device.pdoLength == 0)
                    continue;
                if (p == 0 && !device.io && device.reportEvery > 1 && device.syncCount[0]++ % device.reportEvery != 0)
                    continue;
                const int reports = p == 0 && !device.io ? ReportsForSync(device.lateReading, now) : 1;
                if (reports == 0)
                    continue;
                Pdo pdo = BuildPdo(device, 0x1A00 + p);
                if (p == 0 && !device.io) {
                    pdo.length = std::min(pdo.length, device.pdoLength);
                    device.reportOnce.reset();
                    JudgeFollowing(node, device);
                }
                for (int r = 0; r < reports; ++r)
                    answers.emplace_back(Velkor::Hardware::CanId(static_cast<std::int32_t>(cobId & 0x7FF)),
                                         pdo.length, pdo.data, FakeCanInterface::Clock::now());
            }
        }
    }
    // How many transmit PDO 1 frames a drive reading its SYNCs late (see
    // SetLateSyncReading, SetSyncsBehind) sends for the SYNC read `now`: none
    // while a spell lasts, two while it owes any (or all it owes at once, or
    // only that SYNC's when it gives them up), else one.
    static int ReportsForSync(LateReading& late, Clock::time_point now)
    {
        if (late.lag.count() <= 0 && late.behind == 0)
            return 1;
        if (!late.reading && late.owed == 0 && late.spells > 0 && ++late.inTime >= late.quiet) {
            late.reading = true;
            late.until = now + late.lag;
            late.inTime = 0;
            --late.spells;
        }
        if (late.reading && (late.behind > 0 ? late.owed < static_cast<int>(late.behind) : now < late.until)) {
            ++late.owed;
            return 0;
        }
        late.reading = false;
        if (late.owed == 0)
            return 1;
        if (late.behind > 0) {
            const int owed = std::exchange(late.owed, 0);
            ++late.done;
            return late.drain ? owed + 1 : 1;
        }
        if (--late.owed == 0)
            ++late.done;
        return 2;
    }

    // ---- invariants ----

    // A report of the drive (under the mutex): beyond the master's window
    // from the set-point it took, with a set-point taken since the report
    // before, it counts; more than FOLLOWING_REPORTS such in a row, once.
    void JudgeFollowing(int node, Node& device)
    {
        const auto bound = m_FollowingBound.find(node);
        const bool driven = std::exchange(device.targetsSinceReport, 0) > 0;
        if (bound == m_FollowingBound.end() || bound->second <= 0 || !device.lastTarget ||
            Get(device, 0x6041, 0) != OPERATION_ENABLED) {
            device.reportsBeyondWindow = 0;
            return;
        }
        const std::int64_t off =
            std::llabs(static_cast<std::int64_t>(*device.lastTarget) - static_cast<std::int32_t>(Get(device, 0x6064, 0)));
        if (off <= bound->second) {
            device.reportsBeyondWindow = 0;
            return;
        }
        if (driven && ++device.reportsBeyondWindow == FOLLOWING_REPORTS + 1)
            ++device.drivenBeyondWindow;
    }

    // Every drive in operation enabled while the master says the motors are
    // off (under the mutex), whatever powered it; a time beyond the bound
    // counts once. The maker's newer-firmware drives stay enabled at Disable
    // by design; only "all off" holds them down. The time of the next look.
    Clock::time_point JudgeEnabledWhileOff(Clock::time_point now)
    {
        const MasterWord word = m_MasterWordSource ? m_MasterWordSource()
                                                   : static_cast<MasterWord>(m_MasterWord.load());
        if (word == MasterWord::Untold)
            return Clock::time_point::max();
        for (auto& [node, device] : m_Nodes) {
            if (device.io)
                continue;
            TakeLateControls(device);
            const bool off = word == MasterWord::AllOff || (word == MasterWord::MotorsOff && !device.maker);
            // A homing run under way is the master's own: it ends it when it will.
            const bool homing = Get(device, 0x6061, 0) == 6 && device.homingRunning;
            if (!off || homing || !device.powered || Get(device, 0x6041, 0) != OPERATION_ENABLED) {
                device.enabledWhileOffSince = {};
                device.enabledWhileOffCounted = false;
                continue;
            }
            if (device.enabledWhileOffSince == Clock::time_point{})
                device.enabledWhileOffSince = now;
            else if (!device.enabledWhileOffCounted && now - device.enabledWhileOffSince >= m_EnabledWhileOffBound) {
                device.enabledWhileOffCounted = true;
                ++device.enabledWhileOffRuns;
            }
        }
        return now + ENABLED_WHILE_OFF_LOOK;
    }
    static const char* InvariantName(Invariant invariant)
    {
        switch (invariant) {
        case Invariant::SetPointStep:
            return "SetPointStep";
        case Invariant::EnabledWhileMotorsOff:
            return "EnabledWhileMotorsOff";
        case Invariant::SyncGap:
            return "SyncGap";
        case Invariant::Following:
            return "Following";
        }
        return "?";
    }
    std::int64_t StepBoundLocked(int node) const
    {
        const auto found = m_JointCycleMotion.find(node);
        return found != m_JointCycleMotion.end() ? found->second : m_CycleMotion;
    }
    std::vector<std::pair<Invariant, std::string>> ViolationsLocked()
    {
        std::vector<std::pair<Invariant, std::string>> found;
        for (const auto& [node, device] : m_Nodes) {
            if (device.io)
                continue;
            int steps = 0;
            std::string first;
            const std::int64_t bound = StepBoundLocked(node);
            for (std::size_t i = 0; i < device.trace.size(); ++i) {
                const SetPoint& point = device.trace[i];
                const std::int64_t step = std::llabs(static_cast<std::int64_t>(point.target) - point.position);
                if (!point.followed || step <= bound)
                    continue;
                if (steps++ == 0)
                    first = "set-point " + std::to_string(i) + " of " + std::to_string(device.trace.size()) + ": " +
                            std::to_string(point.position) + " -> " + std::to_string(point.target);
            }
            if (steps > 0)
                found.emplace_back(Invariant::SetPointStep,
                                   "drive " + std::to_string(node) + " followed " + std::to_string(steps) +
                                       " set-point(s) beyond one cycle's motion (" + std::to_string(bound) +
                                       " increments), the first " + first);
            if (device.enabledWhileOffRuns > 0)
                found.emplace_back(
                    Invariant::EnabledWhileMotorsOff,
                    "drive " + std::to_string(node) + " stayed in operation enabled for " +
                        std::to_string(
                            std::chrono::duration_cast<std::chrono::milliseconds>(m_EnabledWhileOffBound).count()) +
                        " ms or more while the master said the motors were off (" +
                        std::to_string(device.enabledWhileOffRuns) + " time(s))");
        }
        for (const auto& [node, device] : m_Nodes)
            if (device.drivenBeyondWindow > 0)
                found.emplace_back(Invariant::Following,
                                   "drive " + std::to_string(node) + " was driven on while it stood beyond the "
                                   "master's following window (" + std::to_string(m_FollowingBound.at(node)) +
                                   " increments) for more than " + std::to_string(FOLLOWING_REPORTS) +
                                   " reports in a row (" + std::to_string(device.drivenBeyondWindow) + " time(s))");
        if (m_CyclesWithoutSync.load() > 2)
            found.emplace_back(Invariant::SyncGap, "the master ran " + std::to_string(m_CyclesWithoutSync.load()) +
                                                       " cycles in a row without SYNC while its link was up");
        return found;
    }
    // Hands each breach neither expected nor allowed, and each expected one
    // that did not occur, to the reporter (once).
    void Report()
    {
        std::vector<std::string> lines;
        {
            std::lock_guard lock(m_Mutex);
            if (m_Reported)
                return;
            m_Reported = true;
            JudgeEnabledWhileOff(Clock::now());
            std::set<Invariant> seen;
            for (const auto& [invariant, text] : ViolationsLocked()) {
                seen.insert(invariant);
                if (m_Expected.count(invariant) == 0 && m_Allowed.count(invariant) == 0)
                    lines.push_back(std::string("bus invariant ") + InvariantName(invariant) + " broken: " + text);
            }
            for (const Invariant invariant : m_Expected)
                if (seen.count(invariant) == 0)
                    lines.push_back(std::string("bus invariant ") + InvariantName(invariant) +
                                    " was expected to break, and held");
        }
        if (Reporter())
            for (const std::string& line : lines)
                Reporter()(line);
    }
    static ViolationReporter& Reporter()
    {
        static ViolationReporter reporter;
        return reporter;
    }

    static FakeCanInterface::CanMessage Frame(int id, std::initializer_list<std::uint8_t> bytes)
    {
        return FakeCanInterface::Frame(id, bytes);
    }
    // An SDO answer: an expedited upload of `size` bytes (its size bits set),
    // or with the command given.
    static FakeCanInterface::CanMessage Upload(int node, int index, int subIndex, std::uint32_t value, unsigned size,
                                               std::uint8_t command = 0)
    {
        if (command == 0)
            command = static_cast<std::uint8_t>(0x43 | ((4 - std::clamp(size, 1u, 4u)) << 2));
        return Frame(0x580 + node, {command, static_cast<std::uint8_t>(index), static_cast<std::uint8_t>(index >> 8),
                                    static_cast<std::uint8_t>(subIndex), static_cast<std::uint8_t>(value),
                                    static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value >> 16),
                                    static_cast<std::uint8_t>(value >> 24)});
    }

    // An NMT command to one node (under the mutex); true when it boots (its
    // boot-up goes out).
    static bool TakeNmt(Node& device, std::uint8_t command)
    {
        device.nmtCommands.push_back(command);
        switch (command) {
        case 0x01:
            if (!device.ignoreNmtStart)
                device.nmt = OPERATIONAL;
            return false;
        case 0x02:
            // Stopped out of operational, a drive acts by its abort-connection option.
            if (device.nmt == OPERATIONAL)
                AbortConnection(device);
            device.nmt = STOPPED;
            return false;
        case 0x80:
            device.nmt = PRE_OPERATIONAL;
            return false;
        case 0x81:
            Boot(device);
            return true;
        case 0x82:
            ResetCommunication(device);
            return true;
        default:
            return false;
        }
    }

    // A frame of the link, that went onto the bus at `arrived`.
    void Observe(const FakeCanInterface::CanMessage& frame, Clock::time_point arrived, bool fromMaster = true)
    {
        const int id = frame.GetId().GetId();
        if (fromMaster && (id == 0x000 || (id > 0x600 && id <= 0x67F))) {
            std::lock_guard lock(m_Mutex);
            MasterFrame entry{id, {}, frame.GetLength(), m_Syncs};
            for (unsigned k = 0; k < entry.length && k < entry.bytes.size(); ++k)
                entry.bytes[k] = frame.GetByte(k);
            m_MasterFrames.push_back(entry);
        }
        std::vector<FakeCanInterface::CanMessage> answers;
        if (id == 0x000) {
            if (frame.GetLength() < 2)
                return;
            const std::uint8_t command = frame.GetByte(0);
            const int target = frame.GetByte(1);
            {
                std::lock_guard lock(m_Mutex);
                for (auto& [node, device] : m_Nodes) {
                    if ((target != 0 && target != node) || !device.powered || device.silent)
                        continue;
                    const std::uint8_t before = device.nmt;
                    if (TakeNmt(device, command))
                        answers.push_back(Frame(0x700 + node, {BOOT_UP}));
                    else if (device.heartbeatOnStateChange && device.nmt != before)
                        answers.push_back(Frame(0x700 + node, {device.nmt}));
                }
                // Due from when the command went onto the bus, as the SYNC's answers.
                for (const auto& answer : answers)
                    QueueLocked(answer, arrived);
            }
            m_Changed.notify_all();
            return;
        }
        if (id == 0x080) {
            // Due on the bus as the drives answer the SYNC, from when it went
            // onto the bus: a thread here that got to it late delays nothing.
            {
                std::lock_guard lock(m_Mutex);
                AnswerSync(answers, arrived);
                for (const auto& answer : answers)
                    QueueLocked(answer, arrived);
            }
            m_Changed.notify_all();
            return;
        }
        if (id > 0x200 && id <= 0x27F) {
            std::lock_guard lock(m_Mutex);
            const auto found = m_Nodes.find(id - 0x200);
            if (found != m_Nodes.end() && !found->second.silent && found->second.powered) {
                TakeLateControls(found->second);
                TakeReceivePdo(found->second, frame);
            }
            return;
        }
        if (id > 0x700 && id <= 0x77F) {
            TakeHeartbeat(id - 0x700);
            return;
        }
        if (id <= 0x600 || id > 0x67F || frame.GetLength() < 8)
            return;
        const int node = id - 0x600;
        const std::uint8_t command = frame.GetByte(0);
        const int index = frame.GetByte(1) | (frame.GetByte(2) << 8);
        const int subIndex = frame.GetByte(3);
        const std::uint32_t value = frame.GetByte(4) | (frame.GetByte(5) << 8) | (frame.GetByte(6) << 16) |
                                    (static_cast<std::uint32_t>(frame.GetByte(7)) << 24);
        {
            std::lock_guard lock(m_Mutex);
            const auto found = m_Nodes.find(node);
            if (found == m_Nodes.end() || found->second.silent || !found->second.powered ||
                found->second.nmt == STOPPED)
                return;
            Node& device = found->second;
            TakeLateControls(device);
            ++device.requests[{index, subIndex}];
            if (device.sdoRequestGap.count() > 0) {
                // Two writers may hand their frames over out of order: the
                // distance counts, whichever came first.
                const auto distance = arrived > device.lastSdoRequest ? arrived - device.lastSdoRequest
                                                                      : device.lastSdoRequest - arrived;
                const bool tooClose = device.lastSdoRequest != Clock::time_point{} && distance < device.sdoRequestGap;
                device.lastSdoRequest = std::max(device.lastSdoRequest, arrived);
                if (tooClose) {
                    ++device.closeSdoRequestsDropped;
                    return;
                }
            }
            if (device.sdoDropEvery > 0 && ++device.sdoRequestsTaken % device.sdoDropEvery == 0) {
                ++device.everyNthSdoRequestsDropped;
                return;
            }
            if (device.unanswered.count({index, subIndex}) != 0 || device.unanswered.count({index, -1}) != 0 ||
                device.unanswered.count({-1, -1}) != 0)
                return;
            const auto drop = device.dropped.find({index, subIndex});
            if (drop != device.dropped.end() && drop->second > 0) {
                --drop->second;
                return;
            }
            const auto injection = device.injections.find({index, subIndex});
            std::optional<FakeCanInterface::CanMessage> injected;
            if (injection != device.injections.end()) {
                injected = injection->second;
                device.injections.erase(injection);
            }
            if (device.sdoAnswerTime.count() > 0) {
                // One request after the other, each taking its time: it
                // acts when it is answered. A server with one receive
                // buffer loses a request that comes while it is busy.
                if (device.sdoSingleBuffer && device.lastSdoAnswer > arrived) {
                    ++device.lostSdoRequests;
                    return;
                }
                const Clock::time_point due = std::max(arrived, device.lastSdoAnswer) + device.sdoAnswerTime;
                device.lastSdoAnswer = due;
                auto at = m_Queue.end();
                while (at != m_Queue.begin() && std::prev(at)->due > due)
                    --at;
                m_Queue.insert(at, Pending{due, Frame(0x580 + node, {}),
                                           SdoRequest{node, device.generation, command, index, subIndex, value}});
                TellOwed();
                if (injected)
                    QueueAtLocked(*injected, due);
            } else {
                // Queued in the hold it is answered in: a reboot of the node
                // (another thread) comes before the answer or after it is
                // queued, never between, which would send an answer of
                // before the reboot after its boot-up.
                // Due from when the request went onto the bus, as the SYNC's answers.
                QueueLocked(AnswerSdo(device, node, command, index, subIndex, value), arrived);
                if (injected)
                    QueueLocked(*injected, arrived);
            }
        }
        m_Changed.notify_all();
    }

    // The answer to one SDO request (under the mutex).
    static FakeCanInterface::CanMessage AnswerSdo(Node& device, int node, std::uint8_t command, int index, int subIndex,
                                                  std::uint32_t value)
    {
        const auto abortAnswer = [&](std::uint32_t code) { return Upload(node, index, subIndex, code, 4, 0x80); };
        const auto refused = device.aborts.find({index, subIndex});
        if (refused != device.aborts.end())
            return abortAnswer(refused->second);
        const std::uint8_t specifier = command >> 5;
        if (specifier == 2) { // upload
            const auto found = device.objects.find({index, subIndex});
            if (found == device.objects.end())
                return abortAnswer(CheckDownload(device, index, subIndex, 0, 0) == ABORT_NO_SUB_INDEX
                                       ? ABORT_NO_SUB_INDEX
                                       : ABORT_NO_OBJECT);
            const std::uint32_t answer = index == 0x6041 && subIndex == 0 ? Reported(device) : found->second.value;
            return Upload(node, index, subIndex, answer, found->second.size);
        }
        if (specifier != 1 || (command & 0x02) == 0) // only expedited downloads
            return abortAnswer(ABORT_COMMAND);
        const unsigned size = (command & 0x01) != 0 ? 4 - ((command >> 2) & 0x03) : 0;
        if (size != 0 && size < 4)
            value &= (std::uint32_t{1} << (8 * size)) - 1;
        if (const std::uint32_t abort = CheckDownload(device, index, subIndex, size, value))
            return abortAnswer(abort);
        Store(device, index, subIndex, value, false);
        if (index == 0x1017 && subIndex == 0)
            device.nextHeartbeat = Clock::now() + std::chrono::milliseconds(value & 0xFFFF);
        // A consumer written anew watches from the producer's next heartbeat.
        if (index == 0x1016)
            device.consumerLastBeat = {};
        return Upload(node, index, subIndex, 0, 4, 0x60);
    }

    // The socket seam's bus side: every frame the link sends.
    void Read()
    {
        for (;;) {
            {
                std::lock_guard lock(m_Mutex);
                if (m_Stopping)
                    return;
            }
            const Clock::time_point asked = Clock::now();
            // Nothing of the link unread now: nothing was at `asked` either
            // (a busy link leaves moments like this between its frames).
            if (!m_Bus->PeerPending())
                MarkDrained(asked);
            if (!m_Bus->PeerWaitReadable(5)) {
                MarkDrained(asked);
                continue;
            }
            {
                std::lock_guard lock(m_Mutex);
                m_Reading = true;
            }
            can_frame raw{};
            Clock::time_point sentAt{};
            // Taken off the bus, not yet answered: the link's look counts it as owed.
            m_Bus->BusWorking(1);
            if (m_Bus->PeerReceive(raw, 0, &sentAt) == sizeof raw && raw.can_dlc <= 8)
                Observe(FakeCanInterface::CanMessage(Velkor::Hardware::CanId(static_cast<std::int32_t>(raw.can_id)),
                                                     raw.can_dlc, raw.data, FakeCanInterface::Clock::now()),
                        sentAt);
            else
                MarkDrained(asked); // the link closed its end: nothing more comes
            m_Bus->BusWorking(-1);
            {
                std::lock_guard lock(m_Mutex);
                m_Reading = false;
            }
            m_Changed.notify_all();
        }
    }

    // Nothing of the link unread or unanswered, no answer undelivered.
    bool Quiet()
    {
        {
            std::lock_guard lock(m_Mutex);
            if (m_Reading || m_Delivering || !m_Queue.empty())
                return false;
        }
        return !m_Bus->PeerPending();
    }

    // Queues a frame of its sender (by identifier), after that node's delay;
    // frames due at one time keep their order.
    void Queue(const FakeCanInterface::CanMessage& frame)
    {
        {
            std::lock_guard lock(m_Mutex);
            QueueLocked(frame);
        }
        m_Changed.notify_all();
    }
    void QueueLocked(const FakeCanInterface::CanMessage& frame, Clock::time_point from = Clock::now())
    {
        Clock::time_point due = from;
        const auto sender = m_Nodes.find(frame.GetId().GetId() & 0x7F);
        // A mute node's own frames (emergency, transmit PDOs, SDO answers, heartbeat) never leave it.
        if (const int function = frame.GetId().GetId() & ~0x7F; sender != m_Nodes.end() && sender->second.mute &&
                                                                 (function == 0x080 || function == 0x180 ||
                                                                  function == 0x280 || function == 0x380 ||
                                                                  function == 0x480 || function == 0x580 ||
                                                                  function == 0x700))
            return;
        if (sender != m_Nodes.end())
            due += sender->second.delay;
        QueueAtLocked(frame, due);
        // The twin's frame of the kind (transmit PDO 1, SDO answer, heartbeat, boot-up) follows.
        const int function = frame.GetId().GetId() & ~0x7F;
        if (sender != m_Nodes.end() && (function == 0x180 || function == 0x580 || function == 0x700))
            if (const auto twin = m_Twins.find(sender->first); twin != m_Twins.end())
                QueueAtLocked(TwinFrame(frame, twin->second), due + TWIN_LAG);
    }
    static constexpr auto TWIN_LAG = std::chrono::microseconds(200);
    // The twin's copy of a frame: a transmit PDO 1 with its own position.
    static FakeCanInterface::CanMessage TwinFrame(const FakeCanInterface::CanMessage& frame, std::int32_t offset)
    {
        if ((frame.GetId().GetId() & ~0x7F) != 0x180 || frame.GetLength() < 6)
            return frame;
        std::uint8_t bytes[8] = {};
        for (unsigned i = 0; i < frame.GetLength() && i < 8; ++i)
            bytes[i] = frame.GetByte(i);
        const auto position = static_cast<std::uint32_t>(
            static_cast<std::int32_t>(bytes[2] | (bytes[3] << 8) | (bytes[4] << 16) |
                                      (static_cast<std::uint32_t>(bytes[5]) << 24)) +
            offset);
        for (int k = 0; k < 4; ++k)
            bytes[2 + k] = static_cast<std::uint8_t>(position >> (8 * k));
        return FakeCanInterface::CanMessage(frame.GetId(), frame.GetLength(), bytes, frame.GetTime());
    }
    // Queues the other master's SYNCs and heartbeats due (under the mutex); the time of the next.
    Clock::time_point AnotherMaster(Clock::time_point now)
    {
        Clock::time_point next = Clock::time_point::max();
        if (m_OtherSyncPeriod.count() > 0) {
            if (m_OtherSyncNext <= now) {
                QueueLocked(Frame(0x080, {}));
                m_OtherSyncNext = now + m_OtherSyncPeriod;
            }
            next = std::min(next, m_OtherSyncNext);
        }
        if (m_OtherHeartbeatPeriod.count() > 0) {
            if (m_OtherHeartbeatNext <= now) {
                QueueLocked(Frame(0x77F, {OPERATIONAL}));
                m_OtherHeartbeatNext = now + m_OtherHeartbeatPeriod;
            }
            next = std::min(next, m_OtherHeartbeatNext);
        }
        return next;
    }
    void QueueAtLocked(const FakeCanInterface::CanMessage& frame, Clock::time_point due)
    {
        auto at = m_Queue.end();
        while (at != m_Queue.begin() && std::prev(at)->due > due)
            --at;
        m_Queue.insert(at, Pending{due, frame, std::nullopt});
        TellOwed();
    }
    // On the socket seam, the link's look at what it has yet to read knows
    // the frames due (under the mutex).
    void TellOwed()
    {
        if (m_Bus)
            m_Bus->BusOwes(m_Queue.empty() ? Clock::time_point::max() : m_Queue.front().due);
    }

    // Queues the heartbeats due (under the mutex); the time of the next one.
    Clock::time_point Heartbeats(Clock::time_point now)
    {
        Clock::time_point next = Clock::time_point::max();
        for (auto& [node, device] : m_Nodes) {
            const std::uint32_t period = Get(device, 0x1017, 0) & 0xFFFF;
            if (period == 0 || !device.powered || device.silent || !m_Heartbeats)
                continue;
            // On the socket seam a heartbeat waits until the reader has read
            // the link up to its time: the answers to the frames before it
            // (due when those went onto the bus) go before it, however late
            // this process got to them.
            if (device.nextHeartbeat <= now && (!m_Bus || m_DrainedAt >= device.nextHeartbeat)) {
                QueueLocked(Frame(0x700 + node, {device.nmt}));
                device.nextHeartbeat = now + std::chrono::milliseconds(period);
            } else if (device.nextHeartbeat <= now) {
                next = std::min(next, now + std::chrono::milliseconds(2));
                continue;
            }
            next = std::min(next, device.nextHeartbeat);
        }
        return next;
    }

    // Applies the late control words due (under the mutex); the time of the next one.
    Clock::time_point TakeLateControlWords(Clock::time_point now)
    {
        Clock::time_point next = Clock::time_point::max();
        for (auto& [node, device] : m_Nodes) {
            while (!device.lateControlWords.empty() && device.lateControlWords.front().due <= now) {
                const Node::LateControlWord word = device.lateControlWords.front();
                device.lateControlWords.pop_front();
                TakeControlWord(device, word.previous, word.control);
            }
            if (!device.lateControlWords.empty())
                next = std::min(next, device.lateControlWords.front().due);
        }
        return next;
    }
    // ---- heartbeat consumer ----

    // A heartbeat of that producer (not under the mutex).
    void TakeHeartbeat(int producer)
    {
        {
            std::lock_guard lock(m_Mutex);
            ++m_ProducerBeats[producer];
            for (auto& [node, device] : m_Nodes) {
                const std::uint32_t entry = Get(device, 0x1016, 1);
                if ((entry & 0xFFFF) != 0 && static_cast<int>((entry >> 16) & 0x7F) == producer && device.powered &&
                    !device.silent)
                    device.consumerLastBeat = Clock::now();
            }
        }
        m_Changed.notify_all();
    }
    // The reader found nothing of the link waiting at that time.
    void MarkDrained(Clock::time_point at)
    {
        std::lock_guard lock(m_Mutex);
        m_DrainedAt = std::max(m_DrainedAt, at);
    }
    // Acts on the consumers whose time ran out (under the mutex); the time of
    // the next check. On the socket seam a heartbeat sent in time may still
    // wait to be read: a consumer runs out only once the reader found the
    // link's frames all read after its time.
    Clock::time_point Consumers(Clock::time_point now)
    {
        Clock::time_point next = Clock::time_point::max();
        for (auto& [node, device] : m_Nodes) {
            const auto time = std::chrono::milliseconds(Get(device, 0x1016, 1) & 0xFFFF);
            if (time.count() == 0 || device.consumerLastBeat == Clock::time_point{} || !device.powered ||
                device.silent)
                continue;
            const Clock::time_point due = device.consumerLastBeat + time;
            if (now < due || (m_Bus && m_DrainedAt < due)) {
                next = std::min(next, now < due ? due : now + std::chrono::milliseconds(2));
                continue;
            }
            device.consumerLastBeat = {};
            ++device.consumerExpiries;
            LoseProducer(node, device);
        }
        return next;
    }
    // Faults the drives whose SYNC watchdog ran out (under the mutex); the
    // time of the next check. On the socket seam, as for the consumers, a
    // SYNC sent in time may still wait to be read.
    Clock::time_point SyncWatchdogs(Clock::time_point now)
    {
        Clock::time_point next = Clock::time_point::max();
        for (auto& [node, device] : m_Nodes) {
            const auto mode = static_cast<std::uint8_t>(Get(device, 0x6061, 0));
            const bool watched = device.syncWatchMissed > 0 && !device.io && device.powered && !device.silent &&
                                 device.nmt == OPERATIONAL &&
                                 (Get(device, 0x6041, 0) & ~FOLLOWING_ERROR) == OPERATION_ENABLED && mode >= 7 &&
                                 mode <= 10;
            if (!watched) {
                device.syncWatchSince = {};
                continue;
            }
            if (device.syncWatchSince == Clock::time_point{})
                device.syncWatchSince = now;
            const std::uint32_t written = Get(device, 0x1006, 0);
            const auto period = written != 0 ? std::chrono::microseconds(written) : device.syncWatchPeriod;
            const Clock::time_point due = std::max(m_LastSync, device.syncWatchSince) + device.syncWatchMissed * period;
            if (now < due || (m_Bus && m_DrainedAt < due)) {
                next = std::min(next, now < due ? due : now + std::chrono::milliseconds(2));
                continue;
            }
            device.syncWatchSince = {};
            ++device.syncWatchFaults;
            Put(device, 0x6041, 0, FAULT);
            QueueLocked(EmergencyFrame(node, 0x8700, 0x11));
        }
        return next;
    }
    // A drive's reaction to a lost connection, by its abort-connection
    // option (under the mutex).
    static void AbortConnection(Node& device)
    {
        if (device.io)
            return;
        const auto state = static_cast<std::uint16_t>(Get(device, 0x6041, 0));
        const bool fault = (state & ~FOLLOWING_ERROR) == FAULT;
        const auto option =
            device.objects.count({0x6007, 0}) != 0 ? static_cast<std::int16_t>(Get(device, 0x6007, 0)) : 1;
        switch (option) {
        case 0:
            break;
        case 2:
            if (!fault)
                Put(device, 0x6041, 0, SWITCH_ON_DISABLED);
            break;
        case 3:
            if (!fault)
                Put(device, 0x6041, 0, state == OPERATION_ENABLED ? QUICK_STOP_ACTIVE : SWITCH_ON_DISABLED);
            break;
        default:
            Put(device, 0x6041, 0, FAULT);
            break;
        }
    }
    // A consumer ran out (under the mutex).
    void LoseProducer(int node, Node& device)
    {
        AbortConnection(device);
        QueueLocked(EmergencyFrame(node, 0x8130, 0x11));
        if (device.nmt == OPERATIONAL)
            device.nmt = PRE_OPERATIONAL;
    }

    void Deliver()
    {
        std::unique_lock lock(m_Mutex);
        for (;;) {
            if (m_Stopping)
                return;
            const Clock::time_point beat =
                std::min({Heartbeats(Clock::now()), TakeLateControlWords(Clock::now()), Consumers(Clock::now()),
                          SyncWatchdogs(Clock::now()), JudgeEnabledWhileOff(Clock::now()), AnotherMaster(Clock::now())});
            // On the socket seam a frame goes on the bus only once every frame
            // of the link before its time has been read and answered: a
            // reader that got to a SYNC late puts no later frame before its
            // answers.
            if (m_Bus && !m_Queue.empty() && m_Queue.front().due <= Clock::now() &&
                (m_Reading || m_Bus->PeerOldestUnread() < m_Queue.front().due)) {
                m_Changed.wait_for(lock, std::chrono::milliseconds(1));
                continue;
            }
            // A late frame waits for its time; an earlier one queued meanwhile goes first.
            if (m_Queue.empty() || m_Queue.front().due > Clock::now()) {
                const Clock::time_point until = m_Queue.empty() ? beat : std::min(beat, m_Queue.front().due);
                if (until == Clock::time_point::max())
                    m_Changed.wait(lock);
                else
                    m_Changed.wait_until(lock, until);
                continue;
            }
            FakeCanInterface::CanMessage frame = m_Queue.front().frame;
            const std::optional<SdoRequest> request = m_Queue.front().request;
            const Clock::time_point due = m_Queue.front().due;
            m_Queue.pop_front();
            // Out of the queue, not yet on the bus: still owed.
            if (m_Bus)
                m_Bus->BusWorking(1);
            TellOwed();
            const auto sent = [&] {
                if (m_Bus)
                    m_Bus->BusWorking(-1);
            };
            if (request) {
                // Served now: lost when the node rebooted, stopped or fell silent meanwhile.
                Node& device = m_Nodes[request->node];
                if (device.generation != request->generation || !device.powered || device.silent ||
                    device.nmt == STOPPED) {
                    sent();
                    continue;
                }
                frame = AnswerSdo(device, request->node, request->command, request->index, request->subIndex,
                                  request->value);
                // A mute node acted on the request; its answer never leaves it.
                if (device.mute) {
                    sent();
                    continue;
                }
                // The twin answers the same request right after.
                if (m_Twins.count(request->node) != 0)
                    QueueAtLocked(frame, Clock::now() + TWIN_LAG);
            }
            m_Delivering = true;
            lock.unlock();
            if (m_Link) {
                m_Link->ConsumeReceivedMessage(frame);
            } else {
                can_frame raw{};
                raw.can_id = static_cast<canid_t>(frame.GetId().GetId());
                raw.can_dlc = static_cast<std::uint8_t>(frame.GetLength());
                for (unsigned i = 0; i < frame.GetLength(); ++i)
                    raw.data[i] = frame.GetByte(i);
                m_Bus->PeerSend(raw, sizeof raw, due);
            }
            sent();
            lock.lock();
            m_Delivering = false;
            m_Changed.notify_all();
        }
    }

    std::shared_ptr<FakeCanInterface> m_Link;
    std::shared_ptr<FakeCanSocketBackend> m_Bus;
    std::mutex m_Mutex;
    std::condition_variable m_Changed;
    std::map<int, Node> m_Nodes;
    std::deque<Pending> m_Queue;
    bool m_Delivering = false;
    bool m_Reading = false;
    bool m_Stopping = false;
    bool m_Heartbeats = true;
    std::map<int, std::int32_t> m_Twins; // node -> its twin's position offset
    std::chrono::milliseconds m_OtherSyncPeriod{0};
    std::chrono::milliseconds m_OtherHeartbeatPeriod{0};
    Clock::time_point m_OtherSyncNext{};
    Clock::time_point m_OtherHeartbeatNext{};
    DriveKind m_DefaultKind = DriveKind::Maker;
    int m_Syncs = 0;
    std::vector<MasterFrame> m_MasterFrames;
    Clock::time_point m_LastSync{};
    Clock::time_point m_LastSyncSent{}; // when the last SYNC went onto the bus
    Clock::duration m_LongestSyncInterval{};
    // ---- invariants ----
    std::int64_t m_CycleMotion = DEFAULT_CYCLE_MOTION;
    std::map<int, std::int64_t> m_JointCycleMotion; // per drive (SetJointCycleMotion)
    std::map<int, std::int64_t> m_FollowingBound;   // per drive (SetFollowingBound)
    std::atomic<int> m_MasterWord{static_cast<int>(MasterWord::Untold)};
    std::function<MasterWord()> m_MasterWordSource;
    std::chrono::milliseconds m_EnabledWhileOffBound{DEFAULT_ENABLED_WHILE_OFF_BOUND};
    // Without SYNC (a closed link, a serious failure) it looks this often.
    static constexpr std::chrono::milliseconds ENABLED_WHILE_OFF_LOOK{5};
    std::atomic<int> m_CyclesWithoutSync{0};
    std::set<Invariant> m_Expected;
    std::map<Invariant, std::string> m_Allowed;
    bool m_Reported = false;
    // ---- heartbeat consumer ----
    std::map<int, int> m_ProducerBeats;
    Clock::time_point m_DrainedAt{};
    std::thread m_Thread;
    std::thread m_Reader;
};

} // namespace VelkorTest
