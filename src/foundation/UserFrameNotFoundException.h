#pragma once

#include <exception>
#include <string>

namespace Velkor {

// A user frame name that is neither stored nor built in.
class UserFrameNotFoundException : public std::exception {
public:
    explicit UserFrameNotFoundException(const std::string& name);

    const char* what() const noexcept override;
    const std::string& Name() const noexcept { return m_Name; }

private:
    std::string m_Name;
    std::string m_Message;
};

} // namespace Velkor
