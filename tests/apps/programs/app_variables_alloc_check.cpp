// Checks that the control cycle's application of app variable writes
// allocates nothing while nothing is queued: before any write, after a round
// of writes has been applied, and while another thread holds the pending
// lock. Replaces the global operator new to count, so it runs apart from the
// test executable, in a scratch working directory (the registry's root).
// Exit code 0 when nothing was allocated.

#include <cstdio>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "../../support/AllocationCounter.h"
#include "apps/AppManager.h"
#include "programs/ProgramMemory.h"

int main()
{
    using Velkor::Apps::AppManager;
    using Velkor::Programs::ProgramMemory;
    AppManager registry(std::filesystem::current_path());
    ProgramMemory memory;
    const auto tick = [&] {
        for (int cycle = 0; cycle < 1000; ++cycle)
            registry.UpdateProgramMemory(memory);
    };

    const long idle = VelkorTest::CountAllocations(tick);

    velkorapp::ProgramVariable write;
    write.set_name("counter");
    write.set_number(1);
    registry.SetVariable(write);
    registry.UpdateProgramMemory(memory);
    const long applied = VelkorTest::CountAllocations(tick);

    registry.SetVariable(write);
    std::promise<void> held;
    std::promise<void> release;
    std::thread holder([&] {
        const auto lock = registry.LockPendingVariables();
        held.set_value();
        release.get_future().wait();
    });
    held.get_future().wait();
    const long busy = VelkorTest::CountAllocations(tick);
    release.set_value();
    holder.join();

    std::printf("allocations idle %ld, after a write %ld, pending lock held %ld\n", idle, applied, busy);
    if (memory.GetVariable("counter").value != 1.0)
        return 2;
    return idle == 0 && applied == 0 && busy == 0 ? 0 : 1;
}
