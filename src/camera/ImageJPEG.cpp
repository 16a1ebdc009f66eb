/*
 * Keeps its own copy of the JPEG bytes and hands them out again without decoding them. Parse sets
 * the buffer and its length together; EncodeCloud copies the bytes out and EncodeCRI passes them
 * to EncodeBytesCRI. Both encoders clear the output when there is no buffer, as in an object that
 * has been moved from.
 */
#include "camera/ImageJPEG.h"

#include <cstring>

namespace Velkor::Imaging {

ImageJPEG::ImageJPEG(const unsigned char* bytes, unsigned int length) : Image(0, 0)
{
    Parse(bytes, length);
}

ImageJPEG::ImageJPEG(const ImageJPEG& other) : Image(other)
{
    if (other.m_Data)
        Parse(other.m_Data.get(), other.size);
}

ImageJPEG::ImageJPEG(ImageJPEG&& other) noexcept : Image(other), size(other.size), m_Data(std::move(other.m_Data))
{
    other.size = 0;
}

ImageJPEG& ImageJPEG::operator=(const ImageJPEG& other)
{
    if (this != &other) {
        // The copy is made first, so a failed allocation leaves this object as it was.
        ImageJPEG copy(other);
        *this = std::move(copy);
    }
    return *this;
}

ImageJPEG& ImageJPEG::operator=(ImageJPEG&& other) noexcept
{
    if (this != &other) {
        Image::operator=(other);
        m_Data = std::move(other.m_Data);
        size = other.size;
        other.size = 0;
    }
    return *this;
}

void ImageJPEG::Parse(const unsigned char* bytes, unsigned int length)
{
    // The old buffer is released only after the copy, so bytes may point into it.
    auto data = std::make_unique<unsigned char[]>(length);
    if (length > 0)
        std::memcpy(data.get(), bytes, length);
    m_Data = std::move(data);
    size = length;
}

void ImageJPEG::EncodeCRI(std::vector<char>& out, bool /*compress*/) const
{
    // Parsing zero bytes still leaves a non-null buffer, so size is tested as well.
    if (!m_Data || size == 0) {
        out.clear();
        return;
    }
    EncodeBytesCRI(std::vector<unsigned char>(m_Data.get(), m_Data.get() + size), out);
}

void ImageJPEG::EncodeCloud(std::vector<unsigned char>& out) const
{
    if (!m_Data) {
        out.clear();
        return;
    }
    out.assign(m_Data.get(), m_Data.get() + size);
}

} // namespace Velkor::Imaging
