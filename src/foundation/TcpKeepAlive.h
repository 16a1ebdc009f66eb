#pragma once

#include <chrono>
#include <string>

namespace Velkor::TcpKeepAlive {

// How soon a TCP peer that no longer answers (its machine gone, its cable
// pulled) is given up: after idle without traffic, probes are sent interval
// apart, and probes unanswered ones end the connection; data left
// unacknowledged for userTimeout ends it too. An idle peer that is still
// there answers the probes and keeps its connection. The defaults find a dead
// peer within 30 s whether the link carries data or not.
struct Bounds {
    std::chrono::seconds idle { 10 };
    std::chrono::seconds interval { 5 };
    int probes = 4;
    std::chrono::milliseconds userTimeout { 30000 };
};

// Sets keep-alive and the user time-out on a connected TCP socket. Returns an
// empty text when every option took, else the name of the first that failed
// with the system's reason (the connection is usable either way). Any
// thread; no allocation unless an option fails.
std::string Apply(int socket, const Bounds& bounds = Bounds {});

} // namespace Velkor::TcpKeepAlive
