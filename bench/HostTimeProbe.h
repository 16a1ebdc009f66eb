#pragma once

// The time a thread's processor time ran on while its processor did not run
// it. On a virtual machine whose host does not account the time it takes
// from a virtual processor (no steal time in /proc/stat, as on the machines
// these benches run on), the host holding the processor shows as processor
// time of the thread that was running: a tick of 0.1 ms of work reads as
// 1.5 ms of its own processor time, with no preemption and no wait.
//
// The probe samples the thread's task clock (a perf software event, every
// PERIOD of the thread's processor time, each sample with its time on the
// monotonic clock and the clock's count). While the guest runs the thread,
// the guest's timer takes a sample every period; while the host holds the
// processor no sample can be taken, and the count jumps. A sample whose
// count ran on by more than SKIP periods since the one before ends such a
// spell: its excess over one period is taken as held (the guest running
// with interrupts off that long would read alike; no code of ours does).
// The samples themselves, one a period of the time the guest ran the thread,
// tell the thread's own processor time in an interval, to a period or two:
// unlike the thread's processor-time clock, which also counts what the host
// held and, on this kind of machine, now and then more than the wall time
// across a preemption that moved the thread to another processor.
//
// Opened by any thread of the process for the thread `tid`; read after Stop
// from the same thread. The thread's side costs one timer interrupt per
// period of its processor time, nothing else. Needs perf events for the
// thread (root, or perf_event_paranoid at most 2: then without the kernel's
// part); Available() is false where the kernel refuses them.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <vector>

#include <linux/perf_event.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

class HostTimeProbe {
public:
    static constexpr std::chrono::microseconds PERIOD{50};
    static constexpr std::int64_t SKIP = 3;
    // Pages of the sample ring (a power of two): 2 MiB, some 87,000 samples,
    // 4 s of the thread's processor time between two reads.
    static constexpr std::size_t RING_PAGES = 512;

    // A spell the host held the thread's processor: the sample that ended it.
    struct Spell {
        std::chrono::steady_clock::time_point at;
        std::chrono::nanoseconds held{0};
    };
    // What a recording found: the time of every sample, and the spells.
    struct Recording {
        std::vector<std::chrono::steady_clock::time_point> samples;
        std::vector<Spell> spells;
    };

    explicit HostTimeProbe(pid_t tid)
    {
        perf_event_attr attr{};
        attr.size = sizeof attr;
        attr.type = PERF_TYPE_SOFTWARE;
        attr.config = PERF_COUNT_SW_TASK_CLOCK;
        attr.sample_period = static_cast<std::uint64_t>(std::chrono::nanoseconds(PERIOD).count());
        attr.sample_type = PERF_SAMPLE_TIME | PERF_SAMPLE_READ;
        attr.use_clockid = 1;
        attr.clockid = CLOCK_MONOTONIC; // std::chrono::steady_clock's
        attr.exclude_hv = 1;
        m_Fd = Open(attr, tid);
        if (m_Fd < 0) {
            // Without the right to watch the kernel: the thread's own code only.
            attr.exclude_kernel = 1;
            m_Fd = Open(attr, tid);
        }
        if (m_Fd < 0)
            return;
        m_Size = (RING_PAGES + 1) * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
        void* map = ::mmap(nullptr, m_Size, PROT_READ | PROT_WRITE, MAP_SHARED, m_Fd, 0);
        if (map == MAP_FAILED) {
            ::close(m_Fd);
            m_Fd = -1;
            return;
        }
        m_Map = static_cast<perf_event_mmap_page*>(map);
    }
    ~HostTimeProbe()
    {
        if (m_Map != nullptr)
            ::munmap(m_Map, m_Size);
        if (m_Fd >= 0)
            ::close(m_Fd);
    }
    HostTimeProbe(const HostTimeProbe&) = delete;
    HostTimeProbe& operator=(const HostTimeProbe&) = delete;

    bool Available() const { return m_Map != nullptr; }

    // Ends the sampling; the samples and the spells the host held the
    // processor, each in order.
    Recording Stop()
    {
        Recording recording;
        if (!Available())
            return recording;
        ::ioctl(m_Fd, PERF_EVENT_IOC_DISABLE, 0);
        const std::uint64_t head = __atomic_load_n(&m_Map->data_head, __ATOMIC_ACQUIRE);
        const std::uint64_t size = m_Map->data_size;
        const auto* data = reinterpret_cast<const unsigned char*>(m_Map) + m_Map->data_offset;
        const std::int64_t period = std::chrono::nanoseconds(PERIOD).count();
        std::uint64_t last = 0;
        bool first = true;
        for (std::uint64_t at = m_Map->data_tail; at + sizeof(perf_event_header) <= head;) {
            perf_event_header header{};
            Copy(data, size, at, &header, sizeof header);
            if (header.size < sizeof header)
                break;
            if (header.type == PERF_RECORD_SAMPLE && header.size >= sizeof header + 2 * sizeof(std::uint64_t)) {
                std::uint64_t fields[2]{}; // time, count
                Copy(data, size, at + sizeof header, fields, sizeof fields);
                const auto step = static_cast<std::int64_t>(fields[1] - last);
                const std::chrono::steady_clock::time_point time{std::chrono::nanoseconds(fields[0])};
                recording.samples.push_back(time);
                if (!first && step > SKIP * period)
                    recording.spells.push_back({time, std::chrono::nanoseconds(step - period)});
                last = fields[1];
                first = false;
            } else if (header.type == PERF_RECORD_LOST) {
                // Samples lost: the next count is no step of the guest's timer.
                std::uint64_t fields[2]{}; // id, lost
                Copy(data, size, at + sizeof header, fields, sizeof fields);
                m_Lost += static_cast<long>(fields[1]);
                first = true;
            }
            at += header.size;
        }
        __atomic_store_n(&m_Map->data_tail, head, __ATOMIC_RELEASE);
        return recording;
    }
    // Samples the full ring could not keep (0 in a sound run).
    long Lost() const { return m_Lost; }

private:
    static int Open(perf_event_attr& attr, pid_t tid)
    {
        return static_cast<int>(::syscall(SYS_perf_event_open, &attr, tid, -1, -1, PERF_FLAG_FD_CLOEXEC));
    }
    static void Copy(const unsigned char* data, std::uint64_t size, std::uint64_t at, void* to, std::size_t length)
    {
        auto* out = static_cast<unsigned char*>(to);
        for (std::size_t i = 0; i < length; ++i)
            out[i] = data[(at + i) % size];
    }

    int m_Fd = -1;
    perf_event_mmap_page* m_Map = nullptr;
    std::size_t m_Size = 0;
    long m_Lost = 0;
};
