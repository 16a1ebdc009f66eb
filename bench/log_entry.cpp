// Cost of one log entry: written through console (to /dev/null), rotating
// file (in a scratch folder) and CRI buffer, and filtered out by the level.
// The process logger keeps its own configuration; these loggers are separate.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "foundation/CommandLineLogWriter.h"
#include "foundation/CriLogWriter.h"
#include "foundation/FileLogWriter.h"
#include "foundation/Log.h"
#include "ScratchFolder.h"

namespace {

using namespace Velkor;
using namespace Velkor::Logging;
using VelkorBench::ScratchFolder;

void BM_LogEntryWritten(benchmark::State& state)
{
    ScratchFolder folder;
    std::ofstream devNull("/dev/null");
    auto console = std::make_shared<CommandLineLogWriter>(devNull, devNull);
    auto cri = std::make_shared<CriLogWriter>();
    {
        Log log(DEBUG, {console, std::make_shared<FileLogWriter>(folder.path), cri}, cri);
        int i = 0;
        for (auto _ : state) {
            if (state.range(0) == 0)
                log.addInternal(INFO, std::string("IPO: program step finished"));
            else
                log.addInternal(INFO, "IPO: program %s step %d finished", "main", ++i);
        }
    }
}
BENCHMARK(BM_LogEntryWritten)->Arg(0)->Arg(1)->ArgName("printf");

void BM_LogEntryFiltered(benchmark::State& state)
{
    std::ofstream devNull("/dev/null");
    auto console = std::make_shared<CommandLineLogWriter>(devNull, devNull);
    Log log(INFO, {console}, nullptr);
    int i = 0;
    for (auto _ : state)
        log.addInternal(DEBUG, "cycle %d took %f ms", ++i, 0.5);
}
BENCHMARK(BM_LogEntryFiltered);

} // namespace

BENCHMARK_MAIN();
