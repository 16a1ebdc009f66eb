/*
 * Feeds small bitmap, YUYV, RGB and JPEG buffers to the Velkor::Imaging classes and checks what
 * their two encoders give. EncodeCloud fills a vector with JPEG bytes, which the tests decode with
 * libjpeg or compare directly. EncodeCRI fills a vector with NUL-terminated Base64, which Text
 * strips of its end before it is compared or decoded. For bitmaps that text holds a gray format of
 * its own, optionally compressed and then unpacked by Inflate; for the other classes it holds the
 * bytes of EncodeCloud. Malformed input must throw from the constructor with an exact text.
 */
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <jpeglib.h>
#include <zlib.h>

#include "camera/ImageBitmap8BppIndexed.h"
#include "camera/ImageJPEG.h"
#include "camera/ImageRGB24.h"
#include "camera/ImageYUV.h"
#include "foundation/Base64.h"
#include "support/BitmapFile.h"
#include "support/JpegDecoder.h"
#include "support/LogCapture.h"
#include "support/ThrownText.h"

using namespace Velkor::Imaging;
using VelkorTest::Bitmap;
using VelkorTest::Put32;
using VelkorTest::ThrownText;

namespace {

// The pixels use palette entries 0 to 3, whose gray values are 10, 20, 30 and 40, that is 10 *
// (index + 1). The expected numbers in the bitmap tests come from this rule.
std::vector<unsigned char> TwoByTwo()
{
    return Bitmap(2, 2, {0, 1, 2, 3});
}

// Checks that the encoder ended its text with a NUL and returns the text without it.
std::string Text(const std::vector<char>& out)
{
    EXPECT_FALSE(out.empty());
    EXPECT_EQ(out.back(), '\0');
    return out.empty() ? std::string() : std::string(out.data(), out.size() - 1);
}

// Unpacks one gzip stream in a single call and reports how many input bytes it used, so that a
// caller can detect bytes after its end. The output buffer is fixed at 65536 bytes; a larger
// payload would not reach Z_STREAM_END and fails the check.
std::vector<unsigned char> Inflate(const std::vector<unsigned char>& gzip, std::size_t* consumed)
{
    z_stream stream{};
    // 31 is the largest window, 15, plus 16, which tells zlib to expect a gzip header and trailer
    // instead of the zlib ones.
    EXPECT_EQ(inflateInit2(&stream, 31), Z_OK);
    std::vector<unsigned char> out(1 << 16);
    stream.next_in = const_cast<unsigned char*>(gzip.data());
    stream.avail_in = static_cast<uInt>(gzip.size());
    stream.next_out = out.data();
    stream.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(inflate(&stream, Z_FINISH), Z_STREAM_END);
    // The totals have to be read before inflateEnd releases the stream.
    out.resize(stream.total_out);
    *consumed = stream.total_in;
    inflateEnd(&stream);
    return out;
}

using Decoded = VelkorTest::DecodedJpeg;
using VelkorTest::DecodeJpeg;

} // namespace

TEST(ImageBitmap8BppIndexed, EncodesTheGrayFormatRawAndCompressed)
{
    const std::vector<unsigned char> file = TwoByTwo();
    const ImageBitmap8BppIndexed image(file.data(), static_cast<unsigned int>(file.size()));
    EXPECT_EQ(image.width, 2u);
    EXPECT_EQ(image.height, 2u);

    std::vector<char> out;
    image.EncodeCRI(out, false);
    // 24 characters of Base64 and the terminating NUL.
    EXPECT_EQ(out.size(), 25u);
    EXPECT_EQ(Text(out), "EAIAAAACAAAAAgAAAAoUHig=");

    image.EncodeCRI(out, true);
    const std::vector<unsigned char> bytes = Base64::Decode(Text(out));
    ASSERT_GT(bytes.size(), 1u);
    // The first byte stands outside the gzip stream, which therefore starts at the second.
    EXPECT_EQ(bytes[0], 0x11);
    const std::vector<unsigned char> gzip(bytes.begin() + 1, bytes.end());
    std::size_t consumed = 0;
    const std::vector<unsigned char> payload = Inflate(gzip, &consumed);
    // The stream must fill the rest of the data exactly, with no bytes left after it.
    EXPECT_EQ(consumed, gzip.size());
    // Three little-endian 32-bit values of 2, 12 bytes in all, then one gray byte for each of the
    // four pixels.
    EXPECT_EQ(payload, (std::vector<unsigned char>{2, 0, 0, 0, 2, 0, 0, 0, 2, 0, 0, 0, 10, 20, 30, 40}));

    std::vector<unsigned char> jpeg;
    image.EncodeCloud(jpeg);
    const Decoded decoded = DecodeJpeg(jpeg);
    ASSERT_TRUE(decoded.ok);
    EXPECT_EQ(decoded.width, 2u);
    EXPECT_EQ(decoded.height, 2u);
    EXPECT_EQ(decoded.components, 1);
    const std::vector<int> expected{10, 20, 30, 40};
    for (std::size_t i = 0; i < 4; ++i)
        EXPECT_NEAR(decoded.pixels[i], expected[i], 8) << i;  // lossy at quality 75
}

TEST(ImageBitmap8BppIndexed, CompressesALargeIncompressiblePayload)
{
    std::vector<unsigned char> indices(64 * 64);
    // A fixed seed gives the same pixels in every run. The index is taken from bits 16 and 17,
    // because the lowest bits of such a generator repeat after a few steps.
    uint32_t seed = 12345;
    for (unsigned char& index : indices) {
        seed = seed * 1103515245u + 12345u;
        index = static_cast<unsigned char>((seed >> 16) % 4);
    }
    const std::vector<unsigned char> file = Bitmap(64, 64, indices);
    const ImageBitmap8BppIndexed image(file.data(), static_cast<unsigned int>(file.size()));
    std::vector<char> out;
    image.EncodeCRI(out, true);
    const std::vector<unsigned char> bytes = Base64::Decode(Text(out));
    std::size_t consumed = 0;
    const std::vector<unsigned char> payload = Inflate({bytes.begin() + 1, bytes.end()}, &consumed);
    // 12 + 4096 = 4108 bytes, well within the buffer of Inflate.
    ASSERT_EQ(payload.size(), 12u + indices.size());
    for (std::size_t i = 0; i < indices.size(); ++i)
        ASSERT_EQ(payload[12 + i], 10 * (indices[i] + 1));
}

TEST(ImageBitmap8BppIndexed, RefusesMalformedFilesWithTheirTexts)
{
    struct Case {
        const char* name;
        std::vector<unsigned char> file;
        const char* text;
    };
    const std::vector<unsigned char> good = TwoByTwo();
    // Returns a copy of the good file with one 32-bit field replaced, so that each case differs
    // from a valid file in that field alone.
    auto with = [&](std::size_t offset, uint32_t value) {
        std::vector<unsigned char> file = good;
        Put32(file, offset, value);
        return file;
    };
    std::vector<unsigned char> notM = good;
    notM[1] = 'X';
    std::vector<unsigned char> depth24 = good;
    // The field has 16 bits; changing its low byte is enough for 24.
    depth24[28] = 24;
    std::vector<unsigned char> fortyBytes(good.begin(), good.begin() + 40);
    // The size field is set to the shortened length. The file agrees with itself, and the refusal
    // must come from the incomplete headers and not from a size mismatch.
    Put32(fortyBytes, 2, 40);
    // Negative sizes are refused as image sizes, while huge positive ones fail as not fitting into
    // the file. With 0x7fffffff for both width and height, a product in 32 bits would wrap to 1
    // and seem to fit, so the check needs a wider type. 257 colours are one more than an 8-bit
    // index can address.
    const std::vector<Case> cases{
        {"empty", {}, "invalid file type"},
        {"one byte", {'B'}, "invalid file type"},
        {"B then X", notM, "invalid file type"},
        {"three bytes", {'B', 'M', '6'}, "invalid file size"},
        {"forty bytes", fortyBytes, "invalid file size"},
        {"size field above length", with(2, static_cast<uint32_t>(good.size() + 1)), "invalid file size"},
        {"width 0", with(18, 0), "invalid image size"},
        {"height 0", with(22, 0), "invalid image size"},
        {"negative width", with(18, static_cast<uint32_t>(-2)), "invalid image size"},
        {"negative height", with(22, static_cast<uint32_t>(-2)), "invalid image size"},
        {"24 bits per pixel", depth24, "bit depth not supported"},
        {"compression 1", with(30, 1), "compression not supported"},
        {"257 colours", with(46, 257), "invalid image size"},
        {"palette past the end", [] {
             std::vector<unsigned char> file = Bitmap(1, 1, {0}, 1);
             // 255 entries of four bytes need 1020 bytes, but the file was built with a single
             // entry.
             Put32(file, 46, 255);
             return file;
         }(), "invalid file size"},
        {"huge width", with(18, 0x7fffffff), "invalid file size"},
        {"huge width and height", [&] {
             std::vector<unsigned char> file = with(18, 0x7fffffff);
             Put32(file, 22, 0x7fffffff);
             return file;
         }(), "invalid file size"},
        {"pixel offset past the end", with(10, 0xfffffff0u), "invalid file size"},
    };
    for (const Case& c : cases) {
        // A copy of exactly the given bytes, so that ASan sees any read past them.
        std::vector<unsigned char> exact(c.file);
        exact.shrink_to_fit();
        EXPECT_EQ(ThrownText<std::invalid_argument>([&] {
                      ImageBitmap8BppIndexed image(exact.data(), static_cast<unsigned int>(exact.size()));
                  }),
                  c.text)
            << c.name;
    }
}

// A copy owns its pixels, so both objects stay usable. A moved-from image is used here on purpose:
// GetPixel has to throw on it, and EncodeCRI has to give empty output without throwing.
TEST(ImageBitmap8BppIndexed, CopiesDuplicateAndMovesTakeTheData)
{
    const std::vector<unsigned char> file = TwoByTwo();
    ImageBitmap8BppIndexed original(file.data(), static_cast<unsigned int>(file.size()));
    ImageBitmap8BppIndexed copy(original);
    EXPECT_EQ(copy.GetPixel(1, 1)[3], 40);
    // The pointers differ although the values agree, so the two images do not share a buffer.
    EXPECT_NE(copy.GetPixel(1, 1), original.GetPixel(1, 1));

    ImageBitmap8BppIndexed moved(std::move(original));
    EXPECT_EQ(moved.GetPixel(1, 0)[3], 20);
    EXPECT_EQ(ThrownText<std::runtime_error>([&] { original.GetPixel(0, 0); }),
              "Bitmap8BppIndexed: image data not allocated!");
    // Starts with one character, so that an encoder which merely left the vector alone would be
    // noticed.
    std::vector<char> out{'x'};
    original.EncodeCRI(out, false);
    EXPECT_TRUE(out.empty());

    const std::vector<unsigned char> other = Bitmap(1, 1, {2});
    ImageBitmap8BppIndexed assigned(other.data(), static_cast<unsigned int>(other.size()));
    assigned = copy;
    EXPECT_EQ(assigned.width, 2u);
    // The arguments are column, then row: column 0 of row 1 is the third pixel, index 2, with
    // value 30.
    EXPECT_EQ(assigned.GetPixel(0, 1)[3], 30);
    assigned = std::move(copy);
    EXPECT_EQ(assigned.GetPixel(0, 0)[3], 10);
    EXPECT_THROW(copy.GetPixel(0, 0), std::runtime_error);
}

TEST(ImageYUV, UnpacksYuyvGroupsAndChecksTheLength)
{
    // Two bytes for each pixel: 640 * 480 * 2 = 614400.
    std::vector<unsigned char> frame(614400);
    frame[0] = 50;   // Y0
    frame[1] = 100;  // U
    frame[2] = 60;   // Y1
    frame[3] = 200;  // V
    const ImageYUV image(frame.data(), static_cast<unsigned int>(frame.size()), 640, 480);
    std::vector<unsigned char> jpeg;
    image.EncodeCloud(jpeg);
    const Decoded decoded = DecodeJpeg(jpeg);
    ASSERT_TRUE(decoded.ok);
    EXPECT_EQ(decoded.width, 640u);
    EXPECT_EQ(decoded.height, 480u);
    EXPECT_EQ(decoded.components, 3);

    std::vector<unsigned char> longer(614401);
    // The length must match exactly; one byte too many is refused, unlike in ImageRGB24.
    EXPECT_EQ(ThrownText<std::invalid_argument>([&] { ImageYUV bad(longer.data(), 614401, 640, 480); }),
              "invalid image data length (614401 < 614400)");
    // 3 * 1 * 2 = 6 bytes pass the length check, but three pixels do not fill whole groups of four
    // bytes with two pixels each, so the parsing refuses them.
    EXPECT_EQ(ThrownText<std::invalid_argument>([&] { ImageYUV bad(longer.data(), 6, 3, 1); }),
              "invalid image data length while parsing");
    // A size whose byte count wraps in 32 bits still fails the length check.
    EXPECT_EQ(ThrownText<std::invalid_argument>([&] { ImageYUV bad(longer.data(), 0, 65536, 32768); }),
              "invalid image data length (0 < 4294967296)");
}

TEST(ImageYUV, PixelPairsShareTheirChroma)
{
    // Two pixels: a JPEG of (Y, Cb, Cr) = (Y0, U, V), (Y1, U, V) decoded as
    // YCbCr gives back about those values.
    const std::vector<unsigned char> frame{80, 90, 160, 200, 80, 90, 160, 200};
    const ImageYUV image(frame.data(), 8, 2, 2);
    std::vector<unsigned char> jpeg;
    image.EncodeCloud(jpeg);
    jpeg_decompress_struct info;
    jpeg_error_mgr errors;
    // The error manager must be in place before the decompressor is created, since libjpeg reports
    // through it from the first call on.
    info.err = jpeg_std_error(&errors);
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, jpeg.data(), jpeg.size());
    jpeg_read_header(&info, TRUE);
    ASSERT_EQ(info.jpeg_color_space, JCS_YCbCr);
    // Has to stand between reading the header, which chooses a default, and the start of
    // decompression. Without it the pixels would come out as RGB and the chroma could not be
    // compared directly.
    info.out_color_space = JCS_YCbCr;
    jpeg_start_decompress(&info);
    std::vector<unsigned char> rows(2 * 2 * 3);
    // Each call advances output_scanline. All rows must be read before jpeg_finish_decompress,
    // which treats an early end as an error.
    while (info.output_scanline < 2) {
        JSAMPROW row = rows.data() + info.output_scanline * 6;
        jpeg_read_scanlines(&info, &row, 1);
    }
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    // Three bytes for each pixel, so offsets 1 and 2 belong to the first pixel and 4 and 5 to the
    // second. The tolerance of 6 allows for the JPEG loss.
    EXPECT_NEAR(rows[1], 90, 6);   // Cb of the first pixel
    EXPECT_NEAR(rows[2], 200, 6);  // Cr of the first pixel
    EXPECT_NEAR(rows[4], 90, 6);   // Cb of the second
    EXPECT_NEAR(rows[5], 200, 6);  // Cr of the second
}

TEST(ImageRGB24, UsesTheBeginningOfALongerBufferAndRefusesAShortOne)
{
    // The image needs 4 * 2 * 3 = 24 bytes; the 10 after them are to be ignored.
    std::vector<unsigned char> pixels(4 * 2 * 3 + 10, 0);
    for (std::size_t i = 0; i < 24; i += 3)
        pixels[i] = 255;  // red
    const ImageRGB24 image(pixels.data(), static_cast<unsigned int>(pixels.size()), 4, 2);
    std::vector<unsigned char> jpeg;
    image.EncodeCloud(jpeg);
    const Decoded decoded = DecodeJpeg(jpeg);
    ASSERT_TRUE(decoded.ok);
    EXPECT_EQ(decoded.width, 4u);
    EXPECT_EQ(decoded.height, 2u);
    EXPECT_EQ(decoded.components, 3);
    // Strong red and weak green in the first pixel also show that the channel order is kept.
    EXPECT_GT(decoded.pixels[0], 200);
    EXPECT_LT(decoded.pixels[1], 60);

    std::vector<char> cri;
    image.EncodeCRI(cri, true);
    // Base64 of the JPEG even with the compression flag set: the flag does not add the gzip layer
    // that bitmaps get.
    EXPECT_EQ(Base64::Decode(Text(cri)), jpeg);

    EXPECT_EQ(ThrownText<std::invalid_argument>([&] { ImageRGB24 bad(pixels.data(), 23, 4, 2); }),
              "invalid image data length (23 < 24)");
    // 65536 * 32768 * 3 does not fit in 32 bits, so the text shows that the needed length is
    // computed in a wider type.
    EXPECT_EQ(ThrownText<std::invalid_argument>([&] { ImageRGB24 bad(pixels.data(), 100, 65536, 32768); }),
              "invalid image data length (100 < 6442450944)");
}

TEST(ImageYUV, CriTextIsTheBase64OfTheCloudJpeg)
{
    const std::vector<unsigned char> frame(16 * 8 * 2, 128);
    const ImageYUV image(frame.data(), static_cast<unsigned int>(frame.size()), 16, 8);
    std::vector<unsigned char> jpeg;
    image.EncodeCloud(jpeg);
    std::vector<char> cri;
    image.EncodeCRI(cri, false);
    EXPECT_EQ(Base64::Decode(Text(cri)), jpeg);
}

TEST(ImageJPEG, HandsBackItsBytesAndTheirBase64)
{
    const std::vector<unsigned char> bytes{0xff, 0xd8, 0x01, 0x02, 0xff, 0xd9};
    const ImageJPEG image(bytes.data(), static_cast<unsigned int>(bytes.size()));
    // The width stays 0 because the dimensions are not taken from the JPEG data; size is the
    // length in bytes.
    EXPECT_EQ(image.width, 0u);
    EXPECT_EQ(image.size, bytes.size());
    std::vector<unsigned char> cloud;
    image.EncodeCloud(cloud);
    EXPECT_EQ(cloud, bytes);
    std::vector<char> cri;
    image.EncodeCRI(cri, true);
    EXPECT_EQ(Text(cri), "/9gBAv/Z");
}

TEST(Image, AZeroSizeLogsOneErrorAndGivesEmptyOutput)
{
    VelkorTest::LogCapture log;
    // Needs 0 * 5 * 3 = 0 bytes, so the constructor accepts the null buffer and the zero width
    // shows up only when encoding.
    const ImageRGB24 image(nullptr, 0, 0, 5);
    // Both outputs start with one element, to prove that the encoders clear them.
    std::vector<unsigned char> jpeg{1};
    image.EncodeCloud(jpeg);
    EXPECT_TRUE(jpeg.empty());
    EXPECT_EQ(log.Texts(Velkor::Logging::ERROR).size(), 1u);
    std::vector<char> cri{'x'};
    image.EncodeCRI(cri, true);
    EXPECT_TRUE(cri.empty());
    EXPECT_EQ(log.Texts(Velkor::Logging::ERROR).size(), 1u);
}

TEST(Image, TimeStampsReachPast2038)
{
    const std::vector<unsigned char> bytes{0xff, 0xd8, 0xff, 0xd9};
    ImageJPEG image(bytes.data(), static_cast<unsigned int>(bytes.size()));
    const std::int64_t year2100 = 4102444800; // 2100-01-01, beyond 32 bits
    // Stored in a signed 32-bit field, this value would come back as -192522496.
    image.timestamp = year2100;
    EXPECT_EQ(image.timestamp, year2100);
    EXPECT_GT(image.timestamp, std::int64_t{INT32_MAX});
}

TEST(ImageBitmap8BppIndexed, AReparseKeepsNoPaletteEntryPastTheNewColourCount)
{
    const std::vector<unsigned char> four = TwoByTwo();
    ImageBitmap8BppIndexed image(four.data(), static_cast<unsigned int>(four.size()));
    ASSERT_EQ(image.GetPixel(1, 1)[3], 40);

    // Two colours, but the pixels point at entries 2 and 3: past the count the
    // palette is zero, as on a fresh image, not the first image's entries.
    const std::vector<unsigned char> two = Bitmap(2, 1, {1, 3}, 2);
    // Parses into an image that already holds four colours. Index 1 lies within the new palette of
    // two and gives 20; index 3 lies past it and would still give 40 if the old entries were kept.
    image.Parse(two.data(), static_cast<unsigned int>(two.size()));
    EXPECT_EQ(image.GetPixel(0, 0)[3], 20);
    for (int byte = 0; byte < 4; ++byte)
        EXPECT_EQ(image.GetPixel(1, 0)[byte], 0) << "byte " << byte;
    const ImageBitmap8BppIndexed fresh(two.data(), static_cast<unsigned int>(two.size()));
    std::vector<char> reparsed, built;
    image.EncodeCRI(reparsed, false);
    fresh.EncodeCRI(built, false);
    // Also compares the complete output with that of a new image, so other state left from the
    // first parse would show up if it reaches the encoding.
    EXPECT_EQ(reparsed, built);
}
