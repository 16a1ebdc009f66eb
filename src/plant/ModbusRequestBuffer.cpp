#include "plant/ModbusRequestBuffer.h"

#include <cerrno>

#include <modbus.h>
#include <sys/socket.h>

namespace Velkor::Modbus {

namespace {

constexpr std::size_t HEADER_AND_FUNCTION = 8; // MBAP header (7) and function code
constexpr std::size_t FUNCTION_OFFSET = 7;

} // namespace

std::size_t ModbusRequestBuffer::FramedLength() const
{
    if (m_size < HEADER_AND_FUNCTION)
        return HEADER_AND_FUNCTION;
    std::size_t length = HEADER_AND_FUNCTION;
    std::size_t byteCountOffset = 0; // 0: no byte count follows
    switch (m_bytes[FUNCTION_OFFSET]) {
    case 1:
    case 2:
    case 3:
    case 4:
    case 5:
    case 6:
        return length + 4;
    case 15:
    case 16:
        length += 5;
        byteCountOffset = length - 1;
        break;
    case 22:
        return length + 6;
    case 23:
        length += 9;
        byteCountOffset = length - 1;
        break;
    default:
        return length;
    }
    if (m_size < length)
        return length;
    return length + m_bytes[byteCountOffset];
}

std::size_t ModbusRequestBuffer::Missing() const
{
    const std::size_t length = FramedLength();
    return length > m_size ? length - m_size : 0;
}

int ModbusRequestBuffer::ReadFrom(int socket)
{
    for (std::size_t missing = Missing(); missing > 0; missing = Missing()) {
        if (m_size + missing > CAPACITY) {
            Clear();
            errno = EMBBADDATA;
            return -1;
        }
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
    }
    return static_cast<int>(m_size);
}

} // namespace Velkor::Modbus
