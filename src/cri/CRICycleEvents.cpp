#include "cri/CRICycleEvents.h"

#include <algorithm>

namespace Velkor {

namespace {

constexpr std::size_t MASK = CRICycleEvents::CAPACITY - 1;
static_assert((CRICycleEvents::CAPACITY & MASK) == 0, "the ring's capacity must be a power of two");

// Copies text, cut to what fits, with its terminating zero.
void CopyCut(std::array<char, CRICycleEvents::TEXT_SIZE>& target, std::string_view text)
{
    const std::size_t length = std::min(text.size(), target.size() - 1);
    std::copy_n(text.data(), length, target.data());
    target[length] = '\0';
}

} // namespace

Programs::MemoryPosition CRICycleEvents::Event::ToVariable() const
{
    if (type == Programs::VariableType::NUMBER)
        return {name.data(), value, false};
    DataTypes::RobotState position;
    position.pose.SetTranslation(translation[0], translation[1], translation[2]);
    position.angleA = angles[0];
    position.angleB = angles[1];
    position.angleC = angles[2];
    position.jointsSetPoint = joints;
    Programs::MemoryPosition variable(name.data(), position, false);
    variable.value = value;
    return variable;
}

CRICycleEvents::CRICycleEvents() : m_Cells(std::make_unique<Cell[]>(CAPACITY))
{
    for (std::size_t i = 0; i < CAPACITY; ++i)
        m_Cells[i].sequence.store(i, std::memory_order_relaxed);
}

// A bounded multi-producer ring: cell i is free for the post at position p
// when its sequence is p, and holds that post for the drainer when it is p + 1.
CRICycleEvents::Cell* CRICycleEvents::Claim(std::size_t& position)
{
    position = m_PostPosition.load(std::memory_order_relaxed);
    for (;;) {
        Cell& cell = m_Cells[position & MASK];
        const std::size_t sequence = cell.sequence.load(std::memory_order_acquire);
        const auto difference = static_cast<std::ptrdiff_t>(sequence - position);
        if (difference == 0) {
            if (m_PostPosition.compare_exchange_weak(position, position + 1, std::memory_order_relaxed))
                return &cell;
        } else if (difference < 0) {
            return nullptr; // the drainer has not taken this cell's last post yet
        } else {
            position = m_PostPosition.load(std::memory_order_relaxed);
        }
    }
}

void CRICycleEvents::CountLost() { m_Lost.fetch_add(1, std::memory_order_relaxed); }

template <typename Fill> bool CRICycleEvents::Post(Fill fill)
{
    std::size_t position = 0;
    Cell* cell = Claim(position);
    if (cell == nullptr) {
        CountLost();
        return false;
    }
    fill(cell->event);
    cell->sequence.store(position + 1, std::memory_order_release); // to the drainer
    return true;
}

bool CRICycleEvents::PostResult(CRIEventType event, int command, int programIndex, std::string_view programName,
                                std::string_view text)
{
    return Post([&](Event& e) {
        e.kind = Event::Kind::RESULT;
        e.event = event;
        e.command = command;
        e.programIndex = programIndex;
        CopyCut(e.name, programName);
        CopyCut(e.text, text);
    });
}

bool CRICycleEvents::PostVariable(const Programs::MemoryPosition& variable)
{
    if (variable.name.size() >= TEXT_SIZE) {
        CountLost();
        return false;
    }
    return Post([&](Event& e) {
        e.kind = Event::Kind::VARIABLE;
        e.type = variable.type;
        e.value = variable.value;
        const DataTypes::RobotState& p = variable.position;
        e.translation = {p.pose(0, 3), p.pose(1, 3), p.pose(2, 3)};
        e.angles = {p.angleA, p.angleB, p.angleC};
        e.joints = p.jointsSetPoint;
        CopyCut(e.name, variable.name);
    });
}

std::size_t CRICycleEvents::Drain(const std::function<void(const Event&)>& deliver)
{
    for (;;) {
        Cell& cell = m_Cells[m_DrainPosition & MASK];
        if (cell.sequence.load(std::memory_order_acquire) != m_DrainPosition + 1)
            break; // empty, or the next post is still being written
        const Event event = cell.event;
        cell.sequence.store(m_DrainPosition + CAPACITY, std::memory_order_release);
        ++m_DrainPosition;
        deliver(event);
    }
    return m_Lost.exchange(0, std::memory_order_relaxed);
}

} // namespace Velkor
