#pragma once

#include <array>
#include <string>

namespace Velkor::Encryption {

// A 256-bit cipher key made from a text: byte i is the text's character i,
// zero past the text's end; only the first 32 characters count. Any thread.
class Key256 {
public:
    static constexpr std::size_t Size = 32;

    explicit Key256(const std::string& text);

    const unsigned char* Data() const { return m_bytes.data(); }

private:
    std::array<unsigned char, Size> m_bytes{};
};

} // namespace Velkor::Encryption
