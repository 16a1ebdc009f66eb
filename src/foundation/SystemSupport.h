#pragma once

#include <atomic>
#include <cstddef>
#include <string>

struct utsname;

namespace Velkor::Hardware {

// Facts about the computer the controller runs on: the kind of board or host
// system (detected from the issue text and the kernel release, then cached) and
// the processor temperature.
class SystemSupport {
public:
    enum SystemType : int {
        Phytec = 0,
        Raspberry = 1,
        Windows = 2, // never detected
        WSL = 3,
        Unknown = 4, // nothing detected (yet)
    };

    using UnameFunction = int (*)(struct utsname*);

    // The cached board type; Unknown until a detection has matched.
    static std::atomic<SystemType> boardType;
    static std::atomic<double> cachedCPUTemperature;

    // The cached type; detects first while it is Unknown, so a board that
    // matches nothing is detected again at every call.
    static SystemType GetSystemType();
    // Detects the board type from the issue file and the kernel release ("WSL"
    // in the release wins) and caches it.
    static SystemType DetectBoardType();
    static std::string SystemTypeToString(SystemType type);
    // Degrees Celsius from the thermal zone file; 0 when unavailable.
    static double GetCPUTemperature();
    // The main loop reads the temperature into a cache each pass
    // (RefreshCPUTemperature, may block on the file); the control cycle takes
    // the cached value (CachedCPUTemperature: lock-free, no I/O). 0 until the
    // first refresh.
    static void RefreshCPUTemperature();
    static double CachedCPUTemperature();

    // Where the board facts come from: "/etc/issue", the first thermal zone and
    // uname(2) unless replaced. Set them before other threads use this class;
    // ResetSources restores the real ones.
    static void SetSources(std::string issuePath, std::string temperaturePath, UnameFunction unameFunction);
    static void ResetSources();

    static constexpr const char* ISSUE_PATH = "/etc/issue";
    static constexpr const char* TEMPERATURE_PATH = "/sys/class/thermal/thermal_zone0/temp";
    static constexpr std::size_t ISSUE_READ_LIMIT = 1024;
    static constexpr std::size_t TEMPERATURE_READ_LIMIT = 16;
};

} // namespace Velkor::Hardware
