// The memory lock as the controller takes it, in a process of its own (the
// lock is the whole process's, and the allocator must be set up before
// another thread allocates): "memory_lock_probe locked" locks and checks
// that the program's code and a real-time thread's touched stack are locked,
// that the rest of that stack is not made resident, and that small blocks a
// thread frees among a few that stay go back once trimmed;
// "memory_lock_probe off" checks that VELKOR_MEMORY_LOCK=off locks nothing.
// Prints what failed; exit code 0 when all held, 1 when something failed,
// 2 when the system allows no lock here (or a sanitizer build).

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "foundation/RealTimeMemory.h"

namespace {

// VmRSS of this process, kB.
long ResidentKilobytes()
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0)
            return std::atol(line.c_str() + 6);
    return 0;
}

// Size, Rss and Locked (kB) and the flags of the mapping of /proc/self/smaps
// that holds address.
struct Mapping {
    long size = -1;
    long rss = -1;
    long locked = -1;
    std::string flags;
};

Mapping MappingOf(const void* address)
{
    const auto at = reinterpret_cast<std::uintptr_t>(address);
    std::ifstream smaps("/proc/self/smaps");
    Mapping mapping;
    bool inside = false;
    for (std::string line; std::getline(smaps, line);) {
        std::uintptr_t begin = 0;
        std::uintptr_t end = 0;
        char dash = 0;
        std::istringstream head(line);
        if (head >> std::hex >> begin >> dash >> end && dash == '-') {
            if (inside)
                break;
            inside = begin <= at && at < end;
            continue;
        }
        if (!inside)
            continue;
        const auto field = [&line](const char* name) {
            return line.rfind(name, 0) == 0 ? std::atol(line.c_str() + std::string(name).size()) : -1;
        };
        if (const long v = field("Size:"); v >= 0)
            mapping.size = v;
        if (const long v = field("Rss:"); v >= 0)
            mapping.rss = v;
        if (const long v = field("Locked:"); v >= 0)
            mapping.locked = v;
        if (line.rfind("VmFlags:", 0) == 0)
            mapping.flags = line;
    }
    return mapping;
}

std::string Describe(const char* what, const Mapping& m)
{
    return std::string(what) + ": size " + std::to_string(m.size) + " kB, rss " + std::to_string(m.rss) +
           " kB, locked " + std::to_string(m.locked) + " kB, " + m.flags + "\n";
}

std::string Locked()
{
    ::unsetenv("VELKOR_MEMORY_LOCK");
    if (!Velkor::LockProcessMemory())
        return "skip";
    std::string problems;
    // The program's machine code is resident whole and locked (smaps'
    // Locked shares its pages with other processes: the flag tells).
    const Mapping code = MappingOf(reinterpret_cast<const void*>(&Velkor::LockProcessMemory));
    if (code.rss != code.size || code.flags.find(" lo") == std::string::npos)
        problems += Describe("program code", code);
    // A real-time thread's touched stack is locked; the rest of its 8 MiB is not made resident.
    Mapping stack;
    std::thread([&stack] {
        Velkor::PrefaultStack();
        int here = 0;
        stack = MappingOf(&here);
    }).join();
    if (stack.locked < 256 || stack.rss > 2048 || stack.flags.find(" lo") == std::string::npos)
        problems += Describe("real-time stack", stack);
    // 64 MiB in small blocks, allocated by a thread of their own among a
    // few that stay, freed, then trimmed (as the servers do after a large
    // request): the free pages between those that stay go back.
    const long before = ResidentKilobytes();
    std::vector<std::unique_ptr<char[]>> kept;
    kept.reserve(1024);
    std::thread([&kept] {
        std::vector<std::unique_ptr<char[]>> blocks;
        blocks.reserve(1 << 20);
        for (int i = 0; i < 1 << 20; ++i) {
            blocks.emplace_back(new char[48]);
            blocks.back()[0] = 1;
            if (i % 4096 == 0)
                kept.emplace_back(new char[48]);
        }
    }).join();
    Velkor::TrimFreedMemory();
    const long after = ResidentKilobytes();
    if (after > before + 8 * 1024)
        problems += "freed memory kept: VmRSS " + std::to_string(before) + " kB before, " + std::to_string(after) +
                    " kB after\n";
    return problems;
}

std::string SwitchedOff()
{
    ::setenv("VELKOR_MEMORY_LOCK", "off", 1);
    if (Velkor::LockProcessMemory())
        return "locked though switched off\n";
    const Mapping code = MappingOf(reinterpret_cast<const void*>(&Velkor::LockProcessMemory));
    return code.locked == 0 && code.flags.find(" lo") == std::string::npos ? "" : Describe("program code", code);
}

} // namespace

int main(int argc, char** argv)
{
    Velkor::SetUpAllocator();
    const std::string_view mode = argc > 1 ? argv[1] : "";
    const std::string problems = mode == "off" ? SwitchedOff() : Locked();
    if (problems == "skip")
        return 2;
    std::fputs(problems.c_str(), stdout);
    return problems.empty() ? 0 : 1;
}
