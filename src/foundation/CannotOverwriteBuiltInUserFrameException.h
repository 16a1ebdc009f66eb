#pragma once

#include <exception>
#include <string>

namespace Velkor {

// A copy onto "#base" or "#tool" that is not stored as a user frame.
class CannotOverwriteBuiltInUserFrameException : public std::exception {
public:
    explicit CannotOverwriteBuiltInUserFrameException(const std::string& name);

    const char* what() const noexcept override;
    const std::string& Name() const noexcept { return m_Name; }

private:
    std::string m_Name;
    std::string m_Message;
};

} // namespace Velkor
