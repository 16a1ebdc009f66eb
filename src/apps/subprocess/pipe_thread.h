#pragma once

#include <cstdio>
#include <iosfwd>
#include <string>
#include <thread>
#include <vector>

#include "apps/subprocess/PipeOption.h"

// Copier threads between a child's pipes and strings, streams and FILEs. Each
// moves data in blocks of 2048 bytes with one buffer per thread and ends by
// itself at the end of its data; the caller gets the running thread and joins
// it, so whatever the copier wrote is complete and visible once the join
// returns. They block SIGPIPE: a child that stops reading ends the copy (the
// write fails), never the controller. Streams and FILEs are not owned and must
// outlive the copy (until the join); a stream or FILE written from a copier
// must not be used by other threads meanwhile unless it is synchronised itself.
namespace subprocess {

// Into the write end output: the whole string (moved into the thread), the
// stream until its end or bad flag, the FILE until fread returns 0. The copy
// ends early when a write fails. With close the thread owns output and closes
// it at the end.
[[nodiscard]] std::thread pipe_thread(std::string input, int output, bool close);
[[nodiscard]] std::thread pipe_thread(std::istream* input, int output, bool close);
[[nodiscard]] std::thread pipe_thread(std::FILE* input, int output, bool close);

// From the read end input into the stream or FILE (flushed after each block)
// until the pipe's end. The thread owns input and closes it at the end.
[[nodiscard]] std::thread pipe_thread(int input, std::ostream* output);
[[nodiscard]] std::thread pipe_thread(int input, std::FILE* output);

// The standard-input target of a start: a string (moved out of the target),
// istream or FILE gets a copier thread, appended to copiers, that takes output
// (returns true); a PipeOption or descriptor target gets none (false). An
// ostream is refused with std::domain_error "reading from std::ostream doesn't
// make sense".
bool setup_redirect_stream(StreamTarget& target, int output, std::vector<std::thread>& copiers);

// A standard-output or -error target of a start: an ostream or FILE gets a
// copier thread, appended to copiers, that takes input (returns true); a
// PipeOption or descriptor target gets none (false). A string or istream is
// refused with std::domain_error "expected something to output to".
bool setup_redirect_stream(int input, StreamTarget& target, std::vector<std::thread>& copiers);

} // namespace subprocess
