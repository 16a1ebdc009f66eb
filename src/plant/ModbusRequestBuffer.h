#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace Velkor::Modbus {

// Collects one Modbus TCP request of one client from its socket without ever
// waiting. A request is framed by its MBAP header: the 7-byte header, whose
// length field counts the unit id and the PDU, then that many bytes less the
// unit id. Each read asks only for what the request still lacks, so the
// request that follows stays in the socket, whatever this one's function
// code says.
//
// Listener thread only (one buffer per client); never allocates.
class ModbusRequestBuffer {
public:
    // The largest Modbus TCP frame.
    static constexpr std::size_t CAPACITY = 260;
    static constexpr std::size_t HEADER_SIZE = 7; // MBAP header, unit id included

    // Reads from the socket (recv with MSG_DONTWAIT; the socket itself may
    // block) what the request lacks. Returns the length of the complete
    // request, which stays in the buffer until Clear; 0 while it is
    // incomplete and the socket has nothing more; -1 with errno set when the
    // read fails (the end of the stream counts as ECONNRESET) or when the
    // header's length field frames no request: below 2 (no function code) or
    // beyond CAPACITY (EMBBADDATA; the buffer is emptied, and what follows in
    // the stream can no longer be framed).
    int ReadFrom(int socket);

    // Bytes the request still lacks; 0 once it is complete.
    std::size_t Missing() const;

    // The length field of the header read (0 before the header is whole).
    std::size_t LengthField() const;
    // For a complete request: whether its length is the one its function
    // code and data ask for (codes 1 to 6: 4 data bytes; 15 and 16: 5 plus
    // the byte count in the last of them; 22: 6; 23: 9 plus the byte count
    // in the last). Requests of other codes carry what their length says.
    bool LengthMatchesFunction() const;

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
