// The persistent counters file "variableStorage.xml" read at start-up from
// untrusted bytes: an unusable file is kept as "<file>.bad" unchanged, and the
// counters then written read back to the same values without a fault.

#include <array>
#include <string>

#include "FuzzSupport.h"
#include "foundation/StateSingleton.h"

using Velkor::StateSingleton;
using Velkor::SystemVar;

namespace {

constexpr const char* TARGET = "variable_storage";

// Every stored counter: system variables 0 to 4 and 10 to 18, then the parts counters.
using Counters = std::array<int, 16>;

// The slot order gives meaning to the number in a failure message: slots 0 to 4 hold variables 0
// to 4, slots 5 to 13 hold variables 10 to 18, and 14 and 15 are the good and bad parts. "counter
// 7" is thus system variable 12.
Counters ReadCounters(const StateSingleton& state)
{
    Counters counters{};
    std::size_t n = 0;
    for (int var = 0; var <= 4; ++var)
        counters[n++] = state.GetSystemVar(static_cast<SystemVar>(var));
    for (int var = 10; var <= 18; ++var)
        counters[n++] = state.GetSystemVar(static_cast<SystemVar>(var));
    counters[n++] = state.m_PartsGood.load();
    counters[n++] = state.m_PartsBad.load();
    return counters;
}

// The folder is set after the reset, so nothing the reset does to the path can undo it.
void Start(StateSingleton& state, const std::filesystem::path& folder)
{
    state.ResetForTest();
    state.m_RootPath = folder;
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
    const VelkorFuzz::ScratchFolder& scratch = VelkorFuzz::Scratch();
    scratch.Clear();
    StateSingleton& state = StateSingleton::m_Instance;
    const std::filesystem::path file = scratch.Path() / state.m_StorageFileName;
    const std::filesystem::path bad = file.string() + ".bad";
    const std::string input(reinterpret_cast<const char*>(data), size);
    VelkorFuzz::WriteFile(file, input);

    Start(state, scratch.Path());
    state.ReadVariablesFromStorage();
    if (!state.m_StorageRead.load())
        VelkorFuzz::Fail(TARGET, "the storage is not marked as read");
    if (std::filesystem::exists(bad) && VelkorFuzz::ReadFile(bad) != input)
        VelkorFuzz::Fail(TARGET, "variableStorage.xml.bad differs from the file that was read");
    // Runs past both ends and through the gap from 5 to 9, to see that a lookup of such numbers
    // returns without a fault; the values do not matter.
    for (int var = -2; var <= 20; ++var)
        (void)state.GetSystemVar(static_cast<SystemVar>(var));
    for (int var = 0; var <= 3; ++var)
        (void)Velkor::GetHourString(state.GetSystemVar(static_cast<SystemVar>(var)));

    // What was read is written and read back unchanged.
    const Counters before = ReadCounters(state);
    state.WriteVariablesToStorage(true);
    std::error_code ec;
    // A .bad file left by the first read would make the check after the second read fail for the
    // wrong reason.
    std::filesystem::remove(bad, ec);
    // Starts over, so that the values compared below come from the written file and not from what
    // the first read left in memory.
    Start(state, scratch.Path());
    state.ReadVariablesFromStorage();
    if (std::filesystem::exists(bad))
        VelkorFuzz::Fail(TARGET, "the written file was not read completely");
    const Counters after = ReadCounters(state);
    for (std::size_t i = 0; i < before.size(); ++i) {
        if (before[i] != after[i])
            VelkorFuzz::Fail(TARGET, "counter " + std::to_string(i) + " was " + std::to_string(before[i]) +
                                         ", read back " + std::to_string(after[i]));
    }
    // The instance outlives this call, so the next input must not find these counters in it.
    state.ResetForTest();
    return 0;
}
