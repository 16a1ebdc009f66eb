/*
 * Builds and changes CAN frames behind one length check. Both constructors end in the pointer
 * version, which validates before it copies, and the setters check before they write, so a refused
 * length leaves the frame unchanged.
 */
#include "hardware/CanMessage.h"

#include <algorithm>
#include <stdexcept>

namespace Velkor::Hardware {

namespace {

// The wide signed parameter holds both int and unsigned lengths unchanged: -1 stays negative and
// 4294967295u stays above 8, so both throw.
void CheckLength(long long length)
{
    if (length < 0 || length > static_cast<long long>(CanMessage::MAX_LENGTH))
        throw std::out_of_range("invalid CAN message length");
}

} // namespace

CanMessage::CanMessage(CanId id, unsigned length, const Data& data, time_point time)
    : CanMessage(id, length, data.data(), time)
{
}

CanMessage::CanMessage(CanId id, unsigned length, const std::uint8_t* data, time_point time)
    : m_Id(id), m_Time(time)
{
    CheckLength(length);
    if (length > 0 && data == nullptr)
        throw std::invalid_argument("CAN message data missing");
    std::copy_n(data, length, m_Data.begin());
    m_Length = length;
}

void CanMessage::SetLength(int length)
{
    // Raising the length exposes whatever the stored bytes already hold.
    CheckLength(length);
    m_Length = static_cast<unsigned>(length);
}

void CanMessage::SetData(int length, std::uint8_t b0, std::uint8_t b1, std::uint8_t b2, std::uint8_t b3,
                         std::uint8_t b4, std::uint8_t b5, std::uint8_t b6, std::uint8_t b7)
{
    CheckLength(length);
    m_Data = {b0, b1, b2, b3, b4, b5, b6, b7};
    m_Length = static_cast<unsigned>(length);
}

std::chrono::nanoseconds CanMessage::GetDurationSince() const
{
    return Clock::now() - m_Time;
}

} // namespace Velkor::Hardware
