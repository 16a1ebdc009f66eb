#pragma once

#include <array>
#include <cstddef>
#include <string_view>

#include "foundation/LogLevel.h"

namespace Velkor {

// Log lines and display messages of the control cycle on their way out. The
// cycle must not wait for the logger's writers nor for the display and the
// server: it posts into a fixed ring of records (HandOverRing), and a thread
// off the cycle writes them, in posting order, with Deliver. The main loop
// delivers on every pass.
class CycleNotices {
public:
    // Records in the ring: far above what the cycle posts between two passes
    // of the main loop.
    static constexpr std::size_t CAPACITY = 64;
    // Characters of a text, the terminating zero included: a longer one is cut.
    static constexpr std::size_t TEXT_SIZE = 512;

    // Any thread; never waits, allocates nothing. A full ring loses the post
    // and counts it. The log line is formatted by printf rules from a fixed
    // format with numbers and texts (never a text from outside as format).
    static void PostLog(Logging::LogLevel level, const char* format, ...) __attribute__((format(printf, 2, 3)));
    // A message for StateSingleton::DisplayAndServerSetMessage.
    static void PostDisplayMessage(std::string_view text);
    // A message for StateSingleton::ServerSetMessage (the clients only).
    static void PostServerMessage(std::string_view text);
    // A line for standard output (a newline is added): the stream's lock is
    // shared with every thread that prints, and its write may wait for the
    // console.
    static void PostStandardOutput(std::string_view text);

    // Writes every posted line to the process logger at its level (or to
    // standard output) and every message through
    // StateSingleton::DisplayAndServerSetMessage (or ServerSetMessage), oldest
    // first; then, when posts were lost, ERROR "CycleNotices: <n> log lines or
    // messages of the control cycle lost, the hand-over was full". Any thread
    // but the cycle; waits for another deliverer, for the logger and the
    // display, and allocates.
    static void Deliver();
};

} // namespace Velkor
