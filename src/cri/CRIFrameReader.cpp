#include "cri/CRIFrameReader.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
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

// "CRISTART" as the eight bytes of a word, the first byte highest.
constexpr std::uint64_t START_WORD = [] {
    std::uint64_t word = 0;
    for (std::size_t i = 0; i < START_LENGTH; ++i)
        word = (word << 8) | static_cast<unsigned char>(START_TOKEN[i]);
    return word;
}();

[[noreturn]] void ThrowTooLate(const char* where, std::chrono::milliseconds limit)
{
    throw std::runtime_error(std::string(where) + "frame not complete within " + std::to_string(limit.count())
                             + " ms");
}

// Why a read gave no byte: the system's text for -1, the end of the stream for 0.
[[noreturn]] void ThrowReadFailure(const char* where, int result)
{
    if (result < 0) {
        const int error = errno;
        const std::string text = std::string(where) + std::system_category().message(error);
        // A client that closes while answers it did not read wait for it
        // resets the stream: between frames that is its ordinary end too.
        if (error == ECONNRESET && where == HEAD_FAILURE)
            throw CRIFrameReader::ClosedByClient(text);
        throw std::runtime_error(text);
    }
    const std::string text = std::string(where) + "connection closed by the client";
    if (where == HEAD_FAILURE)
        throw CRIFrameReader::ClosedByClient(text);
    throw std::runtime_error(text);
}

} // namespace

CRIFrameReader::CRIFrameReader(std::size_t maxFrameLength, std::chrono::milliseconds frameTimeLimit,
                               ClockFunction clock) :
    m_MaxFrameLength(std::max(maxFrameLength, START_LENGTH + END_LENGTH)),
    m_BufferSize(m_MaxFrameLength + 5),
    m_FrameTimeLimit(frameTimeLimit),
    m_Clock(clock),
    m_Buffer(new char[m_BufferSize]()),
    m_Receive(new char[RECEIVE_SIZE])
{
}

CRIFrameReader::Clock::time_point CRIFrameReader::Now() const
{
    return m_Clock != nullptr ? m_Clock() : Clock::now();
}

bool CRIFrameReader::ReadFrame(const ByteSource& read, const KeepReading& keepReading)
{
    const ChunkSource chunks = [&read](char* buffer, std::size_t) -> long {
        char c = 0;
        const int result = read(c);
        if (result == 1)
            buffer[0] = c;
        return result;
    };
    return ReadFrame(chunks, keepReading);
}

bool CRIFrameReader::WaitForBytes(const ChunkSource& read, const KeepReading& keepReading)
{
    if (HasReceivedBytes())
        return true;
    if (keepReading && !keepReading())
        return false;
    const long result = read(m_Receive.get(), RECEIVE_SIZE);
    if (result > 0) {
        m_ReceiveBegin = 0;
        m_ReceiveEnd = static_cast<std::size_t>(result);
        return true;
    }
    if (keepReading && !keepReading())
        return false;
    if (result < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return false;
    ThrowReadFailure(HEAD_FAILURE, static_cast<int>(result));
}

bool CRIFrameReader::ReadFrame(const ChunkSource& read, const KeepReading& keepReading)
{
    char* const buffer = m_Buffer.get();
    const char* const received = m_Receive.get();
    m_Length = 0;

    // Every byte taken in this call, skipped ones included, and when the first came.
    std::size_t total = 0;
    Clock::time_point first {};
    // When the bytes in the receive buffer arrived: bytes left from an
    // earlier call count as arriving now, as they would out of the socket.
    Clock::time_point arrived = HasReceivedBytes() ? Now() : Clock::time_point {};
    // The next byte is the first of a read whose time was tested before it.
    bool freshRead = false;
    // The bytes of the last read came after the time limit.
    bool late = false;

    // Makes bytes available: false when the frame is to be given up quietly
    // or dropped; throws when the read fails or the frame took too long.
    const auto fill = [&](const char* where) {
        if (HasReceivedBytes())
            return true;
        if (keepReading && !keepReading())
            return false;
        if (total >= m_MaxFrameLength) {
            Log::addWarn("CRI-Server: Read buffer filled without CRIEND token, skipping message");
            return false;
        }
        if (total > 0 && Now() - first > m_FrameTimeLimit)
            ThrowTooLate(where, m_FrameTimeLimit);
        const long result = read(m_Receive.get(), RECEIVE_SIZE);
        if (result <= 0) {
            if (keepReading && !keepReading())
                return false;
            ThrowReadFailure(where, static_cast<int>(result));
        }
        m_ReceiveBegin = 0;
        m_ReceiveEnd = static_cast<std::size_t>(result);
        arrived = Now();
        late = total > 0 && arrived - first > m_FrameTimeLimit;
        freshRead = true;
        return true;
    };
    // How many of the received bytes may be taken now: none once the frame
    // reached its length limit (false: dropped) or its time limit (throws).
    const auto mayTake = [&](const char* where, std::size_t wanted) -> std::size_t {
        if (total >= m_MaxFrameLength) {
            Log::addWarn("CRI-Server: Read buffer filled without CRIEND token, skipping message");
            return 0;
        }
        std::size_t allowed = std::min(wanted, m_MaxFrameLength - total);
        if (late) {
            // Only the byte whose read was tested in time.
            if (!freshRead)
                ThrowTooLate(where, m_FrameTimeLimit);
            allowed = 1;
        }
        if (total == 0)
            first = arrived;
        return allowed;
    };

    // The start token: the last eight bytes taken, newest in the low byte.
    std::uint64_t window = 0;
    while (window != START_WORD) {
        if (!fill(HEAD_FAILURE))
            return false;
        const std::size_t allowed = mayTake(HEAD_FAILURE, m_ReceiveEnd - m_ReceiveBegin);
        if (allowed == 0)
            return false;
        std::size_t taken = 0;
        while (taken < allowed && window != START_WORD)
            window = (window << 8) | static_cast<unsigned char>(received[m_ReceiveBegin + taken++]);
        m_ReceiveBegin += taken;
        total += taken;
        freshRead = false;
    }
    std::memcpy(buffer, START_TOKEN, START_LENGTH);

    std::size_t count = START_LENGTH;
    for (;;) {
        if (!fill(BODY_FAILURE))
            return false;
        const std::size_t allowed = mayTake(BODY_FAILURE, m_ReceiveEnd - m_ReceiveBegin);
        if (allowed == 0)
            return false;
        std::memcpy(buffer + count, received + m_ReceiveBegin, allowed);
        m_Dirty = std::max(m_Dirty, count + allowed);
        // The end token may begin in the bytes taken before.
        const std::size_t from = std::max(START_LENGTH, count - (END_LENGTH - 1));
        const void* end = ::memmem(buffer + from, count + allowed - from, END_TOKEN, END_LENGTH);
        const std::size_t taken = end == nullptr
            ? allowed
            : static_cast<std::size_t>(static_cast<const char*>(end) - buffer) + END_LENGTH - count;
        m_ReceiveBegin += taken;
        total += taken;
        count += taken;
        freshRead = false;
        if (end != nullptr)
            break;
    }
    // The frame is followed by zero bytes: clear only what earlier frames left.
    std::memset(buffer + count, 0, m_Dirty - count);
    m_Dirty = count;
    m_Length = count;
    return true;
}

} // namespace Velkor
