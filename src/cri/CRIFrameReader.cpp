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
constexpr char HEAD_FAILURE[] = "40 (read failed at head of message), ";
constexpr char BODY_FAILURE[] = "41 (read failed at body of message), ";

// Why a read gave no byte: the system's text for -1, the end of the stream for 0.
[[noreturn]] void ThrowReadFailure(const char* where, int result)
{
    const std::string reason
        = result < 0 ? std::system_category().message(errno) : std::string("connection closed by the client");
    throw std::runtime_error(std::string(where) + reason);
}

} // namespace

CRIFrameReader::CRIFrameReader(std::size_t maxFrameLength, std::chrono::milliseconds frameTimeLimit,
                               ClockFunction clock) :
    m_MaxFrameLength(std::max(maxFrameLength, START_LENGTH + END_LENGTH)),
    m_BufferSize(m_MaxFrameLength + 5),
    m_FrameTimeLimit(frameTimeLimit),
    m_Clock(clock),
    m_Buffer(new char[m_BufferSize]())
{
}

CRIFrameReader::Clock::time_point CRIFrameReader::Now() const
{
    return m_Clock != nullptr ? m_Clock() : Clock::now();
}

bool CRIFrameReader::ReadFrame(const ByteSource& read, const KeepReading& keepReading)
{
    char* const buffer = m_Buffer.get();
    std::memset(buffer, 0, m_BufferSize);
    m_Length = 0;

    // Every byte read in this call, skipped ones included, and when the first came.
    std::size_t total = 0;
    Clock::time_point first {};
    // Before each read: false when the frame is to be given up quietly or
    // dropped; throws when it took too long.
    const auto mayRead = [&](const char* where) {
        if (keepReading && !keepReading())
            return false;
        if (total >= m_MaxFrameLength) {
            Log::addWarn("CRI-Server: Read buffer filled without CRIEND token, skipping message");
            return false;
        }
        if (total > 0 && Now() - first > m_FrameTimeLimit)
            throw std::runtime_error(std::string(where) + "frame not complete within "
                                     + std::to_string(m_FrameTimeLimit.count()) + " ms");
        return true;
    };
    // One byte into c; false when the connection is ending; throws on a failed read.
    const auto readOne = [&](const char* where, char& c) {
        const int result = read(c);
        if (result == 1) {
            if (total++ == 0)
                first = Now();
            return true;
        }
        if (keepReading && !keepReading())
            return false;
        ThrowReadFailure(where, result);
    };

    // The last eight bytes read stand in the first eight bytes of the buffer.
    char c = 0;
    while (std::memcmp(buffer, START_TOKEN, START_LENGTH) != 0) {
        if (!mayRead(HEAD_FAILURE) || !readOne(HEAD_FAILURE, c))
            return false;
        std::memmove(buffer, buffer + 1, START_LENGTH - 1);
        buffer[START_LENGTH - 1] = c;
    }

    std::size_t count = START_LENGTH;
    for (;;) {
        if (!mayRead(BODY_FAILURE) || !readOne(BODY_FAILURE, c))
            return false;
        buffer[count++] = c;
        if (count >= START_LENGTH + END_LENGTH
            && std::memcmp(buffer + count - END_LENGTH, END_TOKEN, END_LENGTH) == 0) {
            m_Length = count;
            return true;
        }
    }
}

} // namespace Velkor
