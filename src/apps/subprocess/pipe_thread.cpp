#include "apps/subprocess/pipe_thread.h"

#include <cerrno>
#include <csignal>
#include <istream>
#include <ostream>
#include <pthread.h>
#include <stdexcept>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include "apps/subprocess/pipe.h"
#include "foundation/ThreadName.h"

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

// Runs body on a new thread that has SIGPIPE blocked, then closes owned
// (unless it is -1), also when body raises: a failing stream ends its copy
// quietly, and the child still sees the end of its input. When the thread
// cannot be started, owned is closed before the error passes on.
template <typename Body>
std::thread start_copier(int owned, Body&& body)
{
    try {
        return std::thread([owned, body = std::forward<Body>(body)]() mutable {
            Velkor::SetThreadName(Velkor::ThreadNames::APP_PIPE);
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
        });
    } catch (...) {
        if (owned != -1)
            ::close(owned);
        throw;
    }
}

// Writes the blocks that read(buffer, size) delivers into output until read
// gives 0 or a write fails.
template <typename Read>
std::thread start_input_copier(int output, bool close, Read read)
{
    return start_copier(close ? output : -1, [output, read]() mutable {
        std::vector<char> buffer(COPY_BLOCK);
        size_t count;
        while ((count = read(buffer.data(), buffer.size())) > 0 && write_all(output, buffer.data(), count)) {
        }
    });
}

// Copies the read end input to sink(data, size) until its end on a copier
// thread that owns input.
template <typename Sink>
std::thread start_output_copier(int input, Sink sink)
{
    return start_copier(input, [input, sink] {
        std::vector<char> buffer(COPY_BLOCK);
        int count;
        while ((count = details::read_retrying(input, buffer.data(), COPY_BLOCK)) > 0)
            sink(buffer.data(), static_cast<size_t>(count));
    });
}

} // namespace

std::thread pipe_thread(std::string input, int output, bool close)
{
    return start_copier(close ? output : -1,
                 [input = std::move(input), output] { write_all(output, input.data(), input.size()); });
}

std::thread pipe_thread(std::istream* input, int output, bool close)
{
    return start_input_copier(output, close, [input](char* buffer, size_t size) -> size_t {
        if (input->bad())
            return 0;
        input->read(buffer, static_cast<std::streamsize>(size));
        return static_cast<size_t>(input->gcount());
    });
}

std::thread pipe_thread(std::FILE* input, int output, bool close)
{
    return start_input_copier(output, close,
                       [input](char* buffer, size_t size) { return std::fread(buffer, 1, size, input); });
}

std::thread pipe_thread(int input, std::ostream* output)
{
    return start_output_copier(input, [output](const char* data, size_t size) {
        output->write(data, static_cast<std::streamsize>(size));
        output->flush();
    });
}

std::thread pipe_thread(int input, std::FILE* output)
{
    return start_output_copier(input, [output](const char* data, size_t size) {
        std::fwrite(data, 1, size, output);
        std::fflush(output);
    });
}

bool setup_redirect_stream(StreamTarget& target, int output, std::vector<std::thread>& copiers)
{
    if (std::holds_alternative<std::ostream*>(target))
        throw std::domain_error("reading from std::ostream doesn't make sense");
    if (output == -1)
        return false;
    copiers.reserve(copiers.size() + 1); // no allocation failure once the thread runs
    if (std::string* text = std::get_if<std::string>(&target)) {
        copiers.push_back(pipe_thread(std::move(*text), output, true));
        return true;
    }
    if (std::istream** stream = std::get_if<std::istream*>(&target)) {
        copiers.push_back(pipe_thread(*stream, output, true));
        return true;
    }
    if (std::FILE** file = std::get_if<std::FILE*>(&target)) {
        copiers.push_back(pipe_thread(*file, output, true));
        return true;
    }
    return false;
}

bool setup_redirect_stream(int input, StreamTarget& target, std::vector<std::thread>& copiers)
{
    if (std::holds_alternative<std::string>(target) || std::holds_alternative<std::istream*>(target))
        throw std::domain_error("expected something to output to");
    if (input == -1)
        return false;
    copiers.reserve(copiers.size() + 1);
    if (std::ostream** stream = std::get_if<std::ostream*>(&target)) {
        copiers.push_back(pipe_thread(input, *stream));
        return true;
    }
    if (std::FILE** file = std::get_if<std::FILE*>(&target)) {
        copiers.push_back(pipe_thread(input, *file));
        return true;
    }
    return false;
}

} // namespace subprocess
