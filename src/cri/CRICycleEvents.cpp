/*
 * Carries results and variable changes from the control cycle to a draining thread through three
 * fixed rings. PostResult and PostVariable copy the data into a record and stamp it from one
 * shared counter; Drain uses the stamps to merge the rings back into one order and hands the
 * records on. A post that finds no room or has too long a name is lost, and Drain returns how many
 * were.
 */
#include "cri/CRICycleEvents.h"

#include <algorithm>
#include <iterator>

namespace Velkor {

namespace {

// Copies text, cut to what fits, with its terminating zero.
void CopyCut(std::array<char, CRICycleEvents::TEXT_SIZE>& target, std::string_view text)
{
    // At most 511 characters are copied; bytes behind the zero keep their old content.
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

CRICycleEvents::CRICycleEvents() = default;

bool CRICycleEvents::PostResult(CRIEventType event, int command, int programIndex, std::string_view programName,
                                std::string_view text)
{
    const auto fill = [&](Event& e) {
        e.kind = Event::Kind::RESULT;
        e.sequence = m_Sequence.fetch_add(1, std::memory_order_relaxed);
        e.event = event;
        e.command = command;
        e.programIndex = programIndex;
        CopyCut(e.name, programName);
        CopyCut(e.text, text);
    };
    return event == EXECACK ? m_Results.Post(fill) : m_RunStates.Post(fill);
}

bool CRICycleEvents::PostVariable(const Programs::MemoryPosition& variable)
{
    // A name of 511 characters still fits with its zero; a longer one is refused, since a cut name
    // would denote another variable.
    if (variable.name.size() >= TEXT_SIZE) {
        m_Variables.CountLost();
        return false;
    }
    return m_Variables.Post([&](Event& e) {
        e.kind = Event::Kind::VARIABLE;
        e.sequence = m_Sequence.fetch_add(1, std::memory_order_relaxed);
        e.type = variable.type;
        e.value = variable.value;
        const DataTypes::RobotState& p = variable.position;
        // The fourth column of the pose matrix holds the translation.
        e.translation = {p.pose(0, 3), p.pose(1, 3), p.pose(2, 3)};
        e.angles = {p.angleA, p.angleB, p.angleC};
        e.joints = p.jointsSetPoint;
        CopyCut(e.name, variable.name);
    });
}

std::size_t CRICycleEvents::VariableRoom() const
{
    const std::size_t free = m_Variables.Free();
    // With 300 free records 44 may be used; with 200 the unsigned subtraction would wrap, hence
    // the test.
    return free > VARIABLE_RESERVE ? free - VARIABLE_RESERVE : 0;
}

std::size_t CRICycleEvents::Drain(const std::function<void(const Event&)>& deliver)
{
    for (;;) {
        // The oldest front of the three rings goes first.
        const Event* fronts[] = {m_Results.Front(), m_RunStates.Front(), m_Variables.Front()};
        // The array's size, 3, stands for none found. With fronts numbered 7, empty and 5, index 0
        // is taken first and then index 2, so the variable goes out.
        std::size_t oldest = std::size(fronts);
        for (std::size_t i = 0; i < std::size(fronts); ++i)
            if (fronts[i] != nullptr && (oldest == std::size(fronts) || fronts[i]->sequence < fronts[oldest]->sequence))
                oldest = i;
        if (oldest == std::size(fronts))
            break;
        // Copied and freed before delivery, which may take long.
        const Event event = *fronts[oldest];
        if (oldest == 0)
            m_Results.Pop();
        else if (oldest == 1)
            m_RunStates.Pop();
        else
            m_Variables.Pop();
        // The local copy is passed on, since a new post may already be filling the popped slot.
        deliver(event);
    }
    return m_Results.TakeLost() + m_RunStates.TakeLost() + m_Variables.TakeLost();
}

} // namespace Velkor
