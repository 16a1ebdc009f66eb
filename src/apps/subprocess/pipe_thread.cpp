#include "apps/subprocess/pipe_thread.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <istream>
#include <ostream>
#include <pthread.h>
#include <stdexcept>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include "apps/subprocess/SubprocessError.h"
#include "apps/subprocess/pipe.h"

namespace subprocess {

namespace {

constexpr unsigned COPY_BLOCK = 2048;

// Writes all bytes, resuming after partial writes and interruptions. False
// when a write fails, e.g. EPIPE because the reader is gone.
bool write_all(int descriptor, const char* data, size_t size)
{
    while (size > 0) {
        const ssize_t written = ::write(descriptor, data, size);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        data += written;
        size -= static_cast<size_t>(written);
    }
    return true;
}

// Runs body on a detached thread that has SIGPIPE blocked, then closes owned
// (unless it is -1), also when body raises: a failing stream ends its copy
// quietly, and the child still sees the end of its input.
template <typename Body>
void start_copier(int owned, Body&& body)
{
    std::thread([owned, body = std::forward<Body>(body)]() mutable {
        sigset_t pipeSignal;
        sigemptyset(&pipeSignal);
        sigaddset(&pipeSignal, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
        try {
            body();
        } catch (...) {
        }
        if (owned != -1)
            ::close(owned);
    }).detach();
}

// Writes the blocks that read(buffer, size) delivers into output until read
// gives 0 or a write fails.
template <typename Read>
void start_input_copier(int output, bool close, Read read)
{
    start_copier(close ? output : -1, [output, read]() mutable {
        std::vector<char> buffer(COPY_BLOCK);
        size_t count;
        while ((count = read(buffer.data(), buffer.size())) > 0 && write_all(output, buffer.data(), count)) {
        }
    });
}

// Copies the read end input to sink(data, size) until its end, on a copier
// thread that reads through its own close-on-exec duplicate of input.
template <typename Sink>
void start_output_copier(int input, Sink sink)
{
    const int copy = ::fcntl(input, F_DUPFD_CLOEXEC, 0);
    if (copy < 0)
        details::throw_os_error("fcntl", errno);
    try {
        start_copier(copy, [copy, sink] {
            std::vector<char> buffer(COPY_BLOCK);
            int count;
            while ((count = details::read_retrying(copy, buffer.data(), COPY_BLOCK)) > 0)
                sink(buffer.data(), static_cast<size_t>(count));
        });
    } catch (...) {
        ::close(copy);
        throw;
    }
}

} // namespace

void pipe_thread(std::string input, int output, bool close)
{
    start_copier(close ? output : -1,
                 [input = std::move(input), output] { write_all(output, input.data(), input.size()); });
}

void pipe_thread(std::istream* input, int output, bool close)
{
    start_input_copier(output, close, [input](char* buffer, size_t size) -> size_t {
        if (input->bad())
            return 0;
        input->read(buffer, static_cast<std::streamsize>(size));
        return static_cast<size_t>(input->gcount());
    });
}

void pipe_thread(std::FILE* input, int output, bool close)
{
    start_input_copier(output, close,
                       [input](char* buffer, size_t size) { return std::fread(buffer, 1, size, input); });
}

void pipe_thread(int input, std::ostream* output)
{
    start_output_copier(input, [output](const char* data, size_t size) {
        output->write(data, static_cast<std::streamsize>(size));
        output->flush();
    });
}

void pipe_thread(int input, std::FILE* output)
{
    start_output_copier(input, [output](const char* data, size_t size) {
        std::fwrite(data, 1, size, output);
        std::fflush(output);
    });
}

bool setup_redirect_stream(StreamTarget& target, int output)
{
    if (std::holds_alternative<std::ostream*>(target))
        throw std::domain_error("reading from std::ostream doesn't make sense");
    if (output == -1)
        return false;
    if (std::string* text = std::get_if<std::string>(&target)) {
        pipe_thread(std::move(*text), output, true);
        return true;
    }
    if (std::istream** stream = std::get_if<std::istream*>(&target)) {
        pipe_thread(*stream, output, true);
        return true;
    }
    if (std::FILE** file = std::get_if<std::FILE*>(&target)) {
        pipe_thread(*file, output, true);
        return true;
    }
    return false;
}

bool setup_redirect_stream(int input, StreamTarget& target)
{
    if (std::holds_alternative<std::string>(target) || std::holds_alternative<std::istream*>(target))
        throw std::domain_error("expected something to output to");
    if (input == -1)
        return false;
    if (std::ostream** stream = std::get_if<std::ostream*>(&target))
        pipe_thread(input, *stream);
    else if (std::FILE** file = std::get_if<std::FILE*>(&target))
        pipe_thread(input, *file);
    return false;
}

} // namespace subprocess
