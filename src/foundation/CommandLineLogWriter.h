#pragma once

#include <atomic>
#include <cstdio>
#include <iosfwd>
#include <string_view>

#include "foundation/ILogWriter.h"

namespace Velkor::Logging {

// Prints every entry as one line: ERROR and FATAL on standard error, every
// other level on standard output. Any thread; takes no lock of its own.
//
// On the console (or the C streams given) each line leaves with one write(2)
// of the whole line, its newline included, so it has reached the operating
// system when Write returns and lines of different threads never mix. Text
// that other code left in the C stream's buffer goes out first, so the order
// on the console stays the order of the calls. A line the console does not
// take (closed, full non-blocking pipe) is dropped; nothing is retried.
// A stream whose reader is gone (EPIPE: the program it was piped into ended)
// is written no more; PutLine says so once, for the log file.
// Write may block while the console does not read; it allocates only for a
// line longer than LINE_ROOM.
class CommandLineLogWriter : public ILogWriter {
public:
    // Standard output and standard error.
    CommandLineLogWriter();
    // The given C streams instead (each must have a file descriptor).
    CommandLineLogWriter(std::FILE* out, std::FILE* err);
    // Writes to the given C++ streams instead, one insertion and a flush per
    // line (used where the console must stay quiet, e.g. in tests).
    CommandLineLogWriter(std::ostream& out, std::ostream& err);
    virtual ~CommandLineLogWriter() = default;

    void Write(const std::string& text, LogLevel level) override;
    // A finished line (its newline included) of an entry of this level, on
    // the stream of that level, as Write does. The stream's name ("standard
    // output", "standard error") when this line found its reader gone (once
    // per stream); null otherwise.
    const char* PutLine(std::string_view line, LogLevel level);

private:
    std::FILE* m_OutFile = nullptr;
    std::FILE* m_ErrFile = nullptr;
    std::ostream* m_Out = nullptr;
    std::ostream* m_Err = nullptr;
    // Set once a write met EPIPE: the stream is written no more.
    std::atomic<bool> m_OutGone{false};
    std::atomic<bool> m_ErrGone{false};
};

} // namespace Velkor::Logging
