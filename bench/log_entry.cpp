// Cost of one log entry: written through console (to /dev/null), rotating
// file (in a scratch folder) and CRI buffer, and filtered out by the level.
// The process logger keeps its own configuration; these loggers are separate.
//
// BM_LogWriterLine times each writer, line by line, from 1 and from 5
// threads (as the CRI readers of 5 clients log): the console writer of the
// process configuration (standard output, sent to /dev/null for the run), the
// file writer (rotating every 5000 lines; the lines that rotate are reported
// on their own), the CRI buffer and the queue in front of console and file; beside each, in the same run and by turns
// of the same number of lines (all threads on the same side at once, the
// order turning each round), the floor of a line that reaches its file at
// once (one write(2) of the finished line: base_write_*, ratio_write_*) and a
// buffered write (fwrite into a FILE's buffer, no flush: base_buffered_*,
// ratio_buffered_*).
#include <algorithm>
#include <array>
#include <barrier>
#include <functional>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include "foundation/CommandLineLogWriter.h"
#include "foundation/CriLogWriter.h"
#include "foundation/FileLogWriter.h"
#include "foundation/Log.h"
#include "foundation/LogQueue.h"
#include "Interleaved.h"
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

// Standard output goes to /dev/null while it lives; what the benchmark library
// printed so far is flushed first, so none of it is lost there.
class QuietStandardOutput {
public:
    QuietStandardOutput()
    {
        std::cout.flush();
        std::fflush(stdout);
        m_Saved = ::dup(STDOUT_FILENO);
        const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        ::dup2(devNull, STDOUT_FILENO);
        ::close(devNull);
    }
    ~QuietStandardOutput()
    {
        std::cout.flush();
        std::fflush(stdout);
        ::dup2(m_Saved, STDOUT_FILENO);
        ::close(m_Saved);
    }
    QuietStandardOutput(const QuietStandardOutput&) = delete;
    QuietStandardOutput& operator=(const QuietStandardOutput&) = delete;

private:
    int m_Saved = -1;
};

// QUEUE: the process configuration's console and file, behind the queue
// their writer thread takes the lines from (only the queueing is timed).
enum WriterKind { CONSOLE, FILE_WRITER, CRI_BUFFER, QUEUE };

void BM_LogWriterLine(benchmark::State& state)
{
    const auto kind = static_cast<WriterKind>(state.range(0));
    const int threads = static_cast<int>(state.range(1));
    constexpr int LinesPerThread = 20000; // four rotations from one thread
    constexpr int LinesPerTurn = 500;
    const std::string text = "CRI-Server: Setting GSig42 to TRUE";
    ScratchFolder folder;
    // Per thread: ours, one write, buffered.
    std::vector<std::array<VelkorBench::Timings, 3>> times(static_cast<std::size_t>(threads));
    std::vector<double> rotations;
    for (auto _ : state) {
        const QuietStandardOutput quiet;
        std::shared_ptr<ILogWriter> writer;
        if (kind == CONSOLE)
            writer = std::make_shared<CommandLineLogWriter>();
        else if (kind == FILE_WRITER)
            writer = std::make_shared<FileLogWriter>(folder.path);
        else if (kind == CRI_BUFFER)
            writer = std::make_shared<CriLogWriter>();
        else
            writer = std::make_shared<LogQueue>(std::make_shared<CommandLineLogWriter>(),
                                                std::make_shared<FileLogWriter>(folder.path));
        // The floors write the finished line (time and level included) to a file of their own.
        const std::string line = "00:01:02.345\tINFO:\t" + text + "\n";
        const int raw = ::open((folder.path + "/raw.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        std::FILE* buffered = std::fopen((folder.path + "/buffered.txt").c_str(), "w");
        const std::array<std::function<void()>, 3> sides{
            [&] { writer->Write(text, INFO); },
            [&] { benchmark::DoNotOptimize(::write(raw, line.data(), line.size())); },
            [&] { std::fwrite(line.data(), 1, line.size(), buffered); },
        };
        std::barrier turns(threads);
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; ++t)
            workers.emplace_back([&, t] {
                auto& mine = times[static_cast<std::size_t>(t)];
                for (auto& side : mine)
                    side.microseconds.reserve(LinesPerThread);
                for (int round = 0; round < LinesPerThread / LinesPerTurn; ++round)
                    for (std::size_t k = 0; k < sides.size(); ++k) {
                        const std::size_t side = (k + static_cast<std::size_t>(round)) % sides.size();
                        turns.arrive_and_wait();
                        for (int i = 0; i < LinesPerTurn; ++i) {
                            const auto before = VelkorBench::Clock::now();
                            sides[side]();
                            mine[side].AddOperation(before);
                        }
                    }
            });
        for (std::thread& worker : workers)
            worker.join();
        std::fclose(buffered);
        ::close(raw);
    }
    std::array<VelkorBench::Timings, 3> all;
    for (std::size_t t = 0; t < times.size(); ++t)
        for (std::size_t side = 0; side < all.size(); ++side) {
            const VelkorBench::Timings& mine = times[t][side];
            // With one thread, the file writer's every 5000th line rotates.
            for (std::size_t i = 0; i < mine.microseconds.size(); ++i) {
                if (side == 0 && kind == FILE_WRITER && threads == 1 && (i + 1) % 5000 == 0)
                    rotations.push_back(mine.microseconds[i]);
                else
                    all[side].microseconds.push_back(mine.microseconds[i]);
            }
            all[side].operations += mine.operations;
            all[side].seconds += mine.seconds;
        }
    const VelkorBench::Timings& ours = all[0];
    state.counters["line_mean_us"] = ours.operations > 0 ? ours.seconds * 1e6 / static_cast<double>(ours.operations) : 0;
    state.counters["line_p999_us"] = VelkorBench::Quantile(ours.microseconds, 0.999);
    VelkorBench::Report(state, "line", ours, all[1], "base_write", "ratio_write");
    VelkorBench::Report(state, "line", ours, all[2], "base_buffered", "ratio_buffered");
    if (!rotations.empty())
        state.counters["rotation_p50_us"] = VelkorBench::Quantile(rotations, 0.50);
}
BENCHMARK(BM_LogWriterLine)
    ->ArgNames({ "writer", "threads" })
    ->ArgsProduct({ { CONSOLE, FILE_WRITER, CRI_BUFFER, QUEUE }, { 1, 5 } })
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace

BENCHMARK_MAIN();
