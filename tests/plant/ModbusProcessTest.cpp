// The controller program with a project that enables the Modbus server.

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <modbus.h>

#include "master/ControllerProcess.h"
#include "support/LoopbackTcp.h"
#include "support/TempDir.h"
#include "ModbusTestSupport.h"

namespace {

class ModbusProcessTest : public VelkorTest::TempDirTest {
protected:
    // A copy of the demo installation whose project enables Modbus on the held port, limit 3.
    std::filesystem::path DemoWithModbus()
    {
        const std::filesystem::path run = tmp / "run";
        VelkorTest::CopyDemo(run);
        std::string text = VelkorTest::TempDir::Read(run / "Data" / "Projects" / "Sorvane.prj");
        const std::string disabled = "<ModbusServer Active=\"false\" Port=\"502\" MaxConnections=\"5\"/>";
        const std::size_t at = text.find(disabled);
        EXPECT_NE(at, std::string::npos);
        if (at != std::string::npos)
            text.replace(at, disabled.size(),
                         "<ModbusServer Active=\"true\" Port=\"" + std::to_string(modbusPort.Port()) +
                             "\" MaxConnections=\"3\"/>");
        tmp.Write("run/Data/Projects/Sorvane.prj", text);
        return run;
    }

    const VelkorTest::HeldPort criPort;
    const VelkorTest::HeldPort modbusPort;
};

TEST_F(ModbusProcessTest, AProjectThatEnablesModbusServesClientsUntilExit)
{
    const std::filesystem::path run = DemoWithModbus();
    VelkorTest::ControllerProcess velkor({"-s", "--port", std::to_string(criPort.Port())}, run);
    ASSERT_TRUE(velkor.WaitForOutput("Modbus Server started")) << velkor.Out();
    {
        VelkorTest::ModbusClient client(modbusPort.Port());
        ASSERT_TRUE(client.Connected());
        EXPECT_EQ(client.ReadHolding(180, 1), std::vector<std::uint16_t>{500});
    }
    velkor.WriteLine("exit");
    ASSERT_EQ(velkor.WaitForExit(), 0) << velkor.Out();

    const std::string out = velkor.Out();
    const std::vector<std::string> order = {
        "Modbus: Port set to " + std::to_string(modbusPort.Port()),
        "Modbus: Max connections set to 3",
        // The CRI listener logs its port from its own thread, so only its start is in order.
        "CRIServerManager: Starting",
        "Modbus: Starting server at interface any and port " + std::to_string(modbusPort.Port()) +
            ", max 3 clients, mapping version 2",
        "Shutdown complete",
        "Modbus: Stopping server",
        "Modbus: Server stopped"};
    std::size_t from = 0;
    for (const std::string& step : order) {
        const std::size_t found = out.find(step, from);
        ASSERT_NE(found, std::string::npos) << step << "\n--- output:\n" << out;
        from = found;
    }
    EXPECT_NE(out.find("CRIServerManager: port " + std::to_string(criPort.Port())), std::string::npos);
    EXPECT_EQ(out.find("Modbus: The server did not stop"), std::string::npos);
}

TEST_F(ModbusProcessTest, TheShutdownCoilShutsTheControllerDown)
{
    const std::filesystem::path run = DemoWithModbus();
    VelkorTest::ControllerProcess velkor({"-s", "--port", std::to_string(criPort.Port())}, run);
    ASSERT_TRUE(velkor.WaitForOutput("Modbus Server started")) << velkor.Out();
    VelkorTest::ModbusClient client(modbusPort.Port());
    ASSERT_TRUE(client.Connected());
    ASSERT_EQ(modbus_write_bit(client.Context(), 51, 1), 1);
    // In simulation (-s) the power-off is left out; the process ends with 0.
    ASSERT_EQ(velkor.WaitForExit(), 0) << velkor.Out();
    const std::string out = velkor.Out();
    std::size_t from = 0;
    for (const char* step : {"Modbus: Shutdown requested", "Shutting down the system...",
                             "System shutdown prevented due to simulation mode!"}) {
        const std::size_t found = out.find(step, from);
        ASSERT_NE(found, std::string::npos) << step << "\n--- output:\n" << out;
        from = found;
    }
    EXPECT_EQ(out.find("Could not execute power-off"), std::string::npos) << out;
}

// The end while coil commands (resets) run and wait: none starts once the
// end has begun, the process ends as asked and the sanitizers have nothing
// to say about a command that outlived what it used.
TEST_F(ModbusProcessTest, TheEndLetsNoCoilCommandStartAndWaitsForTheOneUnderWay)
{
    const std::filesystem::path run = DemoWithModbus();
    VelkorTest::ControllerProcess velkor({"-s", "--port", std::to_string(criPort.Port())}, run);
    ASSERT_TRUE(velkor.WaitForOutput("Modbus Server started")) << velkor.Out();
    VelkorTest::ModbusClient client(modbusPort.Port());
    ASSERT_TRUE(client.Connected());
    for (int i = 0; i < 16; ++i) {
        ASSERT_EQ(modbus_write_bit(client.Context(), 52, 1), 1);
        ASSERT_EQ(modbus_write_bit(client.Context(), 52, 0), 1);
    }
    ASSERT_TRUE(velkor.WaitForOutput("Modbus: Reset requested")) << velkor.Out();
    velkor.WriteLine("exit");
    ASSERT_EQ(velkor.WaitForExit(), 0) << velkor.Out() << velkor.Err();

    const std::string out = velkor.Out();
    const std::string err = velkor.Err();
    for (const char* report : {"AddressSanitizer", "LeakSanitizer", "ThreadSanitizer", "runtime error"})
        EXPECT_EQ(err.find(report), std::string::npos) << report << "\n" << err;
    EXPECT_EQ(out.find("Modbus: The server did not stop"), std::string::npos) << out;
    // Dropped commands are said where the end begins; no reset starts after that.
    const std::size_t dropped = out.find("coil commands not acted on, the process ends");
    if (dropped != std::string::npos) {
        EXPECT_EQ(out.find("Modbus: Reset requested", dropped), std::string::npos) << out;
    }
}

} // namespace
