#pragma once

#include <optional>
#include <string>

namespace Velkor::Cloud {

// The per-device text that names this controller to the cloud: the first
// line of "/etc/machine-id", empty when the file is missing or unreadable.
// It gives the MQTT client ID's fallback and the key of the stored cloud
// credentials. Any thread; the file is read at each call (no caching, so a
// test's replacement takes effect at once).
class DeviceIdentifier {
public:
    static std::string Get();
    // Replaces the identifier for tests; an empty optional restores the file.
    static void SetForTesting(std::optional<std::string> identifier);
};

} // namespace Velkor::Cloud
