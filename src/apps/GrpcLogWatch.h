#pragma once

#include <functional>
#include <string_view>

namespace Velkor::Apps {

// gRPC's own log lines, taken over from its default writer so that the
// registry learns what gRPC tells nobody else: the transport writes the
// GOAWAY with which it closes the connection of a client that pings too
// often only as a DEBUG line. gRPC is therefore asked for every line; those
// at or above the level GRPC_VERBOSITY names (ERROR when unset, as gRPC's
// own default) go to standard error as before, and every line is handed to
// the listeners.
//
// Threads: lines arrive on gRPC's threads, some of which hold gRPC's locks;
// a listener runs under the watch's lock, must be short and may take only
// locks under which nothing calls into gRPC. AddListener and RemoveListener
// from any thread but a listener's; RemoveListener waits for a running call.
class GrpcLogWatch {
public:
    // Severity as gRPC gives it: 0 debug, 1 info, 2 error.
    using Listener = std::function<void(int severity, std::string_view message)>;

    // Takes over gRPC's log (once per process, before the first server or
    // channel) and adds the listener; returns its id.
    static int AddListener(Listener listener);
    static void RemoveListener(int id);

    // The peer of a transport's GOAWAY for too many pings in message, else empty.
    static std::string_view TooManyPingsPeer(std::string_view message);
};

} // namespace Velkor::Apps
