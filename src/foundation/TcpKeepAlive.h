#pragma once

#include <chrono>

namespace Velkor {

// How a connected TCP socket finds a peer that no longer answers (a machine
// that crashed, a cable pulled): keep-alive probes once the connection has
// been quiet for `idle`, one every `interval`, and the connection fails after
// `probes` unanswered ones; data the peer has not acknowledged for
// `userTimeout` fails it as well. The defaults find a dead peer within 30 s,
// idle or not; an alive peer that merely sends nothing keeps its connection.
struct TcpKeepAliveSettings {
    std::chrono::seconds idle{10};
    std::chrono::seconds interval{5};
    int probes = 4;
    std::chrono::milliseconds userTimeout{30000};
};

// Switches keep-alive on for the socket with the settings and sets its user
// time-out. False, errno set, when an option could not be set (the others
// may be set). Any thread; never blocks, never allocates.
bool SetTcpKeepAlive(int socket, const TcpKeepAliveSettings& settings = {});

} // namespace Velkor
