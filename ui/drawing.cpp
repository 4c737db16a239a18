#include "ui/drawing.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/text/format.h"
#include "core/text/utf.h"
#include "platform/draw/text.h"
#include "platform/key_state.h"
#include "platform/resources.h"
#include "ui/png_loader.h"

namespace ui {
namespace {

using platform::draw::Rect;
using platform::draw::Surface;
using platform::draw::TextRect;

// The one surface texts are drawn into before they are tinted and blended;
// replaced only when a text needs more room than it has.
platform::draw::SurfaceHandle& Scratch() {
    static auto* scratch = new platform::draw::SurfaceHandle;
    return *scratch;
}

// The part of the rectangle that lies on the target; empty (w or h 0) when none.
Rect VisiblePart(const DeviceContext& dc, int64_t x, int64_t y, int64_t w, int64_t h) {
    const int64_t x0 = std::max<int64_t>(x, 0), y0 = std::max<int64_t>(y, 0);
    const int64_t x1 = std::min<int64_t>(x + w, dc.width()),
                  y1 = std::min<int64_t>(y + h, dc.height());
    if (x0 >= x1 || y0 >= y1) return {};
    return {static_cast<int>(x0), static_cast<int>(y0), static_cast<int>(x1 - x0),
            static_cast<int>(y1 - y0)};
}

// Makes the scratch surface at least w × h (a new one of exactly that size
// when the old one is too narrow or too low) and clears its (0, 0, w, h).
Surface* PrepareScratch(int w, int h) {
    auto& scratch = Scratch();
    if (!scratch || scratch->width() < w || scratch->height() < h) scratch = Surface::Create(w, h);
    if (!scratch) return nullptr;
    for (int y = 0; y < h; ++y)
        std::fill_n(scratch->row(y), static_cast<size_t>(w) * 4, uint8_t{0});
    return scratch.get();
}

// White coverage on black becomes the colour with the coverage as alpha,
// premultiplied: blue = b × c >> 8 and so on, alpha = c.
void Tint(Surface& s, const Rect& area, const Color& color) {
    const uint32_t r = ChannelByte(color.r), g = ChannelByte(color.g), b = ChannelByte(color.b);
    for (int y = area.y; y < area.y + area.h; ++y) {
        uint8_t* p = s.at(area.x, y);
        for (int x = 0; x < area.w; ++x, p += 4) {
            const uint32_t c = p[0];
            if (c == 0) {  // no coverage: stays transparent black
                p[3] = 0;
                continue;
            }
            p[0] = static_cast<uint8_t>(b * c >> 8);
            p[1] = static_cast<uint8_t>(g * c >> 8);
            p[2] = static_cast<uint8_t>(r * c >> 8);
            p[3] = static_cast<uint8_t>(c);
        }
    }
}

const uint8_t kWhite[3] = {255, 255, 255};

}  // namespace

std::u16string ToUtf16(const std::string& text) {
    std::u16string wide(text.size() + 1, u'\0');
    Korvalen::String::Utf8ToWide(wide.data(), static_cast<uint32_t>(wide.size()), text.c_str());
    wide.resize(std::char_traits<char16_t>::length(wide.c_str()));
    return wide;
}

int32_t TruncToInt(float value) {
    if (std::isnan(value)) return 0;
    if (value >= 2147483647.0f) return std::numeric_limits<int32_t>::max();
    if (value <= -2147483648.0f) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(value);
}

uint8_t ChannelByte(float value) {
    return static_cast<uint8_t>(static_cast<uint32_t>(TruncToInt(value * 255.0f)) & 0xFF);
}

uint32_t LayoutFlags(const std::vector<bool>& layout) {
    static const uint32_t kFlags[] = {platform::draw::DT_SINGLELINE, platform::draw::DT_CENTER,
                                      platform::draw::DT_VCENTER, platform::draw::DT_PATH_ELLIPSIS};
    uint32_t flags = 0;
    for (size_t i = 0; i < layout.size() && i < 4; ++i)
        if (layout[i]) flags |= kFlags[i];
    return flags;
}

void BlitImage(DeviceContext& dc, const BitmapHandle& image, float x, float y, float w, float h,
               float sx, float sy, float sw, float sh, uint8_t alpha) {
    if (!image) return;
    platform::draw::AlphaBlend(
        dc, {TruncToInt(x), TruncToInt(y), TruncToInt(w), TruncToInt(h)}, *image,
        {TruncToInt(sx), TruncToInt(sy), TruncToInt(sw), TruncToInt(sh)}, alpha, true);
}

std::string FontCache::Key(const std::string& face, float size, int weight) {
    char buffer[Korvalen::String::kQuickFormatSize];
    return Korvalen::String::QuickFormat(buffer, "%s-%f-%s-%i", face.c_str(),
                                         std::fabs(static_cast<double>(size)), "normal", weight);
}

platform::draw::FontHandle FontCache::Get(const std::string& face, float size, int weight) {
    static auto* fonts = new std::map<std::string, platform::draw::FontHandle>;
    const std::string key = Key(face, size, weight);
    if (auto it = fonts->find(key); it != fonts->end()) return it->second;
    const int32_t height = TruncToInt(std::fabs(size));
    auto font = platform::draw::CreateFont(
        face, height == std::numeric_limits<int32_t>::min() ? 0 : -height, weight);
    fonts->emplace(key, font);
    return font;
}

void DrawStyledText(DeviceContext& dc, const std::u16string& text,
                    const platform::draw::FontHandle& font, const Color& color, const Box& bounds,
                    const std::vector<bool>& layout, const TextIcon* icon, const Color* border) {
    const int32_t w = TruncToInt(bounds.w), h = TruncToInt(bounds.h);
    if (w <= 0 || h <= 0 || !font) return;
    const int32_t x = TruncToInt(bounds.x), y = TruncToInt(bounds.y);
    const uint32_t flags = LayoutFlags(layout);
    const uint8_t alpha = ChannelByte(color.a);

    // Only the part of the box that lies on the target is rendered, so the
    // scratch surface never grows beyond the target.
    if (const Rect visible = VisiblePart(dc, x, y, w, h); visible.w > 0) {
        if (Surface* scratch = PrepareScratch(visible.w, visible.h)) {
            TextRect r{static_cast<int>(x - visible.x), static_cast<int>(y - visible.y), 0, 0};
            r.right = static_cast<int>(
                std::min<int64_t>(int64_t{r.left} + w, std::numeric_limits<int>::max()));
            r.bottom = static_cast<int>(
                std::min<int64_t>(int64_t{r.top} + h, std::numeric_limits<int>::max()));
            // Only the inked part of the scratch is tinted and blended: the
            // rest is transparent and would change nothing.
            TextRect ink;
            platform::draw::DrawText(
                scratch, *font, text, r,
                platform::draw::DT_WORDBREAK | platform::draw::DT_NOCLIP | flags, kWhite, &ink);
            ink.right = std::min(ink.right, visible.w);
            ink.bottom = std::min(ink.bottom, visible.h);
            if (ink.right > ink.left && ink.bottom > ink.top) {
                const Rect inked{ink.left, ink.top, ink.right - ink.left, ink.bottom - ink.top};
                Tint(*scratch, inked, color);
                platform::draw::AlphaBlend(
                    dc, {visible.x + inked.x, visible.y + inked.y, inked.w, inked.h}, *scratch,
                    inked, alpha, true);
            }
        }
    }
    if (!icon && !border) return;

    TextRect measured{0, 0, w, h};
    platform::draw::DrawText(nullptr, *font, text, measured,
                             platform::draw::DT_CALCRECT | platform::draw::DT_WORDBREAK | flags,
                             kWhite);
    int64_t tw = measured.right - measured.left, th = measured.bottom - measured.top;
    if (icon) {
        const bool centred = layout.size() >= 2 && layout[1];
        const float ix = centred ? bounds.x + icon->box.x +
                                       (static_cast<float>(tw) + static_cast<float>(w)) * 0.5f
                                 : bounds.x + icon->box.x + static_cast<float>(tw);
        BlitImage(dc, icon->image, ix, bounds.y + icon->box.y, icon->box.w, icon->box.h, 0, 0,
                  icon->box.w, icon->box.h, alpha);
        tw = TruncToInt(static_cast<float>(tw) + icon->box.w);
        th = std::max<int64_t>(th, TruncToInt(icon->box.h));
    }
    if (border) {
        const int64_t ring_w = tw + 12, ring_h = th + 4;
        const int64_t ring_x = int64_t{x} - 6, ring_y = int64_t{y} - 2;
        const Rect visible = VisiblePart(dc, ring_x, ring_y, ring_w, ring_h);
        if (visible.w <= 0) return;
        Surface* scratch = PrepareScratch(visible.w, visible.h);
        if (!scratch) return;
        const uint8_t white[4] = {255, 255, 255, 255};
        platform::draw::DrawRoundRectOutline(
            *scratch,
            {static_cast<int>(ring_x - visible.x), static_cast<int>(ring_y - visible.y),
             static_cast<int>(std::min<int64_t>(ring_w, std::numeric_limits<int>::max())),
             static_cast<int>(std::min<int64_t>(ring_h, std::numeric_limits<int>::max()))},
            white);
        Tint(*scratch, {0, 0, visible.w, visible.h}, *border);
        platform::draw::AlphaBlend(dc, visible, *scratch, {0, 0, visible.w, visible.h},
                                   ChannelByte(border->a), true);
    }
}

void DrawText(DeviceContext& dc, const std::string& text, float size, const std::string& face,
              int weight, const Color& color, const Box& bounds, const std::vector<bool>& layout) {
    DrawStyledText(dc, ToUtf16(text), FontCache::Get(face, size, weight), color, bounds, layout);
}

void MeasureText(DeviceContext*, const std::string& text, float size, const std::string& face,
                 int weight, const std::vector<bool>& layout, float& width, float& height) {
    const auto font = FontCache::Get(face, size, weight);
    if (!font) return;
    TextRect r{0, 0, TruncToInt(width), TruncToInt(height)};
    platform::draw::DrawText(
        nullptr, *font, ToUtf16(text), r,
        platform::draw::DT_CALCRECT | platform::draw::DT_WORDBREAK | LayoutFlags(layout), kWhite);
    width = static_cast<float>(r.right - r.left);
    height = static_cast<float>(r.bottom - r.top);
}

namespace {

struct ImageStore {
    std::mutex lock;
    std::map<std::string, BitmapHandle> images;
};

ImageStore& Images() {
    static auto* store = new ImageStore;
    return *store;
}

}  // namespace

BitmapHandle ImageCache::Get(const std::string& asset) {
    ImageStore& store = Images();
    // Decoding happens under the lock, so that an image asked for from two
    // threads at once is decoded once.
    std::lock_guard lock(store.lock);
    if (auto it = store.images.find(asset); it != store.images.end()) return it->second;
    const auto bytes = platform::FindResource("PNG", asset);
    if (!bytes.data()) return nullptr;
    CReadFromBuffer stream(bytes.data(),
                           static_cast<int32_t>(std::min<size_t>(bytes.size(), 0x7FFFFFFF)));
    BitmapHandle image = LoadPng(stream);
    store.images.emplace(asset, image);
    return image;
}

void ImageCache::ResetForTest() {
    ImageStore& store = Images();
    std::lock_guard lock(store.lock);
    store.images.clear();
}

int TranslateKey(int virtual_key) {
    static const std::map<int, int> kKeys = {{27, 0}, {9, 1},  {13, 2}, {32, 3},
                                             {38, 4}, {37, 5}, {40, 6}, {39, 7}};
    const auto it = kKeys.find(virtual_key);
    return it == kKeys.end() ? -1 : it->second;
}

int GetModifierState() {
    static const std::pair<int, int> kModifiers[] = {{16, 1}, {17, 2}, {18, 4}, {91, 8}, {92, 8}};
    int bits = 0;
    for (const auto& [key, bit] : kModifiers)
        if (platform::GetKeyState(key) < 0) bits |= bit;
    return bits;
}

namespace detail {
void ScratchSize(int& width, int& height) {
    const auto& scratch = Scratch();
    width = scratch ? scratch->width() : 0;
    height = scratch ? scratch->height() : 0;
}
}  // namespace detail

}  // namespace ui
