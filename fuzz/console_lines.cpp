// Console lines from untrusted bytes: the input is what the operator types,
// cut into lines at line feeds as the console's reader gets them, and each
// line goes to KeyboardInput::ProcessLine. Every line runs, the jog keys, the
// layout switches and the command lines included; the target keeps a model of
// what they do.
//
// Promises checked: an empty line prints nothing; any other line is echoed
// once as `You entered: "<line>"`, followed by the help text when the line is
// "help"; the shutdown is requested exactly when a line is "exit"; the jog
// values, the override step and the pending command are those of the model.

#include <algorithm>
#include <array>
#include <cstdint>
#include <iostream>
#include <regex>
#include <sstream>
#include <string>
#include <utility>

#include "FuzzSupport.h"
#include "master/KeyboardInput.h"
#include "master/ShutdownRequest.h"

namespace {

constexpr const char* TARGET = "console_lines";

std::string HelpText()
{
    std::ostringstream text;
    std::streambuf* const previous = std::cout.rdbuf(text.rdbuf());
    Velkor::KeyboardInput::PrintHelp();
    std::cout.rdbuf(previous);
    return text.str();
}

// What the console is expected to do with its lines.
class ConsoleModel {
public:
    void Line(const std::string& line)
    {
        if (line == "us" || line == "de") {
            m_us = line == "us";
        } else if (line == "o" || line == "l") {
            m_override = std::clamp(m_override + (line == "o" ? 10 : -10), 10, 100);
            m_command = {33, 0, static_cast<float>(m_override)};
        } else if (const int code = CommandCode(line); code != 0) {
            m_command = {code, 0, 0.0f};
        } else if (line.size() == 1) {
            Jog(line[0]);
        }
    }

    Velkor::JogValueSlots::Values m_jog{};
    Velkor::PendingCommand m_command{};
    int m_override = Velkor::KeyboardInput::OVERRIDE_STEP_START;

private:
    static int CommandCode(const std::string& line)
    {
        static const std::pair<const char*, int> commands[] = {
            {"dump", 100}, {"poslog start", 101}, {"poslog stop", 102}, {"5", 2}, {"6", 3}, {"7", 4},
            {"1", 10},     {"2", 11},             {"8", 14},            {"9", 16}, {"0", 13},
        };
        for (const auto& [text, code] : commands)
            if (line == text)
                return code;
        return 0;
    }

    void Jog(char key)
    {
        if (m_us && (key == 'y' || key == 'z'))
            key = key == 'y' ? 'z' : 'y';
        static const char* const keys[] = {"qay", "wsx", "edc", "rfv", "tgb", "zhn", "ujm"};
        for (std::size_t slot = 0; slot < std::size(keys); ++slot) {
            if (key == keys[slot][0])
                m_jog[slot] += 10.0f;
            else if (key == keys[slot][1])
                m_jog[slot] = 0.0f;
            else if (key == keys[slot][2])
                m_jog[slot] -= 10.0f;
            else
                continue;
            return;
        }
    }

    bool m_us = false;
};

// The console's output without the log lines the process logger prints on the
// same stream ("<time>\t<LEVEL>:\t<text>", e.g. for a layout change).
std::string WithoutLogLines(const std::string& printed)
{
    static const std::regex logLine(R"(^(\d+d )?\d\d:\d\d:\d\d\.\d\d\d\t[A-Z_]+:\t)");
    std::string kept;
    std::istringstream lines(printed);
    for (std::string line; std::getline(lines, line);)
        if (!std::regex_search(line, logLine))
            kept += line + "\n";
    return kept;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    VelkorFuzz::QuietConsole();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const VelkorFuzz::DrainCriLogAtEnd drain;
    static const std::string help = HelpText();
    Velkor::ShutdownRequest::ResetForTest();
    Velkor::KeyboardInput console(false);
    ConsoleModel model;

    std::istringstream typed(std::string(reinterpret_cast<const char*>(data), size));
    std::string expected;
    bool exitTyped = false;
    std::ostringstream printed;
    std::streambuf* const previous = std::cout.rdbuf(printed.rdbuf());
    for (std::string line; std::getline(typed, line);) {
        console.ProcessLine(line);
        if (line.empty())
            continue;
        model.Line(line);
        expected += "You entered: \"" + line + "\"\n";
        if (line == "help")
            expected += help;
        exitTyped = exitTyped || line == "exit";
    }
    std::cout.rdbuf(previous);

    if (WithoutLogLines(printed.str()) != expected)
        VelkorFuzz::Fail(TARGET, "the console printed otherwise");
    const auto request = Velkor::ShutdownRequest::Pending();
    if ((request.kind == Velkor::ShutdownRequest::SOFTWARE_SHUTDOWN) != exitTyped ||
        (request.kind != Velkor::ShutdownRequest::NONE && !exitTyped))
        VelkorFuzz::Fail(TARGET, "shutdown request " + std::to_string(request.kind) + " after the lines");
    if (console.m_jogValues.Get() != model.m_jog)
        VelkorFuzz::Fail(TARGET, "the jog values differ from the keys typed");
    if (console.m_overrideStep.load() != model.m_override)
        VelkorFuzz::Fail(TARGET, "override step " + std::to_string(console.m_overrideStep.load()) + ", expected " +
                                     std::to_string(model.m_override));
    if (console.m_command.Take() != model.m_command)
        VelkorFuzz::Fail(TARGET, "the pending command differs from the last command line");
    Velkor::ShutdownRequest::ResetForTest();
    return 0;
}
