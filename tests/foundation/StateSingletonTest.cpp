/*
 * Tests the process-wide StateSingleton through three groups: messages to server and display,
 * system counters, and start values with name shortening, plus one multi-threaded run over most of
 * these calls. The fixture tests work on the shared instance through state, and some also read its
 * public members directly where a getter would hide the detail, such as leftover milliseconds or
 * queue contents. Display timing is driven by Advance instead of sleeping. Because the instance
 * outlives each test, a second scenario inside one test starts with ResetForTest, and callbacks
 * that refer to test-local data must not outlive it.
 */
#include "foundation/StateSingleton.h"

#include <climits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "StateSingletonTestSupport.h"

using namespace std::chrono_literals;
using Velkor::operationMode;
using Velkor::StateSingleton;
using Velkor::SystemVar;
using Velkor::Logging::LogLevel;
using VelkorTest::LogCapture;

namespace {

// Records every text the singleton passes to its server callback, in order, so tests can compare
// the whole list and notice extra or missing sends as well as wrong ones.
class StateSingletonMessages : public VelkorTest::StateSingletonTest {
protected:
    std::vector<std::string> sent;

    // Called by the tests themselves instead of during setup, so that a test can also exercise the
    // state in which no callback is installed.
    void InstallCallback()
    {
        // The lambda holds a pointer to the fixture, so it may only be called while the fixture
        // object is alive.
        state.SetServerMessageCallback([this](const std::string& text) { sent.push_back(text); });
    }
};

// One static call has to reach four places: the log, the operation mode, the stored reason and the
// server callback. Each gets its own wording: the stored reason is the bare text, while the log
// and the server each put a different prefix in front of it.
TEST_F(StateSingletonMessages, SeriousFailLogsSwitchesStoresAndSendsWithoutQueueing)
{
    InstallCallback();
    LogCapture capture;

    StateSingleton::SetOpModeSeriousFail("51 Robot Ini not found");

    EXPECT_TRUE(LogCapture::Contains(capture.Take(), LogLevel::FATAL, "Serious failure occured: 51 Robot Ini not found"));
    EXPECT_EQ(state.m_OperationMode.load(), operationMode::SeriousFail);
    EXPECT_EQ(state.GetSeriousFailReason(), "51 Robot Ini not found");
    EXPECT_EQ(sent, std::vector<std::string>{"Serious Failure 51 Robot Ini not found"});
    std::string shown = "untouched";
    // False means that the failure was not queued for the display; the output string must then be
    // left as it was, which the preset "untouched" makes visible.
    EXPECT_FALSE(state.DisplayGetMessage(&shown));
    EXPECT_EQ(shown, "untouched");

    // An empty reason clears the stored one, sends nothing and leaves the mode alone.
    StateSingleton::SetSeriousFailReason("");
    EXPECT_EQ(state.GetSeriousFailReason(), "");
    EXPECT_EQ(sent.size(), 1u);
    EXPECT_EQ(state.m_OperationMode.load(), operationMode::SeriousFail);
}

// Storing a reason notifies the server but does not switch the mode; only SetOpModeSeriousFail
// does both.
TEST_F(StateSingletonMessages, SeriousFailReasonAloneKeepsTheMode)
{
    InstallCallback();
    StateSingleton::SetSeriousFailReason("31 robot configuration");
    EXPECT_EQ(state.m_OperationMode.load(), operationMode::Normal);
    EXPECT_EQ(sent, std::vector<std::string>{"Serious Failure 31 robot configuration"});
}

TEST_F(StateSingletonMessages, MessagesWithAndWithoutCallback)
{
    // No callback: the server text goes nowhere, the display still gets its copy.
    StateSingleton::ServerSetMessage("lost");
    StateSingleton::DisplayAndServerSetMessage("for the display");
    std::string shown;
    ASSERT_TRUE(state.DisplayGetMessage(&shown));
    EXPECT_EQ(shown, "for the display");

    // Without the reset, "for the display" would still be at the front of the queue, since no time
    // has passed since its first fetch, and the last check would get it instead of "both".
    state.ResetForTest();
    InstallCallback();
    StateSingleton::ServerSetMessage("server only");
    StateSingleton::DisplayAndServerSetMessage("both");
    EXPECT_EQ(sent, (std::vector<std::string>{"server only", "both"}));
    ASSERT_TRUE(state.DisplayGetMessage(&shown));
    EXPECT_EQ(shown, "both");
}

// An exception from the callback must not reach the code that sends a message. It ends as an error
// log entry that includes the what() text, and the display copy is still queued.
TEST_F(StateSingletonMessages, ThrowingCallbackIsLoggedAndContained)
{
    state.SetServerMessageCallback([](const std::string&) { throw std::runtime_error("client gone"); });
    LogCapture capture;
    EXPECT_NO_THROW(StateSingleton::DisplayAndServerSetMessage("hello"));
    EXPECT_TRUE(LogCapture::Contains(capture.Take(), LogLevel::ERROR,
                                     "StateSingleton: server message not delivered: client gone"));
    std::string shown;
    EXPECT_TRUE(state.DisplayGetMessage(&shown));
}

TEST_F(StateSingletonMessages, DisplayQueueKeepsTheTenNewest)
{
    // Eleven messages go into a queue of ten, so the oldest, "m1", is dropped and "m2" moves to
    // the front.
    for (int i = 1; i <= 11; ++i)
        StateSingleton::DisplayAndServerSetMessage("m" + std::to_string(i));
    // The queue is inspected directly because fetching would keep returning the front message
    // until time advances.
    ASSERT_EQ(state.m_DisplayMessages.size(), 10u);
    EXPECT_EQ(state.m_DisplayMessages.front(), "m2");
    EXPECT_EQ(state.m_DisplayMessages.back(), "m11");
}

// The fetch that finds more than 500 ms elapsed still returns the front message and then removes
// it, so the next one appears on the following fetch. The time is measured from the previous
// removal, or from the very first fetch. Here "a" goes at 700 ms, "b" is still kept at 1200 ms and
// goes at 1201 ms, and "c" first shows at 1202 ms.
TEST_F(StateSingletonMessages, DisplayFetchShowsEachMessageFor501Ms)
{
    for (const char* text : {"a", "b", "c"})
        StateSingleton::DisplayAndServerSetMessage(text);
    std::string shown;

    ASSERT_TRUE(state.DisplayGetMessage(&shown)); // first fetch ever: starts showing "a"
    EXPECT_EQ(shown, "a");
    Advance(100ms);
    ASSERT_TRUE(state.DisplayGetMessage(&shown));
    EXPECT_EQ(shown, "a");
    Advance(600ms); // handed out once more and removed
    ASSERT_TRUE(state.DisplayGetMessage(&shown));
    EXPECT_EQ(shown, "a");

    Advance(500ms); // exactly 500 ms: "b" stays
    ASSERT_TRUE(state.DisplayGetMessage(&shown));
    EXPECT_EQ(shown, "b");
    Advance(1ms); // 501 ms: removed
    ASSERT_TRUE(state.DisplayGetMessage(&shown));
    EXPECT_EQ(shown, "b");

    Advance(1ms);
    ASSERT_TRUE(state.DisplayGetMessage(&shown));
    EXPECT_EQ(shown, "c");

    // A message arriving after a long idle time is handed out once and removed at once.
    Advance(10s);
    ASSERT_TRUE(state.DisplayGetMessage(&shown));
    EXPECT_EQ(shown, "c");
    StateSingleton::DisplayAndServerSetMessage("late");
    Advance(10s);
    ASSERT_TRUE(state.DisplayGetMessage(&shown));
    EXPECT_EQ(shown, "late");
    shown = "untouched";
    EXPECT_FALSE(state.DisplayGetMessage(&shown));
    EXPECT_EQ(shown, "untouched");
    EXPECT_FALSE(state.DisplayGetMessage(nullptr));
}

// A fetch consumes the name, so a second fetch returns false. Setting the same name again makes it
// available again, which means that the setter does not compare it with the old value.
TEST_F(StateSingletonMessages, DisplayFilenameIsHandedOutOncePerSet)
{
    std::string name = "untouched";
    EXPECT_FALSE(state.DisplayGetFilename(&name));
    EXPECT_EQ(name, "untouched");
    state.DisplaySetFilename("pick.xml");
    EXPECT_TRUE(state.DisplayGetFilename(&name));
    EXPECT_EQ(name, "pick.xml");
    EXPECT_FALSE(state.DisplayGetFilename(&name));
    state.DisplaySetFilename("pick.xml");
    EXPECT_TRUE(state.DisplayGetFilename(&name));
    EXPECT_FALSE(state.DisplayGetFilename(nullptr));
}

using StateSingletonCounters = VelkorTest::StateSingletonTest;

// Milliseconds are collected until 60000 are reached, and each call moves at most one minute into
// the counter. 150000 ms therefore gives 1 minute with 90000 ms left over.
TEST_F(StateSingletonCounters, UpTimeCarriesAtMostOneMinutePerCall)
{
    state.IncreaseSystemVariables(SystemVar::UpTimeComplete, 59999);
    EXPECT_EQ(state.GetSystemVar(SystemVar::UpTimeComplete), 0);
    state.IncreaseSystemVariables(SystemVar::UpTimeComplete, 1);
    EXPECT_EQ(state.GetSystemVar(SystemVar::UpTimeComplete), 1);
    EXPECT_EQ(state.GetSystemVar(SystemVar::UpTimeLast), 1);
    EXPECT_EQ(state.m_MsUpTimeComplete.load(), 0);
    EXPECT_EQ(state.m_MsUpTimeLast.load(), 0);

    state.ResetForTest();
    state.IncreaseSystemVariables(SystemVar::UpTimeComplete, 150000);
    EXPECT_EQ(state.GetSystemVar(SystemVar::UpTimeComplete), 1);
    EXPECT_EQ(state.m_MsUpTimeComplete.load(), 90000);
    // An amount of 0 still triggers a carry, so the backlog of 90000 ms becomes a second minute
    // with 30000 ms remaining.
    state.IncreaseSystemVariables(SystemVar::UpTimeComplete, 0);
    EXPECT_EQ(state.GetSystemVar(SystemVar::UpTimeComplete), 2);
    EXPECT_EQ(state.m_MsUpTimeComplete.load(), 30000);
    EXPECT_EQ(state.GetSystemVar(SystemVar::UpTimeLast), 2);

    // UpTimeLast advances only with UpTimeComplete; Enabled and Motion have their own.
    state.IncreaseSystemVariables(SystemVar::UpTimeLast, 600000);
    EXPECT_EQ(state.GetSystemVar(SystemVar::UpTimeLast), 2);
    EXPECT_EQ(state.m_MsUpTimeLast.load(), 30000);
    state.IncreaseSystemVariables(SystemVar::UpTimeEnabled, 60000);
    state.IncreaseSystemVariables(SystemVar::UpTimeMotion, 120000);
    EXPECT_EQ(state.GetSystemVar(SystemVar::UpTimeEnabled), 1);
    EXPECT_EQ(state.GetSystemVar(SystemVar::UpTimeMotion), 1);
    EXPECT_EQ(state.m_MsUpTimeMotion.load(), 60000);
    EXPECT_EQ(state.GetSystemVar(SystemVar::UpTimeComplete), 2);
}

// Program starts add up the given amount, whereas a joint direction change counts as one whatever
// the amount: 7 for J3 still yields 1.
TEST_F(StateSingletonCounters, StartsDirectionsAndUnknownNumbers)
{
    state.IncreaseSystemVariables(SystemVar::ProgramStarts, 1);
    state.IncreaseSystemVariables(SystemVar::ProgramStarts, 2);
    // Overwriting the total leaves the starts since startup at 1 + 2 = 3, because the two are kept
    // separately.
    state.m_ProgramStarts = 40; // as read from the storage file
    EXPECT_EQ(state.GetSystemVar(SystemVar::ProgramStarts), 40);
    EXPECT_EQ(state.GetSystemVar(SystemVar::ProgramStartsSinceStartup), 3);

    state.IncreaseSystemVariables(SystemVar::JointDirChangesJ3, 7);
    state.IncreaseSystemVariables(SystemVar::JointDirChangesJ9, 1);
    EXPECT_EQ(state.GetSystemVar(SystemVar::JointDirChangesJ3), 1);
    EXPECT_EQ(state.GetSystemVar(SystemVar::JointDirChangesJ9), 1);
    EXPECT_EQ(state.GetSystemVar(SystemVar::JointDirChangesJ1), 0);

    // Numbers without a counter read as -1, and increasing them must change nothing. The loop over
    // all joints at the end would reveal a write that landed in a neighbouring slot.
    for (int number : {6, 7, 9, 19, -1, INT_MAX, INT_MIN}) {
        const auto var = static_cast<SystemVar>(number);
        state.IncreaseSystemVariables(var, 5);
        EXPECT_EQ(state.GetSystemVar(var), -1) << number;
    }
    // This value can be read but not increased directly; it moves only along with ProgramStarts.
    state.IncreaseSystemVariables(SystemVar::ProgramStartsSinceStartup, 5);
    EXPECT_EQ(state.GetSystemVar(SystemVar::ProgramStartsSinceStartup), 3);
    // Slots are zero-based, so J3 is index 2 and J9 is index 8.
    for (int joint = 0; joint < StateSingleton::JOINT_COUNT; ++joint)
        EXPECT_EQ(state.m_JointDirChanges[joint].load(), joint == 2 || joint == 8 ? 1 : 0);
}

// The accumulator saturates at the int limits instead of wrapping.
TEST_F(StateSingletonCounters, ExtremeAmountsDoNotOverflowTheAccumulator)
{
    state.IncreaseSystemVariables(SystemVar::UpTimeEnabled, INT_MAX);
    state.IncreaseSystemVariables(SystemVar::UpTimeEnabled, INT_MAX);
    EXPECT_EQ(state.GetSystemVar(SystemVar::UpTimeEnabled), 2);
    // The first call leaves INT_MAX - 60000. The second sum exceeds the int range even after its
    // minute is taken off, so it is clamped to INT_MAX. Clamping before taking the minute off
    // would leave INT_MAX - 60000 here.
    EXPECT_EQ(state.m_MsUpTimeEnabled.load(), INT_MAX);
    // Negative amounts are accepted and stop at INT_MIN, without ever producing a minute.
    state.IncreaseSystemVariables(SystemVar::UpTimeMotion, INT_MIN);
    state.IncreaseSystemVariables(SystemVar::UpTimeMotion, INT_MIN);
    EXPECT_EQ(state.m_MsUpTimeMotion.load(), INT_MIN);
    EXPECT_EQ(state.GetSystemVar(SystemVar::UpTimeMotion), 0);
}

TEST_F(StateSingletonCounters, StartValues)
{
    EXPECT_EQ(state.m_StorageFileName, "variableStorage.xml");
    EXPECT_EQ(state.m_OperationMode.load(), operationMode::Normal);
    for (int joint = 0; joint < StateSingleton::JOINT_COUNT; ++joint)
        EXPECT_EQ(state.m_PLCJointToRef[joint].load(), -1);
    EXPECT_FALSE(state.m_PathOptimize.load());
    EXPECT_EQ(state.m_PathSlicingMS.load(), 0);
    EXPECT_EQ(state.m_StorageWriteIntervalS, 300);
    EXPECT_FLOAT_EQ(state.m_ManualMaxVelMMPerSec, 250.0f);
    EXPECT_EQ(state.m_DInEnableMotionInManualMode, -1);
    EXPECT_EQ(state.m_DInOpModeAuto, -1);
}

// "MyRobots" is dropped only when a slash or backslash follows it, together with the one folder
// below it if there is one: "MyRobots/A/B/Arm" becomes "B/Arm", but "MyRobots/Arm" has no folder
// to lose. Any other text passes through unchanged.
TEST(StateSingletonNames, MyRobotsPrefixIsDroppedFromTypeAndGripper)
{
    struct Case {
        const char* stored;
        const char* shortened;
    };
    const Case cases[] = {
        {"MyRobots/Folder/Arm", "Arm"},
        {"MyRobots/A/B/Arm", "B/Arm"},
        {"MyRobots/Arm", "Arm"},
        {"MyRobots", "MyRobots"},
        {"MyRobotsArm", "MyRobotsArm"},
        {"MyRobots\\Folder\\Arm", "Arm"},
        {"MyRobots\\A\\B\\Arm", "B\\Arm"},
        {"MyRobots\\Folder/Arm", "Arm"},
        {"Kelm/Ruvak6/Arm", "Kelm/Ruvak6/Arm"},
        {"", ""},
    };
    StateSingleton& state = StateSingleton::m_Instance;
    // This test uses no fixture, so it resets the shared instance itself, before and after the
    // cases.
    state.ResetForTest();
    for (const Case& c : cases) {
        state.m_RobotType = c.stored;
        state.SetRobotGripper(c.stored);
        EXPECT_EQ(StateSingleton::GetRobotTypeNonTemporary(), c.shortened) << c.stored;
        EXPECT_EQ(StateSingleton::GetRobotGripperNonTemporary(), c.shortened) << c.stored;
        EXPECT_EQ(StateSingleton::GetRobotGripper(), c.stored);
        // Comparing addresses proves that the full name is returned as a reference to the member,
        // not as a copy.
        EXPECT_EQ(&StateSingleton::GetRobotGripper(), &state.m_RobotGripper);
    }
    state.ResetForTest();
}

TEST_F(StateSingletonCounters, ConcurrentUseStaysConsistent)
{
    // The count is a plain int changed by callbacks from several threads, so it has its own lock.
    std::mutex sentMutex;
    int sentCount = 0;
    state.SetServerMessageCallback([&](const std::string&) {
        std::lock_guard lock(sentMutex);
        ++sentCount;
    });
    state.ReadVariablesFromStorage(); // no file yet: counters stay 0, writes allowed

    constexpr int THREADS = 4;
    constexpr int ROUNDS = 3000;
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        // t is captured by value because the loop changes it while the threads are already
        // running.
        threads.emplace_back([&, t] {
            std::string text;
            for (int i = 0; i < ROUNDS; ++i) {
                state.IncreaseSystemVariables(SystemVar::UpTimeComplete, 1000);
                state.IncreaseSystemVariables(SystemVar::ProgramStarts, 1);
                // Each thread gets a counter of its own, so its final value must be exactly
                // ROUNDS.
                state.IncreaseSystemVariables(static_cast<SystemVar>(10 + t), 1);
                StateSingleton::DisplayAndServerSetMessage("message");
                state.DisplayGetMessage(&text);
                // True for 30 of the 3000 rounds in each thread, which mixes storage writes and
                // string setters into the counting.
                if (i % 100 == 0) {
                    StateSingleton::SetSeriousFailReason("00 invalid timing");
                    text = state.GetSeriousFailReason();
                    state.SetRobotGripper("MyRobots/Grippers/Claw");
                    text = StateSingleton::GetRobotGripperNonTemporary();
                    state.DisplaySetFilename("p.xml");
                    state.DisplayGetFilename(&text);
                    state.WriteVariablesToStorage(true);
                    (void)state.GetSystemVar(SystemVar::UpTimeComplete);
                }
            }
        });
    }
    for (auto& thread : threads)
        thread.join();

    // 12,000 calls of 1000 ms: 200 minutes exactly, nothing lost between threads.
    EXPECT_EQ(state.GetSystemVar(SystemVar::UpTimeComplete), THREADS * ROUNDS / 60);
    EXPECT_EQ(state.GetSystemVar(SystemVar::UpTimeLast), THREADS * ROUNDS / 60);
    EXPECT_EQ(state.m_MsUpTimeComplete.load(), 0);
    EXPECT_EQ(state.GetSystemVar(SystemVar::ProgramStarts), THREADS * ROUNDS);
    for (int t = 0; t < THREADS; ++t)
        EXPECT_EQ(state.GetSystemVar(static_cast<SystemVar>(10 + t)), ROUNDS);
    // Every round sends one display message and every hundredth also a failure reason: 12000 + 120
    // = 12120.
    EXPECT_EQ(sentCount, THREADS * ROUNDS + THREADS * (ROUNDS / 100));
    EXPECT_LE(state.m_DisplayMessages.size(), 10u);
    // The callback refers to sentMutex and sentCount, which end with this test while the singleton
    // lives on.
    state.SetServerMessageCallback(nullptr);
}

} // namespace
