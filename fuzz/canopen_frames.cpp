// CANopen frames from untrusted bus traffic: a CANopen protocol with six
// drives (nodes 1 to 6, PDOs on) and a digital I/O node (10) takes every frame
// through the link's receive path (ReceiveCallback: emergencies, transmit
// PDOs, SDO answers, heartbeats, the alien-frame guard). The input is a script
// of steps: a frame (a node and a frame kind picked by a byte, or a raw
// identifier; a length of 0 to 8; the data bytes), a control cycle (set-points
// out, measured joints and inputs taken, status texts read), or a drive's
// status as the clients see it.
//
// Promises checked: nothing crashes or hangs; a frame a second master would
// send (a heartbeat on the controller's node ID 127 among them) puts the
// controller into serious failure with the reason "79 alien CAN msg" (the
// target then goes back to normal operation to go on); measured joints stay
// finite numbers.

#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "FuzzCycle.h"
#include "FuzzSupport.h"
#include "canopen/HardwareProtocolCANopen.h"
#include "foundation/OperationMode.h"
#include "foundation/RobotState.h"
#include "foundation/StateSingleton.h"
#include "support/CanOpenRobotConfig.h"
#include "support/FakeCanInterface.h"

using Velkor::Hardware::AxisModuleCanOpen;
using Velkor::Hardware::CanId;
using Velkor::Hardware::CanMessage;
using Velkor::Hardware::HardwareProtocolCANopen;

namespace {

constexpr const char* TARGET = "canopen_frames";
constexpr int IO_NODE = 10;

// The function codes a slave sends (emergency, the four transmit PDOs, SDO
// answer, heartbeat) and those only a master sends.
constexpr int SLAVE_BASES[] = {0x080, 0x180, 0x280, 0x380, 0x480, 0x580, 0x700};
constexpr int NODES[] = {1, 2, 3, 4, 5, 6, IO_NODE, 7, 0};

int PickIdentifier(VelkorFuzz::ByteReader& in)
{
    const std::uint8_t pick = in.Next();
    if (pick < 252)
        return SLAVE_BASES[pick % 7] + NODES[(pick / 7) % 9];
    return ((pick & 3) << 9 | in.Next() << 1 | (in.Next() & 1)) & 0x7FF;
}

// Whether only another master sends on this identifier. A heartbeat on the
// controller's own node ID 127 (no module is configured there) is one too:
// the link never receives the controller's own frames.
bool IsAlien(int id)
{
    if (id == 0x000 || id == 0x080 || id == 0x100 || id == 0x700 + 127)
        return true;
    // The four receive PDOs from their base identifier up to node 128, the SDO requests.
    for (const int base : {0x200, 0x300, 0x400, 0x500})
        if (id >= base && id <= base + 0x80)
            return true;
    return id >= 0x600 && id <= 0x700;
}

void Frame(VelkorFuzz::ByteReader& in, Velkor::Hardware::CANInterface& link)
{
    const int id = PickIdentifier(in);
    const unsigned length = in.Next() % 9;
    CanMessage::Data data{};
    for (std::uint8_t& byte : data)
        byte = in.Next();
    Velkor::StateSingleton& state = Velkor::StateSingleton::m_Instance;
    link.ConsumeReceivedMessage(CanMessage(CanId(id), length, data, CanMessage::Clock::now()));
    if (state.m_OperationMode.load() == Velkor::operationMode::SeriousFail) {
        if (!IsAlien(id))
            VelkorFuzz::Fail(TARGET, "serious failure after a frame on " + std::to_string(id) + ": " +
                                         state.GetSeriousFailReason());
        if (state.GetSeriousFailReason() != "79 alien CAN msg")
            VelkorFuzz::Fail(TARGET, "alien frame reported as " + state.GetSeriousFailReason());
        state.m_OperationMode.store(Velkor::operationMode::Normal);
    } else if (IsAlien(id)) {
        VelkorFuzz::Fail(TARGET, "the alien frame on " + std::to_string(id) + " was taken");
    }
}

void Cycle(VelkorFuzz::ByteReader& in, HardwareProtocolCANopen& protocol, DataTypes::RobotState& state)
{
    const DataTypes::RobotState measured = VelkorFuzz::ExchangeCycle(in, protocol, state);
    for (std::size_t i = 0; i < measured.jointsCurrent.size(); ++i)
        if (!std::isfinite(measured.jointsCurrent[i]))
            VelkorFuzz::Fail(TARGET, "jointsCurrent[" + std::to_string(i) + "] is not finite");
    std::string text;
    std::string shortText;
    protocol.GetError(text, shortText);
    std::array<Velkor::Hardware::JointErrorCode, HardwareProtocolCANopen::REPORT_SIZE> codes{};
    protocol.GetErrorCodes(codes);
}

void Status(VelkorFuzz::ByteReader& in, HardwareProtocolCANopen& protocol)
{
    const unsigned count = protocol.GetRobotAxisCount();
    if (count == 0)
        return;
    const auto axis = protocol.GetRobotAxis(in.Next() % count);
    const auto status = protocol.GetCANopenDriveStatus(*axis);
    if (status.has_value())
        (void)Velkor::Hardware::CANopenDriveStatus::ProfileToString(status->profile);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    VelkorFuzz::QuietConsole();
    VelkorFuzz::WriteFile(VelkorFuzz::Scratch().Path() / "robot.xml", VelkorTest::CanOpenConfigXml(6));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const VelkorFuzz::DrainCriLogAtEnd drain;
    Velkor::StateSingleton::m_Instance.ResetForTest();
    const auto link = std::make_shared<VelkorTest::FakeCanInterface>();
    link->Connect();
    {
        HardwareProtocolCANopen protocol(link, AxisModuleCanOpen::IPO);
        protocol.SetSleepFunction([](std::chrono::microseconds) {});
        protocol.ReadConfigFile((VelkorFuzz::Scratch().Path() / "robot.xml").string());
        protocol.AddDIOModule(CanId(IO_NODE), 0);
        if (Velkor::StateSingleton::m_Instance.m_OperationMode.load() != Velkor::operationMode::Normal)
            VelkorFuzz::Fail(TARGET, "the robot configuration was refused");

        DataTypes::RobotState state;
        VelkorFuzz::ByteReader in(data, size);
        while (!in.Empty()) {
            switch (in.Next() % 8) {
            case 6:
                Cycle(in, protocol, state);
                break;
            case 7:
                Status(in, protocol);
                break;
            default:
                Frame(in, *link);
                break;
            }
            (void)link->TakeWritten();
        }
    }
    link->Disconnect();
    Velkor::StateSingleton::m_Instance.ResetForTest();
    return 0;
}
