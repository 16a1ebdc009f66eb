#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "foundation/StateSingleton.h"
#include "hardware/HardwareProtocolKelmCANV2.h"
#include "support/FakeCanInterface.h"
#include "support/KelmRobotConfig.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

namespace VelkorTest {

// The text with its first `from` replaced by `to` (it must occur).
inline std::string Replace(std::string text, const std::string& from, const std::string& to)
{
    const std::size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos)
        text.replace(at, from.size(), to);
    return text;
}

// The text without the line that contains `part`.
inline std::string EraseLine(std::string text, const std::string& part)
{
    const std::size_t at = text.find(part);
    EXPECT_NE(at, std::string::npos) << part;
    if (at == std::string::npos)
        return text;
    const std::size_t begin = text.rfind('\n', at) + 1;
    text.erase(begin, text.find('\n', at) + 1 - begin);
    return text;
}

// "0x10: 01 09" for a frame.
inline std::string FrameText(const Velkor::Hardware::CanMessage& frame)
{
    std::string text = frame.GetId().to_string() + ":";
    for (unsigned i = 0; i < frame.GetLength(); ++i) {
        char byte[4];
        std::snprintf(byte, sizeof byte, " %02X", frame.GetData()[i]);
        text += byte;
    }
    return text;
}

// A KelmCANv2 protocol on a FakeCanInterface, a fresh state singleton, a
// temporary folder and a log capture. The pauses of the commands are not
// slept but recorded between the frames: Events() gives frames and pauses in
// the order they happened ("0x10: 01 09", "pause 2000").
class KelmCANV2Test : public ::testing::Test {
protected:
    using Protocol = Velkor::Hardware::HardwareProtocolKelmCANV2;

    void SetUp() override { Velkor::StateSingleton::m_Instance.ResetForTest(); }
    void TearDown() override
    {
        protocol.reset();
        Velkor::StateSingleton::m_Instance.ResetForTest();
    }

    std::unique_ptr<Protocol> MakeProtocol(int version)
    {
        auto made = std::make_unique<Protocol>(link, version);
        made->SetSleepFunction([this](std::chrono::microseconds pause) {
            Collect();
            events.push_back("pause " + std::to_string(pause.count()));
        });
        return made;
    }

    // Reads this configuration (written to robot.xml).
    void Configure(const std::string& xml)
    {
        protocol->Init("TestRobot", "TestType", tmp.Write("robot.xml", xml).string());
    }

    // Frames written and pauses taken since the last call, in order.
    std::vector<std::string> Events()
    {
        Collect();
        std::vector<std::string> taken;
        taken.swap(events);
        return taken;
    }

    void Collect()
    {
        for (const Velkor::Hardware::CanMessage& frame : link->TakeWritten())
            events.push_back(FrameText(frame));
    }

    // Every module without error: the motors count as on.
    void SwitchMotorsOn()
    {
        protocol->GetModuleLists()->ForEachModule([](const auto& module) { module->m_ErrorCode = {}; });
    }

    static int OperationMode() { return static_cast<int>(Velkor::StateSingleton::m_Instance.m_OperationMode.load()); }
    static std::string Reason() { return Velkor::StateSingleton::m_Instance.GetSeriousFailReason(); }

    TempDir tmp;
    LogCapture log;
    std::shared_ptr<FakeCanInterface> link = std::make_shared<FakeCanInterface>();
    std::vector<std::string> events;
    std::unique_ptr<Protocol> protocol = MakeProtocol(2);
};

} // namespace VelkorTest
