#include "canopen/CanOpenHeartbeatProducer.h"

#include <exception>
#include <utility>

#include "foundation/Log.h"
#include "foundation/OperationMode.h"
#include "foundation/RealTimeMemory.h"
#include "foundation/RealTimePriority.h"
#include "foundation/StateSingleton.h"
#include "foundation/ThreadName.h"

namespace Velkor::Hardware {

namespace {

constexpr int HEARTBEAT_BASE = 0x700;

} // namespace

CanOpenHeartbeatProducer::CanOpenHeartbeatProducer(std::shared_ptr<CANInterface> link, int nodeId,
                                                   std::chrono::milliseconds period)
    : m_Link(std::move(link)), m_NodeId(nodeId), m_Period(period)
{
}

CanOpenHeartbeatProducer::~CanOpenHeartbeatProducer()
{
    {
        const std::lock_guard lock(m_Mutex);
        m_Stopping = true;
    }
    m_Wake.notify_all();
    if (m_Thread.joinable())
        m_Thread.join();
}

void CanOpenHeartbeatProducer::Start()
{
    const std::lock_guard lock(m_Mutex);
    if (m_Started || m_Stopping)
        return;
    m_Started = true;
    m_Thread = std::thread([this] { Run(); });
    // The drives stop by themselves once it is late for their consumer time
    // (where the system does not grant the priority, it runs as it is: the
    // cycle's timer says so).
    SetRealTimePriority(m_Thread);
}

void CanOpenHeartbeatProducer::Run()
{
    SetThreadName(ThreadNames::CANOPEN_HEARTBEAT);
    PrefaultStack();
    const std::uint8_t state = OPERATIONAL;
    std::unique_lock lock(m_Mutex);
    while (!m_Stopping) {
        lock.unlock();
        try {
            // In the CAN bridge mode the bus is not the master's; in a serious
            // failure the drives hear it until the link closes, their stops included.
            const operationMode mode = StateSingleton::m_Instance.m_OperationMode.load();
            if (m_Link->IsConnected() && (mode == operationMode::Normal || mode == operationMode::SeriousFail)) {
                m_Link->WriteMessage(CanId(HEARTBEAT_BASE + m_NodeId), 1, &state);
                ++m_Sent;
            }
        } catch (const std::exception& e) {
            Log::addError(std::string("CANopen: master heartbeat not sent: ") + e.what());
        }
        lock.lock();
        m_Wake.wait_for(lock, m_Period, [this] { return m_Stopping; });
    }
}

} // namespace Velkor::Hardware
