#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace Velkor {

// Cuts CRI frames out of a byte stream. A frame is every byte from the "C" of
// "CRISTART" through the "D" of the first "CRIEND" after it; bytes before the
// start token are skipped without a log line, and a "CRISTART" inside a frame
// starts nothing new. The bytes skipped before a frame count against its
// length limit and its time limit: a client can neither trickle junk nor a
// frame forever.
//
// Bytes are pulled one at a time through a function, so the connection's
// reader feeds it from its socket and tests or the fuzz target from memory.
// One thread at a time; the buffer is allocated once, at construction.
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
    // Asked before every read and after a read that gave no byte: false ends
    // the frame at once (the connection is ending).
    using KeepReading = std::function<bool()>;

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
    // and "41 (read failed at body of message), <reason>" inside a frame.
    bool ReadFrame(const ByteSource& read, const KeepReading& keepReading = {});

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
};

} // namespace Velkor
