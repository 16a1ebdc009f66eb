// Checks that the control cycle's write of "#position" (TrySetVariablePos on
// a stored variable, any spelling of its name, content BOTH) allocates
// nothing, also for a long name (no short-string buffer) at the end of the
// list and with a change handler installed. Replaces the global operator new to count, so it runs apart from
// the test executable. Exit code 0 when nothing was allocated.

#include <cstdio>
#include <memory>

#include "../../support/AllocationCounter.h"
#include "foundation/RobotState.h"
#include "programs/ProgramMemory.h"

int main()
{
    constexpr const char* LAST = "the_last_variable_of_the_store";
    using namespace Velkor::Programs;
    ProgramMemory memory;
    memory.SetModbusVariablesEnabled(true);
    DataTypes::RobotState state;
    memory.SetVariablePos(LAST, state, true, StoreContentType::BOTH);
    long notified = 0;
    memory.m_VariableChangedCallback = [&notified](std::shared_ptr<const MemoryPosition>) { ++notified; };

    long written = 0;
    const long allocations = VelkorTest::CountAllocations([&] {
        for (int cycle = 0; cycle < 1000; ++cycle) {
            state.pose.SetTranslation(static_cast<float>(cycle), 0.0f, 0.0f);
            state.jointsSetPoint[0] = static_cast<float>(cycle);
            written += memory.TrySetVariablePos("#Position", state, true, StoreContentType::BOTH) ? 1 : 0;
            written += memory.TrySetVariablePos("The_Last_Variable_Of_The_Store", state, false, StoreContentType::BOTH)
                           ? 1
                           : 0;
        }
    });

    std::printf("allocations %ld, writes %ld, notifications %ld\n", allocations, written, notified);
    // Cycle 0 leaves the last variable as it was: one notification fewer.
    if (written != 2000 || notified != 1999 || memory.GetVariable(LAST).position.pose(0, 3) != 999.0f)
        return 2;
    return allocations == 0 ? 0 : 1;
}
