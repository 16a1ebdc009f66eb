/*
 * Holds a tightly packed copy of the pixels and passes it to the JPEG encoders. No buffer length
 * is stored: Parse, the copy constructor and EncodeCloud work it out from width and height, which
 * the base constructor therefore sets before Parse runs.
 */
#include "camera/ImageRGB24.h"

#include <cstring>
#include <stdexcept>
#include <string>

#include <jpeglib.h>

namespace Velkor::Imaging {

namespace {

// Widening before the first multiplication keeps the product from wrapping at 32 bits: 40000 x
// 40000 pixels need 4,800,000,000 bytes, more than a 32-bit unsigned int holds.
uint64_t PixelBytes(unsigned int width, unsigned int height)
{
    return static_cast<uint64_t>(width) * height * 3;
}

} // namespace

ImageRGB24::ImageRGB24(const unsigned char* pixels, unsigned int length, unsigned int width, unsigned int height)
    : Image(width, height)
{
    Parse(pixels, length);
}

ImageRGB24::ImageRGB24(const ImageRGB24& other) : Image(other)
{
    if (other.m_Data) {
        const auto size = static_cast<std::size_t>(PixelBytes(width, height));
        m_Data = std::make_unique<unsigned char[]>(size);
        std::memcpy(m_Data.get(), other.m_Data.get(), size);
    }
}

ImageRGB24::ImageRGB24(ImageRGB24&& other) noexcept : Image(other), m_Data(std::move(other.m_Data)) {}

ImageRGB24& ImageRGB24::operator=(const ImageRGB24& other)
{
    if (this != &other) {
        ImageRGB24 copy(other);
        *this = std::move(copy);
    }
    return *this;
}

ImageRGB24& ImageRGB24::operator=(ImageRGB24&& other) noexcept
{
    if (this != &other) {
        Image::operator=(other);
        m_Data = std::move(other.m_Data);
    }
    return *this;
}

void ImageRGB24::Parse(const unsigned char* pixels, unsigned int length)
{
    const uint64_t expected = PixelBytes(width, height);
    // Surplus bytes are ignored: a 2 x 2 picture needs 12 bytes, so 16 are accepted and 11 throw.
    // The test precedes the copy, so a rejected picture leaves the stored one unchanged.
    if (length < expected)
        throw std::invalid_argument("invalid image data length (" + std::to_string(length) + " < " +
                                    std::to_string(expected) + ")");
    // Later calls reuse the buffer, so width and height must stay as they were when it was
    // allocated.
    if (!m_Data)
        m_Data = std::make_unique<unsigned char[]>(static_cast<std::size_t>(expected));
    if (expected > 0)
        std::memcpy(m_Data.get(), pixels, static_cast<std::size_t>(expected));
}

void ImageRGB24::EncodeCRI(std::vector<char>& out, bool /*compress*/) const
{
    EncodeColourCRI(m_Data.get(), out, JCS_RGB);
}

void ImageRGB24::EncodeCloud(std::vector<unsigned char>& out) const
{
    out.clear();
    if (m_Data)
        ImageDataToCloudRGB24(m_Data.get(), static_cast<unsigned int>(PixelBytes(width, height)), out);
}

} // namespace Velkor::Imaging
