/*
 * Frames a request from the byte stream by asking the socket, at each step, only for what the
 * bytes already held show to be missing. ReadFrom loops on Missing: first for the 7 header bytes,
 * then for the rest of the frame, which FramedLength derives from the length field. Bytes stay in
 * the array between calls, so a request may arrive in several pieces.
 */
#include "plant/ModbusRequestBuffer.h"

#include <cerrno>

#include <modbus.h>
#include <sys/socket.h>

namespace Velkor::Modbus {

namespace {

constexpr std::size_t FUNCTION_OFFSET = 7;
constexpr std::size_t LENGTH_OFFSET = 4;
// The header's bytes before the unit id, which the length field does not count.
constexpr std::size_t BEFORE_UNIT = 6;

} // namespace

std::size_t ModbusRequestBuffer::LengthField() const
{
    if (m_size < HEADER_SIZE)
        return 0;
    return (static_cast<std::size_t>(m_bytes[LENGTH_OFFSET]) << 8) | m_bytes[LENGTH_OFFSET + 1];
}

std::size_t ModbusRequestBuffer::FramedLength() const
{
    if (m_size < HEADER_SIZE)
        return HEADER_SIZE;
    // A length field of 6 frames 12 bytes: 6 before the unit id, then 6 from it on.
    return BEFORE_UNIT + LengthField();
}

std::size_t ModbusRequestBuffer::Missing() const
{
    const std::size_t length = FramedLength();
    return length > m_size ? length - m_size : 0;
}

bool ModbusRequestBuffer::LengthMatchesFunction() const
{
    std::size_t length = HEADER_SIZE + 1; // and the function code
    std::size_t byteCountOffset = 0;      // 0: no byte count follows
    switch (m_bytes[FUNCTION_OFFSET]) {
    case 1:
    case 2:
    case 3:
    case 4:
    case 5:
    case 6: length += 4; break;
    case 15:
    case 16:
        // Two registers written with code 16: length is 13, the byte count sits at offset 12, and
        // its value 4 makes 17.
        length += 5;
        byteCountOffset = length - 1;
        break;
    case 22: length += 6; break;
    case 23:
        length += 9;
        byteCountOffset = length - 1;
        break;
    default: return true;
    }
    if (byteCountOffset != 0 && byteCountOffset < m_size)
        length += m_bytes[byteCountOffset];
    return length == m_size;
}

int ModbusRequestBuffer::ReadFrom(int socket)
{
    for (std::size_t missing = Missing(); missing > 0; missing = Missing()) {
        const ssize_t got = ::recv(socket, m_bytes.data() + m_size, missing, MSG_DONTWAIT);
        if (got == 0) {
            errno = ECONNRESET;
            return -1;
        }
        if (got < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
                return 0;
            return -1;
        }
        m_size += static_cast<std::size_t>(got);
        // Reads stop exactly at the header's end, so this check comes before a longer frame could
        // overrun the array.
        if (m_size == HEADER_SIZE && (LengthField() < 2 || FramedLength() > CAPACITY)) {
            Clear();
            errno = EMBBADDATA;
            return -1;
        }
    }
    return static_cast<int>(m_size);
}

} // namespace Velkor::Modbus
