#include "cri/CRIFrameReader.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <system_error>

#include "foundation/Log.h"

namespace Velkor {

namespace {

constexpr char START_TOKEN[] = "CRISTART";
constexpr std::size_t START_LENGTH = sizeof START_TOKEN - 1;
constexpr char END_TOKEN[] = "CRIEND";
constexpr std::size_t END_LENGTH = sizeof END_TOKEN - 1;

// Why a read gave no byte: the system's text for -1, the end of the stream for 0.
[[noreturn]] void ThrowReadFailure(const char* where, int result)
{
    const std::string reason
        = result < 0 ? std::system_category().message(errno) : std::string("connection closed by the client");
    throw std::runtime_error(std::string(where) + reason);
}

} // namespace

CRIFrameReader::CRIFrameReader(std::size_t maxFrameLength) :
    m_MaxFrameLength(std::max(maxFrameLength, START_LENGTH + END_LENGTH)),
    m_BufferSize(m_MaxFrameLength + 5),
    m_Buffer(new char[m_BufferSize]())
{
}

bool CRIFrameReader::ReadFrame(const ByteSource& read)
{
    char* const buffer = m_Buffer.get();
    std::memset(buffer, 0, m_BufferSize);
    m_Length = 0;

    // The last eight bytes read stand in the first eight bytes of the buffer.
    char c = 0;
    while (std::memcmp(buffer, START_TOKEN, START_LENGTH) != 0) {
        const int result = read(c);
        if (result != 1)
            ThrowReadFailure("40 (read failed at head of message), ", result);
        std::memmove(buffer, buffer + 1, START_LENGTH - 1);
        buffer[START_LENGTH - 1] = c;
    }

    std::size_t count = START_LENGTH;
    for (;;) {
        if (count >= m_MaxFrameLength) {
            Log::addWarn("CRI-Server: Read buffer filled without CRIEND token, skipping message");
            return false;
        }
        const int result = read(c);
        if (result != 1)
            ThrowReadFailure("41 (read failed at body of message), ", result);
        buffer[count++] = c;
        if (count >= START_LENGTH + END_LENGTH
            && std::memcmp(buffer + count - END_LENGTH, END_TOKEN, END_LENGTH) == 0) {
            m_Length = count;
            return true;
        }
    }
}

} // namespace Velkor
