// Checks that the steady control cycle allocates nothing while programs run
// and a CRI client listens: the motion program counts its laps with a math
// command and its linear moves test an abort condition on variables and
// inputs; the logic program stores numbers and the current position, waits on
// conditions, branches and loops, calculates with numbers, positions and
// components, defines and queries a grid, walks a grid block, moves to
// position variables (joint, linear and joint-to-cartesian), sets the gripper
// and makes small relative moves; the run state is mirrored every step, and
// the results and changed variables go to the CRI connection through the
// cycle's hand-over. Counted apart are only the ticks that begin a new path (its
// window and planning thread: they begin without a path and without a plan
// running); the ticks that end a lap of the motion program are steady, their
// display message and log line handed over to a drainer thread as the main
// loop does. Afterwards every result, every changed variable and every lap's
// message must have arrived.
//
// Replaces the global operator new to count, so it runs apart from the test
// executable, in a scratch working directory. Exit code 0 when the steady
// ticks allocated nothing and nothing was lost.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "../../support/AllocationCounter.h"
#include "../../support/LoopbackTcp.h"
#include "../../support/SimulatedArm.h"
#include "cri/CRIServer.h"
#include "cri/CRIServerManager.h"
#include "foundation/CycleNotices.h"
#include "foundation/StateSingleton.h"
#include "master/RobotMaster.h"
#include "path/PathGenerator.h"
#include "programs/CycleThread.h"

namespace {

using Velkor::CRIServerManager;
using Velkor::RobotMaster;
using Velkor::StateSingleton;
using Velkor::Programs::IPO;
using namespace std::chrono_literals;

constexpr int CYCLE_MS = 4;
// Read by every move's abort condition: a number, a position element, an input.
constexpr const char* ABORT_CONDITION = "n1 &gt; 100 or p1.z &lt; -100000 or DIn64";

// Changes n1 twice and p1 once per pass (the robot moves meanwhile).
const char* const LOGIC_PROGRAM = R"(<?xml version="1.0" encoding="UTF-8"?>
<Program>
  <Store Nr="1" Type="number" Name="n1" Value="1"/>
  <Wait Nr="2" Type="Conditional" Condition="n1 = 1 and !GSig1"/>
  <Store Nr="3" Type="position" Name="p1"/>
  <If Nr="4" Condition="p1.z &gt; -100000"/>
  <Store Nr="5" Type="number" Name="n1" Value="2"/>
  <Else/>
  <Store Nr="6" Type="number" Name="n1" Value="3"/>
  <EndIf/>
  <Loop Nr="7" Mode="DIn" Condition="n1 = 2 or DIn1"/>
  <Wait Nr="8" Type="Time" Seconds="0.02"/>
  <EndLoop/>
  <Wait Nr="9" Type="Time" Seconds="0.05"/>
  <MathOperator Nr="10" Function="add" FirstOperand="n3" SecondOperand="1"/>
  <MathOperator Nr="11" Function="set" FirstOperand="p2" SecondOperand="p1"/>
  <MathOperator Nr="12" Function="add" FirstOperand="p2.x" SecondOperand="n4"/>
  <MathOperator Nr="13" Function="add" FirstOperand="p2.y" SecondOperand="p1.z"/>
  <MatrixDefinition Nr="14" Name="Tray" CntX="2" CntY="2" VarPointA="p1" VarPointB="p2" VarPointC="p1"/>
  <MatrixQuery Nr="15" Name="Tray" VarIndex="n4" VarTargetPos="cell" VarCntX="cx" VarCntY="cy"/>
  <Matrix Nr="16" CntX="2" CntY="1" VarPointA="p1" VarPointB="p2" VarPointC="p1" VarTargetPos="cell" VarCntX="mx" VarCntY="my"/>
  <Wait Nr="17" Type="Time" Seconds="0.01"/>
  <MatrixEnd/>
  <Store Nr="18" Type="position" Name="p3"/>
  <Joint Nr="19" Source="variable" VariableName="p3" velPercent="100" acc="100" smooth="0" AbortCondition="false"/>
  <Store Nr="20" Type="position" Name="p3"/>
  <Linear Nr="21" Source="variable" VariableName="p3" vel="1000" acc="100" smooth="0" AbortCondition="false"/>
  <Gripper Nr="22" Position="40"/>
  <Relative Nr="23" MoType="Joint" a6="0.05" velPercent="100" AbortCondition="false"/>
  <Relative Nr="24" MoType="CartBase" x="0.05" vel="1000" AbortCondition="false"/>
  <Relative Nr="25" MoType="CartTool" z="0.05" vel="1000" AbortCondition="false"/>
  <Store Nr="26" Type="position" Name="p3"/>
  <JointToCart Nr="27" Source="variable" VariableName="p3" velPercent="100" AbortCondition="false"/>
</Program>
)";

// Counts the laps of the motion program; before the moves, so that a lap ends
// in a tick of its own and the next path begins in the tick after.
const char* const LAP_COUNTER = R"(  <MathOperator Nr="0" Function="add" FirstOperand="laps" SecondOperand="1"/>
)";

// What the cycle handed to the CRI side, counted where it leaves the
// interpreters and the program memory (no allocation).
std::atomic<long> g_ResultsSent{0};
std::atomic<long> g_VariablesSent{0};
// The lap messages that reached the display and server, off the cycle.
std::atomic<long> g_LapMessages{0};

void CountingResultCallback(Velkor::CRIEventType event, int command, int program, const std::string& file,
                            const std::string& text)
{
    if (event == Velkor::EXECACK)
        ++g_ResultsSent;
    CRIServerManager::IpoResultsCallback(event, command, program, file, text);
}

int Fail(const char* what)
{
    std::printf("%s\n", what);
    return 3;
}

} // namespace

int main()
{
    // Whichever way main returns, the interpreters' planning threads end
    // first (the CRI server manager keeps the master, and so its generators).
    struct EndPlanningThreads {
        ~EndPlanningThreads() { Velkor::Programs::PathGenerator::EndAllPlanningThreads(); }
    } endPlanningThreads;
    const std::filesystem::path root = std::filesystem::current_path();
    StateSingleton::m_Instance.m_RootPath = root;
    VelkorTest::WriteTextFile(root / "Data/Robots/Arm/Arm.xml", VelkorTest::SimulatedArmRobotFile(CYCLE_MS));
    Velkor::Programs::CycleThread::SetCurrent(true);

    auto master = std::make_shared<RobotMaster>(0, true);
    master->Init("Arm", "Arm", "Arm/Arm.xml");
    {
        const std::lock_guard lock(master->m_kinematicMutex);
        master->m_kinematic->SetJoints(VelkorTest::SIMULATED_ARM_START, true);
    }
    master->FinishInitWithoutTimer();
    master->m_protocol->Connect();
    master->m_protocol->EnableMotors(true);
    master->tick();

    CRIServerManager& manager = CRIServerManager::Instance();
    manager.SetStopWhenUnused(false);
    manager.Init(master, {}, {}, 0, false);
    master->m_ipo.m_ResultCallback = &CountingResultCallback;
    master->m_programMemory.m_VariableChangedCallback =
        [](std::shared_ptr<const Velkor::Programs::MemoryPosition> variable) {
            if (variable->name != "#position")
                ++g_VariablesSent;
            CRIServerManager::VariableChangedCallback(std::move(variable));
        };
    manager.Start();
    for (int i = 0; i < 500 && !manager.IsListening(); ++i)
        std::this_thread::sleep_for(10ms);
    VelkorTest::LoopbackClient client(manager.GetPort());
    for (int i = 0; i < 500 && (manager.GetInstances().size() != 1 || !manager.GetInstances()[0]->IsRunning()); ++i)
        std::this_thread::sleep_for(10ms);
    if (manager.GetInstances().size() != 1)
        return Fail("no CRI connection");

    DataTypes::Matrix44 pose;
    float a = 0, b = 0, c = 0;
    {
        const std::lock_guard lock(master->m_kinematicMutex);
        pose = master->m_kinematic->pose;
        a = master->m_kinematic->PoseA();
        b = master->m_kinematic->PoseB();
        c = master->m_kinematic->PoseC();
    }
    std::string square = VelkorTest::LinearSquareProgram(pose, a, b, c, ABORT_CONDITION);
    square.insert(square.find("<Program>\n") + std::strlen("<Program>\n"), LAP_COUNTER);
    VelkorTest::WriteTextFile(root / "Data/Programs/square.xml", square);
    VelkorTest::WriteTextFile(root / "Data/Programs/logic.xml", LOGIC_PROGRAM);
    Velkor::Programs::ProgramMemory& memory = master->m_programMemory;
    for (const auto& [name, value] : {std::pair{"n1", 0}, {"n3", 0}, {"n4", 2}, {"laps", 0}})
        memory.SetVariableSingle(name, value, true);
    for (const char* name : {"p1", "p2"})
        memory.SetVariablePos(name, master->m_state, true, Velkor::Programs::StoreContentType::BOTH);

    // The main loop's part: writes what the cycle handed over.
    {
        StateSingleton::ServerMessageCallback toClients = StateSingleton::m_Instance.m_ServerMessageCallback;
        StateSingleton::m_Instance.SetServerMessageCallback([toClients](const std::string& text) {
            if (text == "Program done, restarting")
                ++g_LapMessages;
            if (toClients)
                toClients(text);
        });
    }
    std::jthread drainer([](std::stop_token stop) {
        while (!stop.stop_requested()) {
            Velkor::CycleNotices::Deliver();
            std::this_thread::sleep_for(25ms);
        }
    });
    if (master->m_ipo.LoadProgramSynchronous("square.xml", true) != 0 || !master->m_ipo.IsProgramLoaded() ||
        master->m_logicIpo.LoadProgramSynchronous("logic.xml", true) != 0 || !master->m_logicIpo.IsProgramLoaded())
        return Fail("programs not loaded");
    std::atomic<long> resultsReceived{0};
    std::atomic<long> variablesReceived{0};
    std::atomic<bool> reading{true};
    std::jthread reader([&] {
        while (reading.load()) {
            const std::optional<std::string> line = client.ReadLine(50ms);
            if (!line)
                continue;
            if (line->find(" EXECACK ") != std::string::npos)
                ++resultsReceived;
            if (line->find(" VARINFO ") != std::string::npos)
                ++variablesReceived;
        }
    });
    const auto stopReading = [&] {
        reading.store(false);
        if (reader.joinable())
            reader.join();
        drainer.request_stop();
        if (drainer.joinable())
            drainer.join();
        Velkor::CycleNotices::Deliver();
    };
    master->m_ipo.m_ReplayMode = IPO::REPEAT;
    master->m_logicIpo.m_ReplayMode = IPO::REPEAT;
    master->m_ipo.Start();
    master->m_logicIpo.Start();
    // From here each start is a restart of a lap.
    const int startsBefore = StateSingleton::m_Instance.GetSystemVar(Velkor::SystemVar::ProgramStarts);

    const Velkor::Programs::PathGenerator& generator = *master->m_ipo.m_PathGenerator;
    // The allocations of one tick; steady false for a tick that begins a path
    // (none was there nor planned before it, one is planned or there after it).
    const auto tick = [&](long& allocations, bool& steady) {
        const bool noPath = !generator.pathAvailable.load() && !generator.computing.load();
        allocations = VelkorTest::CountAllocations([&] { master->tick(); });
        steady = !(noPath && (generator.pathAvailable.load() || generator.computing.load()));
        if (generator.computing.load())
            std::this_thread::sleep_for(200us);
    };
    // Into the steady run: the first plans, the conditions parsed, some laps.
    long allocations = 0;
    bool steady = false;
    for (int i = 0; i < 3000; ++i)
        tick(allocations, steady);
    if (master->m_ipo.GetRunState() != IPO::RUNNING || master->m_logicIpo.GetRunState() != IPO::RUNNING) {
        stopReading();
        return Fail("the programs do not run");
    }

    const double lapsBefore = memory.GetVariable("laps").value;
    const double logicLapsBefore = memory.GetVariable("n3").value;
    const long variablesBefore = g_VariablesSent.load();
    const long resultsBefore = g_ResultsSent.load();
    long steadyTicks = 0;
    long steadyAllocations = 0;
    long steadyResults = 0;
    long otherTicks = 0;
    for (int i = 0; i < 6000; ++i) {
        const long resultsBeforeTick = g_ResultsSent.load();
        tick(allocations, steady);
        if (!steady) {
            ++otherTicks;
            continue;
        }
        ++steadyTicks;
        steadyAllocations += allocations;
        steadyResults += g_ResultsSent.load() - resultsBeforeTick;
    }
    const bool stillRunning =
        master->m_ipo.GetRunState() == IPO::RUNNING && master->m_logicIpo.GetRunState() == IPO::RUNNING;
    const long variables = g_VariablesSent.load() - variablesBefore;
    const long results = g_ResultsSent.load() - resultsBefore;
    const double laps = memory.GetVariable("laps").value - lapsBefore;
    const double logicLaps = memory.GetVariable("n3").value - logicLapsBefore;

    // The listener delivers what the cycle handed over within its pass.
    for (int i = 0; i < 300 && (resultsReceived.load() < g_ResultsSent.load() ||
                                variablesReceived.load() < g_VariablesSent.load());
         ++i)
        std::this_thread::sleep_for(10ms);
    stopReading();
    manager.Stop(5s);

    const int restarts = StateSingleton::m_Instance.GetSystemVar(Velkor::SystemVar::ProgramStarts) - startsBefore;
    std::printf("steady ticks %ld allocating %ld times (%ld results among them), path ticks %ld; %.0f and %.0f laps "
                "measured; "
                "in all %ld results and %ld variable changes; results sent %ld received %ld, variable changes sent "
                "%ld received %ld, laps restarted %d with %ld messages\n",
                steadyTicks, steadyAllocations, steadyResults, otherTicks, laps, logicLaps, results, variables,
                g_ResultsSent.load(), resultsReceived.load(), g_VariablesSent.load(), variablesReceived.load(),
                restarts, g_LapMessages.load());
    if (!stillRunning)
        return Fail("the programs stopped");
    if (steadyResults == 0 || variables == 0 || steadyTicks < 3000 || laps < 2 || logicLaps < 2)
        return Fail("the programs did not do what the check needs");
    if (resultsReceived.load() != g_ResultsSent.load() || variablesReceived.load() != g_VariablesSent.load())
        return Fail("reports lost on their way to the client");
    if (g_LapMessages.load() != restarts)
        return Fail("lap messages lost on their way to the display");
    return steadyAllocations == 0 ? 0 : 1;
}
