#include "programs/LoadOrder.h"

namespace Velkor::Programs {

LoadOrder::Ticket LoadOrder::Enter() { return m_Issued.fetch_add(1); }

bool LoadOrder::AwaitTurn(Ticket ticket, Clock::time_point deadline)
{
    std::unique_lock lock(m_Mutex);
    if (m_TurnChanged.wait_until(lock, deadline, [&] { return m_Turn.load() == ticket; }))
        return true;
    // Still behind others: passed over once they have left.
    m_Failed[ticket % FAILURES_KEPT].store(ticket + 1);
    m_GivenUp.insert(ticket);
    return false;
}

void LoadOrder::Leave(Ticket ticket, bool loaded)
{
    {
        const std::lock_guard lock(m_Mutex);
        m_Failed[ticket % FAILURES_KEPT].store(loaded ? 0 : ticket + 1);
        if (m_Turn.load() == ticket)
            Advance();
        else if (ticket > m_Turn.load())
            m_GivenUp.insert(ticket);
    }
    m_TurnChanged.notify_all();
}

void LoadOrder::Advance()
{
    Ticket turn = m_Turn.load() + 1;
    while (m_GivenUp.erase(turn) > 0)
        ++turn;
    m_Turn.store(turn);
}

void LoadOrder::Settle(Ticket ticket, bool loaded)
{
    m_Failed[ticket % FAILURES_KEPT].store(loaded ? 0 : ticket + 1);
    m_Settled.store(ticket + 1);
}

LoadOrder::Ticket LoadOrder::Settled() const
{
    // Only the load at the turn settles, so a settled mark one past the turn
    // read first is that load's; one the turn has passed since changes nothing.
    const Ticket turn = m_Turn.load();
    return m_Settled.load() == turn + 1 ? turn + 1 : turn;
}

LoadOrder::Ticket LoadOrder::Mark() const { return m_Issued.load(); }

bool LoadOrder::AwaitLoadsBefore(Ticket mark, Clock::time_point deadline)
{
    std::unique_lock lock(m_Mutex);
    return m_TurnChanged.wait_until(lock, deadline, [&] { return m_Turn.load() >= mark; });
}

bool LoadOrder::Failed(Ticket ticket) const { return m_Failed[ticket % FAILURES_KEPT].load() == ticket + 1; }

bool LoadOrder::Busy() const { return m_Turn.load() < m_Issued.load(); }

} // namespace Velkor::Programs
