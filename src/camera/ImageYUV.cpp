/*
 * Unpacks YUYV frames, which hold two pixels in four bytes, into three bytes per pixel, and gives
 * that buffer to the JPEG encoders marked as YCbCr, so no conversion to RGB takes place here. The
 * base constructor sets width and height before Parse runs, because the expected frame length and
 * the buffer size both come from them.
 */
#include "camera/ImageYUV.h"

#include <cstring>
#include <stdexcept>
#include <string>

#include <jpeglib.h>

namespace Velkor::Imaging {

namespace {

// Size of the unpacked buffer, 3 bytes per pixel; the incoming frame has only 2.
uint64_t PixelBytes(unsigned int width, unsigned int height)
{
    return static_cast<uint64_t>(width) * height * 3;
}

} // namespace

ImageYUV::ImageYUV(const unsigned char* pixels, unsigned int length, unsigned int width, unsigned int height)
    : Image(width, height)
{
    Parse(pixels, length);
}

ImageYUV::ImageYUV(const ImageYUV& other) : Image(other)
{
    if (other.m_Data) {
        const auto size = static_cast<std::size_t>(PixelBytes(width, height));
        m_Data = std::make_unique<unsigned char[]>(size);
        std::memcpy(m_Data.get(), other.m_Data.get(), size);
    }
}

ImageYUV::ImageYUV(ImageYUV&& other) noexcept : Image(other), m_Data(std::move(other.m_Data)) {}

ImageYUV& ImageYUV::operator=(const ImageYUV& other)
{
    if (this != &other) {
        ImageYUV copy(other);
        *this = std::move(copy);
    }
    return *this;
}

ImageYUV& ImageYUV::operator=(ImageYUV&& other) noexcept
{
    if (this != &other) {
        Image::operator=(other);
        m_Data = std::move(other.m_Data);
    }
    return *this;
}

void ImageYUV::Parse(const unsigned char* frame, unsigned int length)
{
    const uint64_t pixelCount = static_cast<uint64_t>(width) * height;
    const uint64_t expected = 2 * pixelCount;
    // The length must match exactly: a 640 x 480 frame has 614,400 bytes, neither more nor less.
    if (length != expected)
        throw std::invalid_argument("invalid image data length (" + std::to_string(length) + " < " +
                                    std::to_string(expected) + ")");
    // Two neighbouring pixels share one Cb and one Cr, so an odd count such as 3 x 1 would end in
    // half a group.
    if (pixelCount % 2 != 0)
        throw std::invalid_argument("invalid image data length while parsing");
    // Both checks come before this, so a rejected frame leaves the previous picture in place.
    if (!m_Data)
        m_Data = std::make_unique<unsigned char[]>(static_cast<std::size_t>(PixelBytes(width, height)));
    unsigned char* pixel = m_Data.get();
    // Four bytes become six: 10 20 30 40 turns into 10 20 40 and 30 20 40, both pixels taking the
    // same Cb and Cr. Groups follow each other without regard to rows, so the frame must have no
    // padding at row ends.
    for (uint64_t group = 0; group < pixelCount / 2; ++group) {
        const unsigned char* in = frame + group * 4;
        pixel[0] = in[0];
        pixel[1] = in[1];
        pixel[2] = in[3];
        pixel[3] = in[2];
        pixel[4] = in[1];
        pixel[5] = in[3];
        pixel += 6;
    }
}

void ImageYUV::EncodeCRI(std::vector<char>& out, bool /*compress*/) const
{
    EncodeColourCRI(m_Data.get(), out, JCS_YCbCr);
}

void ImageYUV::EncodeCloud(std::vector<unsigned char>& out) const
{
    out.clear();
    if (m_Data)
        ImageDataToCloudYCbCr(m_Data.get(), static_cast<unsigned int>(PixelBytes(width, height)), out);
}

} // namespace Velkor::Imaging
