#include "ui/display_widgets.h"

#include <algorithm>

namespace ui {

void Image::Draw(DeviceContext& dc) {
    BlitImage(dc, image, bounds.x, bounds.y, bounds.w, bounds.h, 0, 0, bounds.w, bounds.h, 255);
}

bool Frame::HitTest(float x, float y) const {
    return Layer::HitTest(x, y) && x >= box.x && x < box.x + box.w && y >= box.y &&
           y < box.y + box.h;
}

void Frame::OnMouseMove(float x, float y) {
    if (drag_handler) drag_handler(x, y);
}

void Label::Draw(DeviceContext& dc) {
    DrawText(dc, display_text, size, effective_face, weight, color, bounds, layout);
}

void Label::PrepareText() {
    ResolveText(text, display_text);
    effective_face = face.empty() ? DefaultFace() : face;
}

void Status::Draw(DeviceContext& dc) {
    if (!alternate) {
        Label::Draw(dc);
        return;
    }
    if (!image) {
        DrawText(dc, display_text, size, effective_face, weight, alt_color, bounds, layout);
        return;
    }
    BlitImage(dc, image, bounds.x, bounds.y + image_box.y, image_box.w, image_box.h, 0, 0,
              image_box.w, image_box.h, 255);
    const float shift = image_box.w + 7;
    DrawText(dc, display_text, size, effective_face, weight, alt_color,
             {bounds.x + shift, bounds.y, bounds.w - shift, bounds.h}, layout);
}

void Status::MirrorY(float height) {
    Layer::MirrorY(height);
    image_box.y = bounds.h - image_box.y - image_box.h;
}

void Progress::Draw(DeviceContext& dc) {
    BlitImage(dc, empty_image, bounds.x, bounds.y, bounds.w, bounds.h, 0, 0, bounds.w, bounds.h,
              255);
    if (!(percent > 0)) return;
    const float filled =
        std::min(static_cast<float>(percent * bar_range.w + bar_range.x), bounds.w);
    BlitImage(dc, full_image, bounds.x, bounds.y, filled, bounds.h, 0, 0, filled, bounds.h, 255);
}

}  // namespace ui
