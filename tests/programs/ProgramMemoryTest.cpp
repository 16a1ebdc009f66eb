/*
 * Checks the general rules of the variable store: how names are matched, when a setter creates a
 * variable, what counts as a change worth reporting, and what a replacement keeps. Writes go
 * through the setters, and the tests then look at two results apart: the stored value and the
 * recorded notifications. The two can differ, since a small change is stored but not reported. The
 * last tests cover exceptions from the handler and the part counters, which live in StateSingleton
 * outside the store and are read at construction and by Initialize.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "ProgramMemoryTestSupport.h"
#include "foundation/StateSingleton.h"
#include "programs/SystemVariables.h"
#include "programs/ToLowerCase.h"
#include "support/LogCapture.h"
#include "support/ThrownText.h"

namespace {

using namespace ProgramsTest;
using DataTypes::RobotState;
using Velkor::StateSingleton;
using Velkor::Logging::ERROR;
using Velkor::Programs::StoreContentType;
using Velkor::Programs::VariableType;
using VelkorTest::LogCapture;
using VelkorTest::ThrownText;

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double Inf = std::numeric_limits<double>::infinity();

TEST_F(ProgramMemoryTest, FreshStoreHoldsOnlyTheSystemVariablesInOrder)
{
    EXPECT_EQ(memory->GetVariableNames(), SYSTEM_NAMES);
    for (const std::string& name : SYSTEM_NAMES) {
        const MemoryPosition variable = memory->GetVariable(name);
        EXPECT_TRUE(variable.isStatic) << name;
        // Run state flags and part counters are numbers; the remaining system variables are
        // positions.
        const bool number = name == "#programrunning" || name == "#logicprogramrunning" || name.starts_with("#parts");
        EXPECT_EQ(variable.type, number ? VariableType::NUMBER : VariableType::POSITION) << name;
    }

    // The part counters are read at construction.
    StateSingleton::m_Instance.m_PartsGood = 7;
    StateSingleton::m_Instance.m_PartsBad = -2;
    // A second store is needed because the one of the fixture was built before the counters were
    // set.
    ProgramMemory other;
    EXPECT_EQ(other.GetVariable("#parts-good").value, 7.0);
    EXPECT_EQ(other.GetVariable("#parts-bad").value, -2.0);
}

TEST_F(ProgramMemoryTest, NamesAreCaseBlindAndStoredLowerCase)
{
    EXPECT_FALSE(memory->SetVariableSingle("Counter", 5, true));
    EXPECT_EQ(changes.TakeNames(), std::vector<std::string>{"counter"});
    // The true given above asks for creation; it is not the static flag.
    EXPECT_FALSE(memory->GetVariable("counter").isStatic);

    // The step from 5 to 5.005 is within 0.01, so it is stored without a notification. True means
    // that the name was found.
    EXPECT_TRUE(memory->SetVariableSingle("COUNTER", 5.005, false));
    EXPECT_TRUE(changes.Take().empty());
    EXPECT_EQ(memory->GetVariable("cOuNtEr").value, 5.005);
    EXPECT_EQ(memory->GetVariableType("COUNTER"), static_cast<int>(VariableType::NUMBER));
    EXPECT_TRUE(memory->HasVariable("Counter"));
    // A new variable goes to the end of the list, behind the system variables.
    EXPECT_EQ(memory->GetVariableNames().back(), "counter");
    EXPECT_EQ(memory->GetVariableNames().size(), SYSTEM_NAMES.size() + 1);

    // The message repeats the name as the caller spelled it, not the lower-case form used for the
    // search.
    EXPECT_EQ(ThrownText<ProgramMemory::VariableNotDefined>([&] { memory->GetVariable("Nope"); }),
              "Variable name \"Nope\" not defined!");
    try {
        memory->GetVariable("Nope");
    } catch (const std::runtime_error& e) {
        // Caught as std::runtime_error to show that callers can use the base type. The reference
        // cast throws if the object is of another type.
        EXPECT_EQ(dynamic_cast<const ProgramMemory::VariableNotDefined&>(e).GetName(), "Nope");
    }
    // Asking for the type of a missing name gives NONE, where GetVariable throws.
    EXPECT_EQ(memory->GetVariableType("Nope"), static_cast<int>(VariableType::NONE));
    EXPECT_FALSE(memory->HasVariable("Nope"));

    // Only ASCII letters fold; other bytes are compared as they are.
    EXPECT_EQ(Velkor::Programs::ToLowerCase("ÄbC\xC4_#1"), "Äbc\xC4_#1");
}

TEST_F(ProgramMemoryTest, SettersWithoutCreateLeaveAMissingNameAlone)
{
    const RobotState state;
    // The plain setters return whether the name existed, so false here means that nothing was
    // written.
    EXPECT_FALSE(memory->SetVariableSingle("x", 1, false));
    EXPECT_FALSE(memory->SetVariablePos("x", state, false, StoreContentType::BOTH));
    EXPECT_TRUE(memory->TrySetVariablePos("x", state, false, StoreContentType::BOTH)); // ran, found nothing
    EXPECT_FALSE(memory->SetVariablePosCart("x", 1, 2, 3, 4, 5, 6, 7, 8, 9, false));
    EXPECT_FALSE(memory->SetVariablePosJoint("x", 1, 2, 3, 4, 5, 6, 7, 8, 9, false));
    EXPECT_FALSE(memory->HasVariable("x"));
    EXPECT_TRUE(changes.Take().empty());
}

// A variable made ahead is taken by the setter that creates its name (any
// spelling), left to its owner by one that finds the name stored or is given
// a record made for another name.
TEST_F(ProgramMemoryTest, VariablesMadeAheadAreTakenOnlyByTheirNewName)
{
    using NewVariable = ProgramMemory::NewVariable;
    // The record is made outside the store, which therefore does not know the name yet.
    NewVariable counter = ProgramMemory::PrepareVariable("Counter");
    ASSERT_TRUE(counter);
    EXPECT_FALSE(memory->HasVariable("counter"));
    EXPECT_TRUE(memory->TrySetVariableSingle("COUNTER", 5, counter));
    // The store has taken the record over and left the caller's handle empty.
    EXPECT_FALSE(counter);
    EXPECT_EQ(changes.TakeNames(), std::vector<std::string>{"counter"});
    const MemoryPosition stored = memory->GetVariable("counter");
    // The setter that uses the record gives it its type and value; it is not static.
    EXPECT_EQ(stored.type, VariableType::NUMBER);
    EXPECT_EQ(stored.value, 5.0);
    EXPECT_FALSE(stored.isStatic);

    NewVariable again = ProgramMemory::PrepareVariable("counter");
    EXPECT_TRUE(memory->TrySetVariableSingle("counter", 6, again));
    // The name exists already, so the new value 6 goes into the stored variable and the caller
    // keeps the unused record.
    EXPECT_TRUE(again);
    EXPECT_EQ(memory->GetVariable("counter").value, 6.0);
    EXPECT_EQ(changes.TakeNames(), std::vector<std::string>{"counter"});

    RobotState state;
    state.jointsSetPoint = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    state.angleA = 10;
    NewVariable home = ProgramMemory::PrepareVariable("home");
    // The record was made for home; the other spelling still matches it.
    EXPECT_TRUE(memory->TrySetVariablePos("Home", state, StoreContentType::BOTH, home));
    EXPECT_FALSE(home);
    const MemoryPosition position = memory->GetVariable("home");
    EXPECT_EQ(position.type, VariableType::POSITION);
    // The number slot of a position variable starts at 0.
    EXPECT_EQ(position.value, 0.0);
    EXPECT_EQ(position.position.jointsSetPoint, state.jointsSetPoint);
    EXPECT_EQ(position.position.angleA, 10.0f);

    NewVariable other = ProgramMemory::PrepareVariable("other");
    // The record carries another name, so the setter creates third by itself and leaves this one
    // with the caller.
    EXPECT_TRUE(memory->TrySetVariablePos("third", state, StoreContentType::BOTH, other));
    EXPECT_TRUE(other);
    EXPECT_EQ(memory->GetVariable("third").position.jointsSetPoint, state.jointsSetPoint);
    EXPECT_FALSE(memory->HasVariable("other"));

    // New names follow the system names in the order in which they were created.
    std::vector<std::string> expected = SYSTEM_NAMES;
    expected.insert(expected.end(), {"counter", "home", "third"});
    EXPECT_EQ(memory->GetVariableNames(), expected);
}

// Numbers, coordinates, angles and joints change beyond 0.01, pose elements
// beyond 0.0001; a create call notifies whatever it finds.
TEST_F(ProgramMemoryTest, ChangeRulesDecideWhatIsNotified)
{
    // The reference state. The cases below differ from it in one place or not at all, so a
    // notification can be traced to that one value.
    RobotState start;
    start.pose.SetTranslation(100, 200, 300);
    start.angleA = 10;
    start.jointsSetPoint = {1, 2, 3, 4, 5, 6, 7, 8, 9};

    // Row and column count from 0 and column 3 is the translation, so (2, 3) is the z value 300.
    const auto withPose = [&](int row, int column, float delta) {
        RobotState s = start;
        s.pose(row, column) += delta;
        return s;
    };
    // Changes the angle field alone; the pose matrix stays as it was, so the two rules are tested
    // apart.
    const auto withAngle = [&](float delta) {
        RobotState s = start;
        s.angleA += delta;
        return s;
    };
    const auto withJoint = [&](int slot, float delta) {
        RobotState s = start;
        s.jointsSetPoint[static_cast<std::size_t>(slot)] += delta;
        return s;
    };
    // Writes under the name in upper case, while the records below use lower case; both reach the
    // same variable.
    const auto pos = [this](const RobotState& s, bool create = false) {
        memory->SetVariablePos("P", s, create, StoreContentType::BOTH);
    };
    // Goes in through SetVariable, which replaces the whole record and compares by a different
    // rule from the position setters.
    const auto record = [](const RobotState& s) { return MemoryPosition("p", s, false); };

    // One call and the number of notifications it must cause, without those of the setup.
    struct Case {
        const char* label;
        std::function<void()> act;
        int notified;
    };
    // The limit depends on the setter: 0.005 more in a translation is reported as a pose element
    // but 100.005 for 100 is not reported as a coordinate. A whole record of the same type is not
    // reported for its joints, even when one differs by 50. NaN needs care, since a plain
    // difference greater than 0.01 is false for it, yet it must be reported.
    const std::vector<Case> cases = {
        {"number within 0.01", [&] { memory->SetVariableSingle("n", 5.009, false); }, 0},
        {"number beyond 0.01", [&] { memory->SetVariableSingle("n", 5.011, false); }, 1},
        {"number to NaN", [&] { memory->SetVariableSingle("n", NaN, false); }, 1},
        {"number unchanged, create", [&] { memory->SetVariableSingle("n", 5, true); }, 1},
        {"pose element within 0.0001", [&] { pos(withPose(0, 1, 0.00005f)); }, 0},
        {"pose element beyond 0.0001", [&] { pos(withPose(0, 1, 0.0005f)); }, 1},
        {"translation beyond 0.0001", [&] { pos(withPose(2, 3, 0.005f)); }, 1},
        {"angle within 0.01", [&] { pos(withAngle(0.005f)); }, 0},
        {"angle beyond 0.01", [&] { pos(withAngle(0.02f)); }, 1},
        {"joint within 0.01", [&] { pos(withJoint(8, 0.005f)); }, 0},
        {"joint beyond 0.01", [&] { pos(withJoint(8, 0.02f)); }, 1},
        {"position unchanged, create", [&] { pos(start, true); }, 1},
        {"cartesian coordinate within 0.01",
         [&] { memory->SetVariablePosCart("p", 100.005, 200, 300, 10, 0, 0, 7, 8, 9, false); }, 0},
        {"cartesian external axis beyond 0.01",
         [&] { memory->SetVariablePosCart("p", 100, 200, 300, 10, 0, 0, 7, 8, 9.02, false); }, 1},
        {"joints within 0.01", [&] { memory->SetVariablePosJoint("p", 1.005, 2, 3, 4, 5, 6, 7, 8, 9, false); }, 0},
        {"joints beyond 0.01", [&] { memory->SetVariablePosJoint("p", 1, 2, 3, 4, 5.02, 6, 7, 8, 9, false); }, 1},
        {"record differing only in joints",
         [&] { memory->SetVariable(record(withJoint(0, 50)), StoreContentType::BOTH); }, 0},
        {"record differing in an angle", [&] { memory->SetVariable(record(withAngle(0.02f)), StoreContentType::BOTH); },
         1},
        {"record of another type",
         [&] { memory->SetVariable(MemoryPosition("p", 0.0, false), StoreContentType::NUMBER); }, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Both variables go back to their start before each case. This also restores the type of
        // p, should a case have turned it into a number.
        memory->SetVariableSingle("n", 5, true);
        memory->SetVariable(record(start), StoreContentType::BOTH);
        // The setup notifies as well, so its reports are dropped before the case runs.
        changes.Take();
        c.act();
        EXPECT_EQ(changes.Take().size(), static_cast<std::size_t>(c.notified));
    }
}

TEST_F(ProgramMemoryTest, ReplacementsKeepPlaceAndStaticFlag)
{
    memory->SetVariable(MemoryPosition("Kept", 1.0, true), StoreContentType::NUMBER);
    memory->SetVariable(MemoryPosition("loose", 1.0, false), StoreContentType::NUMBER);
    memory->SetVariable(MemoryPosition("KEPT", 2.0, false), StoreContentType::NUMBER);
    memory->SetVariable(MemoryPosition("Loose", 2.0, true), StoreContentType::NUMBER);
    // The flag from the first write wins: a later record with the opposite flag changes the value,
    // not whether the variable is static.
    EXPECT_TRUE(memory->GetVariable("kept").isStatic);
    EXPECT_FALSE(memory->GetVariable("loose").isStatic);
    std::vector<std::string> expected = SYSTEM_NAMES;
    // The replaced variables stay where they were and are not moved to the end.
    expected.insert(expected.end(), {"kept", "loose"});
    EXPECT_EQ(memory->GetVariableNames(), expected);

    // A record whose name was edited after construction still lands lower-case.
    MemoryPosition edited("x", 3.0, false);
    edited.name = "KEPT";
    memory->SetVariable(edited, StoreContentType::NUMBER);
    EXPECT_EQ(memory->GetVariable("kept").value, 3.0);
    EXPECT_EQ(memory->GetVariableNames(), expected);

    // The number slot of a position variable: the type and the pose stay.
    RobotState state;
    state.pose.SetTranslation(1, 2, 3);
    memory->SetVariablePos("spot", state, true, StoreContentType::BOTH);
    // Drops the report of the creation, so the check below sees the number write alone.
    changes.Take();
    EXPECT_TRUE(memory->SetVariableSingle("SPOT", 4.5, false));
    const MemoryPosition spot = memory->GetVariable("spot");
    EXPECT_EQ(spot.type, VariableType::POSITION);
    EXPECT_EQ(spot.value, 4.5);
    // Row 1, column 3 is the y value of the translation set above.
    EXPECT_EQ(spot.position.pose(1, 3), 2.0f);
    EXPECT_EQ(changes.TakeNames(), std::vector<std::string>{"spot"});

    // A position setter finds the existing name in any case.
    memory->SetVariablePosJoint("home", 0, 0, 0, 0, 0, 0, 0, 0, 0, true);
    EXPECT_TRUE(memory->SetVariablePosJoint("Home", 1, 2, 3, 4, 5, 6, 7, 8, 9, false));
    const std::vector<std::string> names = memory->GetVariableNames();
    // Counting the name shows that the other spelling did not add a second entry.
    EXPECT_EQ(std::count(names.begin(), names.end(), "home"), 1);
    EXPECT_EQ(memory->GetVariable("home").position.jointsSetPoint[8], 9.0f);
}

TEST_F(ProgramMemoryTest, CallbackExceptionReachesTheCallerAndTheChangeStays)
{
    memory->m_VariableChangedCallback = [](std::shared_ptr<const MemoryPosition>) {
        throw std::runtime_error("handler failed");
    };
    // A create call notifies whatever it finds, so the handler is sure to run and throw.
    EXPECT_EQ(ThrownText([&] { memory->SetVariableSingle("n", 3, true); }), "handler failed");
    // The same for a whole record, which is new to the store and therefore reported.
    EXPECT_EQ(ThrownText([&] { memory->SetVariable(MemoryPosition("m", 4.0, false), StoreContentType::NUMBER); }),
              "handler failed");
    // The mutex is free again and both values were stored.
    memory->m_VariableChangedCallback = nullptr;
    // Both values were written before the handler ran, so its failure does not undo them.
    EXPECT_EQ(memory->GetVariable("n").value, 3.0);
    EXPECT_EQ(memory->GetVariable("m").value, 4.0);
}

TEST_F(ProgramMemoryTest, PartCountersFollowSetVariableWhenTheValueFits)
{
    struct Case {
        double value;
        int counter; // expected afterwards; the counter starts at 4
        bool error;
    };
    // The fraction is cut off towards zero, so -3.9 gives -3. For that reason 2147483647.9 still
    // fits an int, and the range has to be judged by the cut value. Converting NaN, an infinity or
    // 3e9 to int would be undefined, so those must leave the counter at 4 and log an error.
    const Case cases[] = {{12.7, 12, false}, {-3.9, -3, false}, {0.99, 0, false}, {2147483647.9, 2147483647, false},
                          {NaN, 4, true},    {Inf, 4, true},    {-Inf, 4, true},  {3e9, 4, true},
                          {-3e9, 4, true}};
    // Runs the table for both counters, with names in mixed case to show that they are recognised
    // in any spelling.
    for (const bool good : {true, false}) {
        std::atomic<int>& counter =
            good ? StateSingleton::m_Instance.m_PartsGood : StateSingleton::m_Instance.m_PartsBad;
        const std::string name = good ? "#Parts-Good" : "#PARTS-bad";
        for (const Case& c : cases) {
            SCOPED_TRACE(name + " " + std::to_string(c.value));
            // Set again for each case, so that a refused value is seen as an unchanged 4.
            counter = 4;
            LogCapture log;
            memory->SetVariable(MemoryPosition(name, c.value, false), StoreContentType::NUMBER);
            EXPECT_EQ(counter.load(), c.counter);
            // A refused value logs one error and an accepted one logs none.
            EXPECT_EQ(log.Texts(ERROR).size(), c.error ? 1u : 0u);
            // The variable takes the value as given, even where the counter refuses it.
            const double stored = memory->GetVariable(name).value;
            // NaN is not equal to itself, so it needs a test of its own.
            EXPECT_TRUE(stored == c.value || (std::isnan(stored) && std::isnan(c.value)));
            // The record was passed as not static, but the existing flag of the system variable
            // stays.
            EXPECT_TRUE(memory->GetVariable(name).isStatic);
        }
    }

    // The plain number setter leaves the persistent counter alone.
    StateSingleton::m_Instance.m_PartsGood = 4;
    memory->SetVariableSingle("#parts-good", 20, false);
    // The 20 goes into the variable alone; SetVariable is the way that also writes the counter.
    EXPECT_EQ(StateSingleton::m_Instance.m_PartsGood.load(), 4);
    EXPECT_EQ(memory->GetVariable("#parts-good").value, 20.0);
}

TEST_F(ProgramMemoryTest, InitializeLoadsThePartCounters)
{
    StateSingleton::m_Instance.m_PartsGood = 7;
    StateSingleton::m_Instance.m_PartsBad = 2;
    // Differs from the counter by 0.005, which is too little to be reported when Initialize
    // overwrites it.
    memory->SetVariableSingle("#parts-bad", 2.005, false);
    changes.Take();
    // The cast picks the overload for a RobotState, because a bare nullptr would also convert to a
    // seed function. The counters are loaded even without a kinematic.
    memory->Initialize(nullptr, static_cast<const RobotState*>(nullptr));
    EXPECT_EQ(memory->GetVariable("#parts-good").value, 7.0);
    // The value is corrected from 2.005 to 2 although the step is too small for a notification.
    EXPECT_EQ(memory->GetVariable("#parts-bad").value, 2.0);
    // Only the one that moved beyond 0.01 is reported.
    EXPECT_EQ(changes.TakeNames(), std::vector<std::string>{"#parts-good"});
    EXPECT_EQ(memory->GetVariableNames(), SYSTEM_NAMES);
}

} // namespace
