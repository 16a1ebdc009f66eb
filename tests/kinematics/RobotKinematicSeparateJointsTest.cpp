/*
 * Checks two kinematics that move joints separately and have no cartesian model. The typed suite
 * runs each test once for the linear and once for the rotational kind, and Texts supplies the
 * strings in which they differ. InitFrom writes a robot file, runs Init on it and returns what was
 * logged, so a test can compare log lines and object state together. SetJoints limits and stores
 * the joints, the pose stays the identity, and SetPosition does nothing but warn.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "ScaraTestSupport.h"
#include "foundation/RobotState.h"
#include "foundation/StateSingleton.h"
#include "kinematics/RobotKinematicSeparateJointsLinear.h"
#include "kinematics/RobotKinematicSeparateJointsRotational.h"
#include "support/LogCapture.h"
#include "support/RobotIniFixtures.h"
#include "support/TempDir.h"

using namespace Velkor::Kinematic;
using namespace VelkorTest::Scara;
using DataTypes::Matrix44;
using Velkor::StateSingleton;
using Velkor::Logging::ERROR;
using Velkor::Logging::FATAL;
using Velkor::Logging::INFO;
using Velkor::Logging::WARN;
using VelkorTest::LogCapture;

namespace {

// The texts by which the twins differ.
template <typename Kind>
struct Texts;

// The general template is declared but never defined, so adding a kind to Twins without its own
// specialization stops at compile time.
template <>
struct Texts<RobotKinematicSeparateJointsLinear> {
    static constexpr const char* name = "RobotKinematicSeparateJointsLinear";
    // Compared as an exact string. Its spelling of the kind is not the one used in name, so
    // neither text can be built from the other.
    static constexpr const char* header = "RKSeperateJointsLinear Robo / Type  - Kinematic Data: ";
};

template <>
struct Texts<RobotKinematicSeparateJointsRotational> {
    static constexpr const char* name = "RobotKinematicSeparateJointsRotational";
    static constexpr const char* header = "RKSeperateJointsRotational Robo / Type  - Kinematic Data: ";
};

template <typename Kind>
class RobotKinematicSeparateJointsTest : public VelkorTest::KinematicTest {
protected:
    // The base class of a typed test depends on the type parameter, so inherited names are found
    // only through this->, as in this->Prefix() or this->tmp.
    std::string Prefix() const { return std::string(Texts<Kind>::name) + ": "; }

    // Init from a fixture file; returns the log entries of Init.
    std::vector<LogCapture::Entry> InitFrom(Kind& kin, const std::map<std::string, std::string>& attributes,
                                            const std::set<std::string>& omit = {})
    {
        const std::string path = tmp.Write("robot.xml", VelkorTest::RobotIniText(attributes, omit)).string();
        LogCapture log;
        // The capture begins just before Init and its entries are handed out before it is
        // destroyed, so the caller gets the lines of this one Init.
        kin.Init("Robo", "Type", path, 0);
        kin.cycleTimeMs = 4.0;
        return log.Take();
    }
};

using Twins = ::testing::Types<RobotKinematicSeparateJointsLinear, RobotKinematicSeparateJointsRotational>;
TYPED_TEST_SUITE(RobotKinematicSeparateJointsTest, Twins);

TYPED_TEST(RobotKinematicSeparateJointsTest, ConstructorAndTexts)
{
    TypeParam kin;
    EXPECT_EQ(kin.kinematicName, Texts<TypeParam>::name);
    EXPECT_EQ(kin.nrOfJoints, 5u);
    EXPECT_EQ(kin.joints, JointArray{});
    LogCapture log;
    // Neither twin has its own version, so the warning carries the plain RobotKinematic prefix.
    kin.UpdateConfigurationFile(nullptr, nullptr);
    EXPECT_EQ(Count(LogCapture::Texts(log.Take(), WARN),
                    "RobotKinematic: UpdateConfigurationFile not implemented for this kinematic"),
              1);
}

TYPED_TEST(RobotKinematicSeparateJointsTest, TwoJointsAreLimitedButNineAreStored)
{
    TypeParam kin;
    const auto entries = this->InitFrom(
        kin, {{"Joints", "NrOfJoints=\"2\""},
              {"SoftwareMinMax", "A1Min=\"-10\" A1Max=\"10\" A2Min=\"-20\" A2Max=\"20\" A3Min=\"-5\" A3Max=\"5\" "
                                 "A6Min=\"-6\" A6Max=\"6\""}});
    const std::vector<std::string> info = LogCapture::Texts(entries, INFO);
    // ASSERT and not EXPECT, because indexing a shorter vector in the next lines would be
    // undefined.
    ASSERT_GE(info.size(), 5u);
    EXPECT_EQ(info[0], " ");
    EXPECT_EQ(info[1], Texts<TypeParam>::header);
    EXPECT_EQ(info[2], "   Joint 0: Min -10.0 Max 10.0 MaxVel 90.0 JointOffset 0.0 JointDirection 1.0");
    EXPECT_EQ(info[3], "   Joint 1: Min -20.0 Max 20.0 MaxVel 91.0 JointOffset 0.0 JointDirection 1.0");
    EXPECT_EQ(info[4], " ");
    EXPECT_EQ(info.size(), 5u);
    // NrOfJoints cuts the number of limited and logged joints to 2, although the file also holds
    // limits for A3 and A6.
    EXPECT_EQ(kin.nrOfJoints, 2u);
    // A1Min ... A6Max fill slots 0-5 whatever NrOfJoints is; the rest keeps -100, 100.
    EXPECT_EQ(kin.jointLimits[2][1], 5.0f);
    EXPECT_EQ(kin.jointLimits[5][0], -6.0f);
    EXPECT_EQ(kin.jointLimits[6][1], 100.0f);
    EXPECT_EQ(kin.accLin, 1500.0);
    EXPECT_EQ(kin.maxJointAccelerationIncs[0], 900.0f);

    // Slot 2 is far beyond its limit but not a robot joint here; slot 1 is.
    kin.SetJoints(Joints({5, 15, 300, 400, 500, 600, 7, 8, 9}), true);
    EXPECT_EQ(UserJoints(kin), Joints({5, 15, 300, 400, 500, 600, 7, 8, 9}));
    EXPECT_THROW(kin.SetJoints(Joints({5, 25, 300, 400, 500, 600, 7, 8, 9}), true), JointMaxException);
    EXPECT_EQ(UserJoints(kin), Joints({5, 15, 300, 400, 500, 600, 7, 8, 9}));
    // External slots keep their own limits (-100, 100 by default).
    EXPECT_THROW(kin.SetJoints(Joints({5, 15, 300, 400, 500, 600, 7, 8, 150}), true), JointMaxException);

    // A NaN in any of the nine slots throws with check, and is stored without.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // One robot joint, two slots that no limit covers and one external axis: the NaN check reaches
    // further than the limit check.
    for (int slot : {0, 4, 5, 8}) {
        JointArray q = Joints({5, 15, 300, 400, 500, 600, 7, 8, 9});
        q[slot] = nan;
        EXPECT_THROW(kin.SetJoints(q, true), JointNANException) << "slot " << slot;
    }
    JointArray q = Joints({1, 2});
    q[5] = nan;
    kin.SetJoints(q, false);
    // isnan is needed because NaN is unequal to itself, so EXPECT_EQ would fail even on the right
    // value.
    EXPECT_TRUE(std::isnan(UserJoints(kin)[5]));
    EXPECT_EQ(UserJoints(kin)[1], 2.0f);

    // No pose: identity with A, B, C 0 whatever the joints.
    DataTypes::RobotState state;
    // Starts at 7 so that the 0 expected below proves that GetPosition writes the angle.
    state.angleA = 7.0f;
    kin.GetPosition(state);
    EXPECT_TRUE(state.pose.Equals(Matrix44(), 0.0f));
    EXPECT_EQ(state.angleA, 0.0f);
    EXPECT_EQ(state.angleB, 0.0f);
    EXPECT_EQ(state.angleC, 0.0f);
}

TYPED_TEST(RobotKinematicSeparateJointsTest, NrOfJointsIsBoundedToTheRobotSlots)
{
    struct Case {
        const char* attribute; // nullptr: no attribute
        unsigned int count;
        bool error;
    };
    // Counts are forced into 0 to 6, and an error is logged when the value had to change: 7
    // becomes 6, -1 becomes 0. A missing or unreadable number keeps the constructor's 5 without
    // that error. The eleven-digit values do not fit a 32-bit int and still have to end at the
    // bound on their own side.
    const Case cases[] = {
        {"0", 0, false},    {"3", 3, false},   {"6", 6, false},    {"7", 6, true},
        {"12", 6, true},    {"-1", 0, true},   {nullptr, 5, false}, {"abc", 5, false},
        {"99999999999", 6, true}, {"-99999999999", 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.attribute ? c.attribute : "(none)");
        TypeParam kin;
        std::map<std::string, std::string> attributes;
        if (c.attribute)
            attributes["Joints"] = std::string("NrOfJoints=\"") + c.attribute + "\"";
        const auto entries = this->InitFrom(kin, attributes);
        EXPECT_EQ(kin.nrOfJoints, c.count);
        const std::vector<std::string> errors = LogCapture::Texts(entries, ERROR);
        // Counts only the lines that begin with this class's NrOfJoints message, so other errors
        // from Init do not disturb the result.
        int ours = 0;
        for (const std::string& text : errors)
            ours += text.rfind(this->Prefix() + "NrOfJoints ", 0) == 0 ? 1 : 0;
        EXPECT_EQ(ours, c.error ? 1 : 0);
        // One joint line per counted joint.
        int lines = 0;
        for (const std::string& text : LogCapture::Texts(entries, INFO))
            lines += text.rfind("   Joint ", 0) == 0 ? 1 : 0;
        EXPECT_EQ(lines, static_cast<int>(c.count));
        // A count out of range is corrected and reported, but it is not a configuration fault that
        // stops the robot.
        EXPECT_TRUE(StateSingleton::m_Instance.GetSeriousFailReason().empty());
    }
}

TYPED_TEST(RobotKinematicSeparateJointsTest, ConfigurationFaults)
{
    struct Case {
        const char* name;
        std::set<std::string> omit;
        const char* reason;
        const char* line; // the missing element's FATAL line, after the prefix
        bool limitsRead;
        bool velocitiesRead;
    };
    // BusConfiguration, Joints and SoftwareMinMax are read before the velocities. Whichever is
    // missing, reading ends there and both flags are false.
    const Case cases[] = {
        {"no BusConfiguration", {"BusConfiguration"}, "59 Robot Ini not complete",
         "line BusConfiguration not found in robot ini file!", false, false},
        {"no Joints", {"Joints"}, "60 Robot Ini not complete", "line Joints not found in robot ini file!", false,
         false},
        {"no SoftwareMinMax", {"SoftwareMinMax"}, "55 Robot Ini not complete",
         "line SoftwareMinMax not found in robot ini file!", false, false},
        {"complete", {}, nullptr, nullptr, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StateSingleton::m_Instance.ResetForTest();
        TypeParam kin;
        const auto entries =
            this->InitFrom(kin, {{"SoftwareMinMax", "A1Min=\"-10\" A1Max=\"10\""}, {"Joints", "NrOfJoints=\"3\""}},
                           c.omit);
        // A null reason means that no fault is expected. It is turned into an empty text because a
        // std::string must not be compared with a null pointer.
        EXPECT_EQ(StateSingleton::m_Instance.GetSeriousFailReason(), c.reason ? c.reason : "");
        if (c.line) {
            EXPECT_EQ(Count(LogCapture::Texts(entries, FATAL), this->Prefix() + c.line), 1);
        }
        // The file gives 10, 90, 500, 4500 and 900. The other value in each pair is the
        // constructor's default, which has to survive when reading stops early.
        EXPECT_EQ(kin.jointLimits[0][1], c.limitsRead ? 10.0f : 100.0f);
        EXPECT_EQ(kin.maxJointVelocities[0], c.velocitiesRead ? 90.0f : 20.0f);
        EXPECT_EQ(kin.maxJointAccelerations[0], c.velocitiesRead ? 500.0f : 100.0f);
        EXPECT_EQ(kin.accLinInc, c.velocitiesRead ? 4500.0 : 2000.0);
        EXPECT_EQ(kin.maxJointAccelerationIncs[0], c.velocitiesRead ? 900.0f : 0.0f);
    }

    StateSingleton::m_Instance.ResetForTest();
    TypeParam kin;
    LogCapture log;
    // A path that was never written. The three faults below run on the same object without a
    // reset, and each Init replaces the reason left by the one before.
    const std::string missing = (this->tmp / "missing.xml").string();
    kin.Init("Robo", "Type", missing, 0);
    EXPECT_EQ(StateSingleton::m_Instance.GetSeriousFailReason(), "51 Robot Ini not found");
    EXPECT_EQ(Count(LogCapture::Texts(log.Take(), FATAL), this->Prefix() + "could not find robot ini file: " + missing),
              1);
    const std::string broken = this->tmp.Write("broken.xml", "<Robot>").string();
    kin.Init("Robo", "Type", broken, 0);
    EXPECT_EQ(StateSingleton::m_Instance.GetSeriousFailReason(), "52 Robot Ini not correct");
    // Well-formed XML whose root has another name than Robot, so parsing succeeds and the search
    // for the root element fails.
    const std::string rootless = this->tmp.Write("rootless.xml", "<Robo/>").string();
    kin.Init("Robo", "Type", rootless, 0);
    EXPECT_EQ(StateSingleton::m_Instance.GetSeriousFailReason(), "53 Robot Ini not complete");
}

TYPED_TEST(RobotKinematicSeparateJointsTest, SetPositionIsANoOpThatWarnsOncePerRun)
{
    TypeParam kin;
    this->InitFrom(kin, {});
    kin.SetJoints(Joints({1, 2, 3, 4, 5}), true);
    const std::string warning = this->Prefix() + "cartesian target ignored, this kinematic has no inverse";
    LogCapture log;
    JointArray seed = Joints({9, 9, 9});
    // Far from the identity in position and orientation, so storing any part of it would show in
    // the pose comparison.
    Matrix44 target = PoseABC(10, 20, 30, {100.0f, 200.0f, 300.0f});
    kin.SetPosition(target, seed);
    kin.SetPosition(target, seed);
    EXPECT_EQ(UserJoints(kin), Joints({1, 2, 3, 4, 5}));
    EXPECT_TRUE(kin.pose.Equals(Matrix44(), 0.0f));
    EXPECT_EQ(seed, Joints({9, 9, 9}));
    // Take also empties the capture, so each later count covers only what was logged since the
    // previous one.
    EXPECT_EQ(Count(LogCapture::Texts(log.Take(), WARN), warning), 1);

    std::unique_ptr<RobotKinematic> copy(kin.clone());
    // The clone takes over the "already warned" state and therefore stays silent. ResetLastJoints
    // starts a new run, after which the same call warns again.
    copy->SetPosition(target, seed);
    EXPECT_EQ(Count(LogCapture::Texts(log.Take(), WARN), warning), 0);
    copy->ResetLastJoints(Joints({1}));
    copy->SetPosition(target, seed);
    EXPECT_EQ(Count(LogCapture::Texts(log.Take(), WARN), warning), 1);
    // Init starts a new run too, so the original object warns once more.
    this->InitFrom(kin, {});
    kin.SetPosition(target, seed);
    EXPECT_EQ(Count(LogCapture::Texts(log.Take(), WARN), warning), 1);
}

} // namespace
