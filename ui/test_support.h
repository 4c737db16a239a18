#pragma once

#include <array>
#include <cstdint>
#include <cstring>

#include "platform/draw/font.h"
#include "platform/resources.h"
#include "ui/bitmap.h"

// Helpers of the window's widget and drawing tests.
namespace ui::testing {

using Pixel = std::array<uint8_t, 4>;  // blue, green, red, alpha

inline Pixel At(const platform::draw::Surface& s, int x, int y) {
    Pixel p;
    std::memcpy(p.data(), s.at(x, y), 4);
    return p;
}

// A surface of one premultiplied colour.
inline BitmapHandle Solid(int w, int h, Pixel p) {
    auto s = platform::draw::Surface::Create(w, h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) std::memcpy(s->at(x, y), p.data(), 4);
    return s;
}

// The columns and rows of the pixels that match a test, inclusive; left > right when none.
struct Extent {
    int left = 1 << 30, top = 1 << 30, right = -1, bottom = -1;
    bool empty() const { return right < 0; }
};

template <typename Match>
Extent ExtentOf(const platform::draw::Surface& s, Match match) {
    Extent e;
    for (int y = 0; y < s.height(); ++y)
        for (int x = 0; x < s.width(); ++x)
            if (match(At(s, x, y))) {
                e.left = std::min(e.left, x), e.right = std::max(e.right, x);
                e.top = std::min(e.top, y), e.bottom = std::max(e.bottom, y);
            }
    return e;
}

// The program's own fonts, as the window adds them at start.
inline void AddEmbeddedFonts() {
    static const bool added = [] {
        for (const char* name : {"NotoSans-Regular-Minimal.ttf", "NotoSans-Bold-Minimal.ttf",
                                 "ObjectSans-Bold-Minimal.ttf"})
            platform::draw::AddMemoryFont(platform::FindResource("FONT", name));
        return true;
    }();
    (void)added;
}

}  // namespace ui::testing
