/*
 * Turns raw pixels into JPEG, gzip and Base64 for the cloud and for CRI messages. The cloud
 * methods end with JPEG bytes; the CRI methods go on to Base64, colour by way of a JPEG and gray
 * behind a marker byte with optional gzip. A failed stage hands on an empty buffer or 0, and the
 * later stages pass that through as an empty result. The JPEG path takes the picture size from the
 * width and height members, so these must match the pixel buffer.
 */
#include "camera/Image.h"

#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include <jpeglib.h>
#include <zlib.h>

#include "foundation/Base64.h"
#include "foundation/Log.h"

namespace Velkor::Imaging {

namespace {

// libjpeg's default error exit ends the process; this one jumps back to the
// encoder, which destroys the compressor and reports the message.
struct JpegErrorManager {
    // Must stay the first member: libjpeg only holds a pointer to base, and JpegErrorExit casts
    // that pointer back to the whole structure.
    jpeg_error_mgr base;
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
};

void JpegErrorExit(j_common_ptr info)
{
    auto* manager = reinterpret_cast<JpegErrorManager*>(info->err);
    (*info->err->format_message)(info, manager->message);
    // libjpeg relies on this handler not returning. The message is formatted before the jump
    // because the compressor is destroyed after it.
    std::longjmp(manager->jump, 1);
}

// Warnings and trace messages stay quiet.
void JpegOutputMessage(j_common_ptr) {}

// Compresses into a buffer that libjpeg allocates; returns false with message
// set on any libjpeg error. Kept free of C++ objects with destructors between
// setjmp and longjmp.
bool CompressJpeg(unsigned char* pixels, unsigned int width, unsigned int height, int colourSpace, int components,
                  unsigned char** buffer, unsigned long* size, JpegErrorManager& errors)
{
    jpeg_compress_struct info;
    info.err = jpeg_std_error(&errors.base);
    errors.base.error_exit = JpegErrorExit;
    errors.base.output_message = JpegOutputMessage;
    errors.message[0] = '\0';
    // Gives 0 when set and 1 when JpegErrorExit jumps here. It has to come before
    // jpeg_create_compress, the first call that can raise an error, or the jump would have no
    // valid target.
    if (setjmp(errors.jump)) {
        jpeg_destroy_compress(&info);
        return false;
    }
    jpeg_create_compress(&info);
    jpeg_mem_dest(&info, buffer, size);
    info.image_width = width;
    info.image_height = height;
    info.input_components = components;
    info.in_color_space = static_cast<J_COLOR_SPACE>(colourSpace);
    // The defaults depend on in_color_space, so that is set before; they also set the quality
    // tables, so the quality is chosen after.
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, 75, TRUE);
    jpeg_start_compress(&info, TRUE);
    // Rows are taken as packed without padding: 640 pixels of 3 components give a stride of 1920
    // bytes.
    const std::size_t stride = static_cast<std::size_t>(width) * static_cast<std::size_t>(components);
    // libjpeg advances next_scanline itself with each row written, so the loop needs no counter of
    // its own.
    while (info.next_scanline < info.image_height) {
        JSAMPROW row = pixels + static_cast<std::size_t>(info.next_scanline) * stride;
        jpeg_write_scanlines(&info, &row, 1);
    }
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    return true;
}

} // namespace

Image::Image() : timestamp(static_cast<int64_t>(std::time(nullptr))) {}

Image::Image(unsigned int width, unsigned int height)
    : width(width), height(height), timestamp(static_cast<int64_t>(std::time(nullptr)))
{
}

unsigned int Image::EncodeDataB64(const unsigned char* data, unsigned int length, char* out) const
{
    base64_encodestate state;
    base64_init_encodestate(&state);
    std::size_t written = base64_encode_block(reinterpret_cast<const char*>(data), length, out, &state);
    // Writes out the one or two bytes that did not fill a group of three, with their padding;
    // without it the end of the data would be missing.
    written += base64_encode_blockend(out + written, &state);
    out[written] = '\0';
    return static_cast<unsigned int>(written + 1);
}

unsigned int Image::CompressDataGZip(unsigned char* source, unsigned int sourceLength, unsigned char* destination,
                                     unsigned int capacity) const
{
    z_stream stream{};
    stream.next_in = source;
    stream.avail_in = sourceLength;
    stream.next_out = destination;
    stream.avail_out = capacity;
    // 31 is zlib's 15-bit window plus 16, which selects the gzip wrapper. ImageDataToCRIGrayScale
    // probes with the same settings, and its size bound holds only while the two calls agree.
    const int init = deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
    if (init != Z_OK) {
        if (init == Z_STREAM_ERROR)
            Log::addError("Could not compress image: invalid parameter");
        else if (init == Z_MEM_ERROR)
            Log::addError("Could not compress image: not enough memory");
        else if (init == Z_VERSION_ERROR)
            Log::addError("Could not compress image: incompatible library version");
        return 0;
    }
    // The whole source is given in one call, so only Z_STREAM_END means a complete member. Z_OK
    // here means that the destination filled up first; that counts as failure, and no partial
    // stream is reported.
    const int result = deflate(&stream, Z_FINISH);
    if (result == Z_STREAM_END) {
        const auto written = static_cast<unsigned int>(stream.total_out);
        deflateEnd(&stream);
        return written;
    }
    if (result == Z_OK)
        Log::addError("Could not compress image: not done yet");
    else if (result == Z_BUF_ERROR)
        Log::addError("Could not compress image: buffer error");
    else if (result == Z_STREAM_ERROR)
        Log::addError("Could not compress image: inconsistent stream state");
    deflateEnd(&stream);
    return 0;
}

void Image::ImageDataToJPEG(unsigned char* pixels, unsigned int /*length*/, std::vector<unsigned char>& out,
                            int colourSpace, int components) const
{
    out.clear();
    if (pixels == nullptr) {
        Log::addError("Could not encode image as JPEG: no image data");
        return;
    }
    JpegErrorManager errors;
    // Null and zero make jpeg_mem_dest allocate the output itself instead of writing into a given
    // buffer.
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    const bool done = CompressJpeg(pixels, width, height, colourSpace, components, &buffer, &size, errors);
    if (done && buffer != nullptr)
        out.assign(buffer, buffer + size);
    std::free(buffer);
    if (!done)
        Log::instance()->addInternal(Logging::ERROR, "Could not encode image as JPEG: %s", errors.message);
}

void Image::ImageDataToCloudGrayScale(unsigned char* pixels, unsigned int length,
                                      std::vector<unsigned char>& out) const
{
    ImageDataToJPEG(pixels, length, out, JCS_GRAYSCALE, 1);
}

void Image::ImageDataToCloudRGB24(unsigned char* pixels, unsigned int length, std::vector<unsigned char>& out) const
{
    ImageDataToJPEG(pixels, length, out, JCS_RGB, 3);
}

void Image::ImageDataToCloudYCbCr(unsigned char* pixels, unsigned int length, std::vector<unsigned char>& out) const
{
    ImageDataToJPEG(pixels, length, out, JCS_YCbCr, 3);
}

void Image::ImageDataToCRIGrayScale(unsigned char* payload, unsigned int length, std::vector<char>& out,
                                    bool compress) const
{
    std::vector<unsigned char> work;
    std::size_t total = 0;
    if (compress) {
        // At least 2 % headroom, and always what zlib needs for the gzip
        // wrapper, so that a small or incompressible payload still fits.
        z_stream probe{};
        std::size_t capacity = static_cast<std::size_t>(std::ceil(static_cast<double>(length) * 1.02));
        if (deflateInit2(&probe, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) == Z_OK) {
            // The extra byte is for the marker in front of the stream. For 1000 bytes the 2 % rule
            // gives 1020, and the larger of the two values is used.
            const std::size_t bound = deflateBound(&probe, length) + 1;
            deflateEnd(&probe);
            if (bound > capacity)
                capacity = bound;
        }
        // An empty payload gives 0 by the 2 % rule; should the probe fail as well, this still
        // leaves room for the marker and keeps capacity - 1 from wrapping.
        if (capacity < 2)
            capacity = 2;
        work.assign(capacity, 0);
        work[0] = 0x11;
        const unsigned int compressed =
            CompressDataGZip(payload, length, work.data() + 1, static_cast<unsigned int>(capacity - 1));
        // A failed compression must not send a marker alone, so the total becomes 0 and the output
        // is emptied below.
        total = compressed == 0 ? 0 : 1 + static_cast<std::size_t>(compressed);
    } else {
        work.resize(static_cast<std::size_t>(length) + 1);
        work[0] = 0x10;
        for (unsigned int i = 0; i < length; ++i)
            work[1 + i] = payload[i];
        total = static_cast<std::size_t>(length) + 1;
    }
    if (total == 0) {
        out.clear();
        return;
    }
    work.resize(total);
    EncodeBytesCRI(work, out);
}

void Image::EncodeBytesCRI(const std::vector<unsigned char>& bytes, std::vector<char>& out) const
{
    if (bytes.empty()) {
        out.clear();
        return;
    }
    // Each started group of three bytes takes four characters, plus one for the NUL: 13 bytes give
    // 4 * 5 + 1 = 21.
    out.assign(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const unsigned int used = EncodeDataB64(bytes.data(), static_cast<unsigned int>(bytes.size()), out.data());
    out.resize(used);
}

void Image::EncodeColourCRI(unsigned char* pixels, std::vector<char>& out, int colourSpace) const
{
    out.clear();
    if (pixels == nullptr)
        return;
    std::vector<unsigned char> jpeg;
    // The length is passed as 0 because ImageDataToJPEG does not read it. If encoding fails, jpeg
    // stays empty and EncodeBytesCRI empties out in turn.
    ImageDataToJPEG(pixels, 0, jpeg, colourSpace, 3);
    EncodeBytesCRI(jpeg, out);
}

} // namespace Velkor::Imaging
