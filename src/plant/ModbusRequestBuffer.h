#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace Velkor::Modbus {

// Collects one Modbus TCP request of one client from its socket without ever
// waiting: each read asks only for what the request still lacks by its
// framing, so a request that follows it stays in the socket. The framing is
// the one libmodbus applies: the 7-byte MBAP header and the function code,
// then by function code 1 to 6: 4 more bytes; 15 and 16: 5 more plus the
// byte count carried in the last of them; 22: 6; 23: 9 more plus the byte
// count in the last; any other code: nothing more.
//
// Listener thread only (one buffer per client); never allocates.
class ModbusRequestBuffer {
public:
    // The largest Modbus TCP frame.
    static constexpr std::size_t CAPACITY = 260;

    // Reads from the socket (recv with MSG_DONTWAIT; the socket itself may
    // block) what the request lacks. Returns the length of the complete
    // request, which stays in the buffer until Clear; 0 while it is
    // incomplete and the socket has nothing more; -1 with errno set when the
    // read fails (the end of the stream counts as ECONNRESET) or the request
    // would exceed CAPACITY (EMBBADDATA; the buffer is emptied).
    int ReadFrom(int socket);

    // Bytes the request still lacks by its framing; 0 once it is complete.
    std::size_t Missing() const;

    const std::uint8_t* Data() const { return m_bytes.data(); }
    std::size_t Size() const { return m_size; }
    void Clear() { m_size = 0; }

private:
    // Length of the request as far as the bytes so far tell.
    std::size_t FramedLength() const;

    std::array<std::uint8_t, CAPACITY> m_bytes{};
    std::size_t m_size = 0;
};

} // namespace Velkor::Modbus
