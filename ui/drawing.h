#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/draw/font.h"
#include "ui/bitmap.h"

// The drawing pieces the widgets use: image blits, the font cache, coloured
// anti-aliased text with an optional trailing icon and focus ring, text
// measuring, the PNG image cache, and the key tables. UI thread only, except
// the image cache, which guards itself.
namespace ui {

struct Color {
    float r = 0, g = 0, b = 0, a = 0;  // 0..1 each
};

struct Box {
    float x = 0, y = 0, w = 0, h = 0;
};

// UTF-8 to UTF-16 for drawing (ill-formed bytes become U+FFFD).
std::u16string ToUtf16(const std::string& text);

// A layout float to an integer: truncated toward zero, out of range clamped
// to the int32 range, NaN as 0.
int32_t TruncToInt(float value);

// A colour or alpha channel (0..1) to a byte: trunc(value × 255) taken modulo 256.
uint8_t ChannelByte(float value);

// The text-format flags of a text layer's layout: [single line, centred,
// vertically centred, path ellipsis]; later entries are ignored.
uint32_t LayoutFlags(const std::vector<bool>& layout);

// Alpha-blends the source rectangle of the image onto the destination with
// per-pixel alpha; coordinates truncated toward zero. Nothing for a null image
// or a source rectangle outside it.
void BlitImage(DeviceContext& dc, const BitmapHandle& image, float x, float y, float w, float h,
               float sx, float sy, float sw, float sh, uint8_t alpha);

class FontCache {
public:
    // The font of the face, character height |size| and weight, made once.
    static platform::draw::FontHandle Get(const std::string& face, float size, int weight);
    // The key under which that font is kept: "face-size-normal-weight".
    static std::string Key(const std::string& face, float size, int weight);
};

// An icon drawn after a text: the image and its box (x offset after the
// text, y offset, width, height).
struct TextIcon {
    BitmapHandle image;
    Box box;
};

void DrawStyledText(DeviceContext& dc, const std::u16string& text,
                    const platform::draw::FontHandle& font, const Color& color, const Box& bounds,
                    const std::vector<bool>& layout, const TextIcon* icon = nullptr,
                    const Color* border = nullptr);

// UTF-8 text in the cached font, without icon or border.
void DrawText(DeviceContext& dc, const std::string& text, float size, const std::string& face,
              int weight, const Color& color, const Box& bounds, const std::vector<bool>& layout);

// The size of the text (broken into lines to fit the width) measured from
// (0, 0, width, height): width and height are replaced by the text's.
void MeasureText(DeviceContext* dc, const std::string& text, float size, const std::string& face,
                 int weight, const std::vector<bool>& layout, float& width, float& height);

class ImageCache {
public:
    // The decoded "PNG" resource of that name (names match without regard to
    // case), decoded once; null when it is missing (not remembered, so a
    // resource added later is found) or cannot be decoded (remembered).
    static BitmapHandle Get(const std::string& asset);
    // Tests: forget every image.
    static void ResetForTest();
};

// The window's key code of a virtual key: Escape 0, Tab 1, Return 2, Space 3,
// Up 4, Left 5, Down 6, Right 7; -1 for any other.
int TranslateKey(int virtual_key);

// The modifier keys held down: Shift 1, Control 2, Alt 4, either Windows key 8.
int GetModifierState();

namespace detail {
// The scratch surface's size (0 × 0 before the first text); for tests.
void ScratchSize(int& width, int& height);
}  // namespace detail

}  // namespace ui
