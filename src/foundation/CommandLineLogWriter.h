#pragma once

#include <iosfwd>

#include "foundation/ILogWriter.h"

namespace Velkor::Logging {

// Prints every entry as one line: ERROR and FATAL on standard error, every
// other level on standard output.
class CommandLineLogWriter : public ILogWriter {
public:
    CommandLineLogWriter();
    // Writes to the given streams instead of the console (used where the
    // console must stay quiet, e.g. in benchmarks).
    CommandLineLogWriter(std::ostream& out, std::ostream& err);
    virtual ~CommandLineLogWriter() = default;

    void Write(const std::string& text, LogLevel level) override;

private:
    std::ostream* m_Out;
    std::ostream* m_Err;
};

} // namespace Velkor::Logging
