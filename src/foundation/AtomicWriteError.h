#pragma once

#include <string>
#include <system_error>

namespace Filesystem {

// The step of Filesystem::WriteFileAtomic that failed.
enum class AtomicWriteStep {
    CreateTemporary, // the temporary file could not be created (or given its permissions)
    WriteTemporary,  // writing, syncing or closing the temporary file failed
    ReplaceTarget,   // the temporary file could not be renamed over the target
};

// What WriteFileAtomic throws: a std::system_error (so a std::runtime_error)
// whose text names the path and the cause, and which tells the step that
// failed, so that a caller can report it in its own words.
class AtomicWriteError : public std::system_error {
public:
    AtomicWriteError(int error, AtomicWriteStep step, const std::string& what);

    AtomicWriteStep GetStep() const noexcept { return m_Step; }

private:
    AtomicWriteStep m_Step;
};

} // namespace Filesystem
