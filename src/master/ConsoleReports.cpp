#include "master/ConsoleReports.h"

#include <string>

#include "foundation/Log.h"
#include "foundation/SystemSupport.h"

namespace Velkor {

void PrintPlatformInfo()
{
    using Hardware::SystemSupport;
    Log::addInfo("Platform: Linux");
    Log::instance()->addInternal(Logging::INFO, "Host system type: %s",
                                 SystemSupport::SystemTypeToString(SystemSupport::GetSystemType()));
}

void PrintAvailableFeatures()
{
    Log::addInfo("Available features: APPS CAMERA_USB CLOUD GZ_COMPRESSION JPEG_COMPRESSION MODBUS ");
}

void PrintCommandLineArguments(int argc, const char* const* argv)
{
    std::string arguments;
    for (int i = 0; i < argc; ++i) {
        arguments += " \"";
        arguments += argv[i] != nullptr ? argv[i] : "";
        arguments += '"';
    }
    Log::instance()->addInternal(Logging::INFO, "Executed as: %s", arguments);
}

void PrintErrorCodes()
{
    static constexpr const char* lines[] = {
        "",
        "Error codes are a bitwise combination of:",
        "  Overtemp         0x0001",
        "  EStop            0x0002",
        "  MotorNotEnabled  0x0004",
        "  ComWatchdog      0x0008",
        "  PositionLag      0x0010",
        "  Encoder          0x0020",
        "  Overcurrent      0x0040",
        "  DriverError      0x0080",
        "  BusDead          0x0100",
        "  ModuleDead       0x0200",
        "",
    };
    for (const char* line : lines)
        Log::addInfo(line);
}

} // namespace Velkor
