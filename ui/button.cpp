#include "ui/button.h"

namespace ui {
namespace {

bool IsPushKey(int32_t key) {
    return key == kKeyReturn || key == kKeySpace;
}

}  // namespace

void Button::Draw(DeviceContext& dc) {
    const BitmapHandle* image = nullptr;
    const Color* color = nullptr;
    switch (state) {
        case kNormal:
            image = focused ? &image_focused : &image_up;
            color = focused ? &text_color_focused : &text_color_up;
            break;
        case kDown:
            image = &image_down;
            color = &text_color_down;
            break;
        case kHover:
            image = &image_hover;
            color = &text_color_hover;
            break;
        default:
            image = focused ? &image_disabled_focused : &image_disabled;
            color = focused ? &text_color_disabled_focused : &text_color_disabled;
            break;
    }
    BlitImage(dc, *image, bounds.x, bounds.y, bounds.w, bounds.h, 0, 0, bounds.w, bounds.h, 255);
    static const std::vector<bool> kButtonLayout = {true, true, true};
    if (!display_text.empty())
        DrawText(dc, display_text, size, effective_face, weight, *color, bounds, kButtonLayout);
}

void Button::PrepareText() {
    ResolveText(text, display_text);
    effective_face = face.empty() ? DefaultFace() : face;
}

void Button::Activate() {
    if (click_handler) click_handler(*this);
}

void Button::OnMouseDown(float x, float y) {
    if (state == kDisabled) return;
    Layer::OnMouseDown(x, y);
    state = kDown;
}

void Button::OnMouseUp(float x, float y) {
    if (state == kDisabled) return;
    if (HitTest(x, y) && pressed) Activate();
    pressed = false;
    // A handler may have disabled the button; it stays so.
    if (state != kDisabled) state = hovered ? kHover : kNormal;
}

void Button::OnMouseEnter(float, float) {
    if (state == kDisabled) return;
    hovered = true;
    state = kHover;
}

void Button::OnMouseLeave(float, float) {
    hovered = false;
    if (state != kDisabled) state = pressed ? kDown : kNormal;
}

void Button::SetFocused(bool focused) {
    this->focused = focused;
    if (state != kDisabled) state = pressed ? kDown : hovered ? kHover : kNormal;
}

void Button::KeyDown(int32_t key, int32_t) {
    if (state != kDisabled && IsPushKey(key)) state = kDown;
}

void Button::KeyUp(int32_t key, int32_t) {
    if (state == kDisabled || !IsPushKey(key)) return;
    state = pressed ? kDown : hovered ? kHover : kNormal;
    Activate();
}

void Link::Draw(DeviceContext& dc) {
    const Color* look = &color;
    if (state == kDown)
        look = &down_color;
    else if (state == kHighlighted)
        look = &hilight_color;
    else if (visited)
        look = &visited_color;
    const TextIcon icon{image, image_box};
    DrawStyledText(dc, ToUtf16(display_text), FontCache::Get(effective_face, size, weight), *look,
                   bounds, layout, image ? &icon : nullptr, focused ? &border_color : nullptr);
}

void Link::PrepareText() {
    Label::PrepareText();
    ResolveText(url, resolved_url);
}

void Link::Activate() {
    if (click_handler) {
        click_handler(*this);
    } else if (const auto& open = OpenUrlHook()) {
        open(resolved_url);
    }
}

void Link::OnMouseDown(float, float) {
    state = kDown;
    pressed = true;
}

void Link::OnMouseUp(float x, float y) {
    if (HitTest(x, y) && pressed) Activate();
    pressed = false;
    state = focused ? kHighlighted : kNormal;
}

void Link::OnMouseEnter(float, float) {
    state = kHighlighted;
}

void Link::OnMouseLeave(float, float) {
    state = focused ? kHighlighted : kNormal;
}

void Link::MirrorY(float height) {
    Layer::MirrorY(height);
    image_box.y = bounds.h - image_box.y - image_box.h;
}

void Link::SetFocused(bool focused) {
    this->focused = focused;
    state = focused ? kHighlighted : kNormal;
}

void Link::KeyDown(int32_t key, int32_t) {
    if (IsPushKey(key)) Activate();
}

std::function<void(const std::string& url)>& OpenUrlHook() {
    static auto* hook = new std::function<void(const std::string&)>;
    return *hook;
}

}  // namespace ui
