#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

// 32-bit drawing surfaces: the stand-in for device-independent bitmaps and the
// memory contexts drawn into them. Pixels are 4 bytes, blue, green, red, alpha,
// colour premultiplied by alpha, rows top-down and packed (stride = 4 × width).
namespace platform::draw {

class Surface {
public:
    // Width and height must be positive and at most kMaxSide each; otherwise
    // (and when the memory cannot be had) the answer is null, as a failed
    // bitmap creation answers no handle.
    static constexpr int kMaxSide = 16384;
    static std::shared_ptr<Surface> Create(int width, int height);

    int width() const { return width_; }
    int height() const { return height_; }
    size_t stride() const { return static_cast<size_t>(width_) * 4; }
    uint8_t* pixels() { return pixels_.data(); }
    const uint8_t* pixels() const { return pixels_.data(); }
    uint8_t* row(int y) { return pixels_.data() + stride() * static_cast<size_t>(y); }
    const uint8_t* row(int y) const { return pixels_.data() + stride() * static_cast<size_t>(y); }
    uint8_t* at(int x, int y) { return row(y) + static_cast<size_t>(x) * 4; }
    const uint8_t* at(int x, int y) const { return row(y) + static_cast<size_t>(x) * 4; }

    // Every byte to 0 (transparent black).
    void Clear();

private:
    Surface(int width, int height);
    int width_;
    int height_;
    std::vector<uint8_t> pixels_;
};

using SurfaceHandle = std::shared_ptr<Surface>;

struct Rect {
    int x = 0;
    int y = 0;
    int w = 0;
    int h = 0;
};

// Blends the source rectangle of `source` onto the destination rectangle of
// `target` with "source over": destination = source × k + destination × (1 −
// source alpha × k), with k = constant_alpha / 255. With per_pixel_alpha false
// the source is taken as opaque (its alpha byte ignored). A destination of
// another size than the source stretches it (nearest pixel).
//
// The source rectangle must lie inside the source surface and both rectangles
// must have a positive size; otherwise nothing is drawn and the answer is
// false. The destination is clipped to the target, so no pixel outside either
// surface is read or written. Blending a surface onto itself is refused too.
bool AlphaBlend(Surface& target, Rect destination, const Surface& source, Rect source_rect,
                uint8_t constant_alpha, bool per_pixel_alpha);

// The outline of a rounded rectangle with 4 × 4 corner ellipses in one pixel of
// `bgra` (premultiplied), inside (x, y, w, h): the pen of a rounded-rectangle
// draw with the null brush. Clipped to the surface.
void DrawRoundRectOutline(Surface& target, Rect box, const uint8_t bgra[4]);

}  // namespace platform::draw
