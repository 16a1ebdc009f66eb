// Loading and linking a program of deeply nested blocks: 20,000 Loop (or If)
// elements, one joint motion in the innermost body, then the 20,000 closers.
// Each iteration is one whole load through the motion interpreter's loader
// (file read, XML parse, commands, links), as "CMD LoadProgram" runs it.
//
// Every Loop logs its "Loop counting" line at load: run with the console
// sent elsewhere, for example
//   bench_program_linking --benchmark_out=linking.txt --benchmark_out_format=console >/dev/null
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "foundation/StateSingleton.h"
#include "programs/IPO.h"
#include "programs/ProgramMemory.h"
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

void LoadNested(benchmark::State& state, const std::string& opener, const std::string& closer)
{
    const VelkorBench::ScratchFolder root;
    const std::filesystem::path programs = std::filesystem::path(root.path) / "Data" / "Programs";
    std::filesystem::create_directories(programs);
    StateSingleton::m_Instance.m_RootPath = root.path;
    std::ofstream(programs / "nested.xml") << NestedProgram(opener, closer);
    ProgramMemory memory;
    IPO ipo(IPO::MOTION);
    ipo.SetMemory(&memory);
    for (auto _ : state) {
        if (ipo.LoadProgramSynchronous("nested.xml", true) != 0 || ipo.getActiveProgramCommandCount() != DEPTH + 1) {
            state.SkipWithError("the program did not load");
            break;
        }
    }
    state.counters["commands"] = DEPTH + 1;
}

void BM_LoadNestedLoops(benchmark::State& state)
{
    LoadNested(state, "Loop Mode=\"Count\" Times=\"2\"", "EndLoop");
}

void BM_LoadNestedIfs(benchmark::State& state) { LoadNested(state, "If Condition=\"1 == 1\"", "EndIf"); }

} // namespace

BENCHMARK(BM_LoadNestedLoops)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadNestedIfs)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
