// The CANopen bus section of a robot configuration and the CANopen parameter
// file from untrusted bytes: the input up to its first zero byte is the robot
// configuration file a CANopen protocol reads (BusConfiguration, the joints,
// Referencing), the rest is "Data/Robots/Arm/CANopenParameter.xml", which the
// protocol then writes to its drives on a connected link.
//
// Promises checked: nothing crashes; a refused file leaves a serious-failure
// reason that begins with its number ("33 " to "80 "); every frame written is
// a standard frame of at most 8 bytes to an SDO request (0x601 and up) or
// the NMT identifier.

#include <cctype>
#include <cstdint>
#include <memory>
#include <string>

#include "FuzzSupport.h"
#include "canopen/HardwareProtocolCANopen.h"
#include "foundation/OperationMode.h"
#include "foundation/StateSingleton.h"
#include "support/CanOpenProtocolTestSeam.h"
#include "support/FakeCanInterface.h"

using Velkor::Hardware::AxisModuleCanOpen;
using Velkor::Hardware::CanOpenProtocolTestSeam;
using Velkor::Hardware::HardwareProtocolCANopen;

namespace {

constexpr const char* TARGET = "canopen_config";


void CheckReason()
{
    Velkor::StateSingleton& state = Velkor::StateSingleton::m_Instance;
    if (state.m_OperationMode.load() != Velkor::operationMode::SeriousFail)
        return;
    const std::string reason = state.GetSeriousFailReason();
    if (reason.size() < 4 || !std::isdigit(static_cast<unsigned char>(reason[0])) ||
        !std::isdigit(static_cast<unsigned char>(reason[1])) || reason[2] != ' ')
        VelkorFuzz::Fail(TARGET, "serious failure without a numbered reason: " + reason);
}

void CheckWritten(VelkorTest::FakeCanInterface& link)
{
    for (const Velkor::Hardware::CanMessage& frame : link.TakeWritten()) {
        const int id = frame.GetId().GetId();
        if (frame.GetLength() > Velkor::Hardware::CanMessage::MAX_LENGTH || (id != 0 && (id < 0x601 || id > 0x7FF)))
            VelkorFuzz::Fail(TARGET, "a frame to " + std::to_string(id) + " with " +
                                         std::to_string(frame.GetLength()) + " bytes");
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    VelkorFuzz::QuietConsole();
    std::filesystem::create_directories(VelkorFuzz::Scratch().Path() / "Data/Robots/Arm");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const VelkorFuzz::DrainCriLogAtEnd drain;
    const std::filesystem::path root = VelkorFuzz::Scratch().Path();
    const std::string input(reinterpret_cast<const char*>(data), size);
    const std::size_t split = input.find('\0');
    const std::string robot = input.substr(0, split);
    const std::string parameters = split == std::string::npos ? std::string() : input.substr(split + 1);
    VelkorFuzz::WriteFile(root / "robot.xml", robot);
    VelkorFuzz::WriteFile(root / "Data/Robots/Arm/CANopenParameter.xml", parameters);

    Velkor::StateSingleton::m_Instance.ResetForTest();
    Velkor::StateSingleton::m_Instance.m_RootPath = root;
    const auto link = std::make_shared<VelkorTest::FakeCanInterface>();
    link->Connect();
    {
        HardwareProtocolCANopen protocol(link, AxisModuleCanOpen::IPO);
        protocol.SetSleepFunction([](std::chrono::microseconds) {});
        protocol.ReadConfigFile((root / "robot.xml").string());
        CheckReason();
        CheckWritten(*link);
        if (Velkor::StateSingleton::m_Instance.m_OperationMode.load() == Velkor::operationMode::Normal) {
            CanOpenProtocolTestSeam::InitCANopenParameterFile(protocol, "Arm");
            CheckReason();
            CheckWritten(*link);
        }
    }
    link->Disconnect();
    Velkor::StateSingleton::m_Instance.ResetForTest();
    return 0;
}
