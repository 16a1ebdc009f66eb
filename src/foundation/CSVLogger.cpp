/*
 * Joins the column titles into a header and the formats into a format string once, at
 * construction, then writes the header and each added line to one file. Methods that use m_File
 * lock m_Mutex first. It must be recursive, since Open calls Close with the lock held and an owner
 * may already hold it through GetMutex().
 */
#include "foundation/CSVLogger.h"

#include "foundation/Log.h"

namespace Velkor::Logging {

CSVLogger::CSVLogger(const std::vector<std::string>& formats, const std::vector<std::string>& titles,
                     char separator, bool useDecimalComma)
    : m_UseDecimalComma(useDecimalComma)
    , m_FormatString(MakeFormatString(formats, separator))
    , m_Header(MakeFormatString(titles, separator))
{
}

CSVLogger::~CSVLogger()
{
    Close();
}

std::string CSVLogger::MakeFormatString(const std::vector<std::string>& items, char separator)
{
    std::string joined;
    // The separator goes before each item but the first, so a and b with ';' give a;b.
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0)
            joined += separator;
        joined += items[i];
    }
    return joined;
}

void CSVLogger::Open(const std::string& name)
{
    std::lock_guard<std::recursive_mutex> lock(m_Mutex);
    if (m_File.IsOpen())
        Close();

    Log::instance()->addInternal(INFO, "CSVLogger: Opening file '%s'", name);
    if (!m_File.Open(name)) {
        Log::instance()->addInternal(ERROR, "CSVLogger: Could not open file '%s'", name);
        return;
    }
    m_File.Write(m_Header + '\n');
}

void CSVLogger::Close()
{
    std::lock_guard<std::recursive_mutex> lock(m_Mutex);
    if (!m_File.IsOpen())
        return;
    Log::addInfo("CSVLogger: Closing file");
    m_File.Close();
}

void CSVLogger::AddLine(const std::string& line)
{
    std::lock_guard<std::recursive_mutex> lock(m_Mutex);
    m_File.Write(line + '\n');
}

std::string& CSVLogger::ReplaceDecimalSeparator(std::string& line, char separator)
{
    if (separator == '.' || line.size() < 3)
        return line;
    const auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
    for (std::size_t i = 1; i + 1 < line.size(); ++i) {
        if (line[i] == '.' && isDigit(line[i - 1]) && isDigit(line[i + 1]))
            line[i] = separator;
    }
    return line;
}

bool CSVLogger::IsOpen()
{
    std::lock_guard<std::recursive_mutex> lock(m_Mutex);
    return m_File.IsOpen();
}

bool CSVLogger::IsGood()
{
    std::lock_guard<std::recursive_mutex> lock(m_Mutex);
    return m_File.IsGood();
}

} // namespace Velkor::Logging
