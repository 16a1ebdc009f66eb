#include "foundation/FileLogWriter.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <algorithm>
#include <iostream>
#include <vector>

#include "foundation/Version.h"

namespace Velkor::Logging {

namespace {

std::string ErrorText(int error)
{
    char buffer[256];
    // GNU strerror_r: returns the text, which need not be in buffer.
    return strerror_r(error, buffer, sizeof buffer);
}

// Why entries were lost, the limiter's code.
constexpr std::int64_t LOST_NOT_OPEN = 1;
constexpr std::int64_t LOST_BAD_STREAM = 2;
// A lost entry tries to get a working file again when this many were lost
// since the last try, or when the last try is this long ago.
constexpr std::uint32_t RETRY_EVERY = 100;
constexpr auto RETRY_AFTER = std::chrono::seconds(1);

const char* LostText(std::int64_t why)
{
    return why == LOST_NOT_OPEN ? "LOGGING ERROR: Failed to write to log file: file is not open"
                                : "LOGGING ERROR: Failed to write to log file: stream is bad";
}

std::string CTimeText(std::chrono::system_clock::time_point time)
{
    const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
    char buffer[64];
    if (ctime_r(&seconds, buffer) == nullptr)
        return "?\n";
    return buffer;
}

} // namespace

FileLogWriter::FileLogWriter() : FileLogWriter(std::string()) {}

FileLogWriter::FileLogWriter(const std::string& folder, bool held)
    : m_StartupTime(std::chrono::system_clock::now()), m_Folder(folder)
{
    if (!held)
        Start();
}

void FileLogWriter::Start()
{
    std::lock_guard lock(m_Mutex);
    if (m_Started)
        return;
    m_Started = true;
    RotateFiles();
    std::vector<std::string> held = std::move(m_HeldLines);
    m_HeldLines.clear();
    for (const std::string& line : held)
        WriteLine(line);
}

FileLogWriter::~FileLogWriter()
{
    std::lock_guard lock(m_Mutex);
    CloseFile();
}

std::string FileLogWriter::GetFileName(unsigned index) const
{
    std::vector<char> buffer(m_Pattern.size() + 10);
    std::snprintf(buffer.data(), buffer.size(), m_Pattern.c_str(), index + 1);
    std::string name = buffer.data();
    if (m_Folder.empty())
        return name;
    return m_Folder.back() == '/' ? m_Folder + name : m_Folder + "/" + name;
}

void FileLogWriter::Write(const std::string& text, LogLevel level)
{
    // The whole line, its newline included, is made before the lock is
    // taken, on the stack unless it is long: under the lock there is only
    // the one write.
    char room[LINE_ROOM];
    std::string spill;
    PutLine(MakeLine(room, spill, text, level));
}

void FileLogWriter::PutLine(std::string_view line)
{
    // The common case, a good file with room for the line: writers share the
    // lock, each takes its line's place in the file and writes the line with
    // a write of its own, which the system places whole. Threads that log at
    // once then never sleep on each other here.
    bool failed = false;
    {
        std::shared_lock shared(m_Mutex);
        if (m_Started && m_File.IsGood()) {
            const std::uint32_t place = m_LineCount.fetch_add(1, std::memory_order_relaxed);
            if (place < m_MaxLines) {
                if (m_File.Write(line)) {
                    if (place + 1 < m_MaxLines)
                        return;
                    // The file's last line: rotate now, as after any full file.
                    shared.unlock();
                    const std::lock_guard lock(m_Mutex);
                    if (m_File.IsGood() && m_LineCount.load(std::memory_order_relaxed) >= m_MaxLines)
                        RotateFiles();
                    return;
                }
                // A line that did not reach the file takes no place there.
                m_LineCount.fetch_sub(1, std::memory_order_relaxed);
                failed = true;
            }
        }
    }
    // Everything else (held lines, a file to rotate, open again or report
    // on) one thread at a time.
    const std::lock_guard lock(m_Mutex);
    if (failed) {
        NoteLost(LOST_BAD_STREAM, 1);
        return;
    }
    PutLineAlone(line);
}

void FileLogWriter::PutLines(std::string_view text, std::span<const std::size_t> ends)
{
    const std::lock_guard lock(m_Mutex);
    std::size_t begin = 0; // where the next line begins in text
    std::size_t next = 0;  // its index in ends
    while (next < ends.size()) {
        const std::uint32_t count = m_LineCount.load(std::memory_order_relaxed);
        if (m_Started && m_File.IsGood() && count < m_MaxLines) {
            // As many lines as the file has room for, in one write.
            const std::size_t lines = std::min<std::size_t>(m_MaxLines - count, ends.size() - next);
            const std::size_t end = ends[next + lines - 1];
            if (m_File.Write(text.substr(begin, end - begin)))
                m_LineCount.store(count + static_cast<std::uint32_t>(lines), std::memory_order_relaxed);
            else
                NoteLost(LOST_BAD_STREAM, static_cast<std::uint32_t>(lines));
            next += lines;
            begin = end;
            if (m_File.IsGood() && m_LineCount.load(std::memory_order_relaxed) >= m_MaxLines)
                RotateFiles();
            continue;
        }
        // Held, full or failing: one line the careful way.
        PutLineAlone(text.substr(begin, ends[next] - begin));
        begin = ends[next++];
    }
}

void FileLogWriter::PutLineAlone(std::string_view line)
{
    if (!m_Started) {
        if (m_HeldLines.size() < m_MaxLines)
            m_HeldLines.emplace_back(line);
        return;
    }
    if (m_File.IsGood() && m_LineCount.load(std::memory_order_relaxed) >= m_MaxLines)
        RotateFiles(); // full: the line belongs in the next file
    WriteLine(line);
}

void FileLogWriter::WriteLine(std::string_view line)
{
    if (!m_File.IsGood()) {
        if (!RetryDue() || !Reopen()) {
            NoteLost(m_File.IsOpen() ? LOST_BAD_STREAM : LOST_NOT_OPEN, 1);
            return;
        }
        if (m_LostCount > 0) {
            const std::string note = "Writing to the log file again; " + std::to_string(m_LostCount) +
                                     " entries could not be written to it";
            char room[LINE_ROOM];
            std::string spill;
            if (!m_File.Write(MakeLine(room, spill, note, WARN))) {
                NoteLost(LOST_BAD_STREAM, 1);
                return;
            }
            ++m_LineCount;
            m_LostCount = 0;
            std::cerr << "LOGGING: " << note << std::endl;
        }
    }

    if (!m_File.Write(line)) {
        NoteLost(LOST_BAD_STREAM, 1);
        return;
    }
    if (++m_LineCount >= m_MaxLines)
        RotateFiles();
}

bool FileLogWriter::RetryDue()
{
    const auto now = std::chrono::steady_clock::now();
    if (++m_FailedCount < RETRY_EVERY && now - m_LastRetry < RETRY_AFTER)
        return false;
    m_FailedCount = 0;
    m_LastRetry = now;
    return true;
}

bool FileLogWriter::Reopen()
{
    // The same file, written on at its end: a disk without room for a while
    // must not rotate the older files away.
    if (!m_File.OpenToAppend(GetFileName(0)))
        return false;
    if (m_File.IsEmpty()) {
        m_LineCount = 0;
        WriteHeader();
    } else if (m_File.EndsInCutLine()) {
        (void)m_File.Write("\n"); // the line the disk cut short ends here
    }
    return m_File.IsGood();
}

void FileLogWriter::NoteLost(int why, std::uint32_t entries)
{
    const auto now = LogRateLimiter::Clock::now();
    m_LostCount += entries;
    for (std::uint32_t i = 0; i < entries; ++i) {
        if (m_LostLog.Admit({0, why}, now))
            std::cerr << LostText(why) << std::endl;
    }
}

void FileLogWriter::ReportLost(const LogRateLimiter::Key* kind, std::uint64_t repeats)
{
    std::cerr << LostText(kind != nullptr ? kind->code : LOST_BAD_STREAM) << " (" << repeats
              << " more entries lost)" << std::endl;
}

void FileLogWriter::RotateFiles()
{
    if (m_NumFiles < 2)
        return;

    DeleteFile(GetFileName(m_NumFiles - 1));
    for (std::uint32_t n = m_NumFiles - 2; n >= 1; --n)
        MoveFile(GetFileName(n), GetFileName(n + 1));

    CloseFile();
    // Once log01.txt is moved away, a log01.txt there holds only what the
    // crash handler wrote meanwhile: kept, the new file goes on after it.
    if (MoveFile(GetFileName(0), GetFileName(1)))
        m_File.OpenToAppend(GetFileName(0));
    else
        m_File.Open(GetFileName(0));
    m_LineCount = 0;
    if (m_File.IsOpen())
        WriteHeader();
    else
        std::cerr << "Failed to open log file" << std::endl;
}

void FileLogWriter::WriteHeader()
{
    // ctime texts end with their own newline.
    m_File.Write("Velkor log file\nStartup time: " + CTimeText(m_StartupTime) +
                 "Current time: " + CTimeText(std::chrono::system_clock::now()) +
                 "Software version: " + Version::GetVersionMajorMinorPatch() + "\n" + std::string(79, '*') + "\n\n");
}

void FileLogWriter::ReportError(const std::string& message)
{
    m_File.Write(message + '\n');
    std::cerr << message << std::endl;
}

bool FileLogWriter::MoveFile(const std::string& from, const std::string& to)
{
    if (std::rename(from.c_str(), to.c_str()) == 0)
        return true;
    const int error = errno;
    if (error == ENOENT)
        return true;
    ReportError("LOGGING ERROR: Failed to move log file '" + from + "' to '" + to + "': " + ErrorText(error));
    return false;
}

void FileLogWriter::DeleteFile(const std::string& name)
{
    if (std::remove(name.c_str()) == 0)
        return;
    const int error = errno;
    if (error == ENOENT)
        return;
    ReportError("LOGGING ERROR: Failed to delete log file '" + name + "': " + ErrorText(error));
}

void FileLogWriter::CloseFile()
{
    m_File.Close();
}

} // namespace Velkor::Logging
