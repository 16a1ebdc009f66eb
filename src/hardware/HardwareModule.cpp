#include "hardware/HardwareModule.h"

#include <utility>

namespace Velkor::Hardware {

bool HardwareModule::is_enabled() const
{
    return m_ErrorCode.load() == JointErrorCode{};
}

std::string HardwareModule::GetErrorText() const
{
    std::lock_guard lock(m_ErrorTextMutex);
    return m_ErrorText;
}

void HardwareModule::SetErrorText(std::string text)
{
    std::lock_guard lock(m_ErrorTextMutex);
    m_ErrorText.swap(text);
    // the old text is released after the lock
}

} // namespace Velkor::Hardware
