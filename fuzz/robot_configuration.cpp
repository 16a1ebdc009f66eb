// The robot configuration file from untrusted bytes: read by a fresh robot
// master in simulation (its Read... sections) and by the bus sections of both
// protocols (KelmCANv2 on a simulated link, the simulation protocol).
//
// Promises checked: the master's read ends with a result of 0 to 9; every
// number taken from the file is finite and the ranged ones lie in their
// range; a file read completely is rewritten by the master's update, and
// the rewritten file reads back with the same brake and E-stop settings;
// the protocols keep at most nine robot axes with finite gears and a gap
// between 0 and 1000 ms.

#include <array>
#include <cmath>
#include <memory>
#include <string>

#include <tinyxml2.h>

#include "FuzzSupport.h"
#include "foundation/StateSingleton.h"
#include "hardware/CANInterfaceSimulation.h"
#include "hardware/HardwareProtocolKelmCANV2.h"
#include "hardware/HardwareProtocolSimulation.h"
#include "master/RobotMaster.h"
#include "path/PathGenerator.h"

namespace {

constexpr const char* TARGET = "robot_configuration";

// The single test that the other checks feed: std::isfinite turns down NaN and both infinities,
// and a float widened to double keeps either, so callers can pass both types.
void CheckFinite(double value, const std::string& what)
{
    if (!std::isfinite(value))
        VelkorFuzz::Fail(TARGET, what + " is not finite");
}

// Applies the scalar check to each element and puts the index in the message, such as "jog
// acceleration per joint[3]". A plain number cannot match std::array, so the inner call picks the
// scalar overload and does not recurse.
template <typename T, std::size_t N>
void CheckFinite(const std::array<T, N>& values, const std::string& what)
{
    for (std::size_t i = 0; i < values.size(); ++i)
        CheckFinite(static_cast<double>(values[i]), what + "[" + std::to_string(i) + "]");
}

// Runs after refused reads as well as complete ones, so a file rejected halfway must still leave
// the master with values in range.
void CheckMaster(const Velkor::RobotMaster& master)
{
    CheckFinite(master.m_jogVelocityCart, "jog velocity cart");
    CheckFinite(master.m_jogVelocityOri, "jog velocity ori");
    CheckFinite(master.m_jogVelocityJoint, "jog velocity joint");
    CheckFinite(master.m_jogAccelJoint, "jog acceleration joint");
    CheckFinite(master.m_jogFastDecelJoint, "jog deceleration joint");
    CheckFinite(master.m_jogAccelCart, "jog acceleration cart");
    CheckFinite(master.m_jogFastDecelCart, "jog deceleration cart");
    CheckFinite(master.m_jogAccelOri, "jog acceleration ori");
    CheckFinite(master.m_jogFastDecelOri, "jog deceleration ori");
    CheckFinite(master.m_jogAccelPerJoint, "jog acceleration per joint");
    CheckFinite(master.m_jogFastDecelPerJoint, "jog deceleration per joint");
    CheckFinite(master.m_smoothDistCart, "smoothing distance cart");
    CheckFinite(master.m_smoothDistJoint, "smoothing distance joint");
    CheckFinite(master.m_variableJoints, "variable joint lengths");
    if (master.m_cycleTimeMS < 1)
        VelkorFuzz::Fail(TARGET, "cycle time " + std::to_string(master.m_cycleTimeMS) + " ms");
    // Loaded once so that the value tested is the value reported. -1 is the one negative number
    // accepted, and the cast keeps the comparison signed: against an unsigned count, -1 would
    // convert to a huge number and fail.
    const int eStop = master.m_eStopDIn.load();
    if (eStop < -1 || eStop >= static_cast<int>(Velkor::RobotMaster::DIGITAL_IO_COUNT))
        VelkorFuzz::Fail(TARGET, "E-stop input " + std::to_string(eStop));
    if (master.m_lookAhead < 0 || master.m_lookAhead > Velkor::Programs::PathGenerator::MAX_LOOK_AHEAD)
        VelkorFuzz::Fail(TARGET, "look-ahead " + std::to_string(master.m_lookAhead));
}

// A template because the same accessors are called on both protocol classes. The axis count is
// tested before it bounds the loop, and each axis is tested for null before its gears are loaded.
template <typename Protocol>
void CheckProtocol(Protocol& protocol, const char* name)
{
    const unsigned robot = protocol.GetRobotAxisCount();
    if (robot > Velkor::Hardware::HardwareProtocol::JOINT_SLOTS)
        VelkorFuzz::Fail(TARGET, std::string(name) + ": " + std::to_string(robot) + " robot axes");
    for (unsigned i = 0; i < robot; ++i) {
        const auto axis = protocol.GetRobotAxis(i);
        if (axis == nullptr)
            VelkorFuzz::Fail(TARGET, std::string(name) + ": robot axis " + std::to_string(i) + " missing");
        CheckFinite(axis->m_GearScale.load(), std::string(name) + " gear scale");
        CheckFinite(axis->m_GearZero.load(), std::string(name) + " gear zero");
    }
}

} // namespace

// libFuzzer calls this once per process, before the first input.
extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    VelkorFuzz::QuietConsole();
    return 0;
}

// Takes one input through two stages: a master reads, rewrites and rereads the file, then both
// protocols parse the original bytes. The state singleton is shared by the whole process, so it is
// reset around each stage to keep one input from influencing the next.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // Declared first, so its destructor runs last and on every return, including the early one for
    // malformed XML.
    const VelkorFuzz::DrainCriLogAtEnd drain;
    Velkor::StateSingleton::m_Instance.ResetForTest();
    const std::filesystem::path file = VelkorFuzz::Scratch().Path() / "Robot.xml";
    VelkorFuzz::WriteFile(file, std::string_view(reinterpret_cast<const char*>(data), size));

    {
        Velkor::RobotMaster master(0, true);
        const int result = master.ReadConfigFile(file.string());
        if (result < 0 || result > 9)
            VelkorFuzz::Fail(TARGET, "read result " + std::to_string(result));
        CheckMaster(master);
        if (result == 0) {
            // Overwrites the file that was just read, which is why the input is written again
            // before the protocols load it. A second master does the reread so that the compared
            // values come from the file and not from memory.
            master.UpdateConfigurationFile();
            Velkor::RobotMaster again(0, true);
            if (again.ReadConfigFile(file.string()) != 0)
                VelkorFuzz::Fail(TARGET, "the rewritten file does not read back");
            CheckMaster(again);
            // The delay counts only when a brake output is set. With DOut 3 and delay 200, the
            // reread must give 3 and 200; with DOut -1, a different delay passes.
            if (again.m_brakeDOut.load() != master.m_brakeDOut.load() ||
                (master.m_brakeDOut.load() >= 0 && again.m_brakeDelayMS.load() != master.m_brakeDelayMS.load()))
                VelkorFuzz::Fail(TARGET, "the brake reads back as DOut " + std::to_string(again.m_brakeDOut.load()) +
                                             " delay " + std::to_string(again.m_brakeDelayMS.load()));
            if (again.m_eStopDIn.load() != master.m_eStopDIn.load())
                VelkorFuzz::Fail(TARGET, "the E-stop input reads back as " + std::to_string(again.m_eStopDIn.load()));
            if (again.m_cycleTimeMS != master.m_cycleTimeMS || again.m_protocolType != master.m_protocolType ||
                again.m_kinematicType != master.m_kinematicType)
                VelkorFuzz::Fail(TARGET, "the bus or kinematic settings changed in the rewrite");
        }
    }
    Velkor::StateSingleton::m_Instance.ResetForTest();

    // The protocols read the same document.
    VelkorFuzz::WriteFile(file, std::string_view(reinterpret_cast<const char*>(data), size));
    tinyxml2::XMLDocument document;
    // Bytes that are not well-formed XML end here, as the protocols take a parsed document.
    if (document.LoadFile(file.c_str()) != tinyxml2::XML_SUCCESS)
        return 0;
    {
        Velkor::Hardware::HardwareProtocolKelmCANV2 kelm(std::make_shared<Velkor::Hardware::CANInterfaceSimulation>(),
                                                        2);
        // Replaces the protocol's sleep with a no-op before the configuration is read, so waits
        // made through it cost no fuzzing time.
        kelm.SetSleepFunction([](std::chrono::microseconds) {});
        kelm.ReadConfig(document);
        CheckProtocol(kelm, "KelmCANv2");
        const float gap = kelm.GetGapMS();
        // Written as a negated range so that NaN fails too: NaN >= 0 is false, and the negation
        // makes it true. Testing gap < 0 or gap > MAX_GAP_MS would let NaN through.
        if (!(gap >= 0.0f && gap <= Velkor::Hardware::HardwareProtocolKelmCANV2::MAX_GAP_MS))
            VelkorFuzz::Fail(TARGET, "KelmCANv2 gap " + std::to_string(gap) + " ms");
    }
    {
        Velkor::Hardware::HardwareProtocolSimulation simulation;
        simulation.ReadConfig(document);
        CheckProtocol(simulation, "simulation");
    }
    Velkor::StateSingleton::m_Instance.ResetForTest();
    return 0;
}
