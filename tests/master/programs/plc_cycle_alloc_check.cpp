// Checks that the steady control cycle allocates nothing with the PLC
// interface active (its status outputs written, its inputs watched), two PLC
// triggers that watch a digital input and a global signal, and the
// operation modes active: 1000 ticks after a warm-up, the statistics among
// them. With "--position-log" the position log runs as well (its writer
// thread writes the file meanwhile), and its file must hold the lines.
// Besides, the judgement of the cycle's own lateness, with late cycles said
// and counted, allocates nothing either.
// Replaces the global operator new to count, so it runs apart from the
// test executable, in a scratch working directory. Exit code 0 when the
// steady ticks allocated nothing.

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "../../support/AllocationCounter.h"
#include "../../support/SimulatedArm.h"
#include "foundation/StateSingleton.h"
#include "master/CycleLateness.h"
#include "master/PLCInterfaceTrigger.h"
#include "master/RobotMaster.h"
#include "programs/CycleThread.h"

using Velkor::RobotMaster;
using Velkor::StateSingleton;
using Trigger = Velkor::PLCTrigger::PLCInterfaceTrigger;

int main(int argc, char** argv)
{
    const bool positionLog = argc > 1 && std::string(argv[1]) == "--position-log";
    const std::filesystem::path root = std::filesystem::current_path();
    StateSingleton& shared = StateSingleton::m_Instance;
    shared.m_RootPath = root;
    VelkorTest::WriteTextFile(root / "Data/Robots/Arm/Arm.xml", VelkorTest::SimulatedArmRobotFile(10));
    Velkor::Programs::CycleThread::SetCurrent(true);

    shared.m_PLCInEnableNumber = 10;
    shared.m_PLCInPlayNumber = 11;
    shared.m_PLCInPauseNumber = 12;
    shared.m_PLCInRequestReferenceNumber = 13;
    shared.m_PLCInShutdownNumber = 14;
    shared.m_PLCInAltStartNumber = 15;
    shared.m_PLCInAltStopNumber = 16;
    shared.m_PLCOutNoFaultNumber = 20;
    shared.m_PLCOutFaultNumber = 21;
    shared.m_PLCOutProgramRunningNumber = 22;
    shared.m_PLCOutProgramNotRunningNumber = 23;
    shared.m_PLCOutRobotIsReferenced = 24;
    shared.m_PLCInterfaceActive = true;

    auto master = std::make_shared<RobotMaster>(0, true);
    master->Init("Arm", "Arm", "Arm/Arm.xml");
    master->FinishInitWithoutTimer();
    master->m_opModesActive = true;
    master->m_opModeDInAuto = 4;
    master->m_opModeDInEnableManualMotion = 5;
    master->AddPLCTrigger(Trigger(true, Trigger::DIn, 3, Trigger::Program, "a.xml"));
    master->AddPLCTrigger(Trigger(true, Trigger::GSig, 5, Trigger::Program, "b.xml"));
    master->m_protocol->Connect();
    master->m_protocol->EnableMotors(true);
    // The automatic-mode key turned: not limited from here on.
    master->SetSimulatedDIn(4, true);
    if (positionLog)
        master->StartPositionLogging();
    for (int i = 0; i < 200; ++i)
        master->tick();
    if (master->m_opMode.load() != 0) {
        std::fprintf(stderr, "the operation mode did not change\n");
        return 3;
    }

    long allocations = 0;
    for (int i = 0; i < 1000; ++i)
        allocations += VelkorTest::CountAllocations([&] { master->tick(); });
    std::printf("allocations in 1000 steady ticks: %ld\n", allocations);
    if (positionLog) {
        master->StopPositionLogging();
        std::ifstream file(root / "positionLog.csv");
        int lines = 0;
        for (std::string line; std::getline(file, line);)
            ++lines;
        std::printf("position log lines: %d\n", lines);
        // The header and lines of the steady ticks (a few may have found the ring full).
        if (lines < 1000)
            return 4;
    }

    // Half a minute of cycles, every 100th late: lines and counts.
    Velkor::CycleLateness lateness;
    auto start = Velkor::CycleLateness::Clock::time_point{};
    const long judging = VelkorTest::CountAllocations([&] {
        for (int i = 0; i < 3000; ++i) {
            start += std::chrono::milliseconds(i % 100 == 99 ? 50 : 10);
            lateness.Judge(start, std::chrono::milliseconds(10));
        }
    });
    std::printf("allocations judging 3000 cycles, 30 late: %ld\n", judging);
    return allocations == 0 && judging == 0 ? 0 : 1;
}
