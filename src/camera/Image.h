#pragma once

#include <cstdint>
#include <vector>

namespace Velkor::Imaging {

// A picture as a camera delivers it. Built once by its constructor, then
// shared read-only (std::shared_ptr<const Image>) between the camera, its
// encoder and the cloud link; every member function is const and may run on
// any thread. The encodings allocate per call and may take milliseconds: call
// them on camera or encoder threads, never on the control cycle.
class Image {
public:
    unsigned int width = 0;   // pixels per row; 0 for a JPEG file
    unsigned int height = 0;  // rows; 0 for a JPEG file
    int64_t timestamp = 0;    // creation time, whole seconds since the epoch (64-bit: past 2038)

    Image();
    Image(unsigned int width, unsigned int height);
    Image(const Image&) = default;
    Image& operator=(const Image&) = default;
    virtual ~Image() = default;

    // Replaces out with the CRI text (Base64) of the picture followed by one
    // NUL; leaves it empty when the picture holds no data or encoding failed.
    // compress matters only to 8-bit bitmaps.
    virtual void EncodeCRI(std::vector<char>& out, bool compress) const = 0;
    // Replaces out with JPEG file bytes of the picture; empty when it holds no
    // data or encoding failed.
    virtual void EncodeCloud(std::vector<unsigned char>& out) const = 0;

    // Base64 text of the bytes into out, then a NUL; returns the text length
    // plus one. out must hold 4 * ceil(length / 3) + 1 characters.
    unsigned int EncodeDataB64(const unsigned char* data, unsigned int length, char* out) const;
    // One gzip member of the source written to destination (at most capacity
    // bytes); its length, or 0 on failure (logged).
    unsigned int CompressDataGZip(unsigned char* source, unsigned int sourceLength, unsigned char* destination,
                                  unsigned int capacity) const;
    // Baseline JPEG, quality 75, of width x height pixels of components bytes
    // each (height * width * components bytes at pixels; length is not read).
    // libjpeg's colour-space codes: 1 grayscale, 2 RGB, 3 YCbCr. A zero size or
    // a libjpeg error logs one ERROR and leaves out empty.
    void ImageDataToJPEG(unsigned char* pixels, unsigned int length, std::vector<unsigned char>& out,
                         int colourSpace, int components) const;
    void ImageDataToCloudGrayScale(unsigned char* pixels, unsigned int length, std::vector<unsigned char>& out) const;
    void ImageDataToCloudRGB24(unsigned char* pixels, unsigned int length, std::vector<unsigned char>& out) const;
    void ImageDataToCloudYCbCr(unsigned char* pixels, unsigned int length, std::vector<unsigned char>& out) const;
    // The CRI gray format of the payload (marker 0x10 raw or 0x11 gzip, then
    // the payload or its gzip stream), Base64 plus NUL into out; empty on failure.
    void ImageDataToCRIGrayScale(unsigned char* payload, unsigned int length, std::vector<char>& out,
                                 bool compress) const;

protected:
    // Base64 of bytes into out as EncodeCRI hands it back: text plus NUL, or empty.
    void EncodeBytesCRI(const std::vector<unsigned char>& bytes, std::vector<char>& out) const;
    // Base64 of a three-component JPEG of the pixels (colour space 2 RGB, 3
    // YCbCr) plus NUL into out; empty when pixels is null or encoding failed.
    void EncodeColourCRI(unsigned char* pixels, std::vector<char>& out, int colourSpace) const;
};

} // namespace Velkor::Imaging
