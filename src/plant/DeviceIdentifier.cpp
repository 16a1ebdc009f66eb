/*
 * Returns the replacement text when one is set, otherwise the first line of the machine-id file.
 * The lock covers only the replacement, so the file is read without it.
 */
#include "plant/DeviceIdentifier.h"

#include <mutex>

#include "foundation/Filesystem.h"

namespace Velkor::Cloud {

namespace {

constexpr const char* MACHINE_ID_FILE = "/etc/machine-id";
// Far above the 33 bytes of a machine-id file.
constexpr std::size_t MAX_IDENTIFIER_FILE_BYTES = 4096;

std::mutex replacementMutex;
std::optional<std::string> replacement;

} // namespace

std::string DeviceIdentifier::Get()
{
    {
        const std::lock_guard lock(replacementMutex);
        // An empty string set as replacement still counts and is returned; only an empty optional
        // leads to the file.
        if (replacement)
            return *replacement;
    }
    std::string content;
    if (Filesystem::ReadRegularFile(MACHINE_ID_FILE, content, MAX_IDENTIFIER_FILE_BYTES) != Filesystem::ReadStatus::Ok)
        return "";
    // Without a newline find gives npos, and substr then returns the whole content.
    return content.substr(0, content.find('\n'));
}

void DeviceIdentifier::SetForTesting(std::optional<std::string> identifier)
{
    const std::lock_guard lock(replacementMutex);
    replacement = std::move(identifier);
}

} // namespace Velkor::Cloud
