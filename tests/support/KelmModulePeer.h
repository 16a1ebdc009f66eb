#pragma once

// KelmCANv2 motor modules, I/O modules and the main board on the bus side of
// the SocketCAN link's socket seam. Header-only, without GoogleTest.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <linux/can.h>

#include "support/FakeCanSocketBackend.h"

namespace VelkorTest {

// Answers the controller's frames as the modules do: every set-point frame to
// an axis module M with its cyclic response on M+1 (error flags, position,
// status byte), every output set-point to an I/O module with its response
// (the input byte the test set) followed by a main-board status on 6 (24 V,
// no emergency stop). An axis module starts disabled (error flag 0x04) at its
// given position; the enable frame 01 09 switches it on, 01 0A off, and while
// on it takes the position of each set-point as its own at once. The reset
// frame 01 06 clears its other error flags; the start-referencing frame 01 0B
// references it at once (status bit 7). Frames to identifiers it does not
// play, and pings, get no answer. A thread of its own reads the peer end and
// answers there at once; the link may be opened and closed meanwhile. Each
// axis records the largest step between two positions it took (its
// invariant: no step beyond one cycle's motion); an axis cut off the bus
// takes no frame that went onto the bus meanwhile and answers none, however
// late its thread reads them.
class KelmModulePeer {
public:
    using Clock = std::chrono::steady_clock;

    explicit KelmModulePeer(std::shared_ptr<FakeCanSocketBackend> bus) : m_Bus(std::move(bus))
    {
        m_Reader = std::thread([this] { Read(); });
    }
    ~KelmModulePeer() { Stop(); }
    KelmModulePeer(const KelmModulePeer&) = delete;
    KelmModulePeer& operator=(const KelmModulePeer&) = delete;

    // Leaves the bus; before the link closes the seam.
    void Stop()
    {
        m_Stopping = true;
        if (m_Reader.joinable())
            m_Reader.join();
    }

    // An axis module on identifier `module`, at that position in encoder counts.
    void AddAxis(int module, std::int32_t counts)
    {
        std::lock_guard lock(m_Mutex);
        m_Axes[module].counts = counts;
        if (m_FirstAxis < 0)
            m_FirstAxis = module;
    }
    void AddIoModule(int module)
    {
        std::lock_guard lock(m_Mutex);
        m_Inputs[module] = 0;
    }
    // The input byte the I/O module reports from its next response on.
    void SetInputs(int module, std::uint8_t inputs)
    {
        std::lock_guard lock(m_Mutex);
        m_Inputs[module] = inputs;
    }

    // Cuts the axis module off the bus from now on (true) or brings it back
    // from now on, where it stood (false).
    void CutOff(int module, bool cut)
    {
        const Clock::time_point now = Clock::now();
        std::lock_guard lock(m_Mutex);
        Axis& axis = m_Axes[module];
        if (cut) {
            axis.cutFrom = now;
            axis.cutUntil = Clock::time_point::max();
        } else {
            axis.cutUntil = now;
        }
    }
    // The largest step in encoder counts between two positions the axis
    // module took from set-points since the last call.
    std::int64_t TakeLargestStep(int module)
    {
        std::lock_guard lock(m_Mutex);
        return std::exchange(m_Axes[module].largestStep, 0);
    }
    // The set-points the axis module has taken so far, and its position.
    long SetPointsTaken(int module)
    {
        std::lock_guard lock(m_Mutex);
        return m_Axes[module].taken;
    }
    std::int32_t Counts(int module)
    {
        std::lock_guard lock(m_Mutex);
        return m_Axes[module].counts;
    }

    // The longest interval between the set-point frames of two cycles (those
    // to the first axis module added) that ended since the last call (zero
    // when none did).
    Clock::duration TakeLongestCycleInterval()
    {
        std::lock_guard lock(m_Mutex);
        return std::exchange(m_LongestCycleInterval, Clock::duration::zero());
    }

    // Command frames taken so far, over all modules.
    std::atomic<int> enableFrames{0};
    std::atomic<int> disableFrames{0};
    std::atomic<int> resetFrames{0};
    std::atomic<int> referenceFrames{0};
    std::atomic<long> setPointFrames{0};

private:
    struct Axis {
        std::int32_t counts = 0;
        bool enabled = false;
        bool referenced = false;
        // Frames that went onto the bus from cutFrom until before cutUntil never reach it.
        Clock::time_point cutFrom = Clock::time_point::max();
        Clock::time_point cutUntil = Clock::time_point::max();
        std::uint8_t errors = 0; // besides "not enabled"
        std::int64_t largestStep = 0;
        long taken = 0;
    };

    static std::uint8_t Byte(std::uint32_t value) { return static_cast<std::uint8_t>(value & 0xFFu); }

    void Send(int id, const std::uint8_t (&bytes)[8])
    {
        can_frame frame{};
        frame.can_id = static_cast<canid_t>(id);
        frame.can_dlc = 8;
        for (std::size_t i = 0; i < 8; ++i)
            frame.data[i] = bytes[i];
        m_Bus->PeerSend(frame);
    }

    void Take(const can_frame& frame, Clock::time_point sentAt)
    {
        const int id = static_cast<int>(frame.can_id & CAN_SFF_MASK);
        const bool setPoint = frame.can_dlc >= 4 && (frame.data[0] == 0x14 || frame.data[0] == 0x25 ||
                                                     frame.data[0] == 0x16);
        const bool command = frame.can_dlc >= 2 && frame.data[0] == 0x01;
        std::lock_guard lock(m_Mutex);
        const auto input = m_Inputs.find(id);
        if (input != m_Inputs.end()) {
            if (setPoint) {
                ++setPointFrames;
                Send(id + 1, {0, 0, 0, 0, 0, 0, 0, input->second});
                Send(6, {0, 0, 0x09, 0x60, 0x0C, 0xE4, 0x80, 0x80});
            }
            return;
        }
        const auto found = m_Axes.find(id);
        if (found == m_Axes.end())
            return;
        Axis& axis = found->second;
        if (sentAt >= axis.cutFrom && sentAt < axis.cutUntil)
            return;
        if (command) {
            switch (frame.data[1]) {
            case 0x09:
                ++enableFrames;
                axis.enabled = true;
                break;
            case 0x0A:
                ++disableFrames;
                axis.enabled = false;
                break;
            case 0x06:
                ++resetFrames;
                axis.errors = 0;
                break;
            case 0x0B:
                ++referenceFrames;
                axis.referenced = true;
                break;
            default:
                break;
            }
            return;
        }
        if (!setPoint)
            return;
        ++setPointFrames;
        if (id == m_FirstAxis) {
            const Clock::time_point now = Clock::now();
            if (m_LastCycle != Clock::time_point{})
                m_LongestCycleInterval = std::max(m_LongestCycleInterval, now - m_LastCycle);
            m_LastCycle = now;
        }
        if (axis.enabled && frame.data[0] == 0x14 && frame.can_dlc == 8) {
            const auto counts = static_cast<std::int32_t>((std::uint32_t{frame.data[2]} << 24) |
                                                          (std::uint32_t{frame.data[3]} << 16) |
                                                          (std::uint32_t{frame.data[4]} << 8) | frame.data[5]);
            const std::int64_t step = std::int64_t{counts} - axis.counts;
            axis.largestStep = std::max(axis.largestStep, step < 0 ? -step : step);
            axis.counts = counts;
            ++axis.taken;
        }
        const auto c = static_cast<std::uint32_t>(axis.counts);
        const std::uint8_t errors = axis.errors | (axis.enabled ? 0 : 0x04);
        const std::uint8_t status = static_cast<std::uint8_t>((axis.referenced ? 0x80 : 0) | 0x50);
        Send(id + 1, {errors, Byte(c >> 24), Byte(c >> 16), Byte(c >> 8), Byte(c), 0, 0, status});
    }

    void Read()
    {
        while (!m_Stopping.load()) {
            if (!m_Bus->PeerWaitReadable(5))
                continue;
            can_frame frame{};
            Clock::time_point sentAt{};
            if (m_Bus->PeerReceive(frame, 0, &sentAt) == sizeof frame && frame.can_dlc <= 8)
                Take(frame, sentAt);
        }
    }

    std::shared_ptr<FakeCanSocketBackend> m_Bus;
    std::mutex m_Mutex;
    std::map<int, Axis> m_Axes;
    std::map<int, std::uint8_t> m_Inputs;
    int m_FirstAxis = -1;
    Clock::time_point m_LastCycle{};
    Clock::duration m_LongestCycleInterval{};
    std::atomic<bool> m_Stopping{false};
    std::thread m_Reader;
};

} // namespace VelkorTest
