/*
 * Checks the values hardware modules start with, when an axis counts as enabled, how a device
 * pointer leads to the bus side of the same object, and that an error text can be read while
 * another thread writes it. The modules are built directly, without a protocol or a link, and the
 * tests set and read their atomic fields themselves.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

#include "hardware/AxisModule.h"
#include "hardware/AxisModuleSimulation.h"
#include "hardware/CanModule.h"
#include "hardware/DigitalIOModule.h"
#include "hardware/DigitalIOModuleSimulation.h"

namespace {

using namespace Velkor::Hardware;

TEST(HardwareModuleTest, NewAxisModuleStartsDeadWithNeutralValues)
{
    const AxisModule axis;
    EXPECT_EQ(axis.m_ErrorCode.load(), ModuleDead);
    EXPECT_EQ(axis.GetErrorText(), "na");
    EXPECT_EQ(axis.m_ControlMode.load(), 0);
    // The current scale starts at 1, whereas m_GearScale in the list below starts at 0.
    EXPECT_EQ(axis.m_CurrentScale.load(), 1.0);
    for (const std::atomic<double>* value :
         {&axis.m_CommandedPosition, &axis.m_CommandedVelocity, &axis.m_MeasuredPosition, &axis.m_AuxValue,
          &axis.m_MaxVelocity, &axis.m_Current, &axis.m_CurrentZero, &axis.m_BoardTemperature,
          &axis.m_MotorTemperature, &axis.m_GearScale, &axis.m_GearZero, &axis.m_ActualVelocity,
          &axis.m_SupplyVoltage})
        EXPECT_EQ(value->load(), 0.0);
    for (const std::atomic<bool>* flag : {&axis.m_IsReferenced, &axis.m_IsAligned, &axis.m_IsReferencing,
                                          &axis.m_IsReady, &axis.m_CheckReady, &axis.m_OneByteCurrent})
        EXPECT_FALSE(flag->load());
    EXPECT_FALSE(axis.is_enabled());
}

TEST(HardwareModuleTest, EnabledOnlyWithoutAnyErrorBit)
{
    AxisModule axis;
    // A new axis carries ModuleDead, so the code has to be cleared to zero before the axis can
    // count as enabled.
    axis.m_ErrorCode = JointErrorCode{};
    EXPECT_TRUE(axis.is_enabled());
    // The last entry sets two bits at once: a combination must block the axis just as a single
    // error does.
    for (JointErrorCode code : {NotReady, Overtemp, EStop, ModuleDead, MotorNotEnabled | PositionLag}) {
        axis.m_ErrorCode = code;
        EXPECT_FALSE(axis.is_enabled()) << code;
    }
}

TEST(HardwareModuleTest, NewDigitalIOModuleHasSevenInputsAndOutputs)
{
    const DigitalIOModule module;
    EXPECT_EQ(module.m_FirstInput.load(), 0);
    EXPECT_EQ(module.m_FirstOutput.load(), 0);
    EXPECT_EQ(module.m_InputCount.load(), 7);
    EXPECT_EQ(module.m_OutputCount.load(), 7);
    EXPECT_EQ(module.m_ErrorCode.load(), ModuleDead);
}

TEST(HardwareModuleTest, DeviceSidePointerReachesTheBusSide)
{
    const auto module = std::make_shared<DigitalIOModuleSimulation>(CanId(0x2A));
    const std::shared_ptr<DigitalIOModule> io = module;
    // The cast goes by the real type of the object, so it gets from the DigitalIOModule part to
    // the CanModule part of the same simulation module.
    const auto* bus = dynamic_cast<const CanModule*>(io.get());
    ASSERT_NE(bus, nullptr);
    EXPECT_EQ(bus->m_CanId, CanId(0x2A));

    const std::shared_ptr<HardwareModule> axis = std::make_shared<AxisModuleSimulation>(CanId(7));
    ASSERT_NE(dynamic_cast<CanModule*>(axis.get()), nullptr);
    EXPECT_EQ(dynamic_cast<CanModule*>(axis.get())->m_CanId.GetId(), 7);

    // A module without a bus side gives no identifier.
    const std::shared_ptr<HardwareModule> plain = std::make_shared<AxisModule>();
    EXPECT_EQ(dynamic_cast<CanModule*>(plain.get()), nullptr);
}

// The error text is written by the protocol while other threads read it: a
// reader always copies one whole text.
TEST(HardwareModuleTest, ErrorTextIsCopiedWhole)
{
    AxisModule axis;
    const std::string shortText = "ok";
    // With lengths of 2 and 200, a copy that mixes two writes matches neither text.
    const std::string longText(200, 'x');
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (int i = 0; i < 20000; ++i)
            axis.SetErrorText(i % 2 ? longText : shortText);
        stop = true;
    });
    // "na" is valid until the writer's first call. The loop ends when the writer is done or at the
    // first broken text, so a failure is reported once.
    bool whole = true;
    while (!stop && whole) {
        const std::string text = axis.GetErrorText();
        whole = text == "na" || text == shortText || text == longText;
        EXPECT_TRUE(whole) << text;
    }
    // The writer uses the axis and both texts by reference, so it must finish before they are
    // destroyed; destroying a joinable thread would also end the program.
    writer.join();
}

} // namespace
