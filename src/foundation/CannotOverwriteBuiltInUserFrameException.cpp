/*
 * Builds the message in the constructor, so what() allocates nothing and returns a pointer into
 * the exception's own string.
 */
#include "foundation/CannotOverwriteBuiltInUserFrameException.h"

namespace Velkor {

CannotOverwriteBuiltInUserFrameException::CannotOverwriteBuiltInUserFrameException(const std::string& name)
    : m_Name(name), m_Message("Built-in reference frame \"" + name + "\" cannot be overwritten.")
{
}

const char* CannotOverwriteBuiltInUserFrameException::what() const noexcept
{
    return m_Message.c_str();
}

} // namespace Velkor
