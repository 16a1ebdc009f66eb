/*
 * Finds out what kind of machine the process runs on and how warm its processor is. Both queries
 * start from one shared set of sources, two file paths and a uname function, which SetSources can
 * replace. Detection searches the issue text first and the kernel release second, then stores the
 * result in an atomic that GetSystemType returns without I/O once it holds a known type. The
 * temperature is read and converted in GetCPUTemperature, and RefreshCPUTemperature puts it into a
 * second atomic for readers that must not wait for the file.
 */
#include "foundation/SystemSupport.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <system_error>

#include <sys/utsname.h>
#include <unistd.h>

#include "foundation/Filesystem.h"
#include "foundation/Log.h"

namespace Velkor::Hardware {

std::atomic<SystemSupport::SystemType> SystemSupport::boardType{SystemSupport::Unknown};
std::atomic<double> SystemSupport::cachedCPUTemperature{0.0};

namespace {

struct Sources {
    std::string issuePath = SystemSupport::ISSUE_PATH;
    std::string temperaturePath = SystemSupport::TEMPERATURE_PATH;
    SystemSupport::UnameFunction uname = &::uname;
};

// Built on first use, so that static initialisers elsewhere may ask as well.
Sources& GetSources()
{
    static Sources sources;
    return sources;
}

// Reads at most limit bytes from the beginning of a file into buffer and
// terminates them with a NUL (buffer holds limit + 1 bytes). Returns the number
// of bytes read; 0 when the file cannot be opened or read.
std::size_t ReadBeginning(const std::string& path, char* buffer, std::size_t limit)
{
    buffer[0] = '\0';
    Filesystem::ReadStatus status = Filesystem::ReadStatus::Ok;
    const int fd = Filesystem::OpenRegularFile(path, status);
    if (fd < 0)
        return 0;
    // read may deliver less than asked for, so the loop goes on until the limit, the end of the
    // file or an error; bytes that arrived before an error still count.
    std::size_t total = 0;
    while (total < limit) {
        const ssize_t n = ::read(fd, buffer + total, limit - total);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        total += static_cast<std::size_t>(n);
    }
    ::close(fd);
    buffer[total] = '\0';
    return total;
}

} // namespace

SystemSupport::SystemType SystemSupport::GetSystemType()
{
    const SystemType cached = boardType.load();
    if (cached != Unknown)
        return cached;
    return DetectBoardType();
}

SystemSupport::SystemType SystemSupport::DetectBoardType()
{
    SystemType type = Unknown;

    char issue[ISSUE_READ_LIMIT + 1];
    const std::size_t length = ReadBeginning(GetSources().issuePath, issue, ISSUE_READ_LIMIT);
    if (length > 0) {
        // The text may hold NUL bytes of its own: search all that was read.
        const std::string_view text(issue, length);
        // Raspbian is looked for first and wins when the text names both.
        if (text.find("Raspbian") != std::string_view::npos)
            type = Raspberry;
        else if (text.find("Phytec") != std::string_view::npos)
            type = Phytec;
    }

    struct utsname system {};
    // Cleared so that a replaced uname that fails without setting errno does not report an older
    // error.
    errno = 0;
    if (GetSources().uname(&system) == 0) {
        // strnlen keeps the view inside the array even when release has no terminating NUL.
        const std::string_view release(system.release, strnlen(system.release, sizeof(system.release)));
        if (release.find("WSL") != std::string_view::npos)
            type = WSL;
    } else {
        const std::string reason = std::error_code(errno, std::generic_category()).message();
        Log::instance()->addInternal(
            Logging::ERROR,
            "Failed to get system info (uname), host system type may not be recognized correctly: %s", reason);
    }

    boardType.store(type);
    return type;
}

std::string SystemSupport::SystemTypeToString(SystemType type)
{
    switch (type) {
    case Phytec: return "Phytec";
    case Raspberry: return "Raspberry";
    case Windows: return "Windows";
    case WSL: return "WSL";
    default: break;
    }
    return "unknown";
}

double SystemSupport::GetCPUTemperature()
{
    char text[TEMPERATURE_READ_LIMIT + 1];
    if (ReadBeginning(GetSources().temperaturePath, text, TEMPERATURE_READ_LIMIT) == 0)
        return 0.0;
    char* end = nullptr;
    const double milliDegrees = std::strtod(text, &end);
    // Without a number at the start, end stays at text; strtod also accepts "nan" and "inf", which
    // isfinite turns away. A text of "48250" gives 48.25.
    if (end == text || !std::isfinite(milliDegrees))
        return 0.0;
    return milliDegrees / 1000.0;
}

void SystemSupport::RefreshCPUTemperature() { cachedCPUTemperature.store(GetCPUTemperature()); }

double SystemSupport::CachedCPUTemperature() { return cachedCPUTemperature.load(); }

void SystemSupport::SetSources(std::string issuePath, std::string temperaturePath, UnameFunction unameFunction)
{
    // A known board type already cached stays in use until DetectBoardType runs again.
    Sources& sources = GetSources();
    sources.issuePath = std::move(issuePath);
    sources.temperaturePath = std::move(temperaturePath);
    sources.uname = unameFunction != nullptr ? unameFunction : &::uname;
}

void SystemSupport::ResetSources()
{
    SetSources(ISSUE_PATH, TEMPERATURE_PATH, &::uname);
}

} // namespace Velkor::Hardware
