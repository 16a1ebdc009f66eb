// Program-variable writes of apps: queued by SetVariable on any thread,
// applied to the real program memory by the control cycle's
// UpdateProgramMemory, which never waits.

#include <array>
#include <atomic>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "AppTestSupport.h"
#include "apps/AppManager.h"
#include "cri/CRICycleEvents.h"
#include "programs/CycleThread.h"
#include "programs/ProgramMemory.h"
#include "support/RunProgram.h"
#include "support/TempDir.h"
#include "support/ThreadHold.h"

namespace {

using namespace AppTest;
using Velkor::Apps::AppManager;
using Velkor::Logging::ERROR;
using Velkor::Programs::MemoryPosition;
using Velkor::Programs::ProgramMemory;
using Velkor::Programs::VariableType;
using VelkorTest::ThreadHold;

velkorapp::ProgramVariable Number(const std::string& name, double value)
{
    velkorapp::ProgramVariable variable;
    variable.set_name(name);
    variable.set_number(value);
    return variable;
}

// Robot joints and external joints go into separate lists of the message, each of any length;
// which of them end up in the nine stored slots is decided when the write is taken over.
velkorapp::ProgramVariable Joints(const std::string& name, const std::vector<double>& joints,
                                  const std::vector<double>& externals = {})
{
    velkorapp::ProgramVariable variable;
    variable.set_name(name);
    auto* position = variable.mutable_position();
    for (const double joint : joints)
        position->mutable_robot_joints()->add_joints(joint);
    for (const double external : externals)
        position->add_external_joints(external);
    return variable;
}

velkorapp::ProgramVariable Cartesian(const std::string& name, const std::vector<double>& data)
{
    velkorapp::ProgramVariable variable;
    variable.set_name(name);
    // Called outside the loop so that empty data still selects the cartesian form. The test that
    // stores an empty matrix as identity needs this.
    auto* matrix = variable.mutable_position()->mutable_cartesian();
    for (const double value : data)
        matrix->add_data(value);
    return variable;
}

std::array<float, 9> StoredJoints(ProgramMemory& memory, const std::string& name)
{
    return memory.GetVariable(name).position.jointsSetPoint;
}

class AppVariablesTest : public ::testing::Test {
protected:
    AppVariablesTest()
    {
        // Records the name of each changed variable as the memory reports it. The name "bad"
        // throws before anything is recorded, which stands in for a change handler that fails in
        // the middle of a tick.
        memory.m_VariableChangedCallback = [this](std::shared_ptr<const MemoryPosition> variable) {
            if (variable->name == "bad")
                throw std::runtime_error("refused by the handler");
            // The callback runs on whichever thread changes the memory, in most tests the
            // short-lived tick thread, while TakeChanges runs on the test thread.
            const std::lock_guard lock(mutex);
            changes.push_back(variable->name);
        };
    }

    // One control-cycle tick on a thread marked as the cycle.
    void Tick()
    {
        // SetCurrent marks the calling thread, so each tick gets its own thread and the test
        // thread stays unmarked. The join makes a tick synchronous: when Tick returns, its changes
        // can be checked.
        std::thread cycle([this] {
            Velkor::Programs::CycleThread::SetCurrent(true);
            registry.UpdateProgramMemory(memory);
        });
        cycle.join();
    }

    std::vector<std::string> TakeChanges()
    {
        const std::lock_guard lock(mutex);
        // Leaves the list empty, so each call returns the changes since the previous call and an
        // empty result means the ticks in between applied nothing.
        return std::exchange(changes, {});
    }

    // Declared before registry, which is built from its path; the directory therefore also
    // outlives the registry.
    VelkorTest::TempDir tmp;
    AppManager registry{tmp.Path()};
    ProgramMemory memory;
    LogCollector log;
    std::mutex mutex;
    std::vector<std::string> changes;
};

TEST_F(AppVariablesTest, LastWritePerNameWins)
{
    // Four writes lead to two changes: a write directly following one of the same name replaces it
    // in the queue. For "pos" this replaces the type too, so the number 5 is stored and the joints
    // never reach the memory.
    registry.SetVariable(Number("counter", 1));
    registry.SetVariable(Number("counter", 2));
    registry.SetVariable(Joints("pos", {1, 2, 3}));
    registry.SetVariable(Number("pos", 5));
    // A read before the tick does not see the writes.
    EXPECT_FALSE(memory.HasVariable("counter"));
    Tick();
    EXPECT_EQ(TakeChanges(), (std::vector<std::string>{"counter", "pos"}));
    EXPECT_EQ(memory.GetVariable("counter").value, 2.0);
    EXPECT_EQ(memory.GetVariable("pos").type, VariableType::NUMBER);
    EXPECT_EQ(memory.GetVariable("pos").value, 5.0);
    // The queue is empty afterwards.
    Tick();
    EXPECT_TRUE(TakeChanges().empty());
}

TEST_F(AppVariablesTest, WritesAreAppliedInTheOrderQueued)
{
    // Names against byte order; a name written again after another name is
    // applied twice, in its places.
    for (const auto& [name, value] : std::vector<std::pair<std::string, double>>{
             {"zeta", 1}, {"counter", 1}, {"Counter", 2}, {"zeta", 4}, {"alpha", 5}})
        registry.SetVariable(Number(name, value));
    Tick();
    // Both spellings reach the memory, which treats them as one variable.
    EXPECT_EQ(TakeChanges(), (std::vector<std::string>{"zeta", "counter", "counter", "zeta", "alpha"}));
    // The 2 was written as "Counter". The queue keeps the two spellings apart, so both are
    // applied, and the later one decides the value of the shared variable.
    EXPECT_EQ(memory.GetVariable("counter").value, 2.0);
    EXPECT_EQ(memory.GetVariable("zeta").value, 4.0);
}

TEST_F(AppVariablesTest, ALongQueueIsAppliedABoundedShareATickInOrder)
{
    // Names against byte order: "v0342", "v0341", ...
    const std::size_t share = AppManager::MAX_VARIABLES_PER_UPDATE;
    // Three full shares and a remainder of five, so the fourth tick is a partial one and a fifth
    // finds nothing.
    const std::size_t count = 3 * share + 5;
    std::vector<std::string> names;
    for (std::size_t i = 0; i < count; ++i) {
        const std::string number = std::to_string(count - i);
        // Zero padding to four digits, "7" becoming "v0007", makes byte order the exact reverse of
        // the queue order, so applying by sorted name would be noticed. The padding length needs
        // count to stay below 10000.
        names.push_back("v" + std::string(4 - number.size(), '0') + number);
        registry.SetVariable(Number(names.back(), static_cast<double>(i)));
    }
    std::vector<std::string> applied;
    for (int tick = 0; tick < 4; ++tick) {
        Tick();
        const std::vector<std::string> changed = TakeChanges();
        EXPECT_EQ(changed.size(), tick < 3 ? share : 5u) << tick;
        applied.insert(applied.end(), changed.begin(), changed.end());
    }
    EXPECT_EQ(applied, names);
    EXPECT_EQ(memory.GetVariable(names.back()).value, static_cast<double>(count - 1));
    Tick();
    EXPECT_TRUE(TakeChanges().empty());
}

TEST_F(AppVariablesTest, TheReportRoomBoundsEachApplication)
{
    // Captured by reference, so the test changes the room between ticks. With three writes queued,
    // room 2 lets "c" and "b" through, room 0 holds "a" back without losing it, and room 100
    // releases it.
    std::size_t room = 2;
    registry.SetReportRoom([&room] { return room; });
    for (const char* name : {"c", "b", "a"})
        registry.SetVariable(Number(name, 1));
    Tick();
    EXPECT_EQ(TakeChanges(), (std::vector<std::string>{"c", "b"}));
    room = 0;
    Tick();
    EXPECT_TRUE(TakeChanges().empty());
    room = 100;
    Tick();
    EXPECT_EQ(TakeChanges(), std::vector<std::string>{"a"});
}

// The controller's wiring: every applied write is reported through the
// cycle's hand-over, whose room bounds the application. A drainer that comes
// by only every 40 ticks loses none of 5,000 reports, and they arrive in the
// order written.
TEST_F(AppVariablesTest, AFloodOfWritesLosesNoReportToASlowDrainer)
{
    Velkor::CRICycleEvents events;
    // Takes the place of the fixture's recorder, so the names are gathered from the drained events
    // here and not through TakeChanges.
    memory.m_VariableChangedCallback = [&events](std::shared_ptr<const MemoryPosition> variable) {
        events.PostVariable(*variable);
    };
    // The room is asked for through this function, so a tick applies no more writes than the
    // hand-over can still take; the rest wait in the queue until a drain has made space.
    registry.SetReportRoom([&events] { return events.VariableRoom(); });
    constexpr int WRITES = 5000;
    for (int i = 0; i < WRITES; ++i)
        registry.SetVariable(Number("w" + std::to_string(WRITES - i), i));
    std::vector<std::string> reported;
    std::size_t lost = 0;
    // The limit of 4000 ticks ends the test if reports stop arriving. It allows 100 drains, so
    // 5,000 reports need an average of at least 50 per drain.
    for (int tick = 1; tick <= 4000 && reported.size() < WRITES; ++tick) {
        Tick();
        // Drain passes each event to the function and returns how many were lost, which is summed
        // over all drains. The name is copied out of the event's character array up to its
        // terminating zero.
        if (tick % 40 == 0)
            lost += events.Drain([&](const Velkor::CRICycleEvents::Event& event) {
                reported.emplace_back(event.name.data());
            });
    }
    EXPECT_EQ(lost, 0u);
    ASSERT_EQ(reported.size(), static_cast<std::size_t>(WRITES));
    for (int i = 0; i < WRITES; ++i)
        ASSERT_EQ(reported[i], "w" + std::to_string(WRITES - i));
}

TEST_F(AppVariablesTest, ARequestBeyondTheQueuesRoomIsRefusedWhole)
{
    google::protobuf::RepeatedPtrField<velkorapp::ProgramVariable> request;
    // The <= makes the request one write longer than the queue may hold, so it is refused although
    // the queue is empty.
    for (std::size_t i = 0; i <= AppManager::MAX_PENDING_WRITES; ++i)
        *request.Add() = Number("v" + std::to_string(i), 1);
    EXPECT_EQ(registry.SetVariables(request).error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
    EXPECT_EQ(log.Count(ERROR, "AppManager: Refused " + std::to_string(AppManager::MAX_PENDING_WRITES + 1) +
                                   " program variable writes: 0 are queued, at most " +
                                   std::to_string(AppManager::MAX_PENDING_WRITES) + " may be"),
              1);
    // Refused whole: not even the writes that would have fitted are applied.
    Tick();
    EXPECT_TRUE(TakeChanges().empty());
    // One that fits is queued.
    request.RemoveLast();
    request.DeleteSubrange(2, request.size() - 2);
    EXPECT_TRUE(registry.SetVariables(request).ok());
    Tick();
    EXPECT_EQ(TakeChanges(), (std::vector<std::string>{"v0", "v1"}));
}

TEST_F(AppVariablesTest, PositionsAreStoredAsGiven)
{
    struct Case {
        const char* name;
        velkorapp::ProgramVariable write;
        std::array<float, 9> joints;
    };
    // Slots 0 to 5 take the first six robot joints, slots 6 to 8 the first three external ones. In
    // "nine", robot joints 7 to 10 and the external value 100 are therefore dropped; in "six", the
    // ninth slot has no value and stays 0.
    const Case cases[] = {
        {"six", Joints("six", {1, 2, 3, 4, 5, 6}, {7, 8}), {1, 2, 3, 4, 5, 6, 7, 8, 0}},
        {"nine", Joints("nine", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, {70, 80, 90, 100}),
         {1, 2, 3, 4, 5, 6, 70, 80, 90}},
        {"fine", Joints("fine", {0.1}), {0.1f, 0, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const Case& c : cases)
        registry.SetVariable(c.write);
    registry.SetVariable(Number("number", 0.1));
    Tick();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(memory.GetVariable(c.name).type, VariableType::POSITION);
        EXPECT_EQ(StoredJoints(memory, c.name), c.joints);
    }
    // A number keeps its double precision: 0.1 compares equal exactly, whereas the same value in a
    // position is stored as 0.1f.
    EXPECT_EQ(memory.GetVariable("number").value, 0.1);
}

TEST_F(AppVariablesTest, CartesianAndBoth)
{
    // A matrix without data is accepted and stored as identity, with zero translation and zero
    // angles.
    registry.SetVariable(Cartesian("identity", {}));
    // Sixteen values row by row, so the translation sits at indexes 3, 7 and 11: x 10, y 20, z 30.
    // The external joint added next is stored in slot 6 although no robot joints are given.
    velkorapp::ProgramVariable moved = Cartesian("moved", {1, 0, 0, 10, 0, 1, 0, 20, 0, 0, 1, 30, 0, 0, 0, 1});
    moved.mutable_position()->add_external_joints(5);
    registry.SetVariable(moved);
    velkorapp::ProgramVariable both;
    both.set_name("both");
    auto* given = both.mutable_position()->mutable_both();
    // Twelve values are enough; the last matrix row is left out. The rotation part is a quarter
    // turn about z, the translation 100, 200, 300.
    for (const double value : {0, -1, 0, 100, 1, 0, 0, 200, 0, 0, 1, 300})
        given->mutable_cartesian()->add_data(value);
    // The seventh robot joint is surplus. Slot 6 gets the external joint 70 and not this 7, as the
    // comparison at the end shows.
    for (const double joint : {1, 2, 3, 4, 5, 6, 7})
        given->mutable_robot_joints()->add_joints(joint);
    both.mutable_position()->add_external_joints(70);
    registry.SetVariable(both);
    Tick();

    const MemoryPosition identity = memory.GetVariable("identity");
    EXPECT_EQ(identity.position.pose.GetTranslation().x, 0.0f);
    EXPECT_EQ(identity.position.angleA, 0.0f);
    EXPECT_EQ(identity.position.angleB, 0.0f);
    EXPECT_EQ(identity.position.angleC, 0.0f);

    const MemoryPosition movedStored = memory.GetVariable("moved");
    EXPECT_EQ(movedStored.position.pose.GetTranslation().y, 20.0f);
    EXPECT_EQ(movedStored.position.pose.GetTranslation().z, 30.0f);
    EXPECT_EQ(movedStored.position.jointsSetPoint[6], 5.0f);

    const MemoryPosition bothStored = memory.GetVariable("both");
    EXPECT_EQ(bothStored.position.pose.GetTranslation().x, 100.0f);
    // Compared without its sign and with a tolerance, because the angle is computed from the
    // matrix in floating point.
    EXPECT_NEAR(std::fabs(bothStored.position.angleA), 90.0f, 1e-3);
    EXPECT_EQ(bothStored.position.jointsSetPoint, (std::array<float, 9>{1, 2, 3, 4, 5, 6, 70, 0, 0}));
}

TEST_F(AppVariablesTest, NonFiniteValuesAreRefused)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    velkorapp::ProgramVariable external = Joints("external", {1}, {nan});
    velkorapp::ProgramVariable bothMatrix;
    bothMatrix.set_name("bothmatrix");
    bothMatrix.mutable_position()->mutable_both()->mutable_cartesian()->add_data(inf);
    // 1e39 is finite as a double but exceeds the largest float, about 3.4e38, so it would turn
    // infinite in a position, whose values are stored as float. In "matrix" it is the fourth
    // value, the x translation.
    const velkorapp::ProgramVariable writes[] = {
        Number("nan", nan),        Number("inf", -inf),          Joints("joint", {1, nan}),
        Joints("big", {1e39}),     external,                     Cartesian("matrix", {1, 0, 0, 1e39}),
        bothMatrix,
    };
    for (const velkorapp::ProgramVariable& write : writes) {
        SCOPED_TRACE(write.name());
        // The refusal is known at the call itself, before any tick, so the caller can report it.
        EXPECT_FALSE(registry.SetVariable(write));
    }
    // The first refusal is logged, the others are counted.
    EXPECT_EQ(log.Count(ERROR, "AppManager: Refused write of program variable \"nan\": a value is not finite"), 1);
    // Passing a time one interval ahead makes the summary due without waiting. Seven writes were
    // refused and the first was logged by itself, so the summary counts six.
    registry.Refusals().Flush(Velkor::Apps::RefusalLog::Clock::now() + Velkor::Apps::RefusalLog::INTERVAL);
    EXPECT_EQ(log.Count(ERROR, "AppManager: " + std::to_string(std::size(writes) - 1) +
                                   " more refused program variable values (names of no installed app) were not logged"),
              1);
    // A value beyond the used ones does not matter; a refused write keeps the
    // queued one; the text of the largest float rounds to it.
    EXPECT_TRUE(registry.SetVariable(Joints("joint", {1, 2, 3, 4, 5, 6, 7, 8, 9, nan})));
    // As a double this value lies slightly above the largest float and still rounds to it, so a
    // plain comparison with the float limit would wrongly refuse it.
    EXPECT_TRUE(registry.SetVariable(Joints("max", {3.4028235e38})));
    Tick();
    EXPECT_EQ(TakeChanges(), (std::vector<std::string>{"joint", "max"}));
    EXPECT_EQ(StoredJoints(memory, "max")[0], std::numeric_limits<float>::max());
}

TEST_F(AppVariablesTest, AFailingWriteIsDroppedAlone)
{
    registry.SetVariable(Number("a", 1));
    registry.SetVariable(Number("bad", 2));
    registry.SetVariable(Number("c", 3));
    Tick();
    // The exception ends the handling of "bad" alone; "c", queued behind it, is applied in the
    // same tick.
    EXPECT_EQ(TakeChanges(), (std::vector<std::string>{"a", "c"}));
    EXPECT_EQ(log.Count(ERROR, "AppManager: Could not set program variable \"bad\": refused by the handler"), 1);
    // The failed write is not tried again: the second tick changes nothing and the error count
    // stays at one.
    Tick();
    EXPECT_TRUE(TakeChanges().empty());
    EXPECT_EQ(log.Count(ERROR, "AppManager: Could not set program variable \"bad\": refused by the handler"), 1);
}

TEST_F(AppVariablesTest, TheCycleNeverWaitsForThePendingLock)
{
    registry.SetVariable(Number("counter", 1));
    {
        // Another thread holds the queue's lock for the whole inner scope. Tick joins its thread,
        // so a cycle that waited for the lock would hang here instead of returning without
        // changes.
        ThreadHold hold([this](const ThreadHold::Keep& keep) {
            const auto lock = registry.LockPendingVariables();
            keep();
        });
        Tick();
        EXPECT_TRUE(TakeChanges().empty());
    }
    Tick();
    EXPECT_EQ(TakeChanges(), std::vector<std::string>{"counter"});
}

TEST_F(AppVariablesTest, ABusyMemoryKeepsTheWrites)
{
    // Gives the reader below a variable to hold on to. The change this causes is taken out at
    // once, so it does not appear in the later comparisons.
    memory.SetVariableSingle("held", 0, true);
    TakeChanges();
    registry.SetVariable(Number("counter", 1));
    registry.SetVariable(Joints("pos", {1}));
    {
        // The read stays inside its callback until the scope ends, which keeps the memory busy
        // during the tick. The tick has to return without waiting and leave both writes queued.
        ThreadHold hold([this](const ThreadHold::Keep& keep) {
            memory.ReadVariable("held", true, [&](const MemoryPosition&) { keep(); });
        });
        Tick();
        EXPECT_TRUE(TakeChanges().empty());
        // Queued behind "pos", so it does not replace the first write of "counter"; all three
        // writes are applied once the memory is free.
        registry.SetVariable(Number("counter", 2));
    }
    Tick();
    // The writes keep their order: the second write of counter comes last.
    EXPECT_EQ(TakeChanges(), (std::vector<std::string>{"counter", "pos", "counter"}));
    EXPECT_EQ(memory.GetVariable("counter").value, 2.0);
}

TEST_F(AppVariablesTest, WritersAndTheCycleAtOnce)
{
    constexpr int WRITERS = 4;
    constexpr int WRITES = 200;
    std::atomic<bool> done{false};
    std::thread cycle([&] {
        Velkor::Programs::CycleThread::SetCurrent(true);
        while (!done.load())
            registry.UpdateProgramMemory(memory);
        // A call applies a bounded share and none while the release thread
        // holds the queue: the writes left are applied by the next calls.
        while (!registry.UpdateProgramMemory(memory)) {
        }
    });
    std::vector<std::thread> writers;
    // Each writer has a variable of its own and counts up to 200, so the last value is known
    // however the threads interleave. w is captured by value because the loop goes on changing it.
    for (int w = 0; w < WRITERS; ++w)
        writers.emplace_back([&, w] {
            for (int i = 1; i <= WRITES; ++i)
                registry.SetVariable(Number("w" + std::to_string(w), i));
        });
    for (std::thread& writer : writers)
        writer.join();
    // Set after all writers are joined, so the cycle's final loop works on a queue that no longer
    // grows. Set earlier, the cycle could find the queue empty and stop while writes were still to
    // come.
    done.store(true);
    cycle.join();
    // Writes of one name may replace each other while queued, so the number of changes is left
    // open; the last value, 200, has to arrive for every writer.
    for (int w = 0; w < WRITERS; ++w)
        EXPECT_EQ(memory.GetVariable("w" + std::to_string(w)).value, WRITES);
}

// The helper program replaces operator new to count.
TEST(AppVariablesAllocationTest, AnEmptyQueueAllocatesNothing)
{
    const VelkorTest::TempDir dir;
    // Run as a separate program because a replaced operator new applies to a whole process and
    // would also count the test framework's own allocations. Its output is shown if the exit code
    // is not 0.
    const VelkorTest::ProgramResult run = VelkorTest::RunProgram("app_variables_alloc_check", {}, dir.Path());
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
}

} // namespace
