#include "ui/bitmap.h"

void Bitmap::DrawAt(ui::DeviceContext& dc, int x, int y, uint8_t alpha) {
    if (!handle_) return;
    platform::draw::AlphaBlend(dc, {x, y, width(), height()}, *handle_, {0, 0, width(), height()},
                               alpha, true);
}

void Bitmap::DrawPart(ui::DeviceContext& dc, int x, int y, int w, int h, int sx, int sy, int sw,
                      int sh, uint8_t alpha) {
    if (!handle_) return;
    platform::draw::AlphaBlend(dc, {x, y, w, h}, *handle_, {sx, sy, sw, sh}, alpha, true);
}

void Bitmap::DrawStretched(ui::DeviceContext& dc, int x, int y, int w, int h, uint8_t alpha) {
    DrawPart(dc, x, y, w, h, 0, 0, width(), height(), alpha);
}

void Bitmap::DrawScaledAt(ui::DeviceContext& dc, int x, int y, uint8_t alpha) {
    DrawStretched(dc, x, y, width(), height(), alpha);
}

void Bitmap::Clear() {
    if (handle_) handle_->Clear();
}
