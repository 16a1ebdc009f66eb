#pragma once

#include <cstdio>
#include <iosfwd>
#include <string>

#include "apps/subprocess/PipeOption.h"

// Copier threads between a child's pipes and strings, streams and FILEs. Each
// is started and detached at once, moves data in blocks of 2048 bytes with one
// buffer per thread, and ends by itself at the end of its data. They block
// SIGPIPE: a child that stops reading ends the copy (the write fails), never
// the controller. Streams and FILEs are not owned and must outlive the copy;
// a stream or FILE written from a copier must not be used by other threads
// meanwhile unless it is synchronised itself.
namespace subprocess {

// Into the write end output: the whole string (moved into the thread), the
// stream until its end or bad flag, the FILE until fread returns 0. The copy
// ends early when a write fails. With close the thread owns output and closes
// it at the end.
void pipe_thread(std::string input, int output, bool close);
void pipe_thread(std::istream* input, int output, bool close);
void pipe_thread(std::FILE* input, int output, bool close);

// From the read end input into the stream or FILE (flushed after each block)
// until the pipe's end. The thread reads through its own duplicate of input,
// so the caller keeps input and may close it at any time without cutting the
// copy short. Raises OSError ("fcntl") when the duplicate cannot be made.
void pipe_thread(int input, std::ostream* output);
void pipe_thread(int input, std::FILE* output);

// The standard-input target of a start: a string (moved out of the target),
// istream or FILE gets a copier thread that takes output (returns true); a
// PipeOption or descriptor target gets none (false). An ostream is refused
// with std::domain_error "reading from std::ostream doesn't make sense".
bool setup_redirect_stream(StreamTarget& target, int output);

// A standard-output or -error target of a start: an ostream or FILE gets a
// copier thread from input; a string or istream is refused with
// std::domain_error "expected something to output to". Always false: the
// caller keeps input.
bool setup_redirect_stream(int input, StreamTarget& target);

} // namespace subprocess
