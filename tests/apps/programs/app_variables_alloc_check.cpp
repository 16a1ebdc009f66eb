// Checks that the control cycle's application of app variable writes
// allocates and frees nothing: while nothing is queued (before any write,
// after a round of writes, while another thread holds the pending lock), and
// while it applies a queue of writes that create variables of every kind and
// then writes to those variables, over several ticks. Replaces the global
// operator new and delete to count, so it runs apart from the test
// executable, in a scratch working directory (the registry's root). Exit code
// 0 when nothing was allocated or freed on the cycle.

#include <cstdio>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "../../support/AllocationCounter.h"
#include "apps/AppManager.h"
#include "programs/ProgramMemory.h"

namespace {

// Writes under a name longer than any short-string buffer.
std::string Name(int i) { return "a_variable_name_beyond_the_short_string_buffer_" + std::to_string(i); }

// Queues count writes, cycling through a number, joints, a pose and both.
void Queue(Velkor::Apps::AppManager& registry, int count, double value)
{
    for (int i = 0; i < count; ++i) {
        velkorapp::ProgramVariable write;
        write.set_name(Name(i));
        if (i % 4 == 0) {
            write.set_number(value + i);
            registry.SetVariable(write);
            continue;
        }
        auto* position = write.mutable_position();
        switch (i % 4) {
        case 1:
            for (int joint = 0; joint < 9; ++joint)
                position->mutable_robot_joints()->add_joints(value + joint);
            position->add_external_joints(value);
            break;
        case 2:
            for (const double element : {1.0, 0.0, 0.0, value, 0.0, 1.0, 0.0, 2.0, 0.0, 0.0, 1.0, 3.0})
                position->mutable_cartesian()->add_data(element);
            break;
        default:
            for (int joint = 0; joint < 6; ++joint)
                position->mutable_both()->mutable_robot_joints()->add_joints(value);
            position->mutable_both()->mutable_cartesian()->add_data(1.0);
            break;
        }
        registry.SetVariable(write);
    }
}

} // namespace

int main()
{
    using Velkor::Apps::AppManager;
    using Velkor::Programs::MemoryPosition;
    using Velkor::Programs::ProgramMemory;
    AppManager registry(std::filesystem::current_path());
    ProgramMemory memory;
    long notified = 0;
    memory.m_VariableChangedCallback = [&notified](std::shared_ptr<const MemoryPosition>) { ++notified; };
    const auto tick = [&] {
        for (int cycle = 0; cycle < 1000; ++cycle)
            registry.UpdateProgramMemory(memory);
    };
    // Ticks until the queue is drained (the release thread may hold the
    // pending lock for a tick now and then).
    bool drained = false;
    const auto drain = [&] {
        for (int cycle = 0; cycle < 100000 && !drained; ++cycle)
            drained = registry.UpdateProgramMemory(memory);
    };

    const VelkorTest::HeapUse idle = VelkorTest::CountHeapUse(tick);

    velkorapp::ProgramVariable write;
    write.set_name("counter");
    write.set_number(1);
    registry.SetVariable(write);
    registry.UpdateProgramMemory(memory);
    const VelkorTest::HeapUse applied = VelkorTest::CountHeapUse(tick);

    registry.SetVariable(write);
    std::promise<void> held;
    std::promise<void> release;
    std::thread holder([&] {
        const auto lock = registry.LockPendingVariables();
        held.set_value();
        release.get_future().wait();
    });
    held.get_future().wait();
    const VelkorTest::HeapUse busy = VelkorTest::CountHeapUse(tick);
    release.set_value();
    holder.join();
    registry.UpdateProgramMemory(memory);

    // Several ticks' worth of new variables, then writes to them.
    constexpr int WRITES = 5 * static_cast<int>(AppManager::MAX_VARIABLES_PER_UPDATE) + 3;
    Queue(registry, WRITES, 1.0);
    const VelkorTest::HeapUse created = VelkorTest::CountHeapUse(drain);
    const bool createdAll = drained;
    const long createdNotices = notified;
    drained = false;
    Queue(registry, WRITES, 2.0);
    const VelkorTest::HeapUse updated = VelkorTest::CountHeapUse(drain);
    const bool updatedAll = drained;

    std::printf("allocations/frees idle %ld/%ld, after a write %ld/%ld, pending lock held %ld/%ld, "
                "creating %d variables %ld/%ld, writing them again %ld/%ld\n",
                idle.allocations, idle.frees, applied.allocations, applied.frees, busy.allocations, busy.frees,
                WRITES, created.allocations, created.frees, updated.allocations, updated.frees);
    if (memory.GetVariable("counter").value != 1.0 || !createdAll || !updatedAll || createdNotices < WRITES)
        return 2;
    const MemoryPosition number = memory.GetVariable(Name(WRITES - 3));
    const MemoryPosition joints = memory.GetVariable(Name(1));
    const MemoryPosition pose = memory.GetVariable(Name(2));
    if (number.value != 2.0 + (WRITES - 3) || joints.type != Velkor::Programs::VariableType::POSITION ||
        joints.position.jointsSetPoint[6] != 2.0f ||
        joints.position.jointsSetPoint[8] != 10.0f || pose.position.pose(0, 3) != 2.0f)
        return 2;
    const bool none = idle.allocations == 0 && idle.frees == 0 && applied.allocations == 0 && applied.frees == 0 &&
                      busy.allocations == 0 && busy.frees == 0 && created.allocations == 0 && created.frees == 0 &&
                      updated.allocations == 0 && updated.frees == 0;
    return none ? 0 : 1;
}
