#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "foundation/OutputFile.h"

namespace Velkor::Logging {

// Writes a data log as a CSV text file: a header line naming the columns, then
// one line per sample, each flushed at once. The owner formats every sample
// with m_FormatString and, when m_UseDecimalComma is set, passes the line
// through ReplaceDecimalSeparator with ',' before adding it.
//
// Open, Close and AddLine are serialised by one recursive mutex, so a Close
// from another thread never meets a line being written. An owner that checks
// the open state and formats a line as one step holds GetMutex() around it.
class CSVLogger {
public:
    CSVLogger(const std::vector<std::string>& formats, const std::vector<std::string>& titles, char separator,
              bool useDecimalComma);
    ~CSVLogger();
    CSVLogger(const CSVLogger&) = delete;
    CSVLogger& operator=(const CSVLogger&) = delete;

    // The items with the separator between them; "" for an empty list.
    static std::string MakeFormatString(const std::vector<std::string>& items, char separator);

    // Opens (creates or truncates) the file, closing an open one first, and
    // writes the header line. A file that cannot be created is logged; later
    // lines are then dropped.
    void Open(const std::string& name);
    // Closes the file when it is open.
    void Close();
    // Writes the line and a newline and flushes; dropped when no file is open.
    void AddLine(const std::string& line);

    // Replaces every '.' that stands between two decimal digits with separator
    // (nothing when separator is '.'); returns line.
    static std::string& ReplaceDecimalSeparator(std::string& line, char separator);

    bool IsOpen();
    // True while the file is open and no write has failed.
    bool IsGood();
    std::recursive_mutex& GetMutex() { return m_Mutex; }
    const std::string& GetHeader() const { return m_Header; }

    bool m_UseDecimalComma;
    std::string m_FormatString;

private:
    std::string m_Header;
    OutputFile m_File; // close-on-exec
    std::recursive_mutex m_Mutex;
};

} // namespace Velkor::Logging
