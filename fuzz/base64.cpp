// Base64 decoding of untrusted text (vector form, the bounded buffer form and
// the piecewise C layer) and the Encode -> Decode round trip of arbitrary bytes.

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "foundation/Base64.h"

namespace {

constexpr const char* TARGET = "base64";

// Independent decoder: every alphabet character adds 6 bits, every complete
// 8 bits give a byte, everything else is skipped.
std::vector<unsigned char> ReferenceDecode(const std::string& text)
{
    static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::vector<unsigned char> bytes;
    unsigned int bits = 0;
    int count = 0;
    for (const char c : text) {
        const std::size_t value = alphabet.find(c);
        if (c == '\0' || value == std::string::npos)
            continue;
        bits = (bits << 6) | static_cast<unsigned int>(value);
        count += 6;
        if (count >= 8) {
            count -= 8;
            bytes.push_back(static_cast<unsigned char>(bits >> count));
            bits &= (1u << count) - 1u;
        }
    }
    return bytes;
}

// Decodes into a heap block of exactly capacity bytes, so that ASan sees any
// write past it, and checks the result against the full decoding.
void CheckBounded(const std::string& text, const std::vector<unsigned char>& full, std::size_t capacity)
{
    std::unique_ptr<char[]> buffer(new char[capacity]);
    const int written = Base64::Decode(text, buffer.get(), capacity);
    const std::size_t expected = std::min(capacity, full.size());
    if (written < 0 || static_cast<std::size_t>(written) != expected)
        VelkorFuzz::Fail(TARGET, "Decode(text, out, " + std::to_string(capacity) + ") wrote " +
                                     std::to_string(written) + " bytes, expected " + std::to_string(expected));
    if (expected > 0 && std::memcmp(buffer.get(), full.data(), expected) != 0)
        VelkorFuzz::Fail(TARGET, "bounded decoding differs from the vector form");
}

void CheckDecode(const std::string& text, std::size_t split)
{
    const std::vector<unsigned char> full = Base64::Decode(text);
    if (full != ReferenceDecode(text))
        VelkorFuzz::Fail(TARGET, "Decode(text) differs from the reference decoding");

    for (const std::size_t capacity :
         {std::size_t{0}, std::size_t{1}, full.size() > 0 ? full.size() - 1 : 0, full.size(), full.size() + 1,
          split % (full.size() + 2)})
        CheckBounded(text, full, capacity);
    if (Base64::Decode(text, nullptr, 16) != 0)
        VelkorFuzz::Fail(TARGET, "Decode into a null buffer wrote bytes");

    // The C layer fed in two pieces gives the same bytes as in one.
    const std::size_t cut = split % (text.size() + 1);
    std::vector<char> pieces(text.size() + 1);
    base64_decodestate state;
    base64_init_decodestate(&state);
    std::size_t count = base64_decode_block(text.data(), cut, pieces.data(), &state);
    count += base64_decode_block(text.data() + cut, text.size() - cut, pieces.data() + count, &state);
    if (count != full.size() || (count > 0 && std::memcmp(pieces.data(), full.data(), count) != 0))
        VelkorFuzz::Fail(TARGET, "piecewise decoding differs at cut " + std::to_string(cut));
}

void CheckRoundTrip(const char* data, std::size_t size, std::size_t split)
{
    const std::string encoded = Base64::Encode(data, static_cast<unsigned int>(size));
    if (encoded.size() != (size + 2) / 3 * 4)
        VelkorFuzz::Fail(TARGET, "Encode gave " + std::to_string(encoded.size()) + " characters for " +
                                     std::to_string(size) + " bytes");
    const std::size_t pad = size % 3 == 0 ? 0 : 3 - size % 3;
    for (std::size_t i = 0; i < encoded.size(); ++i) {
        const bool padPosition = i >= encoded.size() - pad;
        const char c = encoded[i];
        if (padPosition ? c != '=' : base64_decode_value(c) < 0)
            VelkorFuzz::Fail(TARGET, "Encode wrote an unexpected character at " + std::to_string(i));
    }

    const std::vector<unsigned char> decoded = Base64::Decode(encoded);
    if (decoded.size() != size || (size > 0 && std::memcmp(decoded.data(), data, size) != 0))
        VelkorFuzz::Fail(TARGET, "Decode(Encode(bytes)) differs from the bytes");
    std::unique_ptr<char[]> buffer(new char[size]);
    if (Base64::Decode(encoded, buffer.get(), size) != static_cast<int>(size) ||
        (size > 0 && std::memcmp(buffer.get(), data, size) != 0))
        VelkorFuzz::Fail(TARGET, "bounded Decode(Encode(bytes)) differs from the bytes");

    // The C layer fed in two pieces gives the one-shot text.
    const std::size_t cut = split % (size + 1);
    std::string pieces((size + 2) / 3 * 4 + 4, '\0');
    base64_encodestate state;
    base64_init_encodestate(&state);
    std::size_t count = base64_encode_block(data, cut, pieces.data(), &state);
    count += base64_encode_block(data + cut, size - cut, pieces.data() + count, &state);
    count += base64_encode_blockend(pieces.data() + count, &state);
    pieces.resize(count);
    if (pieces != encoded)
        VelkorFuzz::Fail(TARGET, "piecewise encoding differs at cut " + std::to_string(cut));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const char* chars = reinterpret_cast<const char*>(data);
    // Cut points and capacities come from the input itself, so the fuzzer can steer them.
    std::size_t split = 0;
    for (std::size_t i = 0; i < std::min<std::size_t>(size, 4); ++i)
        split = split * 251 + data[i];

    CheckDecode(std::string(chars, size), split);
    CheckRoundTrip(chars, size, split);
    return 0;
}
