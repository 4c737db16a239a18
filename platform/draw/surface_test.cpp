/*
 * Checks surface creation, blending and the rounded outline by drawing into small surfaces and
 * comparing single pixels. The blend tests fill or poke a source, call AlphaBlend and read chosen
 * target pixels back through At, so the expected values are exact bytes in blue, green, red, alpha
 * order. Rectangles are written as x, y, width, height.
 */
#include "platform/draw/surface.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>

namespace platform::draw {
namespace {

using Pixel = std::array<uint8_t, 4>;

Pixel At(const Surface& s, int x, int y) {
    Pixel p;
    std::memcpy(p.data(), s.at(x, y), 4);
    return p;
}

void Fill(Surface& s, Pixel p) {
    for (int y = 0; y < s.height(); ++y)
        for (int x = 0; x < s.width(); ++x) std::memcpy(s.at(x, y), p.data(), 4);
}

TEST(SurfaceTest, CreationRefusesSizesOutsideItsRange) {
    EXPECT_EQ(Surface::Create(0, 5), nullptr);
    EXPECT_EQ(Surface::Create(5, -1), nullptr);
    EXPECT_EQ(Surface::Create(Surface::kMaxSide + 1, 1), nullptr);
    auto s = Surface::Create(3, 2);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->stride(), 12u);
    // The last pixel of the 3 × 2 surface reads as zero, so new memory starts out transparent.
    EXPECT_EQ(At(*s, 2, 1), (Pixel{0, 0, 0, 0}));
}

TEST(SurfaceTest, AlphaBlendComposesSourceOverDestination) {
    struct Case {
        const char* name;
        Pixel source;  // premultiplied
        uint8_t constant;
        bool per_pixel;
        Pixel expected;  // over an opaque (blue 0, green 0, red 200) destination
    };
    // Two rows worked out: coverage 128 leaves red at 200 × 127 / 255 = 99.6, rounded to 100,
    // beside the premultiplied blue 100 taken as it is; constant alpha 128 brings blue 200 down to
    // 200 × 128 / 255 = 100.4, so 100.
    const Case cases[] = {
        {"opaque source replaces", {10, 20, 30, 255}, 255, true, {10, 20, 30, 255}},
        {"transparent source keeps", {0, 0, 0, 0}, 255, true, {0, 0, 200, 255}},
        {"half-covered source mixes", {100, 0, 0, 128}, 255, true, {100, 0, 100, 255}},
        {"constant alpha scales the source", {200, 0, 0, 255}, 128, true, {100, 0, 100, 255}},
        {"without per-pixel alpha the source is opaque",
         {100, 0, 0, 0},
         255,
         false,
         {100, 0, 0, 255}},
        {"constant alpha 0 draws nothing", {200, 0, 0, 255}, 0, true, {0, 0, 200, 255}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto target = Surface::Create(2, 2);
        auto source = Surface::Create(1, 1);
        Fill(*target, {0, 0, 200, 255});
        Fill(*source, c.source);
        EXPECT_TRUE(
            AlphaBlend(*target, {1, 1, 1, 1}, *source, {0, 0, 1, 1}, c.constant, c.per_pixel));
        EXPECT_EQ(At(*target, 1, 1), c.expected);
        EXPECT_EQ(At(*target, 0, 0), (Pixel{0, 0, 200, 255}));
    }
}

TEST(SurfaceTest, AlphaBlendReadsAndWritesOnlyInsideBothSurfaces) {
    auto target = Surface::Create(4, 4);
    auto source = Surface::Create(3, 3);
    Fill(*source, {1, 2, 3, 255});
    // A source rectangle reaching past the source is refused whole.
    const Rect bad_sources[] = {
        {1, 0, 3, 3}, {0, -1, 2, 2}, {0, 0, 4, 1}, {0, 0, 0, 1}, {2, 2, 2147483647, 1}};
    for (const Rect& r : bad_sources) {
        // The destination takes the source's width, or 1 when that is not positive, so only the
        // source rectangle can cause the refusal. The last case has a right edge past the int
        // range.
        EXPECT_FALSE(AlphaBlend(*target, {0, 0, r.w > 0 ? r.w : 1, 1}, *source, r, 255, true));
    }
    EXPECT_EQ(At(*target, 0, 0), (Pixel{0, 0, 0, 0}));
    EXPECT_FALSE(AlphaBlend(*target, {0, 0, 2, 2}, *target, {0, 0, 2, 2}, 255, true));

    // Destinations partly or wholly outside the target are clipped to it.
    EXPECT_TRUE(AlphaBlend(*target, {-2, 3, 3, 3}, *source, {0, 0, 3, 3}, 255, true));
    // Columns -2 to 0 and rows 3 to 5 are asked for, which leaves the single pixel (0, 3).
    EXPECT_EQ(At(*target, 0, 3), (Pixel{1, 2, 3, 255}));
    EXPECT_EQ(At(*target, 1, 3), (Pixel{0, 0, 0, 0}));
    // The right edge, 2147483646 + 3, does not fit an int; a destination wholly outside still
    // answers true.
    EXPECT_TRUE(AlphaBlend(*target, {2147483647 - 1, 0, 3, 3}, *source, {0, 0, 3, 3}, 255, true));
    EXPECT_TRUE(
        AlphaBlend(*target, {-2147483647, -2147483647, 3, 3}, *source, {0, 0, 3, 3}, 255, true));
}

TEST(SurfaceTest, AlphaBlendStretchesToAnotherSize) {
    auto target = Surface::Create(4, 2);
    auto source = Surface::Create(2, 1);
    std::memcpy(source->at(0, 0), Pixel{10, 0, 0, 255}.data(), 4);
    std::memcpy(source->at(1, 0), Pixel{20, 0, 0, 255}.data(), 4);
    EXPECT_TRUE(AlphaBlend(*target, {0, 0, 4, 2}, *source, {0, 0, 2, 1}, 255, true));
    // Columns 0 and 1 show source column 0, columns 2 and 3 show source column 1.
    EXPECT_EQ(At(*target, 1, 1)[0], 10);
    EXPECT_EQ(At(*target, 2, 0)[0], 20);
}

TEST(SurfaceTest, RoundRectOutlineCutsItsCorners) {
    auto s = Surface::Create(10, 6);
    const uint8_t white[4] = {255, 255, 255, 255};
    DrawRoundRectOutline(*s, {0, 0, 10, 6}, white);
    auto lit = [&](int x, int y) { return At(*s, x, y)[3] == 255; };
    EXPECT_FALSE(lit(0, 0));
    EXPECT_TRUE(lit(1, 1));
    EXPECT_TRUE(lit(2, 0));
    // Column 9 and row 5 are the last of the 10 × 6 box, so the outline lies inside it.
    EXPECT_TRUE(lit(9, 2));
    EXPECT_TRUE(lit(5, 5));
    EXPECT_FALSE(lit(5, 2));  // the null brush leaves the inside alone
    EXPECT_FALSE(lit(9, 5));
}

}  // namespace
}  // namespace platform::draw
