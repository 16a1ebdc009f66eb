#include "cri/CRIFrameReader.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/LogCapture.h"
#include "support/ThrownText.h"

using Velkor::CRIFrameReader;
using VelkorTest::LogCapture;
using VelkorTest::ThrownText;

namespace {

const std::string OVERFLOW_WARNING = "CRI-Server: Read buffer filled without CRIEND token, skipping message";

// Hands out the bytes of a text, then the end of the stream (or an error).
class ByteFeed {
public:
    explicit ByteFeed(std::string bytes, int endResult = 0, int endErrno = 0) :
        m_Bytes(std::move(bytes)), m_EndResult(endResult), m_EndErrno(endErrno)
    {
    }

    CRIFrameReader::ByteSource Source()
    {
        return [this](char& c) {
            if (m_Position == m_Bytes.size()) {
                errno = m_EndErrno;
                return m_EndResult;
            }
            c = m_Bytes[m_Position++];
            return 1;
        };
    }
    std::size_t Position() const { return m_Position; }

private:
    std::string m_Bytes;
    std::size_t m_Position = 0;
    int m_EndResult;
    int m_EndErrno;
};

// Every frame the reader finds before the stream ends.
std::vector<std::string> Frames(CRIFrameReader& reader, const std::string& bytes)
{
    ByteFeed feed(bytes);
    const CRIFrameReader::ByteSource source = feed.Source();
    std::vector<std::string> frames;
    try {
        for (;;)
            if (reader.ReadFrame(source))
                frames.emplace_back(reader.Frame(), static_cast<std::size_t>(reader.Length()));
    } catch (const std::runtime_error&) {
        // end of the bytes
    }
    return frames;
}

std::vector<std::string> Frames(const std::string& bytes)
{
    CRIFrameReader reader;
    return Frames(reader, bytes);
}

} // namespace

TEST(CRIFrameReader, BytesBeforeTheStartTokenAreSkippedSilently)
{
    LogCapture log;
    CRIFrameReader reader;
    ByteFeed feed("xy\r\nCRISTART 4 CMD Reset CRIEND");
    ASSERT_TRUE(reader.ReadFrame(feed.Source()));
    EXPECT_EQ(27, reader.Length());
    EXPECT_EQ("CRISTART 4 CMD Reset CRIEND", std::string(reader.Frame()));
    EXPECT_TRUE(log.Take().empty());
}

TEST(CRIFrameReader, FrameEndsAtTheFirstEndTokenAfterTheStart)
{
    struct Case {
        std::string bytes;
        std::vector<std::string> frames;
    };
    const std::vector<Case> cases = {
        // a start token inside a frame starts nothing new
        { "CRISTART 1 CMD a CRISTART 2 CMD b CRIEND", { "CRISTART 1 CMD a CRISTART 2 CMD b CRIEND" } },
        // the end token needs no blank before it
        { "CRISTART 5 VAR aCRIEND", { "CRISTART 5 VAR aCRIEND" } },
        { "CRISTARTCRIEND", { "CRISTARTCRIEND" } },
        // the first end token ends it; what follows is noise before the next start
        { "CRISTART 1 a CRIEND CRIEND\nCRISTART 2 b CRIEND\n", { "CRISTART 1 a CRIEND", "CRISTART 2 b CRIEND" } },
        // a start token that begins inside a broken one is still found
        { "CRISCRISTART 3 CRIEND", { "CRISTART 3 CRIEND" } },
        { "CRICRISTARCRISTART 3 CRIEND", { "CRISTART 3 CRIEND" } },
        // tokens are case-sensitive; the end token cannot overlap the start token
        { "cristart 1 CRIEND", {} },
        { "CRISTART 1 criend", {} },
        { "CRIEND CRISTART", {} },
        { "", {} },
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.frames, Frames(c.bytes)) << c.bytes;
}

TEST(CRIFrameReader, FrameIsFollowedByZeroBytesAfterALongerOne)
{
    CRIFrameReader reader;
    ByteFeed feed("CRISTART 1 a long frame with many words CRIEND CRISTART 2 b CRIEND");
    const CRIFrameReader::ByteSource source = feed.Source();
    ASSERT_TRUE(reader.ReadFrame(source));
    ASSERT_TRUE(reader.ReadFrame(source));
    EXPECT_EQ("CRISTART 2 b CRIEND", std::string(reader.Frame()));
    for (std::size_t i = static_cast<std::size_t>(reader.Length()); i < CRIFrameReader::BUFFER_SIZE; ++i)
        ASSERT_EQ('\0', reader.Frame()[i]) << "byte " << i;
}

TEST(CRIFrameReader, LongestFrameIsDeliveredOneByteMoreIsSkipped)
{
    const std::size_t longest = CRIFrameReader::MAX_FRAME_LENGTH;
    const std::string fitting = "CRISTART 1 " + std::string(longest - 18, 'x') + " CRIEND";
    ASSERT_EQ(longest, fitting.size());
    const std::string tooLong = "CRISTART 2 " + std::string(longest - 17, 'y') + " CRIEND";

    LogCapture log;
    CRIFrameReader reader;
    const std::vector<std::string> frames = Frames(reader, fitting + tooLong + "\nCRISTART 3 CMD Reset CRIEND");
    ASSERT_EQ(2u, frames.size());
    EXPECT_EQ(fitting, frames[0]);
    EXPECT_EQ("CRISTART 3 CMD Reset CRIEND", frames[1]);
    const std::vector<LogCapture::Entry> entries = log.Take();
    EXPECT_EQ(1, LogCapture::Count(entries, Velkor::Logging::WARN, OVERFLOW_WARNING));
    EXPECT_EQ(1u, entries.size());
}

TEST(CRIFrameReader, SkippedFrameLeavesTheRestOfItsBytesToTheSearch)
{
    // The rest of the dropped frame holds a start token: it begins the next frame.
    LogCapture log;
    CRIFrameReader reader(20);
    EXPECT_EQ(std::vector<std::string> { "CRISTART b CRIEND" },
              Frames(reader, "CRISTART aaaaaaaaaaaaCRISTART b CRIEND"));
    EXPECT_EQ(1u, LogCapture::Texts(log.Take(), Velkor::Logging::WARN).size());
}

TEST(CRIFrameReader, ReadFailuresNameWhereTheyHappened)
{
    struct Case {
        std::string bytes;
        int result;
        int error;
        std::string text;
    };
    const std::vector<Case> cases = {
        { "", -1, EAGAIN, "40 (read failed at head of message), Resource temporarily unavailable" },
        { "\nCRISTA", -1, ECONNRESET, "40 (read failed at head of message), Connection reset by peer" },
        { "CRISTART 3 CMD", -1, EAGAIN, "41 (read failed at body of message), Resource temporarily unavailable" },
        { "CRISTART 3 CMD", 0, 0, "41 (read failed at body of message), connection closed by the client" },
        { "xy", 0, 0, "40 (read failed at head of message), connection closed by the client" },
    };
    for (const Case& c : cases) {
        CRIFrameReader reader;
        ByteFeed feed(c.bytes, c.result, c.error);
        EXPECT_EQ(c.text, ThrownText<std::runtime_error>([&] { reader.ReadFrame(feed.Source()); })) << c.bytes;
    }
}

TEST(CRIFrameReader, BytesBeforeTheStartTokenCountAgainstTheLengthLimit)
{
    // "CRISTART ab CRIEND" is 18 bytes; the limit is 30.
    const std::string frame = "CRISTART ab CRIEND";
    struct Case {
        std::string bytes;
        std::vector<std::string> frames;
        int warnings;
    };
    const std::vector<Case> cases = {
        { std::string(12, 'x') + frame, { frame }, 0 },
        // one byte more and the frame is dropped; its rest is searched
        { std::string(13, 'x') + frame + frame, { frame }, 1 },
        // junk alone is dropped every 30 bytes: the search never runs unbounded
        { std::string(95, 'x'), {}, 3 },
        // a start token that the limit cuts is lost with what came before it
        { std::string(25, 'x') + frame, {}, 1 },
    };
    for (const Case& c : cases) {
        LogCapture log;
        CRIFrameReader reader(30);
        EXPECT_EQ(c.frames, Frames(reader, c.bytes)) << c.bytes;
        EXPECT_EQ(c.warnings, LogCapture::Count(log.Take(), Velkor::Logging::WARN, OVERFLOW_WARNING)) << c.bytes;
    }
}

namespace {

// The clock of the frame time limit: it stands still until a test moves it.
std::chrono::steady_clock::time_point fakeNow {};
std::chrono::steady_clock::time_point FakeClock() { return fakeNow; }

// Hands out its bytes one every `pause` on the fake clock, then the end of the stream.
CRIFrameReader::ByteSource Trickle(const std::string& bytes, std::chrono::milliseconds pause, std::size_t& position)
{
    return [&bytes, pause, &position](char& c) {
        if (position == bytes.size())
            return 0;
        fakeNow += pause;
        c = bytes[position++];
        return 1;
    };
}

} // namespace

TEST(CRIFrameReader, FrameNotCompleteWithinTheTimeLimitEndsTheReading)
{
    using namespace std::chrono_literals;
    struct Case {
        std::string bytes;
        std::string result; // the frame, or the error text
    };
    // 10 s from the first byte, one byte every 500 ms: 21 bytes arrive in time.
    const std::vector<Case> cases = {
        { "xCRISTART 12 CRIEND", "CRISTART 12 CRIEND" },
        { "CRISTART 1 CMD Reset CRIEND", "41 (read failed at body of message), frame not complete within 10000 ms" },
        { std::string(30, 'x') + "CRISTART 1 CRIEND",
          "40 (read failed at head of message), frame not complete within 10000 ms" },
        { "xxxxxxxxxxxxxCRISTART 1 CRIEND",
          "41 (read failed at body of message), frame not complete within 10000 ms" },
    };
    for (const Case& c : cases) {
        CRIFrameReader reader(CRIFrameReader::MAX_FRAME_LENGTH, 10s, &FakeClock);
        std::size_t position = 0;
        std::string result;
        try {
            if (reader.ReadFrame(Trickle(c.bytes, 500ms, position)))
                result = reader.Frame();
        } catch (const std::runtime_error& e) {
            result = e.what();
        }
        EXPECT_EQ(c.result, result) << c.bytes;
    }

    // The time counts from each frame's own first byte, not from the last frame.
    CRIFrameReader reader(CRIFrameReader::MAX_FRAME_LENGTH, 10s, &FakeClock);
    const std::string twoFrames = "CRISTART 1 CRIENDCRISTART 2 CRIEND";
    std::size_t position = 0;
    ASSERT_TRUE(reader.ReadFrame(Trickle(twoFrames, 500ms, position)));
    fakeNow += 1h;
    ASSERT_TRUE(reader.ReadFrame(Trickle(twoFrames, 500ms, position)));
    EXPECT_EQ("CRISTART 2 CRIEND", std::string(reader.Frame()));

    // A read that comes after the limit brings one byte in time, as the
    // byte-wise reading tested the time before each byte.
    for (const auto& [last, result] : std::vector<std::pair<std::string, std::string>> {
             { "D", "CRISTART 1 CRIEND" },
             { "ND", "41 (read failed at body of message), frame not complete within 10000 ms" } }) {
        CRIFrameReader late(CRIFrameReader::MAX_FRAME_LENGTH, 10s, &FakeClock);
        std::vector<std::string> pieces { "CRISTART 1 CRIE" + std::string("ND").substr(0, 2 - last.size()), last };
        std::size_t next = 0;
        const CRIFrameReader::ChunkSource source = [&](char* buffer, std::size_t) -> long {
            if (next == pieces.size())
                return 0;
            fakeNow += next == 0 ? 1s : 11s;
            const std::string& piece = pieces[next++];
            piece.copy(buffer, piece.size());
            return static_cast<long>(piece.size());
        };
        std::string outcome;
        try {
            if (late.ReadFrame(source))
                outcome = late.Frame();
        } catch (const std::runtime_error& e) {
            outcome = e.what();
        }
        EXPECT_EQ(result, outcome) << last;
    }
}

TEST(CRIFrameReader, ReadingEndsQuietlyOnceTheConnectionIsEnding)
{
    // The reader is told to stop during the read of byte stopAt (from 0);
    // after the bytes the source fails as a socket shut down under it does.
    struct Case {
        std::string bytes;
        std::size_t stopAt;
    };
    const std::vector<Case> cases = {
        { "xxxxxxxxxx", 4 },     // searching the start token
        { "CRISTART 3 CMD", 12 }, // inside a frame
        { "CRISTART 3 CMD", 14 }, // the read that woke the reader failed
        { "xy", 2 },
    };
    for (const Case& c : cases) {
        LogCapture log;
        CRIFrameReader reader;
        ByteFeed feed(c.bytes, -1, ECONNRESET);
        const CRIFrameReader::ByteSource bytes = feed.Source();
        bool stopping = false;
        const CRIFrameReader::ByteSource source = [&](char& byte) {
            stopping = stopping || feed.Position() == c.stopAt;
            return bytes(byte);
        };
        EXPECT_FALSE(reader.ReadFrame(source, [&] { return !stopping; })) << c.bytes;
        EXPECT_EQ(std::min(c.stopAt + 1, c.bytes.size()), feed.Position()) << c.bytes;
        EXPECT_TRUE(log.Take().empty()) << c.bytes;
    }
}

namespace {

// What a reader makes of a byte stream: its frames, the text of the error
// that ended the reading, and the WARN lines of dropped frames.
struct Outcome {
    std::vector<std::string> frames;
    std::string error;
    int warnings = 0;

    bool operator==(const Outcome&) const = default;
    friend std::ostream& operator<<(std::ostream& out, const Outcome& outcome)
    {
        out << "frames {";
        for (const std::string& frame : outcome.frames)
            out << " \"" << frame << "\"";
        return out << " } error \"" << outcome.error << "\" warnings " << outcome.warnings;
    }
};

// Reads the stream as the socket hands it over in the given pieces, then the
// end of the stream (endResult 0) or a failing read (-1 with endErrno).
Outcome ReadPieces(std::size_t maxFrameLength, const std::vector<std::string>& pieces, int endResult = 0,
                   int endErrno = 0)
{
    LogCapture log;
    CRIFrameReader reader(maxFrameLength);
    std::size_t next = 0;
    // Each read hands over one piece, or what of it fits.
    std::string rest;
    const CRIFrameReader::ChunkSource source = [&](char* buffer, std::size_t size) -> long {
        while (rest.empty() && next < pieces.size())
            rest = pieces[next++];
        if (rest.empty()) {
            errno = endErrno;
            return endResult;
        }
        const std::size_t count = std::min(size, rest.size());
        rest.copy(buffer, count);
        rest.erase(0, count);
        return static_cast<long>(count);
    };
    Outcome outcome;
    try {
        for (;;)
            if (reader.ReadFrame(source)) {
                const std::size_t length = static_cast<std::size_t>(reader.Length());
                outcome.frames.emplace_back(reader.Frame(), length);
                // Zero bytes after it, whatever longer frame stood there before.
                const std::size_t end = std::min(maxFrameLength + 5, length + 512);
                if (std::any_of(reader.Frame() + length, reader.Frame() + end, [](char c) { return c != 0; }))
                    outcome.error = "no zero bytes after " + outcome.frames.back();
            }
    } catch (const std::runtime_error& e) {
        outcome.error += e.what();
    }
    outcome.warnings = LogCapture::Count(log.Take(), Velkor::Logging::WARN, OVERFLOW_WARNING);
    return outcome;
}

} // namespace

TEST(CRIFrameReader, HowTheStreamIsCutIntoReadsChangesNothing)
{
    const std::string closed = "connection closed by the client";
    const std::string head = "40 (read failed at head of message), " + closed;
    const std::string body = "41 (read failed at body of message), " + closed;
    struct Case {
        std::size_t limit;
        std::string bytes;
        Outcome outcome;
    };
    const std::vector<Case> cases = {
        { CRIFrameReader::MAX_FRAME_LENGTH,
          "CRISTART 1 CMD Reset CRIENDCRISTART 2 ALIVEJOG 1 2 3 0 0 0 0 0 0 CRIEND",
          { { "CRISTART 1 CMD Reset CRIEND", "CRISTART 2 ALIVEJOG 1 2 3 0 0 0 0 0 0 CRIEND" }, head, 0 } },
        // junk, line ends and broken tokens between frames
        { CRIFrameReader::MAX_FRAME_LENGTH,
          "\r\nxx CRISTARCRISTART 3 VAR aCRIEND CRIEND\nCRICRISTART 4 CMD b CRISTART CRIEND\n",
          { { "CRISTART 3 VAR aCRIEND", "CRISTART 4 CMD b CRISTART CRIEND" }, head, 0 } },
        // the stream ends inside a frame, and inside a start token
        { CRIFrameReader::MAX_FRAME_LENGTH, "CRISTART 5 CMD Reset CRIENDCRISTART 6 CMD Re",
          { { "CRISTART 5 CMD Reset CRIEND" }, body, 0 } },
        { CRIFrameReader::MAX_FRAME_LENGTH, "CRISTART 5 CMD Reset CRIEND CRISTA", { { "CRISTART 5 CMD Reset CRIEND" }, head, 0 } },
        // a frame of exactly the limit, one over it (dropped, its rest searched), junk over it
        { 30, "CRISTART 1 xxxxxxxxxxxx CRIENDCRISTART 2 yyyyyyyyyyyyy CRIEND CRISTART 3 CRIEND",
          { { "CRISTART 1 xxxxxxxxxxxx CRIEND", "CRISTART 3 CRIEND" }, head, 1 } },
        { 30, std::string(40, 'x') + "CRISTART 7 CRIEND" + std::string(12, 'x') + "CRISTART 8 CRIEND",
          { { "CRISTART 7 CRIEND", "CRISTART 8 CRIEND" }, head, 1 } },
        { 20, "CRISTART aaaaaaaaaaaaCRISTART b CRIEND", { { "CRISTART b CRIEND" }, head, 1 } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(c.outcome, ReadPieces(c.limit, { c.bytes }));
        std::vector<std::string> single;
        for (const char byte : c.bytes)
            single.emplace_back(1, byte);
        EXPECT_EQ(c.outcome, ReadPieces(c.limit, single));
        for (std::size_t cut = 1; cut < c.bytes.size(); ++cut)
            EXPECT_EQ(c.outcome, ReadPieces(c.limit, { c.bytes.substr(0, cut), c.bytes.substr(cut) })) << "cut " << cut;
        for (std::size_t first = 1; first + 1 < c.bytes.size(); first += 3)
            EXPECT_EQ(c.outcome, ReadPieces(c.limit, { c.bytes.substr(0, first), c.bytes.substr(first, 2),
                                                       c.bytes.substr(first + 2) }))
                << "cuts " << first << " and " << first + 2;
    }

    // A failing read after the pieces reports the system's error where it struck.
    EXPECT_EQ((Outcome { { "CRISTART 1 CRIEND" }, "41 (read failed at body of message), Connection reset by peer", 0 }),
              ReadPieces(CRIFrameReader::MAX_FRAME_LENGTH, { "CRISTART 1 CRI", "END CRIST", "ART 2" }, -1, ECONNRESET));
}
