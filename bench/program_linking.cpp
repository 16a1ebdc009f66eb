// Loading and linking a program of deeply nested blocks: 20,000 Loop (or If)
// elements, one joint motion in the innermost body, then the 20,000 closers.
// Each iteration is one whole load through the motion interpreter's loader
// (file read, XML parse, commands, links), as "CMD LoadProgram" runs it,
// beside, in the same iteration and in turning order, the same work done
// plainly: the file read and parsed by tinyxml2 and one pass over its
// elements that makes a record of each and pairs every opener with its
// closer on a stack. Reported: ours_load_*, base_load_* and ratio_load_*.
//
// Every Loop logs its "Loop counting" line at load: run with the console
// sent elsewhere, for example
//   bench_program_linking --benchmark_out=linking.txt --benchmark_out_format=console >/dev/null
#include <benchmark/benchmark.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <tinyxml2.h>

#include "foundation/StateSingleton.h"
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

// The plain load: parse, then one pass with a stack of the open blocks.
// Returns the commands (closers not counted), -1 when the blocks do not pair.
int PlainLoad(const std::filesystem::path& file, const char* opener, const char* closer)
{
    struct Record {
        const char* name;
        int number;
        const tinyxml2::XMLAttribute* attributes;
        int partner = -1;
    };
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
            records[static_cast<std::size_t>(open.back())].partner = index;
            records.back().partner = open.back();
            open.pop_back();
            continue;
        }
        ++commands;
        if (std::strcmp(element->Name(), opener) == 0)
            open.push_back(index);
    }
    benchmark::DoNotOptimize(records.data());
    return open.empty() ? commands : -1;
}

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
    VelkorBench::Timings ours;
    VelkorBench::Timings plain;
    const auto loadOurs = [&] {
        const auto start = VelkorBench::Clock::now();
        const bool loaded =
            ipo.LoadProgramSynchronous("nested.xml", true) == 0 && ipo.getActiveProgramCommandCount() == DEPTH + 1;
        ours.AddOperation(start, !loaded);
    };
    const auto loadPlain = [&] {
        const auto start = VelkorBench::Clock::now();
        const bool loaded = PlainLoad(programs / "nested.xml", openerName.c_str(), closer.c_str()) == DEPTH + 1;
        plain.AddOperation(start, !loaded);
    };
    bool oursFirst = true;
    for (auto _ : state) {
        if (oursFirst)
            loadOurs();
        loadPlain();
        if (!oursFirst)
            loadOurs();
        oursFirst = !oursFirst;
        if (ours.failures + plain.failures > 0) {
            state.SkipWithError("the program did not load");
            break;
        }
    }
    state.counters["commands"] = DEPTH + 1;
    VelkorBench::Report(state, "load", ours, plain);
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
