// Helper for the logger tests: a fresh process that starts the file log of
// its working directory (the files rotate) first thing in main. The tests
// start it in a temporary directory and read back its output and files.
//
//   foundation_log_helper levels           one entry per level, then the CRI
//                                          buffer's entries into cri.txt
//   foundation_log_helper entries <n>      n INFO entries "entry <i>"
//   foundation_log_helper log-at-exit      an entry from a static destructor that
//                                          runs after main has returned
//   foundation_log_helper fatal-abort      an INFO entry, a FATAL entry, then abort()
//   foundation_log_helper held [start]     an entry before the file log starts;
//                                          with start, then the start and a
//                                          second entry
//   foundation_log_helper write-limited <path> <limit> <size>
//                                          atomic write of <size> bytes with the
//                                          file size limited to <limit> bytes
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <sys/resource.h>

#include "foundation/CriLogWriter.h"
#include "foundation/Filesystem.h"
#include "foundation/Log.h"

using namespace Velkor;

namespace {

// Built before anything else of the program and destroyed after main: its
// destructor logs like a late static destructor or a detached thread would.
struct LogsAtExit {
    bool enabled = false;
    ~LogsAtExit()
    {
        if (enabled)
            Log::addInfo("logged at exit");
    }
} s_LogsAtExit;

int Levels()
{
    Log* log = Log::instance();
    Log::addDebug("debug entry");
    log->addInternal(Logging::APP_INFO, std::string("app info entry"));
    log->addInternal(Logging::APP_ERROR, std::string("app error entry"));
    Log::addInfo("Shutdown complete");
    Log::addWarn("warn entry");
    Log::addError("error entry");
    Log::addFatal("fatal entry");

    std::ofstream cri("cri.txt");
    std::chrono::steady_clock::time_point stamp;
    Logging::LogLevel level{};
    std::string text;
    while (log->GetCriLogWriter()->FetchEntry(stamp, level, text))
        cri << Logging::LogLevelToString(level) << '\t' << text << '\n';
    return 0;
}

int Entries(int count)
{
    for (int i = 1; i <= count; ++i)
        Log::instance()->addInternal(Logging::INFO, "entry %d", i);
    return 0;
}

int WriteLimited(const std::string& path, long limit, long size)
{
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit rl{};
    rl.rlim_cur = static_cast<rlim_t>(limit);
    rl.rlim_max = RLIM_INFINITY;
    if (setrlimit(RLIMIT_FSIZE, &rl) != 0) {
        std::perror("setrlimit");
        return 2;
    }
    try {
        Filesystem::WriteFileAtomic(path, std::string(static_cast<std::size_t>(size), 'x'));
        std::printf("written\n");
    } catch (const std::exception& e) {
        std::printf("failed: %s\n", e.what());
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "held") {
        Log::addInfo("held entry");
        if (argc > 2 && std::string(argv[2]) == "start") {
            Log::instance()->StartFileLog();
            Log::addInfo("started entry");
        }
        return 0;
    }
    Log::instance()->StartFileLog();
    if (mode == "levels")
        return Levels();
    if (mode == "entries" && argc > 2)
        return Entries(std::atoi(argv[2]));
    if (mode == "log-at-exit") {
        s_LogsAtExit.enabled = true;
        Log::addInfo("main ends");
        return 0;
    }
    if (mode == "fatal-abort") {
        Log::addInfo("before the fatal entry");
        Log::addFatal("fatal entry");
        std::abort();
    }
    if (mode == "write-limited" && argc > 4)
        return WriteLimited(argv[2], std::atol(argv[3]), std::atol(argv[4]));
    std::fprintf(stderr, "usage: %s levels | entries <n> | log-at-exit | fatal-abort | held [start] | write-limited <path> <limit> <size>\n", argv[0]);
    return 2;
}
