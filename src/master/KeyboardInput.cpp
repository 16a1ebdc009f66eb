#include "master/KeyboardInput.h"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <exception>
#include <iostream>
#include <thread>

#include "foundation/Log.h"
#include "master/ShutdownRequest.h"
#include "foundation/ThreadName.h"

namespace Velkor {

KeyboardInput::KeyboardInput(bool startReader)
{
    if (startReader)
        std::thread(&KeyboardInput::KeyboardLoop, this).detach();
}

void KeyboardInput::KeyboardLoop()
{
    SetThreadName(ThreadNames::CONSOLE);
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

namespace {

// A console line that leaves a command code for the main loop.
struct LineCommand {
    const char* line;
    int code;
};
constexpr LineCommand LINE_COMMANDS[] = {
    {"dump", 100}, {"poslog start", 101}, {"poslog stop", 102}, {"5", 2}, {"6", 3},  {"7", 4},
    {"1", 10},     {"2", 11},             {"8", 14},            {"9", 16}, {"0", 13},
};

// The keys of one jog value: +10, 0, -10.
struct JogKeys {
    char plus;
    char zero;
    char minus;
};
// Per slot in the German layout; the US layout swaps 'y' and 'z'.
constexpr JogKeys JOG_KEYS[] = {
    {'q', 'a', 'y'}, {'w', 's', 'x'}, {'e', 'd', 'c'}, {'r', 'f', 'v'},
    {'t', 'g', 'b'}, {'z', 'h', 'n'}, {'u', 'j', 'm'},
};

constexpr int OVERRIDE_STEP = 10;
constexpr int OVERRIDE_STEP_MIN = 10;
constexpr int OVERRIDE_STEP_MAX = 100;
constexpr int CODE_OVERRIDE = 33;
constexpr float JOG_STEP = 10.0f;

} // namespace

void KeyboardInput::ProcessLine(const std::string& line)
{
    if (line.empty())
        return;
    // One write: log lines of other threads never land inside the echo.
    const std::string echo = "You entered: \"" + line + "\"\n";
    std::cout.write(echo.data(), static_cast<std::streamsize>(echo.size()));
    std::cout.flush();
    if (line == "help") {
        PrintHelp();
    } else if (line == "us") {
        m_keyLayout = US;
        Log::addInfo("Keyboard layout changed to US");
    } else if (line == "de") {
        m_keyLayout = GERMAN;
        Log::addInfo("Keyboard layout changed to GER");
    } else if (line == "exit") {
        ShutdownRequest::RequestSoftwareShutdown();
    } else if (line == "o") {
        StepOverride(OVERRIDE_STEP);
    } else if (line == "l") {
        StepOverride(-OVERRIDE_STEP);
    } else {
        for (const LineCommand& command : LINE_COMMANDS) {
            if (line == command.line) {
                m_command.Set(command.code, 0, 0.0f);
                return;
            }
        }
        ProcessJogKey(line);
    }
}

void KeyboardInput::StepOverride(int step)
{
    const int value = std::clamp(m_overrideStep.load() + step, OVERRIDE_STEP_MIN, OVERRIDE_STEP_MAX);
    m_overrideStep = value;
    m_command.Set(CODE_OVERRIDE, 0, static_cast<float>(value));
}

bool KeyboardInput::ProcessJogKey(const std::string& line)
{
    if (line.size() != 1)
        return false;
    char key = line[0];
    // The US layout has 'z' where the German one has 'y'.
    if (m_keyLayout.load() == US && (key == 'y' || key == 'z'))
        key = key == 'y' ? 'z' : 'y';
    for (int slot = 0; slot < static_cast<int>(std::size(JOG_KEYS)); ++slot) {
        const JogKeys& keys = JOG_KEYS[slot];
        if (key == keys.plus)
            m_jogValues.Add(slot, JOG_STEP);
        else if (key == keys.minus)
            m_jogValues.Add(slot, -JOG_STEP);
        else if (key == keys.zero)
            m_jogValues.Set(slot, 0.0f);
        else
            continue;
        return true;
    }
    return false;
}

void KeyboardInput::PrintHelp()
{
    // The log's console lines come from its writer thread: the help follows
    // what was logged before it, unless the console does not take it.
    Log::instance()->Flush(HELP_LOG_WAIT);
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
