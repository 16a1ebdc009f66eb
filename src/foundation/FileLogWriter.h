#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/ILogWriter.h"
#include "foundation/LogRateLimiter.h"
#include "foundation/OutputFile.h"

namespace Velkor::Logging {

// Appends every entry to log01.txt and keeps the four previous files as
// log02.txt … log05.txt (log05.txt the oldest). Rotates once when it starts
// and whenever the current file holds 5000 entry lines.
//
// A held writer touches no file until Start: it keeps the lines of its first
// 5000 entries in memory (later ones are dropped) and writes them into the
// fresh log01.txt when it starts. The process logger holds its file writer
// until the controller starts, so a run that only prints the help or the
// version leaves the log files alone.
//
// An entry that cannot reach the file (no room on the disk, no file) is
// lost; the first loss is said on standard error, later ones are counted and
// the count is said at most once a minute. Every 100th lost entry, and the
// first one a second or more after the last try, opens log01.txt again to
// write at its end; once a line reaches it again, a line in the file and on
// standard error says how many entries were lost.
class FileLogWriter : public ILogWriter {
public:
    // Log files in the working directory; started at once.
    FileLogWriter();
    // Log files in the given folder (an empty folder means the working
    // directory); started at once unless held.
    explicit FileLogWriter(const std::string& folder, bool held = false);
    FileLogWriter(const FileLogWriter&) = delete;
    FileLogWriter& operator=(const FileLogWriter&) = delete;

    void Write(const std::string& text, LogLevel level) override;
    // A finished line (its newline included) into the log, as Write does.
    void PutLine(std::string_view line);
    // Finished lines one after the other in text, line n ending before
    // ends[n] (its newline included; ends ascending): as PutLine for each, in
    // as few writes as the rotation allows.
    void PutLines(std::string_view text, std::span<const std::size_t> ends);
    virtual ~FileLogWriter();

    // Rotates the files and writes the held lines into the new log01.txt;
    // nothing when started already. Any thread.
    void Start();

    // The name of file index (0 → log01.txt), inside the folder when one is set.
    std::string GetFileName(unsigned index) const;

private:
    // One finished line (its newline included) into the current file, with
    // the retry and rotation rules; the lock is held alone.
    void WriteLine(std::string_view line);
    // A line that is held, or meets a full or failing file; the lock held alone.
    void PutLineAlone(std::string_view line);
    void RotateFiles();
    void WriteHeader();
    // Rename with an error report; true when it moved the file or there was
    // none to move.
    bool MoveFile(const std::string& from, const std::string& to);
    void DeleteFile(const std::string& name);
    void CloseFile();
    void ReportError(const std::string& message);
    // Entries that did not reach the file: said once, then counted.
    void NoteLost(int why, std::uint32_t entries);
    // After a loss, whether this entry tries to get a working file again.
    bool RetryDue();
    // Opens log01.txt again to write at its end; true when it is good.
    bool Reopen();
    static void ReportLost(const LogRateLimiter::Key* kind, std::uint64_t repeats);

    std::string m_Pattern = "log%02d.txt";
    std::uint32_t m_NumFiles = 5;
    std::uint32_t m_MaxLines = 5000;
    // Lines in the current file: taken (one place per line) under the shared
    // lock, reset under the lock held alone.
    std::atomic<std::uint32_t> m_LineCount { 0 };
    OutputFile m_File;
    // Shared by the writes into a good file with room; held alone for all
    // else (start, held lines, rotation, failures, opening again).
    std::shared_mutex m_Mutex;
    std::chrono::system_clock::time_point m_StartupTime;
    std::string m_Folder;
    // Entries lost since the last try to get a working file again, and since
    // the file last worked.
    std::uint32_t m_FailedCount = 0;
    std::uint64_t m_LostCount = 0;
    std::chrono::steady_clock::time_point m_LastRetry{};
    LogRateLimiter m_LostLog{&FileLogWriter::ReportLost, 4, std::chrono::minutes(1)};
    bool m_Started = false;
    std::vector<std::string> m_HeldLines; // until Start, at most m_MaxLines
};

} // namespace Velkor::Logging
