// The CAN receive path from untrusted bus traffic: a KelmCANv2 protocol with
// six robot axes, an external axis, a tool axis and an I/O module runs on a
// SocketCAN link whose socket calls are played by this target. The input is a
// script of steps: a raw 16-byte kernel frame read by the link's receive
// thread (the conversion, the per-identifier buffer, the receive callback and
// its decoders), a control cycle (set-points out, the modules' answers read,
// measured joints, inputs and status texts taken), a change of the module
// lists, or a module command. Every frame is handed over only once the
// receive thread has finished the previous one, so a run is repeatable.
//
// Promises checked: nothing crashes or hangs (a receive thread that never
// finishes a frame is reported by libFuzzer's timeout per input); a frame with more than 8 data
// bytes is refused by the conversion with std::out_of_range; a standard frame
// with data is what the link's buffer then holds for its identifier; measured
// joints, temperatures and set-points stay finite numbers; the status texts
// are never empty.

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include <linux/can.h>

#include "FuzzCycle.h"
#include "FuzzSupport.h"
#include "foundation/RobotState.h"
#include "foundation/StateSingleton.h"
#include "hardware/CANInterfaceSocketCAN.h"
#include "hardware/CanSocketBackend.h"
#include "hardware/HardwareProtocolKelmCANV2.h"
#include "hardware/KelmCANV2Frames.h"
#include "kinematics/ExternalAxis.h"
#include "support/KelmRobotConfig.h"

using Velkor::Hardware::CanId;
using Velkor::Hardware::CanMessage;
using Velkor::Hardware::CANInterfaceSocketCAN;
using Velkor::Hardware::HardwareProtocolKelmCANV2;

namespace {

constexpr const char* TARGET = "can_receive";
constexpr int SOCKET = 1000; // a descriptor no real file has here

// The socket calls: one frame at a time handed from the fuzzing thread to the
// link's receive thread. A frame counts as handled once the receive thread
// asks for the next one (ConsumeReceivedMessage has then returned).
class HandOverBackend : public Velkor::Hardware::CanSocketBackend {
public:
    int Open() override { return SOCKET; }
    int Bind(int, const char*) override { return 0; }
    int WaitReadable(int, int timeoutMs) override
    {
        std::unique_lock lock(m_Mutex);
        if (m_Handled != m_Taken) {
            m_Handled = m_Taken;
            m_Changed.notify_all();
        }
        // Short waits, so that a stopping link ends its receive thread at once.
        m_Changed.wait_for(lock, std::chrono::milliseconds(std::min(timeoutMs, 1)),
                           [this] { return m_Pending.has_value(); });
        return m_Pending.has_value() ? 1 : 0;
    }
    long Read(int, void* buffer, std::size_t size) override
    {
        const std::lock_guard lock(m_Mutex);
        if (!m_Pending.has_value())
            return -EAGAIN;
        const std::size_t bytes = std::min(size, sizeof(can_frame));
        std::memcpy(buffer, &*m_Pending, bytes);
        m_Pending.reset();
        ++m_Taken;
        return static_cast<long>(bytes);
    }
    long Write(int, const void*, std::size_t size) override { return static_cast<long>(size); }
    void Close(int) override {}

    // Hands the frame to the receive thread and waits until it is handled.
    // No bound of our own: on a loaded machine a low-priority receive thread
    // can wait seconds for a processor, and a bound here would report that
    // as a fault. A thread that really never finishes the frame holds this
    // input until libFuzzer's timeout reports it with this wait on the stack.
    void Deliver(const can_frame& frame)
    {
        std::unique_lock lock(m_Mutex);
        m_Pending = frame;
        const std::uint64_t ticket = ++m_Given;
        m_Changed.notify_all();
        m_Changed.wait(lock, [&] { return m_Handled >= ticket; });
    }

private:
    std::mutex m_Mutex;
    std::condition_variable m_Changed;
    std::optional<can_frame> m_Pending;
    std::uint64_t m_Given = 0;
    std::uint64_t m_Taken = 0;
    std::uint64_t m_Handled = 0;
};

// Identifiers the protocol listens to: the modules (M+1 to M+3), the main
// board, the shutdown request; a byte picks one, or a raw 11-bit identifier.
constexpr int MODULES[] = {16, 32, 48, 64, 80, 96, 200, 300, 400};

canid_t PickIdentifier(VelkorFuzz::ByteReader& in)
{
    const std::uint8_t pick = in.Next();
    if (pick < 216)
        return static_cast<canid_t>(MODULES[pick % 9] + (pick / 9) % 4);
    if (pick < 232)
        return pick < 224 ? Velkor::Hardware::KelmCANV2Frames::MAIN_BOARD_ID
                          : Velkor::Hardware::KelmCANV2Frames::SHUTDOWN_ID;
    if (pick < 248)
        return static_cast<canid_t>(((pick & 7) << 8) | in.Next());
    // Flag bits and identifiers beyond the standard range.
    canid_t raw = 0;
    for (int i = 0; i < 4; ++i)
        raw = (raw << 8) | in.Next();
    return raw;
}

void CheckFinite(float value, const char* what, std::size_t index)
{
    if (!std::isfinite(value))
        VelkorFuzz::Fail(TARGET, std::string(what) + "[" + std::to_string(index) + "] is not finite");
}

// One frame: the conversion's refusals checked directly, every other frame
// read by the receive thread, then compared with the link's buffer.
void Frame(VelkorFuzz::ByteReader& in, CANInterfaceSocketCAN& link, HandOverBackend& backend)
{
    can_frame frame{};
    frame.can_id = PickIdentifier(in);
    const std::uint8_t length = in.Next();
    frame.can_dlc = length < 240 ? length % 9 : length;
    for (std::uint8_t& byte : frame.data)
        byte = in.Next();

    if (frame.can_dlc > CanMessage::MAX_LENGTH || static_cast<std::int32_t>(frame.can_id) < 0) {
        try {
            (void)CANInterfaceSocketCAN::ToCanMessage(frame, CanMessage::Clock::now());
        } catch (const std::out_of_range&) {
            return;
        }
        VelkorFuzz::Fail(TARGET, "a frame with length " + std::to_string(frame.can_dlc) + " and identifier word " +
                                     std::to_string(frame.can_id) + " was converted");
    }
    if (!link.IsConnected())
        return;
    backend.Deliver(frame);

    if (frame.can_dlc == 0 || frame.can_id >= link.GetMessageBufferSize())
        return;
    CanMessage stored;
    if (!link.GetLastMessage(CanId(static_cast<int>(frame.can_id)), stored))
        VelkorFuzz::Fail(TARGET, "the frame on " + std::to_string(frame.can_id) + " is not in the link's buffer");
    if (stored.GetLength() != frame.can_dlc ||
        std::memcmp(stored.GetData().data(), frame.data, frame.can_dlc) != 0)
        VelkorFuzz::Fail(TARGET, "the link's buffer holds another frame for " + std::to_string(frame.can_id));
}

// One control cycle as the main loop runs it.
void Cycle(VelkorFuzz::ByteReader& in, HardwareProtocolKelmCANV2& protocol, DataTypes::RobotState& state)
{
    const DataTypes::RobotState measured = VelkorFuzz::ExchangeCycle(in, protocol, state);
    for (std::size_t i = 0; i < measured.jointsCurrent.size(); ++i)
        CheckFinite(measured.jointsCurrent[i], "jointsCurrent", i);
    for (std::size_t i = 0; i < measured.toolCurrent.size(); ++i)
        CheckFinite(measured.toolCurrent[i], "toolCurrent", i);
    for (std::size_t i = 0; i < measured.platformCurrent.size(); ++i)
        CheckFinite(measured.platformCurrent[i], "platformCurrent", i);

    const auto lists = protocol.GetModuleLists();
    lists->ForEachAxis([](const auto& axis) {
        if (!std::isfinite(axis->m_MotorTemperature.load()) || !std::isfinite(axis->m_BoardTemperature.load()) ||
            !std::isfinite(axis->m_Current.load()))
            VelkorFuzz::Fail(TARGET, "a temperature or current is not finite");
    });

    std::string text;
    std::string shortText;
    protocol.GetError(text, shortText);
    if (text.empty() || shortText.empty())
        VelkorFuzz::Fail(TARGET, "an empty status text");
    (void)protocol.IsMotorsEnabled();
}

// A change of the module lists, as a project's settings make it.
void ChangeModules(VelkorFuzz::ByteReader& in, HardwareProtocolKelmCANV2& protocol)
{
    const std::uint8_t what = in.Next();
    const int index = in.Next() % 5;
    const CanId id(static_cast<int>(MODULES[in.Next() % 9]));
    switch (what % 8) {
    case 0: {
        Velkor::Hardware::ExternalAxis axis;
        axis.ID = id.GetId();
        axis.GearScale = 50.0;
        axis.VelMax = 100.0;
        try {
            protocol.AddExternalJoint(axis, index);
        } catch (const std::invalid_argument&) {
            // An identifier another module uses: refused as a whole, as documented.
        }
        break;
    }
    case 1:
        protocol.RemoveExternalJoint(index);
        break;
    case 2:
        protocol.AddTool(id, 10.0f, 0.0f, index);
        break;
    case 3:
        protocol.RemoveTool(index);
        break;
    case 4:
        protocol.AddDIOModule(id, index);
        break;
    case 5:
        protocol.RemoveDIOModule(index);
        break;
    case 6:
        try {
            protocol.AddPlatform(index);
        } catch (const std::out_of_range&) {
        }
        break;
    default:
        protocol.ReconfigureDIONumbers();
        break;
    }
}

// A module command of the operator.
void Command(VelkorFuzz::ByteReader& in, HardwareProtocolKelmCANV2& protocol, CANInterfaceSocketCAN& link)
{
    switch (in.Next() % 6) {
    case 0:
        protocol.PingModules();
        break;
    case 1:
        protocol.ResetError();
        break;
    case 2:
        protocol.EnableMotors(true);
        break;
    case 3:
        protocol.EnableMotors(false);
        break;
    case 4:
        protocol.SendDigitalOutputsNow();
        break;
    default:
        link.WriteCanDump();
        break;
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    VelkorFuzz::QuietConsole();
    VelkorFuzz::WriteFile(VelkorFuzz::Scratch().Path() / "robot.xml", VelkorTest::KelmConfigXml(6, "0", "20"));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const VelkorFuzz::DrainCriLogAtEnd drain;
    Velkor::StateSingleton::m_Instance.ResetForTest();

    const auto backend = std::make_shared<HandOverBackend>();
    const auto link = std::make_shared<CANInterfaceSocketCAN>(2048, backend);
    {
        HardwareProtocolKelmCANV2 protocol(link, 2);
        protocol.SetSleepFunction([](std::chrono::microseconds) {});
        protocol.Init("FuzzRobot", "FuzzType", (VelkorFuzz::Scratch().Path() / "robot.xml").string());
        Velkor::Hardware::ExternalAxis external;
        external.ID = 200;
        external.GearScale = 50.0;
        protocol.AddExternalJoint(external, 0);
        protocol.AddTool(CanId(300), 10.0f, 0.0f, 0);
        protocol.AddDIOModule(CanId(400), 0);
        protocol.Connect();

        DataTypes::RobotState state;
        VelkorFuzz::ByteReader in(data, size);
        while (!in.Empty()) {
            const std::uint8_t step = in.Next();
            if (!link->IsConnected())
                protocol.Connect(); // the main loop reconnects a link the protocol dropped
            switch (step % 8) {
            case 0:
            case 1:
            case 2:
            case 3:
                Frame(in, *link, *backend);
                break;
            case 4:
            case 5:
                Cycle(in, protocol, state);
                break;
            case 6:
                ChangeModules(in, protocol);
                break;
            default:
                Command(in, protocol, *link);
                break;
            }
        }
        protocol.Disconnect();
    }
    link->Disconnect();
    return 0;
}
