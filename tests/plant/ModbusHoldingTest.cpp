// Holding registers: what a read shows, what a write does, and the external
// joint velocities that the control cycle takes from registers 181..186.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <modbus.h>

#include "ModbusTestSupport.h"
#include "master/OperationsTestSupport.h"
#include "programs/MemoryPosition.h"
#include "support/BoundedThread.h"

using Velkor::Logging::INFO;
using Velkor::Logging::WARN;
using Velkor::Modbus::ModbusServer;
using Velkor::Programs::IPO;
using Velkor::Programs::MemoryPosition;
using Velkor::Programs::StoreContentType;

namespace {

// Exercises the holding registers in both directions. Write puts values into the table and runs
// the write handler, which acts on the master, its program interpreter or its variables; Holding
// runs the read handler, which refreshes the table from the master, and returns the registers.
// Most tests call the handlers directly on the fixture's tables, without a connection. Two take
// those tables out and start the real listener with libmodbus clients, to check the joint
// velocities that another thread asks for while requests are served.
class ModbusHoldingTest : public VelkorTest::ModbusTablesTest {
protected:
    // Stores the values from first on, as libmodbus does, and runs the write
    // handler.
    void Write(int first, const std::vector<std::uint16_t>& values)
    {
        std::copy(values.begin(), values.end(), tables->tab_registers + first);
        server->OnWriteHoldingRegisters(static_cast<std::uint16_t>(first), static_cast<int>(values.size()));
    }
    std::vector<std::uint16_t> Holding(int first, int count)
    {
        server->OnReadHoldingRegisters(static_cast<std::uint16_t>(first), count);
        return {tables->tab_registers + first, tables->tab_registers + first + count};
    }
    // Whether a deferred project save is pending: a forced check writes the file.
    bool SavePending()
    {
        // Removing the file first makes its existence afterwards proof of a new save. The forced
        // check also uses up the pending save, so a second call without a change in between
        // returns false; several tests call it just to start clean.
        std::filesystem::remove(ProjectPath());
        manager->UpdateConfiguration(master, true);
        return std::filesystem::exists(ProjectPath());
    }
    float Velocity(int axis, bool& reported)
    {
        // The -1 shows whether the call sets its output: a 0 seen by a test was written by
        // GetExternalJointVelocity, also when it returns false.
        float velocity = -1.0f;
        reported = server->GetExternalJointVelocity(axis, velocity);
        return velocity;
    }
};

TEST_F(ModbusHoldingTest, RunCommandsAreIssuedOnEveryWrite)
{
    struct Command {
        std::uint16_t value;
        const char* text;
    };
    // 3 and 65535 are no run states and fall back to stop. The 1 comes twice in a row because,
    // unlike a coil, this register needs no change of value to act again.
    for (const Command& command : std::vector<Command>{{2, "Modbus: Pause program requested"},
                                                       {0, "Modbus: Stop program requested"},
                                                       {3, "Modbus: Stop program requested"},
                                                       {65535, "Modbus: Stop program requested"},
                                                       {1, "Modbus: Start program requested"},
                                                       {1, "Modbus: Start program requested"}}) {
        log.Clear();
        Write(260, {command.value});
        EXPECT_EQ(log.Count(INFO, command.text), 1) << command.value;
    }
    Write(260, {0});
    EXPECT_EQ(Holding(260, 1), std::vector<std::uint16_t>{0});
}

TEST_F(ModbusHoldingTest, OverrideReplayModeAndMotionTypeSaveOnlyChanges)
{
    // Nothing may be pending from the setup, or the first true below would prove nothing.
    ASSERT_FALSE(SavePending());
    master->m_override = 40.0f;
    // The register counts hundredths of a percent: 10000 is 100.00 %.
    Write(187, {10000});
    EXPECT_FLOAT_EQ(master->m_override.load(), 100.0f);
    EXPECT_TRUE(SavePending());
    // 12000 would be 120 % and is limited to 100 %, the value already set, so there is nothing to
    // save.
    Write(187, {12000});
    EXPECT_FALSE(SavePending()) << "100 again";
    master->m_override = 50.05f;
    // 5000 is 50.00 %, only 0.05 away from the current override. So small a difference counts as
    // no change: the finer value stays and no save is asked for.
    Write(187, {5000});
    EXPECT_FLOAT_EQ(master->m_override.load(), 50.05f);
    EXPECT_FALSE(SavePending());
    master->m_override = 40.0f;
    // The override was set in the master, not by a write, and the table still holds 5000 from
    // before. The 4000 therefore shows that a read takes the value from the master.
    EXPECT_EQ(Holding(187, 1), std::vector<std::uint16_t>{4000});

    master->m_ipo.m_ReplayMode = IPO::SINGLE;
    Write(261, {2});
    EXPECT_EQ(log.Count(INFO, "Modbus: Replaymode 'STEP' requested"), 1);
    EXPECT_EQ(master->m_ipo.m_ReplayMode.load(), IPO::STEP);
    EXPECT_TRUE(SavePending());
    Write(261, {2});
    EXPECT_FALSE(SavePending());
    EXPECT_EQ(Holding(261, 1), std::vector<std::uint16_t>{2});

    Write(188, {2});
    EXPECT_EQ(master->m_motionMode.load(), Velkor::ROBOT_CART_TOOL);
    // 4 is a second number for joint motion; the read below answers with 0.
    Write(188, {4});
    EXPECT_EQ(master->m_motionMode.load(), Velkor::ROBOT_JOINT);
    EXPECT_EQ(Holding(188, 1), std::vector<std::uint16_t>{0});
}

TEST_F(ModbusHoldingTest, ProgramNamesLoadOrClearAndMayNotLeaveTheProgramsFolder)
{
    // "ABC" packs into 0x4241, 0x0043.
    std::vector<std::uint16_t> abc(32, 0);
    ModbusServer::StringToRegisters("ABC", abc.data(), 32);
    ASSERT_EQ(abc[0], 0x4241);
    ASSERT_EQ(abc[1], 0x0043);
    WriteProgram("ABC.xml", 2);
    // Seven characters fill registers 267 to 270, the last one holding 'l' and a zero byte. The
    // later write to 270 alone thus repeats one piece of the name.
    std::vector<std::uint16_t> name(32, 0);
    ModbusServer::StringToRegisters("ABC.xml", name.data(), 32);
    Write(267, name);
    EXPECT_EQ(log.Count(INFO, "Modbus: Loading motion program 'ABC.xml' requested"), 1);
    ASSERT_TRUE(VelkorTest::WaitUntil([&] { return master->m_ipo.IsProgramLoaded(); }));
    EXPECT_TRUE(SavePending());
    // Only one register of the block: the whole name is read again.
    Write(270, {name[3]});
    EXPECT_EQ(log.Count(INFO, "Modbus: Loading motion program 'ABC.xml' requested"), 2);
    ASSERT_TRUE(VelkorTest::WaitUntil([&] { return master->m_ipo.getMainProgramFile() == "ABC.xml"; }));
    EXPECT_EQ(ModbusServer::StringFromRegisters(Holding(267, 32).data(), 32), "ABC.xml");

    // This name has no extension. ABC.xml exists but ABC does not, so the write clears the loaded
    // program.
    name = abc;
    Write(267, name);
    EXPECT_EQ(log.Count(INFO, "Modbus: Robot program file 'ABC' requested but "
                              "does not exist, clearing loaded "
                              "program"),
              1);
    EXPECT_FALSE(master->m_ipo.IsProgramLoaded());

    // The logic program's name has its own 32 registers, 299 to 330, right behind those of the
    // robot program.
    Write(299, name);
    EXPECT_EQ(log.Count(INFO, "Modbus: Logic program file 'ABC' requested but "
                              "does not exist, clearing loaded "
                              "program"),
              1);
    // Uses up a save left by the writes above, so that the check after the loop speaks only for
    // the refused names.
    SavePending();
    // One name climbs at once, one is absolute, and the last enters a subfolder before climbing
    // out past the base, which a look at the start of the name alone would miss.
    for (const std::string refused : {"../StartUp.xml", "/etc/passwd", "sub/../../x"}) {
        std::vector<std::uint16_t> registers(32, 0);
        ModbusServer::StringToRegisters(refused, registers.data(), 32);
        Write(267, registers);
        EXPECT_EQ(log.Count(WARN, "Modbus: Program file name '" + refused + "' refused"), 1) << refused;
    }
    EXPECT_FALSE(SavePending());
    // An unprintable name loads nothing.
    Write(267, {0x0141});
    EXPECT_FALSE(SavePending());
}

// A name in the registers whose file does not load leaves the program that
// runs running, loaded and named; a missing name clears the program as
// before, but the program it stops ends as a stop ends it, with an EXECEND
// that says why, and every client hears why.
TEST_F(ModbusHoldingTest, AFailedLoadKeepsTheRunningProgramAndAClearedOneIsReported)
{
    WriteProgram("pa.xml", 3);
    // The file exists but its XML breaks off, so the name passes the test for a missing file and
    // the failure comes from the load itself.
    tmp.Write("Data/Programs/broken.xml", "<Program><Wait");
    VelkorTest::ResultEvents::Clear();
    master->m_ipo.m_ResultCallback = &VelkorTest::ResultEvents::Record;
    // Start needs a loaded program, so this load is waited for.
    ASSERT_EQ(master->LoadProgram("pa.xml", Velkor::RobotMaster::LoadWait::UntilEnded),
              Velkor::RobotMaster::ProgramLoad::Loaded);
    ASSERT_EQ(master->m_ipo.Start(), IPO::STARTED);
    const auto write = [&](const std::string& file) {
        std::vector<std::uint16_t> name(32, 0);
        ModbusServer::StringToRegisters(file, name.data(), 32);
        Write(267, name);
    };
    VelkorTest::ShownMessages shown;
    write("broken.xml");
    // The load runs beside the handler, and its failure changes neither the run state nor the
    // loaded name. Only the counters of loads asked for and ended tell when it is over; checking
    // earlier would pass without having tested anything.
    ASSERT_TRUE(VelkorTest::WaitUntil([&] {
        const auto ended = master->m_ipo.AskStart();
        return ended.loadsEnded == ended.loadsAsked && !master->m_ipo.IsStartHeldUp();
    }));
    EXPECT_EQ(master->m_ipo.GetRunState(), IPO::RUNNING);
    EXPECT_EQ(master->m_ipo.getMainProgramFile(), "pa.xml");
    EXPECT_EQ(VelkorTest::ResultEvents::Texts(Velkor::EXECEND), std::vector<std::string>{});
    const std::vector<std::string> messages = shown.Take();
    EXPECT_NE(std::find(messages.begin(), messages.end(), "Error in loading"), messages.end())
        << testing::PrintToString(messages);

    // A missing file is dealt with inside the write handler, so the results can be checked without
    // waiting.
    write("nosuch.xml");
    const std::string why =
        "Modbus: Robot program file 'nosuch.xml' requested but does not exist, clearing loaded program";
    EXPECT_EQ(log.Count(INFO, why), 2); // its line, and the stop's that quotes it
    EXPECT_EQ(VelkorTest::ResultEvents::Texts(Velkor::EXECEND), std::vector<std::string>{why});
    EXPECT_EQ(shown.Take(), (std::vector<std::string>{why, "Stopping Program"}));
    EXPECT_EQ(master->m_ipo.GetRunState(), IPO::STOPPED);
    EXPECT_FALSE(master->m_ipo.IsProgramLoaded());
    // The callback is taken out again so that the recorder gets no events from the teardown.
    master->m_ipo.m_ResultCallback = nullptr;
}

TEST_F(ModbusHoldingTest, ModbusVariablesReadAndWrite)
{
    master->m_programMemory.SetModbusVariablesEnabled(true);
    // Variables are signed: -5 travels as 0xFFFB. Reading 440 afterwards gives 0, so the register
    // does not echo what was written.
    Write(440, {static_cast<std::uint16_t>(-5)});
    EXPECT_DOUBLE_EQ(master->m_programMemory.GetVariable("mb_num_w1").value, -5.0);
    EXPECT_EQ(Holding(440, 1), std::vector<std::uint16_t>{0});
    Write(441, {40000});
    // 40000 has the top bit set and is read as 40000 - 65536 = -25536.
    EXPECT_DOUBLE_EQ(master->m_programMemory.GetVariable("mb_num_w2").value, -25536.0);

    // Block 1: 456..471; offset 15 chooses the store.
    std::vector<std::uint16_t> block(16, 0);
    block[0] = 123;                              // joint 1: 12.3
    block[9] = static_cast<std::uint16_t>(-500); // X: -50.0
    block[13] = 900;                             // B: 90.0
    // With 3 in the last register the position is not stored; joint 1 must keep its earlier value.
    block[15] = 3;
    const MemoryPosition before = master->m_programMemory.GetVariable("mb_pos_w1");
    Write(456, block);
    EXPECT_FLOAT_EQ(master->m_programMemory.GetVariable("mb_pos_w1").position.jointsSetPoint[0],
                    before.position.jointsSetPoint[0]);
    // With 0 the same block is stored, joints and Cartesian values together. All are in tenths:
    // 123 gives 12.3 and -500 gives -50.0.
    block[15] = 0;
    Write(456, block);
    const MemoryPosition stored = master->m_programMemory.GetVariable("mb_pos_w1");
    EXPECT_NEAR(stored.position.jointsSetPoint[0], 12.3f, 1e-4);
    EXPECT_NEAR(stored.position.pose(0, 3), -50.0f, 1e-4);
    EXPECT_NEAR(stored.position.angleB, 90.0f, 1e-4);
    const std::vector<std::uint16_t> read = Holding(460, 1);
    // These three registers hold the numbers from the write; reading 460 must leave them as they
    // are.
    EXPECT_EQ(tables->tab_registers[456], 123);
    EXPECT_EQ(tables->tab_registers[465], static_cast<std::uint16_t>(-500));
    EXPECT_EQ(tables->tab_registers[469], 900);
}

TEST_F(ModbusHoldingTest, BrowserSelectionTakesOnlyAnEntry)
{
    WriteProgram("a.xml", 1);
    WriteProgram("b.xml", 1);
    std::string first;
    ASSERT_EQ(master->m_ipo.GetFilename(0, &first), 2);
    Write(332, {1});
    EXPECT_EQ(master->m_ipo.GetBrowserView().selection, 1);
    // With two entries, 2 is one past the end. It is refused, not limited to 1, and the read
    // further down puts the true selection back over the 2 in the table.
    Write(332, {2});
    EXPECT_EQ(master->m_ipo.GetBrowserView().selection, 1);
    EXPECT_EQ(log.Count(WARN, "Modbus: Program browser selection 2 is not an entry, ignored"), 1);
    EXPECT_EQ(Holding(332, 1), std::vector<std::uint16_t>{1});
}

TEST_F(ModbusHoldingTest, ExternalVelocitiesComeFromTheRegistersAndResetAtOnce)
{
    bool reported = true;
    // Each joint has two registers, low word first, in tenths: joint 0 uses 181 and 182, joint 1
    // uses 183 and 184. 123 with high word 0 is 12.3.
    Write(181, {123, 0});
    EXPECT_FLOAT_EQ(Velocity(0, reported), 12.3f);
    EXPECT_TRUE(reported);
    Write(183, {static_cast<std::uint16_t>(-15), 0xFFFF}); // -1.5
    EXPECT_FLOAT_EQ(Velocity(1, reported), -1.5f);
    EXPECT_EQ(Velocity(2, reported), 0.0f);
    EXPECT_FALSE(reported) << "both words 0";
    // Registers 181 to 186 hold three joints, so indexes 3 and -1 have none and must not reach
    // into neighbouring registers.
    EXPECT_EQ(Velocity(3, reported), 0.0f);
    EXPECT_FALSE(reported);
    EXPECT_EQ(Velocity(-1, reported), 0.0f);
    EXPECT_FALSE(reported);

    // Without tables: nothing.
    server->SetTablesForTest(nullptr);
    EXPECT_EQ(Velocity(0, reported), 0.0f);
    EXPECT_FALSE(reported);
    server->SetTablesForTest(tables);
    // With the tables back the velocity is there again, without a new write.
    EXPECT_FLOAT_EQ(Velocity(0, reported), 12.3f);

    server->ResetExternalJointVelocities();
    // No handler has run since the reset, so it takes effect without waiting for a request.
    EXPECT_EQ(Velocity(0, reported), 0.0f);
    EXPECT_FALSE(reported);

    // A read shows the master's own velocities (none set: 0).
    EXPECT_EQ(Holding(181, 6), std::vector<std::uint16_t>(6, 0));
    // The temporary float lives until the end of the statement and serves as an output nobody
    // looks at.
    EXPECT_FALSE(server->GetExternalJointVelocity(0, *std::make_unique<float>()));
}

TEST_F(ModbusHoldingTest, AResetClearsTheRegistersBeforeTheListenersNextReply)
{
    // The real listener runs here, so the fixture's tables are taken out first; StopServer leaves
    // the server without tables.
    server->SetTablesForTest(nullptr);
    server->Init(master, manager);
    StartServer();
    VelkorTest::ModbusClient client(port);
    ASSERT_TRUE(client.Connected());
    ASSERT_TRUE(client.WriteRegister(181, 123));
    // The client's call returns before the write has acted, so the velocity has to be polled for.
    ASSERT_TRUE(VelkorTest::WaitUntil([&] {
        float v = 0;
        return server->GetExternalJointVelocity(0, v);
    }));
    server->ResetExternalJointVelocities();
    bool reported = true;
    EXPECT_EQ(Velocity(0, reported), 0.0f);
    EXPECT_FALSE(reported);
    // The next write of another velocity finds 181 cleared.
    ASSERT_TRUE(client.WriteRegister(183, 5));
    ASSERT_TRUE(VelkorTest::WaitUntil([&] {
        float v = 0;
        return server->GetExternalJointVelocity(1, v) && v == 0.5f;
    }));
    // Had 181 still held 123, handling the write to 183 could have brought the old velocity of
    // joint 0 back after the reset.
    EXPECT_FALSE(server->GetExternalJointVelocity(0, *std::make_unique<float>()));
    StopServer();
    EXPECT_FALSE(server->GetExternalJointVelocity(1, *std::make_unique<float>())) << "no tables";
}

// Writes of global signals and outputs reach the published state through the
// cycle.
TEST_F(ModbusHoldingTest, SignalAndOutputBitsAreSetThroughTheMaster)
{
    master->FinishInit();
    // Each register carries 16 bits from 200 on, so 206 begins with signal 96. Signals end at 99,
    // so only the lowest four of the 16 ones count, and the read below returns 0x000F.
    Write(206, {0xFFFF});
    // Outputs begin at 207; bit 0 of 208 is output 16.
    Write(208, {0x0001});
    DataTypes::RobotState state;
    ASSERT_TRUE(VelkorTest::WaitUntil([&] {
        master->UpdateRobotState(state);
        return state.globalSignals[96] && state.digitalOutputs[16];
    }));
    EXPECT_TRUE(state.globalSignals[99]);
    EXPECT_FALSE(state.globalSignals[95]);
    EXPECT_FALSE(state.digitalOutputs[17]);
    // The cycle has to stand still before the published state is set by hand, or it could replace
    // that state during the reads.
    master->HoldCycle();
    master->m_timer->Stop();
    master->m_publishedState = state;
    EXPECT_EQ(Holding(207, 2), (std::vector<std::uint16_t>{0, 1}));
    EXPECT_EQ(Holding(206, 1), std::vector<std::uint16_t>{0x000F});
}

// The cycle's view of the velocities holds while clients keep the listener
// busy with other registers, and a reset is seen at once.
TEST_F(ModbusHoldingTest, VelocitiesHoldWhileOtherRegistersAreBusy)
{
    server->SetTablesForTest(nullptr);
    StartServer();
    {
        VelkorTest::ModbusClient writer(port);
        ASSERT_TRUE(writer.WriteRegister(181, 123));
        // The write acts after its reply; the next reply comes once it has.
        ASSERT_EQ(writer.ReadHolding(0, 1).size(), 1u);
    }
    std::atomic<bool> done{false};
    std::atomic<int> requests{0};
    // The clients write to 300 and 301 and read 0 to 124, the most registers one Modbus read may
    // ask for. Neither touches 181 to 186, so the velocity must not change.
    auto busy = [&](int address) {
        VelkorTest::ModbusClient client(port);
        std::uint16_t value = 0;
        while (!done.load() && client.Connected()) {
            client.WriteRegister(address, ++value);
            client.ReadHolding(0, 125);
            ++requests;
        }
    };
    VelkorTest::BoundedThread a(busy, 300);
    VelkorTest::BoundedThread b(busy, 301);
    int wrong = 0;
    // Until the clients made 1000 requests meanwhile (bounded).
    for (long tick = 0; requests.load() < 1000 && tick < 100'000'000; ++tick) {
        float v = 0;
        // The exact comparison is deliberate: a velocity missing for a moment or put together from
        // half-updated words counts as wrong.
        if (!server->GetExternalJointVelocity(0, v) || v != 12.3f)
            ++wrong;
    }
    // The clients are still busy here. As none of them writes a velocity, nothing may bring the
    // old one back.
    server->ResetExternalJointVelocities();
    float v = 1;
    EXPECT_FALSE(server->GetExternalJointVelocity(0, v));
    EXPECT_EQ(v, 0.0f);
    // Must come before the joins, since the clients loop until they see it.
    done = true;
    a.join();
    b.join();
    // The polling loop also ends at its tick limit, for example when a client loses its
    // connection. Without this check, zero wrong values could come from a run with hardly any
    // load.
    EXPECT_GE(requests.load(), 1000);
    EXPECT_EQ(wrong, 0);
}

} // namespace
