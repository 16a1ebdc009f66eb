#pragma once

#include <string>

// POSIX pipes and descriptors for the process library. A descriptor is a plain
// int; -1 means that there is none. The functions hold no state and may be
// called from any thread; none of them belongs on the control cycle.
namespace subprocess {

// The two ends of one pipe. Owns its open ends: movable, not copyable; the
// destructor closes what it still holds.
class PipePair {
public:
    PipePair() = default;
    PipePair(int input, int output) : input(input), output(output) {}
    ~PipePair();
    PipePair(const PipePair&) = delete;
    PipePair& operator=(const PipePair&) = delete;
    PipePair(PipePair&& other) noexcept;
    // Closes this pair's open ends, then takes the other's; the other is left empty.
    PipePair& operator=(PipePair&& other) noexcept;

    // Closes both ends.
    void close();
    // Closes the read end only.
    void close_input();
    // Closes the write end only.
    void close_output();

    int input = -1;  // read end
    int output = -1; // write end
};

// A new pipe (read end, write end). inheritable false: both ends carry
// close-on-exec from the moment they exist; true: neither does. Raises OSError
// ("pipe") when the system refuses.
PipePair pipe_create(bool inheritable);

// Clears (true) or sets (false) close-on-exec on a descriptor. Raises
// std::invalid_argument "pipe_set_inheritable: handle is invalid" for -1 and
// OSError ("fcntl") when the flags cannot be read or written.
void pipe_set_inheritable(int descriptor, bool inheritable);

// close(); false for -1 (without a call) and when close fails.
bool pipe_close(int descriptor);

// read() and write() unchanged: bytes moved, 0 at the end, -1 on an error. Block.
int pipe_read(int descriptor, void* buffer, unsigned size);
int pipe_write(int descriptor, const void* buffer, unsigned size);

// Everything read from the descriptor until its end, in order; an interrupted
// read is repeated, any other error ends the data like the end of the pipe.
// "" for -1. Blocks until the writers are gone; the descriptor stays open.
std::string pipe_read_all(int descriptor);

// Reads the descriptor to its end on a detached thread, discarding the data,
// then closes it. Nothing for -1.
void pipe_ignore_and_close(int descriptor);

namespace details {

// read() repeated while a signal interrupts it; otherwise its result unchanged.
int read_retrying(int descriptor, void* buffer, unsigned size);

} // namespace details

} // namespace subprocess
