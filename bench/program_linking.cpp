// Loading and linking a program of deeply nested blocks: 20,000 Loop (or If)
// elements, one joint motion in the innermost body, then the 20,000 closers.
// Each iteration is one whole load through the motion interpreter's loader
// (file read, XML parse, commands, links), as "CMD LoadProgram" runs it,
// beside, in the same iteration and in turning order, the same work done
// plainly: the file read and parsed by tinyxml2 and one pass over its
// elements that makes a record of each and pairs every opener with its
// closer on a stack.
//
// Each side runs with and without log output. Ours: the quiet load (the
// interpreter's quiet flag, as "CMD LoadProgram" loads) and the verbose one,
// which logs a line for each element it reads (openers, the motion and the
// closers); a Loop logs its "Loop counting" line even when quiet, so the
// quiet load of the Loops still writes 20,000 lines. The plain load: without
// log output, and with one line for each element written as a plain console
// logger writes them (time stamp, level, text; one write(2) each) to the
// same sink as our console. Counters: ours_load_*, base_load_*,
// ratio_load_* (quiet, without); ours_log_load_*, base_log_load_*,
// ratio_log_load_* (verbose, with). The console goes to a scratch file
// during the loads (emptied after each), so the figures do not depend on
// where the console is sent.
//
// Before timing, the links of our loaded program must match the plain
// pairing (each opener's body follows it, the innermost body goes back to
// the innermost opener); the run fails otherwise.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

#include <tinyxml2.h>

#include "foundation/StateSingleton.h"
#include "programs/Command.h"
#include "programs/IPO.h"
#include "programs/ProgramMemory.h"
#include "Interleaved.h"
#include "ScratchFolder.h"

namespace {

using Velkor::StateSingleton;
using Velkor::Programs::IPO;
using Velkor::Programs::ProgramMemory;

constexpr int DEPTH = 20000;

// DEPTH openers, a joint motion, DEPTH closers.
std::string NestedProgram(const std::string& opener, const std::string& closer)
{
    std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Program>\n";
    for (int i = 0; i < DEPTH; ++i)
        text += "  <" + opener + " Nr=\"" + std::to_string(i + 1) + "\"/>\n";
    text += "  <Joint Nr=\"0\" AbortCondition=\"false\" velPercent=\"20\" a1=\"1\"/>\n";
    for (int i = 0; i < DEPTH; ++i)
        text += "  <" + closer + "/>\n";
    return text + "</Program>\n";
}

// The plain pairing of a load: each record's partner (opener and closer),
// -1 for the others.
struct Pairing {
    std::vector<int> partner;
    std::vector<bool> closer;
};

// One console line as a plain logger writes it: time stamp (seconds since
// `start`), level and the text formatted from `format` and its arguments, in
// one write(2). False when it was not written whole.
template <typename... Args>
bool PlainLog(int fd, VelkorBench::Clock::time_point start, const char* format, Args... args)
{
    const std::chrono::duration<double> elapsed = VelkorBench::Clock::now() - start;
    char text[96];
    std::snprintf(text, sizeof text, format, args...);
    char line[128];
    const int length = std::snprintf(line, sizeof line, "%.6f\tINFO:\t%s\n", elapsed.count(), text);
    return ::write(fd, line, static_cast<std::size_t>(length)) == length;
}

// The plain load: parse, then one pass with a stack of the open blocks; with
// `logFd` >= 0 one line per element written to it as a console logger would.
// Returns the commands (closers not counted), -1 when the blocks do not pair.
int PlainLoad(const std::filesystem::path& file, const char* opener, const char* closer, int logFd,
              Pairing* pairing = nullptr)
{
    struct Record {
        const char* name;
        int number;
        const tinyxml2::XMLAttribute* attributes;
        int partner = -1;
    };
    const VelkorBench::Clock::time_point start = VelkorBench::Clock::now();
    tinyxml2::XMLDocument document;
    if (document.LoadFile(file.c_str()) != tinyxml2::XML_SUCCESS || document.RootElement() == nullptr)
        return -1;
    std::vector<Record> records;
    std::vector<int> open;
    int commands = 0;
    for (const tinyxml2::XMLElement* element = document.RootElement()->FirstChildElement(); element != nullptr;
         element = element->NextSiblingElement()) {
        const int index = static_cast<int>(records.size());
        records.push_back({element->Name(), element->IntAttribute("Nr"), element->FirstAttribute()});
        if (std::strcmp(element->Name(), closer) == 0) {
            if (open.empty())
                return -1;
            if (logFd >= 0 && !PlainLog(logFd, start, "          %s", closer))
                return -1;
            records[static_cast<std::size_t>(open.back())].partner = index;
            records.back().partner = open.back();
            open.pop_back();
            continue;
        }
        ++commands;
        if (std::strcmp(element->Name(), opener) == 0)
            open.push_back(index);
        if (logFd >= 0 && !PlainLog(logFd, start, "   Nr. %d: %s read", records.back().number, element->Name()))
            return -1;
    }
    benchmark::DoNotOptimize(records.data());
    if (pairing != nullptr) {
        pairing->partner.clear();
        pairing->closer.clear();
        for (const Record& record : records) {
            pairing->partner.push_back(record.partner);
            pairing->closer.push_back(std::strcmp(record.name, closer) == 0);
        }
    }
    return open.empty() ? commands : -1;
}

// Our loaded program's links against the plain pairing: command k is the
// k-th record that is no closer; an opener's body (the command after it) is
// one of its successors, and a command followed by a closer goes on to that
// closer's opener. Returns the commands that disagree.
int LinksDisagree(IPO& ipo, const Pairing& pairing)
{
    std::vector<int> commandOf; // record -> command, -1 for closers
    std::vector<int> recordOf;  // command -> record
    for (std::size_t r = 0; r < pairing.partner.size(); ++r) {
        commandOf.push_back(pairing.closer[r] ? -1 : static_cast<int>(recordOf.size()));
        if (!pairing.closer[r])
            recordOf.push_back(static_cast<int>(r));
    }
    const std::lock_guard lock(ipo.m_ProgramMutex); // no other thread: taken at once
    const auto& commands = ipo.m_Programs.at(static_cast<std::size_t>(ipo.m_ActiveProgram.load())).commands;
    if (commands.size() != recordOf.size())
        return static_cast<int>(std::max(commands.size(), recordOf.size()));
    int wrong = 0;
    for (std::size_t k = 0; k < commands.size(); ++k) {
        const Velkor::Programs::Command& command = *commands[k];
        const auto r = static_cast<std::size_t>(recordOf[k]);
        const auto has = [&](int target) {
            return command.m_Successor[0] == target || command.m_Successor[1] == target ||
                   command.m_Successor[2] == target;
        };
        bool right = true;
        if (pairing.partner[r] >= 0 && k + 1 < commands.size())
            right = has(static_cast<int>(k) + 1);
        if (r + 1 < pairing.closer.size() && pairing.closer[r + 1])
            right = right && command.m_Successor[0] == commandOf[static_cast<std::size_t>(pairing.partner[r + 1])];
        wrong += right ? 0 : 1;
    }
    return wrong;
}

// Points the console (descriptor 1) at a scratch file while it lives; the
// file is emptied with Empty().
class ConsoleToFile {
public:
    explicit ConsoleToFile(const std::filesystem::path& file)
    {
        std::fflush(stdout);
        m_Saved = ::dup(1);
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
        ::dup2(fd, 1);
        ::close(fd);
    }
    ~ConsoleToFile()
    {
        std::fflush(stdout);
        ::dup2(m_Saved, 1);
        ::close(m_Saved);
    }
    ConsoleToFile(const ConsoleToFile&) = delete;
    ConsoleToFile& operator=(const ConsoleToFile&) = delete;

    void Empty() const
    {
        std::fflush(stdout);
        if (::ftruncate(1, 0) != 0)
            std::perror("ftruncate");
    }

private:
    int m_Saved = -1;
};

void LoadNested(benchmark::State& state, const std::string& opener, const std::string& closer)
{
    const VelkorBench::ScratchFolder root;
    const std::filesystem::path programs = std::filesystem::path(root.path) / "Data" / "Programs";
    std::filesystem::create_directories(programs);
    StateSingleton::m_Instance.m_RootPath = root.path;
    std::ofstream(programs / "nested.xml") << NestedProgram(opener, closer);
    const std::string openerName = opener.substr(0, opener.find(' '));
    ProgramMemory memory;
    IPO ipo(IPO::MOTION);
    ipo.SetMemory(&memory);
    const ConsoleToFile console(std::filesystem::path(root.path) / "console.txt");

    // Ours linked as the plain pairing says.
    Pairing pairing;
    const bool loaded = ipo.LoadProgramSynchronous("nested.xml", true) == 0 &&
                        PlainLoad(programs / "nested.xml", openerName.c_str(), closer.c_str(), -1, &pairing) ==
                            DEPTH + 1;
    const int disagree = loaded ? LinksDisagree(ipo, pairing) : -1;
    console.Empty();
    if (disagree != 0) {
        state.SkipWithError(loaded ? "our links differ from the plain pairing" : "the program did not load");
        return;
    }

    VelkorBench::Timings ours;
    VelkorBench::Timings oursVerbose;
    VelkorBench::Timings plain;
    VelkorBench::Timings plainLogged;
    const auto loadOurs = [&](bool quiet, VelkorBench::Timings& timings) {
        const auto start = VelkorBench::Clock::now();
        const bool loaded =
            ipo.LoadProgramSynchronous("nested.xml", quiet) == 0 && ipo.getActiveProgramCommandCount() == DEPTH + 1;
        timings.AddOperation(start, !loaded);
    };
    const auto loadPlain = [&](int logFd, VelkorBench::Timings& timings) {
        const auto start = VelkorBench::Clock::now();
        const bool loaded =
            PlainLoad(programs / "nested.xml", openerName.c_str(), closer.c_str(), logFd) == DEPTH + 1;
        timings.AddOperation(start, !loaded);
    };
    const std::vector<std::function<void()>> sides{
        [&] { loadOurs(true, ours); }, [&] { loadOurs(false, oursVerbose); }, [&] { loadPlain(-1, plain); },
        [&] { loadPlain(1, plainLogged); }};
    std::size_t first = 0;
    for (auto _ : state) {
        // Each side once, the order turning from iteration to iteration.
        for (std::size_t k = 0; k < sides.size(); ++k) {
            sides[(first + k) % sides.size()]();
            console.Empty();
        }
        first = (first + 1) % sides.size();
        if (ours.failures + oursVerbose.failures + plain.failures + plainLogged.failures > 0) {
            state.SkipWithError("the program did not load");
            break;
        }
    }
    state.counters["commands"] = DEPTH + 1;
    VelkorBench::Report(state, "load", ours, plain);
    VelkorBench::Report(state, "log_load", oursVerbose, plainLogged);
}

void BM_LoadNestedLoops(benchmark::State& state)
{
    LoadNested(state, "Loop Mode=\"Count\" Times=\"2\"", "EndLoop");
}

void BM_LoadNestedIfs(benchmark::State& state) { LoadNested(state, "If Condition=\"1 == 1\"", "EndIf"); }

} // namespace

BENCHMARK(BM_LoadNestedLoops)->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadNestedIfs)->Iterations(20)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
