#pragma once

// CiA 402 drives and I/O nodes for the CANopen tests, on a FakeCanInterface
// or on the peer end of the SocketCAN link's socket seam. Header-only,
// without GoogleTest.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <linux/can.h>

#include "support/FakeCanInterface.h"
#include "support/FakeCanSocketBackend.h"

namespace VelkorTest {

// Per node: a device state driven by the control words (0x6040) it receives,
// an SDO server that answers uploads with its values and confirms downloads
// (a chosen object is answered with an abort), and heartbeats and
// emergencies on demand. On a SYNC every drive sends its transmit PDO 1
// (status word, position 0x6064, error register 0x1001, mode display 0x6061)
// and every I/O node its inputs; a drive in operation enabled takes the
// position of its receive PDO 1 as its own (it follows the set-points at
// once), an I/O node keeps its outputs. In the interpolation mode the status
// word carries 0x1000 (interpolation active) while operation is enabled with
// control-word bit 4; in the homing mode control-word bit 4 rising in
// operation enabled runs the homing (method 35 makes the home offset the
// position at once) and the status word then carries 0x1000 (homing
// attained) until the mode changes or the next start. As a standard drive
// does, it can fall silent (it neither sends nor takes frames), send its
// frames late, map a shorter transmit PDO 1, and fault on a following error
// (a set-point further from its position than a window). On a
// FakeCanInterface it sees the protocol's frames through the link's write
// observer and answers with Receive; on the socket seam it reads the peer end
// and sends there. Answers go out from a thread of its own, in order of
// their due time.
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

    explicit CanOpenNodeEmulator(std::shared_ptr<FakeCanInterface> link) : m_Link(std::move(link))
    {
        m_Thread = std::thread([this] { Deliver(); });
        m_Link->SetWriteObserver([this](const FakeCanInterface::CanMessage& frame) { Observe(frame); });
    }
    // On the bus side of a SocketCAN link: the link may be opened and closed
    // again meanwhile.
    explicit CanOpenNodeEmulator(std::shared_ptr<FakeCanSocketBackend> bus) : m_Bus(std::move(bus))
    {
        m_Thread = std::thread([this] { Deliver(); });
        m_Reader = std::thread([this] { Read(); });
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
    }
    CanOpenNodeEmulator(const CanOpenNodeEmulator&) = delete;
    CanOpenNodeEmulator& operator=(const CanOpenNodeEmulator&) = delete;

    // A node with that status word (a drive) and object values.
    void AddNode(int node, std::uint16_t statusWord = FAULT)
    {
        std::lock_guard lock(m_Mutex);
        m_Nodes[node].values[{0x6041, 0}] = statusWord;
    }
    void SetValue(int node, int index, int subIndex, std::uint32_t value)
    {
        std::lock_guard lock(m_Mutex);
        m_Nodes[node].values[{index, subIndex}] = value;
    }
    // Answers that object of the node with an abort of that code.
    void SetAbort(int node, int index, int subIndex, std::uint32_t code)
    {
        std::lock_guard lock(m_Mutex);
        m_Nodes[node].aborts[{index, subIndex}] = code;
    }
    // An I/O node with that many input and output groups (0x6000:0, 0x6200:0).
    void AddIoNode(int node, int inputGroups, int outputGroups)
    {
        std::lock_guard lock(m_Mutex);
        Node& device = m_Nodes[node];
        device.io = true;
        device.values[{0x6000, 0}] = static_cast<std::uint32_t>(inputGroups);
        device.values[{0x6200, 0}] = static_cast<std::uint32_t>(outputGroups);
    }
    // The input bytes an I/O node sends with its next transmit PDO.
    void SetInputs(int node, std::uint64_t inputs)
    {
        std::lock_guard lock(m_Mutex);
        m_Nodes[node].inputs = inputs;
    }
    // The output bytes of the last receive PDO of an I/O node.
    std::uint64_t Outputs(int node)
    {
        std::lock_guard lock(m_Mutex);
        return m_Nodes[node].outputs;
    }
    std::uint32_t Value(int node, int index, int subIndex)
    {
        std::lock_guard lock(m_Mutex);
        return m_Nodes[node].values[{index, subIndex}];
    }
    // The set-points the drive received by PDO, in order.
    std::vector<std::int32_t> SetPoints(int node)
    {
        std::lock_guard lock(m_Mutex);
        return m_Nodes[node].setPoints;
    }
    // A silent node neither sends nor takes any frame; it keeps its state.
    void SetSilent(int node, bool silent)
    {
        std::lock_guard lock(m_Mutex);
        m_Nodes[node].silent = silent;
    }
    // Every frame the node sends from now on arrives that much later.
    void SetDelay(int node, std::chrono::milliseconds delay)
    {
        std::lock_guard lock(m_Mutex);
        m_Nodes[node].delay = delay;
    }
    // The bytes of the drive's transmit PDO 1 (8 for the whole mapping; 2
    // for the status word alone, a drive's default).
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
    // The longest interval between two SYNCs that ended since the last call
    // (zero when none did).
    Clock::duration TakeLongestSyncInterval()
    {
        std::lock_guard lock(m_Mutex);
        return std::exchange(m_LongestSyncInterval, Clock::duration::zero());
    }
    std::uint16_t StatusWord(int node)
    {
        std::lock_guard lock(m_Mutex);
        return Reported(m_Nodes[node]);
    }
    // Sends the node's status word now (as its answer to an upload).
    void SendStatusWord(int node) { Queue(Upload(node, 0x6041, 0, StatusWord(node))); }
    void SendHeartbeat(int node, std::uint8_t state) { Queue(Frame(0x700 + node, {state})); }
    void SendEmergency(int node, std::uint16_t code, std::uint8_t reg) { Queue(EmergencyFrame(node, code, reg)); }
    // Any frame on the bus (another master's, say).
    void Send(const FakeCanInterface::CanMessage& frame) { Queue(frame); }
    // Waits until every answer queued so far was delivered. On the socket
    // seam: until the bus is quiet, every frame of the link answered and
    // every answer taken in by the link (at most timeout; false when it
    // stayed busy).
    bool Flush(std::chrono::milliseconds timeout = std::chrono::seconds(5))
    {
        if (!m_Bus) {
            std::unique_lock lock(m_Mutex);
            m_Changed.wait(lock, [this] { return m_Queue.empty() && !m_Delivering; });
            return true;
        }
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < end) {
            if (Quiet() && m_Bus->LinkIdle() && Quiet())
                return true;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        return false;
    }

private:
    using Key = std::pair<int, int>;
    struct Node {
        std::map<Key, std::uint32_t> values;
        std::map<Key, std::uint32_t> aborts;
        std::map<Key, FakeCanInterface::CanMessage> injections;
        bool io = false;
        std::uint64_t inputs = 0;
        std::uint64_t outputs = 0;
        std::vector<std::int32_t> setPoints;
        bool silent = false;
        std::chrono::milliseconds delay{0};
        unsigned pdoLength = 8;
        std::uint32_t followingWindow = 0;
        int followingErrors = 0;
        bool homingAttained = false;
        int homingRuns = 0;
    };
    struct Pending {
        Clock::time_point due;
        FakeCanInterface::CanMessage frame;
    };

    static constexpr std::uint16_t FOLLOWING_ERROR = 0x2000;

    // The status word with the mode-specific bit 12.
    static std::uint16_t Reported(Node& device)
    {
        const auto state = static_cast<std::uint16_t>(device.values[{0x6041, 0}]);
        const std::uint32_t mode = device.values[{0x6061, 0}];
        if (state != OPERATION_ENABLED)
            return state;
        if (mode == 7 && (device.values[{0x6040, 0}] & 0x10) != 0)
            return state | 0x1000;
        if (mode == 6 && device.homingAttained)
            return state | 0x1000;
        return state;
    }

    // A control word (under the mutex): the state transition, and in homing
    // mode a homing run on bit 4 rising in operation enabled.
    static void TakeControlWord(Node& device, std::uint16_t previous, std::uint16_t control)
    {
        device.values[{0x6041, 0}] =
            NextState(static_cast<std::uint16_t>(device.values[{0x6041, 0}]), static_cast<std::uint16_t>(control & 0x8F));
        const bool rising = (previous & 0x10) == 0 && (control & 0x10) != 0;
        if (device.values[{0x6061, 0}] != 6 || !rising)
            return;
        device.homingAttained = false;
        if (device.values[{0x6041, 0}] != OPERATION_ENABLED)
            return;
        ++device.homingRuns;
        if (static_cast<std::int8_t>(device.values[{0x6098, 0}]) == 35)
            device.values[{0x6064, 0}] = device.values[{0x607C, 0}];
        device.homingAttained = true;
    }

    // The answers to a SYNC (under the mutex).
    void AnswerSync(std::vector<FakeCanInterface::CanMessage>& answers)
    {
        ++m_Syncs;
        const Clock::time_point now = Clock::now();
        if (m_LastSync != Clock::time_point{})
            m_LongestSyncInterval = std::max(m_LongestSyncInterval, now - m_LastSync);
        m_LastSync = now;
        for (auto& [node, device] : m_Nodes) {
            if (device.silent)
                continue;
            if (device.io) {
                const auto groups = std::min<std::uint32_t>(device.values[{0x6000, 0}], 8);
                std::uint8_t bytes[8] = {};
                for (std::uint32_t i = 0; i < groups; ++i)
                    bytes[i] = static_cast<std::uint8_t>(device.inputs >> (8 * i));
                if (groups > 0)
                    answers.emplace_back(Velkor::Hardware::CanId(0x180 + node), groups, bytes,
                                         FakeCanInterface::Clock::now());
                continue;
            }
            const std::uint16_t status = Reported(device);
            const std::uint32_t position = device.values[{0x6064, 0}];
            const std::uint8_t bytes[8] = {static_cast<std::uint8_t>(status),
                                           static_cast<std::uint8_t>(status >> 8),
                                           static_cast<std::uint8_t>(position),
                                           static_cast<std::uint8_t>(position >> 8),
                                           static_cast<std::uint8_t>(position >> 16),
                                           static_cast<std::uint8_t>(position >> 24),
                                           static_cast<std::uint8_t>(device.values[{0x1001, 0}]),
                                           static_cast<std::uint8_t>(device.values[{0x6061, 0}])};
            answers.emplace_back(Velkor::Hardware::CanId(0x180 + node), device.pdoLength, bytes,
                                 FakeCanInterface::Clock::now());
        }
    }

    // A receive PDO 1 (under the mutex): a drive's position, an I/O node's outputs.
    void TakeReceivePdo(Node& device, const FakeCanInterface::CanMessage& frame)
    {
        std::uint64_t data = 0;
        for (unsigned i = 0; i < frame.GetLength(); ++i)
            data |= static_cast<std::uint64_t>(frame.GetByte(i)) << (8 * i);
        if (device.io) {
            device.outputs = data;
            return;
        }
        const auto target = static_cast<std::int32_t>(static_cast<std::uint32_t>(data));
        device.setPoints.push_back(target);
        if (device.values[{0x6041, 0}] != OPERATION_ENABLED)
            return;
        const auto position = static_cast<std::int32_t>(device.values[{0x6064, 0}]);
        const std::int64_t step = static_cast<std::int64_t>(target) - position;
        if (device.followingWindow != 0 && (step > device.followingWindow || -step > device.followingWindow)) {
            ++device.followingErrors;
            device.values[{0x6041, 0}] = FAULT | FOLLOWING_ERROR;
            return;
        }
        device.values[{0x6064, 0}] = static_cast<std::uint32_t>(target);
    }

    static FakeCanInterface::CanMessage Frame(int id, std::initializer_list<std::uint8_t> bytes)
    {
        return FakeCanInterface::Frame(id, bytes);
    }
    static FakeCanInterface::CanMessage Upload(int node, int index, int subIndex, std::uint32_t value,
                                               std::uint8_t command = 0x43)
    {
        return Frame(0x580 + node, {command, static_cast<std::uint8_t>(index), static_cast<std::uint8_t>(index >> 8),
                                    static_cast<std::uint8_t>(subIndex), static_cast<std::uint8_t>(value),
                                    static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value >> 16),
                                    static_cast<std::uint8_t>(value >> 24)});
    }

    // The device state after a control word.
    static std::uint16_t NextState(std::uint16_t state, std::uint16_t control)
    {
        if ((state & ~FOLLOWING_ERROR) == FAULT)
            return (control & 0x80) != 0 ? SWITCH_ON_DISABLED : state;
        switch (control) {
        case 0x0000:
            return SWITCH_ON_DISABLED;
        case 0x0006:
            return state == QUICK_STOP_ACTIVE ? state : READY_TO_SWITCH_ON;
        case 0x0007:
            return state == READY_TO_SWITCH_ON || state == OPERATION_ENABLED ? SWITCHED_ON : state;
        case 0x000F:
            return state == SWITCHED_ON || state == QUICK_STOP_ACTIVE ? OPERATION_ENABLED : state;
        case 0x0002:
            return state == OPERATION_ENABLED ? QUICK_STOP_ACTIVE : state;
        default:
            return state;
        }
    }

    void Observe(const FakeCanInterface::CanMessage& frame)
    {
        const int id = frame.GetId().GetId();
        if (id == 0x080) {
            std::vector<FakeCanInterface::CanMessage> answers;
            {
                std::lock_guard lock(m_Mutex);
                AnswerSync(answers);
            }
            for (const auto& answer : answers)
                Queue(answer);
            return;
        }
        if (id > 0x200 && id <= 0x27F) {
            std::lock_guard lock(m_Mutex);
            const auto found = m_Nodes.find(id - 0x200);
            if (found != m_Nodes.end() && !found->second.silent)
                TakeReceivePdo(found->second, frame);
            return;
        }
        if (id <= 0x600 || id > 0x67F)
            return;
        const int node = id - 0x600;
        const std::uint8_t command = frame.GetByte(0);
        const int index = frame.GetByte(1) | (frame.GetByte(2) << 8);
        const int subIndex = frame.GetByte(3);
        const std::uint32_t value = frame.GetByte(4) | (frame.GetByte(5) << 8) | (frame.GetByte(6) << 16) |
                                    (static_cast<std::uint32_t>(frame.GetByte(7)) << 24);
        FakeCanInterface::CanMessage answer;
        std::vector<FakeCanInterface::CanMessage> injected;
        {
            std::lock_guard lock(m_Mutex);
            const auto found = m_Nodes.find(node);
            if (found == m_Nodes.end() || found->second.silent)
                return;
            Node& device = found->second;
            const auto injection = device.injections.find({index, subIndex});
            if (injection != device.injections.end()) {
                injected.push_back(injection->second);
                device.injections.erase(injection);
            }
            const auto abort = device.aborts.find({index, subIndex});
            if (abort != device.aborts.end()) {
                answer = Upload(node, index, subIndex, abort->second, 0x80);
            } else if (command == 0x40) {
                answer = Upload(node, index, subIndex,
                                index == 0x6041 && subIndex == 0 ? Reported(device) : device.values[{index, subIndex}]);
            } else {
                const auto previous = static_cast<std::uint16_t>(device.values[{0x6040, 0}]);
                device.values[{index, subIndex}] = value;
                if (index == 0x6040)
                    TakeControlWord(device, previous, static_cast<std::uint16_t>(value));
                if (index == 0x6060 && subIndex == 0) {
                    device.values[{0x6061, 0}] = value & 0xFF; // the mode display follows
                    device.homingAttained = false;
                }
                answer = Upload(node, index, subIndex, 0, 0x60);
            }
        }
        Queue(answer);
        for (const auto& frame : injected)
            Queue(frame);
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
            if (!m_Bus->PeerWaitReadable(5))
                continue;
            {
                std::lock_guard lock(m_Mutex);
                m_Reading = true;
            }
            can_frame raw{};
            if (m_Bus->PeerReceive(raw, 0) == sizeof raw && raw.can_dlc <= 8)
                Observe(FakeCanInterface::CanMessage(Velkor::Hardware::CanId(static_cast<std::int32_t>(raw.can_id)),
                                                     raw.can_dlc, raw.data, FakeCanInterface::Clock::now()));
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
            Clock::time_point due = Clock::now();
            const auto sender = m_Nodes.find(frame.GetId().GetId() & 0x7F);
            if (sender != m_Nodes.end())
                due += sender->second.delay;
            auto at = m_Queue.end();
            while (at != m_Queue.begin() && std::prev(at)->due > due)
                --at;
            m_Queue.insert(at, Pending{due, frame});
        }
        m_Changed.notify_all();
    }

    void Deliver()
    {
        std::unique_lock lock(m_Mutex);
        for (;;) {
            m_Changed.wait(lock, [this] { return m_Stopping || !m_Queue.empty(); });
            if (m_Stopping)
                return;
            // A late frame waits for its time; an earlier one queued meanwhile goes first.
            if (m_Queue.front().due > Clock::now()) {
                m_Changed.wait_until(lock, m_Queue.front().due);
                continue;
            }
            const FakeCanInterface::CanMessage frame = m_Queue.front().frame;
            m_Queue.pop_front();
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
                m_Bus->PeerSend(raw);
            }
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
    int m_Syncs = 0;
    Clock::time_point m_LastSync{};
    Clock::duration m_LongestSyncInterval{};
    std::thread m_Thread;
    std::thread m_Reader;
};

} // namespace VelkorTest
