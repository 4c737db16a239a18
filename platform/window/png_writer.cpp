/*
 * Saves a window frame as an 8-bit RGBA PNG through libpng. WritePng checks the frame, opens the
 * file and converts the pixels, then leaves the libpng calls that may fail by a jump to
 * WriteImage. All failures come back as false with a text in `error`.
 */
#include <png.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/window/loop.h"

namespace platform::window_internal {
namespace {

// libpng reports a failure by a longjmp back into this frame, which holds
// nothing that a jump could skip or clobber.
bool WriteImage(png_structp png, png_infop info, std::FILE* file, png_bytep* rows, int width,
                int height) {
    // The direct call yields 0 and goes on; an error in any call below returns here with another
    // value.
    if (setjmp(png_jmpbuf(png)) != 0) return false;
    png_init_io(png, file);
    png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    png_write_image(png, rows);
    png_write_end(png, nullptr);
    return true;
}

}  // namespace

bool WritePng(const std::string& path, const PixelView& frame, std::string* error) {
    if (frame.width <= 0 || frame.height <= 0 || frame.bgra == nullptr) {
        *error = "no frame to write";
        return false;
    }
    FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
        *error = "cannot create " + path + ": " + std::strerror(errno);
        return false;
    }
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
    // Rows converted from premultiplied BGRA to straight RGBA before setjmp,
    // so nothing that owns memory lives across a longjmp.
    std::vector<uint8_t> rgba(size_t(frame.width) * frame.height * 4);
    for (int y = 0; y < frame.height; ++y) {
        const uint8_t* src = frame.bgra + size_t(y) * frame.stride;
        uint8_t* dst = rgba.data() + size_t(y) * frame.width * 4;
        for (int x = 0; x < frame.width; ++x, src += 4, dst += 4) {
            const unsigned a = src[3];
            for (int c = 0; c < 3; ++c) {
                // Undoes the premultiplication, rounding to nearest: 50 at alpha 100 gives (50 *
                // 255 + 50) / 100 = 128. The index 2 - c swaps blue and red. The cap holds a
                // colour larger than its alpha at 255, and alpha 0 avoids the division.
                const unsigned v = src[2 - c];
                dst[c] = a == 0 ? 0 : static_cast<uint8_t>(std::min(255u, (v * 255 + a / 2) / a));
            }
            dst[3] = static_cast<uint8_t>(a);
        }
    }
    std::vector<png_bytep> rows(frame.height);
    for (int y = 0; y < frame.height; ++y) rows[y] = rgba.data() + size_t(y) * frame.width * 4;
    bool ok = png != nullptr && info != nullptr &&
              WriteImage(png, info, file, rows.data(), frame.width, frame.height);
    png_destroy_write_struct(&png, &info);
    // Closing writes out what stdio still buffers, so a full disk may show only here.
    if (std::fclose(file) != 0) ok = false;
    if (!ok) *error = "cannot write " + path;
    return ok;
}

}  // namespace platform::window_internal
