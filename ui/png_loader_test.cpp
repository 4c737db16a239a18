/*
 * Encodes small PNGs in memory with libpng, decodes them again through LoadPng and compares the
 * resulting pixels. A PngImage describes the picture, WritePng turns it into file bytes, and
 * Decode feeds those bytes to the loader through a CReadFromBuffer. Damaged input is made by
 * cutting or overwriting a good file, or by putting a hand-built header in front of its remaining
 * chunks. The buffer stream is also tested on its own.
 */
#include "ui/png_loader.h"

#include <gtest/gtest.h>
#include <png.h>
#include <zlib.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Pixel = std::array<uint8_t, 4>;  // blue, green, red, alpha

// Writes a PNG with libpng: `samples` holds the rows as the colour type and
// depth lay them out (16-bit samples big-endian).
struct PngImage {
    // The format test fills these fields by position, so a field added or moved here shifts the
    // values of its whole table.
    int width = 1;
    int height = 1;
    int color_type = PNG_COLOR_TYPE_RGB_ALPHA;
    int depth = 8;
    bool interlaced = false;
    double gamma = 0;  // written as a gAMA chunk when not 0
    std::vector<png_color> palette;
    std::vector<uint8_t> transparency;  // tRNS of a palette
    std::vector<uint8_t> samples;
};

// Libpng hands the encoded bytes to the callback, which appends them to the string. The samples
// must hold whole rows and the height must not be zero, because the row length is found by
// dividing the one by the other.
std::string WritePng(const PngImage& image) {
    std::string out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    png_set_write_fn(
        png, &out,
        [](png_structp p, png_bytep data, size_t n) {
            static_cast<std::string*>(png_get_io_ptr(p))
                ->append(reinterpret_cast<const char*>(data), n);
        },
        nullptr);
    png_set_IHDR(png, info, image.width, image.height, image.depth, image.color_type,
                 image.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    if (!image.palette.empty())
        png_set_PLTE(png, info, image.palette.data(), static_cast<int>(image.palette.size()));
    if (!image.transparency.empty())
        png_set_tRNS(png, info, image.transparency.data(),
                     static_cast<int>(image.transparency.size()), nullptr);
    if (image.gamma != 0) png_set_gAMA(png, info, image.gamma);
    png_write_info(png, info);
    // Makes png_write_image go over the rows once per Adam7 pass; the caller still supplies plain,
    // full rows.
    if (image.interlaced) png_set_interlace_handling(png);
    const size_t row_bytes = image.samples.size() / image.height;
    std::vector<png_bytep> rows(image.height);
    // The rows point into the samples without copying them. The cast only satisfies libpng's
    // signature; writing does not change the pixels.
    for (int y = 0; y < image.height; ++y)
        rows[y] = const_cast<png_bytep>(image.samples.data() + y * row_bytes);
    png_write_image(png, rows.data());
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return out;
}

// The stream borrows the bytes, which is enough because LoadPng has read all it needs before it
// returns.
platform::draw::SurfaceHandle Decode(const std::string& bytes) {
    CReadFromBuffer stream(bytes.data(), static_cast<int32_t>(bytes.size()));
    return LoadPng(stream);
}

Pixel At(const platform::draw::Surface& s, int x, int y) {
    Pixel p;
    std::memcpy(p.data(), s.at(x, y), 4);
    return p;
}

TEST(PngLoaderTest, EveryFormatDecodesToPremultipliedBlueGreenRedAlpha) {
    struct Case {
        const char* name;
        PngImage image;
        Pixel expected;
    };
    // Samples are in file order (red first), expected pixels in memory order (blue first) and
    // premultiplied. For red 200, green 100, blue 50, alpha 128: 50 × 128 / 255 = 25.1, 100 × 128
    // / 255 = 50.2 and 200 × 128 / 255 = 100.4, truncated to 25, 50, 100. The 16-bit row puts 7 in
    // each low byte, which is dropped. The 2-bit sample 0x80 starts with binary 10, so grey 2 of 3
    // becomes 170.
    const Case cases[] = {
        {"8-bit RGBA",
         {1, 1, PNG_COLOR_TYPE_RGB_ALPHA, 8, false, 0, {}, {}, {200, 100, 50, 128}},
         {25, 50, 100, 128}},
        {"16-bit RGBA",
         {1, 1, PNG_COLOR_TYPE_RGB_ALPHA, 16, false, 0, {}, {}, {200, 7, 100, 7, 50, 7, 128, 7}},
         {25, 50, 100, 128}},
        {"8-bit grey", {1, 1, PNG_COLOR_TYPE_GRAY, 8, false, 0, {}, {}, {77}}, {77, 77, 77, 255}},
        {"2-bit grey",
         {1, 1, PNG_COLOR_TYPE_GRAY, 2, false, 0, {}, {}, {0x80}},
         {170, 170, 170, 255}},
        {"grey with alpha",
         {1, 1, PNG_COLOR_TYPE_GRAY_ALPHA, 8, false, 0, {}, {}, {255, 51}},
         {51, 51, 51, 51}},
        {"RGB", {1, 1, PNG_COLOR_TYPE_RGB, 8, false, 0, {}, {}, {1, 2, 3}}, {3, 2, 1, 255}},
        {"palette with transparency",
         {1, 1, PNG_COLOR_TYPE_PALETTE, 8, false, 0, {{0, 0, 0}, {200, 100, 50}}, {255, 128}, {1}},
         {25, 50, 100, 128}},
        {"gamma 1.0 brightens mid grey for the 2.2 screen",
         {1, 1, PNG_COLOR_TYPE_GRAY, 8, false, 1.0, {}, {}, {128}},
         {186, 186, 186, 255}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto image = Decode(WritePng(c.image));
        ASSERT_NE(image, nullptr);
        ASSERT_EQ(image->width(), 1);
        Pixel got = At(*image, 0, 0);
        // Gamma goes through floating point and rounding, so that case may be off by one: 255 ×
        // (128 / 255)^(1 / 2.2) is about 186.4. The others must match exactly.
        for (int i = 0; i < 4; ++i)
            EXPECT_NEAR(got[i], c.expected[i], c.image.gamma != 0 ? 1 : 0) << i;
    }
}

TEST(PngLoaderTest, InterlacedAndPlainFilesDecodeAlike) {
    PngImage image;
    image.width = 13;
    image.height = 11;
    // Each pixel differs from its neighbours, so a misplaced one shows. The largest values, 12 ×
    // 19 = 228 and 10 × 23 = 230, still fit a byte, and alpha 255 keeps premultiplying from
    // changing them.
    for (int y = 0; y < image.height; ++y)
        for (int x = 0; x < image.width; ++x)
            image.samples.insert(image.samples.end(),
                                {uint8_t(x * 19), uint8_t(y * 23), uint8_t(x ^ y), 255});
    auto plain = Decode(WritePng(image));
    image.interlaced = true;
    auto interlaced = Decode(WritePng(image));
    ASSERT_NE(plain, nullptr);
    ASSERT_NE(interlaced, nullptr);
    // Comparing in one block relies on the surface rows following each other without padding, 13 ×
    // 4 bytes each.
    EXPECT_EQ(std::memcmp(plain->pixels(), interlaced->pixels(), 13 * 11 * 4), 0);
    // Two equal but wrong pictures would pass the comparison above, so the last corner is also
    // checked by value: blue 6, green 230, red 228.
    EXPECT_EQ(At(*interlaced, 12, 10),
              (Pixel{uint8_t(12 ^ 10), uint8_t(10 * 23), uint8_t(12 * 19), 255}));
}

// A PNG header (signature and IHDR chunk with its CRC) of the given size.
std::string Header(uint32_t width, uint32_t height) {
    std::string h("\x89PNG\r\n\x1a\n", 8);
    const uint8_t ihdr[] = {0,
                            0,
                            0,
                            13,
                            'I',
                            'H',
                            'D',
                            'R',
                            uint8_t(width >> 24),
                            uint8_t(width >> 16),
                            uint8_t(width >> 8),
                            uint8_t(width),
                            uint8_t(height >> 24),
                            uint8_t(height >> 16),
                            uint8_t(height >> 8),
                            uint8_t(height),
                            8,
                            6,
                            0,
                            0,
                            0};
    // Adds 21 bytes: the length (4), the type (4) and the 13 data bytes that the length announces.
    h.append(reinterpret_cast<const char*>(ihdr), sizeof ihdr);
    // The checksum covers type and data but not the length field, hence the start at byte 4 and
    // the 17 bytes. It has to be right, or the file would be refused for its checksum before its
    // size is looked at.
    const uint32_t crc = static_cast<uint32_t>(crc32(0, ihdr + 4, 17));
    const char crc_bytes[] = {char(crc >> 24), char(crc >> 16), char(crc >> 8), char(crc)};
    h.append(crc_bytes, 4);
    return h;
}

TEST(PngLoaderTest, DamagedOrHostileFilesAnswerNull) {
    PngImage image;
    image.width = 40;
    image.height = 40;
    image.samples.assign(40 * 40 * 4, 99);
    const std::string good = WritePng(image);
    // Proves the undamaged file decodes, so that a null below comes from the damage.
    ASSERT_NE(Decode(good), nullptr);
    // The signature (8 bytes) and the IHDR chunk (25) end at offset 33, so substr(33) keeps what
    // follows the header and another header can take its place. Offset 40 is the last letter of
    // the next chunk's type.
    const std::string cases[] = {
        "",
        "\x89PNG",                                 // shorter than a signature
        "GIF89a\x01\x00\x01\x00",                  // another format
        good.substr(0, good.size() / 2),           // truncated: "Read Error"
        Header(100000, 100000) + good.substr(33),  // header beyond the size limit
        Header(0, 5) + good.substr(33),            // zero width
        std::string(good).replace(40, 4, "XXXX"),  // a damaged chunk
    };
    for (const std::string& bytes : cases) EXPECT_EQ(Decode(bytes), nullptr) << bytes.size();
}

// Six bytes are offered, without the string's closing zero. The second read asks for 4 and gets
// the 2 that are left, and only the read after that answers -1. A closed stream answers -1 even
// though nothing was read from it.
TEST(PngLoaderTest, BufferStreamReadsItsBytesThenAnswersEnd) {
    const char data[] = "abcdef";
    CReadFromBuffer stream(data, 6);
    char out[8] = {};
    EXPECT_EQ(stream.Read(out, 4), 4);
    EXPECT_EQ(stream.Read(out, 4), 2);
    EXPECT_EQ(std::string(out, 2), "ef");
    EXPECT_EQ(stream.Read(out, 4), -1);
    CReadFromBuffer closed(data, 6);
    closed.Close();
    EXPECT_EQ(closed.Read(out, 1), -1);
}

}  // namespace
