// Output of app executables from untrusted bytes. The input is what a child
// writes: its first byte picks the stream (bit 0: standard error) and, when it
// is 'L', a long form (the rest repeated beyond the longest logged piece). A
// real app's monitor starts a shell script that writes the bytes, then an end
// mark, and keeps running until the app is stopped, so every byte goes
// through the pipe, App::LogOutput and the line splitter.
//
// Promises checked: the line splitter cuts at every line feed, trims the
// complete lines and keeps the rest untrimmed; the monitor logs every
// character of the output that is not white space, in order, at the level of
// its stream, as "[app: \"fuzz\" exec: \"out.sh\"]: <line>" pieces that are
// never empty and never longer than App::MAX_OUTPUT_LINE; nothing hangs (the
// wait for the end mark has no bound of its own: a child that is starved of
// processor time on a loaded machine is not a fault, and one that never
// delivers its output holds the input until libFuzzer's timeout reports it).
// Zero bytes and the end mark are left out of the output: a logged line is a
// C string.

#include <chrono>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include "FuzzSupport.h"
#include "apps/App.h"
#include "apps/SplitLines.h"

using Velkor::Apps::App;

namespace {

constexpr const char* TARGET = "process_output";
constexpr const char* MARK = "END-OF-OUTPUT-7f3a";
const std::string PREFIX = "[app: \"fuzz\" exec: \"out.sh\"]: ";
// The newest entries the logger keeps for the CRI clients; the output stays below it.
constexpr std::size_t MAX_LINES = 800;

bool IsSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string WithoutSpace(std::string_view text)
{
    std::string kept;
    for (const char c : text)
        if (!IsSpace(c))
            kept += c;
    return kept;
}

// The splitter against the rule: pieces between line feeds, each without its
// trailing white space, and the untouched rest.
void CheckSplit(const std::string& text)
{
    const Velkor::Apps::SplitText split = Velkor::Apps::splitLines(text);
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
        std::string line = text.substr(start, end - start);
        while (!line.empty() && IsSpace(line.back()))
            line.pop_back();
        lines.push_back(line);
        start = end + 1;
    }
    if (split.lines != lines || split.rest != text.substr(start))
        VelkorFuzz::Fail(TARGET, "splitLines cut the text otherwise");
}

// The output: no zero bytes, at most MAX_LINES line feeds.
std::string Output(const std::uint8_t* data, std::size_t size)
{
    std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (data[0] == 'L' && !body.empty()) {
        const std::string once = body;
        while (body.size() <= App::MAX_OUTPUT_LINE + 4096)
            body += once;
    }
    std::string output;
    std::size_t lines = 0;
    for (const char c : body) {
        if (c == '\0')
            continue;
        if (c == '\n' && ++lines > MAX_LINES)
            output += ' ';
        else
            output += c;
    }
    // The end mark stands only where the script writes it.
    for (std::size_t at = output.find(MARK); at != std::string::npos; at = output.find(MARK))
        output.erase(at, 1);
    return output;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    VelkorFuzz::QuietConsole();
    const std::filesystem::path dir = VelkorFuzz::Scratch().Path();
    const std::filesystem::path script = dir / "out.sh";
    VelkorFuzz::WriteFile(script, std::string("#!/bin/sh\n"
                                              "cat output.bin; echo\n"
                                              "cat error.bin >&2; echo >&2\n"
                                              "echo ") + MARK + "\necho " + MARK + " >&2\nexec sleep 600\n");
    ::chmod(script.c_str(), 0755);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    const VelkorFuzz::DrainCriLogAtEnd drain;
    VelkorFuzz::DrainCriLog();
    const std::string output = Output(data, size);
    CheckSplit(output);

    const bool toError = (data[0] & 1u) != 0;
    const std::filesystem::path dir = VelkorFuzz::Scratch().Path();
    VelkorFuzz::WriteFile(dir / "output.bin", toError ? "" : output);
    VelkorFuzz::WriteFile(dir / "error.bin", toError ? output : "");

    std::string logged[2]; // standard output, standard error: the texts joined without their prefix
    bool marked[2] = {false, false};
    {
        App app("fuzz", {(dir / "out.sh").string()}, {}, dir.string(), App::UiXmlState{});
        app.Start();
        const auto cri = Velkor::Log::instance()->GetCriLogWriter();
        while (!(marked[0] && marked[1])) {
            std::chrono::steady_clock::time_point time;
            Velkor::Logging::LogLevel level;
            std::string text;
            if (!cri->FetchEntry(time, level, text)) {
                std::this_thread::sleep_for(std::chrono::microseconds(200));
                continue;
            }
            if (level != Velkor::Logging::APP_INFO && level != Velkor::Logging::APP_ERROR)
                continue;
            const int stream = level == Velkor::Logging::APP_ERROR ? 1 : 0;
            if (text.rfind(PREFIX, 0) != 0)
                VelkorFuzz::Fail(TARGET, "a line without the app's prefix: " + text.substr(0, 200));
            const std::string line = text.substr(PREFIX.size());
            if (line.empty() || line.size() > App::MAX_OUTPUT_LINE)
                VelkorFuzz::Fail(TARGET, "a logged piece of " + std::to_string(line.size()) + " bytes");
            if (marked[stream])
                VelkorFuzz::Fail(TARGET, "a line after the end mark: " + line.substr(0, 200));
            std::string_view kept(line);
            while (!kept.empty() && IsSpace(kept.back()))
                kept.remove_suffix(1);
            if (kept.size() >= std::strlen(MARK) && kept.substr(kept.size() - std::strlen(MARK)) == MARK) {
                marked[stream] = true;
                kept.remove_suffix(std::strlen(MARK));
            }
            logged[stream] += WithoutSpace(kept);
        }
        app.Stop();
    }
    const std::string expected = WithoutSpace(output);
    if (logged[toError ? 1 : 0] != expected)
        VelkorFuzz::Fail(TARGET, "the logged output differs: " + std::to_string(logged[toError ? 1 : 0].size()) +
                                     " characters for " + std::to_string(expected.size()));
    if (!logged[toError ? 0 : 1].empty())
        VelkorFuzz::Fail(TARGET, "output logged on the other stream");
    return 0;
}
