#pragma once

#include <memory>

#include "camera/Image.h"

namespace Velkor::Imaging {

// An RGB picture, 3 bytes per pixel (R, G, B), as USB cameras deliver it.
// Its CRI text and cloud bytes are RGB JPEGs.
class ImageRGB24 : public Image {
public:
    // Throws std::invalid_argument as Parse.
    ImageRGB24(const unsigned char* pixels, unsigned int length, unsigned int width, unsigned int height);
    ImageRGB24(const ImageRGB24& other);
    ImageRGB24(ImageRGB24&& other) noexcept;
    ImageRGB24& operator=(const ImageRGB24& other);
    ImageRGB24& operator=(ImageRGB24&& other) noexcept;
    ~ImageRGB24() override = default;

    // Copies the first width * height * 3 bytes; throws std::invalid_argument
    // "invalid image data length (<length> < <width * height * 3>)" when fewer are given.
    void Parse(const unsigned char* pixels, unsigned int length);

    void EncodeCRI(std::vector<char>& out, bool compress) const override;
    void EncodeCloud(std::vector<unsigned char>& out) const override;

private:
    std::unique_ptr<unsigned char[]> m_Data;  // width * height * 3 bytes, or none
};

} // namespace Velkor::Imaging
