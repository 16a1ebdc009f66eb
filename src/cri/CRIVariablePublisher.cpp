/*
 * Turns the program variables into shared VARIABLES rounds on a background thread. Request hands
 * out the newest round or queues an empty one under m_Mutex and wakes Work, which takes it off the
 * queue, releases the lock and lets Format read the variables and complete the round. A caller may
 * therefore hold a round before it has any messages. Failures travel in the round as text, so its
 * waiting writers are released either way.
 */
#include "cri/CRIVariablePublisher.h"

#include <exception>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

#include "cri/CRIMessageParts.h"
#include "cri/CRIVariableText.h"
#include "foundation/Log.h"
#include "master/RobotMaster.h"
#include "programs/MemoryPosition.h"
#include "programs/ProgramMemory.h"
#include "foundation/ThreadName.h"

namespace Velkor {

namespace {

constexpr std::string_view HEAD = "VARIABLES";

} // namespace

CRIVariablePublisher::CRIVariablePublisher(std::size_t messageText) : m_MessageText(messageText) {}

// The flag is set under the mutex so that the thread cannot miss it between testing its condition
// and going to sleep. A round being formatted is finished first; those still queued are completed
// here, after the join, so that no writer keeps waiting for them.
CRIVariablePublisher::~CRIVariablePublisher()
{
    {
        const std::lock_guard lock(m_Mutex);
        m_Stop = true;
    }
    m_Wake.notify_all();
    if (m_Thread.joinable())
        m_Thread.join();
    for (auto& pending : m_Pending)
        pending.first->Complete({}, "the controller is shutting down");
}

std::shared_ptr<const CRIVariableRound> CRIVariablePublisher::Request(const std::shared_ptr<RobotMaster>& master,
                                                                      std::uint64_t lastNumber)
{
    if (!master)
        throw std::invalid_argument("CRI-Server: no robot master to publish variables of");
    const std::lock_guard lock(m_Mutex);
    // Compares ownership, not addresses, so a new master is never taken for an expired one. With
    // newest round 5 of the same master, a caller that last had 4 shares it, while one that had 5
    // causes round 6.
    const bool sameMaster = !m_NewestMaster.owner_before(master) && !master.owner_before(m_NewestMaster);
    if (m_Newest && sameMaster && m_Newest->Number() > lastNumber)
        return m_Newest;
    if (!m_Thread.joinable())
        m_Thread = std::thread(&CRIVariablePublisher::Work, this);
    // The publisher lets go of the round before: its memory goes as soon as
    // the writers still sending it are done.
    m_Retired = std::move(m_Newest);
    m_Newest = std::make_shared<CRIVariableRound>(++m_Rounds);
    m_NewestMaster = master;
    m_Pending.emplace_back(m_Newest, master);
    m_Wake.notify_one();
    return m_Newest;
}

void CRIVariablePublisher::Work()
{
    SetThreadName(ThreadNames::CRI_VARIABLES);
    std::unique_lock lock(m_Mutex);
    for (;;) {
        m_Wake.wait(lock, [this] { return m_Stop || !m_Pending.empty(); });
        // Stop is tested before the queue, so waiting rounds are left to the destructor.
        if (m_Stop)
            return;
        const std::shared_ptr<CRIVariableRound> round = std::move(m_Pending.front().first);
        std::shared_ptr<RobotMaster> master = std::move(m_Pending.front().second);
        m_Pending.pop_front();
        std::shared_ptr<CRIVariableRound> retired = std::move(m_Retired);
        lock.unlock();
        retired.reset(); // the last reference unless a writer still sends it
        // An exception leaving this function would end the process, and a round never completed
        // would leave its writers waiting.
        try {
            Format(*round, *master);
        } catch (const std::exception& e) {
            round->Complete({}, e.what());
        } catch (...) {
            round->Complete({}, "unknown exception");
        }
        master.reset(); // not while holding the lock: the last reference may go here
        m_Formatted.fetch_add(1, std::memory_order_acq_rel);
        lock.lock();
    }
}

void CRIVariablePublisher::Format(CRIVariableRound& round, RobotMaster& master)
{
    // A list longer than one frame is cut into parts whose last one is the
    // plain VARIABLES message (CRIMessageParts).
    CRIMessageParts list(std::string(HEAD), m_MessageText, PART_TEXT);
    std::string entry;
    std::string failure;
    std::size_t oversized = 0;
    const auto add = [&](const Programs::MemoryPosition& variable) {
        entry.assign(1, ' ');
        if (!CRIVariableText::Append(entry, variable)) {
            failure = "Not implemented.";
            return;
        }
        if (!list.Add(entry))
            oversized = entry.size() - 1; // no frame can carry it (a name of some hundred kB)
    };
    Programs::ProgramMemory& memory = master.m_programMemory;
    // A short read marks the end: 600 variables are read as 256, 256 and 88, while exactly 512
    // need a third read that returns 0.
    for (std::size_t first = 0;;) {
        const std::size_t read = memory.ReadVariablesInOrder(first, READ_STEP, add);
        first += read;
        if (read < READ_STEP || !failure.empty())
            break;
    }
    if (oversized > 0 && !m_OversizedLogged) {
        m_OversizedLogged = true;
        Log::instance()->addInternal(Logging::WARN,
                                     "CRI-Server: Variable of %d characters left out of VARIABLES, no frame can hold it",
                                     static_cast<int>(oversized));
    }
    std::vector<std::string> messages = list.Finish();
    // One entry that cannot be formatted discards the whole round.
    if (!failure.empty())
        messages.clear();
    round.Complete(std::move(messages), std::move(failure));
}

} // namespace Velkor
