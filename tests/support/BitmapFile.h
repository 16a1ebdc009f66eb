#pragma once

// Uncompressed 8-bit bitmap files built by the picture tests. Header-only.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace VelkorTest {

inline void Put32(std::vector<unsigned char>& file, std::size_t offset, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        file[offset + i] = static_cast<unsigned char>(value >> (8 * i));
}

// An uncompressed 8-bit bitmap: headers, a palette of `colours` entries whose
// fourth bytes are 10, 20, 30, ..., then the indices row after row.
inline std::vector<unsigned char> Bitmap(int32_t width, int32_t height, const std::vector<unsigned char>& indices,
                                  uint32_t colours = 4)
{
    const std::size_t dataOffset = 54 + colours * 4;
    std::vector<unsigned char> file(dataOffset + indices.size(), 0);
    file[0] = 'B';
    file[1] = 'M';
    Put32(file, 2, static_cast<uint32_t>(file.size()));
    Put32(file, 10, static_cast<uint32_t>(dataOffset));
    Put32(file, 14, 40);
    Put32(file, 18, static_cast<uint32_t>(width));
    Put32(file, 22, static_cast<uint32_t>(height));
    file[26] = 1;
    file[28] = 8;
    Put32(file, 46, colours);
    for (uint32_t i = 0; i < colours; ++i) {
        file[54 + i * 4] = static_cast<unsigned char>(i);      // blue
        file[54 + i * 4 + 3] = static_cast<unsigned char>(10 * (i + 1));
    }
    std::copy(indices.begin(), indices.end(), file.begin() + static_cast<long>(dataOffset));
    return file;
}

} // namespace VelkorTest
