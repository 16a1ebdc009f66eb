#pragma once

#include <memory>

#include "camera/Image.h"

namespace Velkor::Imaging {

// JPEG file bytes as a camera sent them; width and height stay 0. Its cloud
// bytes are the file itself, its CRI text their Base64.
class ImageJPEG : public Image {
public:
    ImageJPEG(const unsigned char* bytes, unsigned int length);
    ImageJPEG(const ImageJPEG& other);
    ImageJPEG(ImageJPEG&& other) noexcept;
    ImageJPEG& operator=(const ImageJPEG& other);
    ImageJPEG& operator=(ImageJPEG&& other) noexcept;
    ~ImageJPEG() override = default;

    // Replaces the stored bytes with a copy of the given ones.
    void Parse(const unsigned char* bytes, unsigned int length);

    unsigned int size = 0;  // length of the stored bytes

    void EncodeCRI(std::vector<char>& out, bool compress) const override;
    void EncodeCloud(std::vector<unsigned char>& out) const override;

private:
    std::unique_ptr<unsigned char[]> m_Data;
};

} // namespace Velkor::Imaging
