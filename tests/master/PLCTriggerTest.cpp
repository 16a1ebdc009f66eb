// PLC triggers as values and in the master's storage, and the output target
// states.
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "master/DOutTargetState.h"
#include "master/PLCInterfaceTrigger.h"
#include "master/RobotMaster.h"
#include "support/BoundedThread.h"
#include "support/LogCapture.h"
#include "MasterTestSupport.h"

namespace {

using namespace VelkorTest;
using Velkor::DOutTargetState;
using Velkor::PLCTrigger::PLCInterfaceTrigger;
using Velkor::Logging::INFO;

// Each row gives a trigger's arguments and what the constructor makes of them. It turns
// backslashes into slashes and keeps only the part after the programs or missions folder; a
// channel out of range or an empty file name makes the trigger inactive.
TEST(PLCInterfaceTriggerTest, ValidateDisablesAndNormalises)
{
    struct Case {
        bool active;
        enum PLCInterfaceTrigger::SignalType signalType;
        int channel;
        std::string fileName;
        bool activeAfter;
        std::string fileNameAfter;
    };
    // The second row cuts at the first "Programs/", leaving "y/Programs/z.xml". The fourth cuts
    // twice: "/a/Programs/b/Missions/c.xml" becomes "b/Missions/c.xml" and then "c.xml". Channel
    // 63 is the last valid digital input and 64 the first refused. A name refused for its channel
    // stays as given, as "a\b.xml" shows.
    const std::vector<Case> cases = {
        {true, PLCInterfaceTrigger::DIn, 3, "C:\\Data\\Programs\\sub\\a.xml", true, "sub/a.xml"},
        {true, PLCInterfaceTrigger::DIn, 63, "/x/Programs/y/Programs/z.xml", true, "y/Programs/z.xml"},
        {true, PLCInterfaceTrigger::GSig, 99, "Data/Missions/m1.xml", true, "m1.xml"},
        {true, PLCInterfaceTrigger::GSig, 5, "/a/Programs/b/Missions/c.xml", true, "c.xml"},
        {false, PLCInterfaceTrigger::DIn, 0, "plain.xml", false, "plain.xml"},
        {true, PLCInterfaceTrigger::DIn, 64, "a\\b.xml", false, "a\\b.xml"},
        {true, PLCInterfaceTrigger::GSig, 120, "a.xml", false, "a.xml"},
        {true, PLCInterfaceTrigger::DIn, -1, "a.xml", false, "a.xml"},
        {true, PLCInterfaceTrigger::DIn, 1, "", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fileName + " channel " + std::to_string(c.channel));
        const PLCInterfaceTrigger trigger(c.active, c.signalType, c.channel, PLCInterfaceTrigger::Program,
                                          c.fileName);
        EXPECT_EQ(trigger.Active, c.activeAfter);
        EXPECT_EQ(trigger.FileName, c.fileNameAfter);
        // Holds for each row, active or not: a new trigger has to see its signal low before it can
        // fire.
        EXPECT_TRUE(trigger.m_LastLevel);
    }
    EXPECT_EQ(PLCInterfaceTrigger(true, PLCInterfaceTrigger::GSig, 7, PLCInterfaceTrigger::Mission, "m.xml").ToString(),
              "Active=True, SignalType=GSig, Channel=7, TargetType=Mission, FileName=m.xml");
    EXPECT_EQ(Velkor::PLCTrigger::OpReplaceBackslashWithSlash('\\'), '/');
    EXPECT_EQ(Velkor::PLCTrigger::OpReplaceBackslashWithSlash('a'), 'a');
}

using PLCTriggerStorageTest = MasterTest;

TEST_F(PLCTriggerStorageTest, TenTriggersAtMostInStorageThatIsReused)
{
    Velkor::RobotMaster master(0, true);
    // Remembered to show later that the storage is never reallocated, whatever is added or
    // cleared.
    const auto* storage = master.m_plcTriggers.data();
    LogCapture log;
    // Eleven triggers for ten places: i = 0 to 9 are stored and "p10.xml" is refused with the one
    // log line checked next. The stored ones stay as they are.
    for (int i = 0; i < 11; ++i)
        master.AddPLCTrigger(PLCInterfaceTrigger(true, PLCInterfaceTrigger::DIn, i, PLCInterfaceTrigger::Program,
                                                 "p" + std::to_string(i) + ".xml"));
    EXPECT_EQ(log.Lines(), std::vector<std::string>{"INFO Can not add more than 10 PLC triggers"});
    auto triggers = master.GetPLCTriggers();
    ASSERT_EQ(triggers.size(), 10u);
    EXPECT_EQ(triggers[9].FileName, "p9.xml");

    master.ClearPLCTriggers();
    EXPECT_TRUE(master.GetPLCTriggers().empty());
    // The storage keeps its ten elements after a clear, so its size doesn't tell how many triggers
    // are in use. GetPLCTriggers() is what gives the used ones.
    EXPECT_EQ(master.m_plcTriggers.size(), 10u); // kept for reuse
    master.AddPLCTrigger(PLCInterfaceTrigger(true, PLCInterfaceTrigger::GSig, 2, PLCInterfaceTrigger::Program, "n.xml"));
    triggers = master.GetPLCTriggers();
    ASSERT_EQ(triggers.size(), 1u);
    // The first place held a digital-input trigger before the clear. GSig here shows that the
    // reused element has been overwritten.
    EXPECT_EQ(triggers[0].SignalType, PLCInterfaceTrigger::GSig);
    EXPECT_EQ(master.m_plcTriggers.data(), storage); // never moved

    // Clients replace triggers while another thread copies them.
    VelkorTest::BoundedThread client([&] {
        for (int round = 0; round < 2000; ++round) {
            master.ClearPLCTriggers();
            for (int i = 0; i < 3; ++i)
                master.AddPLCTrigger(
                    PLCInterfaceTrigger(true, PLCInterfaceTrigger::DIn, i, PLCInterfaceTrigger::Program, "x.xml"));
        }
    });
    // Clearing and the three adds are separate calls, so a copy taken between them can hold 0, 1,
    // 2 or 3 triggers. More than 3 would mean that a copy had seen triggers from two rounds.
    for (int round = 0; round < 2000; ++round)
        EXPECT_LE(master.GetPLCTriggers().size(), 3u);
    // The client uses `master` by reference, so it has to end before the storage is read directly
    // and before `master` is destroyed.
    client.join();
    EXPECT_EQ(master.m_plcTriggers.data(), storage);
}

TEST_F(PLCTriggerStorageTest, OutputTargetStates)
{
    EXPECT_EQ(Velkor::DOutTargetStateToString(DOutTargetState::True), "True");
    EXPECT_EQ(Velkor::DOutTargetStateToString(DOutTargetState::False), "False");
    EXPECT_EQ(Velkor::DOutTargetStateToString(DOutTargetState::NoChange), "NoChange");
    // Case doesn't matter when reading a state. Text that is neither true nor false gives
    // NoChange, and that includes "1", which is not taken as True.
    EXPECT_EQ(Velkor::DOutTargetStateFromString("TRUE"), DOutTargetState::True);
    EXPECT_EQ(Velkor::DOutTargetStateFromString("fAlse"), DOutTargetState::False);
    EXPECT_EQ(Velkor::DOutTargetStateFromString("NoChange"), DOutTargetState::NoChange);
    EXPECT_EQ(Velkor::DOutTargetStateFromString(""), DOutTargetState::NoChange);
    EXPECT_EQ(Velkor::DOutTargetStateFromString("1"), DOutTargetState::NoChange);

    EXPECT_EQ(Velkor::DOutTargetStateToUInt(DOutTargetState::True), 1u);
    EXPECT_EQ(Velkor::DOutTargetStateToUInt(DOutTargetState::False), 0u);
    EXPECT_EQ(Velkor::DOutTargetStateToUInt(DOutTargetState::NoChange), 2u);
    // Only the two low bits count.
    const std::vector<std::pair<unsigned, DOutTargetState>> fromUInt{
        {0u, DOutTargetState::False},    {1u, DOutTargetState::True}, {2u, DOutTargetState::NoChange},
        {3u, DOutTargetState::NoChange}, {5u, DOutTargetState::True}, {0xFFFFFFFCu, DOutTargetState::False}};
    // For example 5 is binary 101, whose two low bits are 01, so it reads as True; 0xFFFFFFFC ends
    // in 00 and reads as False. Both 2 and 3 give NoChange, although NoChange is written only as
    // 2.
    for (const auto& [value, state] : fromUInt)
        EXPECT_EQ(Velkor::DOutTargetStateFromUInt(value), state) << value;

    Velkor::RobotMaster master(0, true);
    // A new master must leave the outputs alone on a reset or an error until it is told otherwise,
    // so each of the 64 channels starts as NoChange in both tables.
    for (std::size_t channel = 0; channel < 64; ++channel) {
        EXPECT_EQ(master.m_dOutOnReset[channel].load(), DOutTargetState::NoChange);
        EXPECT_EQ(master.m_dOutOnError[channel].load(), DOutTargetState::NoChange);
    }
}

} // namespace
