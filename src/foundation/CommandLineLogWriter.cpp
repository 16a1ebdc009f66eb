#include "foundation/CommandLineLogWriter.h"

#include <iostream>

namespace Velkor::Logging {

CommandLineLogWriter::CommandLineLogWriter() : m_Out(&std::cout), m_Err(&std::cerr) {}

CommandLineLogWriter::CommandLineLogWriter(std::ostream& out, std::ostream& err) : m_Out(&out), m_Err(&err) {}

void CommandLineLogWriter::Write(const std::string& text, LogLevel level)
{
    std::string line = BuildLine(text, level);
    line += '\n';
    std::ostream& stream = (level == ERROR || level == FATAL) ? *m_Err : *m_Out;
    // One insertion per line, so lines of different threads do not mix.
    stream.write(line.data(), static_cast<std::streamsize>(line.size()));
    stream.flush();
}

} // namespace Velkor::Logging
