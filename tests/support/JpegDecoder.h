#pragma once

// Decodes JPEG bytes with libjpeg, for tests that check what an encoder or a
// publication produced. Header-only; the test links JPEG::JPEG (the camera
// library brings it).

#include <csetjmp>
#include <cstddef>
#include <vector>

#include <cstdio>  // jpeglib.h needs FILE
#include <jpeglib.h>

namespace VelkorTest {

struct DecodedJpeg {
    unsigned int width = 0, height = 0;
    int components = 0;
    std::vector<unsigned char> pixels;  // rows of width * components bytes
    bool ok = false;                    // false: not a JPEG libjpeg could read
};

namespace detail {
struct JpegDecodeErrors {
    jpeg_error_mgr base;
    std::jmp_buf jump;
};

inline void JpegDecodeErrorExit(j_common_ptr info)
{
    std::longjmp(reinterpret_cast<JpegDecodeErrors*>(info->err)->jump, 1);
}
} // namespace detail

inline DecodedJpeg DecodeJpeg(const unsigned char* bytes, std::size_t size)
{
    DecodedJpeg result;
    jpeg_decompress_struct info;
    detail::JpegDecodeErrors errors;
    info.err = jpeg_std_error(&errors.base);
    errors.base.error_exit = detail::JpegDecodeErrorExit;
    if (setjmp(errors.jump)) {
        jpeg_destroy_decompress(&info);
        return DecodedJpeg{};
    }
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, bytes, static_cast<unsigned long>(size));
    jpeg_read_header(&info, TRUE);
    jpeg_start_decompress(&info);
    result.width = info.output_width;
    result.height = info.output_height;
    result.components = info.output_components;
    result.pixels.resize(static_cast<std::size_t>(info.output_width) * info.output_height * info.output_components);
    while (info.output_scanline < info.output_height) {
        JSAMPROW row = result.pixels.data() + static_cast<std::size_t>(info.output_scanline) * info.output_width *
                                                  info.output_components;
        jpeg_read_scanlines(&info, &row, 1);
    }
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    result.ok = true;
    return result;
}

inline DecodedJpeg DecodeJpeg(const std::vector<unsigned char>& bytes) { return DecodeJpeg(bytes.data(), bytes.size()); }

} // namespace VelkorTest
