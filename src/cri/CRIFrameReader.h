#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <stdexcept>

namespace Velkor {

// Cuts CRI frames out of a byte stream. A frame is every byte from the "C" of
// "CRISTART" through the "D" of the first "CRIEND" after it; bytes before the
// start token are skipped without a log line, and a "CRISTART" inside a frame
// starts nothing new. The bytes skipped before a frame count against its
// length limit and its time limit: a client can neither trickle junk nor a
// frame forever.
//
// Bytes are pulled through a function that hands over what is there (the
// connection's reader: one recv into the reader's own receive buffer), so
// tests and the fuzz target feed it from memory. Bytes received after a frame
// stay in the receive buffer for the next call. Finding a frame costs time in
// its own length only: no buffer is cleared per frame. One thread at a time;
// the buffers are allocated once, at construction.
class CRIFrameReader {
public:
    using Clock = std::chrono::steady_clock;
    // The clock of the time limit (tests step their own); null: steady clock.
    using ClockFunction = Clock::time_point (*)();

    // Longest frame, both tokens included, and the size of the receive buffer.
    static constexpr std::size_t MAX_FRAME_LENGTH = 204795;
    static constexpr std::size_t BUFFER_SIZE = MAX_FRAME_LENGTH + 5;
    // Longest time from the first byte of a frame (or of the bytes skipped
    // before it) to its end token: a whole frame of MAX_FRAME_LENGTH bytes
    // needs a small fraction of it even on a slow link.
    static constexpr std::chrono::milliseconds FRAME_TIME_LIMIT { 10000 };

    // Reads one byte into c and answers like the system's read: 1, 0 at the
    // end of the stream, -1 on an error with errno set. May block.
    using ByteSource = std::function<int(char& c)>;
    // Reads up to size bytes (at least 1) into buffer and answers like the
    // system's read: the count, 0 at the end of the stream, -1 on an error
    // with errno set. May block.
    using ChunkSource = std::function<long(char* buffer, std::size_t size)>;
    // Bytes one read may bring.
    static constexpr std::size_t RECEIVE_SIZE = 65536;
    // Asked before every read and after a read that gave no byte: false ends
    // the frame at once (the connection is ending).
    using KeepReading = std::function<bool()>;

    // Thrown instead of the plain error 40 when the stream ended or was reset
    // by the client between two frames (bytes skipped before a start token
    // included): the client closed the connection in the ordinary way. Same
    // text as the plain error.
    class ClosedByClient : public std::runtime_error {
    public:
        using std::runtime_error::runtime_error;
    };

    // maxFrameLength below the length of the two tokens (14) counts as 14.
    explicit CRIFrameReader(std::size_t maxFrameLength = MAX_FRAME_LENGTH,
                            std::chrono::milliseconds frameTimeLimit = FRAME_TIME_LIMIT, ClockFunction clock = nullptr);

    // Reads until one frame is complete (true: Frame() and Length() hold it,
    // followed by zero bytes up to the end of the buffer), until the length
    // limit is reached without an end token (false: the WARN line is logged,
    // the bytes are dropped and the next call searches a start token again)
    // or until keepReading says no (false, nothing logged).
    // A read that gives no byte while keepReading still says yes, and a frame
    // not complete within the time limit, throw std::runtime_error "40 (read
    // failed at head of message), <reason>" while searching the start token
    // and "41 (read failed at body of message), <reason>" inside a frame; the
    // end of the stream while searching the start token throws ClosedByClient.
    // The time limit is tested before every read and, for bytes already
    // received, as they are taken: a frame whose bytes came in time is never
    // refused because its end was taken out of the receive buffer later.
    bool ReadFrame(const ChunkSource& read, const KeepReading& keepReading = {});
    // Between frames: when no received bytes wait, reads once, waiting as
    // long as read waits (a connection blocks in its receive, not in a poll
    // before it). True when bytes wait afterwards. False, with nothing
    // logged, when keepReading says no or the read brought nothing without
    // an end (its time-out, EAGAIN, or a signal): the caller looks at its
    // flags and waits again. The end of the stream throws ClosedByClient and
    // a failed read the error 40, as ReadFrame does while it searches a
    // start token.
    bool WaitForBytes(const ChunkSource& read, const KeepReading& keepReading = {});
    // The same with a source of single bytes.
    bool ReadFrame(const ByteSource& read, const KeepReading& keepReading = {});
    // True while bytes received for a later frame wait in the receive buffer:
    // the next ReadFrame starts with them, before waiting for the socket.
    bool HasReceivedBytes() const { return m_ReceiveBegin < m_ReceiveEnd; }

    // The last frame; valid until the next ReadFrame. The consumer may change
    // the frame's bytes in place.
    char* Frame() { return m_Buffer.get(); }
    int Length() const { return static_cast<int>(m_Length); }
    std::size_t MaxFrameLength() const { return m_MaxFrameLength; }
    std::chrono::milliseconds FrameTimeLimit() const { return m_FrameTimeLimit; }

private:
    Clock::time_point Now() const;

    std::size_t m_MaxFrameLength;
    std::size_t m_BufferSize;
    std::chrono::milliseconds m_FrameTimeLimit;
    ClockFunction m_Clock;
    std::unique_ptr<char[]> m_Buffer;
    std::size_t m_Length = 0;
    // Bytes of m_Buffer past the frame that may be non-zero.
    std::size_t m_Dirty = 0;
    std::unique_ptr<char[]> m_Receive;
    std::size_t m_ReceiveBegin = 0; // first byte not taken yet
    std::size_t m_ReceiveEnd = 0;
};

} // namespace Velkor
