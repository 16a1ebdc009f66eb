// Cost of one log entry: written through console (to /dev/null), rotating
// file (in a scratch folder) and CRI buffer, and filtered out by the level.
// The process logger keeps its own configuration; these loggers are separate.
//
// BM_LogWriterLine times each writer alone, line by line, from 1 and from 5
// threads (as the CRI readers of 5 clients log): the console writer of the
// process configuration (standard output, sent to /dev/null for the run), the
// file writer (rotating every 5000 lines; the lines that rotate are reported
// on their own) and the CRI buffer; beside them, in the same run, the floor of
// a line that reaches its file at once (one write(2) of the finished line)
// and a buffered write (fwrite into a FILE's buffer, no flush).
#include <algorithm>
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

enum WriterKind { CONSOLE, FILE_WRITER, CRI_BUFFER, ONE_WRITE, BUFFERED_WRITE };

void BM_LogWriterLine(benchmark::State& state)
{
    const auto kind = static_cast<WriterKind>(state.range(0));
    const int threads = static_cast<int>(state.range(1));
    constexpr int LinesPerThread = 20000; // four rotations from one thread
    const std::string text = "CRI-Server: Setting GSig42 to TRUE";
    ScratchFolder folder;
    std::vector<std::vector<double>> times(static_cast<std::size_t>(threads));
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
        // The floors write the finished line (time and level included) to a file of their own.
        const std::string line = "00:01:02.345\tINFO:\t" + text + "\n";
        const int raw = ::open((folder.path + "/raw.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        std::FILE* buffered = std::fopen((folder.path + "/buffered.txt").c_str(), "w");
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; ++t)
            workers.emplace_back([&, t] {
                std::vector<double>& mine = times[static_cast<std::size_t>(t)];
                mine.reserve(LinesPerThread);
                for (int i = 0; i < LinesPerThread; ++i) {
                    const auto before = std::chrono::steady_clock::now();
                    if (writer)
                        writer->Write(text, INFO);
                    else if (kind == ONE_WRITE)
                        benchmark::DoNotOptimize(::write(raw, line.data(), line.size()));
                    else
                        std::fwrite(line.data(), 1, line.size(), buffered);
                    const auto after = std::chrono::steady_clock::now();
                    mine.push_back(std::chrono::duration<double, std::micro>(after - before).count());
                }
            });
        for (std::thread& worker : workers)
            worker.join();
        std::fclose(buffered);
        ::close(raw);
    }
    std::vector<double> all;
    for (std::size_t t = 0; t < times.size(); ++t) {
        // With one thread, the file writer's every 5000th line rotates.
        for (std::size_t i = 0; i < times[t].size(); ++i) {
            if (kind == FILE_WRITER && threads == 1 && (i + 1) % 5000 == 0)
                rotations.push_back(times[t][i]);
            else
                all.push_back(times[t][i]);
        }
    }
    double sum = 0;
    for (const double value : all)
        sum += value;
    state.counters["line_mean_us"] = all.empty() ? 0 : sum / static_cast<double>(all.size());
    state.counters["line_p50_us"] = VelkorBench::Quantile(all, 0.50);
    state.counters["line_p99_us"] = VelkorBench::Quantile(all, 0.99);
    state.counters["line_p999_us"] = VelkorBench::Quantile(all, 0.999);
    if (!rotations.empty())
        state.counters["rotation_p50_us"] = VelkorBench::Quantile(rotations, 0.50);
}
BENCHMARK(BM_LogWriterLine)
    ->ArgNames({ "writer", "threads" })
    ->ArgsProduct({ { CONSOLE, FILE_WRITER, CRI_BUFFER, ONE_WRITE, BUFFERED_WRITE }, { 1, 5 } })
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace

BENCHMARK_MAIN();
