#pragma once

// CRI clients of a controller that a benchmark started as a process: the
// connect, retried while the controller comes up, and the time to its first
// STATUS. Header-only.

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "support/LoopbackTcp.h"

namespace VelkorBench {

// A client of 127.0.0.1:port, retried for 30 s; null when none connects.
inline std::unique_ptr<VelkorTest::LoopbackClient> ConnectTo(int port, int receiveBuffer = 0)
{
    for (int attempt = 0; attempt < 300; ++attempt) {
        try {
            return std::make_unique<VelkorTest::LoopbackClient>(port, receiveBuffer);
        } catch (const std::exception&) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    return nullptr;
}

// Seconds from connecting a new client to its first STATUS; -1 when none
// comes within 60 s. The client closes again.
inline double SecondsToStatus(int port)
{
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    const std::unique_ptr<VelkorTest::LoopbackClient> client = ConnectTo(port);
    if (!client)
        return -1.0;
    while (Clock::now() - start < std::chrono::seconds(60)) {
        const std::optional<std::string> line = client->ReadLine(std::chrono::seconds(1));
        if (line && line->find(" STATUS ") != std::string::npos)
            return std::chrono::duration<double>(Clock::now() - start).count();
        if (!line && client->ClosedByServer())
            return -1.0;
    }
    return -1.0;
}

} // namespace VelkorBench
