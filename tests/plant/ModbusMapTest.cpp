// The read side of the register map: input registers and the status bits of
// coils and discrete inputs, from a real master in simulation. Most cases
// call the handlers on tables of the test's own to see whole blocks; the
// last ones read through a libmodbus client.

#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <modbus.h>

#include "ModbusTestSupport.h"
#include "foundation/JointErrorCode.h"
#include "foundation/StateSingleton.h"
#include "hardware/HardwareProtocol.h"
#include "hardware/HardwareProtocolSimulation.h"
#include "programs/MemoryPosition.h"
#include "support/BoundedThread.h"
#include "support/ThreadHold.h"

using Velkor::Logging::ERROR;
using Velkor::Modbus::ModbusServer;
using Velkor::Programs::IPO;
using Velkor::Programs::MemoryPosition;
using Velkor::Programs::StoreContentType;
namespace Hw = Velkor::Hardware;

namespace {

// Tests put known values into the master, its simulated hardware protocol and the published state,
// then request an address range and compare registers or bits with numbers worked out by hand.
// Filling the register table with UNTOUCHED beforehand tells a register the handler skipped from
// one it set to 0. Input and Coils make a request and so refresh the tables, while Table only
// looks at what stands there. State therefore has to be set first, then the table filled, then the
// request made, and neighbours inspected last. That order is what shows how far beyond the
// requested address a refresh reaches.
constexpr std::uint16_t UNTOUCHED = VelkorTest::ModbusTablesTest::UNTOUCHED;

class ModbusMapTest : public VelkorTest::ModbusTablesTest {};

TEST_F(ModbusMapTest, ConstantsCountersAndCycleFigures)
{
    Velkor::StateSingleton& system = Velkor::StateSingleton::m_Instance;
    // 70000 does not fit in 16 bits: register 4 keeps 70000 - 65536 = 4464, and register 5 stays
    // untouched instead of taking a high word.
    system.m_UpTimeComplete = 70000;
    system.m_UpTimeLast = 61;
    system.m_UpTimeEnabled = 62;
    system.m_UpTimeMotion = 63;
    system.m_ProgramStarts = 64;
    // The 10 ms cycle gives 1000 / 10 = 100 Hz in register 13. The load 0.25 reads 2500 in
    // register 16 (x10000), and the measured 99.5 Hz reads 9950 in register 15 (x100).
    master->m_cycleTimeMS = 10;
    master->m_cycleLoad = 0.25f;
    master->m_timer->m_CyclesPerSecond = 99.5f;
    // The fraction is dropped before the scaling by 10, so register 14 reads 120 and not 129.
    master->m_timer->m_CycleTimeMax = 12'999'999; // 12 ms in whole milliseconds
    // The voltage is shown divided by ten, 24000 as 2400 in register 92, while the current next to
    // it passes unscaled.
    protocol().m_SupplyVoltage = 24000;
    published().supplyCurrent = 1234;
    published().kinematicState = 22;
    // The arguments add to six robot axes that need no mention, which is why registers 20..24 read
    // 6, 2, 1, 0, 1.
    AddModules(2, 1, 0, 1);
    Fill(UNTOUCHED);

    const std::vector<std::uint16_t> head = Input(0, 25);
    const std::vector<std::uint16_t> expected = {
        980, 14,  2,    2,    4464,      UNTOUCHED, 61,        UNTOUCHED, 62, UNTOUCHED, 63, UNTOUCHED, 64, // 0..12
        100, 120, 9950, 2500, UNTOUCHED, UNTOUCHED, UNTOUCHED,                                              // 13..19
        6,   2,   1,    0,    1};                                                                           // 20..24
    EXPECT_EQ(head, expected);
    EXPECT_EQ(Input(92, 5), (std::vector<std::uint16_t>{2400, 1234, UNTOUCHED, 22, 0}));

    // A 1 ms cycle at 1000 Hz: x100 wraps in 16 bits.
    master->m_timer->m_CyclesPerSecond = 1000.0f;
    Velkor::StateSingleton::m_Instance.m_OperationMode = Velkor::operationMode::SeriousFail;
    // 1000 Hz x100 is 100000, and 100000 - 65536 leaves 34464.
    EXPECT_EQ(Input(15, 1), std::vector<std::uint16_t>{34464});
    // The same register read 0 in the normal mode above, so this shows the mode is taken afresh on
    // each request.
    EXPECT_EQ(Input(96, 1), std::vector<std::uint16_t>{1});
}

TEST_F(ModbusMapTest, PoseAndJointBlocksFillWholeAndSaturate)
{
    // Values are x100 in 32 bits with the low word first: -1234 is 0xFFFFFB2E, hence 0xFB2E in
    // register 130 and 0xFFFF in 131.
    published().pose(0, 3) = -12.34f;
    // The scaled value is clamped to the int32 maximum 0x7FFFFFFF, which reads 0xFFFF, 0x7FFF in
    // 132 and 133.
    published().pose(1, 3) = 3e9f; // beyond int32 at x100
    // NaN has no integer value, so both words of Z must read 0.
    published().pose(2, 3) = std::nanf("");
    published().angleC = 180.0f;
    for (std::size_t j = 0; j < 9; ++j)
        published().jointsSetPoint[j] = static_cast<float>(j) + 0.5f;
    published().toolSetPoint = {-1.0f, 2.0f, 3.0f};
    Fill(UNTOUCHED);

    EXPECT_EQ(Input(131, 1), std::vector<std::uint16_t>{0xFFFF}); // the high word of X
    // One requested register was enough to fill all twelve of the pose block, so a client that
    // reads word by word still gets a refreshed value.
    EXPECT_EQ(Table(130, 12), (std::vector<std::uint16_t>{0xFB2E, 0xFFFF, 0xFFFF, 0x7FFF, 0, 0, 0, 0, 0, 0, 18000, 0}));
    EXPECT_EQ(Table(142, 1), std::vector<std::uint16_t>{UNTOUCHED}) << "the joint block was not asked for";
    // Register 150 lies in the middle of the joint block 142..159. Joint j stands at 142 + 2j, so
    // joint index 8 with 8.5 reads 850 at 158. The tool set points in 160..165 come along too:
    // -1.0 is -100, or 0xFF9C, 0xFFFF.
    const std::vector<std::uint16_t> joints = Input(150, 1);
    EXPECT_EQ(Table(142, 2), (std::vector<std::uint16_t>{50, 0}));
    EXPECT_EQ(Table(158, 2), (std::vector<std::uint16_t>{850, 0}));
    EXPECT_EQ(Table(160, 6), (std::vector<std::uint16_t>{0xFF9C, 0xFFFF, 200, 0, 300, 0}));
    EXPECT_EQ(Table(166, 1), std::vector<std::uint16_t>{UNTOUCHED});
}

TEST_F(ModbusMapTest, ModuleBlocksShowEachKindInItsRun)
{
    AddModules(2, 1, 0,
               1); // 6 robot, 2 external, 1 tool axis, 1 digital I/O module
    // A distinct code per module makes a wrong slot visible. Modules are numbered without gaps,
    // while the registers give each kind a run of fixed length: module 8, the tool axis, lands in
    // register 34 because the third external slot stays empty.
    for (unsigned k = 0; k < 10; ++k)
        protocol().GetModule(k)->m_ErrorCode = static_cast<Hw::JointErrorCode>(0x100 + k);
    // Temperatures are x10 and truncated: 25.57 gives 255, not 256, and -3.0 gives -30, which is
    // 0xFFE2 in 16 bits.
    published().temperaturesBoard[0] = 25.57f;
    published().temperaturesBoard[8] = -3.0f; // the tool axis
    published().temperaturesMotor[6] = 40.0f; // external axis 1
    published().jointCurrents[7] = 1500;      // external axis 2
    Fill(UNTOUCHED);

    const std::vector<std::uint16_t> codes = Input(30, 1); // one register: the whole block
    EXPECT_EQ(Table(25, 19), (std::vector<std::uint16_t>{0x100, 0x101, 0x102, 0x103, 0x104, 0x105,   // robot
                                                         0x106, 0x107, UNTOUCHED,                    // external
                                                         0x108, UNTOUCHED, UNTOUCHED,                // tool
                                                         UNTOUCHED, UNTOUCHED, UNTOUCHED, UNTOUCHED, // platform
                                                         0x109, UNTOUCHED, UNTOUCHED}));             // digital I/O
    // Three blocks of sixteen registers follow each other here: board temperatures from 44, motor
    // temperatures from 60 and currents from 76. External axis 1 is the seventh slot, so its motor
    // temperature stands at 60 + 6 = 66, and external axis 2 has its current at 76 + 7 = 83.
    Input(44, 48);
    EXPECT_EQ(Table(44, 1), std::vector<std::uint16_t>{255});
    EXPECT_EQ(Table(50, 3), (std::vector<std::uint16_t>{0, 0, UNTOUCHED}));
    EXPECT_EQ(Table(53, 2), (std::vector<std::uint16_t>{0xFFE2, UNTOUCHED}));
    // No platform axis exists, so its four slots are left alone rather than set to 0.
    EXPECT_EQ(Table(56, 4), std::vector<std::uint16_t>(4, UNTOUCHED));
    EXPECT_EQ(Table(66, 3), (std::vector<std::uint16_t>{400, 0, UNTOUCHED}));
    EXPECT_EQ(Table(82, 3), (std::vector<std::uint16_t>{0, 1500, UNTOUCHED}));

    // While another thread holds the module lists the codes of the last read
    // stay.
    protocol().GetModule(0)->m_ErrorCode = Hw::EStop;
    {
        VelkorTest::ThreadHold busy([&](const VelkorTest::ThreadHold::Keep& keep) {
            const auto held = protocol().LockModules();
            keep();
        });
        // Clearing the table proves that the old codes come back from a copy kept outside it.
        // Without this the values of the first read would simply still be standing there.
        Fill(0);
        EXPECT_EQ(Input(25, 2), (std::vector<std::uint16_t>{0x100, 0x101}));
    }
    // With the lists free again the new code of module 0 comes through at once.
    EXPECT_EQ(Input(25, 2), (std::vector<std::uint16_t>{Hw::EStop, 0x101}));
}

TEST_F(ModbusMapTest, ModulesBeyondTheirRunOrTheSixteenReportsAreNotShown)
{
    AddModules(3, 3, 4,
               1); // 6 + 3 + 3 + 4 axes: the digital I/O module is the 17th module
    // Codes run from 1 to 17, so the register value names the module. Sixteen axes fill registers
    // 25..40, and code 17 must not show up in the digital I/O run 41..43.
    for (unsigned k = 0; k < 17; ++k)
        protocol().GetModule(k)->m_ErrorCode = static_cast<Hw::JointErrorCode>(k + 1);
    Fill(UNTOUCHED);
    const std::vector<std::uint16_t> codes = Input(25, 19);
    std::vector<std::uint16_t> expected;
    for (std::uint16_t k = 1; k <= 16; ++k)
        expected.push_back(k);
    expected.insert(expected.end(), {UNTOUCHED, UNTOUCHED, UNTOUCHED});
    EXPECT_EQ(codes, expected);
}

TEST_F(ModbusMapTest, DigitalInputsAsBitLists)
{
    // Each register carries sixteen inputs, lowest bit first. Input 16 is bit 0 of the second
    // register, 208, and input 63 is bit 15 of the fourth, 210, hence 0x8000.
    published().digitalInputs[16] = true;
    published().digitalInputs[63] = true;
    EXPECT_EQ(Input(208, 1), std::vector<std::uint16_t>{1});
    EXPECT_EQ(Table(207, 4), (std::vector<std::uint16_t>{0, 1, 0, 0x8000}));
}

TEST_F(ModbusMapTest, ProgramRegistersAndTheProgramListLock)
{
    WriteProgram("three.xml", 3);
    ASSERT_EQ(master->m_ipo.LoadProgramSynchronous("three.xml", true), 0);
    ASSERT_TRUE(master->m_ipo.IsProgramLoaded());
    // -1 wraps to 65535 in an unsigned register, so a client has to read that value as no current
    // command index.
    master->m_ipo.m_CurrentCommand = -1;
    master->m_ipo.m_LastStopReason = IPO::MODBUS;
    // In order: the number of programs, the active one, its number of commands, the current
    // command and the last stop reason.
    EXPECT_EQ(Input(262, 5), (std::vector<std::uint16_t>{1, 0, 3, 65535, 7}));
    // With one program loaded, index 1 is out of range, so the command count must read 0 instead
    // of reaching past the list.
    master->m_ipo.m_ActiveProgram = 1; // not below the count
    EXPECT_EQ(Input(264, 1), std::vector<std::uint16_t>{0});
    // The index has to be valid again, or the command count would read 0 below for a reason other
    // than the lock.
    master->m_ipo.m_ActiveProgram = 0;

    {
        // A changer holds the list: the list's registers read 0, the others stay
        // current.
        VelkorTest::ThreadHold load([&](const VelkorTest::ThreadHold::Keep& keep) {
            // The exclusive lock is taken on another thread, as a handler trying the same mutex on
            // the thread that owns it would be undefined behaviour.
            const std::unique_lock held(master->m_ipo.m_ProgramMutex);
            keep();
        });
        master->m_ipo.m_CurrentCommand = 2;
        EXPECT_EQ(Input(262, 5), (std::vector<std::uint16_t>{0, 0, 0, 2, 7}));
        // The coil that reports a loaded program depends on the same list, so it falls back to 0
        // together with the registers.
        EXPECT_EQ(Coils(120, 1), std::vector<int>{0});
    }
    {
        // Another reader changes nothing.
        VelkorTest::ThreadHold reader([&](const VelkorTest::ThreadHold::Keep& keep) {
            // Shared locks can be held side by side. Trying without waiting makes the test fail at
            // once, instead of hanging, if something still owns the mutex exclusively.
            const std::shared_lock held(master->m_ipo.m_ProgramMutex, std::try_to_lock);
            ASSERT_TRUE(held.owns_lock());
            keep();
        });
        EXPECT_EQ(Input(262, 5), (std::vector<std::uint16_t>{1, 0, 3, 2, 7}));
        EXPECT_EQ(Coils(120, 1), std::vector<int>{1});
    }
}

TEST_F(ModbusMapTest, BrowserTextsAndTheDisplayMessage)
{
    WriteProgram("alpha.xml", 1);
    WriteProgram("sub/beta.xml", 1);
    std::string name;
    ASSERT_GT(master->m_ipo.GetFilename(0, &name), 0);
    // Inside the folder the browser lists "../" and "beta.xml", so two entries are expected and
    // index 1 is the program.
    master->m_ipo.SetProgPath("sub/");
    {
        const std::lock_guard browser(master->m_ipo.m_BrowserMutex);
        master->m_ipo.m_BrowserSelection = 1; // after "../"
    }
    // These checks pin down the browser's own view first, so that a mismatch in the registers
    // below can only come from the map.
    ASSERT_EQ(master->m_ipo.GetCurrentProgShowName(), "sub/beta.xml");
    const IPO::BrowserView view = master->m_ipo.GetBrowserView();
    ASSERT_EQ(view.directory, "sub/");
    ASSERT_EQ(view.entryCount, 2);
    Fill(UNTOUCHED);

    Input(331, 2);
    EXPECT_EQ(Table(331, 2), (std::vector<std::uint16_t>{static_cast<std::uint16_t>(view.entryCount),
                                                         static_cast<std::uint16_t>(view.selection)}));
    // Inside the name block without its first register: nothing is filled.
    Input(340, 10);
    EXPECT_EQ(Table(333, 32), std::vector<std::uint16_t>(32, UNTOUCHED));
    // Name and folder are each 32 registers long, at 333 and 365. The name register shows just
    // "beta.xml" although the browser's own name for it is "sub/beta.xml".
    Input(333, 64);
    EXPECT_EQ(ModbusServer::StringFromRegisters(tables->tab_input_registers + 333, 32), "beta.xml");
    EXPECT_EQ(ModbusServer::StringFromRegisters(tables->tab_input_registers + 365, 32), "sub/");

    Velkor::StateSingleton::DisplayAndServerSetMessage("Ready to go");
    // The message block 400..431 does fill from its last register alone, unlike the name block
    // above.
    Input(431, 1);
    EXPECT_EQ(ModbusServer::StringFromRegisters(tables->tab_input_registers + 400, 32), "Ready to go");
}

TEST_F(ModbusMapTest, ModbusVariablesAndAMissingOneEndsTheWalk)
{
    // The variables have to be enabled before the request, because the handler looks each one up
    // by name.
    master->m_programMemory.SetModbusVariablesEnabled(true);
    auto setNumber = [&](int n, double value) {
        master->m_programMemory.SetVariableSingle("mb_num_r" + std::to_string(n), value, false);
    };
    // Numbers are rounded, negative ones become 0, and the low 16 bits are kept: 70000 reads 4464.
    // 5e9 is first clamped at a 32-bit limit, whose low word is 0xFFFF; plain wrapping would have
    // given 0xF200.
    const std::vector<std::pair<double, std::uint16_t>> numbers = {{2.5, 3}, {-2.5, 0},     {70000, 4464},
                                                                   {2.4, 2}, {5e9, 0xFFFF}, {std::nan(""), 0}};
    for (std::size_t k = 0; k < numbers.size(); ++k)
        setNumber(static_cast<int>(k) + 1, numbers[k].first);
    const std::vector<std::uint16_t> registers = Input(440, static_cast<int>(numbers.size()));
    for (std::size_t k = 0; k < numbers.size(); ++k)
        EXPECT_EQ(registers[k], numbers[k].second) << numbers[k].first;

    DataTypes::RobotState position;
    // Positions are x10 and truncated, unlike the rounded numbers above: -1.26 becomes -12, which
    // is 65536 - 12 = 65524.
    position.jointsSetPoint[0] = -1.26f;
    position.jointsSetPoint[8] = 7.0f;
    position.pose(0, 3) = 100.05f;
    position.angleB = -90.0f;
    master->m_programMemory.SetVariable(MemoryPosition("mb_pos_r2", position, true), StoreContentType::BOTH);
    Fill(UNTOUCHED);
    // Each position takes sixteen registers: nine axes, X, Y, Z, A, B, C, and a last one that is
    // not written. Block 1 at 456 must stay untouched, as the request does not reach it.
    Input(475, 1); // inside block 2 (472..487)
    const std::vector<std::uint16_t> block = Table(472, 16);
    EXPECT_EQ(block[0], 65524);
    EXPECT_EQ(block[8], 70);
    EXPECT_EQ(block[9], 1000);
    EXPECT_EQ(block[13], static_cast<std::uint16_t>(-900));
    EXPECT_EQ(block[15], UNTOUCHED);
    EXPECT_EQ(Table(456, 1), std::vector<std::uint16_t>{UNTOUCHED});

    master->m_programMemory.SetModbusVariablesEnabled(false);
    // Now the variables are gone, and a request that runs into 440 finds nothing under the name.
    // The handler catches the exception and logs it once, not once per missing variable.
    master->m_programMemory.Clear();
    Fill(UNTOUCHED);
    EXPECT_EQ(Input(438, 4), (std::vector<std::uint16_t>{UNTOUCHED, UNTOUCHED, UNTOUCHED, UNTOUCHED}));
    EXPECT_EQ(log.Count(ERROR, "Exception in Modbus::OnReadInputRegisters (address 438, num 4): "), 1);
}

TEST_F(ModbusMapTest, ErrorSummaryKinematicFlagsAndReferencedAxes)
{
    AddModules(2, 1, 0, 0);
    protocol().GetModule(1)->m_ErrorCode = Hw::EStop;
    // Two modules share the emergency stop, and three different codes are set in all. The summary
    // merges the modules and raises just two of the entries 21..30, while entry 20, the error-free
    // flag, drops to 0.
    protocol().GetModule(7)->m_ErrorCode = Hw::Overtemp | Hw::EStop | Hw::NotReady;
    EXPECT_EQ(Coils(20, 11), (std::vector<int>{0, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0}));

    struct Kinematic {
        int state;
        std::vector<int> flags; // 37..44
    };
    for (const Kinematic& k : std::vector<Kinematic>{{0, {1, 0, 0, 0, 0, 0, 0, 0}},
                                                     {31, {0, 0, 0, 0, 0, 0, 1, 0}},
                                                     {12, {0, 0, 0, 0, 0, 0, 0, 0}},
                                                     {99, {0, 0, 0, 0, 0, 0, 0, 1}},
                                                     {22, {0, 0, 0, 0, 1, 0, 0, 0}}}) {
        published().kinematicState = k.state;
        // Asking for entry 40 alone must refresh all of 37..44. That also clears the flag of the
        // previous state, as for state 12, which has none of its own.
        EXPECT_EQ(Coils(40, 1), std::vector<int>{k.flags[3]}) << k.state;
        EXPECT_EQ(std::vector<int>(tables->tab_bits + 37, tables->tab_bits + 45), k.flags) << k.state;
    }

    for (unsigned k = 0; k < protocol().GetAllAxisCount(); ++k)
        protocol().GetAxis(k)->m_IsReferenced = true;
    // Presetting ones shows that slots without an axis are cleared: entry 69, the missing third
    // external axis, and entries 71 and 72, the unused tool slots.
    std::fill_n(tables->tab_bits + 61, 12, 1);
    EXPECT_EQ(Coils(61, 12), (std::vector<int>{1, 1, 1, 1, 1, 1, 1, 1, 0, 1, 0, 0}));
    EXPECT_EQ(Coils(60, 1), std::vector<int>{1});
    // Entries 10..14 tell which kinds of module are present: robot, external and tool axes, but no
    // platform and no digital I/O.
    EXPECT_EQ(Coils(10, 5), (std::vector<int>{1, 1, 1, 0, 0}));

    // Without any module the summary reads error-free.
    master->m_protocol = std::make_unique<Hw::HardwareProtocolSimulation>();
    EXPECT_EQ(Coils(20, 11), (std::vector<int>{1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST_F(ModbusMapTest, SignalsOutputsAndInputsAndTheMasterFlags)
{
    // Signal n stands at 200 + n, output n at 300 + n and input n at 364 + n, so input 63 is entry
    // 427, the last one of the map.
    published().globalSignals[50] = true;
    published().globalSignals[0] = true;
    published().digitalOutputs[0] = true;
    published().digitalInputs[0] = true;
    published().digitalInputs[63] = true;
    EXPECT_EQ(Coils(250, 1), std::vector<int>{1});
    EXPECT_EQ(tables->tab_bits[200], 1) << "the whole block is refreshed";
    EXPECT_EQ(tables->tab_bits[251], 0);
    EXPECT_EQ(Coils(300, 1), std::vector<int>{1});
    EXPECT_EQ(Coils(364, 64).front(), 1);
    EXPECT_EQ(tables->tab_bits[427], 1);
    EXPECT_EQ(tables->tab_bits[301], 0);

    // Discrete inputs show the same.
    server->OnReadDiscreteInputs(0, 428);
    server->OnReadCoils(0, 428);
    for (int entry : {20, 37, 50, 53, 54, 60, 112, 124, 200, 250, 300, 364, 427})
        EXPECT_EQ(tables->tab_input_bits[entry], tables->tab_bits[entry]) << entry;

    // Entries without status keep what a client wrote into the coils.
    tables->tab_bits[0] = 1;
    // The coil is set against its true status on purpose: the next read must bring the 1 back,
    // while entry 0, which has no status, keeps the written value.
    tables->tab_bits[54] = 0;
    Coils(0, 124);
    EXPECT_EQ(tables->tab_bits[0], 1);
    EXPECT_EQ(tables->tab_bits[54], 1) << "operation mode normal";
    EXPECT_EQ(tables->tab_bits[53], 1) << "motors enabled in simulation";
    EXPECT_EQ(tables->tab_bits[124], 1) << "stopped";
    EXPECT_EQ(tables->tab_bits[122], 0);
    EXPECT_EQ(tables->tab_bits[111], 0);
    master->m_zeroTorqueActive = true;
    EXPECT_EQ(Coils(111, 1), std::vector<int>{1});
}

TEST(ModbusBrowserNames, TheLastPathElementKeepsAFoldersSlash)
{
    // A slash at the very end belongs to the folder's name, and one at the very start does not cut
    // anything off, so "/b" stays whole.
    const std::vector<std::pair<std::string, std::string>> names = {{"sub/demo.xml", "demo.xml"},
                                                                    {"prog/sub/", "sub/"},
                                                                    {"demo.xml", "demo.xml"},
                                                                    {"a/", "a/"},
                                                                    {"/b", "/b"},
                                                                    {"../", "../"},
                                                                    {"", ""}};
    for (const auto& [name, shown] : names)
        EXPECT_EQ(IPO::LastPathElement(name), shown) << name;
}

// Through the listener: a client reads the map.
TEST_F(ModbusMapTest, AClientReadsTheMapThroughTheServer)
{
    // Without the test's tables the server works on its own, which are the ones a client reaches.
    server->SetTablesForTest(nullptr);
    published().pose(0, 3) = -12.34f;
    published().globalSignals[50] = true;
    StartServer();
    VelkorTest::ModbusClient client(port);
    ASSERT_TRUE(client.Connected());
    EXPECT_EQ(client.ReadInput(0, 4), (std::vector<std::uint16_t>{980, 14, 2, 2}));
    EXPECT_EQ(client.ReadInput(130, 2), (std::vector<std::uint16_t>{0xFB2E, 0xFFFF}));
    std::uint8_t bits[2] = {};
    ASSERT_EQ(modbus_read_input_bits(client.Context(), 250, 1, bits), 1);
    EXPECT_EQ(bits[0], 1);
    // A client's 0 in coil 54 reads back as the status.
    ASSERT_EQ(modbus_write_bit(client.Context(), 54, 0), 1);
    ASSERT_EQ(modbus_read_bits(client.Context(), 54, 1, bits), 1);
    EXPECT_EQ(bits[0], 1);
    // The Modbus variables exist while the server runs.
    master->m_programMemory.SetVariableSingle("mb_num_r1", 41.6, false);
    EXPECT_EQ(client.ReadInput(440, 1), std::vector<std::uint16_t>{42});
}

// Reads of every block in a loop while the cycle runs and the test enables,
// disables, loads and deletes programs (ASan and TSan find what goes wrong).
TEST_F(ModbusMapTest, ReadsWhileTheCycleRunsAndProgramsChange)
{
    server->SetTablesForTest(nullptr);
    WriteProgram("three.xml", 3);
    master->FinishInit();
    StartServer();
    // Both counters are declared before the thread that captures them by reference, so they
    // outlive it.
    std::atomic<bool> done{false};
    std::atomic<int> reads{0};
    VelkorTest::BoundedThread reader([&] {
        VelkorTest::ModbusClient client(port);
        std::uint8_t bits[428];
        while (!done.load() && client.Connected()) {
            // A Modbus request may carry at most 125 registers, so the map is read in pieces,
            // whereas all 428 bits fit in one request.
            bool ok = client.ReadInput(0, 125).size() == 125 && client.ReadInput(125, 125).size() == 125 &&
                      client.ReadInput(250, 125).size() == 125 && client.ReadInput(400, 32).size() == 32;
            ok = ok && modbus_read_bits(client.Context(), 0, 428, bits) == 428 &&
                 modbus_read_input_bits(client.Context(), 0, 428, bits) == 428;
            if (ok)
                ++reads;
        }
    });
    for (int round = 0; round < 5; ++round) {
        master->EnableMotors(round % 2 == 0);
        master->m_ipo.LoadProgramSynchronous("three.xml", true);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        master->m_ipo.DeleteAll();
    }
    // The rounds may be over before the client has read anything, so the test waits for three
    // complete passes. A lost connection ends the reader's loop and makes this wait fail.
    ASSERT_TRUE(VelkorTest::WaitUntil([&] { return reads.load() >= 3; }));
    done = true;
    reader.join();
    // The reader has ended by now, so the cycle is stopped with no request under way.
    master->HoldCycle();
    master->m_timer->Stop();
}

} // namespace
