// Coil commands: rising edges against the snapshot of the last coil write,
// levels passed on at every write, and what a failing command leaves.

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <modbus.h>

#include "hardware/HardwareProtocolSimulation.h"
#include "master/ShutdownRequest.h"
#include "support/ThreadHold.h"
#include "ModbusTestSupport.h"

using Velkor::ShutdownRequest;
using Velkor::Logging::ERROR;
using Velkor::Logging::INFO;

namespace {

class ModbusCoilTest : public VelkorTest::ModbusTablesTest {
protected:
    void TearDown() override
    {
        // Coils of one test must not make edges in the next: the snapshot outlives the tables.
        std::fill_n(tables->tab_bits, tables->nb_bits, 0);
        server->OnWriteCoils(0, tables->nb_bits);
        ShutdownRequest::ResetForTest();
        ModbusTablesTest::TearDown();
    }
    // Stores the values from first on, as libmodbus does, runs the coil
    // handler and waits for the operations it handed to the coil worker.
    void Write(int first, const std::vector<std::uint8_t>& values)
    {
        std::copy(values.begin(), values.end(), tables->tab_bits + first);
        server->OnWriteCoils(static_cast<std::uint16_t>(first), static_cast<int>(values.size()));
        ASSERT_TRUE(server->WaitForCoilOperations());
    }
    // Both lines were logged, the first before the second.
    bool LoggedInOrder(const std::string& first, const std::string& second)
    {
        const std::vector<std::string> texts = log.ModbusTexts();
        const auto one = std::find(texts.begin(), texts.end(), first);
        const auto other = std::find(texts.begin(), texts.end(), second);
        return one != texts.end() && other != texts.end() && one < other;
    }
};

TEST_F(ModbusCoilTest, RisingEdgesActOnceAgainstTheSnapshot)
{
    Write(52, {1});
    Write(52, {1});
    EXPECT_EQ(log.Count(INFO, "Modbus: Reset requested"), 1);
    Write(52, {0});
    Write(52, {1});
    EXPECT_EQ(log.Count(INFO, "Modbus: Reset requested"), 2);

    // A status read puts the run state into coil 124 (stopped: 1): against
    // the snapshot of the last write that is a rising edge.
    server->OnReadCoils(124, 1);
    ASSERT_EQ(tables->tab_bits[124], 1);
    EXPECT_TRUE(server->CoilRisingEdge(124));
    Write(124, {1});
    EXPECT_EQ(log.Count(INFO, "Modbus: Stop program requested"), 1);
}

TEST_F(ModbusCoilTest, TheMotorCoilTogglesByTheMotorsState)
{
    ASSERT_TRUE(master->m_protocol->IsMotorsEnabled());
    Write(53, {1});
    EXPECT_EQ(log.Count(INFO, "Modbus: Disable motors requested"), 1);
    EXPECT_FALSE(master->m_protocol->IsMotorsEnabled());
    Write(53, {0});
    Write(53, {1});
    EXPECT_EQ(log.Count(INFO, "Modbus: Reset+Enable motors requested"), 1);
    EXPECT_TRUE(master->m_protocol->IsMotorsEnabled());
}

TEST_F(ModbusCoilTest, ZeroTorqueIsALevelAndProgramCoilsActInOrder)
{
    Write(111, {1});
    Write(111, {1});
    EXPECT_EQ(log.Count(INFO, "Modbus: Zero torque mode requested"), 2);
    Write(111, {0});
    EXPECT_EQ(log.Count(INFO, "Modbus: Disabling zero torque mode requested"), 1);

    log.Clear();
    Write(122, {1, 0, 1});
    EXPECT_TRUE(LoggedInOrder("Modbus: Start program requested", "Modbus: Stop program requested"));
    EXPECT_EQ(log.Count(INFO, "Modbus: Pause program"), 0);

    // A tool coil without a tool axis: nothing but the snapshot.
    Write(70, {1});
    EXPECT_EQ(log.Count(INFO, "Modbus: Reference joint T1 requested"), 0);
    EXPECT_FALSE(server->CoilChanged(70));

    Write(135, {1});
    EXPECT_EQ(log.Count(INFO, "Modbus: Unload robot program requested"), 1);
}

// A PLC that opens a program and sets the run coil at once: the start waits
// for the load beside the Modbus server, which goes on serving, and runs it.
TEST_F(ModbusCoilTest, TheRunCoilDuringALoadStartsTheProgramOnceItIsLoaded)
{
    WriteProgram("a.xml", 2);
    Velkor::Programs::IPO& ipo = master->m_ipo;
    ASSERT_EQ(ipo.LoadProgramSynchronous("a.xml", true), 0);
    VelkorTest::ThreadHold loader([&](const VelkorTest::ThreadHold::Keep& keep) {
        const std::lock_guard list(ipo.m_ProgramMutex);
        keep();
    });
    Write(122, {1});
    loader.Release();
    EXPECT_TRUE(VelkorTest::WaitUntil([&] { return ipo.GetRunState() == Velkor::Programs::IPO::RUNNING; }));
    master->StopProgram(Velkor::Programs::IPO::USER);
}

TEST_F(ModbusCoilTest, SignalAndOutputBlocksPassEveryWrittenLevel)
{
    master->FinishInit();
    Write(250, {1});
    std::vector<std::uint8_t> all(164, 0);
    all[3] = 1;        // signal 3
    all[100 + 63] = 1; // output 63
    Write(200, all);
    DataTypes::RobotState state;
    ASSERT_TRUE(VelkorTest::WaitUntil([&] {
        master->UpdateRobotState(state);
        return state.globalSignals[3] && state.digitalOutputs[63];
    }));
    EXPECT_FALSE(state.globalSignals[50]) << "the block write cleared it again";
    EXPECT_FALSE(state.globalSignals[0]);
    master->HoldCycle();
    master->m_timer->Stop();
}

TEST_F(ModbusCoilTest, BrowserCoilsWalkTheProgramsFolderAndOpenTheSelection)
{
    WriteProgram("a.xml", 1);
    tmp.Write("Data/Programs/sub/b.xml", "<Program/>\n");
    Velkor::Programs::IPO& ipo = master->m_ipo;
    // Something to leave first: the base folder comes back with selection 0.
    ipo.SetProgPath("sub/");
    Write(134, {1});
    Velkor::Programs::IPO::BrowserView view = ipo.GetBrowserView();
    EXPECT_EQ(view.directory, "");
    EXPECT_EQ(view.selection, 0);
    ASSERT_EQ(view.entryCount, 2);

    // Coil and discrete input 132 tell whether the selection is a file.
    const auto selectedIsFile = [&] {
        server->OnReadDiscreteInputs(132, 1);
        EXPECT_EQ(Coils(132, 1), std::vector<int>{tables->tab_input_bits[132]});
        return tables->tab_bits[132] == 1;
    };
    const bool firstIsFile = selectedIsFile();
    EXPECT_EQ(firstIsFile, ipo.GetCurrentProgShowName() == "a.xml");
    Write(130, {1});
    EXPECT_EQ(ipo.GetBrowserView().selection, 1);
    EXPECT_NE(selectedIsFile(), firstIsFile);
    Write(131, {1});
    EXPECT_EQ(ipo.GetBrowserView().selection, 0);
    Write(131, {0});
    Write(131, {1});
    EXPECT_EQ(ipo.GetBrowserView().selection, 0) << "nothing before the first entry";

    // Open the file entry: the program loads.
    if (!firstIsFile) {
        Write(130, {0}); // written 1 last: the edge needs a 0 first
        Write(130, {1});
    }
    ASSERT_TRUE(selectedIsFile());
    Write(133, {1});
    EXPECT_TRUE(VelkorTest::WaitUntil([&] { return ipo.IsProgramLoaded() && ipo.getMainProgramFile() == "a.xml"; }));
}

TEST_F(ModbusCoilTest, ReferencingWithTheProgramIsRequestedOnTheEdge)
{
    Write(74, {1});
    Write(74, {1});
    EXPECT_EQ(log.Count(INFO, "Modbus: Reference all joints with referencing programm requested"), 1);
    // The fixture's robot has no referencing program: the master says so.
    EXPECT_EQ(log.Count(ERROR, "Could not start referencing program: "), 1);
}

TEST_F(ModbusCoilTest, ShutdownOnlyPostsTheRequest)
{
    ShutdownRequest::ResetForTest();
    Write(51, {1});
    EXPECT_EQ(log.Count(INFO, "Modbus: Shutdown requested"), 1);
    EXPECT_EQ(ShutdownRequest::Pending().kind, ShutdownRequest::SYSTEM_SHUTDOWN);
}

// A simulated protocol that counts a tool axis it cannot hand out.
class LostToolProtocol : public Velkor::Hardware::HardwareProtocolSimulation {
public:
    unsigned GetToolAxisCount() const override { return 1; }
    std::shared_ptr<Velkor::Hardware::AxisModule> GetToolAxis(unsigned) override
    {
        throw std::runtime_error("tool axis gone");
    }
};

TEST_F(ModbusCoilTest, AFailingCommandKeepsTheSnapshotSoTheWriteRepeats)
{
    Write(52, {1});
    master->m_protocol = std::make_unique<LostToolProtocol>();
    log.Clear();
    // 68 rises (nothing to reference), 70 fails: the snapshot keeps 68 and 70 at 0.
    Write(68, {1, 0, 1});
    EXPECT_EQ(log.Count(ERROR, "Exception in Modbus::OnWriteCoils (address 68, num 3): tool axis gone"), 1);
    EXPECT_EQ(log.Count(INFO, "Modbus: Reference joint E2 requested"), 1);
    EXPECT_TRUE(server->CoilChanged(68));
    EXPECT_TRUE(server->CoilChanged(70));
    Write(68, {1, 0, 1});
    EXPECT_EQ(log.Count(INFO, "Modbus: Reference joint E2 requested"), 2) << "the same write repeats";

    // A write running past the table acts and records only up to coil 427.
    master->m_protocol = std::make_unique<Velkor::Hardware::HardwareProtocolSimulation>();
    std::fill_n(tables->tab_bits + 420, 8, 1);
    server->OnWriteCoils(420, 10);
    EXPECT_FALSE(server->CoilChanged(427));
}

// A simulated protocol of two robot axes whose second module refuses its zero.
class RefusingZeroProtocol : public Velkor::Hardware::HardwareProtocolSimulation {
public:
    RefusingZeroProtocol()
    {
        for (auto& axis : axes) {
            axis = std::make_shared<Velkor::Hardware::AxisModule>();
            axis->m_MeasuredPosition = 12.5;
        }
    }
    std::shared_ptr<Velkor::Hardware::AxisModule> GetRobotAxis(unsigned index) override { return axes.at(index); }
    unsigned GetRobotAxisCount() const override { return 2; }
    void SetToZeroPos(std::shared_ptr<Velkor::Hardware::AxisModule> axis) override
    {
        if (axis == axes[1])
            ++failures;
        else
            axis->m_MeasuredPosition = 0.0;
    }
    unsigned SetToZeroFailures() const override { return failures; }
    void GetJoints(DataTypes::RobotState* state) override
    {
        for (std::size_t k = 0; k < axes.size(); ++k)
            state->jointsCurrent[k] = static_cast<float>(axes[k]->m_MeasuredPosition.load());
    }

    std::array<std::shared_ptr<Velkor::Hardware::AxisModule>, 2> axes;
    unsigned failures = 0;
};

// Coil 73 zeroes only the joints whose module confirmed the zero, names the
// failure and resets, as the CRI command does: the refusing joint keeps
// its target where it stands.
TEST_F(ModbusCoilTest, SetToZeroZeroesOnlyTheConfirmedJointsAndResets)
{
    auto refusing = std::make_unique<RefusingZeroProtocol>();
    RefusingZeroProtocol& zero = *refusing;
    master->m_protocol = std::move(refusing);
    master->m_state.jointsSetPoint = {12.5f, 12.5f, 0, 0, 0, 0, 0, 0, 0};
    log.Clear();
    Write(73, {1});
    EXPECT_EQ(log.Count(INFO, "Modbus: Set-to-zero requested"), 1);
    EXPECT_EQ(log.Count(ERROR, "Modbus: Could not set every joint to zero"), 1);
    EXPECT_EQ(log.Count(INFO, "RobotMaster: Resetting Joints"), 1);
    EXPECT_EQ(zero.axes[0]->m_MeasuredPosition.load(), 0.0);
    EXPECT_EQ(master->m_state.jointsSetPoint[0], 0.0f);
    EXPECT_EQ(master->m_state.jointsSetPoint[1], 12.5f);
    master->m_protocol = std::make_unique<Velkor::Hardware::HardwareProtocolSimulation>();
}

// A simulated protocol whose set to zero waits until the test lets it go,
// and whose module reset fails.
class HeldZeroProtocol : public Velkor::Hardware::HardwareProtocolSimulation {
public:
    std::shared_ptr<Velkor::Hardware::AxisModule> GetRobotAxis(unsigned) override { return axis; }
    unsigned GetRobotAxisCount() const override { return 1; }
    void SetToZeroPos(std::shared_ptr<Velkor::Hardware::AxisModule> axis) override
    {
        entered.store(true);
        released.wait();
        HardwareProtocolSimulation::SetToZeroPos(std::move(axis));
    }
    void ResetError() override { throw std::runtime_error("modules not reset"); }

    const std::shared_ptr<Velkor::Hardware::AxisModule> axis = std::make_shared<Velkor::Hardware::AxisModule>();
    std::atomic<bool> entered{false};
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
};

// Puts a HeldZeroProtocol in the master and lets its set to zero go at the
// end of the scope, also when an assertion leaves it early.
struct HeldZero {
    explicit HeldZero(Velkor::RobotMaster& master)
    {
        auto held = std::make_unique<HeldZeroProtocol>();
        protocol = held.get();
        master.m_protocol = std::move(held);
    }
    ~HeldZero() { protocol->release.set_value(); }
    HeldZero(const HeldZero&) = delete;
    HeldZero& operator=(const HeldZero&) = delete;

    HeldZeroProtocol* protocol = nullptr;
};

} // namespace

// Set to zero (coil 73) runs beside the listener: the PLC has its answer at
// once and its other requests are served while it runs; a reset written
// meanwhile (coil 52) runs after it, in order; a failure is logged as the
// handler's own.
TEST_F(ModbusCoilTest, ACoilOperationRunsBesideThePlcsOtherRequestsAndInOrder)
{
    server->SetTablesForTest(nullptr);
    StartServer();
    {
        const HeldZero held(*master);
        HeldZeroProtocol& zero = *held.protocol;
        VelkorTest::ModbusClient client(port);
        ASSERT_TRUE(client.Connected());
        log.Clear();
        EXPECT_EQ(modbus_write_bit(client.Context(), 73, 1), 1);
        ASSERT_TRUE(VelkorTest::WaitUntil([&] { return zero.entered.load(); }));
        // Set to zero waits: the PLC is served all the same.
        EXPECT_EQ(client.ReadInput(0, 4).size(), 4u);
        EXPECT_EQ(modbus_write_bit(client.Context(), 52, 1), 1);
        std::uint8_t motors = 2;
        EXPECT_EQ(modbus_read_bits(client.Context(), 53, 1, &motors), 1);
        EXPECT_EQ(log.Count(INFO, "Modbus: Reset requested"), 0) << "the reset waits for set to zero";
    }
    ASSERT_TRUE(server->WaitForCoilOperations());
    EXPECT_TRUE(LoggedInOrder("Modbus: Set-to-zero requested", "Modbus: Reset requested"));
    EXPECT_EQ(log.Count(ERROR, "Exception in Modbus::OnWriteCoils (address 73, num 1): modules not reset"), 1);
    EXPECT_EQ(log.Count(ERROR, "Exception in Modbus::OnWriteCoils (address 52, num 1): modules not reset"), 1);
    StopServer();
    server->SetTablesForTest(tables);
    master->m_protocol = std::make_unique<Velkor::Hardware::HardwareProtocolSimulation>();
}

// The process's end: the coil commands that wait are dropped and said,
// further ones refused, and the end waits for the one under way; the next
// Init takes commands again.
TEST_F(ModbusCoilTest, TheEndDropsTheWaitingCoilCommandsAndWaitsForTheOneUnderWay)
{
    {
        const HeldZero held(*master);
        HeldZeroProtocol& zero = *held.protocol;
        std::fill_n(tables->tab_bits, tables->nb_bits, 0);
        tables->tab_bits[73] = 1;
        server->OnWriteCoils(73, 1);
        ASSERT_TRUE(VelkorTest::WaitUntil([&] { return zero.entered.load(); }));
        tables->tab_bits[52] = 1;
        server->OnWriteCoils(52, 1); // waits behind set to zero
        log.Clear();
        EXPECT_FALSE(server->EndCoilOperations(std::chrono::milliseconds(0))) << "set to zero is under way";
        EXPECT_EQ(log.Count(Velkor::Logging::WARN, "Modbus: 1 coil commands not acted on, the process ends"), 1);
        // Nothing is taken any more.
        tables->tab_bits[52] = 0;
        server->OnWriteCoils(52, 1);
        tables->tab_bits[52] = 1;
        server->OnWriteCoils(52, 1);
        EXPECT_EQ(log.Count(ERROR, "Modbus: Coil 52 not acted on, the process ends"), 1);
    }
    ASSERT_TRUE(server->EndCoilOperations(std::chrono::seconds(30)));
    EXPECT_EQ(log.Count(INFO, "Modbus: Reset requested"), 0);

    master->m_protocol = std::make_unique<Velkor::Hardware::HardwareProtocolSimulation>();
    server->Init(master, manager);
    Write(52, {0});
    Write(52, {1});
    EXPECT_EQ(log.Count(INFO, "Modbus: Reset requested"), 1);
}

// The motors' status and the motor coil's toggle follow the master: after a
// disable the motors are off for it (it refuses motion until the next
// enable), also where the drives' firmware goes on reporting them enabled.
TEST_F(ModbusCoilTest, APlcSeesTheMotorsOffAfterADisableTheDrivesDoNotFollow)
{
    server->SetTablesForTest(nullptr);
    StartServer();
    VelkorTest::ModbusClient client(port);
    ASSERT_TRUE(client.Connected());
    // Discrete input and coil 53, as the client reads them.
    const auto motorsOn = [&] {
        std::uint8_t input = 2;
        std::uint8_t coil = 2;
        EXPECT_EQ(modbus_read_input_bits(client.Context(), 53, 1, &input), 1);
        EXPECT_EQ(modbus_read_bits(client.Context(), 53, 1, &coil), 1);
        EXPECT_EQ(input, coil);
        return static_cast<int>(input);
    };
    EXPECT_EQ(motorsOn(), 1);

    master->EnableMotors(false);
    protocol().EnableMotors(true); // the drives still report operation enabled
    ASSERT_TRUE(protocol().IsMotorsEnabled());
    ASSERT_FALSE(master->MotorsEnabled());
    EXPECT_EQ(motorsOn(), 0);

    // The toggle enables the motors, as they are off.
    ASSERT_EQ(modbus_write_bit(client.Context(), 53, 1), 1);
    EXPECT_TRUE(log.WaitFor(INFO, "Modbus: Reset+Enable motors requested"));
    EXPECT_TRUE(VelkorTest::WaitUntil([&] { return master->MotorsEnabled(); }));
    EXPECT_EQ(log.Count(INFO, "Modbus: Disable motors requested"), 0);
    EXPECT_EQ(motorsOn(), 1);

    ASSERT_EQ(modbus_write_bit(client.Context(), 53, 0), 1);
    StopServer();
    server->SetTablesForTest(tables);
}
