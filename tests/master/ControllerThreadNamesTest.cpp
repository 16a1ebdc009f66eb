// The controller's threads carry names: a running controller (simulation,
// Modbus on, a simulated camera, a CRI client) has no thread left with the
// program's own name, and the cycle, the console, the log queue and the
// servers are each found by theirs.

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/ThreadName.h"
#include "master/ControllerProcess.h"
#include "support/LoopbackTcp.h"
#include "support/TempDir.h"
#include "support/WaitUntil.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
namespace Names = Velkor::ThreadNames;

// The comm of every thread of the process, by thread id.
std::vector<std::pair<std::string, std::string>> ThreadNamesOf(pid_t pid)
{
    std::vector<std::pair<std::string, std::string>> names;
    std::error_code error;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        if (std::getline(comm, name))
            names.emplace_back(task.path().filename().string(), name);
    }
    return names;
}

class ControllerThreadNamesTest : public VelkorTest::TempDirTest {};

TEST_F(ControllerThreadNamesTest, EveryThreadOfARunningControllerIsNamed)
{
    const VelkorTest::HeldPort criPort;
    const VelkorTest::HeldPort modbusPort;
    const fs::path run = tmp / "run";
    VelkorTest::CopyDemo(run);
    std::string text = VelkorTest::TempDir::Read(run / "Data" / "Projects" / "Sorvane.prj");
    const auto replace = [&text](const std::string& from, const std::string& to) {
        const std::size_t at = text.find(from);
        ASSERT_NE(at, std::string::npos) << from;
        text.replace(at, from.size(), to);
    };
    replace("<ModbusServer Active=\"false\" Port=\"502\"",
            "<ModbusServer Active=\"true\" Port=\"" + std::to_string(modbusPort.Port()) + "\"");
    replace("<Cameras/>", R"(<Cameras><HwCamera Type="Sim" Name="cam1" X="0" Y="0" Z="0" A="0" B="0" C="0"/></Cameras>)");
    tmp.Write("run/Data/Projects/Sorvane.prj", text);

    VelkorTest::ControllerProcess velkor({"-s", "--port", std::to_string(criPort.Port())}, run);
    ASSERT_TRUE(velkor.WaitForOutput("Modbus Server started")) << velkor.Out();
    const std::unique_ptr<VelkorTest::LoopbackClient> client = VelkorTest::ConnectCriClient(criPort.Port());
    ASSERT_NE(client, nullptr) << velkor.Out() << velkor.Err();
    // A STATUS reaches the client: its reader and writer run.
    ASSERT_TRUE(client->ReadLine(30s).has_value()) << velkor.Out();

    // Every kind of thread asked for is there once its start has named it,
    // and none is left unnamed once it has run its first lines (a thread
    // that does not name itself keeps the name of the thread that started
    // it: the program's, or the main thread's).
    const std::string mainTid = std::to_string(velkor.Pid());
    // The thread sanitizer's runtime starts a thread of its own before the
    // program runs (it has the program's name): not one of the controller's.
    std::string runtimeThread;
#if defined(__SANITIZE_THREAD__)
    for (const auto& [tid, name] : ThreadNamesOf(velkor.Pid()))
        if (name == "velkor" && (runtimeThread.empty() || std::stol(tid) < std::stol(runtimeThread)))
            runtimeThread = tid;
#endif
    const auto unnamed = [&mainTid, &runtimeThread](const std::pair<std::string, std::string>& thread) {
        return (thread.second == "velkor" && thread.first != runtimeThread) ||
               (thread.first != mainTid && thread.second == Names::MAIN);
    };
    const std::vector<std::string_view> expected = {
        Names::MAIN,       Names::CYCLE,           Names::CONSOLE,        Names::LOG_QUEUE,
        Names::CRI_LISTENER, Names::CRI_READER,    Names::CRI_WRITER,     Names::MODBUS_LISTENER,
        Names::CAMERA_MANAGER};
    std::vector<std::pair<std::string, std::string>> threads;
    const bool allThere = VelkorTest::WaitUntil(
        [&] {
            threads = ThreadNamesOf(velkor.Pid());
            const auto present = [&](std::string_view name) {
                return std::any_of(threads.begin(), threads.end(),
                                   [&](const auto& thread) { return thread.second == name; });
            };
            return std::none_of(threads.begin(), threads.end(), unnamed) &&
                   std::all_of(expected.begin(), expected.end(), present);
        },
        30s);
    std::string listing;
    for (const auto& [tid, name] : threads)
        listing += tid + " " + name + "\n";
    EXPECT_TRUE(allThere) << listing;
    for (const auto& thread : threads) {
        EXPECT_FALSE(unnamed(thread)) << "thread " << thread.first << " has no name of its own\n" << listing;
        if (thread.first == mainTid)
            EXPECT_EQ(thread.second, Names::MAIN);
    }

    velkor.WriteLine("exit");
    EXPECT_EQ(velkor.WaitForExit(), 0) << velkor.Out();
}

} // namespace
