// The answers a node owes its set-up: waited for one by one, optional
// objects never failing it.
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "canopen/CanOpenSetupCheck.h"

namespace {

using Velkor::Hardware::CanOpenSetupCheck;
using Answer = CanOpenSetupCheck::Answer;
using Verdict = CanOpenSetupCheck::Verdict;
using namespace std::chrono_literals;

TEST(CanOpenSetupCheckTest, WaitsForEachAnswerAndJudgesOnlyTheRequiredOnes)
{
    CanOpenSetupCheck check;
    check.Begin();
    check.Expect(0x1017, 0);
    std::uint32_t code = 0;
    // An answer from another thread ends the wait.
    std::thread node([&] { check.Confirm(0x1017, 0); });
    EXPECT_EQ(check.WaitAnswer(0x1017, 0, 10s, code), Answer::Confirmed);
    node.join();

    // The maker's object refused: said by the caller, the set-up goes on.
    check.ExpectOptional(0x1A01, 1);
    EXPECT_TRUE(check.Refuse(0x1A01, 1, 0x06020000));
    EXPECT_EQ(check.WaitAnswer(0x1A01, 1, 0ms, code), Answer::Refused);
    EXPECT_EQ(code, 0x06020000u);
    EXPECT_FALSE(check.Failed());
    check.Arm(100);
    CanOpenSetupCheck::Object object;
    EXPECT_EQ(check.Judge(200, object), Verdict::Confirmed);

    // A required object never answered: outstanding until given up, then failed at once.
    check.Expect(0x1600, 1);
    EXPECT_EQ(check.WaitAnswer(0x1600, 1, 1ms, code), Answer::Outstanding);
    EXPECT_EQ(check.Judge(50, object), Verdict::Pending);
    check.GiveUp(0x1600, 1);
    EXPECT_TRUE(check.Failed());
    EXPECT_EQ(check.Judge(50, object), Verdict::Unanswered);
    EXPECT_EQ(object.index, 0x1600);
    EXPECT_EQ(object.subIndex, 1);

    // A wrong mode display, and a refused required object.
    check.Begin();
    check.FailMode(0);
    EXPECT_EQ(check.Judge(0, object), Verdict::WrongMode);
    EXPECT_EQ(object.index, 0x6061);
    check.Begin();
    check.Expect(0x6060, 0);
    EXPECT_FALSE(check.Refuse(0x6060, 0, 0x06090030));
    EXPECT_EQ(check.Judge(0, object), Verdict::Refused);
    EXPECT_EQ(object.abortCode, 0x06090030u);
    // An abort of a later write of an answered object is none of the set-up's.
    check.Begin();
    check.Expect(0x6060, 0);
    check.Confirm(0x6060, 0);
    EXPECT_FALSE(check.Refuse(0x6060, 0, 0x06090030));
    EXPECT_FALSE(check.Failed());
    // A request the set-up did not make owes nothing.
    EXPECT_EQ(check.WaitAnswer(0x1234, 0, 0ms, code), Answer::Outstanding);
    EXPECT_FALSE(check.Refuse(0x1234, 0, 1));
}

} // namespace
