#include "foundation/CommandLineLogWriter.h"

#include <cerrno>
#include <ostream>
#include <string_view>

#include <stdio_ext.h>
#include <unistd.h>

namespace Velkor::Logging {

namespace {

// The whole line in one write(2) where the descriptor takes it at once;
// the rest after a short write or a signal. Other failures drop the line.
// False when the reader is gone (EPIPE).
bool WriteWhole(std::FILE* stream, std::string_view line)
{
    // What others left in the stream's buffer belongs before this line.
    if (__fpending(stream) > 0)
        std::fflush(stream);
    const int descriptor = fileno(stream);
    while (!line.empty()) {
        const ssize_t written = ::write(descriptor, line.data(), line.size());
        if (written > 0)
            line.remove_prefix(static_cast<std::size_t>(written));
        else if (written < 0 && errno == EPIPE)
            return false;
        else if (written == 0 || errno != EINTR)
            return true;
    }
    return true;
}

} // namespace

CommandLineLogWriter::CommandLineLogWriter() : CommandLineLogWriter(stdout, stderr) {}

CommandLineLogWriter::CommandLineLogWriter(std::FILE* out, std::FILE* err) : m_OutFile(out), m_ErrFile(err) {}

CommandLineLogWriter::CommandLineLogWriter(std::ostream& out, std::ostream& err) : m_Out(&out), m_Err(&err) {}

void CommandLineLogWriter::Write(const std::string& text, LogLevel level)
{
    char room[LINE_ROOM];
    std::string spill;
    PutLine(MakeLine(room, spill, text, level), level);
}

const char* CommandLineLogWriter::PutLine(std::string_view line, LogLevel level)
{
    const bool toError = level == ERROR || level == FATAL;
    if (m_Out != nullptr) {
        // One insertion per line, so lines of different threads do not mix.
        std::ostream& stream = toError ? *m_Err : *m_Out;
        stream.write(line.data(), static_cast<std::streamsize>(line.size()));
        stream.flush();
        return nullptr;
    }
    std::atomic<bool>& gone = toError ? m_ErrGone : m_OutGone;
    if (gone.load(std::memory_order_relaxed) || WriteWhole(toError ? m_ErrFile : m_OutFile, line))
        return nullptr;
    if (gone.exchange(true))
        return nullptr;
    return toError ? "standard error" : "standard output";
}

} // namespace Velkor::Logging
