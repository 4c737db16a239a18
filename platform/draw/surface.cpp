/*
 * Holds a zeroed pixel buffer of four bytes per pixel and draws into it. AlphaBlend checks both
 * rectangles, clips the destination and hands the remaining pixels to BlendPixel, going 1:1 when
 * the sizes agree and picking single source pixels when they differ. Source colours count as
 * already multiplied by their alpha. DrawRoundRectOutline writes its colour straight in, without
 * blending.
 */
#include "platform/draw/surface.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace platform::draw {

Surface::Surface(int width, int height)
    : width_(width),
      height_(height),
      pixels_(static_cast<size_t>(width) * static_cast<size_t>(height) * 4, 0) {}

std::shared_ptr<Surface> Surface::Create(int width, int height) {
    if (width <= 0 || height <= 0 || width > kMaxSide || height > kMaxSide) return nullptr;
    try {
        return std::shared_ptr<Surface>(new Surface(width, height));
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

void Surface::Clear() {
    std::fill(pixels_.begin(), pixels_.end(), uint8_t{0});
}

namespace {

// x × y / 255 rounded, for bytes.
inline uint32_t MulDiv255(uint32_t x, uint32_t y) {
    // Shifts replace the division: 200 × 128 gives t = 25728, then (25728 + 100) >> 8 = 100; 255 ×
    // 255 gives back 255.
    const uint32_t t = x * y + 128;
    return (t + (t >> 8)) >> 8;
}

// k is the constant alpha. Without per-pixel alpha the fourth source byte is ignored and the pixel
// counts as opaque.
inline void BlendPixel(uint8_t* d, const uint8_t* s, uint32_t k, bool per_pixel_alpha) {
    const uint32_t sa = per_pixel_alpha ? s[3] : 255;
    if (k == 255) {
        if (sa == 255) {
            d[0] = s[0];
            d[1] = s[1];
            d[2] = s[2];
            d[3] = 255;
            return;
        }
        if (sa == 0 && (s[0] | s[1] | s[2]) == 0) return;
        const uint32_t inv = 255 - sa;
        // The cap matters when a source colour is larger than its alpha: the sum could pass 255
        // and wrap round in the byte.
        for (int c = 0; c < 3; ++c)
            d[c] = static_cast<uint8_t>(std::min<uint32_t>(255, s[c] + MulDiv255(d[c], inv)));
        d[3] = static_cast<uint8_t>(std::min<uint32_t>(255, sa + MulDiv255(d[3], inv)));
        return;
    }
    // k scales colour and alpha alike: with colour, alpha and k all 128 over 200, a is 64 and the
    // result 64 + 150 = 214.
    const uint32_t a = MulDiv255(sa, k);
    const uint32_t inv = 255 - a;
    for (int c = 0; c < 3; ++c) {
        d[c] = static_cast<uint8_t>(
            std::min<uint32_t>(255, MulDiv255(s[c], k) + MulDiv255(d[c], inv)));
    }
    d[3] = static_cast<uint8_t>(std::min<uint32_t>(255, a + MulDiv255(d[3], inv)));
}

}  // namespace

bool AlphaBlend(Surface& target, Rect dst, const Surface& source, Rect src, uint8_t constant_alpha,
                bool per_pixel_alpha) {
    if (&target == &source) return false;
    if (dst.w <= 0 || dst.h <= 0 || src.w <= 0 || src.h <= 0) return false;
    // Subtracting the size from the surface's side avoids the overflow that src.x + src.w could
    // have.
    if (src.x < 0 || src.y < 0 || src.x > source.width() - src.w || src.y > source.height() - src.h)
        return false;
    if (constant_alpha == 0) return true;
    // Clip the destination to the target in 64-bit arithmetic, so no sum of
    // outside coordinates can overflow.
    const int64_t x0 = std::max<int64_t>(dst.x, 0);
    const int64_t y0 = std::max<int64_t>(dst.y, 0);
    const int64_t x1 = std::min<int64_t>(int64_t{dst.x} + dst.w, target.width());
    const int64_t y1 = std::min<int64_t>(int64_t{dst.y} + dst.h, target.height());
    if (x0 >= x1 || y0 >= y1) return true;
    if (dst.w == src.w && dst.h == src.h) {
        // 1:1, the common case: whole rows, fully transparent source pixels skipped.
        const int64_t width = x1 - x0;
        for (int64_t y = y0; y < y1; ++y) {
            uint8_t* d = target.at(static_cast<int>(x0), static_cast<int>(y));
            const uint8_t* s = source.at(static_cast<int>(src.x + (x0 - dst.x)),
                                         static_cast<int>(src.y + (y - dst.y)));
            for (int64_t i = 0; i < width; ++i, d += 4, s += 4) {
                uint32_t word;
                std::memcpy(&word, s, 4);
                // Without per-pixel alpha a zero word is opaque black and has to be drawn.
                if (word == 0 && per_pixel_alpha) continue;
                BlendPixel(d, s, constant_alpha, per_pixel_alpha);
            }
        }
        return true;
    }
    for (int64_t y = y0; y < y1; ++y) {
        // Offsets count from the unclipped destination, so clipping does not shift the picture.
        // Stretching 2 rows to 4 reads rows 0, 0, 1, 1.
        const int64_t sy = src.y + (y - dst.y) * src.h / dst.h;
        uint8_t* d = target.at(static_cast<int>(x0), static_cast<int>(y));
        for (int64_t x = x0; x < x1; ++x, d += 4) {
            const int64_t sx = src.x + (x - dst.x) * src.w / dst.w;
            BlendPixel(d, source.at(static_cast<int>(sx), static_cast<int>(sy)), constant_alpha,
                       per_pixel_alpha);
        }
    }
    return true;
}

void DrawRoundRectOutline(Surface& target, Rect box, const uint8_t bgra[4]) {
    if (box.w <= 0 || box.h <= 0) return;
    auto plot = [&](int64_t x, int64_t y) {
        if (x < 0 || y < 0 || x >= target.width() || y >= target.height()) return;
        std::memcpy(target.at(static_cast<int>(x), static_cast<int>(y)), bgra, 4);
    };
    // The pen runs along the inside of the box, right and bottom edges one
    // pixel in; each corner is a quarter of a 4 × 4 ellipse: the edge pixel two
    // in from the corner and one diagonal step between the edges.
    const int64_t left = box.x, top = box.y;
    const int64_t right = int64_t{box.x} + box.w - 1, bottom = int64_t{box.y} + box.h - 1;
    // A side below 4 pixels leaves no room for the corner steps, so the box gets square corners.
    if (box.w < 4 || box.h < 4) {
        for (int64_t x = left; x <= right; ++x) plot(x, top), plot(x, bottom);
        for (int64_t y = top; y <= bottom; ++y) plot(left, y), plot(right, y);
        return;
    }
    // For a 10 × 10 box at the origin, the top edge runs from x = 2 to 7 and the corner steps are
    // (1,1), (8,1), (1,8) and (8,8).
    for (int64_t x = left + 2; x <= right - 2; ++x) plot(x, top), plot(x, bottom);
    for (int64_t y = top + 2; y <= bottom - 2; ++y) plot(left, y), plot(right, y);
    plot(left + 1, top + 1);
    plot(right - 1, top + 1);
    plot(left + 1, bottom - 1);
    plot(right - 1, bottom - 1);
}

}  // namespace platform::draw
