/*
 * Pins what the Base64 encoder and decoder return, both for whole buffers and for the block
 * functions that carry a state from call to call. The two helpers cut their input into pieces and
 * pass each one on with the same state, so that the piecewise test can compare the outcome with
 * the one-call form. The other tests fix padding, skipped characters, the value tables at their
 * edges and the limit of a caller's buffer.
 */
#include "foundation/Base64.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::string AsString(const std::vector<unsigned char>& bytes)
{
    return std::string(bytes.begin(), bytes.end());
}

// A piece of 0 would never advance the loop, so callers pass at least 1.
std::string EncodeInPieces(const std::string& data, std::size_t piece)
{
    // Encoding needs 4 characters for every 3 bytes begun, so twice the size plus 8 suffices: 1
    // byte needs 4 and gets 10.
    std::string out(data.size() * 2 + 8, '\0');
    base64_encodestate state;
    base64_init_encodestate(&state);
    std::size_t count = 0;
    for (std::size_t pos = 0; pos < data.size(); pos += piece) {
        const std::size_t n = std::min(piece, data.size() - pos);
        count += base64_encode_block(data.data() + pos, n, out.data() + count, &state);
    }
    // Bits of an unfinished group wait in the state until this call writes them with their
    // padding; without it the tail of a 100-byte input would be missing.
    count += base64_encode_blockend(out.data() + count, &state);
    out.resize(count);
    return out;
}

std::string DecodeInPieces(const std::string& text, std::size_t piece)
{
    // Decoding shrinks the text, and there is no closing call: bits that do not fill a byte simply
    // stay in the state.
    std::string out(text.size() + 8, '\0');
    base64_decodestate state;
    base64_init_decodestate(&state);
    std::size_t count = 0;
    for (std::size_t pos = 0; pos < text.size(); pos += piece) {
        const std::size_t n = std::min(piece, text.size() - pos);
        count += base64_decode_block(text.data() + pos, n, out.data() + count, &state);
    }
    out.resize(count);
    return out;
}

} // namespace

TEST(Base64Test, EncodesWithPadAndWithoutLineBreaks)
{
    // The last input holds a zero byte, so its length is given explicitly. Its 24 bits split into
    // 63, 63, 56 and 0, which are the characters //4A.
    const struct {
        std::string in, out;
    } cases[] = {
        {"abc", "YWJj"}, {"ab", "YWI="}, {"a", "YQ=="}, {"", ""},
        {"Velkor robot", "VmVsa29yIHJvYm90"}, {std::string("\xff\xfe\x00", 3), "//4A"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Base64::Encode(c.in.data(), static_cast<unsigned int>(c.in.size())), c.out) << c.in;

    // 3000 bytes are 1000 full groups, so 4000 characters leave no room for a line break or a
    // terminating zero.
    const std::string big(3000, 'x');
    const std::string encoded = Base64::Encode(big.data(), 3000);
    EXPECT_EQ(encoded.size(), 4000u);
    EXPECT_EQ(encoded.find_first_of("\r\n"), std::string::npos);
    EXPECT_EQ(encoded.find('\0'), std::string::npos);
    EXPECT_EQ(Base64::Encode(nullptr, 5), "");
}

TEST(Base64Test, AllByteValuesRoundTrip)
{
    std::string all;
    for (int i = 0; i < 256; ++i)
        all.push_back(static_cast<char>(i));
    // The lengths leave 1, 0 and 2 bytes after the last full group of three, which covers each
    // kind of ending.
    for (std::size_t len : {256u, 255u, 254u}) {
        const std::string data = all.substr(0, len);
        const std::string text = Base64::Encode(data.data(), static_cast<unsigned int>(len));
        EXPECT_EQ(AsString(Base64::Decode(text)), data) << len;
    }
}

TEST(Base64Test, DecoderIsLenient)
{
    // Characters outside the alphabet are skipped, including '-' and '_', which are not read as 62
    // and 63. A lone Z after a full group carries only six bits and yields no byte.
    const struct {
        std::string in, out;
    } cases[] = {
        {"YWJj", "abc"}, {"YW Jj", "abc"}, {"YWJj\n", "abc"}, {"YWJj====", "abc"},
        {"YQ", "a"}, {"YQ==", "a"}, {"YWI", "ab"}, {"YWJjZ", "abc"}, {"", ""},
        {"Y-W_J\tj", "abc"}, {"====", ""}, {std::string("YW\x80\xffJj", 6), "abc"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(AsString(Base64::Decode(c.in)), c.out) << c.in;
    EXPECT_TRUE(Base64::Decode("").empty());
}

TEST(Base64Test, ValueFunctionsCoverTheirRanges)
{
    EXPECT_EQ(base64_encode_value(0), 'A');
    EXPECT_EQ(base64_encode_value(63), '/');
    EXPECT_EQ(base64_encode_value(64), '=');
    EXPECT_EQ(base64_encode_value(-1), '=');
    EXPECT_EQ(base64_encode_value(-128), '=');

    // The pad has a code of its own, -2, apart from the -1 of foreign characters. '{' directly
    // follows 'z', and 0xc3 is negative where char is signed, so both probe the table's bounds.
    EXPECT_EQ(base64_decode_value('+'), 62);
    EXPECT_EQ(base64_decode_value('z'), 51);
    EXPECT_EQ(base64_decode_value('='), -2);
    EXPECT_EQ(base64_decode_value('*'), -1);
    EXPECT_EQ(base64_decode_value('{'), -1);
    EXPECT_EQ(base64_decode_value(static_cast<char>(0xc3)), -1);
}

TEST(Base64Test, PiecewiseMatchesOneBlock)
{
    std::string data;
    for (int i = 0; i < 100; ++i)
        data.push_back(static_cast<char>(i * 37 + 11));
    const std::string whole = Base64::Encode(data.data(), static_cast<unsigned int>(data.size()));
    // Sizes 1 to 7 move the cuts through every position of a 3-byte and a 4-character group.
    for (std::size_t piece = 1; piece <= 7; ++piece) {
        EXPECT_EQ(EncodeInPieces(data, piece), whole) << piece;
        EXPECT_EQ(DecodeInPieces(whole, piece), data) << piece;
        EXPECT_EQ(DecodeInPieces("Y W\nJj YQ", piece), "abca") << piece;
    }
}

TEST(Base64Test, BufferFormNeverWritesPastCapacity)
{
    const std::string text = "YWJjZGVm"; // "abcdef"
    // Four guard bytes follow the stated capacity. With capacity 4 the call returns 4, stores
    // "abcd" and must leave bytes 4 to 7 as '#'.
    for (std::size_t capacity = 0; capacity <= 8; ++capacity) {
        std::vector<char> buffer(capacity + 4, '#');
        const int n = Base64::Decode(text, buffer.data(), capacity);
        const std::size_t expected = std::min<std::size_t>(capacity, 6);
        ASSERT_EQ(n, static_cast<int>(expected)) << capacity;
        EXPECT_EQ(std::string(buffer.data(), expected), std::string("abcdef", expected));
        for (std::size_t i = expected; i < buffer.size(); ++i)
            EXPECT_EQ(buffer[i], '#') << "capacity " << capacity << " byte " << i;
    }

    // An unfinished group leaves its bits in the state, not in the buffer.
    std::vector<char> buffer(4, '#');
    EXPECT_EQ(Base64::Decode("YWJjZ", buffer.data(), 3), 3);
    EXPECT_EQ(buffer[3], '#');
    // A null buffer yields 0 although the capacity claims room for 10.
    EXPECT_EQ(Base64::Decode("YWJj", nullptr, 10), 0);
}
