#pragma once

#include <array>
#include <string>

namespace Velkor::Encryption {

// The 16-byte initialisation vector of an AES-256-CBC encryption. Any thread.
class InitializationVector {
public:
    static constexpr std::size_t Size = 16;

    // 16 bytes from OpenSSL's random generator; throws std::runtime_error
    // when it cannot deliver them.
    InitializationVector();
    // Copies the 16 bytes at bytes.
    explicit InitializationVector(const char* bytes);
    // Decodes a Base64 text; bytes the text does not supply stay 0, bytes
    // beyond the 16th are dropped.
    explicit InitializationVector(const std::string& base64);

    std::string ToBase64() const;
    const unsigned char* Data() const { return m_bytes.data(); }

private:
    std::array<unsigned char, Size> m_bytes{};
};

} // namespace Velkor::Encryption
