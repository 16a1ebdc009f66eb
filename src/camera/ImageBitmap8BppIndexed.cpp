/*
 * Reads an uncompressed 8-bit BMP into a palette and one index byte per pixel, and encodes it as
 * gray for CRI and the cloud. Parse makes all its checks before it changes a member, so a file it
 * refuses leaves the image as it was. Both encoders map the indices through the palette with
 * GrayBytes and then use the base class for the format. They test m_Data rather than the size,
 * because an image that was moved from keeps its width and height but has no pixels.
 */
#include "camera/ImageBitmap8BppIndexed.h"

#include <cstring>
#include <stdexcept>

namespace Velkor::Imaging {

namespace {

constexpr uint64_t kHeadersSize = 54;  // file header (14) and information header (40)

} // namespace

ImageBitmap8BppIndexed::ImageBitmap8BppIndexed(const unsigned char* file, unsigned int length) : Image(0, 0)
{
    Parse(file, length);
}

ImageBitmap8BppIndexed::ImageBitmap8BppIndexed(const ImageBitmap8BppIndexed& other) : Image(other)
{
    std::memcpy(m_Palette, other.m_Palette, sizeof m_Palette);
    // A source without pixels gives a copy without pixels, even when its width and height are not
    // zero.
    if (other.m_Data) {
        const std::size_t size = static_cast<std::size_t>(width) * height;
        m_Data = std::make_unique<unsigned char[]>(size);
        std::memcpy(m_Data.get(), other.m_Data.get(), size);
    }
}

ImageBitmap8BppIndexed::ImageBitmap8BppIndexed(ImageBitmap8BppIndexed&& other) noexcept
    : Image(other), m_Data(std::move(other.m_Data))
{
    std::memcpy(m_Palette, other.m_Palette, sizeof m_Palette);
}

ImageBitmap8BppIndexed& ImageBitmap8BppIndexed::operator=(const ImageBitmap8BppIndexed& other)
{
    if (this != &other) {
        // The copy is made before anything here changes, so a failed allocation throws with this
        // image intact; the move that follows cannot throw.
        ImageBitmap8BppIndexed copy(other);
        *this = std::move(copy);
    }
    return *this;
}

ImageBitmap8BppIndexed& ImageBitmap8BppIndexed::operator=(ImageBitmap8BppIndexed&& other) noexcept
{
    if (this != &other) {
        Image::operator=(other);
        std::memcpy(m_Palette, other.m_Palette, sizeof m_Palette);
        m_Data = std::move(other.m_Data);
    }
    return *this;
}

uint16_t ImageBitmap8BppIndexed::Read2Byte(const unsigned char* p) const
{
    // The low byte comes first, as BMP stores it: bytes 08 00 give 8. Working byte by byte also
    // avoids any need for alignment.
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

uint32_t ImageBitmap8BppIndexed::Read4Byte(const unsigned char* p) const
{
    // Each byte is widened to unsigned before its shift, since a top byte of 0x80 or more would
    // otherwise reach the sign bit of an int. Bytes 40 01 00 00 (hex) give 320.
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

void ImageBitmap8BppIndexed::Parse(const unsigned char* file, unsigned int length)
{
    if (file == nullptr || length < 2 || file[0] != 'B' || file[1] != 'M')
        throw std::invalid_argument("invalid file type");
    // Every field below lies within the two headers: refuse a shorter buffer
    // before reading any of them.
    if (length < kHeadersSize || Read4Byte(file + 2) > length)
        throw std::invalid_argument("invalid file size");
    // Held in 64 bits so that the sum with pixelCount below cannot wrap and slip past the length
    // check.
    const uint64_t dataOffset = Read4Byte(file + 10);
    const auto fileWidth = static_cast<int32_t>(Read4Byte(file + 18));
    const auto fileHeight = static_cast<int32_t>(Read4Byte(file + 22));
    // The sizes are read as signed, so a negative height, which BMP uses for rows stored from the
    // top, is refused here.
    if (fileWidth <= 0 || fileHeight <= 0)
        throw std::invalid_argument("invalid image size");
    if (Read2Byte(file + 28) != 8)
        throw std::invalid_argument("bit depth not supported");
    if (Read4Byte(file + 30) != 0)
        throw std::invalid_argument("compression not supported");
    // In BMP a colour count of 0 stands for the full palette, 256 entries at 8 bits.
    uint64_t colours = Read4Byte(file + 46);
    if (colours == 0)
        colours = 256;
    if (colours > 256)
        throw std::invalid_argument("invalid image size");
    const uint64_t pixelCount = static_cast<uint64_t>(fileWidth) * static_cast<uint64_t>(fileHeight);
    if (pixelCount > SIZE_MAX / 2)
        throw std::invalid_argument("invalid image size");
    // Palette and pixels must both lie inside the buffer. With 256 colours the palette ends at 54
    // + 1024 = 1078; 640 x 480 pixels starting there need a length of at least 308278.
    if (kHeadersSize + colours * 4 > length || dataOffset + pixelCount > length)
        throw std::invalid_argument("invalid file size");

    // Entries past the file's colour count are zero, as on a fresh image: none
    // is left over from an earlier parse.
    std::memcpy(m_Palette, file + kHeadersSize, static_cast<std::size_t>(colours * 4));
    std::memset(m_Palette + colours * 4, 0, sizeof m_Palette - static_cast<std::size_t>(colours * 4));
    // The old pixels are freed before the new ones are allocated, so both are not held at once. If
    // the allocation throws, m_Data stays null, which GetPixel and the encoders test for.
    m_Data.reset();
    m_Data = std::make_unique<unsigned char[]>(static_cast<std::size_t>(pixelCount));
    std::memcpy(m_Data.get(), file + dataOffset, static_cast<std::size_t>(pixelCount));
    width = static_cast<unsigned int>(fileWidth);
    height = static_cast<unsigned int>(fileHeight);
}

const unsigned char* ImageBitmap8BppIndexed::GetPixel(unsigned int x, unsigned int y) const
{
    if (!m_Data)
        throw std::runtime_error("Bitmap8BppIndexed: image data not allocated!");
    // The caller keeps x below width and y below height. With a width of 640, x = 2 and y = 1 give
    // index 642; a stored value of 5 there leads to palette byte 20. The result points into this
    // image and is valid only as long as it lives.
    const std::size_t index = static_cast<std::size_t>(y) * width + x;
    return &m_Palette[static_cast<std::size_t>(m_Data[index]) * 4];
}

std::vector<unsigned char> ImageBitmap8BppIndexed::GrayBytes() const
{
    // The caller must have checked m_Data, as the loop reads it without a test.
    const std::size_t count = static_cast<std::size_t>(width) * height;
    std::vector<unsigned char> gray(count);
    for (std::size_t i = 0; i < count; ++i)
        gray[i] = m_Palette[static_cast<std::size_t>(m_Data[i]) * 4 + 3];
    return gray;
}

void ImageBitmap8BppIndexed::EncodeCRI(std::vector<char>& out, bool compress) const
{
    if (!m_Data) {
        out.clear();
        return;
    }
    const std::vector<unsigned char> gray = GrayBytes();
    // Twelve bytes of sizes come before the gray values, so a 2 x 2 image makes a payload of 16
    // bytes.
    std::vector<unsigned char> payload(12 + gray.size());
    // Writes width, height and width again as 32-bit numbers, low byte first whatever the
    // machine's own order: 640 becomes 80 02 00 00 (hex).
    for (int i = 0; i < 4; ++i) {
        payload[i] = static_cast<unsigned char>(width >> (8 * i));
        payload[4 + i] = static_cast<unsigned char>(height >> (8 * i));
        payload[8 + i] = static_cast<unsigned char>(width >> (8 * i));
    }
    std::memcpy(payload.data() + 12, gray.data(), gray.size());
    ImageDataToCRIGrayScale(payload.data(), static_cast<unsigned int>(payload.size()), out, compress);
}

void ImageBitmap8BppIndexed::EncodeCloud(std::vector<unsigned char>& out) const
{
    if (!m_Data) {
        out.clear();
        return;
    }
    // Not const, unlike in EncodeCRI, because the JPEG path takes a pointer to writable pixels; it
    // works on this temporary copy and not on m_Data.
    std::vector<unsigned char> gray = GrayBytes();
    ImageDataToCloudGrayScale(gray.data(), static_cast<unsigned int>(gray.size()), out);
}

} // namespace Velkor::Imaging
