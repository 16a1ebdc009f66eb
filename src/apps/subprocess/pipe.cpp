/*
 * Wraps the POSIX pipe, read, write and close calls around plain int descriptors. pipe_create
 * hands both new ends to a PipePair, whose closing methods set an end back to -1, so closing twice
 * does nothing. The loops that read to the end go through read_retrying, while pipe_read and
 * pipe_write pass on the result of a single call.
 */
#include "apps/subprocess/pipe.h"

#include <cerrno>
#include <fcntl.h>
#include <stdexcept>
#include <thread>
#include <unistd.h>

#include "apps/subprocess/SubprocessError.h"
#include "foundation/ThreadName.h"

namespace subprocess {

namespace {

constexpr unsigned READ_ALL_BLOCK = 2048;
constexpr unsigned IGNORE_BLOCK = 1024;

} // namespace

PipePair::~PipePair() { close(); }

PipePair::PipePair(PipePair&& other) noexcept : input(other.input), output(other.output)
{
    // The source gives up its numbers; otherwise its destructor would close the ends this pair now
    // owns.
    other.input = -1;
    other.output = -1;
}

PipePair& PipePair::operator=(PipePair&& other) noexcept
{
    // Without this test a self-move would close the pair's own ends and lose their numbers.
    if (this != &other) {
        close();
        input = other.input;
        output = other.output;
        other.input = -1;
        other.output = -1;
    }
    return *this;
}

void PipePair::close()
{
    close_input();
    close_output();
}

void PipePair::close_input()
{
    if (input != -1) {
        pipe_close(input);
        input = -1;
    }
}

void PipePair::close_output()
{
    if (output != -1) {
        pipe_close(output);
        output = -1;
    }
}

PipePair pipe_create(bool inheritable)
{
    int ends[2];
    // Close-on-exec is set atomically, so no child spawned meanwhile on another
    // thread can inherit an end.
    if (::pipe2(ends, inheritable ? 0 : O_CLOEXEC) != 0)
        details::throw_os_error("pipe", errno);
    return PipePair(ends[0], ends[1]);
}

void pipe_set_inheritable(int descriptor, bool inheritable)
{
    if (descriptor == -1)
        throw std::invalid_argument("pipe_set_inheritable: handle is invalid");
    // F_SETFD replaces the whole flag set, so the current flags are read first and only FD_CLOEXEC
    // changes.
    const int flags = ::fcntl(descriptor, F_GETFD);
    if (flags < 0)
        details::throw_os_error("fcntl", errno);
    const int wanted = inheritable ? flags & ~FD_CLOEXEC : flags | FD_CLOEXEC;
    if (::fcntl(descriptor, F_SETFD, wanted) < 0)
        details::throw_os_error("fcntl", errno);
}

bool pipe_close(int descriptor)
{
    if (descriptor == -1)
        return false;
    return ::close(descriptor) == 0;
}

int pipe_read(int descriptor, void* buffer, unsigned size)
{
    return static_cast<int>(::read(descriptor, buffer, size));
}

int pipe_write(int descriptor, const void* buffer, unsigned size)
{
    return static_cast<int>(::write(descriptor, buffer, size));
}

std::string pipe_read_all(int descriptor)
{
    std::string result;
    if (descriptor == -1)
        return result;
    char buffer[READ_ALL_BLOCK];
    for (;;) {
        // With 5000 bytes waiting this takes at least three reads, at most 2048, 2048 and 904
        // bytes; the next one blocks until more data comes or the last write end closes, which
        // gives 0.
        const int count = details::read_retrying(descriptor, buffer, sizeof buffer);
        if (count <= 0)
            return result;
        result.append(buffer, static_cast<size_t>(count));
    }
}

namespace details {

int read_retrying(int descriptor, void* buffer, unsigned size)
{
    ssize_t result;
    do {
        result = ::read(descriptor, buffer, size);
    } while (result < 0 && errno == EINTR);
    return static_cast<int>(result);
}

} // namespace details

void pipe_ignore_and_close(int descriptor)
{
    if (descriptor == -1)
        return;
    std::thread([descriptor] {
        Velkor::SetThreadName(Velkor::ThreadNames::APP_PIPE);
        char buffer[IGNORE_BLOCK];
        // Draining keeps the writer from stalling on a full pipe or failing because its reader is
        // gone.
        while (details::read_retrying(descriptor, buffer, sizeof buffer) > 0) {
        }
        ::close(descriptor);
    }).detach();
}

} // namespace subprocess
