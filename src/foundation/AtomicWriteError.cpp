/*
 * Hands error to std::system_error as an errno value, through the generic category.
 */
#include "foundation/AtomicWriteError.h"

namespace Filesystem {

AtomicWriteError::AtomicWriteError(int error, AtomicWriteStep step, const std::string& what)
    : std::system_error(error, std::generic_category(), what), m_Step(step)
{
}

} // namespace Filesystem
