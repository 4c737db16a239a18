#include "ui/png_loader.h"

#include <png.h>

#include <algorithm>
#include <csetjmp>
#include <cstdlib>
#include <cstring>

int32_t CReadFromBuffer::Read(void* buffer, int32_t length) {
    if (!data_ || position_ >= size_ || length < 0) return -1;
    const int32_t count = std::min(length, size_ - position_);
    std::memcpy(buffer, data_ + position_, static_cast<size_t>(count));
    position_ += count;
    return count;
}

namespace {

// Images larger than this on either side are refused before any pixel memory
// is taken.
constexpr png_uint_32 kMaxSide = 8192;

// The state of one decode. libpng reports errors by a long jump back to the
// function that set it up, so the functions below that call libpng hold no
// object with a destructor: everything lives here, owned by LoadPng.
struct PngJob {
    CRead* stream = nullptr;
    png_structp png = nullptr;
    png_infop info = nullptr;
    png_bytep* rows = nullptr;
    png_uint_32 width = 0;
    png_uint_32 height = 0;
    size_t row_bytes = 0;
};

void OnError(png_structp png, png_const_charp) {
    png_longjmp(png, 1);
}

void OnRead(png_structp png, png_bytep data, size_t length) {
    auto* job = static_cast<PngJob*>(png_get_io_ptr(png));
    if (!job || !job->stream || length > 0x7FFFFFFF ||
        job->stream->Read(data, static_cast<int32_t>(length)) != static_cast<int32_t>(length))
        png_error(png, "Read Error");
}

// Reads the header chunks and sets the transformations to 8-bit blue, green,
// red, alpha. False on any error.
bool ReadHeader(PngJob* job) {
    if (setjmp(png_jmpbuf(job->png))) return false;
    png_set_user_limits(job->png, kMaxSide, kMaxSide);
    png_set_read_fn(job->png, job, OnRead);
    png_set_sig_bytes(job->png, 8);
    png_read_info(job->png, job->info);
    const int depth = png_get_bit_depth(job->png, job->info);
    const int type = png_get_color_type(job->png, job->info);
    if (depth == 16) png_set_strip_16(job->png);
    if (type == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(job->png);
    if (depth < 8) png_set_expand_gray_1_2_4_to_8(job->png);
    if (png_get_valid(job->png, job->info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(job->png);
    if (!(type & PNG_COLOR_MASK_ALPHA)) png_set_filler(job->png, 0xFF, PNG_FILLER_AFTER);
    if (type == PNG_COLOR_TYPE_GRAY || type == PNG_COLOR_TYPE_GRAY_ALPHA)
        png_set_gray_to_rgb(job->png);
    png_set_bgr(job->png);
    double file_gamma = 0;
    if (png_get_gAMA(job->png, job->info, &file_gamma)) png_set_gamma(job->png, 2.2, file_gamma);
    // Interlaced files are read in passes; without this they decode wrongly.
    png_set_interlace_handling(job->png);
    png_read_update_info(job->png, job->info);

    job->width = png_get_image_width(job->png, job->info);
    job->height = png_get_image_height(job->png, job->info);
    job->row_bytes = png_get_rowbytes(job->png, job->info);
    if (png_get_bit_depth(job->png, job->info) != 8 || png_get_channels(job->png, job->info) != 4 ||
        job->row_bytes != size_t{job->width} * 4 ||
        !(png_get_color_type(job->png, job->info) & PNG_COLOR_MASK_COLOR) || job->width == 0 ||
        job->height == 0 || job->width > kMaxSide || job->height > kMaxSide)
        png_error(job->png, "unsupported PNG format.");
    return true;
}

// Reads the pixels into the rows and the end chunks. False on any error.
bool ReadPixels(PngJob* job) {
    if (setjmp(png_jmpbuf(job->png))) return false;
    png_read_image(job->png, job->rows);
    png_read_end(job->png, nullptr);
    return true;
}

}  // namespace

platform::draw::SurfaceHandle LoadPng(CRead& stream) {
    png_byte signature[8];
    if (stream.Read(signature, 8) != 8 || png_sig_cmp(signature, 0, 8) != 0) return nullptr;

    PngJob job;
    job.stream = &stream;
    job.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, OnError, nullptr);
    if (!job.png) return nullptr;
    job.info = png_create_info_struct(job.png);
    platform::draw::SurfaceHandle surface;
    if (job.info && ReadHeader(&job)) {
        // width and height are at most 8192, so the row table and the pixel
        // memory (4 × 8192 × 8192 bytes at most) cannot overflow.
        surface = platform::draw::Surface::Create(static_cast<int>(job.width),
                                                  static_cast<int>(job.height));
        job.rows = surface ? static_cast<png_bytep*>(std::malloc(sizeof(png_bytep) * job.height))
                           : nullptr;
        if (job.rows) {
            for (png_uint_32 y = 0; y < job.height; ++y)
                job.rows[y] = surface->row(static_cast<int>(y));
            if (!ReadPixels(&job)) surface.reset();
        } else {
            surface.reset();
        }
    }
    png_destroy_read_struct(&job.png, job.info ? &job.info : nullptr, nullptr);
    std::free(job.rows);
    if (!surface) return nullptr;

    // Premultiply: c × a / 255, truncated. (v + 1 + (v >> 8)) >> 8 is v / 255
    // for every product of two bytes; blue and red go together in the two
    // 16-bit halves of one word.
    uint8_t* p = surface->pixels();
    const size_t count = static_cast<size_t>(surface->width()) * surface->height();
    for (size_t i = 0; i < count; ++i, p += 4) {
        uint32_t pixel;
        std::memcpy(&pixel, p, 4);
        const uint32_t a = pixel >> 24;
        if (a == 255) continue;
        uint32_t br = (pixel & 0x00FF00FFu) * a;
        uint32_t g = ((pixel >> 8) & 0xFFu) * a;
        br = ((br + 0x00010001u + ((br >> 8) & 0x00FF00FFu)) >> 8) & 0x00FF00FFu;
        g = ((g + 1 + (g >> 8)) >> 8) & 0xFFu;
        pixel = (a << 24) | (g << 8) | br;
        std::memcpy(p, &pixel, 4);
    }
    return surface;
}
