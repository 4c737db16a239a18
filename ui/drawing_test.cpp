#include "ui/drawing.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>
#include <vector>

#include "platform/key_state.h"
#include "platform/resources.h"
#include "ui/button.h"
#include "ui/test_support.h"

namespace ui {
namespace {

using testing::At;
using testing::ExtentOf;
using testing::Pixel;
using testing::Solid;

const std::vector<bool> kSingleLine = {true, false, false};

std::pair<int, int> ScratchSize() {
    int w = 0, h = 0;
    detail::ScratchSize(w, h);
    return {w, h};
}

// A link with an 11 × 10 green icon 6 pixels after its text, focused (red ring).
struct LinkFixture {
    Link link;
    explicit LinkFixture(std::vector<bool> layout) {
        link.bounds = {30, 20, 200, 24};
        link.display_text = "More help";
        link.effective_face = "Noto Sans";
        link.size = 14;
        link.weight = 400;
        link.layout = std::move(layout);
        link.color = {1, 1, 1, 1};
        link.hilight_color = {1, 1, 1, 1};
        link.border_color = {1, 0, 0, 1};
        link.image = Solid(11, 10, {0, 255, 0, 255});
        link.image_box = {6, 5, 11, 10};
        link.SetFocused(true);
    }
    // The measured text: width and height.
    std::pair<float, float> TextSize() {
        float w = link.bounds.w, h = link.bounds.h;
        MeasureText(nullptr, link.display_text, link.size, link.effective_face, link.weight,
                    link.layout, w, h);
        return {w, h};
    }
};

bool IsIcon(const Pixel& p) {
    return p[1] == 255 && p[2] == 0;
}
bool IsRing(const Pixel& p) {
    return p[2] > 200 && p[1] == 0 && p[0] == 0;
}

TEST(DrawingTest, TextAndIconEdgeCases) {
    auto dc = Solid(600, 120, {0, 0, 0, 0});

    // Colour alpha 0.72: fully covered pixels end at alpha trunc(0.72 × 255) = 183.
    DrawText(*dc, "IIII", 40, "Noto Sans", 700, {1, 1, 1, 0.72f}, {0, 0, 300, 60}, kSingleLine);
    uint8_t strongest = 0;
    for (int y = 0; y < 60; ++y)
        for (int x = 0; x < 300; ++x) strongest = std::max(strongest, At(*dc, x, y)[3]);
    EXPECT_EQ(strongest, 183);
    EXPECT_EQ(ScratchSize(), std::make_pair(300, 60));

    // A box whose width truncates to 0 draws nothing and leaves the scratch alone.
    auto blank = Solid(600, 120, {0, 0, 0, 0});
    DrawText(*blank, "Hidden", 14, "Noto Sans", 400, {1, 1, 1, 1}, {10, 10, 0.9f, 40}, kSingleLine);
    EXPECT_TRUE(ExtentOf(*blank, [](const Pixel& p) { return p[3] != 0; }).empty());
    EXPECT_EQ(ScratchSize(), std::make_pair(300, 60));

    // A wider but lower box replaces the scratch by one of exactly its size.
    DrawText(*dc, "Wide", 14, "Noto Sans", 400, {1, 1, 1, 1}, {0, 60, 500, 30}, kSingleLine);
    EXPECT_EQ(ScratchSize(), std::make_pair(500, 30));

    // A box far wider than the target renders only what lies on the target.
    DrawText(*dc, "Huge", 14, "Noto Sans", 400, {1, 1, 1, 1}, {-1e9f, 0, 2e9f, 1e9f},
             {true, true, true});
    EXPECT_LE(ScratchSize().first, 600);
    EXPECT_LE(ScratchSize().second, 120);
    for (float odd : {std::nanf(""), std::numeric_limits<float>::infinity(), -1e30f})
        DrawText(*dc, "Odd", 14, "Noto Sans", 400, {odd, odd, odd, odd}, {odd, odd, odd, odd},
                 kSingleLine);
}

TEST(DrawingTest, LinkIconFollowsTheTextAndTheRingHugsTextAndIcon) {
    struct Case {
        const char* name;
        std::vector<bool> layout;
        bool centred;
    };
    const Case cases[] = {{"left", {true, false, true}, false},
                          {"centred", {true, true, true}, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LinkFixture f(c.layout);
        auto dc = Solid(300, 80, {0, 0, 0, 0});
        f.link.Draw(*dc);
        const auto [tw, th] = f.TextSize();
        ASSERT_GT(tw, 30);
        const auto icon = ExtentOf(*dc, IsIcon);
        const int expected_icon_x =
            static_cast<int>(c.centred ? 30 + 6 + (tw + 200) * 0.5f : 30 + 6 + tw);
        EXPECT_EQ(icon.left, expected_icon_x);
        EXPECT_EQ(icon.top, 25);
        EXPECT_EQ(icon.bottom, 34);
        const auto ring = ExtentOf(*dc, IsRing);
        EXPECT_EQ(ring.left, 30 - 6);
        EXPECT_EQ(ring.top, 20 - 2);
        EXPECT_EQ(ring.right - ring.left + 1, static_cast<int>(tw + 11) + 12);
        EXPECT_EQ(ring.bottom - ring.top + 1, static_cast<int>(th) + 4);
        // The ring is measured from the box, not from the icon: with the text
        // at the left its right edge falls on the icon's last column.
        if (!c.centred) {
            EXPECT_EQ(ring.right, expected_icon_x + 10);
        }
    }
}

TEST(DrawingTest, KeysAndModifiers) {
    const std::pair<int, int> keys[] = {{27, 0}, {9, 1},  {13, 2},   {32, 3}, {38, 4}, {37, 5},
                                        {40, 6}, {39, 7}, {112, -1}, {0, -1}, {16, -1}};
    for (const auto& [vk, code] : keys) EXPECT_EQ(TranslateKey(vk), code) << vk;

    // The window records the modifiers of each input event; the widgets'
    // modifier state reads them back in their own bits.
    using namespace platform;
    const std::pair<uint32_t, int> cases[] = {
        {0, 0},       {kModShift, 1},    {kModControl | kModAlt, 6},
        {kModWin, 8}, {kModCapsLock, 0}, {kModShift | kModControl | kModAlt | kModWin, 15}};
    for (const auto& [recorded, bits] : cases) {
        SetInputModifiers(recorded);
        EXPECT_EQ(GetModifierState(), bits) << recorded;
    }
    SetInputModifiers(0);
}

TEST(DrawingTest, LayoutFloatsAndColourBytes) {
    EXPECT_EQ(TruncToInt(2.9f), 2);
    EXPECT_EQ(TruncToInt(-2.9f), -2);
    EXPECT_EQ(TruncToInt(std::nanf("")), 0);
    EXPECT_EQ(TruncToInt(1e20f), std::numeric_limits<int32_t>::max());
    EXPECT_EQ(TruncToInt(-1e20f), std::numeric_limits<int32_t>::min());
    EXPECT_EQ(ChannelByte(0.72f), 183);
    EXPECT_EQ(ChannelByte(1.5f), 382 % 256);
    EXPECT_EQ(ChannelByte(-0.1f), 256 - 25);
    EXPECT_EQ(LayoutFlags({true, true, true, true, true}), 0x20u | 0x1u | 0x4u | 0x4000u);
    EXPECT_EQ(LayoutFlags({false, true}), 0x1u);
    EXPECT_EQ(FontCache::Key("Noto Sans", -14, 400), "Noto Sans-14.000000-normal-400");
    EXPECT_EQ(FontCache::Get("Noto Sans", 14, 400), FontCache::Get("Noto Sans", -14, 400));
}

TEST(DrawingTest, BlitClipsAndRefusesSourcesOutsideTheImage) {
    auto dc = Solid(20, 20, {0, 0, 0, 0});
    auto image = Solid(5, 5, {9, 9, 9, 255});
    BlitImage(*dc, image, 0, 0, 6, 5, 0, 0, 6, 5, 255);  // wider than the image: nothing
    EXPECT_EQ(At(*dc, 0, 0)[3], 0);
    BlitImage(*dc, image, 17.9f, -2.5f, 5, 5, 0, 0, 5, 5, 255);  // clipped at the corner
    EXPECT_EQ(At(*dc, 19, 0), (Pixel{9, 9, 9, 255}));
    EXPECT_EQ(At(*dc, 16, 0)[3], 0);
    BlitImage(*dc, nullptr, 0, 0, 5, 5, 0, 0, 5, 5, 255);
}

// A valid 1 × 1 PNG: the image cache only needs something decodable.
std::string TinyPng() {
    static const unsigned char bytes[] = {
        0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48,
        0x44, 0x52, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00,
        0x00, 0x1f, 0x15, 0xc4, 0x89, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x44, 0x41, 0x54, 0x78,
        0x9c, 0x63, 0xf8, 0xcf, 0xc0, 0xf0, 0x1f, 0x00, 0x05, 0x00, 0x01, 0xff, 0x89, 0x99,
        0x3d, 0x1d, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};
    return std::string(reinterpret_cast<const char*>(bytes), sizeof bytes);
}

TEST(DrawingTest, ImageCacheDecodesOncePerName) {
    platform::ResetTestResources();
    ImageCache::ResetForTest();
    EXPECT_EQ(ImageCache::Get("missing_for_test.png"), nullptr);
    // A missing image is not remembered: once the resource exists it is found,
    // and the name matches without regard to case.
    platform::AddTestResource("PNG", "MISSING_FOR_TEST.PNG", TinyPng());
    EXPECT_NE(ImageCache::Get("missing_for_test.png"), nullptr);

    // A broken image is remembered as null: fixing the resource later changes nothing.
    platform::AddTestResource("PNG", "broken_for_test.png", TinyPng().substr(0, 40));
    EXPECT_EQ(ImageCache::Get("broken_for_test.png"), nullptr);
    platform::AddTestResource("PNG", "broken_for_test.png", TinyPng());
    EXPECT_EQ(ImageCache::Get("broken_for_test.png"), nullptr);

    // Asked for from several threads at once, one image is decoded for all.
    platform::AddTestResource("PNG", "shared_for_test.png", TinyPng());
    std::vector<BitmapHandle> seen(8);
    std::vector<std::thread> threads;
    for (auto& slot : seen)
        threads.emplace_back([&slot] { slot = ImageCache::Get("shared_for_test.png"); });
    for (auto& t : threads) t.join();
    ASSERT_NE(seen[0], nullptr);
    for (const auto& image : seen) EXPECT_EQ(image, seen[0]);
    platform::ResetTestResources();
    ImageCache::ResetForTest();
}

}  // namespace
}  // namespace ui
