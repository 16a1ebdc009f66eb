#pragma once

// CiA 402 drives and I/O nodes on a FakeCanInterface for the CANopen tests.
// Header-only, without GoogleTest.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "support/FakeCanInterface.h"

namespace VelkorTest {

// Per node: a device state driven by the control words (0x6040) it receives,
// an SDO server that answers uploads with its values and confirms downloads
// (a chosen object is answered with an abort), and heartbeats and
// emergencies on demand. It sees the protocol's frames through the link's
// write observer and answers with Receive from a thread of its own, in order.
class CanOpenNodeEmulator {
public:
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
    ~CanOpenNodeEmulator()
    {
        m_Link->SetWriteObserver({});
        {
            std::lock_guard lock(m_Mutex);
            m_Stopping = true;
        }
        m_Changed.notify_all();
        m_Thread.join();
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
    std::uint16_t StatusWord(int node)
    {
        std::lock_guard lock(m_Mutex);
        return static_cast<std::uint16_t>(m_Nodes[node].values[{0x6041, 0}]);
    }
    // Sends the node's status word now (as its answer to an upload).
    void SendStatusWord(int node) { Queue(Upload(node, 0x6041, 0, StatusWord(node))); }
    void SendHeartbeat(int node, std::uint8_t state) { Queue(Frame(0x700 + node, {state})); }
    void SendEmergency(int node, std::uint16_t code, std::uint8_t reg)
    {
        Queue(Frame(0x80 + node, {static_cast<std::uint8_t>(code), static_cast<std::uint8_t>(code >> 8), reg, 0, 0, 0,
                                  0, 0}));
    }
    // Waits until every answer queued so far was delivered.
    void Flush()
    {
        std::unique_lock lock(m_Mutex);
        m_Changed.wait(lock, [this] { return m_Queue.empty() && !m_Delivering; });
    }

private:
    using Key = std::pair<int, int>;
    struct Node {
        std::map<Key, std::uint32_t> values;
        std::map<Key, std::uint32_t> aborts;
    };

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
        if (state == FAULT)
            return (control & 0x80) != 0 ? SWITCH_ON_DISABLED : FAULT;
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
        if (id <= 0x600 || id > 0x67F)
            return;
        const int node = id - 0x600;
        const std::uint8_t command = frame.GetByte(0);
        const int index = frame.GetByte(1) | (frame.GetByte(2) << 8);
        const int subIndex = frame.GetByte(3);
        const std::uint32_t value = frame.GetByte(4) | (frame.GetByte(5) << 8) | (frame.GetByte(6) << 16) |
                                    (static_cast<std::uint32_t>(frame.GetByte(7)) << 24);
        FakeCanInterface::CanMessage answer;
        {
            std::lock_guard lock(m_Mutex);
            const auto found = m_Nodes.find(node);
            if (found == m_Nodes.end())
                return;
            Node& device = found->second;
            const auto abort = device.aborts.find({index, subIndex});
            if (abort != device.aborts.end()) {
                answer = Upload(node, index, subIndex, abort->second, 0x80);
            } else if (command == 0x40) {
                answer = Upload(node, index, subIndex, device.values[{index, subIndex}]);
            } else {
                device.values[{index, subIndex}] = value;
                if (index == 0x6040)
                    device.values[{0x6041, 0}] =
                        NextState(static_cast<std::uint16_t>(device.values[{0x6041, 0}]), static_cast<std::uint16_t>(value));
                answer = Upload(node, index, subIndex, 0, 0x60);
            }
        }
        Queue(answer);
    }

    void Queue(const FakeCanInterface::CanMessage& frame)
    {
        {
            std::lock_guard lock(m_Mutex);
            m_Queue.push_back(frame);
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
            const FakeCanInterface::CanMessage frame = m_Queue.front();
            m_Queue.pop_front();
            m_Delivering = true;
            lock.unlock();
            m_Link->ConsumeReceivedMessage(frame);
            lock.lock();
            m_Delivering = false;
            m_Changed.notify_all();
        }
    }

    std::shared_ptr<FakeCanInterface> m_Link;
    std::mutex m_Mutex;
    std::condition_variable m_Changed;
    std::map<int, Node> m_Nodes;
    std::deque<FakeCanInterface::CanMessage> m_Queue;
    bool m_Delivering = false;
    bool m_Stopping = false;
    std::thread m_Thread;
};

} // namespace VelkorTest
