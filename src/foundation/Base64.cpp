/*
 * Converts bytes to Base64 text and back in one pass, carrying the leftover bits of an unfinished
 * group from step to step in a state record. Encoding in pieces takes an init call, the block
 * calls in order, then blockend to flush what is left; decoding takes an init call and block calls
 * only, and leftover bits are dropped with the state. Each decoding path runs through
 * DecodeBounded, and the one-shot functions wrap the same steps around a local state.
 */
#include "foundation/Base64.h"

#include <climits>
#include <cstdint>

namespace {

const char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char PAD = '=';

// Values of the characters '+' (43) to 'z' (122): the alphabet position, -2 for
// the pad character and -1 for everything else.
constexpr signed char DECODING[80] = {
    62, -1, -1, -1, 63, 52, 53, 54, 55, 56, 57, 58, 59, 60, 61, -1,
    -1, -1, -2, -1, -1, -1, 0,  1,  2,  3,  4,  5,  6,  7,  8,  9,
    10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25,
    -1, -1, -1, -1, -1, -1, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35,
    36, 37, 38, 39, 40, 41, 42, 43, 44, 45, 46, 47, 48, 49, 50, 51,
};
constexpr int DECODING_FIRST = '+';

// Decodes into at most capacity bytes. Stops before the first byte that would
// not fit; the character that would have completed it is not consumed, so the
// state still describes everything decoded.
std::size_t DecodeBounded(const char* code_in, std::size_t length_in, char* plaintext_out,
                          std::size_t capacity, base64_decodestate* state)
{
    std::size_t written = 0;
    for (std::size_t i = 0; i < length_in; ++i) {
        const int value = base64_decode_value(code_in[i]);
        // The pad (-2) is skipped like the other non-alphabet characters and leaves the step
        // unchanged, so it does not end the decoding.
        if (value < 0)
            continue;
        const auto bits = static_cast<unsigned char>(value);
        // Read back as unsigned, since a plain char may be negative and would spread its sign bit
        // over the byte.
        const auto pending = static_cast<unsigned char>(state->plainchar);
        switch (state->step) {
        case step_a:
            // Needs no capacity check because nothing is written yet. For "TWFu", T is 19 and
            // leaves 76; W is 22, adds its top bits (1) to give 77, "M", and leaves 96.
            state->plainchar = static_cast<char>(bits << 2);
            state->step = step_b;
            break;
        case step_b:
            if (written == capacity)
                return written;
            plaintext_out[written++] = static_cast<char>(pending | ((bits >> 4) & 0x03));
            state->plainchar = static_cast<char>((bits & 0x0f) << 4);
            state->step = step_c;
            break;
        case step_c:
            if (written == capacity)
                return written;
            plaintext_out[written++] = static_cast<char>(pending | ((bits >> 2) & 0x0f));
            state->plainchar = static_cast<char>((bits & 0x03) << 6);
            state->step = step_d;
            break;
        case step_d:
            if (written == capacity)
                return written;
            plaintext_out[written++] = static_cast<char>(pending | bits);
            state->plainchar = 0;
            state->step = step_a;
            break;
        }
    }
    return written;
}

} // namespace

void base64_init_encodestate(base64_encodestate* state_in)
{
    state_in->step = step_A;
    state_in->result = 0;
    state_in->stepcount = 0;
}

char base64_encode_value(int value_in)
{
    if (value_in < 0 || value_in > 63)
        return PAD;
    return ALPHABET[value_in];
}

std::size_t base64_encode_block(const char* plaintext_in, std::size_t length_in, char* code_out,
                                base64_encodestate* state_in)
{
    std::size_t in = 0;
    std::size_t out = 0;
    unsigned int pending = static_cast<unsigned char>(state_in->result);
    base64_encodestep step = state_in->step;

    while (in < length_in) {
        const unsigned int byte = static_cast<unsigned char>(plaintext_in[in++]);
        switch (step) {
        // For "Man", 77 gives 19 (T) and leaves 16; 97 gives 16 + 6 = 22 (W) and leaves 4; 110
        // gives 4 + 1 = 5 (F) and then 46 (u).
        case step_A:
            code_out[out++] = ALPHABET[byte >> 2];
            pending = (byte & 0x03) << 4;
            step = step_B;
            break;
        case step_B:
            code_out[out++] = ALPHABET[(pending | (byte >> 4)) & 0x3f];
            pending = (byte & 0x0f) << 2;
            step = step_C;
            break;
        case step_C:
            code_out[out++] = ALPHABET[(pending | (byte >> 6)) & 0x3f];
            code_out[out++] = ALPHABET[byte & 0x3f];
            ++state_in->stepcount;
            pending = 0;
            step = step_A;
            break;
        }
    }
    // Saved so that the next block can continue in the middle of a group.
    state_in->step = step;
    state_in->result = static_cast<char>(pending);
    return out;
}

// After the single byte "M" the pending value is 16, so this writes "Q==" behind the "T" already
// sent. The state is not reset; another text needs a new init.
std::size_t base64_encode_blockend(char* code_out, base64_encodestate* state_in)
{
    const int pending = static_cast<unsigned char>(state_in->result);
    switch (state_in->step) {
    case step_B:
        code_out[0] = base64_encode_value(pending);
        code_out[1] = PAD;
        code_out[2] = PAD;
        return 3;
    case step_C:
        code_out[0] = base64_encode_value(pending);
        code_out[1] = PAD;
        return 2;
    case step_A:
        break;
    }
    return 0;
}

void base64_init_decodestate(base64_decodestate* state_in)
{
    state_in->step = step_a;
    state_in->plainchar = 0;
}

int base64_decode_value(char value_in)
{
    // The unsigned cast sends characters above 127 past the table's end, where they are rejected.
    // "A" is 65 - 43 = 22, whose entry is 0.
    const int index = static_cast<unsigned char>(value_in) - DECODING_FIRST;
    if (index < 0 || index >= static_cast<int>(sizeof(DECODING)))
        return -1;
    return DECODING[index];
}

std::size_t base64_decode_block(const char* code_in, std::size_t length_in, char* plaintext_out,
                                base64_decodestate* state_in)
{
    // SIZE_MAX lifts the bound, so the caller must provide the room.
    return DecodeBounded(code_in, length_in, plaintext_out, SIZE_MAX, state_in);
}

namespace Base64 {

std::string Encode(const char* data, unsigned int length)
{
    if (data == nullptr)
        length = 0;
    // Rounds up to whole groups: 4 bytes give 6 / 3 * 4 = 8 characters. Widening first keeps the +
    // 2 from wrapping where size_t is wider than unsigned int.
    const std::size_t encodedLength = (static_cast<std::size_t>(length) + 2) / 3 * 4;
    std::string encoded(encodedLength, '\0');
    if (length == 0)
        return encoded;

    base64_encodestate state;
    base64_init_encodestate(&state);
    std::size_t count = base64_encode_block(data, length, encoded.data(), &state);
    count += base64_encode_blockend(encoded.data() + count, &state);
    encoded.resize(count);
    return encoded;
}

int Decode(const std::string& text, char* out, std::size_t capacity)
{
    // A null buffer thus yields 0 without being written to.
    if (out == nullptr)
        capacity = 0;
    // The result is an int; never decode more than it can count.
    if (capacity > static_cast<std::size_t>(INT_MAX))
        capacity = INT_MAX;
    base64_decodestate state;
    base64_init_decodestate(&state);
    return static_cast<int>(DecodeBounded(text.data(), text.size(), out, capacity, &state));
}

std::vector<unsigned char> Decode(const std::string& text)
{
    // Four characters give at most three bytes, so the text's size is always enough and the bound
    // never cuts the result short; the resize below trims the excess.
    std::vector<unsigned char> bytes(text.size());
    if (text.empty())
        return bytes;
    base64_decodestate state;
    base64_init_decodestate(&state);
    const std::size_t count = DecodeBounded(text.data(), text.size(),
                                            reinterpret_cast<char*>(bytes.data()), bytes.size(), &state);
    bytes.resize(count);
    return bytes;
}

} // namespace Base64
