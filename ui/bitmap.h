#pragma once

#include "platform/draw/surface.h"

namespace ui {

// What the widgets draw into: the window's back buffer or another surface.
using DeviceContext = platform::draw::Surface;
// A decoded image or any other 32-bit premultiplied bitmap; null for none.
using BitmapHandle = platform::draw::SurfaceHandle;

}  // namespace ui

// A 32-bit bitmap of a given size, owning its pixels (blue, green, red,
// alpha, premultiplied, rows top-down). A failed creation leaves a null
// handle, which callers must not draw with.
class Bitmap {
public:
    Bitmap(int width, int height) : handle_(platform::draw::Surface::Create(width, height)) {}
    virtual ~Bitmap() = default;

    // The whole bitmap at its natural size at (x, y).
    virtual void DrawAt(ui::DeviceContext& dc, int x, int y, uint8_t alpha);
    // The source rectangle into the destination rectangle, per-pixel alpha.
    virtual void DrawPart(ui::DeviceContext& dc, int x, int y, int w, int h, int sx, int sy, int sw,
                          int sh, uint8_t alpha);
    // The whole bitmap into the destination rectangle.
    virtual void DrawStretched(ui::DeviceContext& dc, int x, int y, int w, int h, uint8_t alpha);
    // DrawStretched at the natural size.
    virtual void DrawScaledAt(ui::DeviceContext& dc, int x, int y, uint8_t alpha);

    // Every pixel to transparent black.
    void Clear();

    const ui::BitmapHandle& handle() const { return handle_; }
    int width() const { return handle_ ? handle_->width() : 0; }
    int height() const { return handle_ ? handle_->height() : 0; }

private:
    ui::BitmapHandle handle_;
};
