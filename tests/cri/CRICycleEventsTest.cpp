// The control cycle's reports to the CRI clients: the fixed hand-over, its
// delivery by the manager in posting order ahead of later direct reports, the
// count of what a full hand-over lost, and the steady cycle's allocation check.
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "CRIConnectionFixture.h"
#include "cri/CRICycleEvents.h"
#include "foundation/VariableName.h"
#include "cri/CRIServerManager.h"
#include "programs/CycleThread.h"
#include "support/RunProgram.h"
#include "support/TempDir.h"

namespace VelkorTest {
namespace {

using namespace std::chrono_literals;
using Velkor::CRICycleEvents;
using Velkor::CRIServerManager;
using Velkor::Programs::MemoryPosition;
using Event = CRICycleEvents::Event;

// Events are copied into the vector, so a test can look at them after Drain has returned. The
// caller's lost is overwritten with this drain's count, not added to.
std::vector<Event> DrainAll(CRICycleEvents& events, std::size_t& lost)
{
    std::vector<Event> drained;
    lost = events.Drain([&](const Event& event) { drained.push_back(event); });
    return drained;
}

TEST(CRICycleEventsTest, DeliversInPostingOrderAndCountsWhatAFullRingLost)
{
    // One object serves both rounds, so the second shows that draining gives back all the room and
    // that positions still come out in order once the cells are used again.
    CRICycleEvents events;
    std::size_t lost = 0;
    for (int round = 0; round < 2; ++round) { // the second round reuses every cell
        // Posts 0 to RESULT_CAPACITY - 1 are accepted and the three after them refused: a full
        // ring drops the newest report and keeps the oldest. The command numbers checked below
        // rely on that.
        for (std::size_t i = 0; i < CRICycleEvents::RESULT_CAPACITY + 3; ++i)
            EXPECT_EQ(events.PostResult(Velkor::EXECACK, static_cast<int>(i), 0, "main.xml", ""),
                      i < CRICycleEvents::RESULT_CAPACITY);
        const std::vector<Event> drained = DrainAll(events, lost);
        ASSERT_EQ(drained.size(), CRICycleEvents::RESULT_CAPACITY);
        for (std::size_t i = 0; i < drained.size(); ++i)
            EXPECT_EQ(drained[i].command, static_cast<int>(i));
        EXPECT_EQ(lost, 3u);
        // Draining takes the loss count along with the events. A second drain at once finds no
        // events and a count of zero, so no loss is reported twice.
        EXPECT_TRUE(DrainAll(events, lost).empty());
        EXPECT_EQ(lost, 0u);
    }
}

TEST(CRICycleEventsTest, VariableChangesNeverCrowdOutResultsAndKeepThePostingOrder)
{
    CRICycleEvents events;
    // The room offered is smaller than the ring by VARIABLE_RESERVE, while PostVariable goes on
    // accepting until VARIABLE_CAPACITY is reached, as the loop below shows. The room tells a
    // caller how much to post; it is not the point where a post fails.
    EXPECT_EQ(events.VariableRoom(), CRICycleEvents::VARIABLE_CAPACITY - CRICycleEvents::VARIABLE_RESERVE);
    EXPECT_TRUE(events.PostResult(Velkor::EXECACK, 1, 0, "main.xml", ""));
    // A flood of variable changes fills the variable ring only.
    for (std::size_t i = 0; i < CRICycleEvents::VARIABLE_CAPACITY + 5; ++i)
        EXPECT_EQ(events.PostVariable(MemoryPosition("v" + std::to_string(i), 1.0, false)),
                  i < CRICycleEvents::VARIABLE_CAPACITY);
    // The reserve is used up as well by now, and the room stops at zero instead of going below it.
    EXPECT_EQ(events.VariableRoom(), 0u);
    EXPECT_TRUE(events.PostResult(Velkor::EXECACK, 2, 0, "main.xml", ""));
    EXPECT_TRUE(events.PostResult(Velkor::EXECEND, 2, 0, "main.xml", "USER"));

    std::size_t lost = 0;
    const std::vector<Event> drained = DrainAll(events, lost);
    EXPECT_EQ(lost, 5u);
    // The two rings come out merged by posting order: result 1 at index 0, the variables v0
    // onwards from index 1, then the acknowledgement and the end of command 2. The five refused
    // variables leave no gap.
    ASSERT_EQ(drained.size(), CRICycleEvents::VARIABLE_CAPACITY + 3);
    EXPECT_EQ(drained.front().kind, Event::Kind::RESULT);
    EXPECT_EQ(drained.front().command, 1);
    for (std::size_t i = 0; i < CRICycleEvents::VARIABLE_CAPACITY; ++i)
        ASSERT_EQ(std::string(drained[i + 1].name.data()), "v" + std::to_string(i));
    EXPECT_EQ(drained[CRICycleEvents::VARIABLE_CAPACITY + 1].event, Velkor::EXECACK);
    EXPECT_EQ(drained.back().event, Velkor::EXECEND);
    EXPECT_EQ(events.VariableRoom(), CRICycleEvents::VARIABLE_CAPACITY - CRICycleEvents::VARIABLE_RESERVE);
}

// Every name the rule for variable names lets in arrives whole.
TEST(CRICycleEventsTest, TheLongestAllowedNameArrivesWhole)
{
    CRICycleEvents events;
    // This ties two limits together: a name of TEXT_SIZE characters is refused, so raising
    // MAX_LENGTH that far would make valid names get lost here.
    const std::string longest(Velkor::VariableName::MAX_LENGTH, 'l');
    EXPECT_TRUE(events.PostVariable(MemoryPosition(longest, 1.0, false)));
    std::size_t lost = 0;
    const std::vector<Event> drained = DrainAll(events, lost);
    EXPECT_EQ(lost, 0u);
    ASSERT_EQ(drained.size(), 1u);
    EXPECT_EQ(drained[0].ToVariable().name, longest);
}

TEST(CRICycleEventsTest, KeepsTheReportAsTheCycleGaveIt)
{
    // Overlong text is treated in two ways: the program name of a result is cut and the report
    // still goes out, while a variable with an overlong name is refused, since a cut name could
    // mean another variable.
    CRICycleEvents events;
    const std::string longName(700, 'n');
    events.PostResult(Velkor::EXECEND, 4, 1, longName, "PLAN");
    DataTypes::RobotState position;
    position.pose.SetTranslation(1.5f, -2.0f, 300.25f);
    position.angleA = 10.0f;
    position.angleB = -20.0f;
    position.angleC = 30.0f;
    position.jointsSetPoint = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    events.PostVariable(MemoryPosition("P1", position, true));
    events.PostVariable(MemoryPosition("n1", 2.5, false));
    // A variable's name must arrive whole: one that does not fit is lost.
    EXPECT_FALSE(events.PostVariable(MemoryPosition(std::string(CRICycleEvents::TEXT_SIZE, 'v'), 1.0, false)));

    std::size_t lost = 0;
    const std::vector<Event> drained = DrainAll(events, lost);
    // The refused name counts as a loss just like a post to a full ring, although there was room
    // left.
    EXPECT_EQ(lost, 1u);
    ASSERT_EQ(drained.size(), 3u);
    EXPECT_EQ(drained[0].kind, Event::Kind::RESULT);
    EXPECT_EQ(drained[0].event, Velkor::EXECEND);
    EXPECT_EQ(drained[0].command, 4);
    EXPECT_EQ(drained[0].programIndex, 1);
    // One place of the TEXT_SIZE buffer stays free for the terminating zero, so TEXT_SIZE - 1
    // characters of the name arrive.
    EXPECT_EQ(std::string(drained[0].name.data()), longName.substr(0, CRICycleEvents::TEXT_SIZE - 1));
    EXPECT_EQ(std::string(drained[0].text.data()), "PLAN");

    const MemoryPosition p1 = drained[1].ToVariable();
    // Posted as "P1", the name comes back in lower case.
    EXPECT_EQ(p1.name, "p1");
    EXPECT_EQ(p1.type, Velkor::Programs::VariableType::POSITION);
    // With a tolerance of zero, the pose has to pass through the hand-over without rounding.
    EXPECT_TRUE(p1.position.pose.Equals(position.pose, 0.0f));
    EXPECT_EQ(p1.position.angleB, -20.0f);
    EXPECT_EQ(p1.position.jointsSetPoint, position.jointsSetPoint);
    const MemoryPosition n1 = drained[2].ToVariable();
    EXPECT_EQ(n1.type, Velkor::Programs::VariableType::NUMBER);
    EXPECT_EQ(n1.value, 2.5);
}

// Runs call on a thread marked as the control cycle's.
template <typename Call> void OnTheCycle(Call call)
{
    // The call gets a thread of its own, so the test's thread stays unmarked and its reports count
    // as direct ones. Joining before the return keeps captures by reference valid and makes sure
    // that the posts are done when the caller goes on.
    std::thread([&] {
        Velkor::Programs::CycleThread::SetCurrent(true);
        call();
    }).join();
}

// Runs the manager with its listener and one real loopback client, so the tests see the reports as
// frames on the wire.
class CRICycleDeliveryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Velkor::StateSingleton::m_Instance.ResetForTest();
        manager.SetStopWhenUnused(false);
        manager.Init(std::make_shared<Velkor::RobotMaster>(0, true), {}, {}, 0, false);
        manager.Start();
        ASSERT_TRUE(WaitUntil([this] { return manager.IsListening(); }));
        client = std::make_unique<LoopbackClient>(manager.GetPort());
        // A connected socket is not enough: until the manager holds the connection and it runs, a
        // report could go out with nobody there to receive it.
        ASSERT_TRUE(WaitUntil([this] {
            const auto connections = manager.GetInstances();
            return connections.size() == 1 && connections[0]->IsRunning();
        }));
    }
    // The manager stops while the client still exists, and the shared state is reset last, so the
    // next test starts from a fresh one.
    void TearDown() override
    {
        EXPECT_TRUE(manager.Stop(30s));
        client.reset();
        Velkor::StateSingleton::m_Instance.ResetForTest();
    }

    // If no frame comes within 10 s, the placeholder turns the missing report into a readable
    // mismatch instead of an access to an empty optional.
    std::string Next() { return FramePayload(client->ReadLine(10s).value_or("<nothing>")); }

    // The same instance serves CRICycleLossTest, so a manager left running here would disturb that
    // test.
    CRIServerManager& manager = CRIServerManager::Instance();
    std::unique_ptr<LoopbackClient> client;
};

TEST_F(CRICycleDeliveryTest, CycleReportsReachTheClientAheadOfALaterDirectReport)
{
    OnTheCycle([&] {
        manager.OnIpoResultsReceived(Velkor::EXECACK, 1, 0, "main.xml", "");
        manager.OnVariableChanged(std::make_shared<const MemoryPosition>("n1", 2.0, false));
        manager.OnIpoResultsReceived(Velkor::EXECACK, 2, 0, "main.xml", "");
    });
    // This comes from an unmarked thread. Cycle reports still waiting must go out first, or the
    // client would hear that command 2 ended before it was acknowledged.
    manager.OnIpoResultsReceived(Velkor::EXECEND, 2, 0, "main.xml", "USER");
    EXPECT_EQ(Next(), "EXECACK 1 0 main.xml");
    EXPECT_EQ(Next(), "VARINFO ValueNrVariable n1 2");
    EXPECT_EQ(Next(), "EXECACK 2 0 main.xml");
    EXPECT_EQ(Next(), "EXECEND 2 0 main.xml USER");

    // Nothing else reports: the listener's pass delivers.
    OnTheCycle([&] { manager.OnIpoResultsReceived(Velkor::EXECPAUSE, 3, 0, "main.xml", "USER"); });
    // The text "USER" is posted here too, but the pause frame leaves it out, unlike the EXECEND
    // frame above.
    EXPECT_EQ(Next(), "EXECPAUSE 3 0 main.xml");
}

// Without a listener only the explicit delivery drains the hand-over.
TEST(CRICycleLossTest, WhatAFullHandOverLostIsLoggedOffTheCycle)
{
    CRIServerManager& manager = CRIServerManager::Instance();
    // Init without Start: a listener's pass in the middle of the loop would free cells, and the
    // loss of exactly two reports would not come about.
    manager.Init(std::make_shared<Velkor::RobotMaster>(0, true), {}, {}, 0, false);
    LogCapture log;
    OnTheCycle([&] {
        for (std::size_t i = 0; i < CRICycleEvents::RESULT_CAPACITY + 2; ++i)
            manager.OnIpoResultsReceived(Velkor::EXECACK, static_cast<int>(i), 0, "main.xml", "");
    });
    EXPECT_TRUE(log.Texts(Velkor::Logging::ERROR).empty()) << "nothing logged on the cycle";
    manager.DeliverCycleEvents();
    EXPECT_EQ(log.Texts(Velkor::Logging::ERROR),
              std::vector<std::string> { "CRIServerManager: 2 reports of the control cycle lost, the hand-over was full" });
    // The first delivery took the count with it, so this one has nothing to log. Reading the
    // captured lines above removed them, which leaves only this delivery to be checked.
    manager.DeliverCycleEvents();
    EXPECT_TRUE(log.Texts(Velkor::Logging::ERROR).empty());
}

// The helper program replaces operator new to count.
TEST(CRICycleAllocationTest, TheSteadyCycleAllocatesNothingAndEveryReportReachesTheClient)
{
    const TempDir dir;
    // The replaced operator new applies to a whole program, so the check runs as a process of its
    // own. Its exit code is the verdict, and its output is shown on a failure.
    const ProgramResult run = RunProgram("cycle_alloc_check", {}, dir.Path());
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
}

} // namespace
} // namespace VelkorTest

namespace VelkorTest {
namespace {

// Acknowledgements posted faster than they are drained fill their ring; the
// reports that a run paused, failed or ended still get through, in posting
// order, and only the acknowledgements beyond the ring are lost (counted).
TEST(CRICycleEventsTest, AFloodOfAcknowledgementsNeverCrowdsOutTheEndOfARun)
{
    CRICycleEvents events;
    for (std::size_t i = 0; i < CRICycleEvents::RESULT_CAPACITY; ++i)
        ASSERT_TRUE(events.PostResult(Velkor::EXECACK, static_cast<int>(i), 0, "main.xml", ""));
    // RESULT_CAPACITY limits the acknowledgements alone. The pause, error and end posted next are
    // accepted although this one was refused, so they have room beyond it.
    EXPECT_FALSE(events.PostResult(Velkor::EXECACK, 999, 0, "main.xml", ""));
    EXPECT_TRUE(events.PostResult(Velkor::EXECPAUSE, 7, 0, "main.xml", "USER"));
    EXPECT_TRUE(events.PostResult(Velkor::EXECERROR, 8, 0, "main.xml", "failed"));
    EXPECT_TRUE(events.PostResult(Velkor::EXECEND, 8, 0, "main.xml", "PLAN"));

    std::size_t lost = 0;
    const std::vector<Event> drained = DrainAll(events, lost);
    EXPECT_EQ(lost, 1u);
    ASSERT_EQ(drained.size(), CRICycleEvents::RESULT_CAPACITY + 3);
    for (std::size_t i = 0; i < CRICycleEvents::RESULT_CAPACITY; ++i)
        ASSERT_EQ(drained[i].command, static_cast<int>(i));
    // The refused command 999 leaves no gap: the pause follows directly after the last accepted
    // acknowledgement.
    EXPECT_EQ(drained[CRICycleEvents::RESULT_CAPACITY].event, Velkor::EXECPAUSE);
    EXPECT_EQ(drained[CRICycleEvents::RESULT_CAPACITY + 1].event, Velkor::EXECERROR);
    EXPECT_EQ(drained.back().event, Velkor::EXECEND);
    EXPECT_EQ(std::string(drained.back().text.data()), "PLAN");
}

} // namespace
} // namespace VelkorTest
