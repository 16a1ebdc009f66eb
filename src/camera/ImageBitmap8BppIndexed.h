#pragma once

#include <cstdint>
#include <memory>

#include "camera/Image.h"

namespace Velkor::Imaging {

// An 8-bit palette bitmap as the vision sensors send it (a Windows bitmap
// file). Its CRI text is the gray format, its cloud bytes a gray JPEG; the
// gray value of a pixel is the fourth byte of its palette entry.
class ImageBitmap8BppIndexed : public Image {
public:
    // Parses the file (length bytes at file); throws std::invalid_argument as Parse.
    ImageBitmap8BppIndexed(const unsigned char* file, unsigned int length);
    ImageBitmap8BppIndexed(const ImageBitmap8BppIndexed& other);
    ImageBitmap8BppIndexed(ImageBitmap8BppIndexed&& other) noexcept;
    ImageBitmap8BppIndexed& operator=(const ImageBitmap8BppIndexed& other);
    ImageBitmap8BppIndexed& operator=(ImageBitmap8BppIndexed&& other) noexcept;
    ~ImageBitmap8BppIndexed() override = default;

    // Reads an uncompressed 8-bit bitmap; throws std::invalid_argument with
    // "invalid file type", "invalid file size", "invalid image size", "bit
    // depth not supported" or "compression not supported". Nothing outside the
    // given bytes is read.
    void Parse(const unsigned char* file, unsigned int length);

    // The 4-byte palette entry (blue, green, red, fourth) of pixel (x, y);
    // throws std::runtime_error when there is no pixel data.
    const unsigned char* GetPixel(unsigned int x, unsigned int y) const;

    uint16_t Read2Byte(const unsigned char* p) const;
    uint32_t Read4Byte(const unsigned char* p) const;

    void EncodeCRI(std::vector<char>& out, bool compress) const override;
    void EncodeCloud(std::vector<unsigned char>& out) const override;

private:
    // The gray byte of every pixel, row after row.
    std::vector<unsigned char> GrayBytes() const;

    unsigned char m_Palette[256 * 4] = {};
    std::unique_ptr<unsigned char[]> m_Data;  // width * height palette indices, or none
};

} // namespace Velkor::Imaging
