// Console lines from untrusted bytes: the input is what the operator types,
// cut into lines at line feeds as the console's reader gets them, and each
// line goes to KeyboardInput::ProcessLine.
//
// Promises checked: an empty line prints nothing; any other line is echoed
// once as `You entered: "<line>"`, followed by the help text when the line is
// "help"; the shutdown is requested exactly when a line is "exit"; the jog
// values and the pending command of the console stay untouched.

#include <cstdint>
#include <iostream>
#include <sstream>
#include <string>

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

    std::istringstream typed(std::string(reinterpret_cast<const char*>(data), size));
    std::string expected;
    bool exitTyped = false;
    std::ostringstream printed;
    std::streambuf* const previous = std::cout.rdbuf(printed.rdbuf());
    for (std::string line; std::getline(typed, line);) {
        console.ProcessLine(line);
        if (line.empty())
            continue;
        expected += "You entered: \"" + line + "\"\n";
        if (line == "help")
            expected += help;
        exitTyped = exitTyped || line == "exit";
    }
    std::cout.rdbuf(previous);

    if (printed.str() != expected)
        VelkorFuzz::Fail(TARGET, "the console printed otherwise");
    const auto request = Velkor::ShutdownRequest::Pending();
    if ((request.kind == Velkor::ShutdownRequest::SOFTWARE_SHUTDOWN) != exitTyped ||
        (request.kind != Velkor::ShutdownRequest::NONE && !exitTyped))
        VelkorFuzz::Fail(TARGET, "shutdown request " + std::to_string(request.kind) + " after the lines");
    if (console.m_jogValues.Get() != Velkor::JogValueSlots::Values{})
        VelkorFuzz::Fail(TARGET, "a line changed the jog values");
    if (console.m_command.Take() != Velkor::PendingCommand{})
        VelkorFuzz::Fail(TARGET, "a line left a command for the main loop");
    Velkor::ShutdownRequest::ResetForTest();
    return 0;
}
