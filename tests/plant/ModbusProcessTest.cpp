// The controller program with a project that enables the Modbus server.

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "master/ControllerProcess.h"
#include "support/LoopbackTcp.h"
#include "support/TempDir.h"
#include "ModbusTestSupport.h"

namespace {

class ModbusProcessTest : public VelkorTest::TempDirTest {};

TEST_F(ModbusProcessTest, AProjectThatEnablesModbusServesClientsUntilExit)
{
    const VelkorTest::HeldPort criPort;
    const VelkorTest::HeldPort modbusPort;
    const std::filesystem::path run = tmp / "run";
    std::filesystem::copy(VelkorTest::DemoFolder(), run, std::filesystem::copy_options::recursive);
    const std::filesystem::path project = run / "Data" / "Projects" / "Sorvane.prj";
    std::string text = VelkorTest::TempDir::Read(project);
    const std::string disabled = "<ModbusServer Active=\"false\" Port=\"502\" MaxConnections=\"5\"/>";
    const std::size_t at = text.find(disabled);
    ASSERT_NE(at, std::string::npos);
    text.replace(at, disabled.size(),
                 "<ModbusServer Active=\"true\" Port=\"" + std::to_string(modbusPort.Port()) +
                     "\" MaxConnections=\"3\"/>");
    tmp.Write("run/Data/Projects/Sorvane.prj", text);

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
        "CRIServerManager: port " + std::to_string(criPort.Port()),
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
    EXPECT_EQ(out.find("Modbus: The server did not stop"), std::string::npos);
}

} // namespace
