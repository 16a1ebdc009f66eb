#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "hardware/CANInterface.h"

namespace Velkor::Hardware {

// The master's own heartbeat: one frame on 0x700 + its node ID with the NMT
// state operational (0x05), every period, from a thread of its own. The
// drives consume it (0x1016): once it stops for their consumer time they
// stop themselves (0x6007). It goes out only while the link is open and the
// bus is the master's (in a serious failure too, until its stops closed the
// link); the CAN bridge mode, a closed link or the end of the process
// silence it, and so does nothing else: neither the module lists
// nor a held or slow control cycle delay it, and its thread runs at the
// cycle's real-time priority where the system grants it.
class CanOpenHeartbeatProducer {
public:
    // NMT state the master reports.
    static constexpr std::uint8_t OPERATIONAL = 0x05;

    // Sends nothing until Start. `link` must not be null.
    CanOpenHeartbeatProducer(std::shared_ptr<CANInterface> link, int nodeId, std::chrono::milliseconds period);
    // Stops the thread (waits for it at most one frame long).
    ~CanOpenHeartbeatProducer();
    CanOpenHeartbeatProducer(const CanOpenHeartbeatProducer&) = delete;
    CanOpenHeartbeatProducer& operator=(const CanOpenHeartbeatProducer&) = delete;

    // Starts the thread; a second call does nothing. Any thread; never blocks.
    void Start();
    // Heartbeat frames handed to the link so far.
    std::uint64_t Sent() const { return m_Sent.load(); }

private:
    void Run();

    const std::shared_ptr<CANInterface> m_Link;
    const int m_NodeId;
    const std::chrono::milliseconds m_Period;
    std::mutex m_Mutex;
    std::condition_variable m_Wake;
    bool m_Stopping = false;
    bool m_Started = false;
    std::atomic<std::uint64_t> m_Sent{0};
    std::thread m_Thread;
};

} // namespace Velkor::Hardware
