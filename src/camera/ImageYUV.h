#pragma once

#include <memory>

#include "camera/Image.h"

namespace Velkor::Imaging {

// A YCbCr picture, 3 bytes per pixel (Y, Cb, Cr), built from a packed YUYV
// frame. Its CRI text and cloud bytes are YCbCr JPEGs.
class ImageYUV : public Image {
public:
    // Throws std::invalid_argument as Parse.
    ImageYUV(const unsigned char* pixels, unsigned int length, unsigned int width, unsigned int height);
    ImageYUV(const ImageYUV& other);
    ImageYUV(ImageYUV&& other) noexcept;
    ImageYUV& operator=(const ImageYUV& other);
    ImageYUV& operator=(ImageYUV&& other) noexcept;
    ~ImageYUV() override = default;

    // Unpacks a YUYV frame (Y0, U, Y1, V for two pixels) of exactly
    // 2 * width * height bytes; throws std::invalid_argument with the length
    // text otherwise, or "invalid image data length while parsing" for an odd
    // pixel count.
    void Parse(const unsigned char* pixels, unsigned int length);

    void EncodeCRI(std::vector<char>& out, bool compress) const override;
    void EncodeCloud(std::vector<unsigned char>& out) const override;

private:
    std::unique_ptr<unsigned char[]> m_Data;  // width * height * 3 bytes, or none
};

} // namespace Velkor::Imaging
