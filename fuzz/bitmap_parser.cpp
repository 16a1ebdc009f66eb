// The 8-bit palette bitmap parser on untrusted file bytes, as a vision sensor
// sends them. The first input byte chooses how the rest is shaped: below 128
// the bytes are the file as they stand; otherwise a valid header is written
// over their front (from the next 12 bytes: width, height, colours and the
// pixel data's offset, each small) and the file size field is set, so that
// the fuzzer spends its time past the header checks.
//
// Promises checked: Parse either throws std::invalid_argument with one of its
// five texts or takes the file exactly as an independent model of the header
// rules says (a refusal and an acceptance never swap); it reads nothing
// outside the given bytes (the bytes are a heap copy of their exact length);
// an accepted picture has the header's size, every pixel is the file's
// palette entry of its index, and its CRI text, plain and gzip-compressed,
// decodes to the width, the height and the gray bytes. A second parse into
// the same object, a copy and a move keep that.

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <zlib.h>

#include "FuzzSupport.h"
#include "camera/ImageBitmap8BppIndexed.h"
#include "foundation/Base64.h"

using Velkor::Imaging::ImageBitmap8BppIndexed;

namespace {

constexpr const char* TARGET = "bitmap_parser";

std::uint32_t Read32(const std::vector<unsigned char>& file, std::size_t offset)
{
    return static_cast<std::uint32_t>(file[offset]) | static_cast<std::uint32_t>(file[offset + 1]) << 8 |
           static_cast<std::uint32_t>(file[offset + 2]) << 16 | static_cast<std::uint32_t>(file[offset + 3]) << 24;
}

void Write32(std::vector<unsigned char>& file, std::size_t offset, std::uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        file[offset + i] = static_cast<unsigned char>(value >> (8 * i));
}

// What a bitmap file is, read independently of the parser.
struct Header {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint64_t colours = 0;
    std::uint64_t dataOffset = 0;
};

// The refusal text the rules give the file, or the header of an accepted one.
std::optional<std::string> Model(const std::vector<unsigned char>& file, Header& header)
{
    if (file.size() < 2 || file[0] != 'B' || file[1] != 'M')
        return "invalid file type";
    if (file.size() < 54 || Read32(file, 2) > file.size())
        return "invalid file size";
    const auto width = static_cast<std::int32_t>(Read32(file, 18));
    const auto height = static_cast<std::int32_t>(Read32(file, 22));
    if (width <= 0 || height <= 0)
        return "invalid image size";
    if ((file[28] | file[29] << 8) != 8)
        return "bit depth not supported";
    if (Read32(file, 30) != 0)
        return "compression not supported";
    std::uint64_t colours = Read32(file, 46);
    if (colours == 0)
        colours = 256;
    if (colours > 256)
        return "invalid image size";
    const std::uint64_t pixels = static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height);
    const std::uint64_t dataOffset = Read32(file, 10);
    if (54 + colours * 4 > file.size() || dataOffset + pixels > file.size())
        return "invalid file size";
    header = { static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height), colours, dataOffset };
    return std::nullopt;
}

// Writes a header that passes the type, depth and compression checks over the
// front of the bytes, with a small size and palette taken from the input.
void ShapeHeader(std::vector<unsigned char>& file, VelkorFuzz::ByteReader& shape)
{
    if (file.size() < 54)
        file.resize(54, 0);
    file[0] = 'B';
    file[1] = 'M';
    const std::uint32_t width = 1 + shape.Next() % 48;
    const std::uint32_t height = 1 + shape.Next() % 48;
    const std::uint32_t colours = shape.Next();       // 0 stands for 256
    const std::uint32_t slack = shape.Next() % 8;      // bytes between palette and pixels
    const std::uint32_t dataOffset = 54 + (colours == 0 ? 256 : colours) * 4 + slack;
    Write32(file, 2, static_cast<std::uint32_t>(file.size()));
    Write32(file, 10, dataOffset);
    Write32(file, 14, 40);
    Write32(file, 18, width);
    Write32(file, 22, height);
    file[26] = 1;
    file[27] = 0;
    file[28] = 8;
    file[29] = 0;
    Write32(file, 30, 0);
    Write32(file, 46, colours);
    // Pixels enough most of the time; a few bytes short now and then.
    const std::size_t wanted = dataOffset + static_cast<std::size_t>(width) * height;
    const std::size_t shortBy = shape.Next() % 4 == 0 ? shape.Next() % 4 : 0;
    if (file.size() < wanted - shortBy)
        file.resize(wanted - shortBy, 0x5a);
    Write32(file, 2, static_cast<std::uint32_t>(file.size()));
}

// The bytes a gzip member holds, or none when it is not one.
std::optional<std::vector<unsigned char>> Gunzip(const unsigned char* data, std::size_t length)
{
    z_stream stream {};
    if (inflateInit2(&stream, 31) != Z_OK)
        VelkorFuzz::Fail(TARGET, "inflateInit2 failed");
    std::vector<unsigned char> out;
    stream.next_in = const_cast<unsigned char*>(data);
    stream.avail_in = static_cast<uInt>(length);
    int status = Z_OK;
    while (status == Z_OK) {
        unsigned char chunk[4096];
        stream.next_out = chunk;
        stream.avail_out = sizeof chunk;
        status = inflate(&stream, Z_NO_FLUSH);
        out.insert(out.end(), chunk, chunk + (sizeof chunk - stream.avail_out));
        if (status == Z_OK && stream.avail_in == 0 && stream.avail_out != 0)
            break;
    }
    inflateEnd(&stream);
    if (status != Z_STREAM_END)
        return std::nullopt;
    return out;
}

// The CRI text of the picture must decode to its size and gray bytes.
void CheckCriText(const ImageBitmap8BppIndexed& image, const std::vector<unsigned char>& gray, bool compress)
{
    std::vector<char> text;
    image.EncodeCRI(text, compress);
    if (text.empty() || text.back() != '\0')
        VelkorFuzz::Fail(TARGET, "CRI text empty or not ended by a zero byte");
    const std::vector<unsigned char> bytes = Base64::Decode(std::string(text.data(), text.size() - 1));
    if (bytes.empty() || bytes[0] != (compress ? 0x11 : 0x10))
        VelkorFuzz::Fail(TARGET, "CRI text without its format byte");
    std::vector<unsigned char> payload(bytes.begin() + 1, bytes.end());
    if (compress) {
        std::optional<std::vector<unsigned char>> plain = Gunzip(payload.data(), payload.size());
        if (!plain)
            VelkorFuzz::Fail(TARGET, "compressed CRI text is no gzip member");
        payload = std::move(*plain);
    }
    std::vector<unsigned char> expected(12);
    for (int i = 0; i < 4; ++i) {
        expected[i] = static_cast<unsigned char>(image.width >> (8 * i));
        expected[4 + i] = static_cast<unsigned char>(image.height >> (8 * i));
        expected[8 + i] = static_cast<unsigned char>(image.width >> (8 * i));
    }
    expected.insert(expected.end(), gray.begin(), gray.end());
    if (payload != expected)
        VelkorFuzz::Fail(TARGET, compress ? "compressed CRI text differs from the picture"
                                          : "CRI text differs from the picture");
}

// Every pixel is the file's palette entry of its index; returns the gray bytes.
std::vector<unsigned char> CheckPixels(const ImageBitmap8BppIndexed& image, const std::vector<unsigned char>& file,
                                       const Header& header)
{
    if (image.width != header.width || image.height != header.height)
        VelkorFuzz::Fail(TARGET, "picture size differs from the header");
    std::vector<unsigned char> gray;
    gray.reserve(static_cast<std::size_t>(header.width) * header.height);
    for (std::uint32_t y = 0; y < header.height; ++y)
        for (std::uint32_t x = 0; x < header.width; ++x) {
            const unsigned char index = file[header.dataOffset + static_cast<std::size_t>(y) * header.width + x];
            const unsigned char* pixel = image.GetPixel(x, y);
            // Entries beyond the file's palette are not the file's to say.
            if (index < header.colours && std::memcmp(pixel, &file[54 + index * 4u], 4) != 0)
                VelkorFuzz::Fail(TARGET, "pixel differs from its palette entry");
            gray.push_back(pixel[3]);
        }
    return gray;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    VelkorFuzz::QuietConsole();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    VelkorFuzz::ByteReader shape(data + 1, std::min<std::size_t>(size - 1, 12));
    std::vector<unsigned char> file(data + 1, data + size);
    if (data[0] >= 128)
        ShapeHeader(file, shape);

    Header header;
    const std::optional<std::string> refusal = Model(file, header);

    // A heap copy of the exact length: a read past its end is reported.
    const std::unique_ptr<unsigned char[]> bytes = std::make_unique<unsigned char[]>(file.size());
    if (!file.empty())
        std::memcpy(bytes.get(), file.data(), file.size());
    std::optional<ImageBitmap8BppIndexed> image;
    try {
        image.emplace(bytes.get(), static_cast<unsigned int>(file.size()));
    } catch (const std::invalid_argument& e) {
        if (!refusal)
            VelkorFuzz::Fail(TARGET, std::string("a valid file was refused: ") + e.what());
        if (*refusal != e.what())
            VelkorFuzz::Fail(TARGET, "refused with \"" + std::string(e.what()) + "\", the rules say \"" + *refusal + "\"");
        return 0;
    }
    if (refusal)
        VelkorFuzz::Fail(TARGET, "a file the rules refuse (\"" + *refusal + "\") was taken");

    const std::vector<unsigned char> gray = CheckPixels(*image, file, header);
    CheckCriText(*image, gray, data[0] % 2 == 0);

    // Copies and moves keep the picture; a second parse replaces it wholly.
    const ImageBitmap8BppIndexed copy(*image);
    if (CheckPixels(copy, file, header) != gray)
        VelkorFuzz::Fail(TARGET, "copy differs");
    ImageBitmap8BppIndexed moved(std::move(*image));
    if (CheckPixels(moved, file, header) != gray)
        VelkorFuzz::Fail(TARGET, "moved picture differs");
    moved.Parse(bytes.get(), static_cast<unsigned int>(file.size()));
    if (CheckPixels(moved, file, header) != gray)
        VelkorFuzz::Fail(TARGET, "second parse differs");

    std::vector<unsigned char> jpeg;
    moved.EncodeCloud(jpeg);
    if (jpeg.size() < 4 || jpeg[0] != 0xff || jpeg[1] != 0xd8)
        VelkorFuzz::Fail(TARGET, "cloud bytes are no JPEG file");
    return 0;
}
