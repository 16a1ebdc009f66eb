/*
 * Builds the text in the constructor, so what() has nothing to allocate and its pointer lives with
 * the exception.
 */
#include "foundation/UserFrameNotFoundException.h"

namespace Velkor {

UserFrameNotFoundException::UserFrameNotFoundException(const std::string& name)
    : m_Name(name), m_Message("User-defined reference frame \"" + name + "\" was not found.")
{
}

const char* UserFrameNotFoundException::what() const noexcept
{
    return m_Message.c_str();
}

} // namespace Velkor
