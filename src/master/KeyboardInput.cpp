#include "master/KeyboardInput.h"

#include <chrono>
#include <exception>
#include <iostream>
#include <thread>

#include "foundation/Log.h"
#include "master/ShutdownRequest.h"

namespace Velkor {

KeyboardInput::KeyboardInput(bool startReader)
{
    if (startReader)
        std::thread(&KeyboardInput::KeyboardLoop, this).detach();
}

void KeyboardInput::KeyboardLoop()
{
    std::string line;
    while (!m_stop.load()) {
        try {
            if (!std::getline(std::cin, line)) {
                // End of input or a read error: poll again with empty lines.
                std::cin.clear();
                line.clear();
            }
            // A terminal of another system ends its lines with "\r\n".
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            ProcessLine(line);
        } catch (const std::exception& e) {
            Log::instance()->addInternal(Logging::ERROR, "Console: %s", e.what());
        } catch (...) {
            Log::addError("Console: unknown exception");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(POLL_INTERVAL_MS));
    }
}

void KeyboardInput::ProcessLine(const std::string& line)
{
    if (line.empty())
        return;
    std::cout << "You entered: \"" << line << "\"\n" << std::flush;
    if (line == "help")
        PrintHelp();
    else if (line == "exit")
        ShutdownRequest::RequestSoftwareShutdown();
}

void KeyboardInput::PrintHelp()
{
    std::cout << "\n\n"
              << "Keyboard Commands:\n"
              << "1: Load Joint Values and Reset\n"
              << "2: Enable Motors\n"
              << "567: Start/Pause/Stop\n"
              << "8: Change motion mode Joint/Cart\n"
              << "9: Reference All\n"
              << "0: Set Joints to Zero\n"
              << "qay: Joint 0 (qaz in US layout)\n"
              << "wsx: Joint 1\n"
              << "edc: Joint 2\n"
              << "rfv: Joint 3\n"
              << "tgb: Joint 4\n"
              << "zhn: Joint 5 (yhn in US layout)\n"
              << "ujm: Ext 1\n"
              << "ol:  Override +/-\n"
              << "\n"
              << "\"help\": print this help\n"
              << "\"us\": use US key layout\n"
              << "\"de\": use GER key layout (default)\n"
              << "\"dump\": write CAN dump (first call inits the dump)\n"
              << "\"poslog start/stop\": start/stop position logging\n"
              << "\"exit\": Shuts down the robot control software\n"
              << "\n\n"
              << std::flush;
}

void KeyboardInput::ResetJogValues() { m_jogValues.Reset(); }

} // namespace Velkor
