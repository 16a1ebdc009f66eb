#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Base64 with the RFC 4648 alphabet and "=" as pad character.
//
// The encoder never writes a line break, so an encoded text always fits on one
// protocol line. The decoder is lenient: every character outside the alphabet
// (pad characters, blanks, line breaks, URL-safe characters) is skipped and no
// error is reported.
//
// The C-style layer keeps its progress in a small state record so that data
// can be fed in pieces; the Base64 namespace offers one-shot functions on top.

enum base64_encodestep { step_A, step_B, step_C };

struct base64_encodestate {
    base64_encodestep step;  // which byte of a 3-byte group comes next
    char result;             // bits of the next output character collected so far
    std::uint32_t stepcount; // complete 3-byte groups encoded so far
};

enum base64_decodestep { step_a, step_b, step_c, step_d };

struct base64_decodestate {
    base64_decodestep step;  // which character of a 4-character group comes next
    char plainchar;          // bits of the next output byte collected so far
};

void base64_init_encodestate(base64_encodestate* state_in);
// Alphabet character of a 6-bit value; "=" for anything outside 0..63.
char base64_encode_value(int value_in);
// Encodes length_in bytes, continuing from the state; returns the characters written
// (at most 4 * ceil(length_in / 3)).
std::size_t base64_encode_block(const char* plaintext_in, std::size_t length_in, char* code_out,
                                base64_encodestate* state_in);
// Writes the pending characters and pad of an unfinished group (0, 2 or 3 characters).
std::size_t base64_encode_blockend(char* code_out, base64_encodestate* state_in);

void base64_init_decodestate(base64_decodestate* state_in);
// Value of an alphabet character, -2 for "=", -1 for anything else.
int base64_decode_value(char value_in);
// Decodes length_in characters, continuing from the state; returns the whole bytes
// written. The bits of an unfinished group stay in the state, never in code_out.
std::size_t base64_decode_block(const char* code_in, std::size_t length_in, char* plaintext_out,
                                base64_decodestate* state_in);

namespace Base64 {

// One line of Base64, exactly 4 * ceil(length / 3) characters.
std::string Encode(const char* data, unsigned int length);

// Decodes text into out, writing at most capacity bytes: when the buffer is too
// small, decoding stops there. Returns the number of bytes written.
int Decode(const std::string& text, char* out, std::size_t capacity);

// Decodes text into a byte vector; an empty text gives an empty vector.
std::vector<unsigned char> Decode(const std::string& text);

} // namespace Base64
