// Continuity of the set-points the control cycle hands to the drives while
// other threads work the controller as a cell does. The demo robot
// (demo/Data/Robots/VelkorArm6) runs with its own cycle timer at a 4 ms and
// a 10 ms cycle time. In scenarios 0 to 3 it is simulated, a joint zig-zag
// program at 100 % override runs in REPEAT mode, the CRI server listens on
// 127.0.0.1 and a stand-in of the main loop publishes to its clients every
// 25 ms. During each scenario the cycle itself stamps every publication:
// an observer of the master's cycle (foundation/CycleObserver.h) keeps, on
// the cycle's thread, the time of each publication and its set-point in a
// ring allocated beforehand, and the timer's lateness for each tick; the
// figures are computed from it after the run. Beside each run a cyclictest
// (rt-tests) thread at the cycle timer's priority wakes at the same period
// (skipped, with a line saying so, where cyclictest is not installed).
//
// Scenarios (argument "scenario"):
//   0 kinematic: two CRI clients loop "KINEMATIC TranslateToJoint 488.6 0
//     286.3 180 0 180", each waiting for its answer before the next;
//   1 publication: five CRI clients connected, reading the publication;
//   2 appends: 100,000 time waits appended to the running program
//     (IPO::AddCommandWait), as fast as they go (bounded by the run time);
//   3 config: the active CRI client changes the joint limits (narrowing to
//     a range that still holds the zig-zag, widening back to the robot
//     file's) and the virtual box (a box around the whole work space, on and
//     off), each change acknowledged before the next;
//   4 PLC over KelmCAN and 5 PLC over CANopen (reported only; the robot
//     stands): the demo arm on a real bus link, the SocketCAN link on its
//     socket seam with the modules played on the bus side (4: the six motor
//     modules and the demo project's I/O module answering as KelmCANv2
//     modules do; 5: six CiA 402 drives and an I/O node of the CANopen
//     emulator). The PLC interface is active with Enable on input 20 and
//     Reference on input 21, the I/O module's first two inputs, and the
//     reference sequence runs over the six joints without delays. The PLC
//     raises Enable with the motors off (Reset and EnableMotors), Enable
//     again (a Reset), then Reference (reference all: the reset of the
//     references, an enable, and the sequence, each joint handed to the
//     master's worker once the one before has been referenced), each input
//     held until its operation has ended and dropped again before the next.
//     The cycle hands the operations to the master's worker, which runs them
//     with their settle waits while the cycle ticks on (held, it publishes
//     and sends SYNC only).
//
// Counters of each run:
//   gap_max_cycles       longest time between two successive publications,
//                        in cycles (gap_max_ms: the same in ms)
//   gaps_over_1_5        such gaps longer than 1.5 cycles
//   gap_max_timer_late_ms the timer's lateness for the tick that ended the
//                        longest gap: the part of it that is the timer's
//   gap_max_tick_ms      that tick's time from its wake-up to its
//                        publication: the part that is the cycle's own (the
//                        rest is the wait for its due time and the previous
//                        tick's time after its publication)
//   timer_late_max_ms    the timer's longest lateness in the run: how long
//                        after it could run a tick (its due time, or the
//                        previous publication when the tick before ran
//                        long) the timer woke for it
//   cyclictest_max_ms    cyclictest's longest wake-up latency at the same
//                        period during the run (-1 without cyclictest)
//   frozen_mid_motion    ticks whose set-point equals the one before while the
//                        robot is in the middle of a motion (the set-points
//                        before and after the standing run move by more
//                        than twice the joint's limit acceleration allows
//                        from rest)
//   acc1_ratio_max       worst joint acceleration between two successive
//                        ticks against the joint's acceleration limit
//   acc5_ratio_max       the same over five ticks
//   publications         publications recorded; unseen: publications not
//                        judged (the ring was full; 0 in a sound run)
//   moving_ticks         ticks in which a joint moved; load_ops: requests
//                        answered or appends made; running: the program still
//                        runs at the end
//   gaps_over_1_5_waker_late such gaps in which the waker (below) on a
//                        processor the cycle's thread was on in the gap (the
//                        one it went to sleep on, where its timer fires, or
//                        the one it woke on) woke late
//   gaps_over_2_unexplained gaps over 2 cycles in which it did not: the
//                        controller's own
//   gaps_over_2_all_late gaps over 2 cycles in which the wakers on all the
//                        processors woke late: the whole machine was held
//   late_rate_ours, late_rate_waker the share of ticks the timer woke for
//                        1 ms or more late, and of the waker's wake-ups as late
// Beside every run, a waker thread on each processor the process may run on
// (taskset) at the cycle timer's priority (SCHED_FIFO 1, where granted) and
// period records when it woke 1 ms or more late: what the kernel (or the
// host of a virtual machine) did to any thread of that priority on that
// processor at the time.
// Scenarios 4 and 5 report the gap, timer and cyclictest figures,
// publications and unseen over the whole sequence
// (the robot stands, so there is no motion to judge), and per operation
// (enable, reset, refall), from its input's rising edge until five
// publications after it ended:
//   <op>_gap_ms          longest time between two publications (ms)
//   <op>_held_ms         the time the publications fell behind the cycle in
//                        all (the sum, over gaps above 1.5 cycles, of what
//                        they exceed the cycle by; a reference-all holds
//                        several ticks)
//   <op>_bus_gap_ms      longest time between two cycles' exchanges on the
//                        bus (KelmCAN: set-point frames to the first axis,
//                        which stop while an operation holds the cycle;
//                        CANopen: SYNCs, which go on through every
//                        operation, each taken by when it went onto the
//                        bus: a gap beyond the cycle is then the timer's
//                        lateness, as <op>_gap_ms shows it)
//   <op>_tick_max_ms     the longest tick's own time (wake-up to
//                        publication) in the window, on the wall clock:
//                        the cycle's work and whatever held its thread
//   <op>_tick_max_cpu_ms that tick's processor time (thread CPU time; on a
//                        virtual machine without steal-time accounting it
//                        also counts the time the host held the processor),
//   <op>_tick_max_bus_ms its time in its writes to the emulated bus (a Unix
//                        socket whose reader each frame wakes, and a lock
//                        the seam shares with the emulator's thread),
//   <op>_tick_max_waits, <op>_tick_max_preempted, <op>_tick_max_faults
//                        the times its thread gave up the processor (a lock,
//                        a blocking call), was taken off it, and its page
//                        faults
//   <op>_tick_cpu_max_ms the longest processor time of any tick in the window
//   <op>_tick_cpu_ours_max_ms the longest own processor time of any tick
//                        in the window outside its writes to the emulated
//                        bus, as the guest saw the thread run (HostTimeProbe's
//                        samples, one every 50 us of it): on a virtual machine
//                        without steal-time accounting the thread's
//                        processor-time clock also counts the time the host
//                        held the processor, and across a preemption that
//                        moved the thread it may count more than the wall
//                        time; -1 where perf events are refused
//   <op>_tick_own_max_ms the longest time of any tick in the window outside
//                        its writes to the emulated bus: the controller's part
//   <op>_tick_max_waker_late 1 when the waker (below) woke late on a
//                        processor of the longest tick while it ran
//   <op>_ticks_over_1ms_unexplained ticks over 1 ms in the window while
//                        the waker was not late: the controller's own
//   ticks_held_by_wait   ticks of the whole recording over 2 ms of wall
//                        time with under 0.5 ms of their own processor time
//                        while the waker was on time: held by a wait for
//                        something another thread held (a line in the trace
//                        file names the lock, where the lock names itself:
//                        WaitSite); 0 in a sound run
//   ticks_held_by_wait_voluntary of them, those whose thread gave up the
//                        processor itself (a voluntary context switch: a
//                        lock, a blocking call); the rest were taken off it
//                        while the waker on their processors was not
// and outside the operations' windows:
//   idle_tick_max_ms     the longest tick's own time outside them (the
//                        robot stands or waits, enabled or not)
//   idle_tick_max_at_s   when that tick ran, in seconds from the first
//                        operation's start (negative: before it)
//   idle_ticks_over_1ms  ticks outside them longer than 1 ms (and
//                        idle_ticks_over_1ms_unexplained: of them, those
//                        while the waker was not late)
//   idle_tick_cpu_max_ms the longest processor time of any tick outside them
//                        (idle_tick_cpu_ours_max_ms: less the host's time)
//   host_probe_lost      samples of the cycle thread's task clock the probe
//                        lost (0 in a sound run; -1 without perf events)
// A tick is timed from its thread's wake-up as the timer saw it; a
// publication whose tick woke before the recording's observer was installed
// has no tick time. A run with a tick longer than the run fails.
// Goals for the operations: refall_tick_max_ms at most 1 ms where the waker
// was not late in it (where it is not, the figures above say whose the time
// was), refall_tick_cpu_ours_max_ms under 0.5 ms and within 0.2 ms of
// idle_tick_cpu_ours_max_ms, and on CANopen refall_bus_gap_ms at most 1.5
// cycles (a SYNC every cycle); outside them idle_tick_max_ms at most 1 ms.
// Goals with the robot moving: frozen_mid_motion 0, gap_max_cycles at most
// 1.5, acc1_ratio_max at most 1.5.
//
// CYCLE_CONTINUITY_SECONDS sets the measured time of each run of scenarios 0
// to 3 (default 5 s). CYCLE_CONTINUITY_TRACE names a file that gets a line
// for each gap over 2 cycles and each tick over 1 ms in an operation's
// window: its processors, times and the wakers late in it; a tick's line
// gives its wake-up on the monotonic clock, to be found in a kernel trace
// taken beside the run (`perf record -k CLOCK_MONOTONIC -e sched:*`).
// The controller's log lines go to /dev/null while a run lasts, so that they
// do not mix with the figures. The bench locks its memory at its start as
// the controller does (where the system allows it). After the runs a table gives, per scenario and
// cycle time, the longest gap, the timer's lateness and the tick's own time
// at it, the timer's longest lateness and cyclictest's.
#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <time.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "HostTimeProbe.h"
#include "canopen/CanOpenProtocolBuilder.h"
#include "canopen/HardwareProtocolCANopen.h"
#include "cri/CRIServerManager.h"
#include "foundation/CycleNotices.h"
#include "foundation/CycleObserver.h"
#include "foundation/ILogWriter.h"
#include "foundation/RealTimeMemory.h"
#include "foundation/RobotState.h"
#include "foundation/StateSingleton.h"
#include "foundation/Timer.h"
#include "foundation/WaitSite.h"
#include "hardware/CANInterfaceSocketCAN.h"
#include "master/ProtocolBuilders.h"
#include "master/RobotMaster.h"
#include "programs/IPO.h"
#include "support/CanOpenNodeEmulator.h"
#include "support/CanOpenRobotConfig.h"
#include "support/FakeCanSocketBackend.h"
#include "support/KelmModulePeer.h"
#include "support/LoopbackTcp.h"
#include "support/SimulatedArm.h"

namespace {

namespace fs = std::filesystem;
using Velkor::CRIServerManager;
using Velkor::RobotMaster;
using Velkor::StateSingleton;
using Velkor::Programs::IPO;
using namespace std::chrono_literals;

constexpr int JOINTS = 6;
constexpr const char* ROBOT = "VelkorArm6";

enum Scenario : int { KINEMATIC = 0, PUBLICATION = 1, APPENDS = 2, CONFIG = 3, PLC_KELMCAN = 4, PLC_CANOPEN = 5 };

double RunSeconds()
{
    const char* text = std::getenv("CYCLE_CONTINUITY_SECONDS");
    const double seconds = text != nullptr ? std::atof(text) : 0.0;
    return seconds > 0.0 ? seconds : 5.0;
}

std::string ReadText(const fs::path& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The value of attribute `name` in the first element `element` of the text; 0 when absent.
double Attribute(const std::string& text, const std::string& element, const std::string& name)
{
    const std::size_t at = text.find("<" + element + " ");
    if (at == std::string::npos)
        return 0.0;
    const std::size_t end = text.find('>', at);
    const std::size_t value = text.find(" " + name + "=\"", at);
    if (value == std::string::npos || value > end)
        return 0.0;
    return std::atof(text.c_str() + value + name.size() + 3);
}

// The demo robot's file at this cycle time below root; returns the joints'
// acceleration limits (deg/s²) the file gives. busSections, when given,
// replace the file's BusConfiguration and Referencing sections (another
// protocol on the same arm).
std::array<double, JOINTS> WriteRobotFile(const fs::path& root, int cycleMs, const std::string& busSections = {})
{
    std::string text = ReadText(fs::path(VELKOR_DEMO_DIR) / "Data/Robots" / ROBOT / (std::string(ROBOT) + ".xml"));
    if (!busSections.empty()) {
        const std::size_t bus = text.find("    <BusConfiguration");
        if (bus != std::string::npos)
            text.replace(bus, std::string::npos, busSections + "</Robot>\n");
    }
    const std::string from = "CycleTimeMS=\"";
    const std::size_t at = text.find(from);
    if (at != std::string::npos) {
        const std::size_t end = text.find('"', at + from.size());
        text.replace(at + from.size(), end - at - from.size(), std::to_string(cycleMs));
    }
    VelkorTest::WriteTextFile(root / "Data/Robots" / ROBOT / (std::string(ROBOT) + ".xml"), text);
    std::array<double, JOINTS> acceleration{};
    for (int j = 0; j < JOINTS; ++j)
        acceleration[static_cast<std::size_t>(j)] = Attribute(text, "JointAccelerations", "A" + std::to_string(j + 1));
    return acceleration;
}

// Two postures within every joint's range (and within the narrowed limits of
// the config scenario), visited by turns with full speed and acceleration.
constexpr std::array<std::array<float, JOINTS>, 2> ZIG_ZAG{{{40, 30, 30, 60, 60, 60}, {-40, -20, -20, -60, 10, -60}}};

std::string ZigZagProgram()
{
    std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Program>\n";
    // Eight moves: a pass of about 15 s, longer than a run's appends.
    for (int i = 0; i < 8; ++i) {
        const auto& p = ZIG_ZAG[static_cast<std::size_t>(i % 2)];
        char line[300];
        std::snprintf(line, sizeof line,
                      "  <Joint Nr=\"%d\" AbortCondition=\"false\" velPercent=\"100\" acc=\"100\" a1=\"%g\" a2=\"%g\" "
                      "a3=\"%g\" a4=\"%g\" a5=\"%g\" a6=\"%g\" e1=\"0\" e2=\"0\" e3=\"0\"/>\n",
                      i + 1, p[0], p[1], p[2], p[3], p[4], p[5]);
        text += line;
    }
    return text + "</Program>\n";
}

// Sends the controller's console (standard output and error) to /dev/null
// while it lives, or to the end of the file CYCLE_CONTINUITY_LOG names (its
// log lines, each with its time, beside the trace).
class QuietConsole {
public:
    QuietConsole()
    {
        std::fflush(stdout);
        std::fflush(stderr);
        const char* log = std::getenv("CYCLE_CONTINUITY_LOG");
        const int quiet = log != nullptr && *log != '\0' ? ::open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644)
                                                         : ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        for (std::size_t i = 0; i < STREAMS.size(); ++i) {
            m_Saved[i] = ::dup(STREAMS[i]);
            if (quiet >= 0)
                ::dup2(quiet, STREAMS[i]);
        }
        if (quiet >= 0)
            ::close(quiet);
    }
    ~QuietConsole()
    {
        std::fflush(stdout);
        std::fflush(stderr);
        for (std::size_t i = 0; i < STREAMS.size(); ++i)
            if (m_Saved[i] >= 0) {
                ::dup2(m_Saved[i], STREAMS[i]);
                ::close(m_Saved[i]);
            }
    }
    QuietConsole(const QuietConsole&) = delete;
    QuietConsole& operator=(const QuietConsole&) = delete;

private:
    static constexpr std::array<int, 2> STREAMS{STDOUT_FILENO, STDERR_FILENO};
    std::array<int, 2> m_Saved{-1, -1};
};

// One publication as the cycle stamped it.
struct Sample {
    std::uint64_t publication = 0;
    // When the cycle published it.
    std::chrono::steady_clock::time_point seen;
    // How late the timer woke for the tick that published it (see
    // PublicationRing), and the time from that wake-up to the publication.
    std::chrono::nanoseconds timerLate{0};
    std::chrono::nanoseconds tick{0};
    // Whether the tick's wake-up was seen (`tick` and the usage below are
    // its own): a publication without one (the observer came between the
    // wake-up and the publication) has no tick time.
    bool timed = false;
    // What the tick's thread did in that time: the processor time it used
    // (the rest of `tick` it waited: preempted, or blocked), the times it
    // gave the processor up (a lock, a sleep, a blocking call) and was taken
    // off it (preempted), and its page faults.
    std::chrono::nanoseconds tickCpu{0};
    // Of `tick`, the time its writes to the emulated bus took (settle scenarios).
    std::chrono::nanoseconds busWrite{0};
    // Of `tickCpu`, the part in writes to the emulated bus, and the time the
    // host held the thread's processor outside them (settle scenarios,
    // HostTimeProbe): neither is the tick's work.
    std::chrono::nanoseconds busCpu{0};
    std::chrono::nanoseconds hostHeld{0};
    // The tick's own processor time as the guest saw it run the thread
    // outside those writes (HostTimeProbe's samples, to a period or two).
    std::chrono::nanoseconds ownSampled{0};
    long waits = 0;
    long preemptions = 0;
    long faults = 0;
    // Where the tick waited for a lock another thread held, as the lock
    // noted it (WaitSite; nullptr: at no lock that names itself), and how
    // often it did.
    const char* waitSite = nullptr;
    unsigned sitedWaits = 0;
    // The processor the tick woke on, and the one it published on (where
    // its thread went to sleep for the next tick, whose timer fires there).
    int cpu = -1;
    int cpuEnd = -1;
    std::array<float, JOINTS> joints{};
};

// The time the calling thread has spent in its writes to the emulated bus so
// far (BusTimingBackend, the settle scenarios' socket seam).
thread_local std::chrono::nanoseconds t_BusWriteTime{0};
// The same in processor time.
thread_local std::chrono::nanoseconds t_BusWriteCpu{0};

std::chrono::nanoseconds ThreadCpuTime() noexcept
{
    timespec time{};
    if (::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &time) != 0)
        return std::chrono::nanoseconds(0);
    return std::chrono::seconds(time.tv_sec) + std::chrono::nanoseconds(time.tv_nsec);
}

// The cycle thread's writes to the emulated bus, each from its start to its
// end on the monotonic clock, in a buffer allocated beforehand (a full one
// keeps no more): a spell the host held the processor that ended within a
// write is the bus's time, not the tick's. The cycle's thread appends;
// read after the recording.
class CycleBusWrites {
public:
    struct Span {
        std::chrono::steady_clock::time_point from;
        std::chrono::steady_clock::time_point to;
    };
    static void Reserve(std::size_t capacity)
    {
        Spans().assign(capacity, Span{});
        Count().store(0);
    }
    // Whether the calling thread's writes are recorded (the cycle's, once it woke).
    static void RecordHere() noexcept { t_Recorded = true; }
    static void Add(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) noexcept
    {
        if (!t_Recorded)
            return;
        const std::size_t at = Count().load(std::memory_order_relaxed);
        if (at >= Spans().size())
            return;
        Spans()[at] = Span{from, to};
        Count().store(at + 1, std::memory_order_release);
    }
    // After the recording: whether `at` fell within one of them.
    static bool Within(std::chrono::steady_clock::time_point at)
    {
        const std::size_t count = Count().load(std::memory_order_acquire);
        const auto end = Spans().begin() + static_cast<std::ptrdiff_t>(count);
        const auto next = std::upper_bound(Spans().begin(), end, at,
                                           [](auto time, const Span& span) { return time < span.from; });
        return next != Spans().begin() && at <= std::prev(next)->to;
    }

private:
    static std::vector<Span>& Spans()
    {
        static std::vector<Span> spans;
        return spans;
    }
    static std::atomic<std::size_t>& Count()
    {
        static std::atomic<std::size_t> count{0};
        return count;
    }
    static inline thread_local bool t_Recorded = false;
};

// What the calling thread has used so far: its processor time, its time in
// writes to the emulated bus, the times it gave up the processor (voluntary
// context switches) and was taken off it (involuntary ones), and its page
// faults. Neither allocates nor blocks.
struct ThreadUsage {
    std::chrono::nanoseconds cpu{0};
    std::chrono::nanoseconds busWrite{0};
    std::chrono::nanoseconds busCpu{0};
    long waits = 0;
    long preemptions = 0;
    long faults = 0;

    static ThreadUsage Now() noexcept
    {
        ThreadUsage usage;
        usage.busWrite = t_BusWriteTime;
        usage.busCpu = t_BusWriteCpu;
        usage.cpu = ThreadCpuTime();
        rusage counts{};
        if (::getrusage(RUSAGE_THREAD, &counts) == 0) {
            usage.waits = counts.ru_nvcsw;
            usage.preemptions = counts.ru_nivcsw;
            usage.faults = counts.ru_minflt + counts.ru_majflt;
        }
        return usage;
    }
};

// The cycle's own stamps of its publications. Installed as the master's cycle
// observer, it keeps, while recording, every publication with the time the
// cycle published it and its set-point, in a ring allocated beforehand (the
// cycle's side neither allocates, locks nor does I/O), and the timer's
// lateness: how long after it could have run a tick the timer woke, from the
// later of the tick's due time and the previous publication (a tick that ran
// long is the cycle's own delay, not the timer's). Read after Stop.
class PublicationRing final : public Velkor::CycleObserver {
public:
    explicit PublicationRing(std::size_t capacity) : m_Samples(capacity) {}
    PublicationRing(const PublicationRing&) = delete;
    PublicationRing& operator=(const PublicationRing&) = delete;

    // Records from the next wake-up and publication on.
    void Start() { m_Recording.store(true, std::memory_order_release); }
    // Ends the recording; returns the publications recorded, in order.
    std::vector<Sample> Stop()
    {
        m_Recording.store(false, std::memory_order_release);
        const std::size_t count = m_Count.load(std::memory_order_acquire);
        return {m_Samples.begin(), m_Samples.begin() + static_cast<std::ptrdiff_t>(count)};
    }
    // After Stop: the timer's longest lateness while recording, and the
    // publications the full ring could not keep.
    std::chrono::nanoseconds TimerLateMax() const { return std::chrono::nanoseconds(m_TimerLateMax.load()); }
    long Dropped() const { return m_Dropped.load(); }
    // The cycle's thread, once it woke with the ring installed (0 before).
    pid_t CycleThread() const { return m_CycleThread.load(std::memory_order_acquire); }

    void OnTimerWake(Clock::time_point due, Clock::time_point woke) noexcept override
    {
        const Clock::time_point possible = std::max(due, m_LastPublished);
        const std::int64_t late = std::max<std::int64_t>(0, (woke - possible).count());
        m_PendingLate = std::chrono::nanoseconds(late);
        m_PendingWoke = woke;
        m_PendingCpu = ::sched_getcpu();
        if (m_CycleThread.load(std::memory_order_relaxed) == 0) {
            m_CycleThread.store(::gettid(), std::memory_order_release);
            CycleBusWrites::RecordHere();
        }
        m_PendingUsage = ThreadUsage::Now();
        Velkor::WaitSite::Take(); // from this tick's wake-up on
        m_WokeSeen = true;
        if (m_Recording.load(std::memory_order_acquire) && late > m_TimerLateMax.load(std::memory_order_relaxed))
            m_TimerLateMax.store(late, std::memory_order_relaxed);
    }

    void OnPublished(std::uint64_t publication, const DataTypes::RobotState& state) noexcept override
    {
        m_LastPublished = Clock::now();
        // Timed from the wake-up of this publication's own tick only: one
        // that came before its observer has none.
        const bool timed = std::exchange(m_WokeSeen, false) && m_PendingWoke <= m_LastPublished;
        if (!m_Recording.load(std::memory_order_acquire))
            return;
        const ThreadUsage usage = ThreadUsage::Now();
        unsigned sitedWaits = 0;
        const char* const waitSite = Velkor::WaitSite::Take(&sitedWaits);
        const std::size_t count = m_Count.load(std::memory_order_relaxed);
        if (count == m_Samples.size()) {
            m_Dropped.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        Sample& sample = m_Samples[count];
        sample.publication = publication;
        sample.seen = m_LastPublished;
        sample.cpuEnd = ::sched_getcpu();
        sample.timed = timed;
        if (timed) {
            sample.timerLate = m_PendingLate;
            sample.tick = m_LastPublished - m_PendingWoke;
            sample.cpu = m_PendingCpu;
            sample.tickCpu = usage.cpu - m_PendingUsage.cpu;
            sample.busWrite = usage.busWrite - m_PendingUsage.busWrite;
            sample.busCpu = usage.busCpu - m_PendingUsage.busCpu;
            sample.waits = usage.waits - m_PendingUsage.waits;
            sample.preemptions = usage.preemptions - m_PendingUsage.preemptions;
            sample.faults = usage.faults - m_PendingUsage.faults;
            sample.waitSite = waitSite;
            sample.sitedWaits = sitedWaits;
        }
        std::copy_n(state.jointsSetPoint.begin(), JOINTS, sample.joints.begin());
        m_Count.store(count + 1, std::memory_order_release);
    }

private:
    std::vector<Sample> m_Samples;
    std::atomic<std::size_t> m_Count{0};
    std::atomic<bool> m_Recording{false};
    std::atomic<std::int64_t> m_TimerLateMax{0};
    std::atomic<long> m_Dropped{0};
    std::atomic<pid_t> m_CycleThread{0};
    // The cycle's thread only.
    Clock::time_point m_LastPublished{};
    std::chrono::nanoseconds m_PendingLate{0};
    Clock::time_point m_PendingWoke{};
    bool m_WokeSeen = false;
    int m_PendingCpu = -1;
    ThreadUsage m_PendingUsage;
};

// The ring installed on the master for one recording; removed again at the
// end (after the cycle's next publication, so that no call is under way).
class CycleRecording {
public:
    CycleRecording(RobotMaster& master, PublicationRing& ring) : m_Master(master), m_Ring(ring)
    {
        m_Master.SetCycleObserver(&m_Ring);
        m_Ring.Start();
    }
    ~CycleRecording()
    {
        m_Master.SetCycleObserver(nullptr);
        DataTypes::RobotState state;
        const std::uint64_t seen = m_Master.UpdateRobotState(state);
        const auto end = std::chrono::steady_clock::now() + 1s;
        while (m_Master.WaitForNewRobotState(seen) <= seen && std::chrono::steady_clock::now() < end) {
        }
    }
    CycleRecording(const CycleRecording&) = delete;
    CycleRecording& operator=(const CycleRecording&) = delete;

private:
    RobotMaster& m_Master;
    PublicationRing& m_Ring;
};

// cyclictest (rt-tests) beside a run: one thread at SCHED_FIFO priority 1,
// the cycle timer's, woken every period on the monotonic clock until
// stopped. Not started where cyclictest is not installed.
class CyclicTest {
public:
    // Whether cyclictest is on the PATH.
    static bool Installed()
    {
        const char* path = std::getenv("PATH");
        std::stringstream folders(path != nullptr ? path : "/usr/bin:/bin");
        std::string folder;
        while (std::getline(folders, folder, ':'))
            if (!folder.empty() && ::access((fs::path(folder) / "cyclictest").c_str(), X_OK) == 0)
                return true;
        return false;
    }

    explicit CyclicTest(int periodMs)
    {
        if (!Installed())
            return;
        int output[2];
        if (::pipe2(output, O_CLOEXEC) != 0)
            return;
        const std::string interval = std::to_string(periodMs * 1000);
        const char* const argv[] = {"cyclictest", "-q", "-p", "1", "-t", "1", "-i", interval.c_str(),
                                    "--default-system", nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        if (::posix_spawnp(&m_Pid, "cyclictest", &actions, nullptr, const_cast<char* const*>(argv), environ) != 0)
            m_Pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(output[1]);
        if (m_Pid > 0)
            m_Output = output[0];
        else
            ::close(output[0]);
    }
    ~CyclicTest() { Stop(); }
    CyclicTest(const CyclicTest&) = delete;
    CyclicTest& operator=(const CyclicTest&) = delete;

    // Stops it and returns its longest wake-up latency in milliseconds; -1
    // when it did not run or reported none.
    double Stop()
    {
        if (m_Pid <= 0)
            return -1.0;
        ::kill(m_Pid, SIGINT);
        std::string text;
        char buffer[512];
        for (ssize_t got; (got = ::read(m_Output, buffer, sizeof buffer)) != 0;) {
            if (got > 0)
                text.append(buffer, static_cast<std::size_t>(got));
            else if (errno != EINTR)
                break;
        }
        ::close(m_Output);
        int status = 0;
        ::waitpid(m_Pid, &status, 0);
        m_Pid = -1;
        // "T: 0 (...) P: 1 I:4000 C: ... Min: ... Act: ... Avg: ... Max: 123" (microseconds)
        const std::size_t at = text.rfind("Max:");
        return at == std::string::npos ? -1.0 : std::atof(text.c_str() + at + 4) / 1000.0;
    }

private:
    pid_t m_Pid = -1;
    int m_Output = -1;
};

// A thread on each processor the process may run on (taskset), at the
// cycle timer's priority (SCHED_FIFO 1, where granted), woken every period
// on the monotonic clock, as the timer is, recording each wake-up 1 ms or
// more late (into room allocated beforehand). Read after Stop.
class Waker {
public:
    static constexpr auto LATE = std::chrono::milliseconds(1);
    struct Late {
        std::chrono::steady_clock::time_point due;
        std::chrono::steady_clock::time_point woke;
    };

    explicit Waker(int periodMs) : m_Period(std::chrono::milliseconds(periodMs))
    {
        // Only the processors the cycle's thread may run on: a waker beside
        // them tells nothing of it (and would load another's processors).
        cpu_set_t allowed;
        CPU_ZERO(&allowed);
        if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0)
            for (int cpu = 0; cpu < static_cast<int>(std::thread::hardware_concurrency()); ++cpu)
                CPU_SET(cpu, &allowed);
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
            if (CPU_ISSET(cpu, &allowed))
                m_Cpus.emplace_back().cpu = cpu;
        for (PerCpu& per : m_Cpus) {
            per.lates.resize(4096);
            per.thread = std::thread([this, &per] { Run(per); });
        }
    }
    ~Waker() { Stop(); }
    Waker(const Waker&) = delete;
    Waker& operator=(const Waker&) = delete;

    void Stop()
    {
        m_Stop.store(true);
        for (PerCpu& per : m_Cpus)
            if (per.thread.joinable())
                per.thread.join();
    }
    // After Stop: whether the waker on `slept` or on `woke` woke late
    // within [from, to] (its lateness overlapping the interval): the
    // processors a thread of ours was on in it, the one it went to sleep on
    // (where its timer fires) and the one it woke on (any, when unknown).
    bool LateIn(int slept, int woke, std::chrono::steady_clock::time_point from,
                std::chrono::steady_clock::time_point to) const
    {
        return std::any_of(m_Cpus.begin(), m_Cpus.end(), [&](const PerCpu& per) {
            return (slept < 0 || woke < 0 || per.cpu == slept || per.cpu == woke) && LateOn(per, from, to);
        });
    }
    // After Stop: "cpu:late_ms" for each processor whose waker woke late
    // within [from, to], its longest lateness there (for the trace).
    std::string LatesIn(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) const
    {
        std::string text;
        for (const PerCpu& per : m_Cpus) {
            std::chrono::steady_clock::duration longest{};
            for (std::size_t n = 0; n < std::min(per.count, per.lates.size()); ++n)
                if (per.lates[n].due < to && per.lates[n].woke > from)
                    longest = std::max(longest, per.lates[n].woke - per.lates[n].due);
            if (longest > std::chrono::steady_clock::duration::zero())
                text += " " + std::to_string(per.cpu) + ":" +
                        std::to_string(std::chrono::duration<double, std::milli>(longest).count());
        }
        return text.empty() ? " none" : text;
    }
    // After Stop: whether the wakers on every processor woke late within
    // [from, to]: the whole machine was held (the host, on a virtual one).
    bool AllLateIn(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) const
    {
        return std::all_of(m_Cpus.begin(), m_Cpus.end(), [&](const PerCpu& per) { return LateOn(per, from, to); });
    }
    // After Stop: the share of wake-ups 1 ms or more late, and whether every
    // waker ran at real-time priority.
    double LateRate() const
    {
        long wakes = 0;
        long lates = 0;
        for (const PerCpu& per : m_Cpus) {
            wakes += per.wakes;
            lates += static_cast<long>(per.count);
        }
        return wakes > 0 ? static_cast<double>(lates) / static_cast<double>(wakes) : 0.0;
    }
    bool RealTime() const
    {
        return std::all_of(m_Cpus.begin(), m_Cpus.end(), [](const PerCpu& per) { return per.realTime; });
    }

private:
    struct PerCpu {
        int cpu = -1;
        std::thread thread;
        std::vector<Late> lates;
        std::size_t count = 0;
        long wakes = 0;
        bool realTime = false;
    };

    static bool LateOn(const PerCpu& per, std::chrono::steady_clock::time_point from,
                       std::chrono::steady_clock::time_point to)
    {
        for (std::size_t n = 0; n < std::min(per.count, per.lates.size()); ++n)
            if (per.lates[n].due < to && per.lates[n].woke > from)
                return true;
        return false;
    }

    void Run(PerCpu& per)
    {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(per.cpu, &set);
        ::pthread_setaffinity_np(::pthread_self(), sizeof set, &set);
        const sched_param priority{1};
        per.realTime = ::pthread_setschedparam(::pthread_self(), SCHED_FIFO, &priority) == 0;
        auto due = std::chrono::steady_clock::now() + m_Period;
        while (!m_Stop.load(std::memory_order_relaxed)) {
            const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(due.time_since_epoch()).count();
            timespec at{static_cast<time_t>(nanos / 1000000000), static_cast<long>(nanos % 1000000000)};
            while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
            }
            const auto woke = std::chrono::steady_clock::now();
            ++per.wakes;
            if (woke - due >= LATE) {
                if (per.count < per.lates.size())
                    per.lates[per.count] = {due, woke};
                ++per.count;
            }
            due += m_Period;
            if (due < woke)
                due = woke + m_Period; // not a burst after a long stall
        }
    }

    const std::chrono::steady_clock::duration m_Period;
    std::vector<PerCpu> m_Cpus;
    std::atomic<bool> m_Stop{false};
};

// The file CYCLE_CONTINUITY_TRACE names, appended to (null without it).
std::FILE* TraceFile()
{
    static std::FILE* const file = [] {
        const char* path = std::getenv("CYCLE_CONTINUITY_TRACE");
        return path != nullptr && *path != '\0' ? std::fopen(path, "a") : nullptr;
    }();
    return file;
}

double Ms(std::chrono::nanoseconds time) { return std::chrono::duration<double, std::milli>(time).count(); }

struct Figures {
    double gapMaxCycles = 0.0;
    // The timer's lateness for the tick that ended the longest gap, and the
    // time that tick took from its wake-up to its publication.
    double gapMaxTimerLateMs = 0.0;
    double gapMaxTickMs = 0.0;
    long gapsOver = 0;
    long frozen = 0;
    double acc1 = 0.0;
    double acc5 = 0.0;
    long unseen = 0;
    long moving = 0;
    // Gaps over 1.5 cycles with a late wake-up of the waker on their
    // processor, and gaps over 2 cycles without one.
    long gapsWakerLate = 0;
    long over2Unexplained = 0;
    // Gaps over 2 cycles in which the wakers on all the processors woke late.
    long over2AllLate = 0;
    // Ticks the timer woke for 1 ms or more late, of all.
    double lateRate = 0.0;
};

Figures Evaluate(const std::vector<Sample>& samples, int cycleMs, const std::array<double, JOINTS>& accLimit,
                 const Waker& waker)
{
    Figures figures;
    if (TraceFile() != nullptr)
        std::fprintf(TraceFile(), "run: %zu publications at %d ms\n", samples.size(), cycleMs);
    long late = 0;
    for (const Sample& sample : samples)
        late += sample.timerLate >= Waker::LATE ? 1 : 0;
    figures.lateRate = samples.empty() ? 0.0 : static_cast<double>(late) / static_cast<double>(samples.size());
    const double dt = cycleMs / 1000.0;
    const double slowest = *std::min_element(accLimit.begin(), accLimit.end());
    // A step below this is what leaving or reaching rest gives.
    const double restStep = 2.0 * slowest * dt * dt;
    // Runs of samples one publication apart are judged on their own.
    std::size_t begin = 0;
    while (begin < samples.size()) {
        std::size_t end = begin + 1;
        while (end < samples.size() && samples[end].publication == samples[end - 1].publication + 1) {
            const double gap = std::chrono::duration<double>(samples[end].seen - samples[end - 1].seen).count() / dt;
            if (gap > figures.gapMaxCycles) {
                figures.gapMaxCycles = gap;
                figures.gapMaxTimerLateMs = std::chrono::duration<double, std::milli>(samples[end].timerLate).count();
                figures.gapMaxTickMs = std::chrono::duration<double, std::milli>(samples[end].tick).count();
            }
            figures.gapsOver += gap > 1.5 ? 1 : 0;
            if (gap > 1.5) {
                const Sample& before = samples[end - 1];
                const Sample& after = samples[end];
                const bool wakerLate = waker.LateIn(before.cpuEnd, after.cpu, before.seen, after.seen);
                figures.gapsWakerLate += wakerLate ? 1 : 0;
                figures.over2Unexplained += gap > 2.0 && !wakerLate ? 1 : 0;
                const bool allLate = gap > 2.0 && waker.AllLateIn(before.seen, after.seen);
                figures.over2AllLate += allLate ? 1 : 0;
                if (gap > 2.0 && TraceFile() != nullptr)
                    std::fprintf(TraceFile(),
                                 "gap %.2f ms at publication %llu: cpu %d->%d, timer late %.2f ms, tick %.2f ms "
                                 "(cpu %.2f, bus %.2f, waits %ld, preempted %ld); waker late on%s%s%s\n",
                                 gap * cycleMs, static_cast<unsigned long long>(after.publication), before.cpuEnd,
                                 after.cpu, Ms(after.timerLate), Ms(after.tick), Ms(after.tickCpu), Ms(after.busWrite),
                                 after.waits, after.preemptions, waker.LatesIn(before.seen, after.seen).c_str(),
                                 allLate ? " (all)" : "", wakerLate ? "" : " UNEXPLAINED");
            }
            ++end;
        }
        if (end < samples.size())
            figures.unseen += static_cast<long>(samples[end].publication - samples[end - 1].publication - 1);

        const std::size_t count = end - begin;
        std::vector<std::array<double, JOINTS>> velocity(count);
        std::vector<double> step(count, 0.0);
        for (std::size_t n = 1; n < count; ++n)
            for (std::size_t j = 0; j < JOINTS; ++j) {
                const double delta =
                    static_cast<double>(samples[begin + n].joints[j]) - samples[begin + n - 1].joints[j];
                velocity[n][j] = delta / dt;
                step[n] = std::max(step[n], std::fabs(delta));
            }
        for (std::size_t n = 1; n < count; ++n) {
            figures.moving += step[n] > 0.0 ? 1 : 0;
            for (std::size_t j = 0; j < JOINTS; ++j) {
                if (n >= 2)
                    figures.acc1 =
                        std::max(figures.acc1, std::fabs(velocity[n][j] - velocity[n - 1][j]) / dt / accLimit[j]);
                if (n >= 6)
                    figures.acc5 = std::max(figures.acc5,
                                            std::fabs(velocity[n][j] - velocity[n - 5][j]) / (5 * dt) / accLimit[j]);
            }
        }
        // A standing run [first, last] between moving steps is a freeze.
        for (std::size_t n = 2; n + 1 < count;) {
            if (step[n] != 0.0 || step[n - 1] <= restStep) {
                ++n;
                continue;
            }
            std::size_t last = n;
            while (last + 1 < count && step[last + 1] == 0.0)
                ++last;
            if (last + 1 < count && step[last + 1] > restStep)
                figures.frozen += static_cast<long>(last - n + 1);
            n = last + 1;
        }
        begin = end;
    }
    return figures;
}

// What a recording saw beside the figures: the timer's longest lateness,
// cyclictest's longest latency (ms; -1 without cyclictest) and the
// publications recorded and dropped.
struct Recorded {
    double timerLateMaxMs = 0.0;
    double cyclicTestMaxMs = -1.0;
    long publications = 0;
    long dropped = 0;
    double wakerLateRate = 0.0;
    bool wakerRealTime = false;
};

// One line of the table printed after the runs.
struct TableRow {
    int scenario = 0;
    int cycleMs = 0;
    std::string failure;
    Figures figures;
    Recorded recorded;
};
std::vector<TableRow>& Table()
{
    static std::vector<TableRow> rows;
    return rows;
}

// Skips the run with `failure` when there is one; else reports the figures
// of the gaps between publications that every scenario has. False when skipped.
bool ReportGaps(benchmark::State& state, Scenario scenario, int cycleMs, const std::string& failure,
                const Figures& figures, const Recorded& recorded)
{
    Table().push_back({scenario, cycleMs, failure, figures, recorded});
    if (!failure.empty()) {
        state.SkipWithError(failure.c_str());
        return false;
    }
    state.counters["gap_max_cycles"] = figures.gapMaxCycles;
    state.counters["gap_max_ms"] = figures.gapMaxCycles * cycleMs;
    state.counters["gap_max_timer_late_ms"] = figures.gapMaxTimerLateMs;
    state.counters["gap_max_tick_ms"] = figures.gapMaxTickMs;
    state.counters["timer_late_max_ms"] = recorded.timerLateMaxMs;
    state.counters["cyclictest_max_ms"] = recorded.cyclicTestMaxMs;
    state.counters["gaps_over_1_5"] = static_cast<double>(figures.gapsOver);
    state.counters["gaps_over_1_5_waker_late"] = static_cast<double>(figures.gapsWakerLate);
    state.counters["gaps_over_2_unexplained"] = static_cast<double>(figures.over2Unexplained);
    state.counters["gaps_over_2_all_late"] = static_cast<double>(figures.over2AllLate);
    state.counters["late_rate_ours"] = figures.lateRate;
    state.counters["late_rate_waker"] = recorded.wakerLateRate;
    state.counters["waker_realtime"] = recorded.wakerRealTime ? 1 : 0;
    state.counters["publications"] = static_cast<double>(recorded.publications);
    // Publications not judged: missing from the recording, or dropped by a full ring.
    state.counters["unseen"] = static_cast<double>(figures.unseen + recorded.dropped);
    return true;
}

std::string Frame(long counter, const std::string& text)
{
    return "CRISTART " + std::to_string(counter) + " " + text + " CRIEND";
}

// Sends the request and reads lines until one holds `answer`; false on time-out.
bool Request(VelkorTest::LoopbackClient& client, long counter, const std::string& text, const std::string& answer)
{
    if (!client.Send(Frame(counter, text)))
        return false;
    const auto end = std::chrono::steady_clock::now() + 1s;
    while (std::chrono::steady_clock::now() < end) {
        const auto line = client.ReadLine(100ms);
        if (line && line->find(answer) != std::string::npos)
            return true;
    }
    return false;
}

// ---- settle waits of the PLC operations on a CAN bus ----

// PLC interface inputs of the settle scenarios: the I/O module's first two
// inputs (entries 20 and 21 on both buses).
constexpr int PLC_ENABLE_INPUT = 20;
constexpr int PLC_REFERENCE_INPUT = 21;
// Where the arm stands (degrees): the demo project's home position.
constexpr std::array<double, JOINTS> POSTURE{0, 20, 10, 0, 60, 0};
// The demo robot's KelmCAN modules: six axes (identifier, gear scale) and the
// demo project's I/O module.
constexpr std::array<std::pair<int, double>, JOINTS> KELM_AXES{
    {{16, 101.5}, {32, -101.5}, {48, 80}, {64, -50}, {80, 50}, {96, -40}}};
constexpr int KELM_IO_MODULE = 128;
// The CANopen drives are nodes 1 to 6 (gear scale 1000, zero 500) and one I/O node.
constexpr int CANOPEN_IO_NODE = 0x20;

// The server messages of the operations, with the time each was set.
class MessageLog {
public:
    void Add(const std::string& text)
    {
        const std::lock_guard lock(m_Mutex);
        m_Messages.emplace_back(text, std::chrono::steady_clock::now());
    }
    // Whether `text` was set since `since`.
    bool Seen(const std::string& text, std::chrono::steady_clock::time_point since)
    {
        const std::lock_guard lock(m_Mutex);
        return std::any_of(m_Messages.begin(), m_Messages.end(),
                           [&](const auto& entry) { return entry.first == text && entry.second >= since; });
    }

private:
    std::mutex m_Mutex;
    std::vector<std::pair<std::string, std::chrono::steady_clock::time_point>> m_Messages;
};

// The bus side of a settle scenario: the modules or drives that answer the
// controller, and the I/O module whose inputs the PLC drives.
struct SettleBus {
    std::function<void(std::uint8_t)> setInputs;
    // Every robot joint has been referenced by the bus since the operation began.
    std::function<bool()> allReferenced;
    // The longest interval between two cycles' exchanges on the bus (SYNCs,
    // set-point frames) that ended since the last call.
    std::function<std::chrono::steady_clock::duration()> takeLongestBusInterval;
    std::function<void()> stop;
    int ioModule = 0;
};

// Waits until `done` holds, at most `limit`; false on time-out.
bool AwaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Waits for `count` further publications of the master (at most 5 s).
void AwaitPublications(RobotMaster& master, int count)
{
    DataTypes::RobotState state;
    std::uint64_t seen = master.UpdateRobotState(state);
    const std::uint64_t until = seen + static_cast<std::uint64_t>(count);
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (seen < until && std::chrono::steady_clock::now() < end)
        seen = std::max(seen, master.WaitForNewRobotState(seen));
}

// Builds the robot of the scenario, connects its bus with the I/O node
// `ioNode` and starts the main loop's part beside it (the cycle's notices and
// its requests to disconnect): the returned thread. `failure` says what
// went wrong; the thread is empty then.
std::jthread StartMasterOnBus(std::shared_ptr<RobotMaster>& master, int ioNode, std::string& failure)
{
    StateSingleton& shared = Velkor::StateSingleton::m_Instance;
    master = std::make_shared<RobotMaster>(0, false);
    master->Init(ROBOT, ROBOT, std::string(ROBOT) + "/" + ROBOT + ".xml");
    if (shared.m_OperationMode.load() == Velkor::operationMode::SeriousFail) {
        failure = "robot not initialised: " + shared.GetSeriousFailReason();
        return {};
    }
    master->InitDIOModule(ioNode);
    master->FinishInit();
    master->m_protocol->Connect();
    if (!master->m_protocol->GetConnectionStatus())
        failure = "the bus does not connect";
    return std::jthread([&master](std::stop_token stop) {
        while (!stop.stop_requested()) {
            Velkor::CycleNotices::Deliver();
            master->ServeDisconnectRequest();
            std::this_thread::sleep_for(25ms);
        }
    });
}

// One operation's window in the recording and what the publications did in it.
struct Hold {
    std::chrono::steady_clock::time_point from;
    std::chrono::steady_clock::time_point to;
    double gapMaxMs = 0.0; // longest interval between two publications
    double heldMs = 0.0;   // time the publications fell behind the cycle in all
    double busGapMs = 0.0; // longest interval between two cycles' exchanges on the bus
    double tickMaxMs = 0.0; // longest tick's own time (wake-up to publication)
    // That tick's processor time, its time in writes to the emulated bus,
    // its waits, preemptions and page faults; the longest processor time of
    // any tick in the window, and the longest time of any tick outside its
    // writes to the emulated bus.
    double tickMaxCpuMs = 0.0;
    double tickMaxBusMs = 0.0;
    long tickMaxWaits = 0;
    long tickMaxPreemptions = 0;
    long tickMaxFaults = 0;
    double tickCpuMaxMs = 0.0;
    double tickOwnMaxMs = 0.0;
    // The longest processor time of any tick in the window less the time
    // the host held its processor (HostTimeProbe): the tick's own work.
    double tickCpuOursMaxMs = 0.0;
    // Whether the waker was late during the longest tick, and the ticks
    // over 1 ms during which it was not (the controller's own).
    bool tickMaxWakerLate = false;
    long ticksOver1Unexplained = 0;
};

// Gives each tick, from the probe's recording of the cycle's thread, the
// time the host held its processor while it ran outside its writes to the
// emulated bus (whose processor time the tick counts apart): the spells that
// ended within it and within none of the writes (a spell ends at the first
// sample of the thread's task clock the guest could take again, and the
// thread ran the tick meanwhile); and its own processor time: a probe's
// period for each sample within it and within none of the writes.
void AttributeHostTime(std::vector<Sample>& samples, const HostTimeProbe::Recording& recording)
{
    auto spell = recording.spells.begin();
    auto taken = recording.samples.begin();
    for (Sample& sample : samples) {
        if (!sample.timed)
            continue;
        const auto woke = sample.seen - sample.tick;
        while (spell != recording.spells.end() && spell->at <= woke)
            ++spell;
        for (; spell != recording.spells.end() && spell->at <= sample.seen; ++spell)
            if (!CycleBusWrites::Within(spell->at))
                sample.hostHeld += spell->held;
        while (taken != recording.samples.end() && *taken <= woke)
            ++taken;
        for (; taken != recording.samples.end() && *taken <= sample.seen; ++taken)
            if (!CycleBusWrites::Within(*taken))
                sample.ownSampled += HostTimeProbe::PERIOD;
    }
}

// Whether the waker was late on a processor of the tick while it ran.
bool WakerLateInTick(const Waker& waker, const Sample& sample)
{
    return waker.LateIn(sample.cpu, sample.cpuEnd, sample.seen - sample.tick, sample.seen);
}

// A tick held by a wait: over 2 ms on the wall clock, under 0.5 ms of its
// own processor time, while the waker was on time on its processors. The
// machine did not keep it off the processor: the cycle waited for something
// another thread held.
bool HeldByWait(const Sample& sample, bool wakerLate)
{
    return sample.timed && !wakerLate && sample.tick > std::chrono::milliseconds(2) &&
           sample.tickCpu < std::chrono::microseconds(500);
}

// The ticks of a recording held by a wait (HeldByWait), and of them those
// that gave up the processor themselves (a voluntary context switch: a lock,
// a blocking call) rather than being taken off it; each with a line in the
// trace file (CYCLE_CONTINUITY_TRACE) naming where it waited, if a lock
// noted it.
struct HeldTicks {
    long held = 0;
    long waited = 0;
};

HeldTicks CountHeldByWait(const std::vector<Sample>& samples, const Waker& waker)
{
    HeldTicks ticks;
    for (const Sample& sample : samples) {
        if (!HeldByWait(sample, WakerLateInTick(waker, sample)))
            continue;
        ++ticks.held;
        ticks.waited += sample.waits > 0 ? 1 : 0;
        if (TraceFile() != nullptr)
            std::fprintf(TraceFile(),
                         "tick held by a wait: %.2f ms, processor time %.2f ms, bus writes %.2f ms, waits %ld (%u at "
                         "%s), preempted %ld\n",
                         Ms(sample.tick), Ms(sample.tickCpu), Ms(sample.busWrite), sample.waits, sample.sitedWaits,
                         sample.waitSite != nullptr ? sample.waitSite : "no lock that names itself",
                         sample.preemptions);
    }
    return ticks;
}

// The ticks outside every operation's window.
struct Idle {
    double tickMaxMs = 0.0;
    double tickMaxAtS = 0.0; // from the first window's start
    long ticksOver1Ms = 0;
    long ticksOver1Unexplained = 0;
    double tickCpuMaxMs = 0.0; // the longest processor time of any of them
    double tickCpuOursMaxMs = 0.0; // the same less the time the host held its processor
};

Idle MeasureIdle(const std::vector<Sample>& samples, const std::array<Hold, 3>& holds, const Waker& waker)
{
    Idle idle;
    for (const Sample& sample : samples) {
        const bool inside = std::any_of(holds.begin(), holds.end(), [&](const Hold& hold) {
            return sample.seen > hold.from && sample.seen <= hold.to;
        });
        if (inside || !sample.timed)
            continue;
        const double tickMs = std::chrono::duration<double, std::milli>(sample.tick).count();
        idle.tickCpuMaxMs = std::max(idle.tickCpuMaxMs, Ms(sample.tickCpu));
        idle.tickCpuOursMaxMs = std::max(idle.tickCpuOursMaxMs, Ms(sample.ownSampled));
        if (tickMs > 1.0) {
            ++idle.ticksOver1Ms;
            idle.ticksOver1Unexplained += WakerLateInTick(waker, sample) ? 0 : 1;
        }
        if (tickMs > idle.tickMaxMs) {
            idle.tickMaxMs = tickMs;
            idle.tickMaxAtS = std::chrono::duration<double>(sample.seen - holds[0].from).count();
        }
    }
    return idle;
}

// A failure when a tick took longer than the whole recording `run` (its
// wake-up was not its own); empty otherwise.
std::string TickLongerThanRun(const std::vector<Sample>& samples, std::chrono::steady_clock::duration run)
{
    for (const Sample& sample : samples)
        if (sample.tick > run)
            return "a tick of " + std::to_string(Ms(sample.tick)) + " ms in a run of " +
                   std::to_string(Ms(std::chrono::duration_cast<std::chrono::nanoseconds>(run))) + " ms";
    return {};
}

void MeasureHold(const std::vector<Sample>& samples, int cycleMs, const Waker& waker, Hold& hold)
{
    for (std::size_t n = 1; n < samples.size(); ++n) {
        if (samples[n].seen <= hold.from || samples[n].seen > hold.to)
            continue;
        const Sample& sample = samples[n];
        const double gapMs = std::chrono::duration<double, std::milli>(samples[n].seen - samples[n - 1].seen).count();
        const double due = static_cast<double>(samples[n].publication - samples[n - 1].publication) * cycleMs;
        hold.gapMaxMs = std::max(hold.gapMaxMs, gapMs);
        if (gapMs > 1.5 * due)
            hold.heldMs += gapMs - due;
        if (!sample.timed)
            continue;
        const double tickMs = std::chrono::duration<double, std::milli>(sample.tick).count();
        const double cpuMs = std::chrono::duration<double, std::milli>(sample.tickCpu).count();
        const double busMs = std::chrono::duration<double, std::milli>(sample.busWrite).count();
        const double hostMs = Ms(sample.hostHeld);
        hold.tickCpuMaxMs = std::max(hold.tickCpuMaxMs, cpuMs);
        hold.tickOwnMaxMs = std::max(hold.tickOwnMaxMs, tickMs - busMs);
        hold.tickCpuOursMaxMs = std::max(hold.tickCpuOursMaxMs, Ms(sample.ownSampled));
        if ((tickMs > 1.0 || cpuMs > 0.5) && TraceFile() != nullptr)
            std::fprintf(TraceFile(),
                         "tick %.2f ms at publication %llu (woke at %.6f s, monotonic clock): cpu %d->%d, "
                         "processor time %.2f (in bus writes %.2f, host held outside them %.2f, own as sampled "
                         "%.2f), bus writes %.2f, waits %ld (at %s), preempted %ld, faults %ld; waker late on%s\n",
                         tickMs, static_cast<unsigned long long>(sample.publication),
                         std::chrono::duration<double>((sample.seen - sample.tick).time_since_epoch()).count(),
                         sample.cpu, sample.cpuEnd, cpuMs, Ms(sample.busCpu), hostMs, Ms(sample.ownSampled),
                         busMs, sample.waits, sample.waitSite != nullptr ? sample.waitSite : "-",
                         sample.preemptions, sample.faults,
                         waker.LatesIn(sample.seen - sample.tick, sample.seen).c_str());
        const bool wakerLate = WakerLateInTick(waker, sample);
        hold.ticksOver1Unexplained += tickMs > 1.0 && !wakerLate ? 1 : 0;
        if (tickMs > hold.tickMaxMs) {
            hold.tickMaxMs = tickMs;
            hold.tickMaxCpuMs = cpuMs;
            hold.tickMaxBusMs = busMs;
            hold.tickMaxWaits = sample.waits;
            hold.tickMaxPreemptions = sample.preemptions;
            hold.tickMaxFaults = sample.faults;
            hold.tickMaxWakerLate = wakerLate;
        }
    }
}

// The socket seam of the settle scenarios, timing each write on the writing
// thread (t_BusWriteTime): the part of a tick that is the emulated bus's, a
// send on a Unix socket, not the controller's. The bus side looks for the
// link's frames every 100 us, so that a write wakes none of its threads: on
// this virtual machine a send that wakes a thread on another processor took
// up to 3-5 ms of the writer's processor time now and then, time the host
// takes, which a CAN controller's write does not cost.
class BusTimingBackend final : public VelkorTest::FakeCanSocketBackend {
public:
    BusTimingBackend() { PeerLookEvery(std::chrono::microseconds(100)); }
    long Write(int socket, const void* buffer, std::size_t size) override
    {
        // The processor time read within the span on the wall clock: a spell
        // the host held the processor in a read of it ends within the span
        // too (reading it is a system call, where a virtual processor is
        // most often held), so that no spell counts both as the bus's and
        // as the host's outside the writes.
        const auto start = std::chrono::steady_clock::now();
        const auto cpu = ThreadCpuTime();
        const long written = FakeCanSocketBackend::Write(socket, buffer, size);
        t_BusWriteCpu += ThreadCpuTime() - cpu;
        const auto end = std::chrono::steady_clock::now();
        t_BusWriteTime += end - start;
        CycleBusWrites::Add(start, end);
        return written;
    }
};

// Scenarios 4 and 5: a PLC drives Enable (motors off), Enable again (a reset)
// and Reference on the PLC interface's inputs while the robot stands; the
// master's worker runs the operations with their settle waits beside the cycle.
void RunSettleScenario(benchmark::State& state, Scenario scenario, int cycleMs)
{
    using Velkor::ProtocolBuilders;
    const bool canOpen = scenario == PLC_CANOPEN;
    const fs::path root = fs::temp_directory_path() / ("velkor-continuity-" + std::to_string(::getpid()));
    fs::remove_all(root);
    const std::string cycleAttribute = "CycleTimeMS=\"" + std::to_string(cycleMs) + "\"";
    WriteRobotFile(root, cycleMs,
                   canOpen ? VelkorTest::CanOpenRobotSections(
                                 JOINTS, cycleAttribute + " GapMS=\"0\" SyncGapMS=\"0\" UsePDOs=\"true\"", "CANopen_IPO")
                           : std::string());
    if (canOpen)
        VelkorTest::WriteTextFile(root / "Data/Robots" / ROBOT / "CANopenParameter.xml", "<CANopenParameter/>");

    StateSingleton& shared = StateSingleton::m_Instance;
    shared.ResetForTest();
    shared.m_RootPath = root;
    // The PLC interface: Enable and Reference on the I/O module's first inputs,
    // the reference sequence over the six joints without delays.
    for (auto* input : {&shared.m_PLCInRequestReferenceNumber, &shared.m_PLCInEnableNumber,
                        &shared.m_PLCInPlayNumber, &shared.m_PLCInPauseNumber, &shared.m_PLCInStartMissionNumber,
                        &shared.m_PLCInShutdownNumber, &shared.m_PLCInAltStartNumber, &shared.m_PLCInAltStopNumber,
                        &shared.m_PLCInAddJointNumber, &shared.m_PLCInAddLinearNumber, &shared.m_PLCOutNoFaultNumber,
                        &shared.m_PLCOutRobotIsReferenced, &shared.m_PLCOutMissionRunningNumber,
                        &shared.m_PLCOutFaultNumber, &shared.m_PLCOutProgramNotRunningNumber,
                        &shared.m_PLCOutProgramRunningNumber})
        input->store(-1);
    shared.m_PLCInEnableNumber = PLC_ENABLE_INPUT;
    shared.m_PLCInRequestReferenceNumber = PLC_REFERENCE_INPUT;
    for (std::size_t i = 0; i < StateSingleton::JOINT_COUNT; ++i) {
        shared.m_PLCJointToRef[i] = i < JOINTS ? static_cast<int>(i) : -1;
        shared.m_PLCRefDelay[i] = 0;
    }
    shared.m_PLCInterfaceActive = true;
    auto messages = std::make_shared<MessageLog>();
    shared.SetServerMessageCallback([messages](const std::string& text) { messages->Add(text); });

    // The bus: the link's socket seam with the modules or drives on its other end.
    auto backend = std::make_shared<BusTimingBackend>();
    const ProtocolBuilders::LinkFactory link = [backend] {
        return std::make_shared<Velkor::Hardware::CANInterfaceSocketCAN>(2048, backend);
    };
    ProtocolBuilders::Clear();
    std::unique_ptr<VelkorTest::KelmModulePeer> kelm;
    std::unique_ptr<VelkorTest::CanOpenNodeEmulator> drives;
    SettleBus bus;
    if (canOpen) {
        ProtocolBuilders::Register(ProtocolBuilders::Family::CANopen, Velkor::CanOpenProtocolBuilder(link));
        drives = std::make_unique<VelkorTest::CanOpenNodeEmulator>(backend);
        for (int node = 1; node <= JOINTS; ++node) {
            drives->AddNode(node, VelkorTest::CanOpenNodeEmulator::SWITCH_ON_DISABLED);
            const double degrees = POSTURE[static_cast<std::size_t>(node - 1)];
            drives->SetValue(node, 0x6064, 0, static_cast<std::uint32_t>(std::lround(degrees * 1000.0 + 500.0)));
            drives->SetValue(node, 0x6098, 0, 17); // homing method
        }
        drives->AddIoNode(CANOPEN_IO_NODE, 1, 2);
        bus.ioModule = CANOPEN_IO_NODE;
        bus.setInputs = [&drives](std::uint8_t inputs) { drives->SetInputs(CANOPEN_IO_NODE, inputs); };
        std::array<int, JOINTS> runs{};
        bus.allReferenced = [&drives, runs]() mutable {
            for (int node = 1; node <= JOINTS; ++node)
                if (drives->HomingRuns(node) <= runs[static_cast<std::size_t>(node - 1)])
                    return false;
            return true;
        };
        bus.takeLongestBusInterval = [&drives] { return drives->TakeLongestSyncInterval(); };
        bus.stop = [&drives] { drives->Stop(); };
    } else {
        ProtocolBuilders::Register(ProtocolBuilders::Family::KelmCAN, ProtocolBuilders::KelmCanBuilder(link));
        kelm = std::make_unique<VelkorTest::KelmModulePeer>(backend);
        for (std::size_t j = 0; j < JOINTS; ++j)
            kelm->AddAxis(KELM_AXES[j].first, static_cast<std::int32_t>(KELM_AXES[j].second * POSTURE[j]));
        kelm->AddIoModule(KELM_IO_MODULE);
        bus.ioModule = KELM_IO_MODULE;
        bus.setInputs = [&kelm](std::uint8_t inputs) { kelm->SetInputs(KELM_IO_MODULE, inputs); };
        // Each start of referencing is sent twice.
        bus.allReferenced = [&kelm] { return kelm->referenceFrames.load() >= 2 * JOINTS; };
        bus.takeLongestBusInterval = [&kelm] { return kelm->TakeLongestCycleInterval(); };
        bus.stop = [&kelm] { kelm->Stop(); };
    }

    Figures figures;
    Recorded recorded;
    std::array<Hold, 3> holds{};
    Idle idle;
    HeldTicks heldByWait; // ticks held by a wait (HeldByWait)
    bool hostProbe = false; // whether the host's time could be told (HostTimeProbe)
    long hostProbeLost = 0;
    std::string failure;
    {
        const QuietConsole quiet;
        std::shared_ptr<RobotMaster> master;
        std::jthread mainLoop = StartMasterOnBus(master, bus.ioModule, failure);
        // The PLC interface listens once the cycle has seen the bus connected twice.
        if (failure.empty())
            AwaitPublications(*master, 10);

        if (failure.empty()) {
            // Generous room: a CANopen reference-all lasts seconds.
            const auto capacity = static_cast<std::size_t>(120.0 * 1000.0 / cycleMs);
            PublicationRing ring(capacity);
            // Some ten frames a tick: a SYNC, the set-points, the I/O image, an operation's requests.
            CycleBusWrites::Reserve(32 * capacity);
            for (auto _ : state) {
                std::vector<Sample> samples;
                const auto recordingFrom = std::chrono::steady_clock::now();
                const CycleRecording recording(*master, ring);
                CyclicTest cyclicTest(cycleMs);
                Waker waker(cycleMs);
                const auto start = std::chrono::steady_clock::now();
                AwaitPublications(*master, 20);
                HostTimeProbe probe(ring.CycleThread());
                struct Operation {
                    int input;
                    const char* message;
                    std::function<bool()> done;
                };
                // The reference-all sequence runs for several ticks after the
                // operation's own (whose reset references the joints already).
                bool sequenceSeen = false;
                const std::array<Operation, 3> operations{{
                    {PLC_ENABLE_INPUT, "PLC: Enable", [&] { return master->m_protocol->IsMotorsEnabled(); }},
                    {PLC_ENABLE_INPUT, "PLC: Reset", [] { return true; }},
                    {PLC_REFERENCE_INPUT, "PLC: RefAll",
                     [&] {
                         const bool running = master->IsReferencingAll();
                         sequenceSeen = sequenceSeen || running;
                         return sequenceSeen && !running && bus.allReferenced();
                     }},
                }};
                for (std::size_t k = 0; k < operations.size() && failure.empty(); ++k) {
                    const Operation& operation = operations[k];
                    Hold& hold = holds[k];
                    hold.from = std::chrono::steady_clock::now();
                    bus.takeLongestBusInterval();
                    bus.setInputs(static_cast<std::uint8_t>(1u << (operation.input - 20)));
                    if (!AwaitFor([&] { return messages->Seen(operation.message, hold.from) && operation.done(); },
                                  60s)) {
                        failure = std::string("no end of \"") + operation.message + "\"";
                        break;
                    }
                    // The tick that ran it has ended, and a few regular ones follow.
                    AwaitPublications(*master, 5);
                    hold.to = std::chrono::steady_clock::now();
                    hold.busGapMs =
                        std::chrono::duration<double, std::milli>(bus.takeLongestBusInterval()).count();
                    bus.setInputs(0);
                    if (!AwaitFor(
                            [&] {
                                DataTypes::RobotState published;
                                master->UpdateRobotState(published);
                                return !published.digitalInputs[static_cast<std::size_t>(operation.input)];
                            },
                            10s))
                        failure = "the input does not fall";
                    AwaitPublications(*master, 5);
                }
                samples = ring.Stop();
                AttributeHostTime(samples, probe.Stop());
                hostProbe = probe.Available();
                hostProbeLost = probe.Lost();
                recorded.cyclicTestMaxMs = cyclicTest.Stop();
                waker.Stop();
                recorded.wakerLateRate = waker.LateRate();
                recorded.wakerRealTime = waker.RealTime();
                state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
                figures = Evaluate(samples, cycleMs, std::array<double, JOINTS>{1, 1, 1, 1, 1, 1}, waker);
                recorded.publications = static_cast<long>(samples.size());
                recorded.timerLateMaxMs = std::chrono::duration<double, std::milli>(ring.TimerLateMax()).count();
                recorded.dropped = ring.Dropped();
                for (std::size_t k = 0; k < holds.size(); ++k) {
                    MeasureHold(samples, cycleMs, waker, holds[k]);
                    if (TraceFile() != nullptr)
                        std::fprintf(TraceFile(), "window %s: %.6f to %.6f s (monotonic clock)\n",
                                     operations[k].message,
                                     std::chrono::duration<double>(holds[k].from.time_since_epoch()).count(),
                                     std::chrono::duration<double>(holds[k].to.time_since_epoch()).count());
                }
                idle = MeasureIdle(samples, holds, waker);
                heldByWait = CountHeldByWait(samples, waker);
                if (failure.empty())
                    failure = TickLongerThanRun(samples, std::chrono::steady_clock::now() - recordingFrom +
                                                             std::chrono::milliseconds(cycleMs));
            }
        }
        if (mainLoop.joinable()) {
            mainLoop.request_stop();
            mainLoop.join();
        }
        // The bus side first: closing the link closes the seam's peer end.
        bus.stop();
        master.reset();
    }
    shared.SetServerMessageCallback({});
    ProtocolBuilders::Clear();
    fs::remove_all(root);
    if (!ReportGaps(state, scenario, cycleMs, failure, figures, recorded))
        return;
    static constexpr std::array<const char*, 3> NAMES{"enable", "reset", "refall"};
    for (std::size_t k = 0; k < holds.size(); ++k) {
        state.counters[std::string(NAMES[k]) + "_gap_ms"] = holds[k].gapMaxMs;
        state.counters[std::string(NAMES[k]) + "_held_ms"] = holds[k].heldMs;
        state.counters[std::string(NAMES[k]) + "_bus_gap_ms"] = holds[k].busGapMs;
        state.counters[std::string(NAMES[k]) + "_tick_max_ms"] = holds[k].tickMaxMs;
        const std::string name = NAMES[k];
        const Hold& hold = holds[k];
        state.counters[name + "_tick_max_cpu_ms"] = hold.tickMaxCpuMs;
        state.counters[name + "_tick_max_bus_ms"] = hold.tickMaxBusMs;
        state.counters[name + "_tick_max_waits"] = static_cast<double>(hold.tickMaxWaits);
        state.counters[name + "_tick_max_preempted"] = static_cast<double>(hold.tickMaxPreemptions);
        state.counters[name + "_tick_max_faults"] = static_cast<double>(hold.tickMaxFaults);
        state.counters[name + "_tick_cpu_max_ms"] = hold.tickCpuMaxMs;
        state.counters[name + "_tick_own_max_ms"] = hold.tickOwnMaxMs;
        state.counters[name + "_tick_cpu_ours_max_ms"] = hostProbe ? hold.tickCpuOursMaxMs : -1.0;
        state.counters[name + "_tick_max_waker_late"] = hold.tickMaxWakerLate ? 1 : 0;
        state.counters[name + "_ticks_over_1ms_unexplained"] = static_cast<double>(hold.ticksOver1Unexplained);
    }
    state.counters["idle_tick_max_ms"] = idle.tickMaxMs;
    state.counters["idle_tick_max_at_s"] = idle.tickMaxAtS;
    state.counters["idle_ticks_over_1ms"] = static_cast<double>(idle.ticksOver1Ms);
    state.counters["idle_ticks_over_1ms_unexplained"] = static_cast<double>(idle.ticksOver1Unexplained);
    state.counters["idle_tick_cpu_max_ms"] = idle.tickCpuMaxMs;
    state.counters["idle_tick_cpu_ours_max_ms"] = hostProbe ? idle.tickCpuOursMaxMs : -1.0;
    state.counters["host_probe_lost"] = hostProbe ? static_cast<double>(hostProbeLost) : -1.0;
    state.counters["ticks_held_by_wait"] = static_cast<double>(heldByWait.held);
    state.counters["ticks_held_by_wait_voluntary"] = static_cast<double>(heldByWait.waited);
}

void BM_CycleContinuity(benchmark::State& state)
{
    if (state.range(0) == PLC_KELMCAN || state.range(0) == PLC_CANOPEN) {
        RunSettleScenario(state, static_cast<Scenario>(state.range(0)), static_cast<int>(state.range(1)));
        return;
    }
    const auto scenario = static_cast<Scenario>(state.range(0));
    const int cycleMs = static_cast<int>(state.range(1));
    const fs::path root = fs::temp_directory_path() / ("velkor-continuity-" + std::to_string(::getpid()));
    fs::remove_all(root);
    const std::array<double, JOINTS> accLimit = WriteRobotFile(root, cycleMs);
    VelkorTest::WriteTextFile(root / "Data/Programs/zigzag.xml", ZigZagProgram());
    // Every run starts from the state a fresh controller has.
    StateSingleton::m_Instance.ResetForTest();
    StateSingleton::m_Instance.m_RootPath = root;

    Figures figures;
    long loadOps = 0;
    long loadFailures = 0;
    Recorded recorded;
    bool running = false;
    std::string failure;
    {
        const QuietConsole quiet;
        auto master = std::make_shared<RobotMaster>(0, true);
        master->Init(ROBOT, ROBOT, std::string(ROBOT) + "/" + ROBOT + ".xml");
        master->m_protocol->Connect();
        master->m_protocol->EnableMotors(true);
        master->FinishInit();

        CRIServerManager& manager = CRIServerManager::Instance();
        manager.SetStopWhenUnused(false);
        manager.Init(master, {}, {}, 0, false);
        manager.Start();
        for (int i = 0; i < 500 && !manager.IsListening(); ++i)
            std::this_thread::sleep_for(10ms);

        // The main loop's part: the cycle's notices, the state to the CRI clients.
        std::jthread mainLoop([&master, &manager](std::stop_token stop) {
            DataTypes::RobotState published;
            while (!stop.stop_requested()) {
                Velkor::CycleNotices::Deliver();
                master->UpdateRobotState(published);
                manager.CallSetCurrentPos(published);
                manager.CallPublishData();
                manager.CallSendServerMessage();
                manager.CallPublishLogMessage();
                std::this_thread::sleep_for(25ms);
            }
        });

        const int clientCount = scenario == KINEMATIC ? 2 : scenario == PUBLICATION ? 5 : scenario == CONFIG ? 1 : 0;
        std::vector<std::unique_ptr<VelkorTest::LoopbackClient>> clients;
        try {
            for (int c = 0; c < clientCount; ++c)
                clients.push_back(std::make_unique<VelkorTest::LoopbackClient>(manager.GetPort()));
        } catch (const std::exception& e) {
            failure = std::string("CRI client: ") + e.what();
        }
        for (int i = 0; i < 500 && static_cast<int>(manager.GetInstances().size()) != clientCount; ++i)
            std::this_thread::sleep_for(10ms);
        if (failure.empty() && static_cast<int>(manager.GetInstances().size()) != clientCount)
            failure = "the CRI clients are not connected";

        if (failure.empty()) {
            master->m_ipo.m_ReplayMode = IPO::REPEAT;
            if (master->m_ipo.LoadProgramSynchronous("zigzag.xml", true) != 0 || !master->m_ipo.IsProgramLoaded())
                failure = "program not loaded";
            else
                master->m_ipo.Start();
        }
        // Into the motion: the first move under way.
        for (int i = 0; failure.empty() && i < 300 && master->m_ipo.GetRunState() != IPO::RUNNING; ++i)
            std::this_thread::sleep_for(10ms);
        if (failure.empty() && master->m_ipo.GetRunState() != IPO::RUNNING)
            failure = "the program does not run";

        if (failure.empty()) {
            std::this_thread::sleep_for(500ms);
            const auto runTime = std::chrono::duration<double>(RunSeconds());
            const auto capacity = static_cast<std::size_t>(RunSeconds() * 1000.0 / cycleMs * 2 + 1000);
            std::atomic<long> ops{0};
            std::atomic<long> failed{0};
            std::vector<std::jthread> load;
            PublicationRing ring(capacity);
            for (auto _ : state) {
                const auto recordingFrom = std::chrono::steady_clock::now();
                const CycleRecording recording(*master, ring);
                CyclicTest cyclicTest(cycleMs);
                Waker waker(cycleMs);
                const auto start = std::chrono::steady_clock::now();
                const auto until = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(runTime);
                switch (scenario) {
                case KINEMATIC:
                    for (auto& client : clients)
                        load.emplace_back([&, &client = *client](std::stop_token stop) {
                            for (long n = 1; !stop.stop_requested() && std::chrono::steady_clock::now() < until; ++n)
                                ++(Request(client, n, "KINEMATIC TranslateToJoint 488.6 0 286.3 180 0 180",
                                           "KINEMATIC Translate")
                                       ? ops
                                       : failed);
                        });
                    break;
                case PUBLICATION:
                    for (auto& client : clients)
                        load.emplace_back([&, &client = *client](std::stop_token stop) {
                            while (!stop.stop_requested() && std::chrono::steady_clock::now() < until)
                                if (client.ReadLine(50ms))
                                    ++ops;
                        });
                    break;
                case APPENDS:
                    load.emplace_back([&](std::stop_token stop) {
                        for (int n = 0; n < 100000 && !stop.stop_requested() && std::chrono::steady_clock::now() < until;
                             ++n) {
                            master->m_ipo.AddCommandWait(1000 + n, 0);
                            ++ops;
                        }
                    });
                    break;
                case CONFIG:
                    load.emplace_back([&, &client = *clients.front()](std::stop_token stop) {
                        static const char* const CHANGES[] = {
                            "CONFIG SetKinematicLimits -60 60 -40 50 -40 50 -90 90 -30 90 -90 90",
                            "CONFIG SetVBox true -3000 3000 -3000 3000 -3000 3000",
                            "CONFIG SetKinematicLimits -170 170 -60 90 -90 90 -170 170 -120 120 -170 170",
                            "CONFIG SetVBox false -3000 3000 -3000 3000 -3000 3000",
                        };
                        static const char* const ANSWERS[] = {"CONFIG KinematicLimits", "CONFIG VBox",
                                                             "CONFIG KinematicLimits", "CONFIG VBox"};
                        for (long n = 1; !stop.stop_requested() && std::chrono::steady_clock::now() < until; ++n) {
                            const std::size_t k = static_cast<std::size_t>(n % 4);
                            ++(Request(client, n, CHANGES[k], ANSWERS[k]) ? ops : failed);
                            std::this_thread::sleep_for(20ms);
                        }
                    });
                    break;
                default: // the settle scenarios run on their own
                    break;
                }
                std::this_thread::sleep_until(until);
                load.clear(); // stops and joins
                const std::vector<Sample> samples = ring.Stop();
                recorded.cyclicTestMaxMs = cyclicTest.Stop();
                waker.Stop();
                recorded.wakerLateRate = waker.LateRate();
                recorded.wakerRealTime = waker.RealTime();
                state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
                figures = Evaluate(samples, cycleMs, accLimit, waker);
                failure = TickLongerThanRun(samples, std::chrono::steady_clock::now() - recordingFrom +
                                                         std::chrono::milliseconds(cycleMs));
                recorded.publications = static_cast<long>(samples.size());
                recorded.timerLateMaxMs = std::chrono::duration<double, std::milli>(ring.TimerLateMax()).count();
                recorded.dropped = ring.Dropped();
            }
            loadOps = ops.load();
            loadFailures = failed.load();
            running = master->m_ipo.GetRunState() == IPO::RUNNING;
            master->m_ipo.Stop(IPO::USER, "end of the run");
        }

        for (auto& client : clients)
            client->Close();
        mainLoop.request_stop();
        mainLoop.join();
        manager.Stop(5s);
        // The manager lets go of this run's master, so that its timer ends with it.
        manager.Init(std::make_shared<RobotMaster>(0, true), {}, {}, 0, false);
        master.reset();
    }
    fs::remove_all(root);
    // Figures of a robot that stood say nothing about continuity.
    if (failure.empty() && figures.moving < recorded.publications / 2)
        failure = "the robot stood for most of the run (the program stopped)";
    if (!ReportGaps(state, scenario, cycleMs, failure, figures, recorded))
        return;
    state.counters["frozen_mid_motion"] = static_cast<double>(figures.frozen);
    state.counters["acc1_ratio_max"] = figures.acc1;
    state.counters["acc5_ratio_max"] = figures.acc5;
    state.counters["moving_ticks"] = static_cast<double>(figures.moving);
    state.counters["load_ops"] = static_cast<double>(loadOps);
    state.counters["load_failures"] = static_cast<double>(loadFailures);
    state.counters["running"] = running ? 1 : 0;
}

BENCHMARK(BM_CycleContinuity)
    ->ArgNames({"scenario", "cycle_ms"})
    ->ArgsProduct({{KINEMATIC, PUBLICATION, APPENDS, CONFIG, PLC_KELMCAN, PLC_CANOPEN}, {4, 10}})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

// ---- SYNC where the master sends it ----
//
// BM_CanOpenSyncGap: the demo arm on six prompt CiA 402 drives and an I/O
// node of the CANopen emulator (cycle_ms 4 or 10). Every SYNC the link hands
// to the bus is stamped at the socket seam, on the writing thread, into a
// buffer allocated beforehand: a gap counts whether or not a SYNC ever ends
// it. Per operation, from its call to its return (the set-up: until the
// rebooted drive is set up again):
//   <op>_sync_gap_ms   longest time without a SYNC sent (an open gap at the
//                      window's end counts up to it)
//   <op>_ms            the operation's own time (its caller's: from its call
//                      to its return)
//   <op>_queued_ms     of that, the time the calling thread waited for a
//                      processor (runnable, not run: it runs at ordinary
//                      priority again once the operation has ended)
// Operations: enable (Reset, then EnableMotors as a CRI Enable does, six
// prompt drives from switch on disabled; goal at most 150 ms in every run),
// reset (while enabled), disable, reenable (EnableMotors of six prompt
// drives after Disable; goal at most 200 ms), setup (drive 3 reboots and
// answers every request in 200 ms; the others stay enabled). With
// slow_rounds N, then N rounds with drive 3 still answering in 200 ms, each
// window its longest round: slow_enable (Reset, then EnableMotors),
// slow_reset_on (Reset while enabled), slow_disable, slow_reset_off (Reset
// after Disable); goal at most 3 s each. With setup 0 the reboot and the
// slow rounds are left out (the prompt drives' figures alone, a run in a few
// seconds). Goal for every <op>_sync_gap_ms: at most 2 cycles. Beside the
// runs the waker of the continuity runs: <op>_sync_over_2 counts the SYNC
// intervals over 2 cycles, <op>_sync_over_2_unexplained those in which the
// waker on neither processor that sent their two SYNCs woke late (goal 0);
// late_rate_ours (intervals 1 ms or more beyond the cycle, of all in the
// windows) beside late_rate_waker (goal: at most 1.2x). Every SYNC interval
// that overlaps a window is judged, whichever side of it it starts or ends
// on (a last SYNC with none after it opens one to the window's end). An
// Enable over its goal has its frames (all but SYNCs and the drives' cyclic
// reports, each with its time) written to the trace (CYCLE_CONTINUITY_TRACE,
// else standard error), with the window's start as the log's time field
// gives it (the log lines go to CYCLE_CONTINUITY_LOG where it names a
// file). Run with --benchmark_repetitions=20: the "max" rows give each
// figure's worst run.
//
// Before any run the bench checks its own judgement on made-up runs (a SYNC
// gap across either edge of a window, a publication without its tick's
// wake-up) and stops with "bench self-test failed: ..." where it fails.

// The calling thread's time runnable but waiting for a processor so far (the
// second field of /proc/thread-self/schedstat); zero where it is not given.
std::chrono::nanoseconds QueuedTime()
{
    std::ifstream in("/proc/thread-self/schedstat");
    unsigned long long running = 0;
    unsigned long long waiting = 0;
    in >> running >> waiting;
    return std::chrono::nanoseconds(static_cast<std::int64_t>(waiting));
}

// What the SYNC intervals of windows did.
struct SyncJudgement {
    long over2 = 0;            // longer than 2 cycles
    long over2Unexplained = 0; // of which without a late wake-up of the waker
    long late = 0;             // longer than the cycle by 1 ms or more
    long intervals = 0;
};

// Judges the intervals between the first `count` SYNCs `stamps` (sent on
// processors `cpus`) that overlap [from, to], whichever side of the window
// they start or end on; a last SYNC with none after it opens an interval
// that lasts to `to`. `lateIn(cpu, nextCpu, begin, end)` says whether the
// waker of either processor (any, for -1) woke late within [begin, end].
template <typename LateIn>
void JudgeSyncIntervals(const std::vector<std::chrono::steady_clock::time_point>& stamps, const std::vector<int>& cpus,
                        std::size_t count, std::chrono::steady_clock::time_point from,
                        std::chrono::steady_clock::time_point to, std::chrono::milliseconds cycle,
                        const LateIn& lateIn, SyncJudgement& judged)
{
    const auto judge = [&](std::chrono::steady_clock::time_point begin, std::chrono::steady_clock::time_point end,
                           int cpu, int nextCpu) {
        const auto interval = end - begin;
        ++judged.intervals;
        judged.late += interval >= cycle + Waker::LATE ? 1 : 0;
        if (interval > 2 * cycle) {
            ++judged.over2;
            judged.over2Unexplained += lateIn(cpu, nextCpu, begin, end) ? 0 : 1;
        }
    };
    for (std::size_t n = 0; n < count; ++n) {
        if (stamps[n] >= to)
            break;
        if (n + 1 == count) {
            if (stamps[n] < to)
                judge(std::max(stamps[n], from), to, cpus[n], -1);
            break;
        }
        // The interval [stamps[n], stamps[n + 1]] ends within or after the window.
        if (stamps[n + 1] > from)
            judge(stamps[n], stamps[n + 1], cpus[n], cpus[n + 1]);
    }
}

// The socket seam, stamping each SYNC frame the link writes, and keeping
// every other frame either way with its time (the phases of an operation,
// as the bus saw them).
class SyncStampingBackend final : public VelkorTest::FakeCanSocketBackend {
public:
    // A frame other than SYNC: sent by the link (`came` when written), or
    // read by it (`came` on the bus, `taken` by the link's reader).
    struct Frame {
        std::chrono::steady_clock::time_point came;
        std::chrono::steady_clock::time_point taken;
        std::uint32_t id = 0;
        std::uint8_t length = 0;
        bool sent = false;
        std::array<std::uint8_t, 8> data{};
    };

    explicit SyncStampingBackend(std::size_t capacity)
        : m_Stamps(capacity), m_Cpus(capacity), m_Frames(capacity * 8)
    {
    }
    long Write(int socket, const void* buffer, std::size_t size) override
    {
        if (size == sizeof(can_frame)) {
            can_frame frame{};
            std::memcpy(&frame, buffer, sizeof frame);
            if (frame.can_id == 0x080) {
                const std::size_t n = m_Count.fetch_add(1);
                if (n < m_Stamps.size()) {
                    m_Stamps[n] = std::chrono::steady_clock::now();
                    m_Cpus[n] = ::sched_getcpu();
                }
            } else {
                Keep(frame, true, std::chrono::steady_clock::now());
            }
        }
        return FakeCanSocketBackend::Write(socket, buffer, size);
    }
    long ReadStamped(int socket, void* buffer, std::size_t size,
                     std::chrono::steady_clock::time_point& arrived) override
    {
        const long bytes = FakeCanSocketBackend::ReadStamped(socket, buffer, size, arrived);
        if (bytes == static_cast<long>(sizeof(can_frame))) {
            can_frame frame{};
            std::memcpy(&frame, buffer, sizeof frame);
            Keep(frame, false, arrived);
        }
        return bytes;
    }
    // The frames of [from, to] other than SYNC and the transmit PDOs 1 (the
    // drives' cyclic reports), in the order kept.
    std::vector<Frame> FramesIn(std::chrono::steady_clock::time_point from,
                                std::chrono::steady_clock::time_point to) const
    {
        std::vector<Frame> frames;
        const std::size_t count = std::min(m_FrameCount.load(), m_Frames.size());
        for (std::size_t n = 0; n < count; ++n) {
            const Frame& frame = m_Frames[n];
            if (frame.came >= from && frame.came <= to && (frame.sent || (frame.id & ~0x7Fu) != 0x180))
                frames.push_back(frame);
        }
        return frames;
    }
    // The longest time without a SYNC within [from, to].
    double LongestGapMs(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) const
    {
        const std::size_t count = std::min(m_Count.load(), m_Stamps.size());
        std::chrono::steady_clock::time_point last = from;
        std::chrono::steady_clock::duration longest{};
        for (std::size_t n = 0; n < count; ++n) {
            const auto at = m_Stamps[n];
            if (at < from)
                continue;
            if (at > to)
                break;
            longest = std::max(longest, at - last);
            last = at;
        }
        longest = std::max(longest, to - last);
        return std::chrono::duration<double, std::milli>(longest).count();
    }
    bool Full() const { return m_Count.load() >= m_Stamps.size(); }

    // The SYNC intervals that overlap [from, to] judged against the waker
    // of the processors that sent their two SYNCs (after the waker stopped).
    using Judged = SyncJudgement;
    void Judge(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to, int cycleMs,
               const Waker& waker, Judged& judged) const
    {
        JudgeSyncIntervals(m_Stamps, m_Cpus, std::min(m_Count.load(), m_Stamps.size()), from, to,
                           std::chrono::milliseconds(cycleMs),
                           [&](int cpu, int next, auto begin, auto end) { return waker.LateIn(cpu, next, begin, end); },
                           judged);
    }

private:
    void Keep(const can_frame& frame, bool sent, std::chrono::steady_clock::time_point came)
    {
        const std::size_t n = m_FrameCount.fetch_add(1);
        if (n >= m_Frames.size())
            return;
        Frame& kept = m_Frames[n];
        kept.came = came;
        kept.taken = std::chrono::steady_clock::now();
        kept.id = frame.can_id;
        kept.length = frame.can_dlc;
        kept.sent = sent;
        std::memcpy(kept.data.data(), frame.data, kept.data.size());
    }

    std::vector<std::chrono::steady_clock::time_point> m_Stamps;
    std::vector<int> m_Cpus;
    std::atomic<std::size_t> m_Count{0};
    std::vector<Frame> m_Frames;
    std::atomic<std::size_t> m_FrameCount{0};
};

// The phases of a slow operation as the bus saw them, for the trace: every
// frame of its window but SYNCs and the drives' cyclic reports, in ms from
// its start, and the waker's late wake-ups in it.
std::string TraceSlowWindow(const char* name, std::chrono::steady_clock::time_point from,
                            std::chrono::steady_clock::time_point to, std::chrono::nanoseconds queued,
                            const SyncStampingBackend& backend, const Waker& waker)
{
    const auto ms = [from](std::chrono::steady_clock::time_point at) {
        return std::chrono::duration<double, std::milli>(at - from).count();
    };
    std::string text;
    char line[256];
    std::snprintf(line, sizeof line,
                  "slow %s: %.1f ms (from %.6f s, monotonic clock; %s in the log), its caller queued for a "
                  "processor %.1f ms; waker late on",
                  name, ms(to), std::chrono::duration<double>(from.time_since_epoch()).count(),
                  Velkor::Logging::ILogWriter::FormatElapsed(Velkor::Logging::ILogWriter::Elapsed(from)).c_str(),
                  Ms(queued));
    text += line + waker.LatesIn(from, to) + "\n";
    for (const SyncStampingBackend::Frame& frame : backend.FramesIn(from, to)) {
        std::snprintf(line, sizeof line, "  %8.2f %s %03X [%u]", ms(frame.came), frame.sent ? "sent" : "came",
                      static_cast<unsigned>(frame.id), static_cast<unsigned>(frame.length));
        text += line;
        for (std::size_t b = 0; b < frame.length && b < frame.data.size(); ++b) {
            std::snprintf(line, sizeof line, " %02X", static_cast<unsigned>(frame.data[b]));
            text += line;
        }
        if (!frame.sent) {
            std::snprintf(line, sizeof line, " (taken %+.2f ms)", ms(frame.taken) - ms(frame.came));
            text += line;
        }
        text += "\n";
    }
    return text;
}

void BM_CanOpenSyncGap(benchmark::State& state)
{
    using Velkor::ProtocolBuilders;
    using Clock = std::chrono::steady_clock;
    const int cycleMs = static_cast<int>(state.range(0));
    const fs::path root = fs::temp_directory_path() / ("velkor-syncgap-" + std::to_string(::getpid()));
    fs::remove_all(root);
    WriteRobotFile(root, cycleMs,
                   VelkorTest::CanOpenRobotSections(JOINTS,
                                                    "CycleTimeMS=\"" + std::to_string(cycleMs) +
                                                        "\" GapMS=\"0\" SyncGapMS=\"0\" UsePDOs=\"true\"",
                                                    "CANopen_IPO"));
    VelkorTest::WriteTextFile(root / "Data/Robots" / ROBOT / "CANopenParameter.xml", "<CANopenParameter/>");
    StateSingleton& shared = StateSingleton::m_Instance;
    shared.ResetForTest();
    shared.m_RootPath = root;

    auto backend = std::make_shared<SyncStampingBackend>(static_cast<std::size_t>(600'000 / cycleMs));
    ProtocolBuilders::Clear();
    ProtocolBuilders::Register(ProtocolBuilders::Family::CANopen, Velkor::CanOpenProtocolBuilder([backend] {
                                   return std::make_shared<Velkor::Hardware::CANInterfaceSocketCAN>(2048, backend);
                               }));
    auto drives = std::make_unique<VelkorTest::CanOpenNodeEmulator>(backend);
    for (int node = 1; node <= JOINTS; ++node) {
        drives->AddNode(node, VelkorTest::CanOpenNodeEmulator::SWITCH_ON_DISABLED);
        const double degrees = POSTURE[static_cast<std::size_t>(node - 1)];
        drives->SetValue(node, 0x6064, 0, static_cast<std::uint32_t>(std::lround(degrees * 1000.0 + 500.0)));
    }
    drives->AddIoNode(CANOPEN_IO_NODE, 1, 2);

    struct Window {
        const char* name;
        double gapMs = 0.0;
        double ms = 0.0;
        double queuedMs = 0.0; // of the longest round: its caller's wait for a processor
    };
    const int slowRounds = static_cast<int>(state.range(1));
    const bool setup = state.range(2) != 0;
    std::array<Window, 9> windows{{{"enable"},
                                   {"reset"},
                                   {"disable"},
                                   {"reenable"},
                                   {"setup"},
                                   {"slow_enable"},
                                   {"slow_reset_on"},
                                   {"slow_disable"},
                                   {"slow_reset_off"}}};
    // Each window's measured spans, judged against the waker after the run.
    struct Span {
        Clock::time_point from, to;
        std::chrono::nanoseconds queued;
    };
    std::array<std::vector<Span>, 9> spans;
    SyncStampingBackend::Judged judged;
    std::vector<SyncStampingBackend::Judged> perWindow(windows.size());
    double wakerLateRate = 0.0;
    std::string failure;
    std::string slowTrace;
    {
        const QuietConsole quiet;
        std::shared_ptr<RobotMaster> master;
        std::jthread mainLoop = StartMasterOnBus(master, CANOPEN_IO_NODE, failure);
        if (failure.empty())
            AwaitPublications(*master, 20);
        auto* protocol = dynamic_cast<Velkor::Hardware::HardwareProtocolCANopen*>(master->m_protocol.get());
        const auto measure = [&](Window& window, const std::function<bool()>& operation) {
            if (!failure.empty())
                return;
            AwaitPublications(*master, 10);
            const std::chrono::nanoseconds queuedBefore = QueuedTime();
            const Clock::time_point from = Clock::now();
            if (!operation())
                failure = std::string(window.name) + " failed";
            const Clock::time_point to = Clock::now();
            const std::chrono::nanoseconds queued = QueuedTime() - queuedBefore;
            // A window measured in several rounds keeps its longest.
            const double ms = std::chrono::duration<double, std::milli>(to - from).count();
            if (ms > window.ms) {
                window.ms = ms;
                window.queuedMs = Ms(queued);
            }
            window.gapMs = std::max(window.gapMs, backend->LongestGapMs(from, to));
            spans[static_cast<std::size_t>(&window - windows.data())].push_back({from, to, queued});
        };
        for (auto _ : state) {
            const Clock::time_point start = Clock::now();
            Waker waker(cycleMs);
            measure(windows[0], [&] { return master->Reset() && master->EnableMotors(true); });
            measure(windows[1], [&] { return master->Reset() && master->m_protocol->IsMotorsEnabled(); });
            measure(windows[2], [&] { return master->EnableMotors(false); });
            measure(windows[3], [&] { return master->EnableMotors(true); });
            if (setup)
                measure(windows[4], [&] {
                    drives->SetSdoAnswerTime(3, 200ms);
                    drives->Reboot(3);
                    using State = Velkor::Hardware::CanOpenModule::SetupState;
                    const auto drive = protocol->GetModuleLists()->robot.at(2);
                    return AwaitFor([&] { return drive->setupState.load() == State::SettingUp; }, 10s) &&
                           AwaitFor([&] { return drive->setupState.load() != State::SettingUp; }, 120s);
                });
            // Drive 3 still answers in 200 ms: rounds of the operations (the
            // first Enable takes it back after its reboot).
            for (int round = 0; setup && round < slowRounds; ++round) {
                measure(windows[5], [&] { return master->Reset() && master->EnableMotors(true); });
                measure(windows[6], [&] { return master->Reset() && master->m_protocol->IsMotorsEnabled(); });
                measure(windows[7], [&] { return master->EnableMotors(false); });
                measure(windows[8], [&] { return master->Reset(); });
            }
            waker.Stop();
            wakerLateRate = waker.LateRate();
            for (std::size_t w = 0; w < windows.size(); ++w)
                for (const auto& [from, to, queued] : spans[w]) {
                    backend->Judge(from, to, cycleMs, waker, perWindow[w]);
                    backend->Judge(from, to, cycleMs, waker, judged);
                    // An Enable over its goal: what it waited for.
                    const double goal = w == 0 ? 150.0 : w == 3 ? 200.0 : 0.0;
                    if (goal > 0.0 && std::chrono::duration<double, std::milli>(to - from).count() > goal)
                        slowTrace += TraceSlowWindow(windows[w].name, from, to, queued, *backend, waker);
                }
            spans = {};
            state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        }
        if (backend->Full())
            failure = "more SYNCs than stamps";
        if (mainLoop.joinable()) {
            mainLoop.request_stop();
            mainLoop.join();
        }
        drives->Stop();
        master.reset();
    }
    ProtocolBuilders::Clear();
    fs::remove_all(root);
    if (!slowTrace.empty())
        std::fputs(slowTrace.c_str(), TraceFile() != nullptr ? TraceFile() : stderr);
    if (!failure.empty()) {
        state.SkipWithError(failure.c_str());
        return;
    }
    for (std::size_t w = 0; w < windows.size(); ++w) {
        if ((w == 4 && !setup) || (w >= 5 && (slowRounds == 0 || !setup)))
            continue;
        state.counters[std::string(windows[w].name) + "_sync_gap_ms"] = windows[w].gapMs;
        state.counters[std::string(windows[w].name) + "_ms"] = windows[w].ms;
        state.counters[std::string(windows[w].name) + "_queued_ms"] = windows[w].queuedMs;
        state.counters[std::string(windows[w].name) + "_sync_over_2"] = static_cast<double>(perWindow[w].over2);
        state.counters[std::string(windows[w].name) + "_sync_over_2_unexplained"] =
            static_cast<double>(perWindow[w].over2Unexplained);
    }
    // Over the operations' windows: SYNC intervals 1 ms or more beyond the
    // cycle, beside the waker's late wake-ups (goal: ours at most 1.2x).
    state.counters["late_rate_ours"] =
        judged.intervals > 0 ? static_cast<double>(judged.late) / static_cast<double>(judged.intervals) : 0.0;
    state.counters["late_rate_waker"] = wakerLateRate;
}

BENCHMARK(BM_CanOpenSyncGap)
    ->ArgNames({"cycle_ms", "slow_rounds", "setup"})
    ->Args({4, 0, 1})
    ->Args({10, 0, 1})
    ->Args({10, 3, 1})
    ->Args({4, 0, 0})
    ->Args({10, 0, 0})
    ->Iterations(1)
    ->UseManualTime()
    ->ComputeStatistics("max", [](const std::vector<double>& runs) {
        return runs.empty() ? 0.0 : *std::max_element(runs.begin(), runs.end());
    })
    ->Unit(benchmark::kSecond);

// The table of every run after the runs: how much of each longest gap the
// timer's own lateness explains, beside cyclictest's at the same period.
void PrintTable()
{
    static constexpr std::array<const char*, 6> NAMES{"kinematic", "publication", "appends",
                                                     "config",    "plc-kelmcan", "plc-canopen"};
    if (!CyclicTest::Installed())
        std::printf("cyclictest is not installed (rt-tests): its column is skipped\n");
    std::printf("\n%-12s %5s %10s %10s %14s %10s %14s %14s %12s %8s\n", "scenario", "cycle", "gap_max", "gap_max",
                "its_timer_late", "its_tick", "timer_late_max", "cyclictest_max", "publications", "unseen");
    std::printf("%-12s %5s %10s %10s %14s %10s %14s %14s %12s %8s\n", "", "ms", "ms", "cycles", "ms", "ms", "ms", "ms",
                "", "");
    for (const TableRow& row : Table()) {
        const char* name = NAMES[static_cast<std::size_t>(row.scenario)];
        if (!row.failure.empty()) {
            std::printf("%-12s %5d skipped: %s\n", name, row.cycleMs, row.failure.c_str());
            continue;
        }
        char cyclic[32] = "-";
        if (row.recorded.cyclicTestMaxMs >= 0.0)
            std::snprintf(cyclic, sizeof cyclic, "%.3f", row.recorded.cyclicTestMaxMs);
        std::printf("%-12s %5d %10.3f %10.3f %14.3f %10.3f %14.3f %14s %12ld %8ld\n", name, row.cycleMs,
                    row.figures.gapMaxCycles * row.cycleMs, row.figures.gapMaxCycles, row.figures.gapMaxTimerLateMs,
                    row.figures.gapMaxTickMs, row.recorded.timerLateMaxMs, cyclic, row.recorded.publications,
                    row.figures.unseen + row.recorded.dropped);
    }
}

// The bench's own judgement on made-up runs, before any real one: a SYNC
// gap across either edge of a window is judged, against the waker only
// where it was late in the gap, and a publication whose tick's wake-up was
// not seen has no tick time. Empty when it holds, else what failed.
std::string SelfTest()
{
    using Clock = std::chrono::steady_clock;
    const Clock::time_point zero = Clock::now();
    const auto at = [zero](int ms) { return zero + std::chrono::milliseconds(ms); };
    // SYNCs every 4 ms but for one gap of 40 ms, 100 to 140 ms.
    std::vector<Clock::time_point> stamps;
    for (int ms = 0; ms <= 300; ms += 4)
        if (ms <= 100 || ms >= 140)
            stamps.push_back(at(ms));
    const std::vector<int> cpus(stamps.size(), 0);
    const auto never = [](int, int, Clock::time_point, Clock::time_point) { return false; };
    // The waker woke late at 110 ms.
    const auto lateAt110 = [&](int, int, Clock::time_point begin, Clock::time_point end) {
        return begin <= at(110) && at(110) <= end;
    };
    struct Case {
        const char* what;
        int from, to;
        bool wakerLate;
        long over2, unexplained;
    };
    static constexpr Case CASES[] = {
        {"a gap across a window's start", 120, 200, false, 1, 1},
        {"a gap across a window's end", 20, 120, false, 1, 1},
        {"a gap within a window", 20, 200, false, 1, 1},
        {"a gap across a window's start with the waker late", 120, 200, true, 1, 0},
        {"a window without a gap", 150, 250, false, 0, 0},
        {"a gap open at the window's end", 280, 330, false, 1, 1},
    };
    for (const Case& c : CASES) {
        SyncJudgement judged;
        if (c.wakerLate)
            JudgeSyncIntervals(stamps, cpus, stamps.size(), at(c.from), at(c.to), std::chrono::milliseconds(4),
                               lateAt110, judged);
        else
            JudgeSyncIntervals(stamps, cpus, stamps.size(), at(c.from), at(c.to), std::chrono::milliseconds(4), never,
                               judged);
        if (judged.over2 != c.over2 || judged.over2Unexplained != c.unexplained)
            return std::string(c.what) + ": " + std::to_string(judged.over2) + " over 2 cycles (" +
                   std::to_string(judged.over2Unexplained) + " unexplained), expected " + std::to_string(c.over2) +
                   " (" + std::to_string(c.unexplained) + ")";
    }

    // A publication before any wake-up of its tick, then one after its wake-up.
    PublicationRing ring(4);
    ring.Start();
    const DataTypes::RobotState state;
    ring.OnPublished(1, state);
    const Clock::time_point woke = Clock::now();
    ring.OnTimerWake(woke, woke);
    ring.OnPublished(2, state);
    const std::vector<Sample> samples = ring.Stop();
    if (samples.size() != 2 || samples[0].timed || samples[0].tick != std::chrono::nanoseconds::zero() ||
        !samples[1].timed)
        return "a publication without its tick's wake-up was timed";
    if (!TickLongerThanRun(samples, Clock::now() - zero).empty())
        return "a tick longer than its run";

    // Ticks held by a wait, and ticks whose time is the machine's or their own work.
    struct HeldCase {
        const char* what;
        double tickMs, cpuMs;
        bool wakerLate;
        bool held;
    };
    static constexpr HeldCase HELD[] = {
        {"a long tick that waited", 3.0, 0.1, false, true},
        {"a long tick while the waker was late", 3.0, 0.1, true, false},
        {"a long tick that worked", 3.0, 0.8, false, false},
        {"a short tick that waited", 1.5, 0.1, false, false},
    };
    for (const HeldCase& c : HELD) {
        Sample sample;
        sample.timed = true;
        sample.tick = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double, std::milli>(c.tickMs));
        sample.tickCpu = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double, std::milli>(c.cpuMs));
        if (HeldByWait(sample, c.wakerLate) != c.held)
            return std::string(c.what) + (c.held ? " was not judged held by a wait" : " was judged held by a wait");
    }
    // A tick that waited at a lock that names itself is told where.
    {
        PublicationRing sited(2);
        sited.Start();
        const Clock::time_point wake = Clock::now();
        sited.OnTimerWake(wake, wake);
        Velkor::WaitSite::Note("the test's lock");
        sited.OnPublished(1, state);
        const std::vector<Sample> taken = sited.Stop();
        if (taken.size() != 1 || taken[0].waitSite == nullptr || std::strcmp(taken[0].waitSite, "the test's lock") != 0 ||
            taken[0].sitedWaits != 1)
            return "a tick's wait site was not recorded";
    }
    return {};
}

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    if (const std::string failed = SelfTest(); !failed.empty()) {
        std::fprintf(stderr, "bench self-test failed: %s\n", failed.c_str());
        return 1;
    }
    // As the controller does at its start: no tick waits for a page.
    Velkor::LockProcessMemory();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    PrintTable();
    return 0;
}
