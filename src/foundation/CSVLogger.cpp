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
    if (m_File.is_open())
        Close();

    Log::instance()->addInternal(INFO, "CSVLogger: Opening file '%s'", name);
    m_File.open(name, std::ios::out | std::ios::trunc);
    if (!m_File.is_open() || !m_File.good()) {
        Log::instance()->addInternal(ERROR, "CSVLogger: Could not open file '%s'", name);
        return;
    }
    m_File << m_Header << '\n';
    m_File.flush();
}

void CSVLogger::Close()
{
    std::lock_guard<std::recursive_mutex> lock(m_Mutex);
    if (!m_File.is_open())
        return;
    Log::addInfo("CSVLogger: Closing file");
    m_File.close();
}

void CSVLogger::AddLine(const std::string& line)
{
    std::lock_guard<std::recursive_mutex> lock(m_Mutex);
    m_File << line << '\n';
    m_File.flush();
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
    return m_File.is_open();
}

bool CSVLogger::IsGood()
{
    std::lock_guard<std::recursive_mutex> lock(m_Mutex);
    return m_File.is_open() && m_File.good();
}

} // namespace Velkor::Logging
