// make-art <folder>: draws every image of the window's layouts into <folder>
// as PNG files named as the layouts name them, and the program icon as
// ICON.png. Shapes are anti-aliased by 4 × 4 supersampling.
#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "platform/draw/surface.h"

namespace {

using platform::draw::Surface;
using platform::draw::SurfaceHandle;

struct Rgba {
    float r, g, b, a;
};

Rgba Mix(const Rgba& p, const Rgba& q, float t) {
    return {p.r + (q.r - p.r) * t, p.g + (q.g - p.g) * t, p.b + (q.b - p.b) * t,
            p.a + (q.a - p.a) * t};
}

// Coverage of a point (x, y) in pixel units: true inside the shape.
using Shape = std::function<bool(float x, float y)>;
// The colour of a point of the shape.
using Paint = std::function<Rgba(float x, float y)>;

Paint Solid(Rgba c) {
    return [c](float, float) { return c; };
}
// Top to bottom between y0 and y1.
Paint Vertical(Rgba top, Rgba bottom, float y0, float y1) {
    return [=](float, float y) {
        return Mix(top, bottom, std::clamp((y - y0) / (y1 - y0), 0.f, 1.f));
    };
}

// "Source over" of the shape, with its paint, onto the premultiplied surface.
void Fill(Surface& s, const Shape& shape, const Paint& paint) {
    for (int y = 0; y < s.height(); ++y)
        for (int x = 0; x < s.width(); ++x) {
            int hits = 0;
            for (int j = 0; j < 4; ++j)
                for (int i = 0; i < 4; ++i) hits += shape(x + (i + 0.5f) / 4, y + (j + 0.5f) / 4);
            if (!hits) continue;
            const Rgba c = paint(x + 0.5f, y + 0.5f);
            const float a = c.a * hits / 16.f;
            uint8_t* p = s.at(x, y);
            const float keep = 1 - a;
            p[0] = static_cast<uint8_t>(std::lround(c.b * a * 255 + p[0] * keep));
            p[1] = static_cast<uint8_t>(std::lround(c.g * a * 255 + p[1] * keep));
            p[2] = static_cast<uint8_t>(std::lround(c.r * a * 255 + p[2] * keep));
            p[3] = static_cast<uint8_t>(std::lround(a * 255 + p[3] * keep));
        }
}

Shape RoundRect(float x, float y, float w, float h, float r) {
    return [=](float px, float py) {
        if (px < x || py < y || px >= x + w || py >= y + h) return false;
        const float cx = std::clamp(px, x + r, x + w - r), cy = std::clamp(py, y + r, y + h - r);
        return (px - cx) * (px - cx) + (py - cy) * (py - cy) <= r * r;
    };
}
Shape Ring(Shape outer, Shape inner) {
    return [=](float x, float y) { return outer(x, y) && !inner(x, y); };
}
Shape Circle(float cx, float cy, float r) {
    return [=](float x, float y) { return (x - cx) * (x - cx) + (y - cy) * (y - cy) <= r * r; };
}
// A stroke of the given width from (x0, y0) to (x1, y1), with round ends.
Shape Line(float x0, float y0, float x1, float y1, float width) {
    return [=](float x, float y) {
        const float dx = x1 - x0, dy = y1 - y0;
        const float t = std::clamp(((x - x0) * dx + (y - y0) * dy) / (dx * dx + dy * dy), 0.f, 1.f);
        const float ex = x - (x0 + t * dx), ey = y - (y0 + t * dy);
        return ex * ex + ey * ey <= width * width / 4;
    };
}

const Rgba kTop{0.13f, 0.15f, 0.20f, 1}, kBottom{0.07f, 0.08f, 0.11f, 1};
const Rgba kEdge{1, 1, 1, 0.10f}, kBand{1, 1, 1, 0.035f};
const Rgba kAccent{0.08f, 0.52f, 0.96f, 1};
// The keyboard focus ring of the buttons and the check box.
const Rgba kFocusRing{1, 1, 1, 0.7f};

// A window background: a dark rounded panel, a lighter title band (the drag
// area) and a faint edge.
SurfaceHandle Window(int w, int h) {
    auto s = Surface::Create(w, h);
    const float fw = static_cast<float>(w), fh = static_cast<float>(h);
    Fill(*s, RoundRect(0, 0, fw, fh, 6), Vertical(kTop, kBottom, 0, fh));
    Fill(
        *s, [=](float x, float y) { return RoundRect(0, 0, fw, fh, 6)(x, y) && y < 81; },
        Solid(kBand));
    Fill(*s, Ring(RoundRect(0, 0, fw, fh, 6), RoundRect(1, 1, fw - 2, fh - 2, 5)), Solid(kEdge));
    return s;
}

// Abstract product art: a night sky over hills with a moon.
SurfaceHandle ProductArt(Rgba sky, Rgba glow) {
    const float w = 220, h = 449;
    auto s = Surface::Create(220, 449);
    Fill(*s, RoundRect(0, 0, w, h, 4), Vertical(sky, glow, 0, h));
    Fill(*s, Circle(150, 110, 34), Solid({1, 0.95f, 0.82f, 0.9f}));
    Fill(*s, Circle(150, 110, 60), Solid({1, 0.95f, 0.82f, 0.08f}));
    for (int i = 0; i < 3; ++i) {
        const float base = 300 + 45.f * i, amp = 22 - 5.f * i, phase = 1.3f * i;
        const Rgba hill = Mix({0.10f, 0.16f, 0.22f, 1}, {0.03f, 0.05f, 0.08f, 1}, i / 2.f);
        Fill(
            *s,
            [=](float x, float y) {
                return RoundRect(0, 0, w, h, 4)(x, y) && y > base + amp * std::sin(x / 37 + phase);
            },
            Solid(hill));
    }
    return s;
}

// A button look: a rounded face with an optional ring.
SurfaceHandle ButtonFace(int w, int h, Rgba top, Rgba bottom, Rgba ring) {
    auto s = Surface::Create(w, h);
    const float fw = static_cast<float>(w), fh = static_cast<float>(h);
    Fill(*s, RoundRect(0, 0, fw, fh, 4), Vertical(top, bottom, 0, fh));
    if (ring.a > 0)
        Fill(*s, Ring(RoundRect(0, 0, fw, fh, 4), RoundRect(1.5f, 1.5f, fw - 3, fh - 3, 3)),
             Solid(ring));
    return s;
}

// The title-bar buttons: a glyph on a face that shows only when hovered or pressed.
SurfaceHandle TitleButton(bool close, float face) {
    auto s = Surface::Create(21, 19);
    if (face > 0) Fill(*s, RoundRect(0, 0, 21, 19, 3), Solid({1, 1, 1, face}));
    const Rgba ink{1, 1, 1, 0.8f};
    if (close) {
        Fill(*s, Line(6.5f, 5.5f, 14.5f, 13.5f, 1.6f), Solid(ink));
        Fill(*s, Line(14.5f, 5.5f, 6.5f, 13.5f, 1.6f), Solid(ink));
    } else {
        Fill(*s, Line(6.5f, 12.5f, 14.5f, 12.5f, 1.6f), Solid(ink));
    }
    return s;
}

// A progress bar image of the given width: the trough or the filled bar at
// (6, 6), 10 pixels high, inside a transparent margin of 6.
SurfaceHandle Bar(int w, bool full) {
    auto s = Surface::Create(w, 22);
    const float bw = static_cast<float>(w - 12);
    if (full)
        Fill(*s, RoundRect(6, 6, bw, 10, 5), [=](float x, float) {
            return Mix({0.05f, 0.42f, 0.90f, 1}, {0.25f, 0.70f, 1, 1}, (x - 6) / bw);
        });
    else
        Fill(*s, RoundRect(6, 6, bw, 10, 5), Solid({1, 1, 1, 0.12f}));
    return s;
}

SurfaceHandle Deny() {
    auto s = Surface::Create(14, 14);
    Fill(*s, Circle(7, 7, 6.5f), Solid({1, 0.706f, 0, 1}));
    Fill(*s, Line(4.5f, 7, 9.5f, 7, 2), Solid({0.1f, 0.08f, 0.05f, 1}));
    return s;
}

// An arrow out of a box: the link leads to a web page.
SurfaceHandle LinkIcon() {
    auto s = Surface::Create(11, 10);
    const Rgba ink{0.40f, 0.70f, 1, 1};
    Fill(*s, Line(1, 4, 1, 9, 1.3f), Solid(ink));
    Fill(*s, Line(1, 9, 7, 9, 1.3f), Solid(ink));
    Fill(*s, Line(4, 6, 10, 0.5f, 1.3f), Solid(ink));
    Fill(*s, Line(6, 0.7f, 10, 0.7f, 1.3f), Solid(ink));
    Fill(*s, Line(10, 0.7f, 10, 4.5f, 1.3f), Solid(ink));
    return s;
}

// A radio button's background: a ring around a darkened disc.
SurfaceHandle RadioBackground(int size, Rgba ring) {
    auto s = Surface::Create(size, size);
    const float f = static_cast<float>(size);
    const Shape inner = Circle(f / 2, f / 2, f / 2 - 2.5f);
    Fill(*s, inner, Solid({0, 0, 0, 0.35f}));
    Fill(*s, Ring(Circle(f / 2, f / 2, f / 2 - 1), inner), Solid(ring));
    return s;
}

SurfaceHandle RadioMark() {
    auto s = Surface::Create(20, 20);
    Fill(*s, Circle(10, 10, 5), Solid(kAccent));
    return s;
}

// A check box's looks share one canvas: the 18 px box sits kCheckInset in
// from each edge, and the margin around it holds the keyboard focus ring, so
// focus shows around the box as it does around the buttons and links, and
// stays clear of the mark.
constexpr int kCheckBox = 18, kCheckInset = 3, kCheckCanvas = kCheckBox + 2 * kCheckInset;

SurfaceHandle CheckBackground(Rgba ring, bool focused) {
    auto s = Surface::Create(kCheckCanvas, kCheckCanvas);
    const float o = kCheckInset, f = kCheckBox, c = kCheckCanvas;
    const Shape inner = RoundRect(o + 2.5f, o + 2.5f, f - 5, f - 5, 2);
    Fill(*s, inner, Solid({0, 0, 0, 0.35f}));
    Fill(*s, Ring(RoundRect(o + 1, o + 1, f - 2, f - 2, 3), inner), Solid(ring));
    if (focused)
        Fill(*s, Ring(RoundRect(0, 0, c, c, 5), RoundRect(2, 2, c - 4, c - 4, 4)),
             Solid(kFocusRing));
    return s;
}

// The mark fills the box inside its ring, which stays visible around it and
// shows hover on a checked box.
SurfaceHandle CheckMark() {
    auto s = Surface::Create(kCheckCanvas, kCheckCanvas);
    const float o = kCheckInset;
    Fill(*s, RoundRect(o + 3.5f, o + 3.5f, 11, 11, 2), Solid(kAccent));
    Fill(*s, Line(o + 6, o + 9.5f, o + 8.3f, o + 11.8f, 1.8f), Solid({1, 1, 1, 1}));
    Fill(*s, Line(o + 8.3f, o + 11.8f, o + 12.2f, o + 6.3f, 1.8f), Solid({1, 1, 1, 1}));
    return s;
}

SurfaceHandle Icon() {
    auto s = Surface::Create(64, 64);
    Fill(*s, RoundRect(2, 2, 60, 60, 12),
         Vertical({0.15f, 0.55f, 1, 1}, {0.04f, 0.26f, 0.70f, 1}, 2, 62));
    Fill(*s, Line(20, 44, 32, 18, 7), Solid({1, 1, 1, 1}));
    Fill(*s, Line(32, 18, 44, 44, 7), Solid({1, 1, 1, 1}));
    Fill(*s, Line(25, 35, 39, 35, 6), Solid({1, 1, 1, 1}));
    return s;
}

// Straight (not premultiplied) RGBA rows for the PNG writer.
bool WritePng(const std::string& path, const Surface& s) {
    std::vector<uint8_t> rgba(static_cast<size_t>(s.width()) * s.height() * 4);
    for (int y = 0; y < s.height(); ++y)
        for (int x = 0; x < s.width(); ++x) {
            const uint8_t* p = s.at(x, y);
            uint8_t* q = &rgba[(static_cast<size_t>(y) * s.width() + x) * 4];
            const unsigned a = p[3];
            for (int c = 0; c < 3; ++c)
                q[c] = a ? static_cast<uint8_t>(std::min(255u, (p[2 - c] * 255u + a / 2) / a)) : 0;
            q[3] = static_cast<uint8_t>(a);
        }
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = static_cast<png_uint_32>(s.width());
    image.height = static_cast<png_uint_32>(s.height());
    image.format = PNG_FORMAT_RGBA;
    if (png_image_write_to_file(&image, path.c_str(), 0, rgba.data(), 0, nullptr)) return true;
    std::fprintf(stderr, "make-art: cannot write %s: %s\n", path.c_str(), image.message);
    return false;
}

struct Button {
    const char* prefix;
    int w, h;
    float disabled_alpha;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make-art <folder>\n");
        return 2;
    }
    const std::string out = std::string(argv[1]) + "/";
    std::vector<std::pair<std::string, SurfaceHandle>> art = {
        {"bg_small_window.png", Window(408, 108)},
        {"install_back.png", Window(738, 468)},
        {"bg_language_select.png", Window(428, 343)},
        {"tarn_background.png", ProductArt({0.09f, 0.17f, 0.33f, 1}, {0.36f, 0.28f, 0.45f, 1})},
        {"tarn_background_zhcn.png",
         ProductArt({0.30f, 0.08f, 0.10f, 1}, {0.60f, 0.34f, 0.18f, 1})},
        {"progress_small_empty.png", Bar(362, false)},
        {"progress_small_full.png", Bar(362, true)},
        {"progress_large_empty.png", Bar(451, false)},
        {"progress_large_full.png", Bar(451, true)},
        {"img_deny.png", Deny()},
        {"img_link.png", LinkIcon()},
        {"radiobutton_bg.png", RadioBackground(20, {1, 1, 1, 0.45f})},
        {"radiobutton_bg_hover.png", RadioBackground(20, {0.45f, 0.75f, 1, 1})},
        {"radiobutton_selection.png", RadioMark()},
        {"checkbox_bg.png", CheckBackground({1, 1, 1, 0.45f}, false)},
        {"checkbox_bg_hover.png", CheckBackground({0.45f, 0.75f, 1, 1}, false)},
        {"checkbox_bg_focused.png", CheckBackground({1, 1, 1, 0.45f}, true)},
        {"checkbox_selection.png", CheckMark()},
        {"ICON.png", Icon()},
    };
    for (const char* name : {"close", "minimize"}) {
        const bool close = name[0] == 'c';
        const std::string base = std::string("btn_") + name;
        art.push_back({base + "_normal.png", TitleButton(close, 0)});
        art.push_back({base + "_over.png", TitleButton(close, 0.12f)});
        art.push_back({base + "_down.png", TitleButton(close, 0.22f)});
    }
    // Five looks per button: normal, over (also the focused look), down,
    // disabled and disabled-focused.
    const Rgba none{0, 0, 0, 0};
    for (const Button& b :
         {Button{"btn_primary", 165, 36, 0.35f}, Button{"btn_secondary", 92, 36, 0.2f}}) {
        const bool primary = b.w > 100;
        const Rgba top = primary ? Rgba{0.10f, 0.56f, 1, 1} : Rgba{1, 1, 1, 0.16f};
        const Rgba bottom = primary ? Rgba{0.05f, 0.45f, 0.90f, 1} : Rgba{1, 1, 1, 0.12f};
        const Rgba lit = primary ? Rgba{0.25f, 0.65f, 1, 1} : Rgba{1, 1, 1, 0.24f};
        const Rgba dark = primary ? Rgba{0.04f, 0.36f, 0.75f, 1} : Rgba{1, 1, 1, 0.08f};
        const Rgba off{top.r, top.g, top.b, b.disabled_alpha};
        const std::string p = b.prefix;
        art.push_back({p + "_normal.png", ButtonFace(b.w, b.h, top, bottom, none)});
        art.push_back({p + "_over.png", ButtonFace(b.w, b.h, lit, top, kFocusRing)});
        art.push_back({p + "_down.png", ButtonFace(b.w, b.h, dark, dark, none)});
        art.push_back({p + "_disabled.png", ButtonFace(b.w, b.h, off, off, none)});
        art.push_back({p + "_disabled_focused.png", ButtonFace(b.w, b.h, off, off, kFocusRing)});
    }
    for (const auto& [name, surface] : art)
        if (!surface || !WritePng(out + name, *surface)) return 1;
    return 0;
}
