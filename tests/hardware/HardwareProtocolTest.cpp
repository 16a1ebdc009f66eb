/*
 * Checks the operations that HardwareProtocol offers across its groups of axes and digital I/O
 * modules: indexing, status reports, replacing modules and resetting references. PlainProtocol,
 * with a bare minimum of overrides, shows the defaults of the base. The simulation fixture
 * supplies a working protocol to which the tests add modules, set their public fields and read the
 * result back through the reports. Output arrays are mostly filled with marker values first, so
 * that written and untouched entries can be told apart. Log messages prove which actions ran and
 * in what order, so old messages are dropped before the call under test.
 */
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <array>
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "SimulationTestSupport.h"
#include "hardware/CanModule.h"
#include "hardware/HardwareProtocol.h"
#include "support/ThrownText.h"

namespace {

using namespace Velkor::Hardware;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Velkor::Logging::ERROR;
using Velkor::Logging::INFO;
using VelkorTest::SimulationTest;
using VelkorTest::ThrownText;

// A protocol that supports only robot axes and digital I/O modules, both
// without a bus side, and keeps every other operation of the base.
class PlainProtocol : public HardwareProtocol {
public:
    PlainProtocol() : HardwareProtocol(nullptr) {}

    // at() throws std::out_of_range for an index past the end, the same exception type the base
    // throws for its unsupported groups.
    std::shared_ptr<AxisModule> GetRobotAxis(unsigned index) override { return robot.at(index); }
    std::shared_ptr<DigitalIOModule> GetDigitalIOModule(unsigned index) override { return io.at(index); }
    unsigned GetRobotAxisCount() const override { return static_cast<unsigned>(robot.size()); }
    unsigned GetDigitalIOModuleCount() const override { return static_cast<unsigned>(io.size()); }
    bool GetConnectionStatus() const override { return false; }
    void SetDigitalOutputs(const std::array<bool, DIGITAL_IO_COUNT>&) override {}
    void GetDigitalInputs(std::array<bool, DIGITAL_IO_COUNT>&) const override {}
    // Ignores its argument and drops the last module. The list must not be empty, because
    // pop_back() on an empty vector is undefined behaviour.
    void RemoveDIOModule(int) override { io.pop_back(); }

    // Tests fill these lists directly. Both counts come from the list sizes, so nothing else has
    // to be kept in step.
    std::vector<std::shared_ptr<AxisModule>> robot;
    std::vector<std::shared_ptr<DigitalIOModule>> io;
};

TEST(HardwareProtocolTest, BaseStartsWithItsStatusValuesAndOptionalGroupsUnsupported)
{
    PlainProtocol protocol;
    EXPECT_EQ(protocol.m_SupplyVoltage.load(), 0);
    EXPECT_EQ(protocol.m_TotalCurrent.load(), 0);
    EXPECT_EQ(protocol.m_EStopBits.load(), 0);
    EXPECT_FALSE(protocol.m_Aligned || protocol.m_Referenced || protocol.m_AxesReady);
    EXPECT_TRUE(protocol.m_ReferencingMandatory);
    EXPECT_EQ(ThrownText<std::out_of_range>([&] { protocol.GetExternalAxis(0); }), "external axes are not supported");
    EXPECT_EQ(ThrownText<std::out_of_range>([&] { protocol.GetToolAxis(0); }), "tool axes are not supported");
    EXPECT_EQ(ThrownText<std::out_of_range>([&] { protocol.GetPlatformAxis(0); }), "platform axes are not supported");
    // Unsupported groups add nothing to the total instead of throwing, so the total can be asked
    // for without knowing which groups exist.
    EXPECT_EQ(protocol.GetAllAxisCount(), 0u);

    // No axes: referenced, nothing referencing, motors not enabled, no short error.
    EXPECT_TRUE(protocol.IsReferenced());
    EXPECT_FALSE(protocol.IsReferencing());
    // Unlike IsReferenced(), an empty set of axes does not count as success here.
    EXPECT_FALSE(protocol.IsMotorsEnabled());
    EXPECT_EQ(protocol.GetErrorShort(), "");

    protocol.m_SupplyVoltage = 24123;
    // The stored number comes back as a float without scaling, so the result has the same unit as
    // m_SupplyVoltage.
    EXPECT_FLOAT_EQ(protocol.GetSupplyVoltage(), 24123.0f);
    EXPECT_EQ(protocol.GetFrequency(), 0.0f);
    EXPECT_FALSE(protocol.GetZeroContact(0));
    EXPECT_FALSE(protocol.GetCalibFlag(0));
}

// GoogleTest does not let TEST and TEST_F share a suite name, so the tests that need the
// simulation get their own fixture class.
class HardwareProtocolSimTest : public SimulationTest {};

TEST_F(HardwareProtocolSimTest, AxisAndModuleIndexRunOverAllGroupsInOrder)
{
    Configure({16, 32});
    protocol->AddExternalJoint(External(0x60), -1);
    protocol->AddTool(CanId(0x70), 1.0f, 0.0f, -1);
    protocol->AddPlatform(2);
    protocol->AddDIOModule(CanId(0x80), -1);

    // Robot axes take indexes 0 and 1, the external axis 2, the tool axis 3 and the platform axes
    // 4 and 5. Comparing shared pointers proves that both ways lead to the same object.
    const std::vector<std::shared_ptr<AxisModule>> expected = {
        protocol->GetRobotAxis(0), protocol->GetRobotAxis(1), protocol->GetExternalAxis(0),
        protocol->GetToolAxis(0),  protocol->GetPlatformAxis(0), protocol->GetPlatformAxis(1)};
    ASSERT_EQ(protocol->GetAllAxisCount(), 6u);
    for (unsigned i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(protocol->GetAxis(i), expected[i]) << i;
        EXPECT_EQ(protocol->GetModule(i), expected[i]) << i;
    }
    // Digital I/O modules follow the last axis: with 6 axes, module index 6 is digital I/O module
    // 0. GetModule() therefore ends one index later than GetAxis(), though both throw the same
    // text.
    EXPECT_EQ(protocol->GetModule(6), protocol->GetDigitalIOModule(0));
    EXPECT_EQ(ThrownText<std::out_of_range>([&] { protocol->GetAxis(6); }), "axis index out of range");
    EXPECT_EQ(ThrownText<std::out_of_range>([&] { protocol->GetModule(7); }), "axis index out of range");
}

TEST_F(HardwareProtocolSimTest, ErrorCodesReportSixteenModulesAndDeadEntriesBeyond)
{
    Configure({16, 32, 48});
    protocol->AddDIOModule(CanId(0x80), -1);
    protocol->GetRobotAxis(0)->m_ErrorCode = Overtemp;
    protocol->GetRobotAxis(1)->m_ErrorCode = MotorNotEnabled;
    protocol->GetRobotAxis(2)->m_ErrorCode = PositionLag | Encoder;
    protocol->GetDigitalIOModule(0)->m_ErrorCode = BusDead;

    std::array<JointErrorCode, 16> codes{};
    protocol->GetErrorCodes(codes);
    EXPECT_EQ(codes[0], Overtemp);
    EXPECT_EQ(codes[1], MotorNotEnabled);
    EXPECT_EQ(codes[2], PositionLag | Encoder);
    EXPECT_EQ(codes[3], BusDead);
    // Positions without a module read ModuleDead rather than an empty code, so a gap cannot be
    // taken for a healthy module.
    for (unsigned j = 4; j < 16; ++j)
        EXPECT_EQ(codes[j], ModuleDead) << j;

    // 3 axes + 17 modules: only the first 16 are reported, all alive.
    for (int k = 1; k < 17; ++k)
        protocol->AddDIOModule(CanId(0x80 + k), -1);
    // The module index is the axis count plus the digital I/O index: 3 + 12 = 15 is the last entry
    // that fits, and 3 + 13 = 16 is left out without an exception.
    protocol->GetDigitalIOModule(12)->m_ErrorCode = Overcurrent; // module index 15
    protocol->GetDigitalIOModule(13)->m_ErrorCode = Overcurrent; // module index 16: not reported
    protocol->GetErrorCodes(codes);
    EXPECT_EQ(codes[15], Overcurrent);
    EXPECT_EQ(codes[3], BusDead);
    // These entries still hold ModuleDead from the first call, so they match only if the second
    // call overwrites them.
    for (unsigned j = 4; j < 15; ++j)
        EXPECT_EQ(codes[j], JointErrorCode{}) << j;
}

TEST_F(HardwareProtocolSimTest, ErrorTextsFillOnlyPresentModules)
{
    Configure({16});
    protocol->AddDIOModule(CanId(0x80), -1);
    protocol->GetRobotAxis(0)->SetErrorText("overheated");
    std::array<std::string, 16> texts;
    // GetErrors() leaves entries beyond the last module alone, unlike GetErrorCodes(), so a caller
    // that reuses the array has to clear it first.
    texts.fill("caller");
    protocol->GetErrors(texts);
    EXPECT_EQ(texts[0], "overheated");
    // A module for which no error text was set reads "na".
    EXPECT_EQ(texts[1], "na");
    EXPECT_EQ(texts[2], "caller");
    EXPECT_EQ(texts[15], "caller");
}

TEST_F(HardwareProtocolSimTest, CurrentsTruncateTowardZeroAndTemperaturesFollowTheAxisIndex)
{
    Configure({16, 32});
    protocol->AddTool(CanId(0x70), 1.0f, 0.0f, -1);
    protocol->AddDIOModule(CanId(0x80), -1);
    protocol->GetAxis(0)->m_Current = -1.9;
    protocol->GetAxis(1)->m_Current = 1.9;
    protocol->GetAxis(2)->m_Current = 2500.7;
    protocol->GetAxis(2)->m_BoardTemperature = 41.5;
    protocol->GetAxis(2)->m_MotorTemperature = 55.25;

    std::array<int, 16> currents;
    // The marker shows that entries without an axis are written too: index 3 becomes 0, although
    // GetModule(3) would find the digital I/O module.
    currents.fill(99);
    protocol->GetCurrents(currents);
    EXPECT_EQ(currents[0], -1);
    EXPECT_EQ(currents[1], 1);
    EXPECT_EQ(currents[2], 2500);
    EXPECT_EQ(currents[3], 0); // the digital I/O module is no axis

    // A wild module value is clamped rather than converted out of range.
    protocol->GetAxis(0)->m_Current = std::nan("");
    // 1e12 ends at the largest int and NaN, which has no place in the range, becomes 0. A direct
    // conversion of either to int would be undefined behaviour.
    protocol->GetAxis(1)->m_Current = 1e12;
    protocol->GetCurrents(currents);
    EXPECT_EQ(currents[0], 0);
    EXPECT_EQ(currents[1], std::numeric_limits<int>::max());

    std::array<float, 16> board;
    std::array<float, 16> motor;
    board.fill(7.0f);
    motor.fill(7.0f);
    protocol->GetTemperatures(board, motor);
    // 41.5 and 55.25 are exact in float, so testing for equality works. The marker 7 must also
    // give way to 0, both for an axis with no temperature set and for an index with no axis.
    EXPECT_EQ(board[2], 41.5f);
    EXPECT_EQ(motor[2], 55.25f);
    EXPECT_EQ(board[0], 0.0f);
    EXPECT_EQ(motor[15], 0.0f);
}

TEST_F(HardwareProtocolSimTest, ReferenceStatusCoversRobotAndExternalAxesOnly)
{
    Configure({16, 32});
    protocol->AddExternalJoint(External(0x60), -1);
    protocol->AddTool(CanId(0x70), 1.0f, 0.0f, -1);

    std::array<bool, 16> referenced;
    // The array and the overall flag start as false, so the expected true values must come from
    // the call. Robot axes fill entries 0 and 1 and the external axis entry 2.
    referenced.fill(false);
    bool all = false;
    protocol->GetToolAxis(0)->m_IsReferenced = false; // tool axes never count
    protocol->GetReferenceStatus(referenced, all);
    EXPECT_TRUE(all);
    EXPECT_TRUE(referenced[0] && referenced[1] && referenced[2]);
    EXPECT_FALSE(referenced[3]); // left as passed
    EXPECT_TRUE(protocol->IsReferenced());

    // Now the start values are reversed: all is still true from the first call, so its false must
    // be written by the second one, and the entries from 3 on show that they are not touched.
    referenced.fill(true);
    protocol->GetExternalAxis(0)->m_IsReferenced = false;
    protocol->GetReferenceStatus(referenced, all);
    EXPECT_FALSE(all);
    EXPECT_FALSE(referenced[2]);
    for (unsigned j = 3; j < 16; ++j)
        EXPECT_TRUE(referenced[j]) << j;
    EXPECT_FALSE(protocol->IsReferenced());

    EXPECT_FALSE(protocol->IsReferencing());
    protocol->GetToolAxis(0)->m_IsReferencing = true; // any axis counts here
    EXPECT_TRUE(protocol->IsReferencing());
}

TEST_F(HardwareProtocolSimTest, SetDIOModulesKeepsTheMatchingPrefix)
{
    protocol->AddDIOModule(CanId(16), -1);
    protocol->AddDIOModule(CanId(32), -1);
    const std::shared_ptr<DigitalIOModule> first = protocol->GetDigitalIOModule(0);
    // Drops the messages of the two additions above, which would otherwise come before the
    // expected ones.
    log.Take();

    // The lists are compared by position. 16 matches and its module stays; 32 against 48 is the
    // first difference, so that module is removed before 48 (0x30) and 64 (0x40) are added.
    protocol->SetDIOModules({16, 48, 64});
    EXPECT_THAT(log.Texts(INFO), ElementsAre("Simulation: Removing DIO module with ID 0x20",
                                             "Simulation: Adding DIO module with CAN ID 0x30.",
                                             "Simulation: Adding DIO module with CAN ID 0x40."));
    ASSERT_EQ(protocol->GetDigitalIOModuleCount(), 3u);
    EXPECT_EQ(protocol->GetDigitalIOModule(0), first);
    // The identifier belongs to the CanModule side of the object. The reference cast throws
    // std::bad_cast if that side is absent, which fails the test.
    EXPECT_EQ(dynamic_cast<CanModule&>(*protocol->GetDigitalIOModule(2)).m_CanId, CanId(64));
    EXPECT_EQ(protocol->GetDigitalIOModule(2)->m_FirstInput.load(), 40);

    // The same list matches throughout, so nothing is removed, added or logged.
    protocol->SetDIOModules({16, 48, 64});
    EXPECT_THAT(log.Take(), IsEmpty());
    EXPECT_EQ(protocol->GetDigitalIOModule(0), first);

    // With an empty list there is no prefix to keep, so the first module goes as well.
    protocol->SetDIOModules({});
    EXPECT_EQ(protocol->GetDigitalIOModuleCount(), 0u);
}

TEST(HardwareProtocolTest, SetDIOModulesRefusesModulesWithoutIdentifier)
{
    PlainProtocol protocol;
    // These modules carry no identifier that could be compared with 16. The request is then
    // refused as a whole, with one error and no exception, and the list keeps both modules.
    protocol.io = {std::make_shared<DigitalIOModule>(), std::make_shared<DigitalIOModule>()};
    VelkorTest::LogCapture log;
    protocol.SetDIOModules({16});
    EXPECT_THAT(log.Texts(ERROR), ElementsAre("Could not change digital IO modules via SetDIOModules(): message "
                                              "IDs are not supported by the hardware protocol"));
    EXPECT_EQ(protocol.io.size(), 2u);
}

TEST_F(HardwareProtocolSimTest, ReferenceResetReferencesTheSequenceThenResetsErrors)
{
    Configure({16, 32, 48});
    protocol->EnableMotors(true);
    for (unsigned j = 0; j < 3; ++j)
        protocol->GetRobotAxis(j)->m_IsReferenced = false;
    // The sequence lives in a process-wide singleton, not in the protocol. The next test relies on
    // finding no usable joint in it, so these values must not carry over.
    auto& sequence = Velkor::StateSingleton::m_Instance.m_PLCJointToRef;
    // Slots are worked through by position, not by joint number, so joint 2 comes before joint 0.
    // Valid joints are 0 to 2 here; a skipped slot does not end the pass, since slot 5 is still
    // used after slot 3.
    sequence[0] = 2;
    sequence[3] = 3; // equal to the axis count: skipped
    sequence[5] = 0;
    sequence[8] = -7;
    log.Take();

    // ReferenceReset() blocks its caller. Only a lower bound is checked, so a slow machine cannot
    // fail the test, and steady_clock is not affected by changes to the system time.
    const auto start = std::chrono::steady_clock::now();
    protocol->ReferenceReset();
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(20));

    EXPECT_THAT(log.Texts(INFO),
                ElementsAre("Resetting ref status of joint 2", "Simulation: referencing axis with ID 0x30",
                            "Resetting ref status of joint 0", "Simulation: referencing axis with ID 0x10",
                            "Simulation: resetting errors"));
    EXPECT_TRUE(protocol->GetRobotAxis(0)->m_IsReferenced);
    EXPECT_FALSE(protocol->GetRobotAxis(1)->m_IsReferenced);
    EXPECT_TRUE(protocol->GetRobotAxis(2)->m_IsReferenced);
    // The final error reset leaves the motors disabled, even on the joint that was not in the
    // sequence, so they have to be enabled again afterwards.
    EXPECT_EQ(protocol->GetRobotAxis(1)->m_ErrorCode.load(), MotorNotEnabled);
}

TEST_F(HardwareProtocolSimTest, ReferenceResetWithoutSequenceOnlyResetsErrors)
{
    Configure({16});
    protocol->GetRobotAxis(0)->m_IsReferenced = false;
    log.Take();
    protocol->ReferenceReset();
    EXPECT_THAT(log.Texts(INFO), ElementsAre("Simulation: resetting errors"));
    // Clearing errors must not mark an axis as referenced; that takes an entry in the sequence.
    EXPECT_FALSE(protocol->GetRobotAxis(0)->m_IsReferenced);
}

} // namespace
