#pragma once

#include <atomic>
#include <string>
#include <string_view>

namespace Velkor {

// A file the controller writes as it goes (log files, CSV recordings): opened
// close-on-exec, so no program the controller starts inherits it, and written
// with plain write() calls, so every Write reaches the kernel at once (nothing
// is buffered in the process). Every write goes to the file's end as the
// system finds it (O_APPEND), so a line another descriptor appends meanwhile
// (the crash handler's, in the log file) is never written over. A failed write
// leaves the file bad until it is opened again. Write may run on several threads at once (the system places
// each write whole at the file's end; only a write cut short, as on a full
// disk, can mix with another), as long as no other call runs meanwhile: its
// owner serialises the others. Write may block on a slow disk; it does not
// allocate.
class OutputFile {
public:
    OutputFile() = default;
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // Creates or truncates the file (mode 0666 less the umask), closing an open
    // one first. False when it cannot be opened.
    bool Open(const std::string& path);
    // Opens the file to write at its end, creating it when it does not
    // exist, closing an open one first. False when it cannot be opened.
    bool OpenToAppend(const std::string& path);
    // Open and holding nothing yet.
    bool IsEmpty() const;
    // Opened to append and its last byte is not a newline (a line cut
    // short, as by a full disk).
    bool EndsInCutLine() const;
    void Close();
    bool IsOpen() const { return m_Fd >= 0; }
    // Open and no write has failed since.
    bool IsGood() const { return m_Fd >= 0 && !m_Failed; }
    // Writes all of text; false (and the file bad) when that fails or the file
    // is not open.
    bool Write(std::string_view text);
    // Makes what was written durable (fsync); false (and the file bad) when
    // that fails or the file is not open. Blocks on the disk.
    bool Sync();

private:
    int m_Fd = -1;
    std::atomic<bool> m_Failed { false };
};

} // namespace Velkor
